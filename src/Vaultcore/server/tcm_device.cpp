/*
 * Loads the chip's driver library at run time and calls it through function pointers. Open loads
 * the library, binds seven entry points by name and calls the open entry, and only when all of
 * that succeeds is the module handle kept; the destructor then closes the device and frees the
 * library. SendSimpleCommand builds one small command and reads a bare return code back.
 */
#include "vaultcore/tcm_device.h"

#include <cstdio>

namespace vaultcore {

namespace {

// Writes the system's text for a Windows error to standard error and the debugger.
void ShowError(DWORD error) {
  char* text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // `text`, hence the pointer-to-pointer cast and the LocalFree.
  FormatMessageA(flags, nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0,
                 nullptr);
  if (!text) return;
  std::fputs(text, stderr);
  OutputDebugStringA(text);
  LocalFree(text);
}

template <typename Fn>
bool Bind(HMODULE m, const char* name, Fn& out) {
  // Casting through void* turns the untyped export address into the typed pointer; false when the
  // export is missing.
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
  return out != nullptr;
}

}  // namespace

CTcmDevice::~CTcmDevice() {
  if (module_) {
    if (close_) close_();
    FreeLibrary(module_);
  }
}

uint32_t CTcmDevice::Open(const char* path) {
  // After a successful Open a second call returns 0 without loading anything again.
  if (module_) return 0;
  HMODULE m = LoadLibraryA(path ? path : "Chiplink.dll");
  if (!m) {
    DWORD e = GetLastError();
    ShowError(e);
    return e;
  }
  // The && chain stops at the first missing export, so GetLastError below reports that lookup.
  bool ok = Bind(m, "Tddli_Open", open_) && Bind(m, "Tddli_Close", close_) && Bind(m, "Tddli_Cancel", cancel_) &&
            Bind(m, "Tddli_GetStatus", getStatus_) && Bind(m, "Tddli_TransmitData", transmit_) &&
            Bind(m, "Tddli_GetCapability", getCapability_) && Bind(m, "Tddli_SetCapability", setCapability_);
  if (!ok) {
    DWORD e = GetLastError();
    ShowError(e);
    FreeLibrary(m);
    return e;
  }
  uint32_t rc = open_();
  if (rc != 0) {
    FreeLibrary(m);  // the entry points stay usable: the linked copy keeps the library loaded
    return rc;
  }
  module_ = m;
  return 0;
}

uint32_t CTcmDevice::SendSimpleCommand(uint32_t ordinal, uint32_t size, uint32_t value) {
  // The command buffer holds 10 header bytes plus at most 4, so only 0, 1, 2 or 4 value bytes are
  // taken.
  if (!transmit_ || (size != 0 && size != 1 && size != 2 && size != 4)) return 0xFFFFFFFFu;
  uint8_t command[14] = {0x00, 0xC1};
  const uint32_t total = 10 + size;
  // Layout: 2-byte tag, 4-byte big-endian total length, 4-byte big-endian ordinal, then the low
  // `size` bytes of `value` big-endian; e.g. size 2 and value 0x1234 give a total of 12 ending
  // 0x12 0x34.
  for (int i = 0; i < 4; ++i) command[2 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) command[6 + i] = static_cast<uint8_t>(ordinal >> (24 - 8 * i));
  for (uint32_t i = 0; i < size; ++i) command[10 + i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
  uint8_t answer[10] = {};
  uint32_t capacity = sizeof answer;
  uint32_t rc = transmit_(command, total, answer, &capacity);
  if (rc != 0) return rc;
  const uint8_t header[6] = {0x00, 0xC4, 0x00, 0x00, 0x00, 0x0A};
  // The answer must carry the fixed tag and a length of exactly 10, i.e. no payload; the return
  // code is bytes 6 to 9, big-endian, and 0xFFFFFFFF marks both a refused argument and a malformed
  // answer.
  for (int i = 0; i < 6; ++i) {
    if (answer[i] != header[i]) return 0xFFFFFFFFu;
  }
  return (uint32_t(answer[6]) << 24) | (uint32_t(answer[7]) << 16) | (uint32_t(answer[8]) << 8) | answer[9];
}

}  // namespace vaultcore
