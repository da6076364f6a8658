// The stack's main job, as a user of it does it, against the simulated chips: register the
// components, take ownership of chip A through the management library, create a key container
// through CryptoAPI, generate an SM2 signature key in the chip, sign a file's SM3 hash, export the
// public key, back the container up with the backup library; then move to chip B (its own
// storage master key), take ownership of it, restore the container there and sign the file again
// with the restored key. Each step prints one line with its time and the chip commands it cost
// (the simulators' logs); the first failing step ends the run with its error. The public key and
// both signatures are written beside the file for the native OpenSSL check that
// scripts/main-job.sh runs next.
//   TCM_SIM_DIR=Z:/sim wine64 user_job.exe FILE
#include <objbase.h>
#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "chip_admin.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/win_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr char kProvider[] = "Corvane TCM CSP V1.1";
constexpr DWORD kProvTcm = 500;
constexpr ALG_ID kCalgSm3 = 0x8000800B;
constexpr char kContainer[] = "user-job";

// One step: its name, its work (an error text on failure, empty on success).
struct Step {
  const char* name;
  bool onChipB;
  std::function<std::string()> work;
};

std::string Win32Error(const char* what) {
  char text[160];
  std::snprintf(text, sizeof text, "%s failed: 0x%08lx", what, GetLastError());
  return text;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(f);
}

std::string Register(const std::wstring& commandLine) {
  const DWORD rc = tcmtest::RunAndWait(commandLine);
  if (rc == 0) return {};
  char text[200];
  std::snprintf(text, sizeof text, "%ls ended with %lu", commandLine.c_str(), rc);
  return text;
}

