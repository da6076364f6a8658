#include "exchange_object.h"

#include <objbase.h>

#include "alg/ec_operations.h"
#include "alg/sm2.h"
#include "exchange_commands.h"
#include "policy_routines.h"
#include "provhub/policy.h"
#include "provider_command.h"

namespace provhub {

namespace {

using tcm::TSP_E_EXCHANGE_DONE;
using tcm::TSP_E_EXCHANGE_SESSION_EXISTS;
using tcm::TSP_E_NO_EXCHANGE_SESSION;
using tcm::TSP_E_TRANS_AUTHFAIL;

constexpr uint32_t kTypeKey = 10;
// The result key: an SMS4 binding key that always needs its usage secret.
constexpr uint32_t kResultKeyInitFlags = 0x91;
constexpr uint32_t kAttrKeyBlob = 0x40;
constexpr uint32_t kSubKeyBlob = 8;
constexpr uint32_t kSubPublicKey = 16;
constexpr size_t kSm2PublicKeySize = 65;
constexpr size_t kZSize = 32;

// A data attribute of a provider object through its public ITCPAAttrib; its failure is returned.
uint32_t ReadData(IUnknown* object, uint32_t flag, uint32_t sub, tcm::Bytes& out) {
  comkit::ComPtr<ITCPAAttrib> attrib;
  if (FAILED(object->QueryInterface(IID_ITCPAAttrib, attrib.PutVoid())) || !attrib) return TSP_E_INTERNAL_ERROR;
  UINT32 n = 0;
  BYTE* p = nullptr;
  const HRESULT hr = attrib->GetAttribData(flag, sub, &n, &p);
  if (hr == S_OK && p) out.assign(p, p + n);
  CoTaskMemFree(p);
  return static_cast<uint32_t>(hr);
}

uint32_t WriteData(IUnknown* object, uint32_t flag, uint32_t sub, const tcm::Bytes& data) {
  comkit::ComPtr<ITCPAAttrib> attrib;
  if (FAILED(object->QueryInterface(IID_ITCPAAttrib, attrib.PutVoid())) || !attrib) return TSP_E_INTERNAL_ERROR;
  tcm::Bytes copy = data;
  return static_cast<uint32_t>(
      attrib->SetAttribData(flag, sub, static_cast<UINT32>(copy.size()), copy.empty() ? nullptr : copy.data()));
}

// The SM2 user digest Z of an identity and a 65-byte public key; TSP_E_INTERNAL_ERROR otherwise.
uint32_t UserDigest(const tcm::Bytes& id, const tcm::Bytes& publicKey, tcm::Bytes& z) {
  if (publicKey.size() != kSm2PublicKeySize) return TSP_E_INTERNAL_ERROR;
  tcm::Bytes out(kZSize);
  if (sm2_compute_z(id.data(), id.size(), publicKey.data(), publicKey.size(), out.data()) != 0)
    return TSP_E_INTERNAL_ERROR;
  z = std::move(out);
  return TSP_SUCCESS;
}

// The permanent key: loaded (else TSP_E_KEY_NOT_LOADED) and needing its usage secret (else
// TSP_E_AUTH_REQUIRED).
uint32_t CheckPermanentKey(IUnknown* key) {
  bool loaded = false;
  if (uint32_t rc = CCoreServiceLink::IsKeyLoaded(key, loaded)) return rc;
  if (!loaded) return TSP_E_KEY_NOT_LOADED;
  uint32_t usage = 0;
  if (uint32_t rc = CCoreServiceLink::GetKeyAuthUsage(key, usage)) return rc;
  return usage == 0 ? TSP_E_AUTH_REQUIRED : TSP_SUCCESS;
}

tcm::Bytes Copy(const BYTE* p, UINT32 n) { return tcm::Bytes(p, p + n); }

}  // namespace

CTCPAExchangeKey::~CTCPAExchangeKey() {
  // The chip holds only a few exchange sessions: one left open goes back on the path the context
  // chooses, while it can still be asked (a context that goes has had it given back already);
  // nothing is reported.
  if (session_ == kNoSession) return;
  try {
    HeldPath chosen;
    if (ChosenPath(chosen) == TSP_SUCCESS) (void)GiveBackOn(chosen.path);
  } catch (...) {
  }
}

// ---- CreateKeyExchange -------------------------------------------------------------------------------

STDMETHODIMP CTCPAExchangeKey::CreateKeyExchange(UINT32* pulcRxSize, BYTE** prgbRxPoint) {
  return ProviderGuard([&] {
    ClearOut(pulcRxSize, prgbRxPoint);
    if (session_ != kNoSession) return Result(TSP_E_EXCHANGE_SESSION_EXISTS);
    if (!pulcRxSize || !prgbRxPoint) return Result(TSP_E_BAD_PARAMETER);
    tcm::Bytes rx;
    if (uint32_t rc = DoCreate(rx)) return Result(rc);
    return HandOut(rx.data(), rx.size(), pulcRxSize, prgbRxPoint);
  });
}

uint32_t CTCPAExchangeKey::DoCreate(tcm::Bytes& rx) {
  CCoreServiceLink* link = linked_.Link();
  comkit::ComPtr<ITCPAContext> context;
  if (!link || !link->QueryContext(context)) return TSP_E_INTERNAL_ERROR;
  // The owner authorises: the TCM object's usage policy carries the owner secret.
  comkit::ComPtr<IUnknown> tcmObject;
  if (HRESULT hr = context->GetTCMObject(tcmObject.Put())) return static_cast<uint32_t>(hr);
  if (!tcmObject) return TSP_E_INTERNAL_ERROR;
  bool required = false;
  if (uint32_t rc = CCoreServiceLink::IsAuthorizationRequired(tcmObject.Get(), Policy::kTypeUsage, required))
    return rc;
  if (!required) return TSP_E_POLICY_NO_SECRET;
  PolicyAuthority owner(*link, tcmObject.Get());
  ReplyCheckCode checked(owner, link->IsTransportSelected() ? TSP_E_TRANS_AUTHFAIL : TSP_E_INTERNAL_ERROR);
  return RunProviderCommand(*link, CreateKeyExchangeRow(
                                       &checked,
                                       [this](uint32_t session) {
                                         session_ = session;
                                         completed_ = false;
                                       },
                                       rx));
}

// ---- GetKeyExchange ----------------------------------------------------------------------------------

STDMETHODIMP CTCPAExchangeKey::GetKeyExchange(ITCPAKey* pPermanentKey, BYTE fExchangeTag, UINT32 ulPointSize,
                                              BYTE* rgbPoint, UINT32 ulRaSize, BYTE* rgbRa, UINT32 ulRbSize,
                                              BYTE* rgbRb, UINT32 ulRxSize, BYTE* rgbRx, IUnknown** ppKey,
                                              UINT32* pulSxSize, BYTE** prgbSxData, UINT32* pulSySize,
                                              BYTE** prgbSyData) {
  return ProviderGuard([&] {
    ClearOut(pulSxSize, prgbSxData);
    ClearOut(pulSySize, prgbSyData);
    if (session_ == kNoSession) return Result(TSP_E_NO_EXCHANGE_SESSION);
    if (completed_) return Result(TSP_E_EXCHANGE_DONE);
    if (!pPermanentKey || !rgbPoint || !rgbRx || !rgbRa || !rgbRb || !ppKey || !pulSxSize || !prgbSxData ||
        !pulSySize || !prgbSyData)
      return Result(TSP_E_BAD_PARAMETER);
    // Nothing longer than a wrapped command can carry is copied.
    if (ulPointSize > kMaxWrappedParams || ulRaSize > kMaxWrappedParams || ulRbSize > kMaxWrappedParams ||
        ulRxSize > kMaxWrappedParams)
      return Result(TSP_E_BAD_PARAMETER);
    const PeerInputs peer{Copy(rgbPoint, ulPointSize), Copy(rgbRa, ulRaSize), Copy(rgbRb, ulRbSize),
                          Copy(rgbRx, ulRxSize)};
    ExchangeResult result;
    if (uint32_t rc = DoGet(pPermanentKey, fExchangeTag, peer, *ppKey, result)) return Result(rc);
    // The exchange counts as done only once its outputs are the caller's: a copy that fails
    // closes the result key and hands nothing out.
    HRESULT hr = HandOut(result.sx.data(), result.sx.size(), pulSxSize, prgbSxData);
    if (hr == S_OK) {
      hr = HandOut(result.sy.data(), result.sy.size(), pulSySize, prgbSyData);
      if (hr != S_OK) {
        CoTaskMemFree(*prgbSxData);
        ClearOut(pulSxSize, prgbSxData);
      }
    }
    if (hr != S_OK) {
      CloseResultKey(*ppKey);
      return hr;
    }
    completed_ = true;
    return S_OK;
  });
}

// `newKey` is the caller's in/out pointer: replaced (what stood there released) only once the
// result key is made, and cleared again when the exchange then fails.
void CTCPAExchangeKey::CloseResultKey(IUnknown*& key) {
  comkit::ComPtr<ITCPAContext> context;
  CCoreServiceLink* link = linked_.Link();
  if (key && link && link->QueryContext(context)) {
    // Closing destroys the object whatever references are still held: the caller's goes with it.
    (void)context->CloseObject(key);
  } else if (key) {
    key->Release();
  }
  key = nullptr;
}

uint32_t CTCPAExchangeKey::DoGet(ITCPAKey* permanentKey, uint8_t tag, const PeerInputs& peer, IUnknown*& newKey,
                                 ExchangeResult& out) {
  if (uint32_t rc = CheckPermanentKey(permanentKey)) return rc;
  tcm::Bytes ownPublicKey;
  if (uint32_t rc = ReadData(permanentKey, kAttrKeyBlob, kSubPublicKey, ownPublicKey)) return rc;
  if (sm2_init_curve() != 0) return TSP_E_INTERNAL_ERROR;
  tcm::Bytes zOwn, zPeer;
  if (uint32_t rc = UserDigest(peer.ownId, ownPublicKey, zOwn)) return rc;
  if (uint32_t rc = UserDigest(peer.peerId, peer.peerPublicKey, zPeer)) return rc;

  CCoreServiceLink* link = linked_.Link();
  comkit::ComPtr<ITCPAContext> context;
  if (!link || !link->QueryContext(context)) return TSP_E_INTERNAL_ERROR;
  if (newKey) {
    newKey->Release();
    newKey = nullptr;
  }
  comkit::ComPtr<IUnknown> created;
  if (HRESULT hr = context->CreateObject(kTypeKey, kResultKeyInitFlags, created.Put())) return static_cast<uint32_t>(hr);
  if (!created) return TSP_E_INTERNAL_ERROR;
  const uint32_t rc = RunGetKeyExchange(permanentKey, tag, peer, zOwn, zPeer, created.Get(), out);
  if (rc != TSP_SUCCESS) {
    // Closing destroys the object whatever references are still held: ours goes with it.
    (void)context->CloseObject(created.Detach());
    return rc;
  }
  newKey = created.Detach();
  return TSP_SUCCESS;
}

uint32_t CTCPAExchangeKey::RunGetKeyExchange(ITCPAKey* permanentKey, uint8_t tag, const PeerInputs& peer,
                                             const tcm::Bytes& zOwn, const tcm::Bytes& zPeer, IUnknown* newKey,
                                             ExchangeResult& out) {
  CCoreServiceLink* link = linked_.Link();
  if (!link) return TSP_E_INTERNAL_ERROR;
  KeyExchangeInputs in;
  if (!CCoreServiceLink::GetKeyHandle(permanentKey, in.permanentKey)) return TSP_E_INTERNAL_ERROR;
  if (uint32_t rc = ReadData(newKey, kAttrKeyBlob, kSubKeyBlob, in.keyTemplate)) return rc;
  in.session = session_;
  in.tag = tag;
  in.peerPublicKey = peer.peerPublicKey;
  in.zOwn = zOwn;
  in.zPeer = zPeer;
  in.peerPoint = peer.peerPoint;
  // The result key's usage secret, under the pad of the session on the permanent key.
  const CCoreServiceLink& l = *link;
  IUnknown* entity = permanentKey;
  SessionFillFn secret = [&l, entity, newKey](const ApSessionState& s, uint8_t* to, size_t size) -> uint32_t {
    if (size != kSecretSize) return TSP_E_INTERNAL_ERROR;
    Secret32 migration;  // the second output is not sent
    return PolicyRoutines::EncryptAuthXor(l, entity, newKey, 1, kSecretSize, s.CallerNonce().nonce,
                                          s.TcmNonce().nonce, s.Record().Sequence, kSecretSize, to, migration.data());
  };
  PolicyAuthority keyAuthority(*link, permanentKey);
  ExchangeResult got;
  if (uint32_t rc = RunProviderCommand(*link, GetKeyExchangeRow(in, &keyAuthority, std::move(secret), got))) return rc;
  // The chip's blob of the shared key; the key object is not loaded.
  if (uint32_t rc = WriteData(newKey, kAttrKeyBlob, kSubKeyBlob, got.keyBlob)) return rc;
  out = std::move(got);
  return TSP_SUCCESS;
}

// ---- ReleaseExchangeSession -----------------------------------------------------------------------------

STDMETHODIMP CTCPAExchangeKey::ReleaseExchangeSession() {
  return ProviderGuard([&] { return Result(DoRelease()); });
}

uint32_t CTCPAExchangeKey::DoRelease() {
  if (session_ == kNoSession) return TSP_E_NO_EXCHANGE_SESSION;
  HeldPath chosen;
  if (uint32_t rc = ChosenPath(chosen)) return rc;
  CommandReach reach = CommandReach::NotSent;
  return ReleaseOn(chosen.path, reach);
}

uint32_t CTCPAExchangeKey::ChosenPath(HeldPath& chosen) const {
  const CCoreServiceLink* link = linked_.Link();
  return link ? ChooseCommandPath(*link, chosen.core, chosen.auth, chosen.path) : TSP_E_INTERNAL_ERROR;
}

uint32_t CTCPAExchangeKey::ReleaseOn(const ProviderPath& path, CommandReach& reach) {
  const uint32_t rc = RunCommand(ReleaseExchangeSessionRow(session_), path, &reach);
  // The number stays the object's only while the chip certainly still holds it for the object: a
  // release that may have run unseen is never sent again, for by then the chip may have given the
  // number to another client's exchange.
  const bool gone = rc == TSP_SUCCESS || reach == CommandReach::MayHaveRun ||
                    (reach == CommandReach::Answered && rc == tcm::TCM_BAD_HANDLE);
  if (gone) {
    session_ = kNoSession;
    completed_ = false;
  }
  return rc;
}

uint32_t CTCPAExchangeKey::GiveBackOn(const ProviderPath& path) {
  CommandReach reach = CommandReach::NotSent;
  if (path.transport && path.transport->InStep()) {
    const uint32_t rc = ReleaseOn(path, reach);
    if (reach != CommandReach::NotSent) return rc;
  }
  // A transport that can no longer carry commands, or whose wrapper did not run the release: the
  // chip takes the release directly as well (it needs no session).
  ProviderPath direct = path;
  direct.transport = nullptr;
  return ReleaseOn(direct, reach);
}

// ---- IProvhubChipResourceHolder ----------------------------------------------------------------------

STDMETHODIMP CTCPAExchangeKey::GiveBackChipResources(const ProviderPath* path) {
  return ProviderGuard([&] {
    if (!path) return Result(TSP_E_BAD_PARAMETER);
    return Result(session_ == kNoSession ? TSP_SUCCESS : GiveBackOn(*path));
  });
}

// ---- ITCPAAttrib: the object has no attributes -----------------------------------------------------

STDMETHODIMP CTCPAExchangeKey::SetAttribUint32(UINT32, UINT32, UINT32) { return Result(TSP_E_NOTIMPL); }
STDMETHODIMP CTCPAExchangeKey::GetAttribUint32(UINT32, UINT32, UINT32*) { return Result(TSP_E_NOTIMPL); }
STDMETHODIMP CTCPAExchangeKey::SetAttribData(UINT32, UINT32, UINT32, BYTE*) { return Result(TSP_E_NOTIMPL); }
STDMETHODIMP CTCPAExchangeKey::GetAttribData(UINT32, UINT32, UINT32*, BYTE**) { return Result(TSP_E_NOTIMPL); }

}  // namespace provhub
