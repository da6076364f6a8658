// What Chiplink checks of every answer before the caller sees it, and how long it waits for one
// from the simulator. Portable.
#pragma once

#include <cstdint>

namespace chiplink {

// An answer is whole when the bytes delivered hold its header and reach its own paramSize. Only
// a whole answer is handed to the caller: its length is its paramSize, since the library writes
// no length back.
bool AnswerIsWhole(const uint8_t* answer, uint32_t delivered);

// The simulator link's bound on one answer, in milliseconds. The kernel driver gives up on a chip
// after at most a minute (its longest command deadline) plus a few seconds of handshakes, and
// then still answers; twice that minute lets every answer a driver could give arrive, and ends a
// connection that accepted the request and never answers.
constexpr uint32_t kAnswerBoundMs = 120000;

// The bound from the "SimulatorAnswerTimeoutMs" setting: a value from 1 up to the default
// shortens it (for tests); none, 0 or a larger value keeps the default.
constexpr uint32_t AnswerBoundFromSetting(bool present, uint32_t value) {
  return present && value != 0 && value < kAnswerBoundMs ? value : kAnswerBoundMs;
}

}  // namespace chiplink
