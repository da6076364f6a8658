// The transport session against a scripted core service whose methods return HRESULT-like
// signed results, for the answers a sound core service never gives: failures before and after the
// chip, oversized or inconsistent outputs. Portable: it also builds the session templates for
// Windows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "provhub/ap_session.h"
#include "provhub/transport_session.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "vaultcore/taskmem.h"

namespace {

using namespace provhub;

using HResult = int32_t;
constexpr HResult kComFailure = static_cast<HResult>(0x80004005u);

// Answers EstablishTransport with a session and ExecuteTransport as scripted.
struct ScriptedCore {
  static constexpr uint32_t kFirstHandleOut = 0x80000100u;  // the handles an answer names count up from here
  HResult executeResult = 0;
  uint32_t wrappedRc = 0;
  uint32_t outSize = 0;
  bool outBuffer = true;
  uint32_t handlesOut = 0;
  int executeCalls = 0;

  HResult Tcsip_EstablishTransport(uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t*, tdTCM_AUTH*,
                                   uint32_t* locality, uint32_t* handle, uint32_t* ticksSize, uint8_t** ticks,
                                   uint32_t* seq) {
    *locality = 0;
    *handle = 0x0100000Cu;
    *ticksSize = 44;
    *ticks = static_cast<uint8_t*>(vaultcore::TaskMemAlloc(44));
    *seq = 0x00FFFFFFu;
    return 0;
  }
  HResult Tcsip_ExecuteTransport(uint32_t, uint32_t, uint8_t*, uint32_t* handleCount, uint32_t** handles, tdTCM_AUTH*,
                                 tdTCM_AUTH*, tdTCM_AUTH*, uint64_t* ticks, uint32_t* locality, uint32_t* rc,
                                 uint32_t* size, uint8_t** out) {
    ++executeCalls;
    vaultcore::TaskMemFree(*handles);  // the caller's list is consumed
    *handles = nullptr;
    *handleCount = 0;
    if (executeResult != 0) return executeResult;
    *ticks = 1;
    *locality = 0;
    *rc = wrappedRc;
    *size = outSize;
    *out = outSize && outBuffer ? static_cast<uint8_t*>(vaultcore::TaskMemAlloc(outSize)) : nullptr;
    if (handlesOut) {
      *handles = static_cast<uint32_t*>(vaultcore::TaskMemAlloc(sizeof(uint32_t) * handlesOut));
      for (uint32_t i = 0; i < handlesOut; ++i) (*handles)[i] = kFirstHandleOut + i;
      *handleCount = handlesOut;
    }
    return 0;
  }
  HResult Tcsip_ReleaseTransport(tdTCM_AUTH*, uint32_t*, uint32_t*, uint8_t**) { return kComFailure; }
  HResult Tcsip_APCreate(uint16_t, uint32_t, TCM_NONCE, TCM_AUTHDATA*, uint32_t*, uint32_t*, TCM_NONCE*) {
    return kComFailure;
  }
  HResult Tcsip_APTerminate(tdTCM_AUTH*) { return kComFailure; }
};

TEST(ScriptedCore, AnswersAreCheckedBeforeTheyAreUsed) {
  struct Case {
    std::string name;
    HResult executeResult;
    uint32_t wrappedRc, outSize;
    bool outBuffer;
    uint32_t handlesOut;
    uint32_t rc;
    uint32_t advance;  // of the sequence number
    uint32_t claimed;  // handles handed back as unverified: the chip ran the command, the answer was refused
    bool refused;      // the chip ran the command (its sessions moved on) and the answer was refused
  };
  const std::vector<Case> cases = {
      {"the core service fails: the chip was not reached", static_cast<HResult>(tcm::TCS_E_COMM_FAILURE), 0, 0, true, 0,
       tcm::TCS_E_COMM_FAILURE, 0, 0, false},
      {"a COM failure is a failure, never success", kComFailure, 0, 0, true, 0, 0x80004005u, 0, 0, false},
      {"the wrapped command failed: its code, the sequence moved on", 0, tcm::TCM_BADINDEX, 0, true, 0,
       tcm::TCM_BADINDEX, 1, 0, false},
      {"output over 2040 bytes", 0, 0, kMaxWrappedOutput + 1, true, 1, tcm::TSP_E_BAD_PARAMETER, 1, 1, true},
      {"an output size without a buffer", 0, 0, 16, false, 0, tcm::TSP_E_INTERNAL_ERROR, 1, 0, true},
      {"more handles than a wrapped answer can name", 0, 0, 0, true, kMaxWrappedHandles + 1, tcm::TSP_E_INTERNAL_ERROR,
       1, kMaxWrappedHandles + 1, true},
      {"an answer whose transport authorisation does not verify", 0, 0, 8, true, 1, tcm::TSP_E_TRANS_AUTHFAIL, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCore core;
    TransportSession<ScriptedCore> t(&core);
    t.KeyChosen();
    TransportKey key;
    key.handle = HeldHandle(tcm::TCM_KH_TRANSPORT);
    key.loaded = true;
    ASSERT_EQ(t.EstablishTransportSession(&core, &key), 0u);
    EXPECT_EQ(TransportSequenceNumber(t.SessionRecord()), 0x00FFFFFFu);
    core.executeResult = c.executeResult;
    core.wrappedRc = c.wrappedRc;
    core.outSize = c.outSize;
    core.outBuffer = c.outBuffer;
    core.handlesOut = c.handlesOut;

    const uint32_t handle = 0x80000001u;
    const uint8_t params[4] = {0, 0, 0, 16};
    WrappedReply reply;
    reply.locality = 7;
    EXPECT_EQ(t.SendThroughTransport(tcm::TCM_ORD_GetRandom, 4, params, 1, &handle, nullptr, nullptr, reply), c.rc);
    EXPECT_EQ(core.executeCalls, 1);
    EXPECT_EQ(TransportSequenceNumber(t.SessionRecord()), 0x00FFFFFFu + c.advance);
    EXPECT_EQ(reply.locality, 7u);  // nothing handed out
    EXPECT_TRUE(reply.output.empty());
    EXPECT_TRUE(reply.handles.empty());
    // What the chip may now hold is named for the caller to release.
    EXPECT_EQ(reply.refusedAfterRun, c.refused);
    ASSERT_EQ(reply.unverifiedHandles.size(), c.claimed);
    for (uint32_t i = 0; i < c.claimed; ++i) EXPECT_EQ(reply.unverifiedHandles[i], ScriptedCore::kFirstHandleOut + i);
  }
}

TEST(ScriptedCore, ACoreServiceFailureOfAPCreateLeavesNoSession) {
  ScriptedCore core;
  ApSession<ScriptedCore> direct(&core);
  EXPECT_EQ(direct.OpenKey(HeldHandle(tcm::TCM_KH_SMK), Secret32()), 0x80004005u);
  EXPECT_FALSE(direct.IsOpen());

  // Inside a transport whose wrapped APCreate the chip refuses.
  TransportSession<ScriptedCore> t(&core);
  t.KeyChosen();
  TransportKey key;
  key.handle = HeldHandle(tcm::TCM_KH_TRANSPORT);
  key.loaded = true;
  ASSERT_EQ(t.EstablishTransportSession(&core, &key), 0u);
  core.wrappedRc = tcm::TCM_RESOURCES;
  ApSession<ScriptedCore> wrapped(t);
  EXPECT_EQ(wrapped.OpenOwner(Secret32()), tcm::TCM_RESOURCES);
  EXPECT_FALSE(wrapped.IsOpen());
  EXPECT_EQ(core.executeCalls, 1);  // no APTerminate for a session that never opened

  // A release refused by the core service leaves the session as it was.
  EXPECT_EQ(t.ReleaseTransportSession(), 0x80004005u);
  EXPECT_TRUE(t.IsOpen());
}

}  // namespace
