// How long the driver waits for a command's answer: chosen by the command's ordinal.
#pragma once

#include <cstdint>

namespace tcmdrv {

enum class DurationClass : uint8_t { Short = 0, Medium = 1, Long = 2, None = 3 };

// The class of a command from its bytes 8 and 9 (the two low bytes of the ordinal).
// Commands shorter than 10 bytes and ordinals in no table have no class.
DurationClass durationClassOf(const uint8_t* command, uint32_t length);

// Rows of the table for ordinals 0x80xx, in table order (for tests).
struct DurationRow {
  uint8_t ordinalLow;
  DurationClass durationClass;
};
extern const DurationRow kDurationRows80[];
extern const uint32_t kDurationRows80Count;
extern const DurationRow kDurationRows90[];
extern const uint32_t kDurationRows90Count;

}  // namespace tcmdrv
