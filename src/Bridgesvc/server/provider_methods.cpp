// The 23 provider methods: arguments from base64 and BSTR text, the provider copy's entry point,
// results back as base64. Handles cross the interface only as numbers of the handle table.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <functional>
#include <utility>
#include <vector>

#include "bridgesvc/com_data.h"
#include "bridgesvc/tcm_service.h"
#include "comkit/com_error.h"

namespace bridgesvc {

namespace {

constexpr HRESULT kInvalidParameter = ERROR_INVALID_PARAMETER;  // 87, as the provider reports it
constexpr DWORD kParamBuffer = 2048;
constexpr DWORD kSignatureBuffer = 4096;

HRESULT AsResult(DWORD error) { return static_cast<HRESULT>(error); }

// TRUE: 0; FALSE: the provider's last error (a provider that set none: NTE_FAIL).
HRESULT Outcome(BOOL ok) {
  if (ok) return S_OK;
  DWORD e = GetLastError();
  return e ? AsResult(e) : NTE_FAIL;
}

// A base64 argument: too long is refused before anything is allocated; text that does not
// decode is NTE_FAIL.
HRESULT Decode(BSTR text, CComData& out) {
  if (SysStringLen(text) > kMaxBase64Chars) return NTE_BAD_LEN;
  return out.SetBase64BSTR(text) ? S_OK : NTE_FAIL;
}

// An optional base64 argument: null passes a null pointer.
HRESULT DecodeOptional(BSTR text, CComData& out, const BYTE*& bytes) {
  bytes = nullptr;
  if (!text) return S_OK;
  HRESULT hr = Decode(text, out);
  if (hr == S_OK) bytes = out.GetBytes();
  return hr;
}

// Bytes back to the caller as base64 in a BSTR of its own.
HRESULT Encode(const BYTE* data, DWORD n, BSTR* out) {
  CComData c;
  if (n > static_cast<DWORD>(INT32_MAX) || !c.SetBytes(data, static_cast<std::int32_t>(n))) return NTE_FAIL;
  BSTR copy = SysAllocStringLen(c.GetBSTR(), SysStringLen(c.GetBSTR()));
  if (!copy) return NTE_FAIL;
  *out = copy;
  return S_OK;
}

// A text argument for the provider in the ANSI code page: null stays null, empty fails, and a
// text with a NUL inside is refused (the provider would see only the part before it).
HRESULT AnsiArgument(BSTR text, C_String& out, const char*& pointer) {
  pointer = nullptr;
  if (!text) return S_OK;
  if (!WholeText(text)) return kInvalidParameter;
  UINT n = SysStringLen(text);
  if (n == 0 || n > kMaxBase64Chars) return NTE_FAIL;
  if (!WideToAnsiString(text, static_cast<std::int32_t>(n), out)) return NTE_FAIL;
  pointer = out.GetText();
  return S_OK;
}

#define BRIDGESVC_TRY(hr_expr)       \
  do {                               \
    const HRESULT hr_ = (hr_expr);   \
    if (hr_ != S_OK) return hr_;     \
  } while (0)

// One method's view of the broker: the provider copy and the handles of the calling client (its
// owner number: 0, which holds nothing, when the broker cannot watch it).
class Call {
 public:
  Call() : state_(Broker()) { state_.clients.Admit(CurrentClient(), owner_, user_); }

  const CCSPAPI& csp() const { return state_.csp; }
  HRESULT Missing() const { return AsResult(state_.csp.MissingError()); }

  HRESULT Context(ULONG client, HCRYPTPROV& out) const {
    std::uint64_t v = 0;
    if (!state_.handles.Find(client, HandleKind::Context, 0, owner_, v)) return NTE_BAD_UID;
    out = static_cast<HCRYPTPROV>(v);
    return S_OK;
  }
  // A key or hash of this context; 0 stands for none and passes as 0.
  HRESULT Key(ULONG context, ULONG client, HCRYPTKEY& out) const {
    return Object(context, client, HandleKind::Key, NTE_BAD_KEY, out);
  }
  HRESULT Hash(ULONG context, ULONG client, HCRYPTHASH& out) const {
    return Object(context, client, HandleKind::Hash, NTE_BAD_HASH, out);
  }

