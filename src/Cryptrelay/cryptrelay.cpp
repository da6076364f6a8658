// Cryptrelay.dll (module "Relaymod"): the 23 CryptoAPI provider entry points, without their "CP"
// prefix and with their parameters and TRUE/FALSE-and-last-error results, carried to the broker
// service, whose provider copy does the work. Byte strings travel as base64.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wincrypt.h>
#include <bcrypt.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

#include "Bridgesvc.h"
#include "bridgesvc/com_data.h"
#include "bridgesvc/entry_points.h"
#include "comkit/activation.h"
#include "comkit/bstr.h"
#include "comkit/com_ptr.h"

using bridgesvc::ProviderTable;

namespace {

// Both values are Win32 error codes returned as the last error as they are. The NTE_* values used
// elsewhere are HRESULTs cast to DWORD, so a caller can see either kind through GetLastError.
constexpr DWORD kInvalidParameter = ERROR_INVALID_PARAMETER;  // 87
constexpr DWORD kMoreData = ERROR_MORE_DATA;                  // 234
// This is the provider parameter whose data is a security descriptor. ProvParamDataSize takes its
// byte count from the descriptor itself, not from the caller.
constexpr DWORD kPpKeysetSecDescr = 8;
using bridgesvc::kPpTcmChangeKeyExchangePin;
using bridgesvc::kPpTcmChangeSignaturePin;
using bridgesvc::kPpTcmKeyExchangePin;
using bridgesvc::kPpTcmOwnerAuth;
using bridgesvc::kPpTcmSignaturePin;

// The loading thread is a COM thread for the library's life.
class CComHandle {
 public:
  // This runs when the module's globals are built, on the thread loading the library. CoInitialize
  // returns S_FALSE on a thread already initialized the same way; that still counts as success, so
  // the destructor balances it.
  CComHandle() : result_(CoInitialize(nullptr)) {}
  ~CComHandle() {
    // Only a successful initialization is undone. If the thread already lives in another
    // apartment, CoInitialize fails and no CoUninitialize call is made.
    if (SUCCEEDED(result_)) CoUninitialize();
  }

