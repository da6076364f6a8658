// The core service's type-library records for C and C++ (the header that code generated from
// an IDL importing tcs_records.idl includes). Natural layout, as the records cross COM; the
// fixed-size ones are the plain records of records.h.
#pragma once

#include <windows.h>

#ifdef __cplusplus
#include <cstdint>

#include "tcm/records.h"

extern "C" {
#else
/* C (the generated proxy/stub code): the plain records of records.h, same layout */
#include <stdint.h>
typedef struct tdTCM_AUTH {
  uint32_t AuthHandle;
  uint32_t Sequence;
  uint8_t HMAC[32];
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
#endif

typedef struct tdTCM_SMS4_IV { uint8_t iv[16]; } TCM_SMS4_IV;

typedef struct tdTSM_VERSION {
  uint8_t bMajor;
  uint8_t bMinor;
  uint8_t bRevMajor;
  uint8_t bRevMinor;
} TSM_VERSION;

typedef struct tdTCM_COUNTER_VALUE {
  uint16_t tag;
  uint8_t label[4];
  uint32_t counter;
} TCM_COUNTER_VALUE;

typedef struct tdTCM_CURRENT_TICKS {
  uint16_t tag;
  uint64_t currentTicks;
  uint16_t tickRate;
  uint8_t tickNonce[32];
} TCM_CURRENT_TICKS;

typedef struct tdTSM_KM_KEYINFO {
  TSM_VERSION versionInfo;
  TSM_UUID keyUUID;
  TSM_UUID parentKeyUUID;
  uint8_t bAuthDataUsage;
  uint32_t persistentStorageType;
  uint32_t persistentStorageTypeParent;
  BOOL fIsLoaded;
  uint32_t ulVendorDataLength;
  uint8_t* rgbVendorData;
} TSM_KM_KEYINFO;

typedef struct tdTSM_PCR_EVENT {
  TSM_VERSION versionInfo;
  uint32_t ulPcrIndex;
  uint32_t eventType;
  uint32_t ulPcrValueLength;
  uint8_t* rgbPcrValue;
  uint32_t ulEventLength;
  uint8_t* rgbEvent;
} TSM_PCR_EVENT;

typedef struct tdTSM_VALIDATION {
  TSM_VERSION versionInfo;
  uint32_t ulExternalDataLength;
  uint8_t* rgbExternalData;
  uint32_t ulDataLength;
  uint8_t* rgbData;
  uint32_t ulValidationDataLength;
  uint8_t* rgbValidationData;
} TSM_VALIDATION;

typedef struct tdTCS_LOADKEY_INFO {
  TSM_UUID keyUUID;
  TSM_UUID parentKeyUUID;
  TCM_DIGEST paramDigest;
  TCM_AUTH authData;
} TCS_LOADKEY_INFO;

#ifdef __cplusplus
}

static_assert(sizeof(TCM_COUNTER_VALUE) == 12, "natural layout; the packed form is 10 bytes");
static_assert(sizeof(TCS_LOADKEY_INFO) == 104, "natural layout");
#endif
