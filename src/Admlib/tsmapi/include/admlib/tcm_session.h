// What every management and backup entry point does around its chip work: a Tspi context
// opened and connected for the one call (with the TCM object when asked), closed on every path;
// the enabled and owner queries; passwords turned from UTF-16 into the ANSI code page bytes the
// provider hashes; Tspi memory and objects released by scope; the owner secret flushed by scope.
#pragma once

#include <windows.h>

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "admlib/mgi_codes.h"
#include "admlib/tsm_api.h"

namespace admlib {

// Tspi values used by the helpers and the libraries.
constexpr UINT32 kObjectPolicy = 1;
constexpr UINT32 kObjectHash = 5;
constexpr UINT32 kObjectKey = 10;
constexpr UINT32 kPolicyUsage = 1;
constexpr UINT32 kPolicyMigration = 2;
constexpr UINT32 kSecretModePlain = 0x1800;  // text, hashed by the provider
constexpr UINT32 kSecretModeValue = 0x1000;  // a 32-byte value used as it is

// Runs an entry point's body: nothing thrown leaves a library's C entry point (each module has a
// C++ runtime of its own, and an exception crossing into the caller could end its process). An
// allocation failure, or anything else that escapes, becomes -103.
template <typename Body>
LONG Guard(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return MGI_E_BAD_PARAMETER;
  } catch (...) {
    return MGI_E_BAD_PARAMETER;
  }
}

// Bytes that hold a secret: wiped when they are freed or replaced.
class SecretBytes {
 public:
  SecretBytes() = default;
  ~SecretBytes() { Wipe(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  void Assign(const BYTE* data, std::size_t size);
  void Resize(std::size_t size);  // the old contents are wiped, the new ones zero
  void Wipe();
  BYTE* Data() { return bytes_.data(); }
  const BYTE* Data() const { return bytes_.data(); }
  UINT32 Size() const { return static_cast<UINT32>(bytes_.size()); }
  bool Empty() const { return bytes_.empty(); }

 private:
  std::vector<BYTE> bytes_;
};

// `units` UTF-16 code units of `text` in the ANSI code page, without terminator. -103 when the
// text is null, `units` is 0 or the conversion fails.
LONG WideToAnsi(const wchar_t* text, std::size_t units, SecretBytes& out);
// A zero-terminated UTF-16 password as ANSI bytes without terminator; null or empty gives -103.
LONG PasswordToAnsi(const wchar_t* password, SecretBytes& out);
// `bytes` ANSI bytes of `text` in UTF-16; -103 when the text is null, `bytes` is 0 or the
// conversion fails.
LONG AnsiToWide(const char* text, std::size_t bytes, std::wstring& out);

// A Tspi context with, when asked, the TCM object; closed by Close or the destructor.
class TcmSession {
 public:
  explicit TcmSession(CTsmApi& api = TsmApi()) : api_(api) {}
  ~TcmSession() { Close(); }
  TcmSession(const TcmSession&) = delete;
  TcmSession& operator=(const TcmSession&) = delete;

  // Creates and connects a context to this machine's core service and, with `withTcmObject`,
  // gets its TCM object. The first failure is returned; what was made is kept for Close.
  LONG Open(bool withTcmObject);
  // Closes the TCM object and the context (results ignored); both handles become 0.
  void Close();

  CTsmApi& Api() const { return api_; }
  TSM_HCONTEXT Context() const { return context_; }
  TSM_HTCM Tcm() const { return tcm_; }

 private:
  CTsmApi& api_;
  TSM_HCONTEXT context_ = 0;
  TSM_HTCM tcm_ = 0;
};

// Memory handed out by the Tspi layer, freed with Tspi_Context_FreeMemory at the end of scope.
class TspiMemory {
 public:
  explicit TspiMemory(TcmSession& session) : session_(session) {}
  ~TspiMemory() { Free(); }
  TspiMemory(const TspiMemory&) = delete;
  TspiMemory& operator=(const TspiMemory&) = delete;

  // For an output pair of a Tspi call; frees what was held.
  UINT32* SizeOut() {
    Free();
    return &size_;
  }
  BYTE** DataOut() { return &data_; }
  const BYTE* Data() const { return data_; }
  // The size, 0 when no buffer came back.
  UINT32 Size() const { return data_ ? size_ : 0; }
  void Free();

 private:
  TcmSession& session_;
  BYTE* data_ = nullptr;
  UINT32 size_ = 0;
};

// An object of the session's context, closed with Tspi_Context_CloseObject at the end of scope.
class TspiObject {
 public:
  explicit TspiObject(TcmSession& session) : session_(session) {}
  ~TspiObject() { Close(); }
  TspiObject(const TspiObject&) = delete;
  TspiObject& operator=(const TspiObject&) = delete;

  // Tspi_Context_CreateObject into this holder.
  LONG Create(UINT32 type, UINT32 initFlags);
  TSM_HOBJECT* Out() {
    Close();
    return &handle_;
  }
  TSM_HOBJECT Get() const { return handle_; }
  void Close();

 private:
  TcmSession& session_;
  TSM_HOBJECT handle_ = 0;
};

// A secret set on an object's usage policy, flushed from that policy at the end of scope (also
// when setting it failed half-way).
class PolicySecret {
 public:
  explicit PolicySecret(TcmSession& session) : session_(session) {}
  ~PolicySecret() { Flush(); }
  PolicySecret(const PolicySecret&) = delete;
  PolicySecret& operator=(const PolicySecret&) = delete;

  // Tspi_GetPolicyObject(object, usage) and Tspi_Policy_SetSecret(it, mode, secret).
  LONG SetOnObject(TSM_HOBJECT object, UINT32 mode, const SecretBytes& secret);
  // Tspi_Policy_SetSecret on a policy the caller holds.
  LONG SetOnPolicy(TSM_HPOLICY policy, UINT32 mode, const SecretBytes& secret);
  void Flush();

 private:
  TcmSession& session_;
  TSM_HPOLICY policy_ = 0;
};

// The owner property: `owned` 1 when the chip reports an owner, else 0.
LONG IsOwnerInstalled(TcmSession& session, UINT32& owned);
// `enabled` 1 when the chip is neither disabled nor deactivated, permanently or for the time
// being, else 0.
LONG IsTcmEnabled(TcmSession& session, UINT32& enabled);

}  // namespace admlib
