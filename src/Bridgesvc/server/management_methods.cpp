// The 14 management and backup methods: each binds its library copy for the call, passes the
// BSTR text as UTF-16 strings, and returns the library's result; -1 when the library or entry
// point is missing, -103 for a bad argument or a failed conversion.
#include <cwchar>
#include <functional>
#include <initializer_list>
#include <vector>

#include "bridgesvc/com_data.h"
#include "bridgesvc/tcm_service.h"
#include "comkit/com_error.h"

namespace bridgesvc {

namespace {

constexpr UINT32 kBackupBuffer = 4096;

HRESULT Code(LONG result) { return static_cast<HRESULT>(result); }

// A field of the record as a BSTR: at most its 30 code units, also when the library filled it
// to the end without a terminator.
BSTR FieldText(const wchar_t* field) {
  return SysAllocStringLen(field, static_cast<UINT>(wcsnlen(field, TcmInfo::kFieldChars)));
}

HRESULT InfoResult(LONG (WINAPI* entry)(TcmInfo*), BSTR* manufacturer, BSTR* type, BSTR* version) {
  if (!manufacturer || !type || !version) return Code(kMgiBadParameter);
  if (!entry) return Code(kMgiNoEntry);
  TcmInfo info{};
  LONG r = entry(&info);
  if (r != 0) return Code(r);
  comkit::Bstr m = comkit::Bstr::Attach(FieldText(info.manufacturer));
  comkit::Bstr t = comkit::Bstr::Attach(FieldText(info.model));
  comkit::Bstr v = comkit::Bstr::Attach(FieldText(info.version));
  if (!m.Get() || !t.Get() || !v.Get()) return Code(kMgiBadParameter);
  *manufacturer = m.Detach();
  *type = t.Detach();
  *version = v.Detach();
  return S_OK;
}

// A base64 argument of the backup methods: too long or not decodable is -103.
bool DecodeArgument(BSTR text, CComData& out) {
  return text && SysStringLen(text) <= kMaxBase64Chars && out.SetBase64BSTR(text);
}

// Bytes to the caller as base64 in a BSTR of its own; false when encoding fails.
bool EncodeResult(const BYTE* data, UINT32 n, BSTR* out) {
  CComData c;
  if (n > static_cast<UINT32>(INT32_MAX) || !c.SetBytes(data, static_cast<std::int32_t>(n))) return false;
  BSTR copy = SysAllocStringLen(c.GetBSTR(), SysStringLen(c.GetBSTR()));
  if (!copy) return false;
  *out = copy;
  return true;
}

// A backup entry point that fills a 4096-byte buffer; its output goes to `finish`.
template <typename Call, typename Finish>
HRESULT BufferedCall(Call&& call, Finish&& finish) {
  std::vector<BYTE> buffer(kBackupBuffer + 1, 0);
  UINT32 length = kBackupBuffer;
  LONG r = call(buffer.data(), &length);
  if (r == 0) {
    if (length > kBackupBuffer) r = kMgiBadParameter;  // more than it was given: not believed
    else if (!finish(buffer.data(), length)) r = kMgiBadParameter;
  }
  SecureZeroMemory(buffer.data(), buffer.size());
  return Code(r);
}

HRESULT Guarded(const std::function<HRESULT()>& body) {
  return Serially([&] { return comkit::Guard(Code(kMgiBadParameter), body); });
}

// Passwords and container names go to the libraries as C strings: one with a NUL inside would
// reach them cut short, so such a call is refused before the library is bound.
HRESULT GuardedText(std::initializer_list<BSTR> texts, const std::function<HRESULT()>& body) {
  for (BSTR t : texts)
    if (!WholeText(t)) return Code(kMgiBadParameter);
  return Guarded(body);
}

}  // namespace

STDMETHODIMP CTcmService::ComTCMGetTSMInfo(BSTR* manufacturer, BSTR* type, BSTR* version) {
  return Guarded([&] {
    CMGIAPI api;
    return InfoResult(api.GetTsmInfo, manufacturer, type, version);
  });
}

STDMETHODIMP CTcmService::ComTCMGetChipsetInfo(BSTR* manufacturer, BSTR* type, BSTR* version) {
  return Guarded([&] {
    CMGIAPI api;
    return InfoResult(api.GetChipsetInfo, manufacturer, type, version);
  });
}

STDMETHODIMP CTcmService::ComTCMInitialOwnerPassword(BSTR password) {
  return GuardedText({password}, [&] {
    CMGIAPI api;
    return api.InitialOwnerPassword ? Code(api.InitialOwnerPassword(password)) : Code(kMgiNoEntry);
  });
}

STDMETHODIMP CTcmService::ComTCMVerifyOwnerPassword(BSTR password) {
  return GuardedText({password}, [&] {
    CMGIAPI api;
    return api.VerifyOwnerPassword ? Code(api.VerifyOwnerPassword(password)) : Code(kMgiNoEntry);
  });
}

STDMETHODIMP CTcmService::ComEnableTCM(BSTR password, short enabled) {
  return GuardedText({password}, [&] {
    CMGIAPI api;
    // Widened with its sign, as the library's 32-bit argument.
    const UINT32 wide = static_cast<UINT32>(static_cast<LONG>(enabled));
    return api.EnableTcm ? Code(api.EnableTcm(password, wide)) : Code(kMgiNoEntry);
  });
}

namespace {
HRESULT FlagResult(LONG (WINAPI* entry)(UINT32*), short* flag) {
  if (!flag) return Code(kMgiBadParameter);
  if (!entry) return Code(kMgiNoEntry);
  UINT32 value = static_cast<UINT32>(static_cast<unsigned short>(*flag));
  LONG r = entry(&value);
  *flag = static_cast<short>(value & 0xFFFF);
  return Code(r);
}
}  // namespace

STDMETHODIMP CTcmService::ComTCMIsEnabled(short* enabled) {
  return Guarded([&] {
    CMGIAPI api;
    return FlagResult(api.IsEnabled, enabled);
  });
}

STDMETHODIMP CTcmService::ComTCMIsOwnered(short* owned) {
  return Guarded([&] {
    CMGIAPI api;
    return FlagResult(api.IsOwnered, owned);
  });
}

STDMETHODIMP CTcmService::ComTCMChangeOwnerPassword(BSTR oldPassword, BSTR newPassword) {
  return GuardedText({oldPassword, newPassword}, [&] {
    CMGIAPI api;
    return api.ChangeOwnerPassword ? Code(api.ChangeOwnerPassword(oldPassword, newPassword)) : Code(kMgiNoEntry);
  });
}

STDMETHODIMP CTcmService::ComTCMUnlock(BSTR password) {
  return GuardedText({password}, [&] {
    CMGIAPI api;
    return api.Unlock ? Code(api.Unlock(password)) : Code(kMgiNoEntry);
  });
}

STDMETHODIMP CTcmService::ComTCMSelfTest(BSTR* result) {
  if (!result) return Code(kMgiBadParameter);
  return Guarded([&] {
    CMGIAPI api;
    if (!api.SelfTest) return Code(kMgiNoEntry);
    return BufferedCall([&](BYTE* b, UINT32* n) { return api.SelfTest(n, b); },
                        [&](const BYTE* b, UINT32 n) { return EncodeResult(b, n, result); });
  });
}

STDMETHODIMP CTcmService::ComCryptmodBackupKEY(BSTR ownerPassword, BSTR backupPassword, BSTR container, ULONG* flags,
                                               BSTR* blob) {
  if (!blob || !flags) return Code(kMgiBadParameter);
  return GuardedText({ownerPassword, backupPassword, container}, [&] {
    CKBRAPI api;
    if (!api.CspBackupKey) return Code(kMgiNoEntry);
    UINT32 word = *flags;
    HRESULT hr = BufferedCall(
        [&](BYTE* b, UINT32* n) { return api.CspBackupKey(ownerPassword, backupPassword, container, &word, b, n); },
        [&](const BYTE* b, UINT32 n) { return EncodeResult(b, n, blob); });
    if (hr == S_OK) *flags = word;
    return hr;
  });
}

STDMETHODIMP CTcmService::ComCryptmodRestoreKEY(BSTR ownerPassword, BSTR backupPassword, BSTR blob, BSTR* container) {
  if (!container) return Code(kMgiBadParameter);
  return GuardedText({ownerPassword, backupPassword}, [&] {
    CComData in;
    if (!DecodeArgument(blob, in)) return Code(kMgiBadParameter);
    CKBRAPI api;
    if (!api.CspRestoreKey) return Code(kMgiNoEntry);
    return BufferedCall(
        [&](BYTE* b, UINT32* n) {
          return api.CspRestoreKey(ownerPassword, backupPassword, in.GetBytes(), static_cast<UINT32>(in.GetByteLength()),
                                   b, n);
        },
        [&](const BYTE* b, UINT32 n) {
          // The container name comes back as ANSI bytes; the caller gets it as plain text.
          if (n == 0) return false;
          int chars = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(b), static_cast<int>(n), nullptr, 0);
          if (chars <= 0) return false;
          comkit::Bstr text = comkit::Bstr::Attach(SysAllocStringLen(nullptr, static_cast<UINT>(chars)));
          if (!text.Get()) return false;
          MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(b), static_cast<int>(n), text.Get(), chars);
          *container = text.Detach();
          return true;
        });
  });
}

