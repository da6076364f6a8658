// CTCPAExchangeKey: the chip's SM2 key exchange for an application. CreateKeyExchange opens an
// exchange session in the chip (owner authorised) and hands out this party's ephemeral point;
// GetKeyExchange has the chip compute the shared SMS4 key from the own permanent SM2 key, the
// other party's public key, identity and ephemeral point, and hands it out as a new key object
// (an SMS4 binding key, not loaded) with the two confirmation values; ReleaseExchangeSession
// releases the chip's session. The three commands are rows on the context's chosen path
// (exchange_commands.h).
//
//   state  handle   completed  CreateKeyExchange          GetKeyExchange          ReleaseExchangeSession
//   idle   none     0          -> open                    TSP_E_NO_EXCHANGE_SESSION   TSP_E_NO_EXCHANGE_SESSION
//   open   chip's   0          TSP_E_EXCHANGE_SESSION_EXISTS  -> done on success  -> idle
//   done   chip's   1          TSP_E_EXCHANGE_SESSION_EXISTS  TSP_E_EXCHANGE_DONE -> idle
//
// The handle is kept as soon as CreateKeyExchange's answer is in, also when its reply HMAC then
// fails, so that the session can still be released. The chip holds few of them, and inside a
// transport that encrypts the core service cannot read the handle to release it for its client:
// a session the object still holds goes back when the object goes (closed by the context, on the
// path its commands take) and, when its context goes first, on that context's path before the
// context lets the core service and the transport go (IProvhubChipResourceHolder). Both are
// attempts: a release that fails is not reported. Such a give-back goes directly to the core
// service when the transport has lost step with the chip (an answer lost on the way) or refused
// to carry it. No release, explicit or not, is sent again once one may have run: the chip may
// give the number out again.
//
// The object has no policies and no attributes (ITCPAAttrib answers TSP_E_NOTIMPL); it takes no
// lock (one caller thread at a time).
#pragma once

#include <windows.h>

#include "Provhub.h"
#include "com_support.h"
#include "comkit/com_object.h"
#include "core_service_link.h"
#include "internal_interfaces.h"
#include "provhub/exchange_answer.h"
#include "provider_command.h"

namespace provhub {

class CTCPAExchangeKey final : public comkit::ComObject<CTCPAExchangeKey, ITCPAExchangeKey, ITCPAAttrib,
                                                        IProvhubLinked, IProvhubChipResourceHolder> {
 public:
  static constexpr uint32_t kNoSession = 0xFFFFFFFF;

  ~CTCPAExchangeKey();

  void* QueryAlias(REFIID riid) { return riid == IID_IDispatch ? static_cast<ITCPAExchangeKey*>(this) : nullptr; }

  PROVHUB_DUAL_DISPATCH(ITCPAExchangeKey)

  // ITCPAExchangeKey
  STDMETHODIMP CreateKeyExchange(UINT32* pulcRxSize, BYTE** prgbRxPoint) override;
  STDMETHODIMP GetKeyExchange(ITCPAKey* pPermanentKey, BYTE fExchangeTag, UINT32 ulPointSize, BYTE* rgbPoint,
                              UINT32 ulRaSize, BYTE* rgbRa, UINT32 ulRbSize, BYTE* rgbRb, UINT32 ulRxSize,
                              BYTE* rgbRx, IUnknown** ppKey, UINT32* pulSxSize, BYTE** prgbSxData,
                              UINT32* pulSySize, BYTE** prgbSyData) override;
  STDMETHODIMP ReleaseExchangeSession() override;

  // ITCPAAttrib: the object has no attributes
  STDMETHODIMP SetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib) override;
  STDMETHODIMP GetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib) override;
  STDMETHODIMP SetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttribDataSize, BYTE* rgbAttribData) override;
  STDMETHODIMP GetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttribDataSize,
                             BYTE** prgbAttribData) override;

  // IProvhubLinked
  PROVHUB_LINKED_OBJECT()

  // IProvhubChipResourceHolder: the open exchange session released on `path`.
  STDMETHODIMP GiveBackChipResources(const ProviderPath* path) override;

 private:
  // What GetKeyExchange is given, checked.
  struct PeerInputs {
    tcm::Bytes peerPublicKey, ownId, peerId, peerPoint;
  };

  uint32_t DoCreate(tcm::Bytes& rx);
  // The result key of an exchange that failed after it was made: closed through the context, the
  // caller's pointer cleared.
  void CloseResultKey(IUnknown*& key);
  uint32_t DoGet(ITCPAKey* permanentKey, uint8_t tag, const PeerInputs& peer, IUnknown*& newKey, ExchangeResult& out);
  uint32_t DoRelease();
  // The path the context chooses, with the interfaces it names held; TSP_E_INTERNAL_ERROR when
  // the object cannot reach the core service or its context has gone.
  struct HeldPath {
    comkit::ComPtr<ITCSBase> core;
    comkit::ComPtr<ITCSAuthorization> auth;
    ProviderPath path;
  };
  uint32_t ChosenPath(HeldPath& chosen) const;
  // One release of the open session on `path`, and how far it got. The object is idle again
  // once the chip let the session go or does not know it, and once the release may have run
  // unseen (its answer lost): such a release is never sent again. A refusal, or a release that
  // never ran, leaves the session the object's.
  uint32_t ReleaseOn(const ProviderPath& path, CommandReach& reach);
  // A give-back of the open session: on `path`, but directly through the core service when
  // `path` is a transport that can no longer carry commands or whose wrapper did not run it.
  uint32_t GiveBackOn(const ProviderPath& path);
  // The shared key computed by the chip into `newKey` (made by the caller from the template).
  uint32_t RunGetKeyExchange(ITCPAKey* permanentKey, uint8_t tag, const PeerInputs& peer, const tcm::Bytes& zOwn,
                             const tcm::Bytes& zPeer, IUnknown* newKey, ExchangeResult& out);

  uint32_t session_ = kNoSession;  // the chip's exchange session, host order
  bool completed_ = false;         // GetKeyExchange succeeded in the current session
  LinkedObjectState linked_;
  DualDispatch dispatch_{IID_ITCPAExchangeKey};
};

}  // namespace provhub
