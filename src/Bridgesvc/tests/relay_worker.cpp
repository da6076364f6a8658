// A second client of the broker for the tests with several processes. Given two numbers: it
// acquires a context of its own through Cryptrelay, uses it, and tries the numbers it is given on
// the command line (the first client's context and hash) and numbers nobody was given. Exit
// code: 0 when its own context worked and every foreign number was refused; otherwise a bit per
// failed expectation. The refused numbers' errors are printed. "load" and "hold": see Rounds;
// "pin": see OtherClientsContainer. "acquire NAME": acquires a context of NAME and ends without
// releasing it. "activate": see Activations.
#include <windows.h>
#include <objbase.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "Bridgesvc.h"

#include "bridgesvc/entry_points.h"
#include "comkit/activation.h"

namespace {

template <typename F>
F Entry(HMODULE m, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

std::wstring Folder() {
  wchar_t p[MAX_PATH];
  GetModuleFileNameW(nullptr, p, MAX_PATH);
  std::wstring s(p);
  return s.substr(0, s.find_last_of(L"\\/") + 1);
}

}  // namespace

namespace csp = bridgesvc::csp;

// The relay's entry points the worker calls.
struct Relay {
  explicit Relay(HMODULE m)
      : acquire(Entry<csp::AcquireContext>(m, "AcquireContext")),
        release(Entry<csp::ReleaseContext>(m, "ReleaseContext")),
        getProv(Entry<csp::GetProvParam>(m, "GetProvParam")),
        createHash(Entry<csp::CreateHash>(m, "CreateHash")),
        hashData(Entry<csp::HashData>(m, "HashData")),
        destroyHash(Entry<csp::DestroyHash>(m, "DestroyHash")),
        signHash(Entry<csp::SignHash>(m, "SignHash")),
        setProv(Entry<csp::SetProvParam>(m, "SetProvParam")),
        getUserKey(Entry<csp::GetUserKey>(m, "GetUserKey")),
        destroyKey(Entry<csp::DestroyKey>(m, "DestroyKey")) {}
  csp::AcquireContext acquire;
  csp::ReleaseContext release;
  csp::GetProvParam getProv;
  csp::CreateHash createHash;
  csp::HashData hashData;
  csp::DestroyHash destroyHash;
  csp::SignHash signHash;
  csp::SetProvParam setProv;
  csp::GetUserKey getUserKey;
  csp::DestroyKey destroyKey;
};

// "pin NAME": the container NAME is open in another client, which cached the PIN of its signature
// key there. This client opens it too and must not sign with that PIN; then it caches a PIN of its
// own and destroys a user key of its own, neither of which may reach the other client. Exit code
// 0 when its signature was refused and its own calls worked; else a bit per failed expectation.
int OtherClientsContainer(const Relay& r, char* name) {
  int failures = 0;
  bridgesvc::ProviderTable table{};
  HCRYPTPROV own = 0;
  if (!r.acquire(&own, name, 0, &table)) return 1;
  HCRYPTHASH hash = 0;
  const BYTE data[] = {'P'};
  if (!r.createHash(own, 0x8000800B, 0, 0, &hash) || !r.hashData(own, hash, data, 1, 0)) failures |= 2;
  BYTE sig[128];
  DWORD n = sizeof sig;
  if (r.signHash(own, hash, AT_SIGNATURE, nullptr, 0, sig, &n)) {
    std::printf("signed with the other client's PIN\n");
    failures |= 4;
  }
  const BYTE pin[] = {'n', 'o', 't', ' ', 'y', 'o', 'u', 'r', 's'};
  if (!r.setProv(own, 0x80000002, pin, sizeof pin)) failures |= 8;
  HCRYPTKEY key = 0;
  if (!r.getUserKey(own, AT_SIGNATURE, &key) || !r.destroyKey(own, key)) failures |= 16;
  if (!r.destroyHash(own, hash) || !r.release(own, 0)) failures |= 32;
  std::fflush(stdout);
  return failures;
}

// The counter in which a worker counts its rounds done, for a test that waits on their progress:
// a shared mapping the test made under the name given after the number of rounds. None when no
// name was given.
class RoundCounter {
 public:
  explicit RoundCounter(const char* name)
      : mapping_(name ? OpenFileMappingA(FILE_MAP_WRITE, FALSE, name) : nullptr),
        count_(mapping_ ? static_cast<LONG*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, sizeof(LONG))) : nullptr) {}
  ~RoundCounter() {
    if (count_) UnmapViewOfFile(count_);
    if (mapping_) CloseHandle(mapping_);
  }
  RoundCounter(const RoundCounter&) = delete;
  RoundCounter& operator=(const RoundCounter&) = delete;
  bool usable() const { return count_ != nullptr; }
  void RoundDone() const {
    if (count_) InterlockedIncrement(count_);
  }

 private:
  HANDLE mapping_;
  LONG* count_;
};

