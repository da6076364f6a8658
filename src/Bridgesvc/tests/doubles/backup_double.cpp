// Test double of the backup copy (installed as "Keysafes.dll" beside the tests' copy of the
// broker only): blobs and results derived from the arguments (double_contract.h), with the
// library's rules for short output buffers.
#include <windows.h>

#include <algorithm>

#include "bridgesvc/entry_points.h"
#include "double_contract.h"

namespace {

// Copies the result only when it fits in the caller's *length. On a short buffer it returns -104
// and leaves *length as it was, so the caller is not told the size it needs. For example, a
// 5000-byte oversized blob against a 4096-byte buffer returns -104 with *length still 4096.
LONG Out(const doubles::Bytes& result, BYTE* out, UINT32* length) {
  if (result.size() > *length) return -104;  // length unchanged
  std::copy(result.begin(), result.end(), out);
  *length = static_cast<UINT32>(result.size());
  return 0;
}

}  // namespace

extern "C" {

LONG WINAPI TCMBackupKEY(const wchar_t* owner, const wchar_t* backup, const BYTE* pub, UINT32 n, UINT32 keyType,
                         BYTE* blob, UINT32* length) {
  // The output pointers are checked before the inputs, and both checks give the same -103.
  if (!blob || !length) return -103;
  if (!owner || !backup || !pub) return -103;
  // The blob holds every argument, so a test can see that each one arrived unchanged. Only keyType
  // kOversizedKeyType gives the fixed 5000-byte blob instead.
  return Out(doubles::KeyBackupBlob(owner, backup, pub, n, keyType), blob, length);
}

LONG WINAPI TCMRestoreKEY(const wchar_t* owner, const wchar_t* backup, const BYTE* blob, UINT32 n, BYTE* pub,
                          UINT32* length) {
  if (!pub || !length) return -103;
  if (!owner || !backup || !blob) return -103;
  // The result is 'T','R', then the blob's bytes in reverse order, then owner and backup in
  // UTF-16, each with its terminator.
  return Out(doubles::KeyRestoreResult(owner, backup, blob, n), pub, length);
}

LONG WINAPI CryptmodBackupKEY(const wchar_t* owner, const wchar_t* backup, const wchar_t* container, UINT32* flags,
                              BYTE* blob, UINT32* length) {
  if (!blob || !length) return -103;
  if (!flags || !owner || !backup || !container) return -103;
  *flags = 0;
  doubles::Bytes b = doubles::ContainerBackupBlob(owner, backup, container);
  LONG r = Out(b, blob, length);
  // Flags are set only after a successful copy, as the container's length modulo 4; for example,
  // L"abcde" gives 5 & 3 = 1.
  if (r == 0) *flags = doubles::ContainerBackupFlags(container);
  return r;
}

LONG WINAPI CryptmodRestoreKEY(const wchar_t* owner, const wchar_t* backup, const BYTE* blob, UINT32 n, BYTE* container,
                               UINT32* length) {
  if (!container || !length) return -103;
  if (!owner || !backup || !blob) return -103;
  // The name is "restored-" plus the hex of at most the first four blob bytes. For example, blob
  // bytes 01 AB give "restored-01ab", 13 bytes, copied without a terminator.
  std::string name = doubles::ContainerRestoreName(blob, n);
  return Out(doubles::Bytes(name.begin(), name.end()), container, length);
}

}  // extern "C"
