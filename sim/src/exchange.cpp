// SM2 key exchange: CreateKeyExchange gives an ephemeral point, GetKeyExchange runs the key
// agreement with a permanent SM2 key and returns the shared SMS4 key as a key blob under the
// storage master key, with the two confirmation values; ReleaseExchangeSession forgets it.
#include "engine_impl.h"

namespace tcmsim {

using namespace tcm;

namespace {

constexpr uint8_t kInitiator = 0, kResponder = 1;

// Exchange sessions are named by handles of kind 0x0E.
ExchangeSession* findExchange(Engine& e, uint32_t handle) {
  auto it = e.vol.exchanges.find(handle);
  return it == e.vol.exchanges.end() ? nullptr : &it->second;
}

}  // namespace

// Owner session; out: exchange handle (a handle, outside the reply digest), BE32 65, R.
uint32_t cmdCreateKeyExchange(Engine& e, Cmd& c) {
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  if (uint32_t rc = authorize(e, c, 0, Entity::owner(), true)) return rc;
  if (e.vol.exchanges.size() >= Engine::kMaxExchanges) return TCM_RESOURCES;
  ExchangeSession x;
  Bytes r;
  if (!crypto::sm2Generate(r, x.R)) return TCM_FAIL;
  x.r = Secret(std::move(r));
  x.handle = e.newHandle(0x0E);
  c.handlesOut.push_back(x.handle);
  c.out.sized32(x.R);
  e.vol.exchanges[x.handle] = std::move(x);
  return TCM_SUCCESS;
}

// Handles: permanent SM2 key, exchange session. u8 tag (0 this chip initiates, 1 it responds) ||
// encrypted usage secret of the new key (32) || SMS4 key template || BE32 n || peer public key ||
// BE32 32 || own Z || BE32 32 || peer Z || BE32 m || peer ephemeral point.
// Out: key blob || BE32 32 || Sx || BE32 32 || Sy.
uint32_t cmdGetKeyExchange(Engine& e, Cmd& c) {
  uint8_t tag = 0;
  Bytes encAuth, peerPub, zOwn, zPeer, peerR;
  KeyBlob tmpl;
  if (!c.in.u8(tag) || !c.in.bytes(encAuth, 32) || !readKeyBlob(c.in, tmpl) || !c.in.sized32(peerPub) ||
      !c.in.sized32(zOwn) || !c.in.sized32(zPeer) || !c.in.sized32(peerR) || !c.in.empty())
    return TCM_BAD_PARAMETER;
  Key* k = nullptr;
  if (uint32_t rc = useKey(e, c, 0, c.handles[0], k)) return rc;
  if (!k->isSm2()) return TCM_INVALID_KEYUSAGE;
  ExchangeSession* x = findExchange(e, c.handles[1]);
  if (!x) return TCM_BAD_HANDLE;
  if (x->used) return TCM_BAD_PARAMETER;
  if (tag != kInitiator && tag != kResponder) return TCM_BAD_PARAMETER;
  if (zOwn.size() != 32 || zPeer.size() != 32 || !crypto::sm2ValidPoint(peerPub) || !crypto::sm2ValidPoint(peerR))
    return TCM_BAD_PARAMETER;
  if (uint32_t rc = checkTemplate(tmpl)) return rc;
  if (tmpl.alg != TCM_ALG_SMS4) return TCM_INVALID_KEYUSAGE;
  if (!e.perm.hasOwner) return TCM_NOSMK;

  Bytes xy;
  if (!crypto::sm2AgreementPoint(k->priv.bytes(), x->r.bytes(), x->R, peerPub, peerR, xy)) return TCM_BAD_PARAMETER;
  Secret shared(std::move(xy));
  // The initiator's Z and point come first, whichever side this chip is.
  bool init = tag == kInitiator;
  const Bytes& zA = init ? zOwn : zPeer;
  const Bytes& zB = init ? zPeer : zOwn;
  Bytes p1(init ? x->R.begin() + 1 : peerR.begin() + 1, init ? x->R.end() : peerR.end());
  Bytes p2(init ? peerR.begin() + 1 : x->R.begin() + 1, init ? peerR.end() : x->R.end());
  Bytes xU(shared.bytes().begin(), shared.bytes().begin() + 32), yU(shared.bytes().begin() + 32, shared.bytes().end());
  Secret z(cat({&shared.bytes(), &zA, &zB}));
  Secret kdfOut(crypto::kdf(z.bytes(), 16));
  Bytes inner = crypto::sm3({&xU, &zA, &zB, &p1, &p2});
  Bytes two{0x02}, three{0x03};
  Bytes sx = crypto::sm3({&two, &yU, &inner}), sy = crypto::sm3({&three, &yU, &inner});
  secureWipe(xU.data(), xU.size());
  secureWipe(yU.data(), yU.size());

  Key nk;
  nk.blob = tmpl;
  nk.blob.fill = 0;
  nk.blob.pub.clear();
  nk.blob.encData.clear();
  nk.priv = std::move(kdfOut);
  nk.usageAuth = decryptNewSecret(e, c, 0, encAuth);
  nk.migrationAuth = (tmpl.flags & TCM_KEY_FLAG_MIGRATABLE) ? Secret(Bytes(32, 0)) : migrationProof(e);
  nk.blob.encData = wrapPrivate(e.perm.smk, nk);
  writeKeyBlob(c.out, nk.blob);
  c.out.sized32(sx).sized32(sy);
  x->used = true;
  x->r = Secret();
  return TCM_SUCCESS;
}

uint32_t cmdReleaseExchangeSession(Engine& e, Cmd& c) {
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  return e.vol.exchanges.erase(c.handles[0]) ? TCM_SUCCESS : TCM_BAD_HANDLE;
}

}  // namespace tcmsim