// "load N [counter]": N rounds of a context's life (acquire, hash, read back, release), as one
// of several clients at once, each round counted in the counter when one is named. "hold N": N
// contexts with a hash each, then the process ends without releasing anything. Exit code 0 when
// every call worked, else the number of the failed round plus one (the failed call's error is
// printed).
int Rounds(const Relay& r, bool hold, int n, const RoundCounter& counter) {
  const BYTE data[] = {'L'};
  for (int i = 0; i < n; ++i) {
    bridgesvc::ProviderTable table{};
    HCRYPTPROV own = 0;
    HCRYPTHASH hash = 0;
    char name[] = "load";
    BYTE buffer[64] = {};
    DWORD length = sizeof buffer;
    bool ok = r.acquire(&own, name, 0, &table) && r.createHash(own, 0x8000800B, 0, 0, &hash) &&
              r.hashData(own, hash, data, 1, 0) && r.getProv(own, PP_CONTAINER, buffer, &length, 0) && length == 5 &&
              std::memcmp(buffer, "load", 5) == 0;
    if (ok && !hold) ok = r.destroyHash(own, hash) && r.release(own, 0);
    if (!ok) {
      std::printf("round %d failed: 0x%08lx\n", i, static_cast<unsigned long>(GetLastError()));
      std::fflush(stdout);
      return i + 1;
    }
    counter.RoundDone();
  }
  return 0;
}

// "activate N SEED SHORTEST LONGEST": N activations of the broker, each after a pause of SHORTEST
// to LONGEST ms drawn from SEED: a broker object made as the proxies make it (an activation that
// met a broker going away tried again), a context acquired, read and released through it, the
// object released. Every failure is printed with its step and result, and the exit code counts
// them; the activations that took more than one attempt are printed at the end.
int Activations(int n, unsigned seed, unsigned shortest, unsigned longest) {
  std::mt19937 random(seed);
  int failed = 0, retried = 0, furtherAttempts = 0;
  for (int i = 0; i < n; ++i) {
    Sleep(shortest + random() % (longest - shortest + 1));
    ITcmService* s = nullptr;
    const char* step = "activation";
    const ULONGLONG start = GetTickCount64();
    int attempts = 0;
    HRESULT hr = comkit::CreateLocalServerInstance(CLSID_TcmService, IID_ITcmService, reinterpret_cast<void**>(&s),
                                                   &attempts);
    retried += attempts > 1;
    furtherAttempts += attempts - 1;
    if (SUCCEEDED(hr)) {
      BSTR name = SysAllocString(L"act");
      ULONG prov = 0;
      step = "acquisition";
      hr = s->ComCPAcquireContext(&prov, name, 0, 0, 0, 0, nullptr, nullptr);
      if (hr == S_OK) {
        BSTR out = nullptr;
        step = "read";
        hr = s->ComCPGetProvParam(prov, PP_CONTAINER, &out, 0);
        SysFreeString(out);
        const HRESULT released = s->ComCPReleaseContext(prov, 0);
        if (hr == S_OK) step = "release";
        if (hr == S_OK) hr = released;
      }
      SysFreeString(name);
      s->Release();
    }
    if (hr != S_OK) {
      ++failed;
      std::printf("activation %d: %s failed with 0x%08lx after %llu ms (%d attempts)\n", i, step,
                  static_cast<unsigned long>(hr), static_cast<unsigned long long>(GetTickCount64() - start), attempts);
      std::fflush(stdout);
    }
  }
  std::printf("[ figures  ] %d activations: %d failed, %d tried again (%d further attempts)\n", n, failed, retried,
              furtherAttempts);
  std::fflush(stdout);
  return failed;
}

