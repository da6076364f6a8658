/*
 * Checks PcrEventLog through its public calls: numbering per PCR, range reads that are cut and
 * cannot wrap, the order of the whole log, refusal of bad events, empty byte strings, both
 * fullness bounds, and reads being copies. Held owns the byte strings while a view points into
 * them. LogOne's tag is both the event type and the fill byte of the PCR value, so tests can tell
 * events apart by their type.
 */
#include "vaultcore/eventlog.h"

#include <gtest/gtest.h>

#include "tcm/result_codes.h"

using tcm::Bytes;
using vaultcore::PcrEvent;
using vaultcore::PcrEventLog;
using vaultcore::PcrEventView;

namespace {

struct Held {
  Bytes value, data;
  PcrEventView view(uint32_t pcr, uint32_t type = 13) const {
    PcrEventView v;
    v.versionInfo = {1, 2, 3, 4};
    v.pcrIndex = pcr;
    v.eventType = type;
    v.pcrValueLength = uint32_t(value.size());
    // An empty string is passed as a null pointer, which Log must accept for a zero length.
    v.pcrValue = value.empty() ? nullptr : value.data();
    v.eventLength = uint32_t(data.size());
    v.event = data.empty() ? nullptr : data.data();
    return v;
  }
};

uint32_t LogOne(PcrEventLog& log, uint32_t pcr, uint8_t tag) {
  Held h{Bytes(32, tag), Bytes(5, uint8_t(tag + 1))};
  // 0xFFFF is not a number a fresh log would hand out, so it shows when Log leaves n unset.
  uint32_t n = 0xFFFF;
  EXPECT_EQ(log.Log(h.view(pcr, tag), n), 0u);
  return n;
}

TEST(PcrEventLog, EventsAreNumberedPerPcrAndCounted) {
  PcrEventLog log;
  // PCR 11's first event gets 0 while PCR 10 continues at 2, because numbers are kept per PCR.
  EXPECT_EQ(LogOne(log, 10, 1), 0u);
  EXPECT_EQ(LogOne(log, 10, 2), 1u);
  EXPECT_EQ(LogOne(log, 11, 3), 0u);
  EXPECT_EQ(LogOne(log, 10, 4), 2u);
  uint32_t count = 0;
  EXPECT_EQ(log.Count(10, count), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(log.Count(12, count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(log.Count(24, count), tcm::TCS_E_BAD_PARAMETER);

  PcrEvent e;
  ASSERT_EQ(log.Get(10, 2, e), 0u);
  EXPECT_EQ(e.eventType, 4u);
  EXPECT_EQ(e.pcrIndex, 10u);
  EXPECT_EQ(e.pcrValue, Bytes(32, 4));
  EXPECT_EQ(e.event, Bytes(5, 5));
  // The fourth value of the {1, 2, 3, 4} version set by Held lands in bRevMinor.
  EXPECT_EQ(e.versionInfo.bRevMinor, 4);
  EXPECT_EQ(log.Get(10, 3, e), tcm::TCS_E_BAD_PARAMETER);
  EXPECT_EQ(log.Get(24, 0, e), tcm::TCS_E_BAD_PARAMETER);
}

TEST(PcrEventLog, RangeReadsAreCutToWhatThereIsAndCannotWrap) {
  PcrEventLog log;
  // Tags 0, 1 and 2 make each event's type equal to its number, which the check at the end of the
  // loop relies on.
  for (uint8_t i = 0; i < 3; ++i) LogOne(log, 10, i);
  struct Case {
    uint32_t first, asked;
    uint32_t rc, got;
  } cases[] = {
      {0, 3, 0, 3},          {1, 5, 0, 2},         {2, 1, 0, 1},           {1, 0, 0, 0},
      {3, 1, tcm::TCS_E_BAD_PARAMETER, 0},         {1, 0xFFFFFFFF, 0, 2},  {0xFFFFFFFF, 2, tcm::TCS_E_BAD_PARAMETER, 0},
  };
  // In {1, 0xFFFFFFFF}, first + count would wrap, but only the 2 available events come back. In
  // {3, 1}, first equals the count and is refused, and count stays as asked.
  for (const Case& c : cases) {
    uint32_t count = c.asked;
    std::vector<PcrEvent> out;
    EXPECT_EQ(log.GetByPcr(10, c.first, count, out), c.rc) << c.first << "+" << c.asked;
    if (c.rc) {
      EXPECT_EQ(count, c.asked) << "unchanged on failure";
      continue;
    }
    EXPECT_EQ(count, c.got);
    ASSERT_EQ(out.size(), c.got);
    for (uint32_t i = 0; i < c.got; ++i) EXPECT_EQ(out[i].eventType, c.first + i);
  }
  uint32_t count = 1;
  std::vector<PcrEvent> out;
  EXPECT_EQ(log.GetByPcr(24, 0, count, out), tcm::TCS_E_BAD_PARAMETER);
  // PCR 11 has no events, so even first 0 is not below its count and is refused.
  EXPECT_EQ(log.GetByPcr(11, 0, count, out), tcm::TCS_E_BAD_PARAMETER);
}

TEST(PcrEventLog, WholeLogComesInPcrOrderThenLoggedOrder) {
  PcrEventLog log;
  std::vector<PcrEvent> all;
  EXPECT_EQ(log.GetAll(all), 0u);
  EXPECT_TRUE(all.empty());
  // Logged out of PCR order; GetAll returns PCR 0's two events (types 2 and 4), then PCR 5's, then
  // PCR 23's.
  LogOne(log, 23, 1);
  LogOne(log, 0, 2);
  LogOne(log, 5, 3);
  LogOne(log, 0, 4);
  ASSERT_EQ(log.GetAll(all), 0u);
  std::vector<uint32_t> types;
  for (const auto& e : all) types.push_back(e.eventType);
  EXPECT_EQ(types, (std::vector<uint32_t>{2, 4, 3, 1}));
  EXPECT_EQ(log.TotalCount(), 4u);
}

TEST(PcrEventLog, BadEventsAreRefusedAndLogNothing) {
  PcrEventLog log;
  Held ok{Bytes(32, 1), Bytes(8, 2)};
  Held big{Bytes(32, 1), Bytes(PcrEventLog::kMaxEventLength + 1, 2)};
  // A PCR value one byte over its bound, with an empty event that would be fine on its own.
  Held bigValue{Bytes(PcrEventLog::kMaxPcrValueLength + 1, 1), {}};
  PcrEventView noBytes = ok.view(3);
  noBytes.event = nullptr;
  PcrEventView noValue = ok.view(3);
  noValue.pcrValue = nullptr;
  struct Case {
    const char* what;
    PcrEventView view;
    uint32_t rc;
  } cases[] = {
      {"PCR 24", ok.view(24), tcm::TCS_E_BAD_PARAMETER},
      {"event too long", big.view(3), tcm::TCS_E_BAD_PARAMETER},
      {"PCR value too long", bigValue.view(3), tcm::TCS_E_BAD_PARAMETER},
      {"event length without bytes", noBytes, tcm::TCS_E_BAD_PARAMETER},
      {"value length without bytes", noValue, tcm::TCS_E_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    // n keeps 77 because Log sets the number only on success.
    uint32_t n = 77;
    EXPECT_EQ(log.Log(c.view, n), c.rc) << c.what;
    EXPECT_EQ(n, 77u) << c.what;
  }
  EXPECT_EQ(log.TotalCount(), 0u);
  uint32_t n = 0;
  // PCR 23, the highest valid index, is accepted after all the refusals.
  EXPECT_EQ(log.Log(ok.view(23), n), 0u);
}

TEST(PcrEventLog, EmptyByteStringsAreKeptEmpty) {
  PcrEventLog log;
  Held empty{};
  uint32_t n = 9;
  ASSERT_EQ(log.Log(empty.view(7), n), 0u);
  EXPECT_EQ(n, 0u);
  PcrEvent e;
  ASSERT_EQ(log.Get(7, 0, e), 0u);
  EXPECT_TRUE(e.pcrValue.empty());
  EXPECT_TRUE(e.event.empty());
}

TEST(PcrEventLog, APcrIsFullAfterItsBound) {
  PcrEventLog log;
  Held h{Bytes(32, 1), {}};
  uint32_t n = 0;
  for (size_t i = 0; i < PcrEventLog::kMaxEventsPerPcr; ++i) ASSERT_EQ(log.Log(h.view(4), n), 0u);
  // 4096 events numbered from 0 end at 4095.
  EXPECT_EQ(n, PcrEventLog::kMaxEventsPerPcr - 1);
  EXPECT_EQ(log.Log(h.view(4), n), tcm::TCS_E_OUTOFMEMORY);
  EXPECT_EQ(log.Log(h.view(5), n), 0u);  // other PCRs are not affected
  uint32_t count = 0;
  log.Count(4, count);
  EXPECT_EQ(count, PcrEventLog::kMaxEventsPerPcr);
}

TEST(PcrEventLog, TheLogsBytesAreBounded) {
  PcrEventLog log;
  Held h{{}, Bytes(PcrEventLog::kMaxEventLength, 3)};
  // 16 MiB divided into 64 KiB events gives 256, which fill the byte bound exactly; spreading them
  // over the 24 PCRs keeps each PCR far below 4096 events.
  const size_t fit = PcrEventLog::kMaxLoggedBytes / PcrEventLog::kMaxEventLength;
  uint32_t n = 0;
  for (size_t i = 0; i < fit; ++i) ASSERT_EQ(log.Log(h.view(uint32_t(i % 24)), n), 0u);
  EXPECT_EQ(log.Log(h.view(0), n), tcm::TCS_E_OUTOFMEMORY);
  Held small{Bytes(32, 1), {}};
  // With no bytes left, even a 32-byte event is refused.
  EXPECT_EQ(log.Log(small.view(0), n), tcm::TCS_E_OUTOFMEMORY);
  log.Clear();
  // Clear frees the byte count and empties every list, so numbering starts at 0 again.
  EXPECT_EQ(log.Log(h.view(0), n), 0u);
  EXPECT_EQ(n, 0u);
}

TEST(PcrEventLog, ReadsAreCopiesTheCallerMayChange) {
  PcrEventLog log;
  LogOne(log, 1, 1);
  PcrEvent e;
  ASSERT_EQ(log.Get(1, 0, e), 0u);
  // Changing the caller's copy must not reach the logged event, whose bytes stay five 2s.
  e.event.assign(3, 0xEE);
  PcrEvent again;
  ASSERT_EQ(log.Get(1, 0, again), 0u);
  EXPECT_EQ(again.event, Bytes(5, 2));
}

}  // namespace
