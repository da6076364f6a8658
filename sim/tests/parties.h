// The outside parties of the end-to-end tests, written on OpenSSL from the formats the README
// documents (not from the engine's code): a certification authority for identities and PEKs, and
// a software party of the SM2 key exchange.
#pragma once

#include <cstdint>

#include "tcm/bytes.h"

namespace simtest {

using tcm::Bytes;

// The certification authority.
struct CertAuthority {
  // Asymmetric blob: SM2 to the endorsement key of (u32 12 || u16 8 || u16 16 || key (16) ||
  // SM3(the public key structure it is meant for)).
  static Bytes asymBlob(const Bytes& ekPub65, const Bytes& sms4Key, const Bytes& boundToPubStruct);
  // Symmetric blob: BE32 n || the n-byte SMS4-CBC (zero IV, PKCS#7) ciphertext of `plain`.
  static Bytes symBlob(const Bytes& sms4Key, const Bytes& plain);
  // What the stack does with a symmetric blob and the key structure the chip returns.
  static bool openSymBlob(const Bytes& symKeyStruct, const Bytes& blob, Bytes& plain);
};

// SM2 key exchange in software (the other party of a chip).
struct ExchangeParty {
  Bytes d, pub;  // permanent key
  Bytes r, R;    // ephemeral
  bool generate();
  // Z = SM3(ENTL || ID || a || b || xG || yG || xP || yP) for a public key.
  static Bytes z(const Bytes& id, const Bytes& pub65);
  // The agreement as initiator (true) or responder: the 16-byte key, Sx (0x02) and Sy (0x03).
  bool agree(bool initiator, const Bytes& peerPub, const Bytes& peerR, const Bytes& zOwn, const Bytes& zPeer,
             Bytes& key, Bytes& sx, Bytes& sy) const;
};

Bytes sm4Cbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in);

}  // namespace simtest
