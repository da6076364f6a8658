// One client round through CryptoAPI for the key-slot tests, in a process of its own:
//   keyslot_round round <new container> <signing container>
//       makes <new container> anew (deleted first when it exists) with a signature key pair and
//       releases it; then opens <signing container>, signs with its signature key, releases it
//       and ends
//   keyslot_round hold <container> <ready event> <release event>
//       opens <container>, signs, sets the ready event, waits for the release event (at most a
//       minute), releases the container and ends
//   keyslot_round signloop <container> <seconds> [<stop event>]
//       for that many seconds, or until the stop event is set: opens <container>, signs, releases
//       it, again and again (a step that fails is tried anew with a new context: the core service
//       may have gone meanwhile); the session measurement also ends it from outside in the middle
//       of a signature
//   keyslot_round signheld <container> <stop event>
//       opens <container> once and signs with it every 300 to 500 ms until the stop event is set,
//       then releases it; any signature that failed makes the exit code 3
// Exit code 0 on success, else the step that failed (1 acquire, 2 key pair, 3 hash or sign,
// 4 event, 9 usage).
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kProvider[] = "Corvane TCM CSP V1.1";
constexpr DWORD kType = 500;
constexpr ALG_ID kCalgSm3 = 0x8000800B;

int MakeAnew(const char* container) {
  HCRYPTPROV prov = 0;
  CryptAcquireContextA(&prov, container, kProvider, kType, CRYPT_DELETEKEYSET);
  if (!CryptAcquireContextA(&prov, container, kProvider, kType, CRYPT_NEWKEYSET)) return 1;
  HCRYPTKEY key = 0;
  const bool made = CryptGenKey(prov, AT_SIGNATURE, 0, &key);
  if (made) CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);
  return made ? 0 : 2;
}

// Signs with the context's signature key: 0, or 3 when it failed.
int Sign(HCRYPTPROV prov) {
  HCRYPTHASH hash = 0;
  const BYTE message[] = "a round";
  BYTE sig[128];
  DWORD n = sizeof sig;
  const bool ok = CryptCreateHash(prov, kCalgSm3, 0, 0, &hash) && CryptHashData(hash, message, sizeof message, 0) &&
                  CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &n);
  if (hash) CryptDestroyHash(hash);
  return ok ? 0 : 3;
}

// Opens the container and signs; the context stays open in `prov`.
int OpenAndSign(const char* container, HCRYPTPROV& prov) {
  if (!CryptAcquireContextA(&prov, container, kProvider, kType, 0)) return 1;
  return Sign(prov);
}

int Hold(const char* container, const char* readyEvent, const char* releaseEvent) {
  HCRYPTPROV prov = 0;
  if (int rc = OpenAndSign(container, prov)) return rc;
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, readyEvent);
  HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, releaseEvent);
  const bool ok = ready && release && SetEvent(ready) && WaitForSingleObject(release, 60000) == WAIT_OBJECT_0;
  CryptReleaseContext(prov, 0);
  return ok ? 0 : 4;
}

int SignLoop(const char* container, int seconds, const char* stopEvent) {
  HANDLE stop = stopEvent ? OpenEventA(SYNCHRONIZE, FALSE, stopEvent) : nullptr;
  if (stopEvent && !stop) return 4;
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
  while (GetTickCount64() < end && !(stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0)) {
    HCRYPTPROV prov = 0;
    OpenAndSign(container, prov);
    if (prov) CryptReleaseContext(prov, 0);
  }
  if (stop) CloseHandle(stop);
  return 0;
}

// One context kept open, a signature every 300 to 500 ms until the stop event is set; every one
// must succeed.
int SignHeld(const char* container, const char* stopEvent) {
  HANDLE stop = OpenEventA(SYNCHRONIZE, FALSE, stopEvent);
  if (!stop) return 4;
  HCRYPTPROV prov = 0;
  int rc = OpenAndSign(container, prov);
  DWORD draw = GetCurrentProcessId();
  int failed = 0, made = rc == 0 ? 1 : 0;
  while (rc == 0 && WaitForSingleObject(stop, 300 + ((draw = draw * 1103515245u + 12345u) >> 8) % 200) == WAIT_TIMEOUT) {
    if (Sign(prov) == 0) {
      ++made;
    } else {
      ++failed;
    }
  }
  std::printf("signheld %lu: %d signatures, %d failed\n", static_cast<unsigned long>(GetCurrentProcessId()), made, failed);
  if (prov) CryptReleaseContext(prov, 0);
  CloseHandle(stop);
  return rc != 0 ? rc : failed ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && !std::strcmp(argv[1], "round")) {
    if (int rc = MakeAnew(argv[2])) return rc;
    HCRYPTPROV prov = 0;
    const int rc = OpenAndSign(argv[3], prov);
    if (prov) CryptReleaseContext(prov, 0);
    return rc;
  }
  if (argc == 5 && !std::strcmp(argv[1], "hold")) return Hold(argv[2], argv[3], argv[4]);
  if (argc == 4 && !std::strcmp(argv[1], "signheld")) return SignHeld(argv[2], argv[3]);
  if ((argc == 4 || argc == 5) && !std::strcmp(argv[1], "signloop"))
    return SignLoop(argv[2], std::atoi(argv[3]), argc == 5 ? argv[4] : nullptr);
  return 9;
}