 private:
  // Holds the HRESULT of the constructor's CoInitialize, which decides whether the destructor
  // uninitializes.
  HRESULT result_;
};
// This object sits at namespace scope, so its constructor and destructor frame the module's whole
// lifetime.
CComHandle g_com;

using Service = comkit::ComPtr<ITcmService>;

// A broker object, or null (an activation that met a broker going away is tried again). Unlike
// the management proxy, the calling thread must be a COM thread already.
Service CreateTcmServiceObject() {
  Service s;
  // PutVoid hands the activation the address of the pointer to fill. On failure an empty Service
  // is returned, so callers only test for null.
  if (FAILED(comkit::CreateLocalServerInstance(CLSID_TcmService, IID_ITcmService, s.PutVoid())))
    return Service();
  return s;
}

// Every export: the object, the forwarding function, the release; 0 is TRUE, anything else is
// the last error and FALSE.
BOOL Forward(const std::function<DWORD(ITcmService*)>& call) {
  // Starts at NTE_FAIL so that a throw before call returns still reports failure.
  DWORD r = NTE_FAIL;
  try {
    // Each export activates its own broker object, and the object is released when s leaves this
    // try block. On this side only handle numbers carry state from one call to the next.
    Service s = CreateTcmServiceObject();
    // A failed activation never runs the forwarding function. Checks placed inside the lambdas,
    // such as a null length, are reached only after activation succeeded.
    r = s ? call(s.Get()) : static_cast<DWORD>(NTE_FAIL);
  } catch (...) {
    // Any C++ exception, including one from the lambda's own allocations, becomes NTE_FAIL instead
    // of crossing the exported C boundary.
    r = NTE_FAIL;
  }
  // For example, S_OK gives 0 and TRUE. NTE_BAD_KEY gives FALSE, with GetLastError returning that
  // HRESULT's bit pattern. S_FALSE gives 1, so it is FALSE too.
  if (r == 0) return TRUE;
  SetLastError(r);
  return FALSE;
}

// This reinterprets the bits with no mapping. S_OK is 0, and every other HRESULT, success codes
// included, becomes a non-zero error.
DWORD Result(HRESULT hr) { return static_cast<DWORD>(hr); }

// Bytes to base64 for the broker.
bool Encode(const BYTE* data, DWORD n, CComData& out) {
  // CComData::SetBytes takes an int32 count, so a length beyond INT32_MAX is refused before the
  // cast could make it negative.
  return n <= static_cast<DWORD>(INT32_MAX) && out.SetBytes(data, static_cast<std::int32_t>(n));
}

// A provider string (ANSI code page) as a BSTR; null stays null, an empty string fails.
bool AnsiToBSTR(const char* text, comkit::Bstr& out) {
  out = comkit::Bstr();
  if (!text) return true;
  // With length -1 the count includes the terminator, so "abc" gives 4.
  int chars = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  // A result of 1 is the terminator alone, so the empty string is refused. A result of 0 means the
  // conversion itself failed.
  if (chars <= 1) return false;
  // SysAllocStringLen adds room for a terminator. A BSTR of length chars - 1 therefore holds all
  // chars written below; for "abc", length 3 holds 4 wide chars.
  comkit::Bstr b = comkit::Bstr::Attach(SysAllocStringLen(nullptr, static_cast<UINT>(chars - 1)));
  if (!b.Get()) return false;
  MultiByteToWideChar(CP_ACP, 0, text, -1, b.Get(), chars);
  // out is set only after the conversion. On every failure path it stays the empty Bstr assigned
  // at the start.
  out = std::move(b);
  return true;
}

bool WideToBSTR(const wchar_t* text, comkit::Bstr& out) {
  out = comkit::Bstr(text);
  // A null text maps to a null BSTR and counts as success. A non-null text whose copy came back
  // null counts as an allocation failure.
  return !text || out.Get();
}

// The output of a Get* function, ExportKey and SignHash: a null buffer asks for the size; a buffer
// too short gets ERROR_MORE_DATA with the length it needs, as the provider answers.
DWORD Reply(BSTR text, BYTE* data, DWORD* length) {
  CComData d;
  // The broker's reply is base64. A reply that does not decode gives NTE_FAIL and leaves *length
  // as it was.
  if (!d.SetBase64BSTR(text)) return NTE_FAIL;
  const DWORD n = static_cast<DWORD>(d.GetByteLength());
  // *length is read only when data is non-null, so a size query may pass any incoming length.
  const bool fits = data && *length >= n;
  if (fits) std::memcpy(data, d.GetBytes(), n);
  *length = n;
  // Take 20 decoded bytes. With data null, *length becomes 20 and the result is 0. With a 16-byte
  // buffer, *length becomes 20, the result is ERROR_MORE_DATA and nothing is copied. A 32-byte
  // buffer receives the 20 bytes and *length becomes 20.
  return data && !fits ? kMoreData : 0;
}

// The bytes sent for the parameters that can be set; false with the error when there are none.
bool KeyParamDataSize(DWORD param, DWORD& size, DWORD& error) {
  // KeyParamBytes gives a fixed byte count for each settable key parameter and 0 for any other.
  // The caller's buffer must hold at least that many bytes, because no length comes from the
  // caller.
  size = bridgesvc::KeyParamBytes(param);
  if (size == 0) error = NTE_BAD_TYPE;
  return size != 0;
}

// The entry point carries no length, so this picks the byte count to send for each settable
// provider parameter from its data or its flags. Any other parameter is NTE_BAD_TYPE.
bool ProvParamDataSize(DWORD param, const BYTE* data, DWORD flags, DWORD& size, DWORD& error) {
  switch (param) {
    case kPpKeysetSecDescr:
      // The descriptor's length is read only after the descriptor has passed
      // IsValidSecurityDescriptor.
      if (!data || !IsValidSecurityDescriptor(const_cast<BYTE*>(data))) {
        error = NTE_BAD_DATA;
        return false;
      }
      size = GetSecurityDescriptorLength(const_cast<BYTE*>(data));
      return true;
    case kPpTcmOwnerAuth:
    case kPpTcmSignaturePin:
    case kPpTcmKeyExchangePin:
      // For these parameters the flags argument carries the data's length, bounded by the
      // kMaxRandomBytes limit that RelayGenRandom also uses. Flags of 0 or above that limit give
      // NTE_BAD_DATA.
      if (!data || flags == 0 || flags > bridgesvc::kMaxRandomBytes) {
        error = NTE_BAD_DATA;
        return false;
      }
      // For example, flags 8 sends exactly the first 8 bytes of data.
      size = flags;
      return true;
    case kPpTcmChangeSignaturePin:
    case kPpTcmChangeKeyExchangePin: {
      // The size comes from the record's own two lengths (the flags only have to be non-zero).
      if (flags == 0 || !bridgesvc::ChangeRecordSize(data, MAXDWORD, size)) {
        error = NTE_BAD_DATA;
        return false;
      }
      return true;
    }
    default:
      error = NTE_BAD_TYPE;
      return false;
  }
}

bool HashParamDataSize(DWORD param, DWORD& size, DWORD& error) {
  // Hash parameters also have fixed sizes from a table, but an unknown one is
  // ERROR_INVALID_PARAMETER rather than NTE_BAD_TYPE.
  size = bridgesvc::HashParamBytes(param);
  if (size == 0) error = kInvalidParameter;
  return size != 0;
}

// The handles this process sees are the broker's 32-bit numbers under a bijection of this
// process's own: a number drawn at load, odd, multiplies them (0, "no handle", stays 0). A
// handle value that another process was given therefore names nothing here: passed in by this
// process it becomes a number the broker never handed out, and is refused.
class HandleMask {
 public:
  HandleMask() {
    std::uint32_t m = 0;
    // BCryptGenRandom returns an NTSTATUS, which is negative on failure. Only then is a value
    // built from the tick count and process ID used instead.
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&m), sizeof m, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
      m = GetTickCount() ^ (GetCurrentProcessId() << 16);
    // Setting the low bit makes the multiplier odd, which is what makes it invertible modulo 2^32.
    multiplier_ = m | 1;
    // The inverse modulo 2^32 by Newton's iteration: each step doubles the correct low bits.
    std::uint32_t x = multiplier_;
    // Seeding x with the multiplier is correct to 3 bits, since every odd m has m*m ≡ 1 mod 8. The
    // steps then give 6, 12, 24 and 48 correct bits; once x is exact, a further step leaves it
    // unchanged. Example: for multiplier 3 the inverse is 0xAAAAAAAB, because 3*0xAAAAAAAB =
    // 2*2^32 + 1.
    for (int i = 0; i < 5; ++i) x *= 2 - multiplier_ * x;
    inverse_ = x;
  }
  // The handle is cut to 32 bits on 64-bit builds, then multiplied by the inverse. With multiplier
  // 3, visible handle 15 gives broker number 15*0xAAAAAAAB mod 2^32 = 5.
  ULONG ToBroker(ULONG_PTR visible) const { return static_cast<std::uint32_t>(visible) * inverse_; }
  // This is the reverse map: with multiplier 3, broker number 5 becomes 15. Multiplying by an odd
  // number permutes 32-bit values, so 0 is the only number mapping to 0 and no two broker numbers
  // share a visible value.
  ULONG_PTR ToClient(ULONG broker) const { return static_cast<std::uint32_t>(broker * multiplier_); }

