// A second process for the provider's end-to-end test, through CryptoAPI alone:
//   cryptmod_child sign <container> <message> <output file> [pin]
//                                                              signs SM3(message) (under the PIN when
//                                                              given), writes r || s
//   cryptmod_child decrypt <container> <input file> <output file>
//                                                              decrypts the file's SM2 ciphertext with
//                                                              the exchange key, writes the plaintext
//   cryptmod_child leave-open <container>                      acquires and ends without release
//   cryptmod_child create <container> <event>                  waits for the event, then creates
//   cryptmod_child new-signature-key <container>               generates the container's signature key anew
//   cryptmod_child new-signature-keys <container> <n> <event>  waits for the event, then generates n anew
//   cryptmod_child change-pin <container> <old> <new> <event>  waits for the event, changes the signature
//                                                              key's PIN, then signs under the new one
// Exit code 0 on success, else the step that failed (1 acquire, 2 hash, 3 sign or decrypt, 4 read or
// write, 9 usage);
// `create` ends with 10 when the container exists (NTE_EXISTS), `change-pin` with 11 when the
// change is refused.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr char kProvider[] = "Corvane TCM CSP V1.1";
constexpr ALG_ID kCalgSm3 = 0x8000800B;
constexpr DWORD kPpSignaturePin = 0x80000002, kPpChangeSignaturePin = 0x80000004;

bool WaitForStart(const char* event) {
  HANDLE start = OpenEventA(SYNCHRONIZE, FALSE, event);
  const bool started = start && WaitForSingleObject(start, 60000) == WAIT_OBJECT_0;
  if (start) CloseHandle(start);
  return started;
}

bool WriteBytes(const char* path, const BYTE* data, size_t size) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

int Sign(const char* container, const char* message, const char* output, const char* pin) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, container, kProvider, 500, 0)) return 1;
  if (pin && !CryptSetProvParam(prov, kPpSignaturePin, reinterpret_cast<const BYTE*>(pin), DWORD(strlen(pin))))
    return 1;
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(prov, kCalgSm3, 0, 0, &hash) ||
      !CryptHashData(hash, reinterpret_cast<const BYTE*>(message), DWORD(strlen(message)), 0))
    return 2;
  BYTE sig[128];
  DWORD n = sizeof sig;
  if (!CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &n)) return 3;
  CryptDestroyHash(hash);
  CryptReleaseContext(prov, 0);
  return WriteBytes(output, sig, n) ? 0 : 4;
}

int Decrypt(const char* container, const char* input, const char* output) {
  std::vector<BYTE> data;
  FILE* f = std::fopen(input, "rb");
  if (!f) return 4;
  for (int ch; (ch = std::fgetc(f)) != EOF;) data.push_back(BYTE(ch));
  std::fclose(f);
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, container, kProvider, 500, 0)) return 1;
  HCRYPTKEY key = 0;
  DWORD n = DWORD(data.size());
  const bool decrypted = CryptGetUserKey(prov, AT_KEYEXCHANGE, &key) &&
                         CryptDecrypt(key, 0, TRUE, 0, data.empty() ? nullptr : data.data(), &n);
  if (key) CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);
  if (!decrypted) return 3;
  return WriteBytes(output, data.data(), n) ? 0 : 4;
}

int LeaveOpen(const char* container) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, container, kProvider, 500, 0)) return 1;
  return 0;  // the context stays open: the library's detach runs while the process ends
}

// Many of these start together on one event, so that their creations overlap.
int Create(const char* container, const char* event) {
  if (!WaitForStart(event)) return 9;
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

// Several of these start together on one event, so that their generations overlap.
int NewSignatureKeys(const char* container, int count, const char* event) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, container, kProvider, 500, 0)) return 1;
  if (!WaitForStart(event)) return 9;
  bool made = true;
  for (int i = 0; made && i < count; ++i) {
    HCRYPTKEY key = 0;
    made = CryptGenKey(prov, AT_SIGNATURE, 0, &key);
    if (made) CryptDestroyKey(key);
  }
  CryptReleaseContext(prov, 0);
  return made ? 0 : 3;
}

void Append(std::vector<BYTE>& out, const char* secret) {
  const DWORD n = DWORD(strlen(secret));
  for (int i = 0; i < 4; ++i) out.push_back(BYTE(n >> (8 * i)));
  out.insert(out.end(), secret, secret + n);
}

// Several of these start together on one event, each changing the same old PIN to its own.
int ChangePin(const char* container, const char* oldPin, const char* newPin, const char* event) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, container, kProvider, 500, 0) ||
      !CryptSetProvParam(prov, kPpSignaturePin, reinterpret_cast<const BYTE*>(oldPin), DWORD(strlen(oldPin))))
    return 1;
  std::vector<BYTE> record;
  Append(record, oldPin);
  Append(record, newPin);
  if (!WaitForStart(event)) return 9;
  if (!CryptSetProvParam(prov, kPpChangeSignaturePin, record.data(), 0)) {
    std::fprintf(stderr, "change-pin %s: refused with 0x%lx\n", newPin, static_cast<unsigned long>(GetLastError()));
    return 11;
  }
  // The context caches the new PIN: it signs with the container's key under it.
  HCRYPTHASH hash = 0;
  const BYTE message[] = "after the change";
  BYTE sig[128];
  DWORD n = sizeof sig;
  if (!CryptCreateHash(prov, kCalgSm3, 0, 0, &hash) || !CryptHashData(hash, message, sizeof message, 0)) return 2;
  const bool signedIt = CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &n);
  CryptDestroyHash(hash);
  CryptReleaseContext(prov, 0);
  return signedIt ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || argc == 6) && !strcmp(argv[1], "sign"))
    return Sign(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
  if (argc == 5 && !strcmp(argv[1], "decrypt")) return Decrypt(argv[2], argv[3], argv[4]);
  if (argc == 3 && !strcmp(argv[1], "leave-open")) return LeaveOpen(argv[2]);
  if (argc == 4 && !strcmp(argv[1], "create")) return Create(argv[2], argv[3]);
  if (argc == 3 && !strcmp(argv[1], "new-signature-key")) return NewSignatureKey(argv[2]);
  if (argc == 5 && !strcmp(argv[1], "new-signature-keys")) return NewSignatureKeys(argv[2], atoi(argv[3]), argv[4]);
  if (argc == 6 && !strcmp(argv[1], "change-pin")) return ChangePin(argv[2], argv[3], argv[4], argv[5]);
  return 9;
}
