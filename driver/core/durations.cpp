/*
 * Classes a command's expected run time as short, medium or long from its ordinal, for the FIFO
 * layer to pick a wait length and deadline cap. Bytes 8 and 9 of a command are the last two bytes
 * of its big-endian ordinal: byte 8 picks the 0x80 or 0x90 table and byte 9 is looked up in it.
 * For example, a command whose bytes 8 and 9 are 80 53 is long, 90 01 is medium, and any other
 * value of byte 8, or a command shorter than 10 bytes, gives None.
 */
#include "tcmdrv/durations.h"

namespace tcmdrv {

namespace {
constexpr DurationClass S = DurationClass::Short;
constexpr DurationClass M = DurationClass::Medium;
constexpr DurationClass L = DurationClass::Long;
}  // namespace

// Same order as the device driver library's ordinal table. 0xAA (field upgrade) is long here.
// StirRandom, which the core service sends, is short in both tables.
const DurationRow kDurationRows80[] = {
    {0x7A, M}, {0x32, M}, {0x33, M}, {0x0C, M}, {0x10, S}, {0x53, L}, {0xDC, S}, {0x78, L},
    {0x7F, L}, {0x1F, L}, {0x5E, S}, {0x5C, S}, {0xE6, S}, {0xE7, L}, {0x14, S}, {0xAA, L},
    {0xBA, S}, {0x5D, S}, {0x85, S}, {0x86, M}, {0x65, S}, {0x21, S}, {0x46, S}, {0x54, S},
    {0xF1, S}, {0xDD, S}, {0xB9, M}, {0x79, L}, {0xCC, S}, {0xCF, S}, {0xD0, S}, {0xCD, S},
    {0xCE, S}, {0x5B, S}, {0x81, S}, {0x6E, S}, {0xC8, S}, {0x15, S}, {0x70, S}, {0x6F, S},
    {0x72, S}, {0x16, M}, {0x3E, M}, {0xDE, S}, {0x7C, S}, {0xDF, S}, {0xE0, S}, {0xE8, M},
    {0x40, S}, {0x80, S}, {0xB8, M}, {0x98, M}, {0x17, M}, {0x3D, M}, {0x50, L}, {0x3F, S},
    {0x74, S}, {0x8D, S}, {0x71, S}, {0x73, S}, {0x3C, M}, {0x99, S}, {0x0D, M}, {0xF2, M},
    {0x18, M}, {0x0A, S}, {0x0B, S}, {0xBD, L}, {0xBF, S}, {0xC0, S}, {0xC1, M}, {0xC2, M},
    {0xC3, S}, {0xC5, M}, {0xC6, M}, {0xC7, M}, {0xE9, M}, {0xEA, S}, {0xEB, S}, {0xEC, S},
    {0xED, S}, {0xEE, M}, {0xEF, M}, {0xAE, M}, {0xAF, M}, {0xB0, M}, {0xD9, M}, {0xDA, M},
    {0x47, S},
};
// The counts come from the initialisers, so adding a row needs no other change.
const uint32_t kDurationRows80Count = sizeof(kDurationRows80) / sizeof(kDurationRows80[0]);

const DurationRow kDurationRows90[] = {
    {0x01, M}, {0x02, M}, {0x03, M}, {0x04, M}, {0x05, M}, {0x06, M}, {0x07, L}, {0x08, L}, {0x09, L},
    {0x0A, L}, {0x0B, L}, {0x0C, L}, {0x0D, L}, {0x0E, L}, {0x0F, L}, {0x10, M}, {0x20, L}, {0x21, L},
};
const uint32_t kDurationRows90Count = sizeof(kDurationRows90) / sizeof(kDurationRows90[0]);

namespace {

// This is a linear scan over every row without stopping early, so if a low byte appeared twice,
// the later row would decide.
DurationClass lookUp(const DurationRow* rows, uint32_t count, uint8_t low) {
  DurationClass found = DurationClass::None;
  for (uint32_t i = 0; i < count; ++i) {
    if (rows[i].ordinalLow == low) found = rows[i].durationClass;  // the last match wins
  }
  return found;
}

}  // namespace

DurationClass durationClassOf(const uint8_t* command, uint32_t length) {
  // A command of 10 bytes or more holds the whole ordinal (tag 2, size 4, ordinal 4); shorter ones
  // have no class.
  if (length < 10) return DurationClass::None;
  if (command[8] == 0x80) return lookUp(kDurationRows80, kDurationRows80Count, command[9]);
  if (command[8] == 0x90) return lookUp(kDurationRows90, kDurationRows90Count, command[9]);
  return DurationClass::None;
}

}  // namespace tcmdrv