STDMETHODIMP CTcmService::ComTCMBackupKEY(BSTR ownerPassword, BSTR backupPassword, BSTR publicInfo, ULONG keyType,
                                          BSTR* blob) {
  if (!blob) return Code(kMgiBadParameter);
  return GuardedText({ownerPassword, backupPassword}, [&] {
    CComData pub;
    if (!DecodeArgument(publicInfo, pub)) return Code(kMgiBadParameter);
    CKBRAPI api;
    if (!api.BackupKey) return Code(kMgiNoEntry);
    return BufferedCall(
        [&](BYTE* b, UINT32* n) {
          return api.BackupKey(ownerPassword, backupPassword, pub.GetBytes(), static_cast<UINT32>(pub.GetByteLength()),
                               keyType, b, n);
        },
        [&](const BYTE* b, UINT32 n) { return EncodeResult(b, n, blob); });
  });
}

STDMETHODIMP CTcmService::ComTCMRestoreKEY(BSTR ownerPassword, BSTR backupPassword, BSTR blob, BSTR* publicInfo) {
  if (!publicInfo) return Code(kMgiBadParameter);
  return GuardedText({ownerPassword, backupPassword}, [&] {
    CComData in;
    if (!DecodeArgument(blob, in)) return Code(kMgiBadParameter);
    CKBRAPI api;
    if (!api.RestoreKey) return Code(kMgiNoEntry);
    return BufferedCall(
        [&](BYTE* b, UINT32* n) {
          return api.RestoreKey(ownerPassword, backupPassword, in.GetBytes(), static_cast<UINT32>(in.GetByteLength()), b,
                                n);
        },
        [&](const BYTE* b, UINT32 n) { return EncodeResult(b, n, publicInfo); });
  });
}

}  // namespace bridgesvc
