/*
 * Accepts a TCM answer only when its delivered bytes hold the tag, paramSize and return code, and
 * paramSize lies between the header size and the bytes delivered.
 */
#include "answer.h"

#include "tcm/bytes.h"
#include "tcm/tcm_types.h"

namespace chiplink {

bool AnswerIsWhole(const uint8_t* answer, uint32_t delivered) {
  if (!answer) return false;
  tcm::Reader r(answer, delivered);
  uint16_t tag = 0;
  uint32_t paramSize = 0, returnCode = 0;
  if (!r.u16(tag) || !r.u32(paramSize) || !r.u32(returnCode)) return false;
  return paramSize >= tcm::kTcmHeaderSize && paramSize <= delivered;
}

}  // namespace chiplink
