// The reading of a wrapped APCreate answer: the first input byte is the number of returned
// handles (0 to 3), the rest the output. No crash and no read past the output; on failure the
// record is as the caller left it; on success the record put back together is exactly the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "provhub/transport_math.h"
#include "tcm/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t handleCount = data[0] % 4;
  const uint32_t handles[3] = {0x02000001u, 0x02000002u, 0x02000003u};
  // The output in a buffer of exactly its size, so that any over-read is seen by the sanitizer.
  std::vector<uint8_t> output(data + 1, data + size);
  provhub::ApCreateReply reply;
  reply.authHandle = 0xA5A5A5A5u;
  reply.sequence = 0x5A5A5A5Au;
  std::memset(reply.tcmNonce.nonce, 0xA5, sizeof reply.tcmNonce.nonce);
  std::memset(reply.hmac, 0x5A, sizeof reply.hmac);
  const provhub::ApCreateReply before = reply;
  const uint32_t rc = provhub::ParseWrappedApCreateReply(
      handleCount ? handles : nullptr, handleCount, output.empty() ? nullptr : output.data(), output.size(), reply);
  if (rc != 0) {
    if (reply.authHandle != before.authHandle || reply.sequence != before.sequence ||
        std::memcmp(reply.tcmNonce.nonce, before.tcmNonce.nonce, sizeof reply.tcmNonce.nonce) != 0 ||
        std::memcmp(reply.hmac, before.hmac, sizeof reply.hmac) != 0)
      std::abort();
    return 0;
  }
  tcm::Bytes back = tcm::Writer()
                        .bytes(reply.tcmNonce.nonce, sizeof reply.tcmNonce.nonce)
                        .u32(reply.sequence)
                        .bytes(reply.hmac, sizeof reply.hmac)
                        .take();
  if (back != output || reply.authHandle != handles[0]) std::abort();
  return 0;
}
