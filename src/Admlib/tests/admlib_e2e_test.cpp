// Admlib.dll under Wine against the core service and a fresh simulated chip, through its
// exports only: the enabled and owner queries, taking ownership, verifying, changing and using
// the owner password, the lock reset, the self test into a buffer of given capacity, the chip and
// stack descriptions at their byte offsets, and enabling and disabling with and without owner.
// The simulator's command log and the test's own road to the chip are the outside witnesses.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "admlib/admlib.h"
#include "admlib_exports.h"
#include "admlib/mgi_codes.h"
#include "bridgesvc/entry_points.h"
#include "stack_fixture.h"
#include "tcm/result_codes.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr LONG kBadParameter = admlib::MGI_E_BAD_PARAMETER;

// The library as the broker binds it: by file name, its exports by their undecorated names.
admlibtest::AdmlibExports& Lib() {
  static admlibtest::AdmlibExports exports;
  return exports;
}

class AdmlibE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(Lib().Complete());
    ASSERT_TRUE(admlibtest::RegisterStack(tcmtest::BinDir()));
  }
  static void TearDownTestSuite() { EXPECT_TRUE(admlibtest::UnregisterStack(tcmtest::BinDir())); }
  void SetUp() override {
    ASSERT_TRUE(sim.available()) << "TCM_SIM_DIR not set: run through ctest";
    const std::string failure = admlibtest::FreshChip(sim, chip);
    ASSERT_TRUE(failure.empty()) << failure;
  }

  UINT32 Enabled() {
    UINT32 v = 7;
    EXPECT_EQ(Lib().isEnabled(&v), 0);
    return v;
  }
  UINT32 Owned() {
    UINT32 v = 7;
    EXPECT_EQ(Lib().isOwnered(&v), 0);
    return v;
  }
  // The logged requests of one ordinal since the log was last cleared.
  std::vector<Bytes> Requests(uint32_t ordinal) {
    std::vector<Bytes> out;
    for (const tcmtest::LoggedRequest& e : sim.log())
      if (tcmtest::OrdinalOf(e.request) == ordinal) out.push_back(e.request);
    return out;
  }
  // The chip's version bytes, asked by the test itself.
  Bytes ChipVersion() {
    if (Tddli_Open() != 0) return {};
    const vctest::ChipAnswer a =
        chip.Call(tcm::TCM_ORD_GetCapability, vctest::Join({vctest::Be32(tcm::TCM_CAP_VERSION), vctest::Be32(0)}));
    Tddli_Close();
    if (a.rc != 0 || a.body.size() < 8) return {};
    return Bytes(a.body.begin() + 4, a.body.begin() + 8);
  }

  tcmtest::SimControl sim;
  vctest::ChipAdmin chip;
};

// The UTF-16 text of a field read from the record's raw bytes at a byte offset; the field must
// end with a zero unit inside its 60 bytes.
std::wstring FieldAt(const TcmInfo& info, std::size_t offset) {
  const auto* raw = reinterpret_cast<const uint8_t*>(&info);
  std::wstring text;
  for (std::size_t i = 0; i < 30; ++i) {
    const wchar_t unit = static_cast<wchar_t>(raw[offset + 2 * i] | raw[offset + 2 * i + 1] << 8);
    if (unit == 0) return text;
    text += unit;
  }
  ADD_FAILURE() << "field at byte " << offset << " has no terminating zero unit";
  return text;
}

// Every unit after the text up to the field's end is zero.
void ExpectZeroTail(const TcmInfo& info, std::size_t offset, std::size_t textUnits) {
  const auto* raw = reinterpret_cast<const uint8_t*>(&info);
  for (std::size_t i = offset + 2 * textUnits; i < offset + 60; ++i) EXPECT_EQ(raw[i], 0) << "byte " << i;
}

std::wstring Dotted(const Bytes& v) {
  return std::to_wstring(v[0]) + L"." + std::to_wstring(v[1]) + L"." + std::to_wstring(v[2]) + L"." +
         std::to_wstring(v[3]);
}

