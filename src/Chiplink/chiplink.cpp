// Chiplink: hands TCM command blobs to the chip's device and brings the answers back. One
// device handle serves the whole process.
#include <windows.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "answer.h"
#include "device.h"
#include "ordinal_table.h"
#include "tcm/bytes.h"
#include "tcm/ioctl.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"

namespace {

using chiplink::Device;

// The handle is shared: a call in progress keeps the device alive even if another caller
// closes it meanwhile.
std::mutex g_lock;
std::shared_ptr<Device> g_device;

std::shared_ptr<Device> CurrentDevice() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_device;
}

// Sends a complete TCM command on the locality-0 short code and checks the answer's framing.
// Returns false when the request failed or the answer does not add up.
bool ExchangeShort(Device& dev, const tcm::Bytes& command, tcm::Bytes& answer, uint32_t& returnCode) {
  uint8_t buf[tcm::kTcmMaxCommand] = {};
  uint32_t got = 0;
  if (!dev.Control(tcm::IOCTL_TCM_TRANSMIT_SHORT, command.data(), static_cast<uint32_t>(command.size()), buf,
                   sizeof buf, got))
    return false;
  if (!chiplink::AnswerIsWhole(buf, got)) return false;
  tcm::Reader r(buf, got);
  uint32_t size = 0;
  r.skip(2);
  r.u32(size);
  r.u32(returnCode);
  answer.assign(buf, buf + size);
  return true;
}

}  // namespace

extern "C" {

uint32_t Tddli_Open(void) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_device) return tcm::TDDL_E_ALREADY_OPENED;
  std::unique_ptr<Device> dev;
  std::string endpoint = chiplink::ConfiguredSimulatorEndpoint();
  uint32_t rc = endpoint.empty() ? chiplink::OpenDriverDevice(dev) : chiplink::OpenSimulatorDevice(endpoint, dev);
  if (rc == tcm::TDDL_SUCCESS) g_device = std::move(dev);
  return rc;
}

uint32_t Tddli_Close(void) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_device) return tcm::TDDL_E_ALREADY_CLOSED;
  g_device.reset();
  return tcm::TDDL_SUCCESS;
}

uint32_t Tddli_TransmitData(uint8_t* command, uint32_t commandLength, uint8_t* answer, uint32_t* answerCapacity) {
  auto dev = CurrentDevice();
  if (!dev) return tcm::TDDL_E_FAIL;
  // The ordinal sits at offset 6 of a command of at least 10 bytes.
  if (!command || !answer || !answerCapacity || commandLength < tcm::kTcmHeaderSize) return tcm::TDDL_E_FAIL;
  tcm::Reader r(command, commandLength);
  uint32_t ordinal = 0;
  r.skip(6);
  r.u32(ordinal);
  uint32_t code = chiplink::ControlCodeForOrdinal(ordinal);
  if (code == 0) return tcm::TDDL_E_FAIL;
  uint32_t returned = 0;  // the answer's length is its own paramSize; the capacity is never written
  if (!dev->Control(code, command, commandLength, answer, *answerCapacity, returned)) return tcm::TDDL_E_FAIL;
  if (returned > *answerCapacity) returned = *answerCapacity;
  if (!chiplink::AnswerIsWhole(answer, returned)) {
    // A broken answer is no answer: none of its bytes stay with the caller.
    tcm::secureWipe(answer, returned);
    return tcm::TDDL_E_FAIL;
  }
  return tcm::TDDL_SUCCESS;
}

uint32_t Tddli_Cancel(void) {
  auto dev = CurrentDevice();
  if (!dev) return tcm::TDDL_E_FAIL;
  uint32_t status = 0, returned = 0;
  if (!dev->Control(tcm::IOCTL_TCM_CANCEL_BUFFERED, nullptr, 0, &status, sizeof status, returned) ||
      returned != sizeof status)
    return tcm::TDDL_E_FAIL;
  if (status == 0) return tcm::TDDL_SUCCESS;
  return status == 0x84 ? tcm::TDDL_E_COMMAND_COMPLETED : tcm::TDDL_E_FAIL;
}

