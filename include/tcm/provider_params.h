// The CryptoAPI provider's own parameters that carry a secret (CPSetProvParam), and the layout of
// a PIN change record, as the provider reads them and as the broker and its proxy carry them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tcm {

// The owner secret and the two PINs: the flags give the secret's length.
constexpr std::uint32_t kPpTcmOwnerAuth = 0x80000001;
constexpr std::uint32_t kPpTcmSignaturePin = 0x80000002;
constexpr std::uint32_t kPpTcmKeyExchangePin = 0x80000003;
// A PIN change: the data is a change record.
constexpr std::uint32_t kPpTcmChangeSignaturePin = 0x80000004;
constexpr std::uint32_t kPpTcmChangeKeyExchangePin = 0x80000005;

// A PIN change record: LE32 m, m bytes of the old secret, LE32 n, n bytes of the new one.
struct ChangeRecord {
  std::size_t oldOffset = 0, oldSize = 0;
  std::size_t newOffset = 0, newSize = 0;
  std::size_t Size() const { return newOffset + newSize; }
};

// Reads the record's layout from the first `available` bytes of `data` only; false when the
// record does not fit in them or either secret is longer than `maxSecret`.
inline bool ReadChangeRecord(const std::uint8_t* data, std::size_t available, std::size_t maxSecret,
                             ChangeRecord& out) {
  std::uint32_t m = 0, n = 0;
  if (!data || available < 4) return false;
  std::memcpy(&m, data, 4);
  if (m > maxSecret || available - 4 < m || available - 4 - m < 4) return false;
  std::memcpy(&n, data + 4 + m, 4);
  if (n > maxSecret || available - 8 - m < n) return false;
  out.oldOffset = 4;
  out.oldSize = m;
  out.newOffset = 8 + std::size_t(m);
  out.newSize = n;
  return true;
}

}  // namespace tcm
