// The state file reader: any bytes are either refused with a reason, or read into a state that
// writes back to exactly those bytes (the format has one form per state). The checksum would
// stop almost every mutation at the door, so each input is also read with its last 32 bytes
// replaced by the right checksum. A state that was read is then started and questioned as a
// restarted simulator would be: the saved image, the NV areas, the counters, the endorsement key.
#include <cstdint>

#include "engine_impl.h"

namespace {

using namespace tcmsim;

Bytes request(uint32_t ordinal, const Bytes& params) {
  tcm::Writer w;
  w.u16(tcm::TCM_TAG_RQU_COMMAND).u32(static_cast<uint32_t>(10 + params.size())).u32(ordinal).bytes(params);
  return w.take();
}

Bytes u32s(std::initializer_list<uint32_t> values) {
  tcm::Writer w;
  for (uint32_t v : values) w.u32(v);
  return w.take();
}

void answerMustBeFramed(const Bytes& answer) {
  tcm::Reader r(answer);
  uint16_t tag = 0;
  uint32_t size = 0;
  if (!r.u16(tag) || !r.u32(size) || size != answer.size()) __builtin_trap();
}

void questionChip(PermanentState&& state) {
  uint32_t nvIndex = state.nv.empty() ? 1 : state.nv.front().index;
  uint32_t counterId = state.counters.empty() ? 1 : state.counters.front().id;
  Engine e("");
  e.perm = std::move(state);
  const Bytes commands[] = {
      request(tcm::TCM_ORD_Startup, Bytes{0x00, uint8_t(tcm::TCM_ST_STATE)}),
      request(tcm::TCM_ORD_Startup, Bytes{0x00, uint8_t(tcm::TCM_ST_CLEAR)}),
      request(tcm::TCM_ORD_GetCapability, u32s({tcm::TCM_CAP_NV_LIST, 0})),
      request(tcm::TCM_ORD_GetCapability, u32s({tcm::TCM_CAP_NV_INDEX, 4, nvIndex})),
      request(tcm::TCM_ORD_NV_ReadValue, u32s({nvIndex, 0, 1})),
      request(tcm::TCM_ORD_ReadCounter, u32s({counterId})),
      request(tcm::TCM_ORD_ReadPubek, Bytes(32, 0)),
      request(tcm::TCM_ORD_GetAuditDigest, u32s({0})),
      request(tcm::TCM_ORD_SaveState, {}),
  };
  for (const Bytes& c : commands) answerMustBeFramed(e.execute(0, c));
}

void readFile(const Bytes& file) {
  PermanentState s;
  std::string why;
  if (!parseState(file, s, why)) {
    if (why.empty()) __builtin_trap();  // every refusal says why
    return;
  }
  if (serializeState(s) != file) __builtin_trap();
  questionChip(std::move(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes file(data, data + size);
  readFile(file);
  if (size >= 32) {
    Bytes head(file.begin(), file.end() - 32);
    Bytes digest = crypto::sm3(head);
    std::copy(digest.begin(), digest.end(), file.end() - 32);
    readFile(file);
  }
  return 0;
}
