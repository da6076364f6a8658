// The test's own conversation with the simulated chip through Chiplink (not through the core
// service): ownership, key creation and authorisation sessions, computed with the simulator's
// OpenSSL code so that the core service is checked against an independent party.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tcm/bytes.h"
#include "tcm/records.h"

namespace vctest {

using tcm::Bytes;

// The caller's side of an authorisation session: the HMAC of a request, the reply check, the
// XOR pad of a new secret. Entity type 18 sessions key their HMACs with the secret itself.
struct Session {
  uint32_t handle = 0;  // as a number (the chip sends it big-endian)
  uint16_t type = 0;
  Bytes secret, callerNonce, tcmNonce;
  uint32_t seq = 0;
  // Starts a session of entity `type` opened with `secret` (whoever carries the APCreate): a fresh
  // caller nonce; the authorisation the APCreate request carries. The chip's answer fills in
  // handle, tcmNonce and seq.
  Bytes Begin(uint16_t entityType, const Bytes& entitySecret);
  Bytes Shared() const;
  Bytes Key() const;
  Bytes Hmac(uint32_t ordinal, const Bytes& params) const;
  Bytes Trailer(uint32_t ordinal, const Bytes& params) const;
  // The record a caller hands the core service: handle in wire order, sequence, HMAC.
  tdTCM_AUTH Auth(uint32_t ordinal, const Bytes& params) const;
  Bytes EncryptSecret(const Bytes& s) const;
  // Checks the HMAC the chip returned over `outputs` and moves the sequence on.
  bool CheckReply(uint32_t ordinal, const Bytes& outputs, const Bytes& hmac);
};

// An SM2 key template (`authDataUsage` 0: used without a session; `flags` 2: migratable), or an
// SMS4 one for the storage usage 0x18/0x19.
Bytes KeyTemplate(uint16_t usage, uint8_t authDataUsage, uint32_t flags = 0);
// Parts of a key blob: its public key, its private part, its public key structure, and the blob
// with another private part.
Bytes PublicKeyOf(const Bytes& blob);
Bytes PrivatePartOf(const Bytes& blob);
Bytes PublicStructOf(const Bytes& blob);
Bytes WithPrivatePart(const Bytes& blob, const Bytes& encData);

struct ChipAnswer {
  uint32_t rc = 0xFFFFFFFF;
  Bytes body;  // after the return code: results, then session HMACs
};

class ChipAdmin {
 public:
  static const Bytes kOwnerAuth, kSmkAuth;
  // The storage master key's secret this admin takes ownership with and authorises with.
  Bytes smkAuth = kSmkAuth;

  ChipAnswer Call(uint32_t ordinal, const Bytes& body, const Bytes& trailer = {});
  uint32_t Startup();
  // Creates the endorsement key and takes ownership unless the chip has an owner already.
  bool EnsureOwner();
  // A new SM2 key under the storage master key (a signing key used without authorisation, unless
  // told otherwise; secrets all zero); its blob.
  Bytes CreateKey(uint16_t usage = 0x10, uint8_t authDataUsage = 0);
  // A fresh storage-master-key session authorising `ordinal` with parameters `params` (after
  // the handles), as the caller hands it to the core service.
  bool SmkSession(uint32_t ordinal, const Bytes& params, tdTCM_AUTH& out);
  // A fresh session of entity `type` on `value`, opened with `secret`.
  bool OpenSession(uint16_t type, uint32_t value, const Bytes& secret, Session& s);
  // `blob` loaded under the storage master key in a fresh session, closed afterwards (APCreate,
  // LoadKey, APTerminate): its handle, or 0.
  uint32_t LoadKey(const Bytes& blob);
  // The chip's loaded key handles.
  bool LoadedKeys(std::vector<uint32_t>& out);
  // The chip's handles of one resource type (TCM_RT_KEY, TCM_RT_AUTH, TCM_RT_TRANS).
  bool Handles(uint32_t resourceType, std::vector<uint32_t>& out);
  // A transport session opened without encryption (secret in clear) and left open: its handle, or 0.
  uint32_t OpenTransport();
  // An exchange session (CreateKeyExchange) opened in a fresh owner session, which is closed
  // afterwards: the chip's return code, and the session's handle in `handle`.
  uint32_t OpenExchange(uint32_t& handle);
  // How many exchange sessions the chip can open now (each one opened is released again).
  int FreeExchangeSessions();

 private:
  void CloseAfterAnswer(Session& s, const ChipAnswer& a);
};

Bytes Be32(uint32_t v);
Bytes Be16(uint16_t v);
Bytes Join(std::initializer_list<Bytes> parts);

}  // namespace vctest
