// Test DLL for the Wine harness: writes a registry value and signals a named event.
#include <windows.h>

extern "C" __declspec(dllexport) LONG WINAPI HarnessRecord(const wchar_t* keyPath, const wchar_t* eventName,
                                                           DWORD value) {
  HKEY k = nullptr;
  LONG r = RegCreateKeyExW(HKEY_CURRENT_USER, keyPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
  if (r != ERROR_SUCCESS) return r;
  r = RegSetValueExW(k, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(k);
  if (r != ERROR_SUCCESS) return r;
  HANDLE ev = OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName);
  if (!ev) return static_cast<LONG>(GetLastError());
  SetEvent(ev);
  CloseHandle(ev);
  return ERROR_SUCCESS;
}
