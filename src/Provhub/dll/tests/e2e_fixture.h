// What the Provhub tests against the core service out of process and the simulated chip share: the
// suite's registrations, the chip opened and started for each test, the core service's client
// object, a connected context with its transport session, and the simulator's log read through
// transport wrappers.
#pragma once

#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <cstdint>
#include <vector>

#include "Provhub.h"
#include "Vaultcore.h"
#include "chip_admin.h"
#include "comkit/com_ptr.h"
#include "fake_holders.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tddl.h"
#include "tcmsim/wire.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/stack_suite.h"
#include "tcmtest/win_process.h"

namespace provhubtest {

constexpr HRESULT Code(uint32_t c) { return static_cast<HRESULT>(c); }

// The command as the chip saw it (a direct request, or the command inside an ExecuteTransport)
// without its last `sessions` trailers.
inline tcm::Bytes CommandOf(const tcmtest::LoggedRequest& e, size_t sessions) {
  tcm::Bytes cmd = e.request;
  if (tcmtest::OrdinalOf(e.request) == tcm::TCM_ORD_ExecuteTransport) {
    tcm::Reader r(e.request);
    r.skip(10);
    if (!r.sized32(cmd)) return {};
  }
  if (cmd.size() < 10 + 36 * sessions) return {};
  return tcm::Bytes(cmd.begin(), cmd.end() - long(36 * sessions));
}
inline uint32_t InnerOrdinal(const tcmtest::LoggedRequest& e) { return tcmtest::OrdinalOf(CommandOf(e, 0)); }
// The chip's result code of a logged answer (0xFFFFFFFF when the answer is too short for one).
inline uint32_t AnswerCode(const tcmtest::LoggedRequest& e) {
  tcm::Reader r(e.answer);
  uint32_t rc = 0xFFFFFFFF;
  r.skip(6);
  r.u32(rc);
  return rc;
}

// The stack registered for the suite; for each test, COM and the test's own way to the chip.
class ChipE2E : public tcmtest::StackSuite {
 protected:
  // COM for the test, the chip opened and started and, when `owned`, its owner in place.
  void OpenChip(bool owned) {
    ASSERT_TRUE(sim.available()) << "TCM_SIM_DIR not set: run through ctest";
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ASSERT_EQ(Tddli_Open(), 0u);
    const uint32_t started = chip.Startup();
    ASSERT_TRUE(started == 0 || started == tcm::TCM_INVALID_POSTINIT) << started;
    if (owned) {
      ASSERT_TRUE(chip.EnsureOwner());
    }
  }
  // The core service's client object, for what the objects under test do not send themselves.
  void OpenCore() {
    ASSERT_EQ(CoCreateInstance(CLSID_TcmCoreService, nullptr, CLSCTX_LOCAL_SERVER, IID_ITCSBase, core.PutVoid()), S_OK);
  }
  // The keys the test loaded through the core service leave the chip, so that the next test finds
  // its slots free.
  void EvictKeys(const std::vector<uint32_t>& handles) {
    comkit::ComPtr<ITCSKey> keys;
    if (!core || core.As(keys) != S_OK) return;
    for (uint32_t h : handles) EXPECT_EQ(keys->Tcsip_EvictKey(h), S_OK) << std::hex << h;
  }
  void CloseChip() {
    core.Reset();
    Tddli_Close();
    CoUninitialize();
  }

  tcmtest::SimControl sim;
  vctest::ChipAdmin chip;
  comkit::ComPtr<ITCSBase> core;
};

// With one context of Provhub.dll connected to the core service, and its transport session.
class ContextE2E : public ChipE2E {
 protected:
  void ConnectContext() {
    ASSERT_EQ(CoCreateInstance(CLSID_TCPAContext, nullptr, CLSCTX_INPROC_SERVER, IID_ITCPAContext, ctx.PutVoid()), S_OK);
    const HRESULT connected = ctx->Connect(nullptr);
    if (connected != S_OK) {
      // Say why: the provider folds every activation failure into one code.
      comkit::ComPtr<ITCSBase> direct;
      const HRESULT activated =
          CoCreateInstance(CLSID_TcmCoreService, nullptr, CLSCTX_LOCAL_SERVER, IID_ITCSBase, direct.PutVoid());
      FAIL() << "Connect: 0x" << std::hex << connected << "; the core service activated directly now: 0x" << activated
             << "; core service processes: " << std::dec << tcmtest::ProcessesNamed(L"Vaultcore.exe").size();
    }
    ASSERT_EQ(ctx.As(attrib), S_OK);
  }
  void CloseContext() {
    transportKey.Reset();
    attrib.Reset();
    ctx.Reset();
  }

  // A policy made by the context (a usage policy, or of `type`) with a 32-byte plain secret.
  comkit::ComPtr<ITCPAPolicy> NewPolicy(const tcm::Bytes& secret, uint32_t type = 1) {
    comkit::ComPtr<IUnknown> created;
    EXPECT_EQ(ctx->CreateObject(1, type, created.Put()), S_OK);
    comkit::ComPtr<ITCPAPolicy> policy;
    EXPECT_EQ(created.As(policy), S_OK);
    tcm::Bytes s = secret;
    if (policy) {
      EXPECT_EQ(policy->SetSecret(0x1000, 32, s.data()), S_OK);
    }
    return policy;
  }

  // The context's transport session with its secret in clear, opened by the transport-control
  // attribute; parameters in clear unless `encrypt`, so that the log shows the wrapped commands.
  void OpenTransport(bool encrypt = false) {
    transportKey = FakeHolder::Make(FakeHolder::Kind::Key, provhub::HeldHandle(tcm::TCM_KH_TRANSPORT));
    comkit::ComPtr<ITCPATransport> transport;
    ASSERT_EQ(ctx.As(transport), S_OK);
    ASSERT_EQ(transport->SetTransEncryptionKey(transportKey->Unknown()), S_OK);
    ASSERT_EQ(attrib->SetAttribUint32(4, 16, encrypt ? 1 : 0), S_OK);
    ASSERT_EQ(attrib->SetAttribUint32(4, 8, 1), S_OK);
  }
  void SelectPath(bool wrapped) { ASSERT_EQ(attrib->SetAttribUint32(4, 8, wrapped ? 1 : 0), S_OK); }
  void CloseTransport() {
    comkit::ComPtr<ITCPATransport> transport;
    ASSERT_EQ(ctx.As(transport), S_OK);
    EXPECT_EQ(transport->CloseTransport(), S_OK);
  }

  // The logged commands with this ordinal (direct or wrapped).
  std::vector<tcmtest::LoggedRequest> Logged(uint32_t ordinal) {
    std::vector<tcmtest::LoggedRequest> out;
    for (const tcmtest::LoggedRequest& e : sim.log())
      if (InnerOrdinal(e) == ordinal) out.push_back(e);
    return out;
  }

  comkit::ComPtr<ITCPAContext> ctx;
  comkit::ComPtr<ITCPAAttrib> attrib;
  comkit::ComPtr<FakeHolder> transportKey;
};

}  // namespace provhubtest
