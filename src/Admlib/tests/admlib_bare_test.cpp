// Admlib.dll in a folder without Provcall.dll: it loads, and every entry point whose arguments
// pass answers -1 (the Tspi library is missing) without touching its outputs beyond what the
// entry point zeroes first.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "admlib_exports.h"

namespace {

constexpr LONG kNoEntry = -1;

TEST(AdmlibWithoutProvcall, LoadsAndEveryEntryPointAnswersMinusOne) {
  ASSERT_EQ(GetModuleHandleA("Provcall.dll"), nullptr);
  admlibtest::AdmlibExports admlib;
  ASSERT_TRUE(admlib.Complete()) << "Admlib.dll must load and export its eleven names";

  UINT32 flag = 7;
  EXPECT_EQ(admlib.isEnabled(&flag), kNoEntry);
  EXPECT_EQ(admlib.isOwnered(&flag), kNoEntry);
  EXPECT_EQ(flag, 7u);
  EXPECT_EQ(admlib.initialOwnerPassword(L"owner"), kNoEntry);
  EXPECT_EQ(admlib.verifyOwnerPassword(L"owner"), kNoEntry);
  EXPECT_EQ(admlib.changeOwnerPassword(L"old", L"new"), kNoEntry);
  EXPECT_EQ(admlib.unlock(L"owner"), kNoEntry);
  EXPECT_EQ(admlib.enable(nullptr, 1), kNoEntry);
  BYTE buffer[64];
  std::memset(buffer, 0xEE, sizeof buffer);
  UINT32 length = sizeof buffer;
  EXPECT_EQ(admlib.selfTest(&length, buffer), kNoEntry);
  EXPECT_EQ(length, sizeof buffer);
  EXPECT_EQ(buffer[0], 0xEE);
  TcmInfo info;
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(admlib.chipsetInfo(&info), kNoEntry);
  const TcmInfo zero{};
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0) << "the record is zeroed before anything else";
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(admlib.tsmInfo(&info), kNoEntry);
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
  EXPECT_EQ(GetModuleHandleA("Provcall.dll"), nullptr);
}

}  // namespace
