// A text into one 30-unit field of the TcmInfo record.
#pragma once

#include <cstddef>
#include <string>

namespace admlib {

constexpr std::size_t kInfoFieldUnits = 30;

// Copies `text` up to its first zero unit into `field`, cut to 29 units so that a zero unit
// always ends the field, and never between the two halves of a surrogate pair; the rest of the
// field is zeroed.
void CopyInfoField(wchar_t (&field)[kInfoFieldUnits], const std::wstring& text);

}  // namespace admlib
