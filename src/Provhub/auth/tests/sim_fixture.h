// The provider's sessions end to end: AP and transport sessions run by this library through the
// core service's command engine against a private simulated chip, which checks every HMAC and
// transport authorisation with its own OpenSSL code. The tests play the command methods: they
// lay out parameters, compute digests and call the engine's typed methods.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "crypto.h"
#include "provhub/ap_session.h"
#include "provhub/auth_math.h"
#include "provhub/transport_session.h"
#include "tcm/bytes.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "tcmtest/sim_native.h"
#include "vaultcore/command_engine.h"
#include "vaultcore/keycache.h"
#include "vaultcore/taskmem.h"

namespace provhubtest {

using namespace provhub;
using simtest::be16;
using simtest::be32;
using simtest::join;
using tcm::Bytes;
using tcmtest::NativeSim;
namespace crypto = tcmsim::crypto;

static_assert(kMaxWrappedHandles == vaultcore::kMaxTransportHandles, "the core service's handle-list limit");

// The command engine behind a thin forwarding layer that can alter an answer between the core
// service and the provider, as a broken or hostile core service would.
class TestCore {
 public:
  explicit TestCore(vaultcore::CommandEngine& engine) : engine_(engine) {}

  bool flipApCreateAnswer = false;      // the next APCreate answer HMAC, one bit
  bool flipWrappedOutput = false;       // the next wrapped command's output, one bit of its last byte
  bool flipWrappedSessionHmac = false;  // the next wrapped command's second session answer HMAC
  bool flipWrappedFirstSessionHmac = false;  // the next wrapped two-session command's first session answer HMAC
  uint32_t flipTransportHmacOf = 0;     // the transport authorisation of the next wrapped answer to this ordinal
  bool flipDirectSessionHmac = false;   // for rows that call the engine themselves: the next answer HMAC
  bool flipEstablishKeyHmac = false;    // the next EstablishTransport's key-session answer HMAC
  bool oversizeEstablishTicks = false;  // the next EstablishTransport answers more tick bytes than a command holds
  uint32_t extraHandlesOf = 0;     // the next wrapped answer to this ordinal names more handles than one holds (zeros added)
  uint32_t oversizeOutputOf = 0;   // the next wrapped answer to this ordinal carries more output than one holds (zeros added)

  uint32_t Tcsip_APCreate(uint16_t entityType, uint32_t entityValue, TCM_NONCE callerNonce, TCM_AUTHDATA* pAuth,
                          uint32_t* AuthHandle, uint32_t* AntiReplaySeq, TCM_NONCE* TcmNonce) {
    uint32_t rc =
        engine_.Tcsip_APCreate(entityType, entityValue, callerNonce, pAuth, AuthHandle, AntiReplaySeq, TcmNonce);
    if (rc == 0 && pAuth && flipApCreateAnswer) {
      pAuth->authdata[7] ^= 0x10;
      flipApCreateAnswer = false;
    }
    return rc;
  }
  uint32_t Tcsip_APTerminate(tdTCM_AUTH* pAuth) { return engine_.Tcsip_APTerminate(pAuth); }
  uint32_t Tcsip_EstablishTransport(uint32_t flags, uint32_t hEncKey, uint32_t infoSize, uint8_t* info,
                                    uint32_t secretSize, uint8_t* secret, tdTCM_AUTH* keyAuth, uint32_t* locality,
                                    uint32_t* handle, uint32_t* ticksSize, uint8_t** ticks, uint32_t* seq) {
    const uint32_t rc = engine_.Tcsip_EstablishTransport(flags, hEncKey, infoSize, info, secretSize, secret, keyAuth,
                                                         locality, handle, ticksSize, ticks, seq);
    if (rc == 0 && flipEstablishKeyHmac && keyAuth) {
      keyAuth->HMAC[3] ^= 0x20;
      flipEstablishKeyHmac = false;
    }
    if (rc == 0 && oversizeEstablishTicks) {
      vaultcore::TaskMemFree(*ticks);
      *ticksSize = tcm::kTcmMaxCommand + 1;
      *ticks = static_cast<uint8_t*>(vaultcore::TaskMemAlloc(*ticksSize));
      oversizeEstablishTicks = false;
    }
    return rc;
  }
  uint32_t Tcsip_ExecuteTransport(uint32_t ordinal, uint32_t inSize, uint8_t* in, uint32_t* handleCount,
                                  uint32_t** handles, tdTCM_AUTH* auth1, tdTCM_AUTH* auth2, tdTCM_AUTH* transAuth,
                                  uint64_t* ticks, uint32_t* locality, uint32_t* wrappedRc, uint32_t* outSize,
                                  uint8_t** out) {
    ++executeCalls;
    uint32_t rc = engine_.Tcsip_ExecuteTransport(ordinal, inSize, in, handleCount, handles, auth1, auth2, transAuth,
                                                 ticks, locality, wrappedRc, outSize, out);
    if (rc == 0 && *wrappedRc == 0 && flipWrappedOutput && *outSize) {
      (*out)[*outSize - 1] ^= 0x01;
      flipWrappedOutput = false;
    }
    if (rc == 0 && *wrappedRc == 0 && flipTransportHmacOf == ordinal && transAuth) {
      transAuth->HMAC[5] ^= 0x04;
      flipTransportHmacOf = 0;
    }
    if (rc == 0 && *wrappedRc == 0 && flipWrappedSessionHmac && auth2) {
      auth2->HMAC[0] ^= 0x01;
      flipWrappedSessionHmac = false;
    }
    if (rc == 0 && *wrappedRc == 0 && flipWrappedFirstSessionHmac && auth1) {
      auth1->HMAC[0] ^= 0x01;
      flipWrappedFirstSessionHmac = false;
    }
    if (rc == 0 && *wrappedRc == 0 && extraHandlesOf == ordinal) {
      GrowTaskBuffer(*handles, *handleCount, kMaxWrappedHandles + 1);
      extraHandlesOf = 0;
    }
    if (rc == 0 && *wrappedRc == 0 && oversizeOutputOf == ordinal) {
      GrowTaskBuffer(*out, *outSize, kMaxWrappedOutput + 1);
      oversizeOutputOf = 0;
    }
    return rc;
  }
  uint32_t Tcsip_ReleaseTransport(tdTCM_AUTH* transAuth, uint32_t* locality, uint32_t* ticksSize, uint8_t** ticks) {
    return engine_.Tcsip_ReleaseTransport(transAuth, locality, ticksSize, ticks);
  }

