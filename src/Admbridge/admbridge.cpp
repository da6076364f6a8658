// Admbridge.dll: the management and backup entry points, under their own names and parameters,
// carried to the broker service. Each call activates one broker object, forwards, and releases
// it; byte strings travel as base64, strings as BSTR text.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstring>
#include <cwchar>
#include <functional>
#include <type_traits>

#include "Bridgesvc.h"
#include "bridgesvc/com_data.h"
#include "bridgesvc/entry_points.h"
#include "comkit/activation.h"
#include "comkit/bstr.h"
#include "comkit/com_error.h"
#include "comkit/com_ptr.h"

using bridgesvc::kMgiBadParameter;
using bridgesvc::kMgiBufferTooSmall;
using bridgesvc::kMgiNoService;
using bridgesvc::TcmInfo;

namespace {

// The loading thread joins the multithreaded apartment for the library's life.
class CComHandle {
 public:
  // The result is kept so the destructor only undoes a join that succeeded.
  CComHandle() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~CComHandle() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }

 private:
  HRESULT result_;
};
// As a namespace-scope object, it is constructed while the library is loaded and destroyed when it
// is unloaded.
CComHandle g_com;

using Service = comkit::ComPtr<ITcmService>;

// A broker object, or null (an activation that met a broker going away is tried again). The
// calling thread is made a COM thread first (never undone: a caller's thread keeps its apartment).
Service CreateTcmServiceObject() {
  // The result is ignored, so a thread already in another apartment goes on in that apartment.
  HRESULT init = CoInitialize(nullptr);
  (void)init;
  Service s;
  // On failure, a null Service is returned, and each forwarding function turns it into its own
  // code.
  if (FAILED(comkit::CreateLocalServerInstance(CLSID_TcmService, IID_ITcmService, s.PutVoid())))
    return Service();
  return s;
}

void ReleaseTcmServiceObject(Service& s) { s = Service(); }

// Every export: the object first, then the forwarding function, then the release.
LONG Forward(const std::function<LONG(ITcmService*)>& call) {
  // An exception from activation or from the forwarding function is answered with
  // kMgiBadParameter. The Service object is still released as the stack unwinds.
  try {
    Service s = CreateTcmServiceObject();
    // The pointer can be null, so each forwarding function checks it after its own argument
    // checks.
    LONG r = call(s.Get());
    ReleaseTcmServiceObject(s);
    return r;
  } catch (...) {
    return kMgiBadParameter;
  }
}

// A UTF-16 argument as a BSTR (null stays null); false when it could not be made.
bool MakeBstr(const wchar_t* text, comkit::Bstr& out) {
  out = comkit::Bstr(text);
  // A non-null text that yields a null BSTR means the string could not be made. A null text is
  // always accepted.
  return !text || out.Get();
}

// A base64 result into the caller's buffer: -103 when it does not decode, -104 when longer than
// the caller's length.
LONG CopyDecoded(BSTR text, BYTE* buffer, UINT32* length) {
  CComData d;
  // On either failure, the caller's buffer and length are left as they were.
  if (!d.SetBase64BSTR(text)) return kMgiBadParameter;
  const UINT32 n = static_cast<UINT32>(d.GetByteLength());
  if (n > *length) return kMgiBufferTooSmall;
  std::memcpy(buffer, d.GetBytes(), n);
  *length = n;
  return 0;
}

void CopyField(BSTR text, wchar_t* field) {
  const UINT n = SysStringLen(text);
  // A text shorter than kFieldChars is copied whole. Anything longer keeps kFieldChars-1
  // characters, so the terminator always fits.
  const UINT keep = n < TcmInfo::kFieldChars ? n : TcmInfo::kFieldChars - 1;
  if (keep) std::memcpy(field, text, keep * sizeof(wchar_t));
  field[keep] = L'\0';
}

LONG CallInfo(ITcmService* s, TcmInfo* info, bool chipset) {
  if (!info) return kMgiBadParameter;
  // The record is zeroed before the service is checked, so callers see zeroed fields even when no
  // broker answers.
  std::memset(info, 0, sizeof *info);
  if (!s) return kMgiNoService;
  comkit::Bstr m, t, v;
  HRESULT hr = chipset ? s->ComTCMGetChipsetInfo(m.Put(), t.Put(), v.Put())
                       : s->ComTCMGetTSMInfo(m.Put(), t.Put(), v.Put());
  // Only S_OK fills the fields. Any other HRESULT is returned as the LONG result with the record
  // left zeroed.
  if (hr == S_OK) {
    CopyField(m.Get(), info->manufacturer);
    CopyField(t.Get(), info->model);
    CopyField(v.Get(), info->version);
  }
  return hr;
}

// The exports that take one password.
LONG CallWithPassword(ITcmService* s, const wchar_t* password, HRESULT (STDMETHODCALLTYPE ITcmService::*method)(BSTR)) {
  // The password is checked before the service, so a null password answers kMgiBadParameter even
  // when no broker is present.
  if (!password) return kMgiBadParameter;
  if (!s) return kMgiNoService;
  comkit::Bstr p;
  if (!MakeBstr(password, p)) return kMgiBadParameter;
  return (s->*method)(p.Get());
}

