// An application's routine for new secrets (a usage policy's callback of kind 0x100), written with
// the simulator's OpenSSL SM3 and HMAC: it encrypts for the session the secret the test chose, not
// the one the holder carries, so that the secret the chip then holds shows whose bytes were sent.
#pragma once

#include <objbase.h>
#include <windows.h>

#include "Provhub.h"
#include "comkit/com_ptr.h"
#include "crypto.h"
#include "internal_interfaces.h"
#include "tcm/bytes.h"
#include "tcm/result_codes.h"

namespace provhubtest {

struct NewSecretRoutine {
  static constexpr UINT32 kAppData = 0x5EC0DE;
  tcm::Bytes entitySecret;  // the secret of the object whose session carries the command
  tcm::Bytes chosen;        // the new usage secret the routine sends
  int calls = 0;
  UINT32 flag = 0xFFFFFFFF;
  IUnknown* holder = nullptr;

  // The routine the callback runs (one at a time: the callback has only 32 bits of its own).
  static NewSecretRoutine*& Current() {
    static NewSecretRoutine* current = nullptr;
    return current;
  }

  static UINT32 __cdecl Callback(UINT32 appData, IUnknown*, IUnknown* holder, UINT32 flag, UINT32 nonceSize,
                                 const BYTE* callerNonce, const BYTE* tcmNonce, UINT32 sequence, UINT32 size,
                                 BYTE* out1, BYTE* out2) {
    NewSecretRoutine* r = Current();
    if (!r || appData != kAppData || nonceSize != 32 || size != 32 || !callerNonce || !tcmNonce || !out1 || !out2)
      return tcm::TSP_E_BAD_PARAMETER;
    ++r->calls;
    r->flag = flag;
    r->holder = holder;
    tcm::Bytes nonces(callerNonce, callerNonce + 32);
    nonces.insert(nonces.end(), tcmNonce, tcmNonce + 32);
    tcm::Bytes shared = tcmsim::crypto::hmacSm3(r->entitySecret, nonces);
    shared.insert(shared.end(), {uint8_t(sequence >> 24), uint8_t(sequence >> 16), uint8_t(sequence >> 8),
                                 uint8_t(sequence)});
    const tcm::Bytes pad = tcmsim::crypto::sm3(shared);
    for (size_t i = 0; i < 32; ++i) {
      out1[i] = uint8_t(r->chosen[i] ^ pad[i]);
      out2[i] = pad[i];  // a migration secret of zeros
    }
    return 0;
  }

  // A usage policy of the context for `object`: `secret` (which still keys the object's sessions)
  // kept, the mode switched to callbacks, this routine as the kind-0x100 callback.
  static HRESULT Install(ITCPAContext* ctx, IUnknown* object, const tcm::Bytes& secret) {
    comkit::ComPtr<IUnknown> created;
    if (HRESULT hr = ctx->CreateObject(1, 1, created.Put())) return hr;
    comkit::ComPtr<ITCPAPolicy> policy;
    comkit::ComPtr<IProvhubPolicyCallbacks> callbacks;
    if (created.As(policy) != S_OK || created.As(callbacks) != S_OK) return E_NOINTERFACE;
    tcm::Bytes s = secret;
    if (HRESULT hr = policy->SetSecret(0x1000, 32, s.data())) return hr;
    if (HRESULT hr = policy->SetSecret(0x2800, 0, nullptr)) return hr;
    if (HRESULT hr = callbacks->SetCallback(0x100, kAppData, reinterpret_cast<UINT_PTR>(&Callback))) return hr;
    return policy->AssignToObject(object);
  }
};

}  // namespace provhubtest