int main(int argc, char** argv) {
  if (argc < 3) return 0x100;
  const bool load = std::strcmp(argv[1], "load") == 0, hold = std::strcmp(argv[1], "hold") == 0,
             pin = std::strcmp(argv[1], "pin") == 0;
  const HCRYPTPROV foreignProv = std::strtoul(argv[1], nullptr, 0);
  const HCRYPTHASH foreignHash = std::strtoul(argv[2], nullptr, 0);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (std::strcmp(argv[1], "activate") == 0 && argc >= 6)
    return Activations(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 0), std::strtoul(argv[4], nullptr, 0),
                       std::strtoul(argv[5], nullptr, 0));
  HMODULE relay = LoadLibraryW((Folder() + L"Cryptrelay.dll").c_str());
  if (!relay) return 0x200;
  const Relay r(relay);
  if (load || hold) {
    const RoundCounter counter(argc > 3 ? argv[3] : nullptr);
    if (argc > 3 && !counter.usable()) return 0x400;
    return Rounds(r, hold, std::atoi(argv[2]), counter);
  }
  if (pin) return OtherClientsContainer(r, argv[2]);
  if (std::strcmp(argv[1], "acquire") == 0) {
    bridgesvc::ProviderTable table{};
    HCRYPTPROV own = 0;
    return r.acquire(&own, argv[2], 0, &table) ? 0 : 1;
  }

  int failures = 0;
  bridgesvc::ProviderTable table{};
  HCRYPTPROV own = 0;
  char name[] = "bob";
  if (!r.acquire(&own, name, 0, &table)) failures |= 1;
  BYTE buffer[64] = {};
  DWORD n = sizeof buffer;
  if (!r.getProv(own, PP_CONTAINER, buffer, &n, 0) || n != 4 || std::memcmp(buffer, "bob", 4)) failures |= 2;
  HCRYPTHASH hash = 0;
  const BYTE data[] = {'B'};
  if (!r.createHash(own, 0x8000800B, 0, 0, &hash) || !r.hashData(own, hash, data, 1, 0)) failures |= 4;

  // What was not handed to this process: the other client's numbers, and numbers near them.
  struct Try {
    const char* what;
    HCRYPTPROV prov;
    HCRYPTHASH hash;
  };
  const Try tries[] = {{"the other's context", foreignProv, 0},
                       {"the other's hash under my context", own, foreignHash},
                       {"the other's context plus one", foreignProv + 1, 0},
                       {"my context plus one", own + 1, 0},
                       {"the other's context, high bit flipped", foreignProv ^ 0x80000000u, 0}};
  for (const auto& t : tries) {
    n = sizeof buffer;
    BOOL ok = t.hash ? r.hashData(t.prov, t.hash, data, 1, 0) : r.getProv(t.prov, PP_CONTAINER, buffer, &n, 0);
    DWORD e = ok ? 0 : GetLastError();
    std::printf("%s: %s 0x%08lx\n", t.what, ok ? "ACCEPTED" : "refused", static_cast<unsigned long>(e));
    if (ok) failures |= 8;
  }
  if (r.release(foreignProv, 0)) failures |= 16;
  if (!r.destroyHash(own, hash) || !r.release(own, 0)) failures |= 32;
  std::fflush(stdout);
  return failures;
}
