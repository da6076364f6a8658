// The behaviour of the broker's test doubles, written once for the doubles and the tests: every
// result is derived from the call's arguments (or from per-handle state), so a test that sees the
// derived value knows that each argument crossed the broker unchanged. These libraries stand in
// for the provider, management and backup libraries in the broker's test folder only.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace doubles {

using Bytes = std::vector<BYTE>;

// Registry values (HKEY_LOCAL_MACHINE) that the management double answers from.
constexpr wchar_t kStateKey[] = L"SOFTWARE\\BridgesvcTestDouble";

// Provider parameters of the double.
constexpr DWORD kPpAcquisition = 0x8000F001;  // get: the record of the context's acquisition
constexpr DWORD kPpLiveContexts = 0x8000F003;  // get: 4 bytes, the number of contexts not released
constexpr DWORD kKpOversized = 0x8000F002;    // get: 3000 bytes, more than the broker's buffer
constexpr DWORD kOversizedLength = 3000;
constexpr ALG_ID kCalgSm2Sign = 0x8000200D;
constexpr ALG_ID kCalgSm2Keyx = 0x8000A00D;
constexpr ALG_ID kCalgSms4 = 0x8000660C;
constexpr ALG_ID kCalgSm3 = 0x8000800B;
constexpr char kRefusedContainer[] = "refused";  // acquiring it fails with NTE_BAD_KEYSET
// Acquiring it signals the first event, then waits (at most a minute) for the second.
constexpr char kSlowContainer[] = "slow";
constexpr wchar_t kSlowEnteredEvent[] = L"BridgesvcTestDouble.SlowEntered";
constexpr wchar_t kSlowProceedEvent[] = L"BridgesvcTestDouble.SlowProceed";
constexpr wchar_t kReleasedValue[] = L"Released";  // under kStateKey: the contexts released so far
constexpr wchar_t kOverlapsValue[] = L"Overlaps";  // under kStateKey: broker processes found serving at once
// Under kStateKey: acquisitions through the plain CPAcquireContext (the broker makes none).
constexpr wchar_t kPlainAcquisitionsValue[] = L"PlainAcquisitions";
constexpr wchar_t kServingMutex[] = L"BridgesvcTestDouble.Serving";
constexpr UINT32 kOversizedKeyType = 0xB16;       // a backup of this key type is 5000 bytes
constexpr UINT32 kOversizedBlob = 5000;

inline void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}
inline void PutWide(Bytes& b, const wchar_t* s, bool terminator) {
  for (; s && *s; ++s) {
    b.push_back(static_cast<BYTE>(*s & 0xFF));
    b.push_back(static_cast<BYTE>(*s >> 8));
  }
  if (terminator) {
    b.push_back(0);
    b.push_back(0);
  }
}
inline void PutText(Bytes& b, const char* s) {
  Put32(b, s ? static_cast<std::uint32_t>(std::strlen(s)) : 0xFFFFFFFFu);
  for (; s && *s; ++s) b.push_back(static_cast<BYTE>(*s));
}

inline Bytes Sm3(const Bytes& data) {
  Bytes out(32, 0);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr);
  return out;
}

// The record of an acquisition: container (length-prefixed, 0xFFFFFFFF for none), flags and the
// provider table's fields.
inline Bytes AcquisitionRecord(const char* container, DWORD flags, DWORD version, DWORD provType, const Bytes& info,
                               bool infoGiven, const char* provName) {
  Bytes b;
  PutText(b, container);
  Put32(b, flags);
  Put32(b, version);
  Put32(b, provType);
  Put32(b, infoGiven ? static_cast<std::uint32_t>(info.size()) : 0xFFFFFFFFu);
  b.insert(b.end(), info.begin(), info.end());
  PutText(b, provName);
  return b;
}

// A generated key's IV.
inline Bytes KeyIv(ALG_ID alg, DWORD flags) {
  Bytes iv(16);
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<BYTE>((alg >> (8 * (i % 4))) ^ (flags >> (8 * (i % 4))) ^ (i * 17));
  return iv;
}
inline ALG_ID UserKeyAlg(DWORD spec) { return spec == AT_SIGNATURE ? kCalgSm2Sign : kCalgSm2Keyx; }