  // Enters a new provider value under the context; its number goes to `out`.
  HRESULT Enter(HandleKind kind, ULONG context, ULONG_PTR provider, ULONG* out) {
    const std::uint32_t n = owner_ ? state_.handles.Add(kind, provider, context, owner_, user_) : 0;
    if (n == 0) return NTE_FAIL;
    *out = n;
    return S_OK;
  }
  void Forget(HandleKind kind, ULONG context, ULONG client) { state_.handles.Remove(client, kind, context, owner_); }

  // The copy's entry point `fn` called with `args`, its BOOL as a result; a missing one: Missing().
  template <typename Fn, typename... Args>
  HRESULT Invoke(Fn fn, Args&&... args) const {
    if (!fn) return Missing();
    return Outcome(fn(std::forward<Args>(args)...));
  }

  // A new key or hash of the context `h`: `make` (entry point already checked) writes the
  // provider's value, the table enters it under `context` with its number in `out`; a value the
  // table cannot take goes back to the provider through `undo`, when the copy has it.
  template <typename Undo, typename Make>
  HRESULT EnterNew(HandleKind kind, Undo undo, HCRYPTPROV h, ULONG context, ULONG* out, Make&& make) {
    ULONG_PTR v = 0;
    BRIDGESVC_TRY(Outcome(make(&v)));
    HRESULT hr = Enter(kind, context, v, out);
    if (hr != S_OK && undo) undo(h, v);
    return hr;
  }
  template <typename Make>
  HRESULT NewKey(HCRYPTPROV h, ULONG context, ULONG* out, Make&& make) {
    return EnterNew(HandleKind::Key, csp().DestroyKey, h, context, out, make);
  }
  template <typename Make>
  HRESULT NewHash(HCRYPTPROV h, ULONG context, ULONG* out, Make&& make) {
    return EnterNew(HandleKind::Hash, csp().DestroyHash, h, context, out, make);
  }
  void ForgetContext(ULONG context) { state_.handles.RemoveContext(context); }

 private:
  HRESULT Object(ULONG context, ULONG client, HandleKind kind, HRESULT bad, ULONG_PTR& out) const {
    out = 0;
    if (client == 0) return S_OK;
    std::uint64_t v = 0;
    if (!state_.handles.Find(client, kind, context, owner_, v)) return bad;
    out = static_cast<ULONG_PTR>(v);
    return S_OK;
  }