 private:
  // Defaults of 1 make both maps the identity until the constructor has run.
  std::uint32_t multiplier_ = 1, inverse_ = 1;
};
// Every export converts handles through this one instance. A new load of the module draws a new
// multiplier.
const HandleMask g_mask;

// Every handle argument passes through N before reaching the broker, and every returned handle
// passes through Visible. A path that skipped either would pass numbers that do not round-trip.
ULONG N(ULONG_PTR h) { return g_mask.ToBroker(h); }
ULONG_PTR Visible(ULONG h) { return g_mask.ToClient(h); }

// Encrypt and Decrypt: the data's bytes to the broker and the result over them.
DWORD Cipher(ITcmService* s, bool encrypt, HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags,
             BYTE* data, DWORD* length, DWORD bufferLength) {
  // Empty input is refused, so a final call with no data left is not forwarded.
  if (!data || !length || *length == 0) return NTE_BAD_DATA;
  CComData in;
  // All *length bytes go out. For encryption, bufferLength matters only for the reply.
  if (!Encode(data, *length, in)) return NTE_FAIL;
  comkit::Bstr out;
  const ULONG p = N(prov), k = N(key), h = N(hash);
  // BOOL is narrowed to short for the interface; TRUE (1) and FALSE (0) pass through unchanged.
  const short f = static_cast<short>(final);
  HRESULT hr = encrypt ? s->ComCPEncrypt(p, k, h, f, flags, in.GetBSTR(), out.Put())
                       : s->ComCPDecrypt(p, k, h, f, flags, in.GetBSTR(), out.Put());
  // Any result other than S_OK, S_FALSE included, is returned as an error, and data and *length
  // stay as they were.
  if (hr != S_OK) return Result(hr);
  CComData d;
  if (!d.SetBase64BSTR(out.Get())) return NTE_FAIL;
  const DWORD n = static_cast<DWORD>(d.GetByteLength());
  // Encryption may grow the data, so its reply must fit bufferLength; decryption's reply must fit
  // in the bytes passed in. Example: 16 bytes in, 32 out and bufferLength 24 give NTE_BAD_LEN,
  // with nothing copied.
  if (n > (encrypt ? bufferLength : *length)) return encrypt ? NTE_BAD_LEN : NTE_FAIL;
  std::memcpy(data, d.GetBytes(), n);
  *length = n;
  return 0;
}


}  // namespace