// The exports have the types the broker binds them with (its record has the same layout).
namespace mgi = bridgesvc::mgi;
static_assert(std::is_same<decltype(&TCMInitialOwnerPassword), mgi::InitialOwnerPassword>::value, "");
static_assert(std::is_same<decltype(&TCMVerifyOwnerPassword), mgi::VerifyOwnerPassword>::value, "");
static_assert(std::is_same<decltype(&TCMIsEnabled), mgi::IsEnabled>::value, "");
static_assert(std::is_same<decltype(&TCMIsOwnered), mgi::IsOwnered>::value, "");
static_assert(std::is_same<decltype(&EnableTCM), mgi::EnableTcm>::value, "");
static_assert(std::is_same<decltype(&TCMChangeOwnerPassword), mgi::ChangeOwnerPassword>::value, "");
static_assert(std::is_same<decltype(&TCMSelfTest), mgi::SelfTest>::value, "");
static_assert(std::is_same<decltype(&TCMFree), mgi::Free>::value, "");
static_assert(std::is_same<decltype(&TCMUnlock), mgi::Unlock>::value, "");
static_assert(sizeof(TcmInfo) == sizeof(bridgesvc::TcmInfo), "");
static_assert(offsetof(TcmInfo, model) == offsetof(bridgesvc::TcmInfo, model), "");
static_assert(offsetof(TcmInfo, version) == offsetof(bridgesvc::TcmInfo, version), "");

TEST(AdmlibRecord, TcmInfoIs180BytesWithFieldsAtBytes0And60And120) {
  static_assert(sizeof(TcmInfo) == 180, "");
  EXPECT_EQ(offsetof(TcmInfo, manufacturer), 0u);
  EXPECT_EQ(offsetof(TcmInfo, model), 60u);
  EXPECT_EQ(offsetof(TcmInfo, version), 120u);
}

