// Command parsers of the engine: a started chip gets arbitrary
// bytes; no input may crash it, and an input that the chip refuses must leave the permanent
// state exactly as it was.
#include <cstdint>

#include "engine.h"
#include "tcm/tcm_types.h"

namespace {
tcmsim::Engine& chip() {
  static tcmsim::Engine* e = [] {
    auto* x = new tcmsim::Engine("");
    x->execute(0, {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x80, 0x99, 0x00, 0x01});
    return x;
  }();
  return *e;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tcmsim::Engine& e = chip();
  tcm::Bytes before = tcmsim::serializeState(e.perm);
  tcm::Bytes cmd(data, data + size);
  tcm::Bytes answer = e.execute(0, cmd);
  tcm::Reader r(answer);
  uint16_t tag = 0;
  uint32_t n = 0, rc = 0;
  if (!r.u16(tag) || !r.u32(n) || !r.u32(rc) || n != answer.size()) __builtin_trap();
  if (rc != tcm::TCM_SUCCESS && tcmsim::serializeState(e.perm) != before) __builtin_trap();
  // Keep the chip usable for the next input.
  if (!e.vol.started) e.execute(0, {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x80, 0x99, 0x00, 0x01});
  return 0;
}
