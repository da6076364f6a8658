// The Tspi binding table under Wine, beside the real Provcall.dll: the slot names are exactly
// Provcall's exports, every slot is bound to that library's function, the library is loaded only
// at the first call (once, also when threads race) and released with the table, and a missing
// library makes every member answer -1 without calling. And the barrier every management and
// backup entry point runs its body in.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "admlib/tcm_session.h"
#include "admlib/tsm_api.h"

namespace {

using admlib::CTsmApi;
using admlib::kTsmSlotCount;
using admlib::TsmSlot;

std::set<std::string> ProvcallExportList() {
  std::ifstream in(TSPI_EXPORTS_FILE);
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') names.insert(line);
  return names;
}

TsmSlot Slot(std::size_t i) { return static_cast<TsmSlot>(i); }

bool ProvcallLoaded() { return GetModuleHandleA("Provcall.dll") != nullptr; }

TEST(TsmApi, SlotNamesAreExactlyProvcallsExports) {
  const std::set<std::string> exports = ProvcallExportList();
  ASSERT_EQ(exports.size(), 93u);
  std::set<std::string> slots;
  for (std::size_t i = 0; i < kTsmSlotCount; ++i) slots.insert(CTsmApi::SlotName(Slot(i)));
  EXPECT_EQ(slots, exports);
  EXPECT_EQ(CTsmApi::SlotName(Slot(kTsmSlotCount)), nullptr);
}

TEST(TsmApi, SlotOrderAnchors) {
  struct Anchor {
    std::size_t slot;  // 1-based, as the table is described
    const char* name;
  };
  const Anchor anchors[] = {{1, "Tspi_Context_Create"},         {8, "Tspi_Context_Close"},
                            {16, "Tspi_Context_FreeMemory"},     {28, "Tspi_TCM_GetCapability"},
                            {41, "Tspi_TCM_GetStatus"},          {46, "Tspi_TCM_TakeOwnerShip"},
                            {59, "Tspi_PcrComposite_SetPcrLocality"}, {74, "Tspi_Hash_SetUserMessageData"},
                            {81, "Tspi_Data_Seal"},              {87, "Tspi_Exchange_CreateKeyExchange"},
                            {93, "Tspi_NV_ReadValue"}};
  for (const Anchor& a : anchors) EXPECT_STREQ(CTsmApi::SlotName(Slot(a.slot - 1)), a.name) << a.slot;
}

TEST(TsmApi, BindsLazilyEverySlotToProvcallAndReleasesItWithTheTable) {
  ASSERT_FALSE(ProvcallLoaded()) << "the test program must not import Provcall.dll";
  {
    CTsmApi api;
    EXPECT_FALSE(ProvcallLoaded()) << "constructing the table must not load the library";
    ASSERT_TRUE(api.IsLoaded());
    HMODULE provcall = GetModuleHandleA("Provcall.dll");
    ASSERT_NE(provcall, nullptr);
    for (std::size_t i = 0; i < kTsmSlotCount; ++i) {
      void* expected = reinterpret_cast<void*>(GetProcAddress(provcall, CTsmApi::SlotName(Slot(i))));
      ASSERT_NE(expected, nullptr) << CTsmApi::SlotName(Slot(i));
      EXPECT_EQ(api.Entry(Slot(i)), expected) << CTsmApi::SlotName(Slot(i));
    }
  }
  EXPECT_FALSE(ProvcallLoaded()) << "the table's reference must be released with it";
}

TEST(TsmApi, ThreadsRacingForTheFirstCallBindOnce) {
  {
    CTsmApi api;
    std::vector<void*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t)
      threads.emplace_back([&api, &seen, t] { seen[t] = api.Entry(TsmSlot::Tspi_TCM_GetStatus); });
    for (std::thread& t : threads) t.join();
    for (void* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_NE(seen[0], nullptr);
  }
  // One LoadLibrary only: the one FreeLibrary of the table unloads the library again.
  EXPECT_FALSE(ProvcallLoaded());
}

TEST(TsmApi, ACallOnARealSlotReachesTheLibrary) {
  CTsmApi api;
  // A handle that was never made: Provcall's own answer, not the missing-entry code.
  EXPECT_EQ(api.Tspi_Context_Close(0x7777), 0x3126u);
}

TEST(TsmApi, AMissingLibraryAnswersMinusOneWithoutCalling) {
  CTsmApi api("NoSuchProvcall.dll");
  TSM_HCONTEXT context = 0x1234;
  EXPECT_EQ(api.Tspi_Context_Create(&context), admlib::kTsmNoEntry);
  EXPECT_EQ(context, 0x1234u) << "nothing may be written when the slot is empty";
  BOOL state = 7;
  EXPECT_EQ(api.Tspi_TCM_GetStatus(1, 3, &state), static_cast<TSM_RESULT>(-1));
  EXPECT_EQ(state, 7);
  EXPECT_FALSE(api.IsLoaded());
  for (std::size_t i = 0; i < kTsmSlotCount; ++i) EXPECT_EQ(api.Entry(Slot(i)), nullptr);
}

// Nothing a body throws leaves an entry point: an allocation failure (and anything else) gives
// -103, a result the body returns passes unchanged.
TEST(EntryGuard, WhatABodyThrowsBecomesBadParameter) {
  EXPECT_EQ(admlib::Guard([]() -> LONG { return -126; }), -126);
  EXPECT_EQ(admlib::Guard([]() -> LONG { throw std::bad_alloc(); }), admlib::MGI_E_BAD_PARAMETER);
  EXPECT_EQ(admlib::Guard([]() -> LONG { return static_cast<LONG>(std::vector<char>(SIZE_MAX / 2).size()); }),
            admlib::MGI_E_BAD_PARAMETER)
      << "a real allocation failure";
  EXPECT_EQ(admlib::Guard([]() -> LONG { throw std::runtime_error("escaped"); }), admlib::MGI_E_BAD_PARAMETER);
}

}  // namespace
