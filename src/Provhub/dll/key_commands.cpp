/*
 * Builds the ProviderRows for key commands. Each row lists its fields in wire order: handles, raw
 * or sized data, 16/32-bit values, secret slots filled by SessionFill, and sessions. Its Call
 * lambda runs the same command through the core service's direct API, using call.keys, call.auth
 * and call.params. Its Read lambda parses the answer into outputs the caller passes by reference,
 * so those outputs must outlive the row's run. Rows other than ChangeAuthRow and
 * ChangeAuthOwnerRow add a key session only when an authority is given.
 */
#include "key_commands.h"

#include <cstring>

#include "provhub/provider_codes.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"
#include "key_state.h"

namespace provhub {

namespace {

constexpr uint16_t kProtocolAp = 4;  // the new secret is XORed with the AP session's pad
// The size of each secret field in the params. The offsets in the direct calls below are built
// from it.
constexpr size_t kAuthSize = 32;

template <typename I>
bool Ask(ITCSBase& core, comkit::ComPtr<I>& out) {
  return comkit::ComPtr<ITCSBase>(&core).As(out) == S_OK;
}

// The caller must make sure `params` holds at least offset + 32 bytes.
TCM_AUTHDATA AuthDataAt(const tcm::Bytes& params, size_t offset) {
  TCM_AUTHDATA a{};
  std::memcpy(a.authdata, params.data() + offset, kAuthSize);
  return a;
}

// The key session rows share: on `handle`, when there is an authority.
void KeySession(ProviderRow& row, uint32_t handle, SessionAuthority* auth) {
  if (auth) row.Session(KeyEntity(handle), auth);
}

// Takes every remaining byte. `out` is replaced only when the read succeeds.
uint32_t ReadRest(tcm::Reader& r, tcm::Bytes& out) {
  tcm::Bytes got;
  if (!r.bytes(got, r.remaining())) return TSP_E_INTERNAL_ERROR;
  out = std::move(got);
  return TSP_SUCCESS;
}

}  // namespace

ProviderRow LoadKeyRow(uint32_t parent, const tcm::Bytes& blob, SessionAuthority* parentAuth, uint32_t& loaded,
                       std::vector<uint32_t>& arrived) {
  ProviderRow c(tcm::TCM_ORD_LoadKey);
  // Every non-zero handle the answer brings is recorded in `arrived`, whether or not the Read
  // below accepts the answer.
  c.Arrived([&arrived](const std::vector<uint32_t>& handles) {
    for (uint32_t h : handles)
      if (h != 0) arrived.push_back(h);
  });
  c.Key(parent).Raw(blob.data(), blob.size());
  KeySession(c, parent, parentAuth);
  c.Call([](ITCSBase& core, DirectCall& call) -> uint32_t {
     comkit::ComPtr<ITCSKey> keys;
     if (!Ask(core, keys)) return TSP_E_INTERNAL_ERROR;
     // Key handles travel in call.keys, so the params here are the blob alone.
     tcm::Bytes b = call.params;
     UINT32 handle = 0;
     HRESULT hr = keys->Tcsip_LoadKeyByBlob(call.keys[0], static_cast<UINT32>(b.size()), b.data(), call.auth[0], &handle);
     if (hr == S_OK) call.handles.push_back(handle);
     return static_cast<uint32_t>(hr);
   })
      .Read([&loaded](tcm::Reader&, const CommandAnswer& a) {
        // Exactly one non-zero handle is required; zero, several or a null handle fail.
        if (a.handles.size() != 1 || a.handles[0] == 0) return TSP_E_INTERNAL_ERROR;
        loaded = a.handles[0];
        return TSP_SUCCESS;
      });
  return c;
}

ProviderRow CreateWrapKeyRow(uint32_t ordinal, uint32_t parent, SessionAuthority* parentAuth, SessionFillFn secrets,
                             const tcm::Bytes& key, tcm::Bytes& newBlob) {
  ProviderRow c(ordinal);
  const bool wrap = ordinal == tcm::TCM_ORD_WrapKey;
  // The params start with 64 bytes filled from `secrets`, followed by the key record.
  c.Key(parent).SessionFill(0, 2 * kAuthSize, std::move(secrets)).Raw(key.data(), key.size());
  KeySession(c, parent, parentAuth);
  c.Call([wrap](ITCSBase& core, DirectCall& call) -> uint32_t {
     comkit::ComPtr<ITCSKey> keys;
     if (!Ask(core, keys)) return TSP_E_INTERNAL_ERROR;
     // Usage secret at offset 0, migration secret at 32, and the key record from 64 to the end.
     const TCM_AUTHDATA usage = AuthDataAt(call.params, 0), migration = AuthDataAt(call.params, kAuthSize);
     tcm::Bytes k(call.params.begin() + 2 * kAuthSize, call.params.end());
     detail::TaskOutput out;
     const UINT32 n = static_cast<UINT32>(k.size());
     HRESULT hr = wrap ? keys->Tcsip_WrapKey(call.keys[0], usage, migration, n, k.data(), call.auth[0], &out.size,
                                             &out.data)
                       : keys->Tcsip_CreateWrapKey(call.keys[0], usage, migration, n, k.data(), call.auth[0],
                                                   &out.size, &out.data);
     tcm::secureWipe(k.data(), k.size());  // a wrapped key's plain store record
     if (hr == S_OK) call.outputs.bytes(out.data, out.size);
     return static_cast<uint32_t>(hr);
   })
      .Read([&newBlob](tcm::Reader& r, const CommandAnswer&) { return ReadRest(r, newBlob); });
  return c;
}

ProviderRow CertifyKeyRow(uint32_t ordinal, uint32_t certifier, uint32_t key, const uint8_t antiReplay[32],
                          SessionAuthority* certAuth, SessionAuthority* keyAuth, tcm::Bytes& info,
                          tcm::Bytes& signature) {
  ProviderRow c(ordinal);
  // `second` selects CertifyKey2, which changes the handle order, the session order and the API
  // called.
  const bool second = ordinal == tcm::TCM_ORD_CertifyKey2;
  TCM_NONCE nonce{};
  std::memcpy(nonce.nonce, antiReplay, sizeof nonce.nonce);
  // CertifyKey names the certifier first, CertifyKey2 the key first; sessions in the same order.
  if (second) {
    c.Key(key).Key(certifier).Raw(nonce.nonce, sizeof nonce.nonce);
    KeySession(c, key, keyAuth);
    KeySession(c, certifier, certAuth);
  } else {
    c.Key(certifier).Key(key).Raw(nonce.nonce, sizeof nonce.nonce);
    KeySession(c, certifier, certAuth);
    KeySession(c, key, keyAuth);
  }
  // Which of the direct call's records belongs to which key.
  const int certSlot = !certAuth ? -1 : second ? (keyAuth ? 1 : 0) : 0;
  const int keySlot = !keyAuth ? -1 : second ? 0 : (certAuth ? 1 : 0);
  c.Call([second, nonce, certSlot, keySlot](ITCSBase& core, DirectCall& call) -> uint32_t {
     comkit::ComPtr<ITCSKey> keys;
     if (!Ask(core, keys)) return TSP_E_INTERNAL_ERROR;
     tdTCM_AUTH* cert = certSlot < 0 ? nullptr : call.auth[certSlot];
     tdTCM_AUTH* k = keySlot < 0 ? nullptr : call.auth[keySlot];
     detail::TaskOutput infoOut, sigOut;
     // call.keys follows the Key() order, so for CertifyKey2 keys[0] is the certified key.
     HRESULT hr = second ? keys->Tcsip_CertifyKey2(call.keys[0], call.keys[1], nonce, k, cert, &infoOut.size,
                                                   &infoOut.data, &sigOut.size, &sigOut.data)
                         : keys->Tcsip_CertifyKey(call.keys[0], call.keys[1], nonce, cert, k, &infoOut.size,
                                                  &infoOut.data, &sigOut.size, &sigOut.data);
     if (hr == S_OK) call.outputs.bytes(infoOut.data, infoOut.size).sized32(sigOut.data, sigOut.size);
     return static_cast<uint32_t>(hr);
   })
      .Read([&info, &signature](tcm::Reader& r, const CommandAnswer& a) {
        // The info record's length is measured from the whole answer; 0 means it could not be
        // measured and the answer is refused.
        const size_t n = CertifyInfoSize(a.output, a.size);
        tcm::Bytes i, s;
        if (n == 0 || !r.bytes(i, n) || !r.sized32(s)) return TSP_E_INTERNAL_ERROR;
        // Both outputs are replaced only after the info record and the signature have both been
        // read.
        info = std::move(i);
        signature = std::move(s);
        return TSP_SUCCESS;
      });
  return c;
}

ProviderRow GetPubKeyRow(uint32_t key, SessionAuthority* keyAuth, tcm::Bytes& pubKey) {
  ProviderRow c(tcm::TCM_ORD_GetPubKey);
  c.Key(key);
  KeySession(c, key, keyAuth);
  c.Call([](ITCSBase& core, DirectCall& call) -> uint32_t {
     comkit::ComPtr<ITCSKey> keys;
     if (!Ask(core, keys)) return TSP_E_INTERNAL_ERROR;
     detail::TaskOutput out;
     HRESULT hr = keys->Tcsip_GetPubKey(call.keys[0], call.auth[0], &out.size, &out.data);
     if (hr == S_OK) call.outputs.bytes(out.data, out.size);
     return static_cast<uint32_t>(hr);
   })
      .Read([&pubKey](tcm::Reader& r, const CommandAnswer&) { return ReadRest(r, pubKey); });
  return c;
}

ProviderRow EvictKeyRow(uint32_t key) {
  ProviderRow c(tcm::TCM_ORD_FlushSpecific);
  // The wire command names the resource type as key, while the direct path passes only the handle
  // to Tcsip_EvictKey.
  c.Key(key).U32(tcm::TCM_RT_KEY).Call([](ITCSBase& core, DirectCall& call) -> uint32_t {
    comkit::ComPtr<ITCSKey> keys;
    if (!Ask(core, keys)) return TSP_E_INTERNAL_ERROR;
    return static_cast<uint32_t>(keys->Tcsip_EvictKey(call.keys[0]));
  });
  return c;
}

ProviderRow ChangeAuthRow(uint32_t parent, SessionAuthority* parentAuth, SessionAuthority* keyAuth,
                          SessionFillFn newSecret, const tcm::Bytes& encData, tcm::Bytes& newEncData) {
  ProviderRow c(tcm::TCM_ORD_ChangeAuth);
  // Params layout: protocol (2 bytes), new secret (32), entity type (2), then BE32 length and the
  // encrypted data.
  c.Key(parent)
      .U16(kProtocolAp)
      .SessionFill(0, kAuthSize, std::move(newSecret))
      .U16(tcm::TCM_ET_KEY)
      .Sized(encData.data(), encData.size())
      .Session(KeyEntity(parent), parentAuth)
      .Session(UnboundEntity(), keyAuth)
      .Call([](ITCSBase& core, DirectCall& call) -> uint32_t {
        comkit::ComPtr<ITCSAuthorization> auth;
        if (!Ask(core, auth)) return TSP_E_INTERNAL_ERROR;
        const TCM_AUTHDATA fresh = AuthDataAt(call.params, 2);
        // 2 + 32 + 2 + 4 = 40: the encrypted data starts after the protocol, the secret, the
        // entity type and the length prefix.
        const size_t dataAt = 2 + kAuthSize + 2 + 4;
        tcm::Bytes data(call.params.begin() + dataAt, call.params.end());
        detail::TaskOutput out;
        HRESULT hr = auth->Tcsip_ChangeAuth(call.keys[0], kProtocolAp, fresh, tcm::TCM_ET_KEY,
                                            static_cast<UINT32>(data.size()), data.data(), call.auth[0],
                                            call.auth[1], &out.size, &out.data);
        if (hr == S_OK) call.outputs.sized32(out.data, out.size);
        return static_cast<uint32_t>(hr);
      })
      .Read([&newEncData](tcm::Reader& r, const CommandAnswer&) {
        tcm::Bytes got;
        // An empty new blob is refused like a malformed one, and `newEncData` keeps its old
        // content.
        if (!r.sized32(got) || got.empty()) return TSP_E_INTERNAL_ERROR;
        newEncData = std::move(got);
        return TSP_SUCCESS;
      });
  return c;
}

ProviderRow ChangeAuthOwnerRow(SessionAuthority* ownerAuth, SessionFillFn newSecret, uint16_t entityType) {
  ProviderRow c(tcm::TCM_ORD_ChangeAuthOwner);
  // The new secret sits at offset 2, after the protocol field. The entity type is captured for the
  // direct call rather than read back from the params.
  c.U16(kProtocolAp)
      .SessionFill(0, kAuthSize, std::move(newSecret))
      .U16(entityType)
      .Session(OwnerEntity(), ownerAuth)
      .Call([entityType](ITCSBase& core, DirectCall& call) -> uint32_t {
        comkit::ComPtr<ITCSAuthorization> auth;
        if (!Ask(core, auth)) return TSP_E_INTERNAL_ERROR;
        return static_cast<uint32_t>(
            auth->Tcsip_ChangeAuthOwner(kProtocolAp, AuthDataAt(call.params, 2), entityType, call.auth[0]));
      });
  return c;
}

}  // namespace provhub