// A signature: SM3 over the hash value, the key kind (AT_SIGNATURE or AT_KEYEXCHANGE), the
// description (UTF-16) and the flags, followed by SM3 of that.
inline Bytes Signature(const Bytes& hashValue, DWORD spec, const wchar_t* description, DWORD flags) {
  Bytes in = hashValue;
  Put32(in, spec);
  PutWide(in, description, false);
  Put32(in, flags);
  Bytes s = Sm3(in);
  Bytes t = Sm3(s);
  s.insert(s.end(), t.begin(), t.end());
  return s;
}

inline Bytes ExportBlob(DWORD blobType, DWORD flags, ALG_ID alg, const Bytes& iv, DWORD permissions, ALG_ID pubAlg) {
  Bytes b = {'X', 'P', 'R', 'T'};
  Put32(b, blobType);
  Put32(b, flags);
  Put32(b, alg);
  b.insert(b.end(), iv.begin(), iv.end());
  Put32(b, permissions);
  Put32(b, pubAlg);
  return b;
}
constexpr size_t kExportBlobSize = 4 + 4 * 3 + 16 + 4 * 2;

// Encryption: the data XOR the IV, and with `final` a 16-byte trailer.
inline Bytes Encrypted(const Bytes& plain, const Bytes& iv, bool final) {
  Bytes out(plain.size());
  for (size_t i = 0; i < plain.size(); ++i) out[i] = plain[i] ^ iv[i % 16];
  if (final)
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<BYTE>(0x10 ^ iv[i]));
  return out;
}

// The n-th random call of a context (0 first) fills byte i with this.
inline BYTE RandomByte(std::uint32_t call, std::uint32_t i) { return static_cast<BYTE>(i * 31 + 7 * call + 1); }

// Management: a password's result. Null: -103; "ok": 0; else a code derived from the text.
inline LONG PasswordCode(const wchar_t* text, std::uint32_t salt) {
  if (!text) return -103;
  if (!std::wcscmp(text, L"ok")) return 0;
  std::uint32_t h = 2166136261u ^ salt;
  for (; *text; ++text) h = (h ^ static_cast<std::uint16_t>(*text)) * 16777619u;
  return -static_cast<LONG>(1000 + h % 20000);
}
constexpr std::uint32_t kSaltInitial = 1, kSaltVerify = 2, kSaltUnlock = 3, kSaltChange = 4, kSaltEnable = 0x100;

constexpr UINT32 kSelfTestLength = 20;
inline BYTE SelfTestByte(UINT32 i) { return static_cast<BYTE>(0xA0 + i); }
// The chip manufacturer fills its whole field, without a terminator.
constexpr wchar_t kChipManufacturer[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
constexpr wchar_t kChipModel[] = L"PLQ20";
constexpr wchar_t kChipVersion[] = L"1.0.3.7";
constexpr wchar_t kTsmManufacturer[] = L"corvane";
constexpr wchar_t kTsmModel[] = L"PLQ30";
constexpr wchar_t kTsmVersion[] = L"1.2.0.0";

// Backup.
inline Bytes KeyBackupBlob(const wchar_t* owner, const wchar_t* backup, const BYTE* pub, UINT32 n, UINT32 keyType) {
  if (keyType == kOversizedKeyType) return Bytes(kOversizedBlob, 0x5A);
  Bytes b = {'T', 'B'};
  PutWide(b, owner, true);
  PutWide(b, backup, true);
  b.insert(b.end(), pub, pub + n);
  Put32(b, keyType);
  return b;
}
inline Bytes KeyRestoreResult(const wchar_t* owner, const wchar_t* backup, const BYTE* blob, UINT32 n) {
  Bytes b = {'T', 'R'};
  for (UINT32 i = n; i > 0; --i) b.push_back(blob[i - 1]);
  PutWide(b, owner, true);
  PutWide(b, backup, true);
  return b;
}
inline Bytes ContainerBackupBlob(const wchar_t* owner, const wchar_t* backup, const wchar_t* container) {
  Bytes b = {'C', 'B'};
  PutWide(b, owner, true);
  PutWide(b, backup, true);
  PutWide(b, container, false);
  return b;
}
inline UINT32 ContainerBackupFlags(const wchar_t* container) { return static_cast<UINT32>(std::wcslen(container) & 3); }
inline std::string ContainerRestoreName(const BYTE* blob, UINT32 n) {
  static const char hex[] = "0123456789abcdef";
  std::string s = "restored-";
  for (UINT32 i = 0; i < n && i < 4; ++i) {
    s += hex[blob[i] >> 4];
    s += hex[blob[i] & 15];
  }
  return s;
}

}  // namespace doubles