// The driver has no status request of its own: an open handle is a running driver, and the
// device answers for itself through TCM_GetTestResult.
uint32_t Tddli_GetStatus(uint32_t statusType, uint32_t* status) {
  if (!status || (statusType != TDDL_DRIVER_STATUS && statusType != TDDL_DEVICE_STATUS)) return tcm::TDDL_E_BADTAG;
  auto dev = CurrentDevice();
  if (statusType == TDDL_DRIVER_STATUS) {
    *status = dev ? TDDL_DRIVER_OK : TDDL_DRIVER_NOT_OPENED;
    return tcm::TDDL_SUCCESS;
  }
  *status = TDDL_DEVICE_NOT_FOUND;
  if (!dev) return tcm::TDDL_E_FAIL;
  tcm::Writer w;
  w.u16(tcm::TCM_TAG_RQU_COMMAND).u32(10).u32(tcm::TCM_ORD_GetTestResult);
  tcm::Bytes answer;
  uint32_t rc = 0;
  if (!ExchangeShort(*dev, w.data(), answer, rc)) return tcm::TDDL_E_FAIL;
  switch (rc) {
    case tcm::TCM_SUCCESS: *status = TDDL_DEVICE_OK; return tcm::TDDL_SUCCESS;
    case tcm::TCM_FAILEDSELFTEST: *status = TDDL_DEVICE_UNRECOVERABLE; return tcm::TDDL_SUCCESS;
    case tcm::TCM_FAIL: return tcm::TDDL_E_FAIL;  // the chip did not answer in time
    default: *status = TDDL_DEVICE_RECOVERABLE; return tcm::TDDL_SUCCESS;
  }
}

// Capability data comes from the chip itself (TCM_GetCapability with a 4-byte sub-capability);
// only the capability response is handed back, never a raw command answer.
uint32_t Tddli_GetCapability(uint32_t capArea, uint32_t subCap, uint8_t* answer, uint32_t* answerLength) {
  auto dev = CurrentDevice();
  if (!dev || !answerLength) return tcm::TDDL_E_FAIL;
  tcm::Writer w;
  w.u16(tcm::TCM_TAG_RQU_COMMAND).u32(22).u32(tcm::TCM_ORD_GetCapability).u32(capArea).u32(4).u32(subCap);
  tcm::Bytes reply;
  uint32_t rc = 0;
  if (!ExchangeShort(*dev, w.data(), reply, rc)) {
    *answerLength = 0;
    return tcm::TDDL_E_FAIL;
  }
  if (rc != tcm::TCM_SUCCESS) {
    *answerLength = 0;
    return tcm::TDDL_E_BADTAG;
  }
  tcm::Reader r(reply);
  tcm::Bytes data;
  if (!r.skip(tcm::kTcmHeaderSize) || !r.sized32(data)) {
    *answerLength = 0;
    return tcm::TDDL_E_FAIL;
  }
  uint32_t capacity = answer ? *answerLength : 0;
  uint32_t copy = static_cast<uint32_t>(data.size()) < capacity ? static_cast<uint32_t>(data.size()) : capacity;
  if (copy) std::memcpy(answer, data.data(), copy);
  *answerLength = static_cast<uint32_t>(data.size());
  return data.size() > capacity ? tcm::TDDL_E_INSUFFICIENT_BUFFER : tcm::TDDL_SUCCESS;
}

// Setting a capability needs the owner's authorisation, which this layer cannot give.
uint32_t Tddli_SetCapability(uint32_t, uint32_t, uint8_t*, uint32_t) {
  return CurrentDevice() ? tcm::TDDL_E_BADTAG : tcm::TDDL_E_FAIL;
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
