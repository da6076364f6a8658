// The simulator's cryptography, all of it OpenSSL 3 (never the stack's own algorithms, so that
// the two cross-check): SM3, HMAC-SM3, the SM3 key derivation, SMS4 (CBC with padding, CTR),
// SM2 key pairs, raw-digest signatures and decryption of 04 || x1 || y1 || C2 || C3 ciphertexts.
#pragma once

#include <cstdint>
#include <string>

#include "tcm/bytes.h"

namespace tcmsim::crypto {

using tcm::Bytes;

// A byte buffer that is wiped when it goes away (secrets).
class Secret {
 public:
  Secret() = default;
  explicit Secret(Bytes b) : b_(std::move(b)) {}
  Secret(const Secret& o) : b_(o.b_) {}
  Secret(Secret&& o) noexcept : b_(std::move(o.b_)) {}
  Secret& operator=(const Secret& o) {
    if (this != &o) {
      wipe();
      b_ = o.b_;
    }
    return *this;
  }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      wipe();
      b_ = std::move(o.b_);
    }
    return *this;
  }
  ~Secret() { wipe(); }
  const Bytes& bytes() const { return b_; }
  Bytes& mut() { return b_; }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }

 private:
  void wipe() {
    if (!b_.empty()) tcm::secureWipe(b_.data(), b_.size());
    b_.clear();
  }
  Bytes b_;
};

Bytes sm3(const Bytes& data);
Bytes sm3(std::initializer_list<const Bytes*> parts);
Bytes hmacSm3(const Bytes& key, const Bytes& data);
// SM3 key derivation: n bytes from Z.
Bytes kdf(const Bytes& z, size_t n);
Bytes random(size_t n);
void xorInto(Bytes& data, const Bytes& pad);  // data ^= pad (pad at least as long)
bool equalConstTime(const Bytes& a, const Bytes& b);

// SMS4-CBC with padding of 1..16 bytes. Decryption fails on a bad length or bad padding.
bool sms4CbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out);
bool sms4CbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out);
Bytes sms4Ctr(const Bytes& key, const Bytes& iv, const Bytes& in);

// SM2 on the standard curve. A private key is 32 bytes big-endian, a public key 65 bytes 04||X||Y.
bool sm2Generate(Bytes& priv, Bytes& pub);
bool sm2PublicFromPrivate(const Bytes& priv, Bytes& pub);
// Signature r || s (64 bytes) over the 32-byte value as given (no hashing, no user digest).
bool sm2SignRaw(const Bytes& priv, const Bytes& pub, const Bytes& value, Bytes& sig);
bool sm2VerifyRaw(const Bytes& pub, const Bytes& value, const Bytes& sig);
// Ciphertext 04 || x1 || y1 || C2 || C3.
bool sm2Decrypt(const Bytes& priv, const Bytes& pub, const Bytes& cipher, Bytes& plain);
bool sm2Encrypt(const Bytes& pub, const Bytes& plain, Bytes& cipher);
bool sm2ValidPoint(const Bytes& pub);  // 04 || X || Y on the curve
// SM2 key agreement seen from one party: own static private value d, own ephemeral r and R = rG,
// the peer's static public key and ephemeral point. xy = xU || yU of U = t (P' + x̄' R'),
// t = (d + x̄ r) mod n.
bool sm2AgreementPoint(const Bytes& d, const Bytes& r, const Bytes& ownR, const Bytes& peerPub, const Bytes& peerR,
                       Bytes& xy);

// Conversions between the raw ciphertext and OpenSSL's DER form (exposed for tests).
bool sm2CipherRawToDer(const Bytes& raw, Bytes& der);
bool sm2CipherDerToRaw(const Bytes& der, Bytes& raw);

// Authenticated encryption under a derived key: the chip-internal envelope
//   u8 version 1 || IV (16) || SMS4-CTR ciphertext || HMAC-SM3 over the preceding bytes (32).
// Keys: KDF(secret || label, 48) -> 16-byte cipher key, 32-byte MAC key.
constexpr size_t kBoxOverhead = 1 + 16 + 32;
Bytes boxSeal(const Bytes& secret, const std::string& label, const Bytes& plain);
bool boxOpen(const Bytes& secret, const std::string& label, const Bytes& box, Bytes& plain);

}  // namespace tcmsim::crypto
