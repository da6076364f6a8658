// Completion statuses of the kernel driver's device requests (NTSTATUS values). The simulator's
// endpoint carries them unchanged to the device driver library, which maps every failure to its
// own failure code.
#pragma once

#include <cstdint>

namespace tcm {

constexpr uint32_t kStatusSuccess = 0x00000000;
constexpr uint32_t kStatusTimeout = 0x00000102;
constexpr uint32_t kStatusPending = 0x00000103;
constexpr uint32_t kStatusAccessViolation = 0xC0000005;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusNoSuchDevice = 0xC000000E;
constexpr uint32_t kStatusInvalidDeviceRequest = 0xC0000010;
constexpr uint32_t kStatusAccessDenied = 0xC0000022;
constexpr uint32_t kStatusDeletePending = 0xC0000056;
constexpr uint32_t kStatusCancelled = 0xC0000120;
constexpr uint32_t kStatusIoDeviceError = 0xC0000185;
constexpr uint32_t kStatusInvalidBufferSize = 0xC0000206;

// Error statuses (severity 3): the I/O manager returns no output bytes for them.
constexpr bool statusIsError(uint32_t status) { return (status >> 30) == 3; }

}  // namespace tcm
