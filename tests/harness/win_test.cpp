// The Windows harness: a test program under wine64 calling into a DLL of ours.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

// Tests, run as a 64-bit program, check that HarnessRecord writes a REG_DWORD under
// HKEY_CURRENT_USER and signals the named event, and that a missing event comes back as an error.
// The second test creates the event first, calls the DLL from another thread and waits up to ten
// seconds before reading the value back.
extern "C" LONG WINAPI HarnessRecord(const wchar_t* keyPath, const wchar_t* eventName, DWORD value);

TEST(WineHarness, RunsThe64BitBuild) { EXPECT_EQ(sizeof(void*), 8u); }

TEST(WineHarness, DllWritesRegistryAndSignalsNamedEvent) {
  const wchar_t* key = L"Software\\KOLVA\\HarnessTest";
  const wchar_t* name = L"Local\\TcmHarnessEvent";
  // Auto-reset and created unsignaled, so the wait succeeds only after HarnessRecord's SetEvent.
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, name);
  ASSERT_NE(ev, nullptr);
  LONG rc = -1;
  std::thread t([&] { rc = HarnessRecord(key, name, 0x1234); });
  EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  // Joined before rc is read, because the thread writes it.
  t.join();
  CloseHandle(ev);
  ASSERT_EQ(rc, ERROR_SUCCESS);

  DWORD v = 0, sz = sizeof v, type = 0;
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(k, L"Value", nullptr, &type, reinterpret_cast<BYTE*>(&v), &sz), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(v, 0x1234u);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, key), ERROR_SUCCESS);
}

TEST(WineHarness, MissingEventIsReportedNotIgnored) {
  EXPECT_EQ(HarnessRecord(L"Software\\KOLVA\\HarnessTest", L"Local\\TcmHarnessNoSuchEvent", 1),
            ERROR_FILE_NOT_FOUND);
  // HarnessRecord writes the key before it opens the event, so this test deletes the key as well.
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\KOLVA\\HarnessTest");
}