  vaultcore::CommandEngine& engine() { return engine_; }
  int executeCalls = 0;

 private:
  // A task-memory buffer of `count` entries grown to `n`, the new entries zero.
  template <class T>
  static void GrowTaskBuffer(T*& data, uint32_t& count, uint32_t n) {
    T* grown = static_cast<T*>(vaultcore::TaskMemAlloc(sizeof(T) * n));
    ASSERT_NE(grown, nullptr);
    std::fill(grown, grown + n, T{});
    if (count) std::copy(data, data + count, grown);
    vaultcore::TaskMemFree(data);
    data = grown;
    count = n;
  }

  vaultcore::CommandEngine& engine_;
};

using Session = ApSession<TestCore>;
using Transport = TransportSession<TestCore>;

inline Secret32 S(const Bytes& b) { return Secret32::From(b.data()); }
inline Secret32 RandomSecret() { return S(crypto::random(32)); }
inline uint32_t SmkHandle() { return HeldHandle(tcm::TCM_KH_SMK); }

// A key template: SM2 signing (0x10), storage (0x11) or binding (0x14), or SMS4 storage (0x18).
inline Bytes KeyInfo(uint16_t usage, uint8_t authDataUsage) {
  const bool sms4 = usage == 0x18 || usage == 0x19;
  const bool signing = usage == 0x10;
  Bytes parms = sms4 ? join({be32(12), be16(8), be16(1), be32(28), be32(128), be32(128), be32(16), Bytes(16, 0)})
                     : join({be32(11), be16(signing ? 4 : 6), be16(signing ? 5 : 1), be32(4), be32(256)});
  return join({be16(0x15), be16(0), be16(usage), be32(0), Bytes{authDataUsage}, parms, be32(0), be32(0), be32(0)});
}

// The public key (65 bytes) of a key blob.
inline Bytes PublicKeyOf(const Bytes& blob) {
  tcm::Reader r(blob);
  Bytes parms, pcr, pub;
  r.skip(19);
  r.sized32(parms);
  r.sized32(pcr);
  r.sized32(pub);
  return pub;
}

// The chip's return code of a logged answer; for an ExecuteTransport that ran, the code of the
// command it wrapped (after the locality, the ticks and the wrapped answer's length and header).
inline uint32_t AnswerCode(const tcmtest::LoggedCommand& c) {
  tcm::Reader r(c.answer);
  uint32_t rc = 0xFFFFFFFF;
  r.skip(6);
  r.u32(rc);
  if (rc != 0 || c.ordinal != tcm::TCM_ORD_ExecuteTransport) return rc;
  uint32_t wrapped = 0xFFFFFFFF;
  r.skip(4 + 8 + 4 + 6);
  return r.u32(wrapped) ? wrapped : 0xFFFFFFFF;
}

class ProvhubSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.Start());
    ASSERT_TRUE(sim.TakeOwnership());
    cache = std::make_unique<vaultcore::KeyCache>(sim.Transmit());
    engine = std::make_unique<vaultcore::CommandEngine>(sim.Transmit(), *cache);
    core = std::make_unique<TestCore>(*engine);
  }
  void TearDown() override { vaultcore::testing::FailTaskMemAfter(-1); }

  static Secret32 OwnerSecret() { return S(NativeSim::kOwnerAuth); }
  static Secret32 SmkSecret() { return S(NativeSim::kSmkAuth); }
  static Secret32 KeySecret() { return S(NativeSim::kKeyAuth); }

  // A new key under the storage master key, made in a direct SMK session with its secrets sent
  // through the session's XOR pad; the key blob.
  Bytes CreateKey(const Bytes& keyInfo, const Secret32& usage, const Secret32* migration = nullptr) {
    Session smk(core.get());
    EXPECT_EQ(smk.OpenKey(SmkHandle(), SmkSecret()), 0u);
    TCM_AUTHDATA encUsage{}, encMigration{};
    EXPECT_EQ(smk.EncryptNewAuth(usage, migration, encUsage, encMigration), 0u);
    Bytes params = join({Bytes(encUsage.authdata, encUsage.authdata + 32),
                         Bytes(encMigration.authdata, encMigration.authdata + 32), keyInfo});
    EXPECT_EQ(smk.AuthorizeRequest(RequestDigest(tcm::TCM_ORD_CreateWrapKey, params.data(), params.size())), 0u);
    uint32_t size = 0;
    uint8_t* data = nullptr;
    Bytes mutableInfo = keyInfo;
    EXPECT_EQ(engine->Tcsip_CreateWrapKey(SmkHandle(), encUsage, encMigration, uint32_t(mutableInfo.size()),
                                          mutableInfo.data(), smk.Record(), &size, &data),
              0u);
    Bytes blob(data, data + size);
    vaultcore::TaskMemFree(data);
    EXPECT_EQ(smk.CheckReply(ReplyDigest(tcm::TCM_ORD_CreateWrapKey, blob.data(), blob.size())), 0u);
    EXPECT_EQ(smk.Close(), 0u);
    return blob;
  }

  // Loads a blob under the storage master key in a direct SMK session; its TCS handle.
  uint32_t LoadKey(Bytes blob) {
    Session smk(core.get());
    EXPECT_EQ(smk.OpenKey(SmkHandle(), SmkSecret()), 0u);
    EXPECT_EQ(smk.AuthorizeRequest(RequestDigest(tcm::TCM_ORD_LoadKey, blob.data(), blob.size())), 0u);
    uint32_t handle = 0;
    EXPECT_EQ(engine->Tcsip_LoadKeyByBlob(SmkHandle(), uint32_t(blob.size()), blob.data(), smk.Record(), &handle), 0u);
    EXPECT_EQ(smk.CheckReply(ReplyDigest(tcm::TCM_ORD_LoadKey, nullptr, 0)), 0u);
    EXPECT_EQ(smk.Close(), 0u);
    return handle;
  }

  // Signs a random 32-byte value directly in `session` (already open): the engine's result, or
  // the reply check's failure.
  uint32_t SignDirect(Session& session, uint32_t keyHandle, Bytes* signature = nullptr, Bytes* signedValue = nullptr) {
    Bytes value = crypto::random(32);
    if (signedValue) *signedValue = value;
    Bytes params = join({be32(32), value});
    if (uint32_t rc = session.AuthorizeRequest(RequestDigest(tcm::TCM_ORD_Sign, params.data(), params.size())))
      return rc;
    uint32_t size = 0;
    uint8_t* sig = nullptr;
    uint32_t rc = engine->Tcsip_Sign(keyHandle, 32, value.data(), session.Record(), &size, &sig);
    if (rc != 0) return rc;
    Bytes out = join({be32(size), Bytes(sig, sig + size)});
    if (signature) *signature = Bytes(sig, sig + size);
    vaultcore::TaskMemFree(sig);
    return session.CheckReply(ReplyDigest(tcm::TCM_ORD_Sign, out.data(), out.size()));
  }

  std::vector<tcmtest::LoggedCommand> Logged(uint32_t ordinal) {
    std::vector<tcmtest::LoggedCommand> found;
    for (const tcmtest::LoggedCommand& c : sim.Log())
      if (c.ordinal == ordinal) found.push_back(c);
    return found;
  }

  NativeSim sim;
  std::unique_ptr<vaultcore::KeyCache> cache;
  std::unique_ptr<vaultcore::CommandEngine> engine;
  std::unique_ptr<TestCore> core;
};

}  // namespace provhubtest
