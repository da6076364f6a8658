// Key migration: the owner authorises a migration key (a ticket), the holder of a key's migration
// secret re-encrypts the key's private part for that migration key, and the chip that holds the
// migration key's private part converts it into a private part under a parent of its own.
#include "engine_impl.h"

namespace tcmsim {

using namespace tcm;

namespace {

constexpr uint16_t kSchemeMigrate = TCM_MS_MIGRATE;
const std::string kMigrateLabel = "migrate";

// Ticket check value: HMAC-SM3 under the owner secret, so only the owner that made a ticket
// (and only while it owns the chip with that secret) can have it accepted.
Bytes ticketDigest(Engine& e, const Bytes& pubKey, uint16_t scheme) {
  Bytes ord = be32(TCM_ORD_AuthorizeMigrationKey), s{uint8_t(scheme >> 8), uint8_t(scheme)};
  return crypto::hmacSm3(e.perm.ownerAuth.bytes(), crypto::sm3({&ord, &pubKey, &s}));
}

// A public key structure: key parameters, BE32 n, an SM2 point.
bool readPubKey(Reader& r, Bytes& structure, Bytes& point) {
  Reader save = r;
  KeyBlob k;
  if (!readKeyParms(r, k) || !r.sized32(point)) return false;
  Reader whole = save;
  return whole.bytes(structure, save.remaining() - r.remaining());
}

}  // namespace

// u16 scheme || migration key's public key structure -> ticket: public key structure || BE16
// scheme || check value (32).
uint32_t cmdAuthorizeMigrationKey(Engine& e, Cmd& c) {
  uint16_t scheme = 0;
  Bytes pubKey, point;
  if (!c.in.u16(scheme) || !readPubKey(c.in, pubKey, point) || !c.in.empty()) return TCM_BAD_PARAMETER;
  if (uint32_t rc = authorize(e, c, 0, Entity::owner(), true)) return rc;
  if (scheme != kSchemeMigrate) return TCM_BAD_SCHEME;
  Reader pr(pubKey);
  uint32_t alg = 0;
  if (!pr.u32(alg) || alg != TCM_ALG_SM2 || !crypto::sm2ValidPoint(point)) return TCM_BAD_KEY_PROPERTY;
  c.out.bytes(pubKey).u16(scheme).bytes(ticketDigest(e, pubKey, scheme));
  return TCM_SUCCESS;
}

// Parent handle; u16 type || ticket || BE32 n || the key's private part under the parent.
// Sessions: the parent's, then one of entity type 18 keyed with the key's migration secret.
// Out: BE32 n || migrated data || BE32 m || the 16-byte key K SM2-encrypted to the migration key.
uint32_t cmdCreateMigrationBlob(Engine& e, Cmd& c) {
  uint16_t type = 0, scheme = 0;
  Bytes pubKey, point, check, encData;
  if (!c.in.u16(type) || !readPubKey(c.in, pubKey, point) || !c.in.u16(scheme) || !c.in.bytes(check, 32) ||
      !c.in.sized32(encData) || !c.in.empty())
    return TCM_BAD_PARAMETER;
  uint32_t rc = TCM_SUCCESS;
  Key* parent = storageParent(e, c.handles[0], rc);
  if (!parent) return rc;
  if ((rc = useKey(e, c, 0, c.handles[0], parent))) return rc;
  Bytes p;
  if (!crypto::boxOpen(parent->priv.bytes(), "key", encData, p)) return TCM_DECRYPT_ERROR;
  Secret plain(std::move(p));
  PrivatePart part;
  if (!parsePrivate(plain.bytes(), part)) return TCM_DECRYPT_ERROR;
  if ((rc = authorize(e, c, 1, Entity::plain(part.migrationAuth.bytes()), true))) return rc;
  if (type != scheme || scheme != kSchemeMigrate) return TCM_BAD_SCHEME;
  if (!e.perm.hasOwner || !crypto::equalConstTime(check, ticketDigest(e, pubKey, scheme))) return TCM_MIGRATEFAIL;
  Secret k(crypto::random(16));
  Bytes encKey;
  if (!crypto::sm2Encrypt(point, k.bytes(), encKey)) return TCM_MIGRATEFAIL;
  c.out.sized32(crypto::boxSeal(k.bytes(), kMigrateLabel, plain.bytes())).sized32(encKey);
  return TCM_SUCCESS;
}

// Handles: new parent, migration key; BE32 n || migrated data || BE32 m || encrypted K.
// Sessions: the parent's, the migration key's. Out: BE32 n || private part under the new parent.
uint32_t cmdConvertMigrationBlob(Engine& e, Cmd& c) {
  Bytes migrated, encKey;
  if (!c.in.sized32(migrated) || !c.in.sized32(encKey) || !c.in.empty()) return TCM_BAD_PARAMETER;
  uint32_t rc = TCM_SUCCESS;
  Key* parent = storageParent(e, c.handles[0], rc);
  if (!parent) return rc;
  if ((rc = useKey(e, c, 0, c.handles[0], parent))) return rc;
  Key* mek = nullptr;
  if ((rc = useKey(e, c, 1, c.handles[1], mek))) return rc;
  if (!mek->isSm2() || (mek->blob.usage != TCM_KEY_STORAGE && mek->blob.usage != TCM_KEY_BIND))
    return TCM_INVALID_KEYUSAGE;
  Bytes kb;
  if (!crypto::sm2Decrypt(mek->priv.bytes(), mek->blob.pub, encKey, kb)) return TCM_DECRYPT_ERROR;
  Secret k(std::move(kb));
  Bytes p;
  if (k.size() != 16 || !crypto::boxOpen(k.bytes(), kMigrateLabel, migrated, p)) return TCM_DECRYPT_ERROR;
  Secret plain(std::move(p));
  PrivatePart part;
  if (!parsePrivate(plain.bytes(), part)) return TCM_DECRYPT_ERROR;
  c.out.sized32(crypto::boxSeal(parent->priv.bytes(), "key", plain.bytes()));
  return TCM_SUCCESS;
}

}  // namespace tcmsim