TEST(AdmlibArguments, MissingOrEmptyArgumentsAreRefusedBeforeAnyChipWork) {
  ASSERT_TRUE(Lib().Complete());
  UINT32 length = 0;
  BYTE buffer[4];
  struct Case {
    const char* what;
    LONG result;
  };
  const Case cases[] = {
      {"initial null", Lib().initialOwnerPassword(nullptr)},
      {"initial empty", Lib().initialOwnerPassword(L"")},
      {"verify null", Lib().verifyOwnerPassword(nullptr)},
      {"verify empty", Lib().verifyOwnerPassword(L"")},
      {"change old null", Lib().changeOwnerPassword(nullptr, L"n")},
      {"change new empty", Lib().changeOwnerPassword(L"o", L"")},
      {"unlock null", Lib().unlock(nullptr)},
      {"unlock empty", Lib().unlock(L"")},
      {"enabled null", Lib().isEnabled(nullptr)},
      {"owned null", Lib().isOwnered(nullptr)},
      {"self test length null", Lib().selfTest(nullptr, buffer)},
      {"self test buffer null", Lib().selfTest(&length, nullptr)},
      {"self test capacity 0", Lib().selfTest(&length, buffer)},
      {"chipset null", Lib().chipsetInfo(nullptr)},
      {"stack null", Lib().tsmInfo(nullptr)},
      {"free of a pointer never handed out", Lib().free(buffer)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, kBadParameter) << c.what;
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(Lib().free(nullptr), 0);
}

TEST_F(AdmlibE2E, AFreshChipIsEnabledAndHasNoOwner) {
  EXPECT_EQ(Enabled(), 1u);
  EXPECT_EQ(Owned(), 0u);
  EXPECT_EQ(Lib().verifyOwnerPassword(L"anything"), admlib::MGI_E_NOT_OWNED);
  EXPECT_EQ(Lib().changeOwnerPassword(L"a", L"b"), admlib::MGI_E_NOT_OWNED);
}

TEST_F(AdmlibE2E, OwnerPasswordTakenVerifiedAndUsed) {
  ASSERT_EQ(Lib().initialOwnerPassword(L"owner-one"), 0);
  EXPECT_EQ(Owned(), 1u);
  EXPECT_EQ(Lib().initialOwnerPassword(L"owner-two"), admlib::MGI_E_ALREADY_OWNED);

  EXPECT_EQ(Lib().verifyOwnerPassword(L"owner-one"), 0);
  const LONG wrong = Lib().verifyOwnerPassword(L"owner-One");
  EXPECT_GT(wrong, 0) << "a wrong password is the chip's or provider's authorisation failure";

  // The password authorises owner commands: the lock reset reaches the chip.
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(Lib().unlock(L"owner-one"), 0);
  EXPECT_EQ(Requests(tcm::TCM_ORD_ResetLockValue).size(), 1u);
  EXPECT_GT(Lib().unlock(L"owner-One"), 0);
}

TEST_F(AdmlibE2E, OwnerPasswordChangedAndTheNewOneUsed) {
  ASSERT_EQ(Lib().initialOwnerPassword(L"owner-one"), 0);
  const LONG refused = Lib().changeOwnerPassword(L"not-the-owner", L"owner-two");
  const LONG changed = Lib().changeOwnerPassword(L"owner-one", L"owner-two");
  if (changed == static_cast<LONG>(tcm::TSP_E_NOTIMPL))
    GTEST_SKIP() << "the provider's TCM object does not change the owner secret yet (TSP_E_NOTIMPL)";
  EXPECT_GT(refused, 0);
  ASSERT_EQ(changed, 0);
  EXPECT_GT(Lib().verifyOwnerPassword(L"owner-one"), 0);
  EXPECT_EQ(Lib().verifyOwnerPassword(L"owner-two"), 0);
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(Lib().unlock(L"owner-two"), 0);
  EXPECT_EQ(Requests(tcm::TCM_ORD_ResetLockValue).size(), 1u);
}

TEST_F(AdmlibE2E, OwnershipNeedsAnEnabledChip) {
  ASSERT_EQ(admlibtest::ChipCommand(chip, tcm::TCM_ORD_PhysicalDisable), 0u);
  EXPECT_EQ(Lib().initialOwnerPassword(L"owner"), admlib::MGI_E_NOT_ENABLED);
  EXPECT_EQ(Owned(), 0u);
}

TEST_F(AdmlibE2E, APermanentlyDeactivatedChipIsNotEnabled) {
  ASSERT_EQ(admlibtest::ChipCommand(chip, tcm::TCM_ORD_PhysicalSetDeactivated, {1}), 0u);
  EXPECT_EQ(Enabled(), 0u);
  EXPECT_EQ(Lib().initialOwnerPassword(L"owner"), admlib::MGI_E_NOT_ENABLED);
  ASSERT_EQ(admlibtest::ChipCommand(chip, tcm::TCM_ORD_PhysicalSetDeactivated, {0}), 0u);
  EXPECT_EQ(Enabled(), 1u);
}

TEST_F(AdmlibE2E, EnableAndDisableWithoutOwner) {
  EXPECT_EQ(Lib().enable(nullptr, 0), 0);
  EXPECT_EQ(Enabled(), 0u);
  EXPECT_EQ(Lib().enable(nullptr, 1), 0);
  EXPECT_EQ(Enabled(), 1u);
  // Enabling also activates a deactivated chip.
  ASSERT_EQ(admlibtest::ChipCommand(chip, tcm::TCM_ORD_PhysicalSetDeactivated, {1}), 0u);
  EXPECT_EQ(Lib().enable(nullptr, 1), 0);
  EXPECT_EQ(Enabled(), 1u);
}

TEST_F(AdmlibE2E, EnableAndDisableWithOwner) {
  ASSERT_EQ(Lib().initialOwnerPassword(L"owner"), 0);
  EXPECT_EQ(Lib().enable(nullptr, 1), kBadParameter) << "an owned chip needs the owner's password";
  EXPECT_EQ(Lib().enable(L"", 1), kBadParameter);

  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(Lib().enable(L"owner", 0), 0);
  EXPECT_EQ(Enabled(), 0u);
  std::vector<Bytes> sent = Requests(tcm::TCM_ORD_OwnerSetDisable);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_GT(sent[0].size(), 10u);
  EXPECT_EQ(sent[0][10], 1) << "disabling sends OwnerSetDisable TRUE";

  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(Lib().enable(L"owner", 1), 0);
  EXPECT_EQ(Enabled(), 1u);
  sent = Requests(tcm::TCM_ORD_OwnerSetDisable);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_GT(sent[0].size(), 10u);
  EXPECT_EQ(sent[0][10], 0) << "enabling sends OwnerSetDisable FALSE";

  // Any value other than 1 disables; the chip then differs from the value asked for.
  EXPECT_EQ(Lib().enable(L"owner", 2), admlib::MGI_E_STATE_MISMATCH);
  EXPECT_EQ(Enabled(), 0u);
  EXPECT_EQ(Lib().enable(L"owner", 1), 0);
  EXPECT_NE(Lib().enable(L"wrong", 0), 0);
  EXPECT_EQ(Enabled(), 1u) << "a wrong owner password changes nothing";
}

TEST_F(AdmlibE2E, SelfTestResultIntoABufferOfGivenCapacity) {
  // The simulated chip's test result text.
  static const char kExpected[] = "KOLVA. self test passed";
  const UINT32 n = sizeof kExpected - 1;

  std::vector<BYTE> buffer(4096, 0xEE);
  UINT32 length = static_cast<UINT32>(buffer.size());
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(Lib().selfTest(&length, buffer.data()), 0);
  EXPECT_EQ(Requests(tcm::TCM_ORD_SelfTestFull).size(), 1u);
  ASSERT_EQ(length, n);
  EXPECT_EQ(std::memcmp(buffer.data(), kExpected, n), 0);
  EXPECT_EQ(buffer[n], 0xEE) << "nothing written past the result";

  // Exactly the result's size fits; one byte less is the proxy's too-small code, nothing copied.
  std::vector<BYTE> exact(n, 0xEE);
  length = n;
  EXPECT_EQ(Lib().selfTest(&length, exact.data()), 0);
  EXPECT_EQ(length, n);
  // The capacity n - 1 inside a larger buffer, so that a write past it shows as changed bytes.
  std::vector<BYTE> guarded(n + 16, 0xEE);
  length = n - 1;
  EXPECT_EQ(Lib().selfTest(&length, guarded.data()), admlib::MGI_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, n - 1);
  EXPECT_EQ(guarded, std::vector<BYTE>(n + 16, 0xEE)) << "nothing copied, nothing written past the capacity";
}

TEST_F(AdmlibE2E, ChipsetInfoFieldsAtTheirByteOffsets) {
  const Bytes version = ChipVersion();
  ASSERT_EQ(version.size(), 4u);
  TcmInfo info;
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(Lib().chipsetInfo(&info), 0);
  const std::wstring manufacturer = FieldAt(info, 0), model = FieldAt(info, 60), text = FieldAt(info, 120);
  EXPECT_EQ(manufacturer, L"corvane") << "the simulated chip reports the manufacturer \"KOLVA.\"";
  EXPECT_EQ(text, Dotted(version));
  EXPECT_EQ(model, text.rfind(L"1.0.", 0) == 0 ? L"PLQ20" : L"UNKNOWN");
  ExpectZeroTail(info, 0, manufacturer.size());
  ExpectZeroTail(info, 60, model.size());
  ExpectZeroTail(info, 120, text.size());
}

// A chip whose answers cannot be read: the description fails and the caller's record holds
// nothing but the zeros it was given first.
TEST_F(AdmlibE2E, AFailingChipsetQueryLeavesTheRecordZeroed) {
  ASSERT_TRUE(sim.setFault(tcmsim::Fault::Garbage, 1000));
  TcmInfo info;
  std::memset(&info, 0xAB, sizeof info);
  const LONG rc = Lib().chipsetInfo(&info);
  ASSERT_TRUE(sim.setFault(tcmsim::Fault::None, 0));
  EXPECT_NE(rc, 0);
  const TcmInfo zero{};
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
  ASSERT_EQ(Lib().chipsetInfo(&info), 0) << "the next call reads the chip again";
}

TEST_F(AdmlibE2E, StackInfoFieldsAtTheirByteOffsets) {
  TcmInfo info;
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(Lib().tsmInfo(&info), 0);
  const std::wstring manufacturer = FieldAt(info, 0), model = FieldAt(info, 60), text = FieldAt(info, 120);
  EXPECT_EQ(manufacturer, L"corvane");
  // The provider's version bytes 1, 1, 12, 1.
  EXPECT_EQ(text, L"1.1.12.1");
  EXPECT_EQ(model, L"PLQ30");
  ExpectZeroTail(info, 0, manufacturer.size());
  ExpectZeroTail(info, 60, model.size());
  ExpectZeroTail(info, 120, text.size());
}

}  // namespace