bool PointChiplinkAt(unsigned dataPort) {
  HKEY k = nullptr;
  const std::wstring endpoint = L"127.0.0.1:" + std::to_wstring(dataPort);
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KOLVA\\TSM\\TCS", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                            nullptr);
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(k, L"SimulatorEndpoint", 0, REG_SZ, reinterpret_cast<const BYTE*>(endpoint.c_str()),
                        DWORD((endpoint.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  }
  return rc == ERROR_SUCCESS;
}

// What the chip's factory does before a user ever sees it: the chip started and given its
// endorsement key (the simulator's chips start without one).
std::string Manufacture(unsigned dataPort) {
  if (!PointChiplinkAt(dataPort) || Tddli_Open() != 0) return "cannot reach the chip";
  vctest::ChipAdmin chip;
  const uint32_t started = chip.Startup();
  const vctest::ChipAnswer ek =
      chip.Call(tcm::TCM_ORD_CreateEndorsementKeyPair, vctest::Join({tcm::Bytes(32, 7), vctest::Be32(11), vctest::Be16(6),
                                                                      vctest::Be16(1), vctest::Be32(4), vctest::Be32(256)}));
  Tddli_Close();
  if (started != 0 && started != tcm::TCM_INVALID_POSTINIT) return "the chip did not start";
  return ek.rc == 0 ? std::string() : "the chip made no endorsement key";
}

// A library of the stack loaded from this program's folder, and its entry points by name.
class Library {
 public:
  explicit Library(const wchar_t* name) : module_(LoadLibraryW((tcmtest::BinDir() + name).c_str())) {}
  ~Library() {
    if (module_) FreeLibrary(module_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  template <typename Fn>
  Fn Entry(const char* name) const {
    return module_ ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name))) : nullptr;
  }

 private:
  HMODULE module_;
};

using InitialOwnerPassword = LONG(WINAPI*)(const wchar_t*);
using ContainerBackup = LONG(WINAPI*)(const wchar_t*, const wchar_t*, const wchar_t*, UINT32*, BYTE*, UINT32*);
using ContainerRestore = LONG(WINAPI*)(const wchar_t*, const wchar_t*, const BYTE*, UINT32, BYTE*, UINT32*);

std::string LibraryResult(const char* what, LONG rc) {
  if (rc == 0) return {};
  char text[160];
  std::snprintf(text, sizeof text, "%s answered %ld", what, rc);
  return text;
}

// Ownership through the management library: the owner secret from the password; the storage
// master key gets the well-known secret the CryptoAPI provider uses for it.
std::string TakeOwnership(const wchar_t* password) {
  Library admlib(L"Admlib.dll");
  auto take = admlib.Entry<InitialOwnerPassword>("TCMInitialOwnerPassword");
  if (!take) return "Admlib.dll or its TCMInitialOwnerPassword is missing";
  return LibraryResult("TCMInitialOwnerPassword", take(password));
}

constexpr wchar_t kOwnerPasswordA[] = L"owner of chip A", kOwnerPasswordB[] = L"owner of chip B";
constexpr wchar_t kBackupPassword[] = L"the backup's own password";

class Job {
 public:
  Job(std::string file, tcmtest::SimControl& chipA, tcmtest::SimControl& chipB)
      : file_(std::move(file)), chipA_(chipA), chipB_(chipB) {}
  ~Job() { Close(); }

  std::vector<Step> Steps() {
    const std::wstring bin = tcmtest::BinDir();
    return {
        {"the factory: both chips get their endorsement keys", false,
         [this] {
           std::string e = Manufacture(chipB_.dataPort());
           if (e.empty()) e = Manufacture(chipA_.dataPort());  // and the device driver library back on A
           return e;
         }},
        {"register the core service", false, [bin] { return Register(L"\"" + bin + L"Vaultcore.exe\" /RegServer"); }},
        {"register the proxies and the provider", false,
         [bin] {
           for (const wchar_t* dll : {L"Vaultcoreps.dll", L"Provhub.dll", L"Cryptmod.dll"}) {
             std::string e = Register(L"regsvr32.exe /s \"" + bin + dll + L"\"");
             if (!e.empty()) return e;
           }
           return std::string();
         }},
        {"take ownership of chip A (Admlib)", false, [] { return TakeOwnership(kOwnerPasswordA); }},
        {"create the key container", false,
         [this] {
           return CryptAcquireContextA(&prov_, kContainer, kProvider, kProvTcm, CRYPT_NEWKEYSET)
                      ? std::string()
                      : Win32Error("CryptAcquireContext(CRYPT_NEWKEYSET)");
         }},
        {"generate an SM2 signature key in the chip", false,
         [this] {
           // Exportable: the chip may migrate it, which is what a backup needs.
           return CryptGenKey(prov_, AT_SIGNATURE, CRYPT_EXPORTABLE, &key_) ? std::string() : Win32Error("CryptGenKey");
         }},
        {"hash the file with SM3", false, [this] { return HashFile(); }},
        {"sign the hash in the chip", false, [this] { return Sign(".sig"); }},
        {"export the public key", false, [this] { return ExportPublicKey(); }},
        {"back the container up (Keysafe)", false, [this] { return Backup(); }},
        {"move to chip B", true, [this] { return MoveToChipB(); }},
        {"take ownership of chip B (Admlib)", true, [] { return TakeOwnership(kOwnerPasswordB); }},
        {"restore the container on chip B (Keysafe)", true, [this] { return Restore(); }},
        {"sign the file again on chip B", true,
         [this] {
           if (!CryptAcquireContextA(&prov_, kContainer, kProvider, kProvTcm, 0)) return Win32Error("CryptAcquireContext");
           std::string e = HashFile();
           return e.empty() ? Sign(".sig-b") : e;
         }},
    };
  }

 private:
  std::string HashFile() {
    std::ifstream f(file_, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.good() && !f.eof()) return "cannot read " + file_;
    if (!CryptCreateHash(prov_, kCalgSm3, 0, 0, &hash_)) return Win32Error("CryptCreateHash(SM3)");
    if (!data.empty() && !CryptHashData(hash_, data.data(), DWORD(data.size()), 0)) return Win32Error("CryptHashData");
    return {};
  }
  std::string Sign(const char* suffix) {
    DWORD n = 0;
    if (!CryptSignHashA(hash_, AT_SIGNATURE, nullptr, 0, nullptr, &n)) return Win32Error("CryptSignHash (size)");
    Bytes sig(n);
    if (!CryptSignHashA(hash_, AT_SIGNATURE, nullptr, 0, sig.data(), &n)) return Win32Error("CryptSignHash");
    sig.resize(n);
    return WriteFile(file_ + suffix, sig) ? std::string() : "cannot write " + file_ + suffix;
  }
  std::string ExportPublicKey() {
    DWORD n = 0;
    if (!CryptExportKey(key_, 0, PUBLICKEYBLOB, 0, nullptr, &n)) return Win32Error("CryptExportKey (size)");
    Bytes blob(n);
    if (!CryptExportKey(key_, 0, PUBLICKEYBLOB, 0, blob.data(), &n)) return Win32Error("CryptExportKey");
    blob.resize(n);
    return WriteFile(file_ + ".pub", blob) ? std::string() : "cannot write " + file_ + ".pub";
  }

  std::string Backup() {
    Library keysafe(L"Keysafe.dll");
    auto backup = keysafe.Entry<ContainerBackup>("CryptmodBackupKEY");
    if (!backup) return "Keysafe.dll or its CryptmodBackupKEY is missing";
    std::vector<BYTE> blob(64 * 1024);
    UINT32 n = UINT32(blob.size()), flags = 0;
    const std::wstring container(kContainer, kContainer + sizeof kContainer - 1);
    std::string e = LibraryResult("CryptmodBackupKEY", backup(kOwnerPasswordA, kBackupPassword, container.c_str(), &flags,
                                                              blob.data(), &n));
    if (!e.empty()) return e;
    blob_.assign(blob.begin(), blob.begin() + n);
    return WriteFile(file_ + ".backup", blob_) ? std::string() : "cannot write " + file_ + ".backup";
  }
  // Every handle closed; once the core service has ended (it does after its last client), the
  // device driver library is pointed at chip B, and the next core service started talks to it.
  std::string MoveToChipB() {
    Close();
    tcmtest::EndIdleCoreService(30);
    if (!tcmtest::ProcessesNamed(L"Vaultcore.exe").empty()) return "the core service did not end";
    return PointChiplinkAt(chipB_.dataPort()) ? std::string() : "cannot point the device driver library at chip B";
  }
  std::string Restore() {
    Library keysafe(L"Keysafe.dll");
    auto restore = keysafe.Entry<ContainerRestore>("CryptmodRestoreKEY");
    if (!restore) return "Keysafe.dll or its CryptmodRestoreKEY is missing";
    BYTE name[256] = {};
    UINT32 n = sizeof name;
    std::string e = LibraryResult("CryptmodRestoreKEY", restore(kOwnerPasswordB, kBackupPassword, blob_.data(),
                                                                UINT32(blob_.size()), name, &n));
    if (!e.empty()) return e;
    return std::string(reinterpret_cast<char*>(name), strnlen(reinterpret_cast<char*>(name), n)) == kContainer
               ? std::string()
               : "the restore named another container";
  }
  void Close() {
    if (hash_) CryptDestroyHash(hash_);
    if (key_) CryptDestroyKey(key_);
    if (prov_) CryptReleaseContext(prov_, 0);
    hash_ = 0;
    key_ = 0;
    prov_ = 0;
  }

  std::string file_;
  tcmtest::SimControl& chipA_;
  tcmtest::SimControl& chipB_;
  Bytes blob_;
  HCRYPTPROV prov_ = 0;
  HCRYPTKEY key_ = 0;
  HCRYPTHASH hash_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: user_job.exe FILE (with TCM_SIM_DIR naming the simulators' folder)\n");
    return 2;
  }
  tcmtest::SimControl chipA, chipB(tcmtest::SimControl::kSecond);
  if (!chipA.available() || !chipB.available()) {
    std::fprintf(stderr, "user_job: TCM_SIM_DIR does not name two running simulators\n");
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int failed = 0;
  {
    Job job(argv[1], chipA, chipB);
    for (const Step& step : job.Steps()) {
      tcmtest::SimControl& chip = step.onChipB ? chipB : chipA;
      chip.clearLog();
      const auto t0 = std::chrono::steady_clock::now();
      const std::string error = step.work();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      std::printf("%-52s %8.1f ms %4zu chip %c commands  %s\n", step.name, ms, chip.log().size(), step.onChipB ? 'B' : 'A',
                  error.empty() ? "ok" : error.c_str());
      std::fflush(stdout);
      if (!error.empty()) {
        failed = 1;
        break;
      }
    }
  }
  CoUninitialize();
  return failed;
}