LONG CallFlag(ITcmService* s, UINT32* flag, HRESULT (STDMETHODCALLTYPE ITcmService::*method)(short*)) {
  if (!flag) return kMgiBadParameter;
  if (!s) return kMgiNoService;
  short value = 0;
  HRESULT hr = (s->*method)(&value);
  // Any nonzero short, such as VARIANT_TRUE's -1, is reported as 1.
  if (hr == S_OK) *flag = value != 0 ? 1 : 0;
  return hr;
}

}  // namespace

extern "C" {

LONG WINAPI TCMInitialOwnerPassword(const wchar_t* password) {
  return Forward([&](ITcmService* s) { return CallWithPassword(s, password, &ITcmService::ComTCMInitialOwnerPassword); });
}

LONG WINAPI TCMVerifyOwnerPassword(const wchar_t* password) {
  return Forward([&](ITcmService* s) { return CallWithPassword(s, password, &ITcmService::ComTCMVerifyOwnerPassword); });
}

LONG WINAPI TCMUnlock(const wchar_t* password) {
  return Forward([&](ITcmService* s) { return CallWithPassword(s, password, &ITcmService::ComTCMUnlock); });
}

LONG WINAPI TCMIsEnabled(UINT32* enabled) {
  return Forward([&](ITcmService* s) { return CallFlag(s, enabled, &ITcmService::ComTCMIsEnabled); });
}

LONG WINAPI TCMIsOwnered(UINT32* owned) {
  return Forward([&](ITcmService* s) { return CallFlag(s, owned, &ITcmService::ComTCMIsOwnered); });
}

LONG WINAPI EnableTCM(const wchar_t* password, UINT32 enable) {
  return Forward([&](ITcmService* s) -> LONG {
    // This export does not check its password, and a null password is forwarded as a null BSTR.
    if (!s) return kMgiNoService;
    comkit::Bstr p;
    if (!MakeBstr(password, p)) return kMgiBadParameter;
    return s->ComEnableTCM(p.Get(), static_cast<short>(enable));
  });
}

LONG WINAPI TCMGetChipsetInfo(TcmInfo* info) {
  return Forward([&](ITcmService* s) { return CallInfo(s, info, true); });
}

LONG WINAPI TCMGetTSMInfo(TcmInfo* info) {
  return Forward([&](ITcmService* s) { return CallInfo(s, info, false); });
}

LONG WINAPI TCMChangeOwnerPassword(const wchar_t* oldPassword, const wchar_t* newPassword) {
  return Forward([&](ITcmService* s) -> LONG {
    // Both passwords are checked before the service is looked at.
    if (!oldPassword || !newPassword) return kMgiBadParameter;
    if (!s) return kMgiNoService;
    comkit::Bstr o, n;
    if (!MakeBstr(oldPassword, o) || !MakeBstr(newPassword, n)) return kMgiBadParameter;
    return s->ComTCMChangeOwnerPassword(o.Get(), n.Get());
  });
}

LONG WINAPI TCMSelfTest(UINT32* length, BYTE* buffer) {
  return Forward([&](ITcmService* s) -> LONG {
    // A zero length is refused, as well as missing pointers.
    if (!length || !buffer || *length == 0) return kMgiBadParameter;
    if (!s) return kMgiNoService;
    comkit::Bstr result;
    HRESULT hr = s->ComTCMSelfTest(result.Put());
    return hr == S_OK ? CopyDecoded(result.Get(), buffer, length) : hr;
  });
}

LONG WINAPI TCMBackupKEY(const wchar_t* ownerPassword, const wchar_t* backupPassword, const BYTE* publicInfo,
                         UINT32 publicInfoLength, UINT32 keyType, BYTE* blob, UINT32* blobLength) {
  return Forward([&](ITcmService* s) -> LONG {
    // The upper bound on publicInfoLength keeps the cast to a signed 32-bit length positive.
    if (!ownerPassword || !backupPassword || !publicInfo || !blob || !blobLength || publicInfoLength == 0 ||
        *blobLength == 0 || publicInfoLength > static_cast<UINT32>(INT32_MAX))
      return kMgiBadParameter;
    CComData pub;
    if (!pub.SetBytes(publicInfo, static_cast<std::int32_t>(publicInfoLength))) return kMgiBadParameter;
    // Without a broker, the backup exports answer kMgiBadParameter rather than kMgiNoService.
    if (!s) return kMgiBadParameter;
    comkit::Bstr o, b, out;
    if (!MakeBstr(ownerPassword, o) || !MakeBstr(backupPassword, b)) return kMgiBadParameter;
    HRESULT hr = s->ComTCMBackupKEY(o.Get(), b.Get(), pub.GetBSTR(), keyType, out.Put());
    return hr == S_OK ? CopyDecoded(out.Get(), blob, blobLength) : hr;
  });
}

namespace {
// The checks and the encoded blob of both restore exports.
LONG RestoreArguments(const wchar_t* ownerPassword, const wchar_t* backupPassword, const BYTE* blob, UINT32 blobLength,
                      const BYTE* out, const UINT32* outLength, CComData& encoded) {
  // Only the output pointer's presence is checked here; the output is not written. The result is 0
  // when the blob could be encoded.
  if (!ownerPassword || !backupPassword || !blob || !out || !outLength || blobLength == 0 || *outLength == 0 ||
      blobLength > static_cast<UINT32>(INT32_MAX))
    return kMgiBadParameter;
  return encoded.SetBytes(blob, static_cast<std::int32_t>(blobLength)) ? 0 : kMgiBadParameter;
}
}  // namespace

LONG WINAPI TCMRestoreKEY(const wchar_t* ownerPassword, const wchar_t* backupPassword, const BYTE* blob,
                          UINT32 blobLength, BYTE* publicInfo, UINT32* publicInfoLength) {
  return Forward([&](ITcmService* s) -> LONG {
    CComData in;
    LONG r = RestoreArguments(ownerPassword, backupPassword, blob, blobLength, publicInfo, publicInfoLength, in);
    if (r) return r;
    if (!s) return kMgiBadParameter;
    comkit::Bstr o, b, out;
    if (!MakeBstr(ownerPassword, o) || !MakeBstr(backupPassword, b)) return kMgiBadParameter;
    HRESULT hr = s->ComTCMRestoreKEY(o.Get(), b.Get(), in.GetBSTR(), out.Put());
    return hr == S_OK ? CopyDecoded(out.Get(), publicInfo, publicInfoLength) : hr;
  });
}

LONG WINAPI CryptmodBackupKEY(const wchar_t* ownerPassword, const wchar_t* backupPassword, const wchar_t* container,
                              UINT32* flags, BYTE* blob, UINT32* blobLength) {
  return Forward([&](ITcmService* s) -> LONG {
    if (!ownerPassword || !backupPassword || !container || !flags || !blob || !blobLength || *blobLength == 0 || !s)
      return kMgiBadParameter;
    comkit::Bstr o, b, c, out;
    if (!MakeBstr(ownerPassword, o) || !MakeBstr(backupPassword, b) || !MakeBstr(container, c))
      return kMgiBadParameter;
    ULONG word = 0;
    HRESULT hr = s->ComCryptmodBackupKEY(o.Get(), b.Get(), c.Get(), &word, out.Put());
    *flags = word;
    return hr == S_OK ? CopyDecoded(out.Get(), blob, blobLength) : hr;
  });
}

LONG WINAPI CryptmodRestoreKEY(const wchar_t* ownerPassword, const wchar_t* backupPassword, const BYTE* blob,
                               UINT32 blobLength, BYTE* container, UINT32* containerLength) {
  return Forward([&](ITcmService* s) -> LONG {
    CComData in;
    LONG r = RestoreArguments(ownerPassword, backupPassword, blob, blobLength, container, containerLength, in);
    if (r) return r;
    if (!s) return kMgiBadParameter;
    comkit::Bstr o, b, name;
    if (!MakeBstr(ownerPassword, o) || !MakeBstr(backupPassword, b)) return kMgiBadParameter;
    HRESULT hr = s->ComCryptmodRestoreKEY(o.Get(), b.Get(), in.GetBSTR(), name.Put());
    if (hr != S_OK) return hr;
    C_String ansi;
    // The container name is converted from UTF-16 to ANSI bytes. These are copied only when they
    // fit, and the length then reports how many were copied.
    if (!WideToAnsiString(name.Get(), static_cast<std::int32_t>(name.Length()), ansi)) return kMgiBadParameter;
    const UINT32 n = static_cast<UINT32>(ansi.GetLength());
    if (n > *containerLength) return kMgiBufferTooSmall;
    std::memcpy(container, ansi.GetData(), n);
    *containerLength = n;
    return 0;
  });
}

}  // extern "C"

// The exports keep the library entry points' types.
static_assert(std::is_same<decltype(&TCMInitialOwnerPassword), bridgesvc::mgi::InitialOwnerPassword>::value, "");
static_assert(std::is_same<decltype(&TCMGetTSMInfo), bridgesvc::mgi::GetTsmInfo>::value, "");
static_assert(std::is_same<decltype(&TCMSelfTest), bridgesvc::mgi::SelfTest>::value, "");
static_assert(std::is_same<decltype(&EnableTCM), bridgesvc::mgi::EnableTcm>::value, "");
static_assert(std::is_same<decltype(&TCMBackupKEY), bridgesvc::kbr::BackupKey>::value, "");
static_assert(std::is_same<decltype(&TCMRestoreKEY), bridgesvc::kbr::RestoreKey>::value, "");
static_assert(std::is_same<decltype(&CryptmodBackupKEY), bridgesvc::kbr::CspBackupKey>::value, "");
static_assert(std::is_same<decltype(&CryptmodRestoreKEY), bridgesvc::kbr::CspRestoreKey>::value, "");
