// What Chiplink sends its requests to: the kernel driver's device, or — when the administrator
// has configured it — the chip simulator's loopback endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace chiplink {

class Device {
 public:
  virtual ~Device() = default;
  // One synchronous device I/O control request. Returns false when the request failed; on
  // success `returned` is the number of output bytes.
  virtual bool Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity,
                       uint32_t& returned) = 0;
};

// Opening results follow the library's codes: 0, TDDL_E_COMPONENT_NOT_FOUND or TDDL_E_FAIL.
uint32_t OpenDriverDevice(std::unique_ptr<Device>& out);
uint32_t OpenSimulatorDevice(const std::string& endpoint, std::unique_ptr<Device>& out);

// The configured simulator endpoint ("127.0.0.1:port" or "[::1]:port") from
// HKLM\SOFTWARE\KOLVA\TSM\TCS "SimulatorEndpoint", or empty when none is set.
std::string ConfiguredSimulatorEndpoint();

// The simulator link's answer bound in milliseconds, from HKLM\SOFTWARE\KOLVA\TSM\TCS
// "SimulatorAnswerTimeoutMs" (REG_DWORD) when it shortens the default (see answer.h).
uint32_t ConfiguredAnswerBoundMs();

// Splits "host:port" / "[v6]:port"; only numeric loopback hosts are accepted.
bool ParseLoopbackEndpoint(const std::string& endpoint, std::string& host, std::string& port);

void DebugMessage(const char* format, ...);

}  // namespace chiplink
