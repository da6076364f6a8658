#include "ordinal_table.h"

#include "tcm/ioctl.h"

namespace chiplink {
namespace {
constexpr uint32_t S = tcm::IOCTL_TCM_TRANSMIT_SHORT;
constexpr uint32_t M = tcm::IOCTL_TCM_TRANSMIT_MEDIUM;
constexpr uint32_t L = tcm::IOCTL_TCM_TRANSMIT_LONG;
}  // namespace

// The kernel driver keeps its own per-ordinal waits in the same order; the class here only
// selects the code. StirRandom is sent by the core service, so it has a row of its own (short).
const OrdinalRow ChiplinkOrdinalTable[] = {
    {0x807A, M}, {0x8032, M}, {0x8033, M}, {0x800C, M}, {0x8010, S}, {0x8053, L}, {0x80DC, S},
    {0x8078, L}, {0x807F, L}, {0x801F, L}, {0x805E, S}, {0x805C, S}, {0x80E6, S}, {0x80E7, L},
    {0x8014, S}, {0x80AA, S}, {0x80BA, S}, {0x805D, S}, {0x8085, S}, {0x8086, M}, {0x8065, S},
    {0x8021, S}, {0x8046, S}, {0x8054, S}, {0x80F1, S}, {0x80DD, S}, {0x80B9, M}, {0x8079, L},
    {0x80CC, S}, {0x80CF, S}, {0x80D0, S}, {0x80CD, S}, {0x80CE, S}, {0x805B, S}, {0x8081, S},
    {0x806E, S}, {0x80C8, S}, {0x8015, S}, {0x8070, S}, {0x806F, S}, {0x8072, S}, {0x8016, M},
    {0x803E, M}, {0x80DE, S}, {0x807C, S}, {0x80DF, S}, {0x80E0, S}, {0x80E8, M}, {0x8040, S},
    {0x8080, S}, {0x80B8, M}, {0x8098, M}, {0x8017, M}, {0x803D, M}, {0x8050, L}, {0x803F, S},
    {0x8074, S}, {0x808D, S}, {0x8071, S}, {0x8073, S}, {0x803C, M}, {0x8099, S}, {0x800D, M},
    {0x80F2, M}, {0x8018, M}, {0x4000000A, S}, {0x4000000B, S}, {0x80BD, L}, {0x80BF, S},
    {0x80C0, S}, {0x80C1, M}, {0x80C2, M}, {0x80C3, S}, {0x80C5, M}, {0x80C6, M}, {0x80C7, M},
    {0x80E9, M}, {0x80EA, S}, {0x80EB, S}, {0x80EC, S}, {0x80ED, S}, {0x80EE, M}, {0x80EF, M},
    {0x80AE, M}, {0x80AF, M}, {0x80B0, M}, {0x400080D9, M}, {0x400080DA, M},
    {0x8047, S},  // StirRandom
    {0xFFFFFFFF, 0},
};
const size_t ChiplinkOrdinalRows = sizeof ChiplinkOrdinalTable / sizeof ChiplinkOrdinalTable[0] - 1;

uint32_t ControlCodeForOrdinal(uint32_t ordinal) {
  for (size_t i = 0; i < ChiplinkOrdinalRows; ++i)
    if (ChiplinkOrdinalTable[i].ordinal == ordinal) return ChiplinkOrdinalTable[i].code;
  return 0;
}

}  // namespace chiplink
