// A session record (tdTCM_AUTH) as the tests see it on the wire: its 36-byte trailer (handle in
// wire order, HMAC), its HMAC, a record read back from bytes, and a whole request as the chip logs
// it (tag, size, ordinal, body, trailers).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "tcm/bytes.h"
#include "tcm/records.h"

namespace tcmtest {

// A fixed-size record from the first sizeof(R) bytes of `b` (which must hold them).
template <typename R>
R Record(const tcm::Bytes& b) {
  R r{};
  std::memcpy(&r, b.data(), sizeof r);
  return r;
}

inline tdTCM_AUTH AuthFromTrailer(const tcm::Bytes& trailer) {
  tdTCM_AUTH a{};
  std::memcpy(&a.AuthHandle, trailer.data(), 4);  // wire order, as the chip returned it
  std::memcpy(a.HMAC, trailer.data() + 4, 32);
  return a;
}
inline tcm::Bytes TrailerOf(const tdTCM_AUTH& a) {
  tcm::Bytes t(36);
  std::memcpy(t.data(), &a.AuthHandle, 4);
  std::memcpy(t.data() + 4, a.HMAC, 32);
  return t;
}
inline tcm::Bytes HmacOf(const tdTCM_AUTH& a) { return tcm::Bytes(a.HMAC, a.HMAC + 32); }

inline tcm::Bytes Request(uint16_t tag, uint32_t ordinal, const tcm::Bytes& body,
                          const std::vector<tcm::Bytes>& trailers = {}) {
  size_t size = 10 + body.size();
  for (const tcm::Bytes& t : trailers) size += t.size();
  tcm::Writer w;
  w.u16(tag).u32(static_cast<uint32_t>(size)).u32(ordinal).bytes(body);
  for (const tcm::Bytes& t : trailers) w.bytes(t);
  return w.data();
}

}  // namespace tcmtest
