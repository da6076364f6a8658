// Any bytes the chip (or something pretending to be it) answers must parse or be refused
// without reading outside the buffer.
#include <cstdint>
#include <vector>

#include "vaultcore/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned sessions = data[0] % 4;
  std::vector<uint8_t> buf(data + 1, data + size);  // exact size: ASan sees any overread
  vaultcore::TcmAnswer a;
  if (vaultcore::ParseAnswer(buf.data(), buf.size(), sessions, a) == 0) {
    tcm::Reader r = a.Results();
    uint8_t sink = 0, b = 0;
    while (r.u8(b)) sink ^= b;
    for (unsigned i = 0; i < sessions && i < 2; ++i) sink ^= a.hmac[i][31];
    (void)sink;
  }
  return 0;
}
