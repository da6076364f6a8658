// The stack's main job, as a user of it does it, against the simulated chip: register the
// components, take ownership of the chip, create a key container through CryptoAPI, generate an
// SM2 signature key in the chip, sign a file's SM3 hash, export the public key. Each step prints
// one line with its time and the chip commands it cost (the simulator's log); the first failing
// step ends the run with its error. The public key and the signature are written beside the file
// for the native OpenSSL check that scripts/main-job.sh runs next.
//   TCM_SIM_DIR=Z:/sim wine64 user_job.exe FILE
#include <objbase.h>
#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "provcall/tspi.h"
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
  std::function<std::string()> work;
};

std::string Win32Error(const char* what) {
  char text[160];
  std::snprintf(text, sizeof text, "%s failed: 0x%08lx", what, GetLastError());
  return text;
}

std::string Hresult(const char* what, HRESULT hr) {
  char text[160];
  std::snprintf(text, sizeof text, "%s failed: 0x%08lx", what, static_cast<unsigned long>(hr));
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

// Ownership through the C interface: the storage master key gets the well-known secret (32 zero
// bytes) that the CryptoAPI provider uses for it; the owner secret is this job's own.
std::string TakeOwnership() {
  BYTE owner[32] = {'u', 's', 'e', 'r', '-', 'j', 'o', 'b'}, smkSecret[32] = {}, nonce[32] = {1};
  TSM_HCONTEXT ctx = 0;
  TSM_HTCM tcm = 0;
  TSM_HKEY smk = 0, ek = 0;
  TSM_HPOLICY ownerPolicy = 0, smkPolicy = 0;
  TSM_VALIDATION v{};
  v.ulExternalDataLength = sizeof nonce;
  v.rgbExternalData = nonce;
  struct Closer {
    TSM_HCONTEXT& c;
    ~Closer() {
      if (c) Tspi_Context_Close(c);
    }
  } closer{ctx};
  TSM_RESULT rc = Tspi_Context_Create(&ctx);
  if (!rc) rc = Tspi_Context_Connect(ctx, nullptr);
  if (!rc) rc = Tspi_Context_GetTCMObject(ctx, &tcm);
  if (!rc) rc = Tspi_Context_CreateObject(ctx, 1, 1, &ownerPolicy);
  if (!rc) rc = Tspi_Policy_SetSecret(ownerPolicy, 0x1000, sizeof owner, owner);
  if (!rc) rc = Tspi_Policy_AssignToObject(ownerPolicy, tcm);
  if (!rc) rc = Tspi_Context_CreateObject(ctx, 10, 0x04000000, &smk);
  if (!rc) rc = Tspi_Context_CreateObject(ctx, 1, 1, &smkPolicy);
  if (!rc) rc = Tspi_Policy_SetSecret(smkPolicy, 0x1000, sizeof smkSecret, smkSecret);
  if (!rc) rc = Tspi_Policy_AssignToObject(smkPolicy, smk);
  // A chip without an endorsement key gets one from the library's fallback into this object.
  if (!rc) rc = Tspi_Context_CreateObject(ctx, 10, 0x20, &ek);
  if (!rc) rc = Tspi_TCM_GetPubEndorsementKey(tcm, FALSE, &v, &ek);
  if (!rc) rc = Tspi_TCM_TakeOwnerShip(tcm, smk, ek);
  return rc ? Hresult("taking ownership", static_cast<HRESULT>(rc)) : std::string();
}

class Job {
 public:
  explicit Job(std::string file) : file_(std::move(file)) {}
  ~Job() {
    if (hash_) CryptDestroyHash(hash_);
    if (key_) CryptDestroyKey(key_);
    if (prov_) CryptReleaseContext(prov_, 0);
  }

  std::vector<Step> Steps() {
    const std::wstring bin = tcmtest::BinDir();
    return {
        {"register the core service", [bin] { return Register(L"\"" + bin + L"Vaultcore.exe\" /RegServer"); }},
        {"register the proxies and the provider",
         [bin] {
           for (const wchar_t* dll : {L"Vaultcoreps.dll", L"Provhub.dll", L"Cryptmod.dll"}) {
             std::string e = Register(L"regsvr32.exe /s \"" + bin + dll + L"\"");
             if (!e.empty()) return e;
           }
           return std::string();
         }},
        {"take ownership of the chip", TakeOwnership},
        {"create the key container",
         [this] {
           return CryptAcquireContextA(&prov_, kContainer, kProvider, kProvTcm, CRYPT_NEWKEYSET)
                      ? std::string()
                      : Win32Error("CryptAcquireContext(CRYPT_NEWKEYSET)");
         }},
        {"generate an SM2 signature key in the chip",
         [this] { return CryptGenKey(prov_, AT_SIGNATURE, 0, &key_) ? std::string() : Win32Error("CryptGenKey"); }},
        {"hash the file with SM3", [this] { return HashFile(); }},
        {"sign the hash in the chip", [this] { return Sign(); }},
        {"export the public key", [this] { return ExportPublicKey(); }},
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
  std::string Sign() {
    DWORD n = 0;
    if (!CryptSignHashA(hash_, AT_SIGNATURE, nullptr, 0, nullptr, &n)) return Win32Error("CryptSignHash (size)");
    Bytes sig(n);
    if (!CryptSignHashA(hash_, AT_SIGNATURE, nullptr, 0, sig.data(), &n)) return Win32Error("CryptSignHash");
    sig.resize(n);
    return WriteFile(file_ + ".sig", sig) ? std::string() : "cannot write " + file_ + ".sig";
  }
  std::string ExportPublicKey() {
    DWORD n = 0;
    if (!CryptExportKey(key_, 0, PUBLICKEYBLOB, 0, nullptr, &n)) return Win32Error("CryptExportKey (size)");
    Bytes blob(n);
    if (!CryptExportKey(key_, 0, PUBLICKEYBLOB, 0, blob.data(), &n)) return Win32Error("CryptExportKey");
    blob.resize(n);
    return WriteFile(file_ + ".pub", blob) ? std::string() : "cannot write " + file_ + ".pub";
  }

  std::string file_;
  HCRYPTPROV prov_ = 0;
  HCRYPTKEY key_ = 0;
  HCRYPTHASH hash_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: user_job.exe FILE (with TCM_SIM_DIR naming the simulator's folder)\n");
    return 2;
  }
  tcmtest::SimControl sim;
  if (!sim.available()) {
    std::fprintf(stderr, "user_job: TCM_SIM_DIR does not name a running simulator\n");
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int failed = 0;
  {
    Job job(argv[1]);
    for (const Step& step : job.Steps()) {
      sim.clearLog();
      const auto t0 = std::chrono::steady_clock::now();
      const std::string error = step.work();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      std::printf("%-44s %8.1f ms %4zu chip commands  %s\n", step.name, ms, sim.log().size(),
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
