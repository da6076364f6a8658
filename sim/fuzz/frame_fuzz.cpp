// Frame parsers of the endpoint: any byte string either decodes to a frame whose counts account
// for every byte, or is refused; nothing reads past the input.
#include <cstdint>
#include <cstring>

#include "tcmsim/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tcmsim;
  if (size < 4) return 0;
  auto len = frameBodyLength(data);
  if (!len || *len > size - 4) return 0;
  tcm::Bytes body(data + 5, data + 4 + *len);
  IoRequestFrame rq;
  if (decodeIoRequest(body, rq) && encodeIoRequest(rq) != tcm::Bytes(data, data + 4 + *len) &&
      data[4] == uint8_t(FrameType::IoRequest))
    __builtin_trap();  // a decoded frame re-encodes to the same bytes
  IoCompletionFrame c;
  decodeIoCompletion(body, c);
  ControlFrame cf;
  decodeControl(body, cf);
  ControlReplyFrame cr;
  decodeControlReply(body, cr);
  return 0;
}
