// A Windows test suite against the installed stack: the core service and the service provider's
// COM server registered for the suite's life and unregistered after it.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include "tcmtest/core_service.h"
#include "tcmtest/win_process.h"

namespace tcmtest {

class StackSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(RegisterCoreService());
    ASSERT_EQ(CallDllEntry(BinDir() + L"Provhub.dll", "DllRegisterServer"), S_OK);
  }
  static void TearDownTestSuite() {
    CallDllEntry(BinDir() + L"Provhub.dll", "DllUnregisterServer");
    EXPECT_TRUE(UnregisterCoreService());
  }
};

}  // namespace tcmtest