extern "C" {

BOOL WINAPI RelayAcquireContext(HCRYPTPROV* prov, LPSTR container, DWORD flags, ProviderTable* table) {
  (void)table;  // the table is not sent
  return Forward([&](ITcmService* s) -> DWORD {
    comkit::Bstr name;
    // A null container passes as a null BSTR. An empty one fails here, before the broker is asked.
    if (!AnsiToBSTR(container, name)) return NTE_FAIL;
    ULONG h = 0;
    HRESULT hr = s->ComCPAcquireContext(&h, name.Get(), flags, 0, 0, 0, nullptr, nullptr);
    // *prov is written whatever hr is. If the broker leaves h at 0, the caller receives 0.
    if (prov) *prov = Visible(h);
    return Result(hr);
  });
}

BOOL WINAPI RelayReleaseContext(HCRYPTPROV prov, DWORD flags) {
  return Forward([&](ITcmService* s) { return Result(s->ComCPReleaseContext(N(prov), flags)); });
}

BOOL WINAPI RelayGenKey(HCRYPTPROV prov, ALG_ID algid, DWORD flags, HCRYPTKEY* key) {
  return Forward([&](ITcmService* s) {
    ULONG k = 0;
    HRESULT hr = s->ComCPGenKey(N(prov), algid, flags, &k);
    // As in RelayAcquireContext, *key is set through Visible whatever hr is. A null key pointer
    // simply drops the new handle.
    if (key) *key = Visible(k);
    return Result(hr);
  });
}

BOOL WINAPI RelayDeriveKey(HCRYPTPROV prov, ALG_ID algid, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key) {
  return Forward([&](ITcmService* s) {
    ULONG k = 0;
    HRESULT hr = s->ComCPDeriveKey(N(prov), algid, N(hash), flags, &k);
    if (key) *key = Visible(k);
    return Result(hr);
  });
}

BOOL WINAPI RelayDestroyKey(HCRYPTPROV prov, HCRYPTKEY key) {
  return Forward([&](ITcmService* s) { return Result(s->ComCPDestroyKey(N(prov), N(key))); });
}

BOOL WINAPI RelaySetKeyParam(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags) {
  // This check runs before Forward, so the failure sets its error without activating the broker.
  if (!data) {
    SetLastError(kInvalidParameter);
    return FALSE;
  }
  DWORD size = 0, error = 0;
  if (!KeyParamDataSize(param, size, error)) {
    SetLastError(error);
    return FALSE;
  }
  return Forward([&](ITcmService* s) -> DWORD {
    CComData d;
    // Exactly size bytes are read from data, a count taken from the parameter table rather than
    // from the caller.
    if (!Encode(data, size, d)) return NTE_FAIL;
    return Result(s->ComCPSetKeyParam(N(prov), N(key), param, d.GetBSTR(), flags));
  });
}

BOOL WINAPI RelayGetKeyParam(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  return Forward([&](ITcmService* s) -> DWORD {
    // This check runs inside Forward. When no broker can be activated, the call fails with
    // NTE_FAIL before length is looked at.
    if (!length) return kInvalidParameter;
    comkit::Bstr out;
    HRESULT hr = s->ComCPGetKeyParam(N(prov), N(key), param, out.Put(), flags);
    // Only S_OK goes through Reply and its size handling. Any other result leaves data and *length
    // untouched.
    return hr == S_OK ? Reply(out.Get(), data, length) : Result(hr);
  });
}

BOOL WINAPI RelaySetProvParam(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags) {
  DWORD size = 0, error = 0;
  // There is no separate null check here, because ProvParamDataSize examines data per parameter.
  if (!ProvParamDataSize(param, data, flags, size, error)) {
    SetLastError(error);
    return FALSE;
  }
  return Forward([&](ITcmService* s) -> DWORD {
    CComData d;
    if (!Encode(data, size, d)) return NTE_FAIL;
    return Result(s->ComCPSetProvParam(N(prov), param, d.GetBSTR(), flags));
  });
}

BOOL WINAPI RelayGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  return Forward([&](ITcmService* s) -> DWORD {
    if (!length) return kInvalidParameter;
    comkit::Bstr out;
    HRESULT hr = s->ComCPGetProvParam(N(prov), param, out.Put(), flags);
    return hr == S_OK ? Reply(out.Get(), data, length) : Result(hr);
  });
}

