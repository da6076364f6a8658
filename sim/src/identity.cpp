// Identity keys and the platform encryption key (PEK): MakeIdentity, ActivateIdentity,
// ActivatePEKCert and ActivatePEK. What a certification authority sends is SM2-encrypted to the
// endorsement key; its layouts are in the README.
#include "engine_impl.h"

namespace tcmsim {

using namespace tcm;

namespace {

const Bytes kBindingLabel = {'I', 'D', 'B', 'D'};

// The endorsement key opens an authority's asymmetric blob: a symmetric key structure
// (u32 algorithm, u16 scheme, u16 n, n key bytes) followed by SM3 of the public key structure
// the blob is meant for. Out: the symmetric key structure.
uint32_t openCaBlob(Engine& e, const Bytes& blob, const Bytes& boundTo, Bytes& symKey) {
  if (!e.perm.hasEk) return TCM_NO_ENDORSEMENT;
  Bytes p;
  if (!crypto::sm2Decrypt(e.perm.ek.priv.bytes(), e.perm.ek.blob.pub, blob, p)) return TCM_DECRYPT_ERROR;
  Secret plain(std::move(p));
  Reader r(plain.bytes());
  uint32_t alg = 0;
  uint16_t scheme = 0, n = 0;
  Bytes key, digest;
  if (!r.u32(alg) || !r.u16(scheme) || !r.u16(n) || !r.bytes(key, n) || !r.bytes(digest, 32) || !r.empty())
    return TCM_BAD_PARAMETER;
  Secret k(std::move(key));
  if (alg != TCM_ALG_SMS4 || k.size() != 16) return TCM_BAD_PARAMETER;
  if (!crypto::equalConstTime(digest, crypto::sm3(boundTo))) return TCM_BAD_PARAMETER;
  symKey.assign(plain.bytes().begin(), plain.bytes().end() - 32);
  return TCM_SUCCESS;
}

// A new key under the storage master key from a template and a private value (or a fresh one).
uint32_t makeKey(Engine& e, const KeyBlob& tmpl, const Bytes* secret, Secret usageAuth, Key& k) {
  k.blob = tmpl;
  k.blob.fill = 0;
  k.blob.encData.clear();
  if (secret) {
    if (k.isSm2()) {
      Bytes pub;
      if (secret->size() != 32 || !crypto::sm2PublicFromPrivate(*secret, pub)) return TCM_BAD_PARAMETER;
      k.blob.pub = pub;
    } else {
      if (secret->size() != 16) return TCM_BAD_PARAMETER;
      k.blob.pub.clear();
    }
    k.priv = Secret(*secret);
  } else {
    k.blob.pub.clear();
    if (!generateSecret(k)) return TCM_FAIL;
  }
  k.usageAuth = std::move(usageAuth);
  k.migrationAuth = (tmpl.flags & TCM_KEY_FLAG_MIGRATABLE) ? Secret(Bytes(32, 0)) : migrationProof(e);
  k.blob.encData = wrapPrivate(e.perm.smk, k);
  return TCM_SUCCESS;
}

}  // namespace

// Encrypted identity secret (owner session) || SM3(label || CA public key) || identity key
// template. Sessions: storage master key, owner. Out: identity key blob || BE32 64 || binding,
// the identity key's signature of SM3("IDBD" || BE32 0x8079 || label digest || its public key
// structure).
uint32_t cmdMakeIdentity(Engine& e, Cmd& c) {
  Bytes encAuth, labelDigest;
  KeyBlob tmpl;
  if (!c.in.bytes(encAuth, 32) || !c.in.bytes(labelDigest, 32) || !readKeyBlob(c.in, tmpl) || !c.in.empty())
    return TCM_BAD_PARAMETER;
  Key* smk = nullptr;
  if (uint32_t rc = useKey(e, c, 0, TCM_KH_SMK, smk)) return rc;
  if (uint32_t rc = authorize(e, c, 1, Entity::owner(), true)) return rc;
  if (uint32_t rc = checkTemplate(tmpl)) return rc;
  if (tmpl.usage != TCM_KEY_IDENTITY) return TCM_INVALID_KEYUSAGE;
  tmpl.flags &= ~TCM_KEY_FLAG_MIGRATABLE;  // identity keys never migrate
  Key k;
  if (uint32_t rc = makeKey(e, tmpl, nullptr, decryptNewSecret(e, c, 1, encAuth), k)) return rc;
  Bytes ord = be32(TCM_ORD_MakeIdentity), pub = pubKeyStruct(k.blob), sig;
  if (!crypto::sm2SignRaw(k.priv.bytes(), k.blob.pub, crypto::sm3({&kBindingLabel, &ord, &labelDigest, &pub}), sig))
    return TCM_FAIL;
  writeKeyBlob(c.out, k.blob);
  c.out.sized32(sig);
  return TCM_SUCCESS;
}

// Identity key handle; BE32 n || asymmetric blob bound to the identity key's public key
// structure. Sessions: identity key, owner. Out: the symmetric key structure.
uint32_t cmdActivateIdentity(Engine& e, Cmd& c) {
  Bytes blob;
  if (!c.in.sized32(blob) || !c.in.empty()) return TCM_BAD_PARAMETER;
  Key* k = nullptr;
  if (uint32_t rc = useKey(e, c, 0, c.handles[0], k)) return rc;
  if (uint32_t rc = authorize(e, c, 1, Entity::owner(), true)) return rc;
  if (k->blob.usage != TCM_KEY_IDENTITY) return TCM_INVALID_KEYUSAGE;
  Bytes symKey;
  if (uint32_t rc = openCaBlob(e, blob, pubKeyStruct(k->blob), symKey)) return rc;
  Secret s(std::move(symKey));
  c.out.bytes(s.bytes());
  return TCM_SUCCESS;
}

// BE32 n || asymmetric blob bound to the endorsement key's public key structure. Owner session.
// Out: the symmetric key structure.
uint32_t cmdActivatePEKCert(Engine& e, Cmd& c) {
  Bytes blob;
  if (!c.in.sized32(blob) || !c.in.empty()) return TCM_BAD_PARAMETER;
  if (uint32_t rc = authorize(e, c, 0, Entity::owner(), true)) return rc;
  if (!e.perm.hasEk) return TCM_NO_ENDORSEMENT;
  Bytes symKey;
  if (uint32_t rc = openCaBlob(e, blob, pubKeyStruct(e.perm.ek.blob), symKey)) return rc;
  Secret s(std::move(symKey));
  c.out.bytes(s.bytes());
  return TCM_SUCCESS;
}

// Encrypted usage secret (owner session) || PEK template || BE32 n || symmetric blob || BE32 m ||
// asymmetric blob (bound to the endorsement key). The symmetric blob is BE32 k || ... || the last
// k bytes: SMS4-CBC (zero IV, padding) of the PEK's private value under the symmetric key.
// Sessions: storage master key, owner. Out: the PEK blob under the storage master key.
uint32_t cmdActivatePEK(Engine& e, Cmd& c) {
  Bytes encAuth, sym, asym;
  KeyBlob tmpl;
  if (!c.in.bytes(encAuth, 32) || !readKeyBlob(c.in, tmpl) || !c.in.sized32(sym) || !c.in.sized32(asym) ||
      !c.in.empty())
    return TCM_BAD_PARAMETER;
  Key* smk = nullptr;
  if (uint32_t rc = useKey(e, c, 0, TCM_KH_SMK, smk)) return rc;
  if (uint32_t rc = authorize(e, c, 1, Entity::owner(), true)) return rc;
  if (uint32_t rc = checkTemplate(tmpl)) return rc;
  if (!e.perm.hasEk) return TCM_NO_ENDORSEMENT;
  Bytes symKey;
  if (uint32_t rc = openCaBlob(e, asym, pubKeyStruct(e.perm.ek.blob), symKey)) return rc;
  Secret key(Bytes(symKey.end() - 16, symKey.end()));
  secureWipe(symKey.data(), symKey.size());
  Reader sr(sym);
  uint32_t n = 0;
  if (!sr.u32(n) || n > sr.remaining()) return TCM_BAD_PARAMETER;
  Bytes ct(sym.end() - long(n), sym.end()), p;
  if (!crypto::sms4CbcDecrypt(key.bytes(), Bytes(16, 0), ct, p)) return TCM_DECRYPT_ERROR;
  Secret value(std::move(p));
  Key k;
  if (uint32_t rc = makeKey(e, tmpl, &value.bytes(), decryptNewSecret(e, c, 1, encAuth), k)) return rc;
  writeKeyBlob(c.out, k.blob);
  return TCM_SUCCESS;
}

}  // namespace tcmsim
