// DllRegisterServer and DllUnregisterServer: the provider key, the type-500 key and the provider
// signature (the module's own signature resource, or a signature file beside it).
#include <string>

#include "provider_context.h"

namespace cryptmod {
namespace {

// CryptoAPI finds providers by name below this key; Register creates a subkey named kProviderName
// here, and DllUnregisterServer deletes it.
constexpr char kProvidersKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
constexpr char kProviderTypesKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types";
constexpr char kTypeKey[] = "Type 500";
constexpr char kTypeName[] = "SM2,SM3 and SMS4";
// The module's signature is looked up as resource 666 of type 10 (RT_RCDATA); when it is found,
// the signature file is not read.
constexpr WORD kSignatureResource = 666;
// A signature file must hold 72 to 136 bytes; WriteSignatureFile reads one byte more than the
// maximum so that a longer file shows up as 137 bytes and is refused.
constexpr DWORD kSignatureMin = 72, kSignatureMax = 136;

// Builds the HRESULT of a registry code by hand: for example ERROR_ACCESS_DENIED (5) becomes
// 0x80070005, and ERROR_SUCCESS becomes S_OK.
HRESULT FromRegistry(LONG r) { return r == ERROR_SUCCESS ? S_OK : HRESULT(0x80070000u | (DWORD(r) & 0xFFFF)); }
HRESULT FromLastError() { return HRESULT_FROM_WIN32(GetLastError()); }

// Opens the key when it exists and creates it otherwise; put() closes whatever key `out` held
// before.
HRESULT CreateKey(HKEY parent, const char* path, RegKey& out) {
  return FromRegistry(RegCreateKeyExA(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                      out.put(), nullptr));
}

// The size counts the terminating null, so a 20-character string writes 21 bytes.
HRESULT SetString(HKEY key, const char* name, const std::string& value) {
  return FromRegistry(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                     DWORD(value.size() + 1)));
}

HRESULT SetDword(HKEY key, const char* name, DWORD value) {
  return FromRegistry(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

bool RunsOnNt5OrLater() {
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const BOOL ok = GetVersionExA(&v);
#pragma GCC diagnostic pop
  return ok && v.dwPlatformId == VER_PLATFORM_WIN32_NT && v.dwMajorVersion >= 5;
}

bool CarriesSignatureResource() {
  return FindResourceA(GetModuleInstance(), MAKEINTRESOURCEA(kSignatureResource), MAKEINTRESOURCEA(10)) != nullptr;
}

// The signature file: the module path with the extension "sig"; 72 to 136 bytes, not all zero.
HRESULT WriteSignatureFile(HKEY provider, const std::string& modulePath, size_t dot) {
  // `dot` is the last '.' of the module path, so for "C:\dir\cryptmod.dll" the file read is
  // "C:\dir\cryptmod.sig".
  const std::string sigPath = modulePath.substr(0, dot + 1) + "sig";
  HANDLE f = CreateFileA(sigPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return NTE_BAD_SIGNATURE;
  BYTE sig[kSignatureMax + 1];
  DWORD got = 0;
  const BOOL read = ReadFile(f, sig, sizeof sig, &got, nullptr);
  const HRESULT readError = read ? S_OK : FromLastError();
  // The handle is closed before any read error is returned, so it does not stay open; a failed
  // close is reported ahead of the read's own result.
  if (!CloseHandle(f)) return FromLastError();
  if (FAILED(readError)) return readError;
  if (got < kSignatureMin || got > kSignatureMax) return NTE_BAD_SIGNATURE;
  bool allZero = true;
  for (DWORD i = 0; i < got; ++i) allZero = allZero && sig[i] == 0;
  if (allZero) return NTE_BAD_SIGNATURE;
  return FromRegistry(RegSetValueExA(provider, "Signature", 0, REG_BINARY, sig, got));
}

HRESULT Register() {
  if (!GetModuleInstance()) return E_HANDLE;
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(GetModuleInstance(), path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return FromLastError();
  const std::string modulePath(path, n);
  const size_t slash = modulePath.find_last_of('\\');
  const size_t dot = modulePath.find_last_of('.');
  // The last path component must have an extension: in "C:\a.b\mod" the last dot comes before the
  // last backslash, and the path is refused.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return HRESULT(0x8007007B);

  RegKey providers, provider;
  HRESULT hr = CreateKey(HKEY_LOCAL_MACHINE, kProvidersKey, providers);
  if (SUCCEEDED(hr)) hr = CreateKey(providers.get(), kProviderName, provider);
  if (FAILED(hr)) return hr;
  {
    // The type's "Name" is the provider's own name, so that asking CryptoAPI for the default
    // provider of type 500 finds this one.
    RegKey types, type;
    hr = CreateKey(HKEY_LOCAL_MACHINE, kProviderTypesKey, types);
    if (SUCCEEDED(hr)) hr = CreateKey(types.get(), kTypeKey, type);
    if (SUCCEEDED(hr)) hr = SetString(type.get(), "Name", kProviderName);
    if (SUCCEEDED(hr)) hr = SetString(type.get(), "TypeName", kTypeName);
    if (FAILED(hr)) return hr;
  }
  hr = SetString(provider.get(), "Image Path", modulePath);
  if (SUCCEEDED(hr)) hr = SetDword(provider.get(), "Type", kProviderType);
  if (FAILED(hr)) return hr;
  // SigInFile 0 tells CryptoAPI the signature lives in the module's resource; on older systems, or
  // without the resource, the file's bytes go into "Signature" instead.
  if (RunsOnNt5OrLater() && CarriesSignatureResource()) return SetDword(provider.get(), "SigInFile", 0);
  return WriteSignatureFile(provider.get(), modulePath, dot);
}

// Opening the parent creates it when it is missing. The deletion's result is not checked, so
// DllUnregisterServer returns S_OK whether or not a key was there.
void DeleteSubkey(const char* parentPath, const char* child) {
  RegKey parent;
  if (CreateKey(HKEY_LOCAL_MACHINE, parentPath, parent) == S_OK) RegDeleteKeyA(parent.get(), child);
}

}  // namespace
}  // namespace cryptmod

using namespace cryptmod;

extern "C" HRESULT WINAPI DllUnregisterServer() {
  DeleteSubkey(kProvidersKey, kProviderName);
  DeleteSubkey(kProviderTypesKey, kTypeKey);
  return S_OK;
}

extern "C" HRESULT WINAPI DllRegisterServer() {
  const HRESULT hr = Register();
  if (FAILED(hr)) DllUnregisterServer();  // nothing half-written stays behind
  return hr;
}