  BrokerState& state_;
  std::uint32_t owner_ = 0, user_ = 0;
};

// The common shape of the three "get" methods and the export: a buffer of fixed capacity (one
// byte more, zeroed), the entry point, the bytes back as base64 (none: a null BSTR).
template <typename Fn>
HRESULT FixedOutput(DWORD capacity, BSTR* out, bool emptyIsFailure, Fn&& call) {
  std::vector<BYTE> buffer(capacity + 1, 0);
  DWORD length = capacity;
  HRESULT hr = Outcome(call(buffer.data(), &length));
  if (hr != S_OK) return hr;
  if (length > capacity) return NTE_FAIL;  // a provider that claims more than it was given
  if (length == 0) return emptyIsFailure ? NTE_FAIL : S_OK;
  return Encode(buffer.data(), length, out);
}

// A method body, in turn with every other (Serially), exceptions kept inside.
HRESULT Serial(const std::function<HRESULT()>& body) {
  return Serially([&] { return comkit::Guard(NTE_FAIL, body); });
}

HRESULT Guarded(BSTR* clear, const std::function<HRESULT()>& body) {
  if (clear) *clear = nullptr;
  return Serial(body);
}

// The methods that make a context, key or hash: a null out-pointer is refused and a non-null one
// cleared before anything else.
HRESULT Creating(ULONG* out, const std::function<HRESULT()>& body) {
  if (!out) return kInvalidParameter;
  *out = 0;
  return Serial(body);
}

}  // namespace

STDMETHODIMP CTcmService::ComCPAcquireContext(ULONG* prov, BSTR container, ULONG flags, short isTable,
                                              ULONG tableVersion, ULONG tableProvType, BSTR tableContextInfo,
                                              BSTR tableProvName) {
  return Creating(prov, [&]() -> HRESULT {
    Call call;
    C_String name, provName;
    CComData info;
    const char* namePointer = nullptr;
    BRIDGESVC_TRY(AnsiArgument(container, name, namePointer));
    ProviderTable table{};
    if (isTable) {
      table.Version = tableVersion;
      table.dwProvType = tableProvType;
      const BYTE* infoBytes = nullptr;
      BRIDGESVC_TRY(DecodeOptional(tableContextInfo, info, infoBytes));
      table.pbContextInfo = const_cast<BYTE*>(infoBytes);
      table.cbContextInfo = infoBytes ? static_cast<DWORD>(info.GetByteLength()) : 0;
      const char* provNamePointer = nullptr;
      BRIDGESVC_TRY(AnsiArgument(tableProvName, provName, provNamePointer));
      table.pszProvName = const_cast<char*>(provNamePointer);
    }
    // Every acquisition gets a context of its own from the provider copy (whose plain acquisition
    // would hand an open context of the container to any later acquisition in this process,
    // whichever client made it): no client reaches the PINs, owner secret, keys or hashes another
    // one set or opened, and a release takes with it everything made under its handle, as the
    // handle table drops it. A copy without that entry point (a stale one) is refused as a missing
    // entry point: there is no way back to a shared context.
    if (!call.csp().AcquireOwnContext) return call.Missing();
    HCRYPTPROV h = 0;
    HRESULT hr = Outcome(call.csp().AcquireOwnContext(&h, const_cast<char*>(namePointer), flags, &table));
    if (hr != S_OK || (flags & CRYPT_DELETEKEYSET)) return hr;  // a deleted key set leaves no context
    hr = call.Enter(HandleKind::Context, 0, h, prov);
    if (hr != S_OK && call.csp().ReleaseContext) call.csp().ReleaseContext(h, 0);
    return hr;
  });
}

STDMETHODIMP CTcmService::ComCPReleaseContext(ULONG prov, ULONG flags) {
  return Serial([&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    if (!call.csp().ReleaseContext) return call.Missing();
    HRESULT hr = Outcome(call.csp().ReleaseContext(h, flags));
    // The provider has let go of the context whatever it answered; so does the table.
    call.ForgetContext(prov);
    return hr;
  });
}

STDMETHODIMP CTcmService::ComCPGenKey(ULONG prov, ULONG algid, ULONG flags, ULONG* key) {
  return Creating(key, [&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    if (!call.csp().GenKey) return call.Missing();
    return call.NewKey(h, prov, key, [&](HCRYPTKEY* k) { return call.csp().GenKey(h, algid, flags, k); });
  });
}

STDMETHODIMP CTcmService::ComCPDeriveKey(ULONG prov, ULONG algid, ULONG hash, ULONG flags, ULONG* key) {
  return Creating(key, [&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    HCRYPTHASH hh = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    BRIDGESVC_TRY(call.Hash(prov, hash, hh));
    if (!call.csp().DeriveKey) return call.Missing();
    return call.NewKey(h, prov, key, [&](HCRYPTKEY* k) { return call.csp().DeriveKey(h, algid, hh, flags, k); });
  });
}

STDMETHODIMP CTcmService::ComCPGetUserKey(ULONG prov, ULONG keySpec, ULONG* key) {
  return Creating(key, [&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    if (!call.csp().GetUserKey) return call.Missing();
    return call.NewKey(h, prov, key, [&](HCRYPTKEY* k) { return call.csp().GetUserKey(h, keySpec, k); });
  });
}

STDMETHODIMP CTcmService::ComCPImportKey(ULONG prov, BSTR data, ULONG pubKey, ULONG flags, ULONG* key) {
  return Creating(key, [&]() -> HRESULT {
    if (!data) return kInvalidParameter;
    Call call;
    HCRYPTPROV h = 0;
    HCRYPTKEY pub = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    BRIDGESVC_TRY(call.Key(prov, pubKey, pub));
    CComData blob;
    BRIDGESVC_TRY(Decode(data, blob));
    if (!call.csp().ImportKey) return call.Missing();
    return call.NewKey(h, prov, key, [&](HCRYPTKEY* k) {
      return call.csp().ImportKey(h, blob.GetBytes(), static_cast<DWORD>(blob.GetByteLength()), pub, flags, k);
    });
  });
}

STDMETHODIMP CTcmService::ComCPDestroyKey(ULONG prov, ULONG key) {
  return Serial([&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    HCRYPTKEY k = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    if (key == 0) return NTE_BAD_KEY;
    BRIDGESVC_TRY(call.Key(prov, key, k));
    HRESULT hr = call.Invoke(call.csp().DestroyKey, h, k);
    if (hr == S_OK) call.Forget(HandleKind::Key, prov, key);
    return hr;
  });
}

STDMETHODIMP CTcmService::ComCPCreateHash(ULONG prov, ULONG algid, ULONG key, ULONG flags, ULONG* hash) {
  return Creating(hash, [&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    HCRYPTKEY k = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    BRIDGESVC_TRY(call.Key(prov, key, k));
    if (!call.csp().CreateHash) return call.Missing();
    return call.NewHash(h, prov, hash, [&](HCRYPTHASH* hh) { return call.csp().CreateHash(h, algid, k, flags, hh); });
  });
}

STDMETHODIMP CTcmService::ComCPDestroyHash(ULONG prov, ULONG hash) {
  return Serial([&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    HCRYPTHASH hh = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    if (hash == 0) return NTE_BAD_HASH;
    BRIDGESVC_TRY(call.Hash(prov, hash, hh));
    HRESULT hr = call.Invoke(call.csp().DestroyHash, h, hh);
    if (hr == S_OK) call.Forget(HandleKind::Hash, prov, hash);
    return hr;
  });
}

STDMETHODIMP CTcmService::ComCPGetKeyParam(ULONG prov, ULONG key, ULONG param, BSTR* data, ULONG flags) {
  if (!data) return kInvalidParameter;
  return Guarded(data, [&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    HCRYPTKEY k = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    BRIDGESVC_TRY(call.Key(prov, key, k));
    if (!call.csp().GetKeyParam) return call.Missing();
    return FixedOutput(kParamBuffer, data, false,
                       [&](BYTE* b, DWORD* n) { return call.csp().GetKeyParam(h, k, param, b, n, flags); });
  });
}

STDMETHODIMP CTcmService::ComCPGetProvParam(ULONG prov, ULONG param, BSTR* data, ULONG flags) {
  if (!data) return kInvalidParameter;
  return Guarded(data, [&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    if (!call.csp().GetProvParam) return call.Missing();
    return FixedOutput(kParamBuffer, data, false,
                       [&](BYTE* b, DWORD* n) { return call.csp().GetProvParam(h, param, b, n, flags); });
  });
}

STDMETHODIMP CTcmService::ComCPGetHashParam(ULONG prov, ULONG hash, ULONG param, BSTR* data, ULONG flags) {
  if (!data) return kInvalidParameter;
  return Guarded(data, [&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    HCRYPTHASH hh = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    BRIDGESVC_TRY(call.Hash(prov, hash, hh));
    if (!call.csp().GetHashParam) return call.Missing();
    return FixedOutput(kParamBuffer, data, false,
                       [&](BYTE* b, DWORD* n) { return call.csp().GetHashParam(h, hh, param, b, n, flags); });
  });
}

STDMETHODIMP CTcmService::ComCPExportKey(ULONG prov, ULONG key, ULONG pubKey, ULONG blobType, ULONG flags,
                                         BSTR* data) {
  if (!data) return kInvalidParameter;
  return Guarded(data, [&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    HCRYPTKEY k = 0, pub = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    BRIDGESVC_TRY(call.Key(prov, key, k));
    BRIDGESVC_TRY(call.Key(prov, pubKey, pub));
    if (!call.csp().ExportKey) return call.Missing();
    return FixedOutput(kParamBuffer, data, false,
                       [&](BYTE* b, DWORD* n) { return call.csp().ExportKey(h, k, pub, blobType, flags, b, n); });
  });
}

STDMETHODIMP CTcmService::ComCPSignHash(ULONG prov, ULONG hash, ULONG keySpec, BSTR description, ULONG flags,
                                        BSTR* signature) {
  if (!signature) return kInvalidParameter;
  return Guarded(signature, [&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    HCRYPTHASH hh = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    BRIDGESVC_TRY(call.Hash(prov, hash, hh));
    if (!WholeText(description)) return kInvalidParameter;
    if (!call.csp().SignHash) return call.Missing();
    return FixedOutput(kSignatureBuffer, signature, true, [&](BYTE* b, DWORD* n) {
      return call.csp().SignHash(h, hh, keySpec, description, flags, b, n);
    });
  });
}

STDMETHODIMP CTcmService::ComCPVerifySignature(ULONG prov, ULONG hash, BSTR signature, ULONG pubKey,
                                               BSTR description, ULONG flags) {
  if (!signature) return kInvalidParameter;
  return Serial([&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    HCRYPTHASH hh = 0;
    HCRYPTKEY pub = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    BRIDGESVC_TRY(call.Hash(prov, hash, hh));
    BRIDGESVC_TRY(call.Key(prov, pubKey, pub));
    if (!WholeText(description)) return kInvalidParameter;
    CComData sig;
    BRIDGESVC_TRY(Decode(signature, sig));
    return call.Invoke(call.csp().VerifySignature, h, hh, sig.GetBytes(), static_cast<DWORD>(sig.GetByteLength()),
                       pub, description, flags);
  });
}

// Encryption and decryption share everything but the buffer and the entry point.
namespace {
template <typename Fn>
HRESULT Cipher(BSTR in, BSTR* out, bool encrypt, Fn&& call) {
  CComData input;
  BRIDGESVC_TRY(Decode(in, input));
  const DWORD n = static_cast<DWORD>(input.GetByteLength());
  if (n == 0) return NTE_FAIL;
  // Decoded input is at most 3/4 of kMaxBase64Chars: 2n + 1024 fits 32 bits.
  const DWORD capacity = encrypt ? 2 * n + 1024 : n;
  std::vector<BYTE> buffer(capacity + 1, 0);
  std::copy(input.GetBytes(), input.GetBytes() + n, buffer.begin());
  DWORD length = n;
  BRIDGESVC_TRY(Outcome(call(buffer.data(), &length, capacity)));
  if (length == 0 || length > capacity) return NTE_FAIL;
  return Encode(buffer.data(), length, out);
}
}  // namespace

STDMETHODIMP CTcmService::ComCPEncrypt(ULONG prov, ULONG key, ULONG hash, short final, ULONG flags, BSTR in,
                                       BSTR* out) {
  if (!in || !out) return kInvalidParameter;
  return Guarded(out, [&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    HCRYPTKEY k = 0;
    HCRYPTHASH hh = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    BRIDGESVC_TRY(call.Key(prov, key, k));
    BRIDGESVC_TRY(call.Hash(prov, hash, hh));
    if (!call.csp().Encrypt) return call.Missing();
    return Cipher(in, out, true, [&](BYTE* b, DWORD* n, DWORD capacity) {
      return call.csp().Encrypt(h, k, hh, final, flags, b, n, capacity);
    });
  });
}

STDMETHODIMP CTcmService::ComCPDecrypt(ULONG prov, ULONG key, ULONG hash, short final, ULONG flags, BSTR in,
                                       BSTR* out) {
  if (!in || !out) return kInvalidParameter;
  return Guarded(out, [&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    HCRYPTKEY k = 0;
    HCRYPTHASH hh = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    BRIDGESVC_TRY(call.Key(prov, key, k));
    BRIDGESVC_TRY(call.Hash(prov, hash, hh));
    if (!call.csp().Decrypt) return call.Missing();
    return Cipher(in, out, false, [&](BYTE* b, DWORD* n, DWORD) {
      return call.csp().Decrypt(h, k, hh, final, flags, b, n);
    });
  });
}

STDMETHODIMP CTcmService::ComCPHashData(ULONG prov, ULONG hash, BSTR data, ULONG flags) {
  if (!data) return kInvalidParameter;
  return Serial([&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    HCRYPTHASH hh = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    BRIDGESVC_TRY(call.Hash(prov, hash, hh));
    CComData bytes;
    BRIDGESVC_TRY(Decode(data, bytes));
    return call.Invoke(call.csp().HashData, h, hh, bytes.GetBytes(), static_cast<DWORD>(bytes.GetByteLength()), flags);
  });
}

STDMETHODIMP CTcmService::ComCPHashSessionKey(ULONG prov, ULONG hash, ULONG key, ULONG flags) {
  return Serial([&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    HCRYPTHASH hh = 0;
    HCRYPTKEY k = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    BRIDGESVC_TRY(call.Hash(prov, hash, hh));
    BRIDGESVC_TRY(call.Key(prov, key, k));
    return call.Invoke(call.csp().HashSessionKey, h, hh, k, flags);
  });
}

STDMETHODIMP CTcmService::ComCPGenRandom(ULONG prov, ULONG length, BSTR* buffer) {
  if (!buffer) return kInvalidParameter;
  return Guarded(buffer, [&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    if (length == 0 || length > kMaxRandomBytes) return kInvalidParameter;
    if (!call.csp().GenRandom) return call.Missing();
    std::vector<BYTE> bytes(length + 1, 0);
    BRIDGESVC_TRY(Outcome(call.csp().GenRandom(h, length, bytes.data())));
    HRESULT hr = Encode(bytes.data(), length, buffer);
    SecureZeroMemory(bytes.data(), bytes.size());
    return hr;
  });
}

namespace {

// The provider's "set" entry points take a pointer without a length and read what the parameter
// needs: a fixed size, the size the caller names in the flags, or the size a record or security
// descriptor gives inside itself. The broker passes a parameter on only when the bytes it decoded
// hold all of that; a parameter it knows no size for is refused as the provider refuses it.
using SizeCheck = HRESULT (*)(DWORD param, const BYTE* data, DWORD n, DWORD flags);

HRESULT AtLeast(DWORD n, DWORD need) { return n >= need ? S_OK : NTE_BAD_DATA; }

HRESULT KeyParamFits(DWORD param, const BYTE*, DWORD n, DWORD) {
  const DWORD need = KeyParamBytes(param);
  return need ? AtLeast(n, need) : NTE_BAD_TYPE;
}

HRESULT HashParamFits(DWORD param, const BYTE*, DWORD n, DWORD) {
  const DWORD need = HashParamBytes(param);
  return need ? AtLeast(n, need) : NTE_BAD_TYPE;
}

// A part of a self-relative security descriptor: `offset` 0 (absent) or `fixed` bytes there and
// the part's whole size (read from it by `size`) inside the n bytes.
template <typename SizeOf>
bool PartFits(const BYTE* d, DWORD n, DWORD offset, DWORD fixed, SizeOf&& size) {
  if (offset == 0) return true;
  if (offset > n || n - offset < fixed) return false;
  return size(d + offset) <= n - offset;
}

bool SelfRelativeDescriptorFits(const BYTE* d, DWORD n) {
  SECURITY_DESCRIPTOR_RELATIVE h;
  if (n < sizeof h) return false;
  std::memcpy(&h, d, sizeof h);
  if (!(h.Control & SE_SELF_RELATIVE)) return false;
  auto sidSize = [](const BYTE* p) { return 8u + 4u * p[1]; };  // revision, count, authority, sub-authorities
  auto aclSize = [](const BYTE* p) { return DWORD(p[2] | (p[3] << 8)); };
  return PartFits(d, n, h.Owner, 8, sidSize) && PartFits(d, n, h.Group, 8, sidSize) &&
         PartFits(d, n, h.Sacl, sizeof(ACL), aclSize) && PartFits(d, n, h.Dacl, sizeof(ACL), aclSize) &&
         IsValidSecurityDescriptor(const_cast<BYTE*>(d));
}

HRESULT ProvParamFits(DWORD param, const BYTE* data, DWORD n, DWORD flags) {
  switch (param) {
    case PP_KEYSET_SEC_DESCR:
      return SelfRelativeDescriptorFits(data, n) ? S_OK : NTE_BAD_DATA;
    case kPpTcmOwnerAuth:
    case kPpTcmSignaturePin:
    case kPpTcmKeyExchangePin:
      return AtLeast(n, flags);  // the secret's length travels in the flags
    case kPpTcmChangeSignaturePin:
    case kPpTcmChangeKeyExchangePin: {
      DWORD size = 0;  // the record, by its own two lengths, inside the decoded bytes
      return ChangeRecordSize(data, n, size) ? S_OK : NTE_BAD_DATA;
    }
    default:
      return NTE_BAD_TYPE;
  }
}

// The three "set" methods: an optional base64 argument that must hold what the parameter needs,
// then the entry point.
template <typename Fn>
HRESULT SetParam(BSTR data, DWORD param, DWORD flags, SizeCheck fits, Fn&& call) {
  CComData bytes;
  const BYTE* p = nullptr;
  BRIDGESVC_TRY(DecodeOptional(data, bytes, p));
  if (p) BRIDGESVC_TRY(fits(param, p, static_cast<DWORD>(bytes.GetByteLength()), flags));
  return Outcome(call(p));
}

}  // namespace

STDMETHODIMP CTcmService::ComCPSetProvParam(ULONG prov, ULONG param, BSTR data, ULONG flags) {
  return Serial([&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    if (!call.csp().SetProvParam) return call.Missing();
    return SetParam(data, param, flags, &ProvParamFits,
                    [&](const BYTE* p) { return call.csp().SetProvParam(h, param, p, flags); });
  });
}

STDMETHODIMP CTcmService::ComCPSetKeyParam(ULONG prov, ULONG key, ULONG param, BSTR data, ULONG flags) {
  return Serial([&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    HCRYPTKEY k = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    BRIDGESVC_TRY(call.Key(prov, key, k));
    if (!call.csp().SetKeyParam) return call.Missing();
    return SetParam(data, param, flags, &KeyParamFits,
                    [&](const BYTE* p) { return call.csp().SetKeyParam(h, k, param, p, flags); });
  });
}

STDMETHODIMP CTcmService::ComCPSetHashParam(ULONG prov, ULONG hash, ULONG param, BSTR data, ULONG flags) {
  return Serial([&]() -> HRESULT {
    Call call;
    HCRYPTPROV h = 0;
    HCRYPTHASH hh = 0;
    BRIDGESVC_TRY(call.Context(prov, h));
    BRIDGESVC_TRY(call.Hash(prov, hash, hh));
    if (!call.csp().SetHashParam) return call.Missing();
    return SetParam(data, param, flags, &HashParamFits,
                    [&](const BYTE* p) { return call.csp().SetHashParam(h, hh, param, p, flags); });
  });
}

}  // namespace bridgesvc
