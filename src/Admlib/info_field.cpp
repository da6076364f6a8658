/*
 * Fills one 30-unit description field of the record from a wide string, stopping at the string's
 * first zero unit and cutting long text so that a terminator remains.
 */
#include "info_field.h"

#include <cstring>

namespace admlib {

namespace {
bool IsHighSurrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
}  // namespace

void CopyInfoField(wchar_t (&field)[kInfoFieldUnits], const std::wstring& text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] != L'\0') ++n;
  // For example, 40 units are cut to 29, or to 28 when unit 28 is a high surrogate.
  if (n > kInfoFieldUnits - 1) {
    n = kInfoFieldUnits - 1;
    if (IsHighSurrogate(text[n - 1])) --n;  // its low half would be cut off
  }
  std::memset(field, 0, sizeof field);
  if (n) std::memcpy(field, text.data(), n * sizeof(wchar_t));
}

}  // namespace admlib
