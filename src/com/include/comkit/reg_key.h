// An open registry key, closed when it goes, and the few operations registration needs.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

namespace comkit {

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() { Close(); }
  RegKey(RegKey&& o) noexcept : k_(std::exchange(o.k_, nullptr)) {}
  RegKey& operator=(RegKey&& o) noexcept {
    if (this != &o) {
      Close();
      k_ = std::exchange(o.k_, nullptr);
    }
    return *this;
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  LONG Open(HKEY parent, const std::wstring& path, REGSAM access) {
    Close();
    return RegOpenKeyExW(parent, path.c_str(), 0, access, &k_);
  }
  LONG Create(HKEY parent, const std::wstring& path, REGSAM access = KEY_READ | KEY_WRITE) {
    Close();
    return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, access, nullptr, &k_, nullptr);
  }
  void Close() {
    if (k_) RegCloseKey(k_);
    k_ = nullptr;
  }
  // name null or empty: the default value
  LONG SetString(const wchar_t* name, const std::wstring& value) {
    return RegSetValueExW(k_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  // Reads a string value of any length; false when it is missing or not a string.
  bool GetString(const wchar_t* name, std::wstring& out) const {
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(k_, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    std::wstring s(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(s.size() * sizeof(wchar_t));
    if (RegQueryValueExW(k_, name, nullptr, &type, reinterpret_cast<BYTE*>(&s[0]), &got) != ERROR_SUCCESS) return false;
    s.resize(got / sizeof(wchar_t));
    while (!s.empty() && s.back() == L'\0') s.pop_back();
    out = std::move(s);
    return true;
  }
  // false when missing or of another type
  bool GetDword(const wchar_t* name, DWORD& out) const {
    DWORD type = 0, v = 0, bytes = sizeof v;
    if (RegQueryValueExW(k_, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &bytes) != ERROR_SUCCESS) return false;
    if (type != REG_DWORD || bytes != sizeof v) return false;
    out = v;
    return true;
  }
  LONG DeleteValue(const wchar_t* name) { return RegDeleteValueW(k_, name); }
  HKEY Get() const { return k_; }
  explicit operator bool() const { return k_ != nullptr; }

 private:
  HKEY k_ = nullptr;
};

}  // namespace comkit
