// The command engine against the simulated chip: a fresh owned chip per test, the engine over a
// connection of its own, and sessions opened through the engine itself and computed by the
// simulator's independent test client, so every HMAC the chip checks and every reply HMAC the
// engine hands back is verified.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "tcmtest/auth_record.h"
#include "tcmtest/sim_native.h"
#include "vaultcore/command_engine.h"
#include "vaultcore/taskmem.h"

namespace enginetest {

using simtest::be16;
using simtest::be32;
using simtest::join;
using simtest::Session;
using tcm::Bytes;
using namespace vaultcore;
namespace crypto = tcmsim::crypto;

inline const Bytes& OwnerSecret() { return tcmtest::NativeSim::kOwnerAuth; }
inline const Bytes& SmkSecret() { return tcmtest::NativeSim::kSmkAuth; }
inline const Bytes& KeySecret() { return tcmtest::NativeSim::kKeyAuth; }

// The engine with its record-making seam.
class TestEngine : public CommandEngine {
 public:
  using CommandEngine::CommandEngine;
  bool failRecords = false;

 protected:
  uint32_t AddKeyRecord(uint32_t tcmHandle, uint32_t& tcsHandle) override {
    if (failRecords) return tcm::TCS_E_OUTOFMEMORY;
    return CommandEngine::AddKeyRecord(tcmHandle, tcsHandle);
  }
};

// A task-memory output the test owns; `untouched` until the engine writes it.
struct Out {
  static uint8_t* Untouched() {
    static uint8_t mark;
    return &mark;
  }
  uint32_t size = 0xA5A5A5A5;
  uint8_t* data = Untouched();
  Out() = default;
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { Reset(); }
  void Reset() {
    if (data != Untouched()) TaskMemFree(data);
    size = 0xA5A5A5A5;
    data = Untouched();
  }
  bool untouched() const { return data == Untouched() && size == 0xA5A5A5A5; }
  Bytes bytes() const { return untouched() || !data ? Bytes{} : Bytes(data, data + size); }
};

using tcmtest::AuthFromTrailer;
using tcmtest::HmacOf;
using tcmtest::Record;
using tcmtest::Request;
using tcmtest::TrailerOf;

// One case of an interface's table. `ordinal` is the command the case is about: with `request`
// the last logged request of that ordinal must be exactly those bytes; without, no request of
// that ordinal may reach the chip.
struct Case {
  std::string name;
  std::function<uint32_t()> run;
  uint32_t rc;
  uint32_t ordinal;
  std::function<Bytes()> request;
  std::function<void()> check;
};

class EngineSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.Start());
    if (Owned()) {
      ASSERT_TRUE(sim.TakeOwnership());
    }
    cache = std::make_unique<KeyCache>(sim.Transmit());
    cache->SetClearHook([this] { ++clears; });
    engine = std::make_unique<TestEngine>(LosingAnswers(sim.Transmit()), *cache);
  }
  void TearDown() override { vaultcore::testing::FailTaskMemAfter(-1); }
  // False for a chip as it leaves the factory: no endorsement key, no owner.
  virtual bool Owned() const { return true; }

  // The engine's transmit: the chip runs every command, and the next `answersToLose` answers are
  // lost on their way back (a transmission error).
  tcmtest::NativeTransmit LosingAnswers(tcmtest::NativeTransmit inner) {
    return [this, inner](const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t* capacity) -> uint32_t {
      const uint32_t rc = inner(command, length, answer, capacity);
      if (rc != tcm::TDDL_SUCCESS || answersToLose == 0) return rc;
      --answersToLose;
      return tcm::TDDL_E_FAIL;
    };
  }

  // Loads a key blob under the storage master key through the engine; its TCS handle.
  uint32_t LoadBlob(const Bytes& blob) {
    Session& p = SmkSession();
    tdTCM_AUTH a = Auth(p, tcm::TCM_ORD_LoadKey, blob);
    uint32_t tcs = 0;
    EXPECT_EQ(engine->Tcsip_LoadKeyByBlob(SmkHandle(), uint32_t(blob.size()), const_cast<uint8_t*>(blob.data()), &a, &tcs), 0u);
    EXPECT_TRUE(p.checkReply(tcm::TCM_ORD_LoadKey, {}, HmacOf(a)));
    return tcs;
  }
  // Signs `value` (32 bytes) with a loaded key in a session of `secret` (entity type 18): the
  // engine's result; the signature when it succeeded.
  uint32_t SignWith(uint32_t tcs, const Bytes& secret, const Bytes& value, Bytes* sig = nullptr) {
    Session& s = PlainSession(secret);
    Bytes params = join({be32(uint32_t(value.size())), value});
    tdTCM_AUTH a = Auth(s, tcm::TCM_ORD_Sign, params);
    uint32_t n = 0;
    uint8_t* p = nullptr;
    uint32_t rc = engine->Tcsip_Sign(tcs, uint32_t(value.size()), const_cast<uint8_t*>(value.data()), &a, &n, &p);
    if (rc == 0) {
      EXPECT_TRUE(s.checkReply(tcm::TCM_ORD_Sign, join({be32(n), Bytes(p, p + n)}), HmacOf(a)));
      if (sig) *sig = Bytes(p, p + n);
      TaskMemFree(p);
    }
    return rc;
  }

  // An AP session opened through the engine's APCreate; its secrets computed by the test client.
  Session& Open(uint16_t type, uint32_t value, const Bytes& secret) {
    sessions.emplace_back();
    Session& s = sessions.back();
    s.type = type;
    s.secret = secret;
    s.callerNonce = crypto::random(32);
    TCM_NONCE nonce = Record<TCM_NONCE>(s.callerNonce);
    TCM_AUTHDATA auth = Record<TCM_AUTHDATA>(
        crypto::hmacSm3(type == tcm::TCM_ET_NONE ? Bytes(32, 0) : secret, join({be32(0x80BF), s.callerNonce})));
    uint32_t handle = 0, seq = 0;
    TCM_NONCE chipNonce{};
    EXPECT_EQ(engine->Tcsip_APCreate(type, value, nonce, &auth, &handle, &seq, &chipNonce), 0u);
    s.handle = ValueFromHeld(handle);
    s.tcmNonce.assign(chipNonce.nonce, chipNonce.nonce + 32);
    s.seq = seq;
    return s;
  }
  Session& SmkSession() { return Open(tcm::TCM_ET_SMK, SmkHandle(), SmkSecret()); }
  Session& KeySession(uint32_t tcs) { return Open(tcm::TCM_ET_KEYHANDLE, tcs, KeySecret()); }
  Session& OwnerSession() { return Open(tcm::TCM_ET_OWNER, tcm::TCM_KH_OWNER, OwnerSecret()); }
  Session& PlainSession(const Bytes& secret) { return Open(tcm::TCM_ET_NONE, 0, secret); }

  static tdTCM_AUTH Auth(const Session& s, uint32_t ordinal, const Bytes& params) {
    return AuthFromTrailer(s.trailer(ordinal, params));
  }

  // Ends every session the test opened (their results are not the point here).
  void CloseAll() {
    for (Session& s : sessions) {
      if (s.handle == 0) continue;
      tdTCM_AUTH a = Auth(s, tcm::TCM_ORD_APTerminate, {});
      engine->Tcsip_APTerminate(&a);
      s.handle = 0;
    }
  }

  // A new key of `usage` under the storage master key, loaded through the engine.
  uint32_t LoadNewKey(uint16_t usage, Bytes* blobOut = nullptr) {
    Bytes blob = sim.CreateKey(tcm::TCM_KH_SMK, usage);
    EXPECT_FALSE(blob.empty());
    Session& p = SmkSession();
    tdTCM_AUTH a = Auth(p, tcm::TCM_ORD_LoadKey, blob);
    uint32_t tcs = 0;
    EXPECT_EQ(engine->Tcsip_LoadKeyByBlob(SmkHandle(), uint32_t(blob.size()), blob.data(), &a, &tcs), 0u);
    EXPECT_TRUE(p.checkReply(tcm::TCM_ORD_LoadKey, {}, HmacOf(a)));
    if (blobOut) *blobOut = blob;
    return tcs;
  }

  // The last logged request of an ordinal; empty when none was sent.
  Bytes LastRequest(uint32_t ordinal) {
    Bytes last;
    for (const tcmtest::LoggedCommand& c : sim.Log())
      if (c.ordinal == ordinal) last = c.request;
    return last;
  }
  tcmtest::LoggedCommand LastLogged(uint32_t ordinal) {
    tcmtest::LoggedCommand last;
    for (const tcmtest::LoggedCommand& c : sim.Log())
      if (c.ordinal == ordinal) last = c;
    return last;
  }

  void RunTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(sim.ClearLog());
      EXPECT_EQ(c.run(), c.rc);
      vaultcore::testing::FailTaskMemAfter(-1);
      Bytes sent = LastRequest(c.ordinal);
      if (c.request)
        EXPECT_EQ(tcm::toHex(sent), tcm::toHex(c.request()));
      else
        EXPECT_TRUE(sent.empty()) << "sent " << tcm::toHex(sent);
      if (c.check) c.check();
      CloseAll();
    }
  }

  tcmtest::NativeSim sim;
  std::unique_ptr<KeyCache> cache;
  std::unique_ptr<TestEngine> engine;
  std::deque<Session> sessions;
  int clears = 0;
  int answersToLose = 0;
};

}  // namespace enginetest
