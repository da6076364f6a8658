// The records the command methods take and fill. On Windows they are the type library's own
// (the COM server passes its arguments straight through); elsewhere plain mirrors with the same
// natural layout.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include "tcm/tcs_records.h"
#else
#include "tcm/records.h"

extern "C" {
typedef struct tdTCM_SMS4_IV { uint8_t iv[16]; } TCM_SMS4_IV;

typedef struct tdTCM_COUNTER_VALUE {
  uint16_t tag;
  uint8_t label[4];
  uint32_t counter;
} TCM_COUNTER_VALUE;
}
#endif
