/*
 * Takes the first zero-terminated string of a hardware-ID list, bounded by the given length, and
 * compares it with each chip ID, folding the case of ASCII letters only.
 */
#include "hardware_id.h"

namespace setupprobe {
namespace {

// Only A to Z are folded, so the result does not depend on the locale and bytes above 127 compare
// as they are.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view FirstHardwareId(const uint8_t* data, size_t length) {
  if (data == nullptr) return {};
  size_t end = 0;
  while (end < length && data[end] != 0) ++end;
  return std::string_view(reinterpret_cast<const char*>(data), end);
}

bool ListStartsWithChipId(const uint8_t* data, size_t length) {
  std::string_view first = FirstHardwareId(data, length);
  for (std::string_view id : kChipHardwareIds) {
    if (EqualsIgnoringCase(first, id)) return true;
  }
  return false;
}

}  // namespace setupprobe
