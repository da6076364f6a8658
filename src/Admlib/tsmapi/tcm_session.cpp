// The session helpers and string conversions shared by the management and backup libraries.
#include "admlib/tcm_session.h"

#include <cstring>
#include <cwchar>
#include <limits>
#include <new>

#include "tcm/bytes.h"

namespace admlib {

namespace {

constexpr UINT32 kCapProperty = 19;      // Tspi_TCM_GetCapability area of the chip's properties
constexpr UINT32 kPropertyOwner = 22;    // the owner property (first answer byte 1: owned)
constexpr UINT32 kStatusDisabled = 3;    // permanent disable flag
constexpr UINT32 kStatusPermanentlyDeactivated = 16;
constexpr UINT32 kStatusTemporarilyDeactivated = 17;

// The status flags that each make the chip unusable.
constexpr UINT32 kBlockingFlags[] = {kStatusDisabled, kStatusTemporarilyDeactivated, kStatusPermanentlyDeactivated};

// Keeps the 32 bits of a Tspi result as a LONG. For example, 0x3126 passes unchanged and
// kTsmNoEntry (0xFFFFFFFF) reads as -1.
LONG Code(TSM_RESULT r) { return static_cast<LONG>(r); }

// The Win32 conversion calls take int counts, so longer inputs are refused here rather than cut by
// the cast.
constexpr std::size_t kMaxConvertible = static_cast<std::size_t>(std::numeric_limits<int>::max());

}  // namespace

// ---- secrets and text ------------------------------------------------------------------------

void SecretBytes::Assign(const BYTE* data, std::size_t size) {
  // Resize wipes the old bytes first. The copy is skipped for size 0, so null data with size 0 is
  // accepted.
  Resize(size);
  if (size) std::memcpy(bytes_.data(), data, size);
}

void SecretBytes::Resize(std::size_t size) {
  Wipe();
  bytes_.assign(size, 0);
}

void SecretBytes::Wipe() {
  // The bytes are overwritten before clear, so the released storage does not keep the secret.
  if (!bytes_.empty()) tcm::secureWipe(bytes_.data(), bytes_.size());
  bytes_.clear();
}

LONG WideToAnsi(const wchar_t* text, std::size_t units, SecretBytes& out) {
  out.Wipe();
  if (!text || units == 0 || units > kMaxConvertible) return MGI_E_BAD_PARAMETER;
  const int n = static_cast<int>(units);
  // The first call, with no buffer, only measures the needed byte count. The second call fills the
  // buffer of that size.
  const int size = WideCharToMultiByte(CP_ACP, 0, text, n, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return MGI_E_BAD_PARAMETER;
  // Resize can throw bad_alloc; it is caught here and becomes -103 instead of leaving the
  // function.
  try {
    out.Resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return MGI_E_BAD_PARAMETER;
  }
  const int written =
      WideCharToMultiByte(CP_ACP, 0, text, n, reinterpret_cast<char*>(out.Data()), size, nullptr, nullptr);
  // A count outside 1..size counts as a failure, and the partly written secret is wiped.
  if (written <= 0 || written > size) {
    out.Wipe();
    return MGI_E_BAD_PARAMETER;
  }
  // The bytes go through a temporary because Assign wipes its target before copying, which would
  // destroy the source if the source were out itself. The temporary is wiped in turn when it goes
  // out of scope.
  if (written < size) {
    SecretBytes exact;
    exact.Assign(out.Data(), static_cast<std::size_t>(written));
    out.Assign(exact.Data(), exact.Size());
  }
  return MGI_SUCCESS;
}

// wcslen excludes the terminator. For example, L"owner" is 5 units, which gives 5 bytes in a
// single-byte code page.
LONG PasswordToAnsi(const wchar_t* password, SecretBytes& out) {
  out.Wipe();
  if (!password || !*password) return MGI_E_BAD_PARAMETER;
  return WideToAnsi(password, std::wcslen(password), out);
}

LONG AnsiToWide(const char* text, std::size_t bytes, std::wstring& out) {
  out.clear();
  if (!text || bytes == 0 || bytes > kMaxConvertible) return MGI_E_BAD_PARAMETER;
  const int n = static_cast<int>(bytes);
  const int units = MultiByteToWideChar(CP_ACP, 0, text, n, nullptr, 0);
  if (units <= 0) return MGI_E_BAD_PARAMETER;
  try {
    out.assign(static_cast<std::size_t>(units), L'\0');
  } catch (const std::bad_alloc&) {
    return MGI_E_BAD_PARAMETER;
  }
  // &out[0] is valid here because units is at least 1.
  const int written = MultiByteToWideChar(CP_ACP, 0, text, n, &out[0], units);
  if (written <= 0 || written > units) {
    out.clear();
    return MGI_E_BAD_PARAMETER;
  }
  out.resize(static_cast<std::size_t>(written));
  return MGI_SUCCESS;
}

// ---- session ---------------------------------------------------------------------------------

LONG TcmSession::Open(bool withTcmObject) {
  // Closing first means that reopening a session releases the previous context and TCM object.
  Close();
  if (TSM_RESULT r = api_.Tspi_Context_Create(&context_)) {
    context_ = 0;  // nothing was made that could be closed
    return Code(r);
  }
  // On a failed connect, context_ is kept so that Close or the destructor still closes it.
  if (TSM_RESULT r = api_.Tspi_Context_Connect(context_, nullptr)) return Code(r);
  if (withTcmObject) {
    // tcm_ is reset on failure so that Close does not try to close a handle the call did not make.
    if (TSM_RESULT r = api_.Tspi_Context_GetTCMObject(context_, &tcm_)) {
      tcm_ = 0;
      return Code(r);
    }
  }
  return MGI_SUCCESS;
}

void TcmSession::Close() {
  if (context_) {
    // The TCM object is closed before the context it was obtained from.
    if (tcm_) api_.Tspi_Context_CloseObject(context_, tcm_);
    api_.Tspi_Context_Close(context_);
  }
  context_ = 0;
  tcm_ = 0;
}

void TspiMemory::Free() {
  // Needs the context that handed out the memory. A TspiMemory must therefore be freed before its
  // session closes, which holds when it is declared after the session.
  if (data_) session_.Api().Tspi_Context_FreeMemory(session_.Context(), data_);
  data_ = nullptr;
  size_ = 0;
}

LONG TspiObject::Create(UINT32 type, UINT32 initFlags) {
  // Out() closes any previously held object first. On failure the handle is reset so that Close
  // skips it.
  TSM_RESULT r = session_.Api().Tspi_Context_CreateObject(session_.Context(), type, initFlags, Out());
  if (r) handle_ = 0;
  return Code(r);
}

void TspiObject::Close() {
  if (handle_) session_.Api().Tspi_Context_CloseObject(session_.Context(), handle_);
  handle_ = 0;
}

LONG PolicySecret::SetOnObject(TSM_HOBJECT object, UINT32 mode, const SecretBytes& secret) {
  Flush();
  TSM_HPOLICY policy = 0;
  // When the policy lookup fails, no policy is recorded and nothing is flushed later.
  if (TSM_RESULT r = session_.Api().Tspi_GetPolicyObject(object, kPolicyUsage, &policy)) return Code(r);
  return SetOnPolicy(policy, mode, secret);
}

LONG PolicySecret::SetOnPolicy(TSM_HPOLICY policy, UINT32 mode, const SecretBytes& secret) {
  Flush();
  policy_ = policy;  // flushed whatever SetSecret did
  return Code(session_.Api().Tspi_Policy_SetSecret(policy, mode, secret.Size(), const_cast<BYTE*>(secret.Data())));
}

void PolicySecret::Flush() {
  if (policy_) session_.Api().Tspi_Policy_FlushSecret(policy_);
  policy_ = 0;
}

// ---- queries ---------------------------------------------------------------------------------

LONG IsOwnerInstalled(TcmSession& session, UINT32& owned) {
  UINT32 property = kPropertyOwner;
  TspiMemory answer(session);
  // The property number is sent as the 4 bytes of a UINT32 in host byte order.
  TSM_RESULT r = session.Api().Tspi_TCM_GetCapability(session.Tcm(), kCapProperty, sizeof property,
                                                       reinterpret_cast<BYTE*>(&property), answer.SizeOut(),
                                                       answer.DataOut());
  if (r) return Code(r);
  // An empty answer, or a first byte other than 1, reads as not owned.
  owned = answer.Size() >= 1 && answer.Data()[0] == 1 ? 1 : 0;
  return MGI_SUCCESS;
}

LONG IsTcmEnabled(TcmSession& session, UINT32& enabled) {
  bool blocked = false;
  // All three flags are queried. The first failing query returns its code and leaves `enabled`
  // untouched.
  for (UINT32 flag : kBlockingFlags) {
    BOOL state = FALSE;
    if (TSM_RESULT r = session.Api().Tspi_TCM_GetStatus(session.Tcm(), flag, &state)) return Code(r);
    // Only a state of exactly 1 counts as set.
    if (state == 1) blocked = true;
  }
  // For example, flags disabled 0, temporarily deactivated 1 and permanently deactivated 0 give
  // enabled 0.
  enabled = blocked ? 0 : 1;
  return MGI_SUCCESS;
}

}  // namespace admlib
