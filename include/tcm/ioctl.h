// Device I/O control codes and buffer layouts between the device driver library and the kernel
// driver (device type 0x22, any access). All integers in these buffers other than the TCM
// blobs themselves are in host order.
#pragma once

#include <cstdint>

namespace tcm {

constexpr uint32_t IOCTL_TCM_TRANSMIT_SHORT = 0x222000;
constexpr uint32_t IOCTL_TCM_TRANSMIT_MEDIUM = 0x222004;
constexpr uint32_t IOCTL_TCM_TRANSMIT_LONG = 0x222008;
constexpr uint32_t IOCTL_TCM_TRANSMIT_L1_SHORT = 0x22200C;
constexpr uint32_t IOCTL_TCM_TRANSMIT_L1_MEDIUM = 0x222010;
constexpr uint32_t IOCTL_TCM_TRANSMIT_L1_LONG = 0x222014;
constexpr uint32_t IOCTL_TCM_TRANSMIT_L2_SHORT = 0x222018;
constexpr uint32_t IOCTL_TCM_TRANSMIT_L2_MEDIUM = 0x22205C;
constexpr uint32_t IOCTL_TCM_TRANSMIT_L2_LONG = 0x222060;
constexpr uint32_t IOCTL_TCM_TRANSMIT_L3_SHORT = 0x222024;
constexpr uint32_t IOCTL_TCM_TRANSMIT_L3_MEDIUM = 0x222028;
constexpr uint32_t IOCTL_TCM_TRANSMIT_L3_LONG = 0x22202C;
constexpr uint32_t IOCTL_TCM_TRANSMIT_L4_SHORT = 0x222030;
constexpr uint32_t IOCTL_TCM_TRANSMIT_L4_MEDIUM = 0x222034;
constexpr uint32_t IOCTL_TCM_TRANSMIT_L4_LONG = 0x222038;
constexpr uint32_t IOCTL_TCM_READ_REGISTER = 0x22201C;
constexpr uint32_t IOCTL_TCM_WRITE_REGISTER = 0x222020;
constexpr uint32_t IOCTL_TCM_POLL_REGISTER = 0x22204C;
constexpr uint32_t IOCTL_TCM_SET_PARAMETER = 0x222050;
constexpr uint32_t IOCTL_TCM_CANCEL = 0x22203F;           // METHOD_NEITHER
constexpr uint32_t IOCTL_TCM_CANCEL_ALL = 0x222043;       // METHOD_NEITHER
constexpr uint32_t IOCTL_TCM_CANCEL_BUFFERED = 0x22203C;

// Locality (0..4) of a transmit code, or -1 when the code is not a transmit code.
constexpr int transmitLocality(uint32_t code) {
  switch (code) {
    case IOCTL_TCM_TRANSMIT_SHORT: case IOCTL_TCM_TRANSMIT_MEDIUM: case IOCTL_TCM_TRANSMIT_LONG: return 0;
    case IOCTL_TCM_TRANSMIT_L1_SHORT: case IOCTL_TCM_TRANSMIT_L1_MEDIUM: case IOCTL_TCM_TRANSMIT_L1_LONG: return 1;
    case IOCTL_TCM_TRANSMIT_L2_SHORT: case IOCTL_TCM_TRANSMIT_L2_MEDIUM: case IOCTL_TCM_TRANSMIT_L2_LONG: return 2;
    case IOCTL_TCM_TRANSMIT_L3_SHORT: case IOCTL_TCM_TRANSMIT_L3_MEDIUM: case IOCTL_TCM_TRANSMIT_L3_LONG: return 3;
    case IOCTL_TCM_TRANSMIT_L4_SHORT: case IOCTL_TCM_TRANSMIT_L4_MEDIUM: case IOCTL_TCM_TRANSMIT_L4_LONG: return 4;
    default: return -1;
  }
}

// Input of IOCTL_TCM_POLL_REGISTER: exactly 36 bytes, host order.
struct TcmPollRecord {
  uint32_t writeOffset;
  uint32_t writeLength;  // 0 = no write
  uint8_t writeData[4];
  uint32_t readOffset;
  uint32_t readLength;
  uint32_t mask;
  uint32_t expected;
  uint32_t delayMicroseconds;
  uint32_t timeoutMicroseconds;
};
static_assert(sizeof(TcmPollRecord) == 36, "TcmPollRecord is 36 bytes");

// Physical register window of the chip: five localities of 4 KiB.
constexpr uint64_t kTcmRegisterBase = 0xFED40000ull;
constexpr uint32_t kTcmLocalitySize = 0x1000;
constexpr uint32_t kTcmLocalities = 5;
constexpr uint32_t kTcmWindowSize = kTcmLocalitySize * kTcmLocalities;

}  // namespace tcm
