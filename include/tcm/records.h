// Records shared by every deliverable, in host order unless a field says otherwise. The core
// service's type library declares the same records for COM; these are the plain C forms.
#pragma once

#include <cstdint>

#include "tcm/tcm_types.h"

extern "C" {

// An authorisation session as a command carries it.
typedef struct tdTCM_AUTH {
  uint32_t AuthHandle;  // the session handle exactly as the chip returned it (wire order)
  uint32_t Sequence;    // anti-replay sequence number, host order; never sent
  uint8_t HMAC[32];     // request HMAC on the way out, answer HMAC on the way back
} TCM_AUTH;

typedef struct tdTSM_UUID {
  uint32_t ulTimeLow;
  uint16_t usTimeMid;
  uint16_t usTimeHigh;
  uint8_t bClockSeqHigh;
  uint8_t bClockSeqLow;
  uint8_t rgbNode[6];
} TSM_UUID;

typedef struct tdTCM_NONCE { uint8_t nonce[32]; } TCM_NONCE;
typedef struct tdTCM_DIGEST { uint8_t digest[32]; } TCM_DIGEST;
typedef struct tdTCM_AUTHDATA { uint8_t authdata[32]; } TCM_AUTHDATA;
typedef struct tdTCM_ENCAUTH { uint8_t authdata[32]; } TCM_ENCAUTH;
typedef struct tdTCM_SMS4KEY { uint8_t key[16]; } TCM_SMS4KEY;
}

static_assert(sizeof(TCM_AUTH) == 40, "tdTCM_AUTH layout");
static_assert(sizeof(TSM_UUID) == 16, "tdTSM_UUID layout");