BOOL WINAPI RelaySetHashParam(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags) {
  if (!data) {
    SetLastError(kInvalidParameter);
    return FALSE;
  }
  DWORD size = 0, error = 0;
  // As with key parameters, both checks run before any broker activation.
  if (!HashParamDataSize(param, size, error)) {
    SetLastError(error);
    return FALSE;
  }
  return Forward([&](ITcmService* s) -> DWORD {
    CComData d;
    if (!Encode(data, size, d)) return NTE_FAIL;
    return Result(s->ComCPSetHashParam(N(prov), N(hash), param, d.GetBSTR(), flags));
  });
}

BOOL WINAPI RelayGetHashParam(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  return Forward([&](ITcmService* s) -> DWORD {
    if (!length) return kInvalidParameter;
    comkit::Bstr out;
    HRESULT hr = s->ComCPGetHashParam(N(prov), N(hash), param, out.Put(), flags);
    return hr == S_OK ? Reply(out.Get(), data, length) : Result(hr);
  });
}

BOOL WINAPI RelayExportKey(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY pubKey, DWORD blobType, DWORD flags, BYTE* data,
                           DWORD* length) {
  return Forward([&](ITcmService* s) -> DWORD {
    if (!length) return kInvalidParameter;
    comkit::Bstr out;
    HRESULT hr = s->ComCPExportKey(N(prov), N(key), N(pubKey), blobType, flags, out.Put());
    // ExportKey uses the same size handling. With data null, the broker still produces the whole
    // blob and only its length reaches the caller.
    return hr == S_OK ? Reply(out.Get(), data, length) : Result(hr);
  });
}

BOOL WINAPI RelayImportKey(HCRYPTPROV prov, const BYTE* data, DWORD length, HCRYPTKEY pubKey, DWORD flags,
                           HCRYPTKEY* key) {
  return Forward([&](ITcmService* s) -> DWORD {
    // Unlike the Set*Param exports, this check runs inside Forward, after activation.
    if (!data || length == 0) return kInvalidParameter;
    CComData d;
    if (!Encode(data, length, d)) return NTE_FAIL;
    ULONG k = 0;
    HRESULT hr = s->ComCPImportKey(N(prov), d.GetBSTR(), N(pubKey), flags, &k);
    if (key) *key = Visible(k);
    return Result(hr);
  });
}

BOOL WINAPI RelayEncrypt(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                         DWORD* length, DWORD bufferLength) {
  return Forward([&](ITcmService* s) {
    // bufferLength is passed so Cipher can bound the encrypted reply.
    return Cipher(s, true, prov, key, hash, final, flags, data, length, bufferLength);
  });
}

BOOL WINAPI RelayDecrypt(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                         DWORD* length) {
  // Decrypt has no buffer size argument. The 0 is never read, because Cipher checks decrypted
  // output against *length.
  return Forward([&](ITcmService* s) { return Cipher(s, false, prov, key, hash, final, flags, data, length, 0); });
}

BOOL WINAPI RelayCreateHash(HCRYPTPROV prov, ALG_ID algid, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  return Forward([&](ITcmService* s) {
    ULONG h = 0;
    HRESULT hr = s->ComCPCreateHash(N(prov), algid, N(key), flags, &h);
    // *hash is set through Visible whatever hr is, as for keys.
    if (hash) *hash = Visible(h);
    return Result(hr);
  });
}

BOOL WINAPI RelayHashData(HCRYPTPROV prov, HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
  return Forward([&](ITcmService* s) -> DWORD {
    // Zero-length data is refused rather than forwarded as an empty hash update.
    if (!data || length == 0) return kInvalidParameter;
    CComData d;
    if (!Encode(data, length, d)) return NTE_FAIL;
    return Result(s->ComCPHashData(N(prov), N(hash), d.GetBSTR(), flags));
  });
}

