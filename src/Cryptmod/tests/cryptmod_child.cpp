// A second process for the provider's end-to-end test, through CryptoAPI alone:
//   cryptmod_child sign <container> <message> <output file>   signs SM3(message), writes r || s
//   cryptmod_child leave-open <container>                      acquires and ends without release
//   cryptmod_child create <container> <event>                  waits for the event, then creates
//   cryptmod_child new-signature-key <container>               generates the container's signature key anew
// Exit code 0 on success, else the step that failed (1 acquire, 2 hash, 3 sign, 4 write, 9 usage);
// `create` ends with 10 when the container exists (NTE_EXISTS).
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr char kProvider[] = "Corvane TCM CSP V1.1";
constexpr ALG_ID kCalgSm3 = 0x8000800B;

int Sign(const char* container, const char* message, const char* output) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, container, kProvider, 500, 0)) return 1;
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(prov, kCalgSm3, 0, 0, &hash) ||
      !CryptHashData(hash, reinterpret_cast<const BYTE*>(message), DWORD(strlen(message)), 0))
    return 2;
  BYTE sig[128];
  DWORD n = sizeof sig;
  if (!CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &n)) return 3;
  CryptDestroyHash(hash);
  CryptReleaseContext(prov, 0);
  FILE* f = std::fopen(output, "wb");
  if (!f) return 4;
  const bool ok = std::fwrite(sig, 1, n, f) == n;
  return std::fclose(f) == 0 && ok ? 0 : 4;
}

int LeaveOpen(const char* container) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, container, kProvider, 500, 0)) return 1;
  return 0;  // the context stays open: the library's detach runs while the process ends
}

// Many of these start together on one event, so that their creations overlap.
int Create(const char* container, const char* event) {
  HANDLE start = OpenEventA(SYNCHRONIZE, FALSE, event);
  if (!start || WaitForSingleObject(start, 60000) != WAIT_OBJECT_0) return 9;
  CloseHandle(start);
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, container, kProvider, 500, CRYPT_NEWKEYSET))
    return GetLastError() == DWORD(NTE_EXISTS) ? 10 : 1;
  CryptReleaseContext(prov, 0);
  return 0;
}

int NewSignatureKey(const char* container) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, container, kProvider, 500, 0)) return 1;
  HCRYPTKEY key = 0;
  const bool made = CryptGenKey(prov, AT_SIGNATURE, 0, &key);
  if (made) CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);
  return made ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && !strcmp(argv[1], "sign")) return Sign(argv[2], argv[3], argv[4]);
  if (argc == 3 && !strcmp(argv[1], "leave-open")) return LeaveOpen(argv[2]);
  if (argc == 4 && !strcmp(argv[1], "create")) return Create(argv[2], argv[3]);
  if (argc == 3 && !strcmp(argv[1], "new-signature-key")) return NewSignatureKey(argv[2]);
  return 9;
}
