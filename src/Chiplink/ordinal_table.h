// Which device I/O control code carries a command: the command's duration class (short,
// medium, long) picks one of the three locality-0 transmit codes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace chiplink {

struct OrdinalRow {
  uint32_t ordinal;
  uint32_t code;
};

// The rows in search order, ending with {0xFFFFFFFF, 0}.
extern const OrdinalRow ChiplinkOrdinalTable[];
extern const size_t ChiplinkOrdinalRows;  // rows before the end row

// The control code for an ordinal, or 0 when the table has no row for it.
uint32_t ControlCodeForOrdinal(uint32_t ordinal);

}  // namespace chiplink