BOOL WINAPI RelayHashSessionKey(HCRYPTPROV prov, HCRYPTHASH hash, HCRYPTKEY key, DWORD flags) {
  return Forward([&](ITcmService* s) { return Result(s->ComCPHashSessionKey(N(prov), N(hash), N(key), flags)); });
}

BOOL WINAPI RelaySignHash(HCRYPTPROV prov, HCRYPTHASH hash, DWORD keySpec, LPCWSTR description, DWORD flags,
                          BYTE* signature, DWORD* length) {
  return Forward([&](ITcmService* s) -> DWORD {
    if (!length) return kInvalidParameter;
    comkit::Bstr d, out;
    // A null description becomes a null BSTR.
    if (!WideToBSTR(description, d)) return NTE_FAIL;
    HRESULT hr = s->ComCPSignHash(N(prov), N(hash), keySpec, d.Get(), flags, out.Put());
    // The signature is returned under the same size handling as the Get* functions.
    return hr == S_OK ? Reply(out.Get(), signature, length) : Result(hr);
  });
}

BOOL WINAPI RelayDestroyHash(HCRYPTPROV prov, HCRYPTHASH hash) {
  return Forward([&](ITcmService* s) { return Result(s->ComCPDestroyHash(N(prov), N(hash))); });
}

BOOL WINAPI RelayVerifySignature(HCRYPTPROV prov, HCRYPTHASH hash, const BYTE* signature, DWORD length,
                                 HCRYPTKEY pubKey, LPCWSTR description, DWORD flags) {
  return Forward([&](ITcmService* s) -> DWORD {
    // An absent or empty signature is refused before any encoding.
    if (!signature || length == 0) return kInvalidParameter;
    CComData sig;
    if (!Encode(signature, length, sig)) return NTE_FAIL;
    comkit::Bstr d;
    if (!WideToBSTR(description, d)) return NTE_FAIL;
    return Result(s->ComCPVerifySignature(N(prov), N(hash), sig.GetBSTR(), N(pubKey), d.Get(), flags));
  });
}

BOOL WINAPI RelayGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer) {
  return Forward([&](ITcmService* s) -> DWORD {
    // The null-buffer check applies even when length is 0.
    if (!buffer) return NTE_BAD_DATA;
    // The length is bounded before the broker is asked, by the same limit the PIN parameters use.
    if (length > bridgesvc::kMaxRandomBytes) return kInvalidParameter;
    comkit::Bstr out;
    HRESULT hr = s->ComCPGenRandom(N(prov), length, out.Put());
    if (hr != S_OK) return Result(hr);
    CComData d;
    // The reply must be exactly length bytes. A shorter or longer one gives NTE_FAIL with buffer
    // untouched, so a partial fill is never reported as success.
    if (!d.SetBase64BSTR(out.Get()) || static_cast<DWORD>(d.GetByteLength()) != length) return NTE_FAIL;
    std::memcpy(buffer, d.GetBytes(), length);
    return 0;
  });
}

BOOL WINAPI RelayGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key) {
  return Forward([&](ITcmService* s) {
    ULONG k = 0;
    HRESULT hr = s->ComCPGetUserKey(N(prov), keySpec, &k);
    // *key receives the mapped handle whatever hr is.
    if (key) *key = Visible(k);
    return Result(hr);
  });
}

}  // extern "C"

// Every export has the provider entry point's type.
namespace csp = bridgesvc::csp;
// These are compile-time checks that the listed exports have exactly the provider entry point
// types. A parameter or calling convention that drifts fails the build.
static_assert(std::is_same<decltype(&RelayAcquireContext), csp::AcquireContext>::value, "");
static_assert(std::is_same<decltype(&RelayEncrypt), csp::Encrypt>::value, "");
static_assert(std::is_same<decltype(&RelayDecrypt), csp::Decrypt>::value, "");
static_assert(std::is_same<decltype(&RelaySignHash), csp::SignHash>::value, "");
static_assert(std::is_same<decltype(&RelayVerifySignature), csp::VerifySignature>::value, "");
static_assert(std::is_same<decltype(&RelayExportKey), csp::ExportKey>::value, "");
static_assert(std::is_same<decltype(&RelayImportKey), csp::ImportKey>::value, "");
static_assert(std::is_same<decltype(&RelayGetKeyParam), csp::GetKeyParam>::value, "");
