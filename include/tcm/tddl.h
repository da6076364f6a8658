// The device driver library's seven entry points (C calling convention, 0 = success).
#pragma once

#include <cstdint>

extern "C" {
// Every entry returns a uint32_t code, and results come back only through the pointer arguments.
uint32_t Tddli_Open(void);
uint32_t Tddli_Close(void);
uint32_t Tddli_Cancel(void);
// statusType picks TDDL_DRIVER_STATUS or TDDL_DEVICE_STATUS, and *status is then read against the
// matching group below.
uint32_t Tddli_GetStatus(uint32_t statusType, uint32_t* status);
uint32_t Tddli_GetCapability(uint32_t capArea, uint32_t subCap, uint8_t* answer, uint32_t* answerLength);
uint32_t Tddli_SetCapability(uint32_t capArea, uint32_t subCap, uint8_t* data, uint32_t dataLength);
uint32_t Tddli_TransmitData(uint8_t* command, uint32_t commandLength, uint8_t* answer, uint32_t* answerCapacity);
}

// GetStatus types and values
constexpr uint32_t TDDL_DRIVER_STATUS = 1;
constexpr uint32_t TDDL_DEVICE_STATUS = 2;
// The driver and device value groups overlap (0, 1 and 2 appear in both), so a value means
// something only next to the type that was asked for.
constexpr uint32_t TDDL_DRIVER_OK = 0;
constexpr uint32_t TDDL_DRIVER_FAILED = 1;
constexpr uint32_t TDDL_DRIVER_NOT_OPENED = 2;
constexpr uint32_t TDDL_DEVICE_OK = 0;
constexpr uint32_t TDDL_DEVICE_UNRECOVERABLE = 1;
constexpr uint32_t TDDL_DEVICE_RECOVERABLE = 2;
constexpr uint32_t TDDL_DEVICE_NOT_FOUND = 3;
