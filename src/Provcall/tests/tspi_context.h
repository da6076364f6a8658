// A connected Tspi context for the tests of the C functions, closed at the end of its scope, with
// the steps they all take: a policy with a secret assigned, key objects, keys made and loaded,
// a whole key blob in a key object, and task memory read back and freed.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <vector>

#include "chip_admin.h"
#include "provcall/tspi.h"

namespace tspitest {

using Bytes = std::vector<uint8_t>;
constexpr UINT32 kTypePolicy = 1, kTypeEncData = 3, kTypePcrs = 4, kTypeHash = 5, kTypeKey = 10;
constexpr UINT32 kInitSmk = 0x04000000, kInitAuth = 0x1, kInitMigratable = 0x8, kInitSigning = 0x10,
                 kInitStorage = 0x20, kInitIdentity = 0x30, kInitBinding = 0x50, kInitMigrationPublicKey = 0x800;
constexpr UINT32 kUsagePolicy = 1, kMigrationPolicy = 2, kModeValue = 0x1000;
constexpr UINT32 kAttribKeyBlob = 0x40, kSubBlob = 8, kSubPublicKey = 0x10, kSubPrivatePart = 40;

class Context {
 public:
  Context() {
    EXPECT_EQ(Tspi_Context_Create(&h), 0u);
    EXPECT_EQ(Tspi_Context_Connect(h, nullptr), 0u);
  }
  ~Context() { EXPECT_EQ(Tspi_Context_Close(h), 0u); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Secret(TSM_HOBJECT object, UINT32 type, Bytes secret) {
    TSM_HPOLICY p = 0;
    EXPECT_EQ(Tspi_Context_CreateObject(h, kTypePolicy, type, &p), 0u);
    EXPECT_EQ(Tspi_Policy_SetSecret(p, kModeValue, UINT32(secret.size()), secret.data()), 0u);
    EXPECT_EQ(Tspi_Policy_AssignToObject(p, object), 0u);
  }
  TSM_HKEY Key(UINT32 flags, const Bytes& secret) {
    TSM_HKEY key = 0;
    EXPECT_EQ(Tspi_Context_CreateObject(h, kTypeKey, flags, &key), 0u);
    Secret(key, kUsagePolicy, secret);
    return key;
  }
  TSM_HKEY Smk() { return Key(kInitSmk, vctest::ChipAdmin::kSmkAuth); }
  // A key made and loaded under `parent`.
  TSM_HKEY NewKey(UINT32 flags, const Bytes& secret, TSM_HKEY parent) {
    const TSM_HKEY key = Key(flags, secret);
    EXPECT_EQ(Tspi_Key_CreateKey(key, parent, 0), 0u);
    EXPECT_EQ(Tspi_Key_LoadKey(key, parent), 0u);
    return key;
  }
  // A key object carrying a whole key blob (not loaded).
  TSM_HKEY FromBlob(const Bytes& blob, const Bytes& secret) {
    const TSM_HKEY key = Key(0, secret);
    Bytes b = blob;
    EXPECT_EQ(Tspi_SetAttribData(key, kAttribKeyBlob, kSubBlob, UINT32(b.size()), b.data()), 0u);
    return key;
  }
  Bytes Take(UINT32 n, BYTE* p) {
    Bytes b(p, p + (p ? n : 0));
    if (p) {
      EXPECT_EQ(Tspi_Context_FreeMemory(h, p), 0u);
    }
    return b;
  }
  Bytes Data(TSM_HOBJECT object, UINT32 flag, UINT32 sub) {
    UINT32 n = 0;
    BYTE* p = nullptr;
    EXPECT_EQ(Tspi_GetAttribData(object, flag, sub, &n, &p), 0u);
    return Take(n, p);
  }

  TSM_HCONTEXT h = 0;
};

}  // namespace tspitest
