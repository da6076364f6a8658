// CCryptoAlg: the software cryptography with its results in COM task memory.
#include "alg/crypto_alg.h"

#include <objbase.h>

#include <climits>
#include <cstring>
#include <memory>

#include "alg/ec_operations.h"
#include "alg/random.h"
#include "alg/sm2.h"
#include "alg/sm3.h"
#include "alg/sms4.h"
#include "tcm/bytes.h"

namespace {

// Task memory that is freed (and wiped) unless it is handed to the caller.
class TaskMemory {
 public:
  // A zero-length request still allocates one byte, so a result of 0 bytes is handed out as a
  // valid pointer with a length of 0; the block starts zeroed.
  explicit TaskMemory(size_t n) : size_(n), p_(static_cast<uint8_t*>(CoTaskMemAlloc(n ? n : 1))) {
    if (p_) std::memset(p_, 0, n ? n : 1);
  }
  ~TaskMemory() {
    if (p_) {
      // Only memory still owned is wiped and freed; after handTo, p_ is null and the caller owns
      // the block.
      tcm::secureWipe(p_, size_);
      CoTaskMemFree(p_);
    }
  }
  TaskMemory(const TaskMemory&) = delete;
  TaskMemory& operator=(const TaskMemory&) = delete;
  uint8_t* get() const { return p_; }
  // length can be below the allocated size, for example the actual ciphertext size that Sm2Encrypt
  // reports.
  void handTo(uint8_t** out, uint32_t* outLength, uint32_t length) {
    *out = p_;
    *outLength = length;
    p_ = nullptr;
  }

 private:
  size_t size_;
  uint8_t* p_;
};

// A plain work buffer wiped when it goes.
struct WorkBuffer {
  std::unique_ptr<uint8_t[]> p;
  size_t n;
  // nothrow leaves p null on failure, and callers check it before use.
  explicit WorkBuffer(size_t size) : p(new (std::nothrow) uint8_t[size ? size : 1]), n(size) {}
  ~WorkBuffer() {
    if (p) tcm::secureWipe(p.get(), n);
  }
};

}  // namespace

uint32_t CCryptoAlg::Kdf(uint8_t* output, const uint8_t* z, uint32_t zLength, int32_t outputLength) {
  return static_cast<uint32_t>(sm3_kdf(output, outputLength, z, zLength));
}

uint32_t CCryptoAlg::Hash(uint8_t output[32], const uint8_t* data, uint32_t length) {
  return static_cast<uint32_t>(sm3_digest(length, data, output));
}

uint32_t CCryptoAlg::Hmac(uint8_t output[32], const uint8_t* data, uint32_t length, const uint8_t* key,
                          uint32_t keyLength) {
  return static_cast<uint32_t>(sm3_hmac(data, length, key, keyLength, output));
}

uint32_t CCryptoAlg::Sm2Digest(const uint8_t* message, uint32_t length, const uint8_t* id, uint32_t idLength,
                               const uint8_t* publicKey, uint32_t publicKeyLength, uint8_t** out,
                               uint32_t* outLength) {
  // The curve is initialised on every call, before any work.
  if (!out || !outLength) return 1;
  if (sm2_init_curve() != 0) return kInternalError;
  uint8_t e[32] = {0};
  size_t eLength = sizeof e;
  // On entry eLength is the room in e; the call sets it to the digest length written.
  if (sm2_digest_for_sign(message, length, id, idLength, publicKey, publicKeyLength, e, &eLength) != 0) return 1;
  TaskMemory buffer(eLength);
  if (!buffer.get()) return kOutOfMemory;
  std::memcpy(buffer.get(), e, eLength);
  buffer.handTo(out, outLength, static_cast<uint32_t>(eLength));
  return 0;
}

uint32_t CCryptoAlg::Sm2Encrypt(const uint8_t* publicKey, uint32_t publicKeyLength, const uint8_t* message,
                                uint32_t length, uint8_t** out, uint32_t* outLength) {
  if (!out || !outLength) return 1;
  if (sm2_init_curve() != 0) return kInternalError;
  // The total must fit the u32 output length.
  if (length > UINT32_MAX - SM2_CIPHERTEXT_OVERHEAD) return 1;
  const size_t total = static_cast<size_t>(length) + SM2_CIPHERTEXT_OVERHEAD;
  TaskMemory buffer(total);
  if (!buffer.get()) return kOutOfMemory;
  size_t capacity = total;
  // capacity goes in as the buffer size and comes back as the bytes written.
  const int rc = sm2_encrypt(message, length, publicKey, publicKeyLength, buffer.get(), &capacity);
  if (rc != 0) return static_cast<uint32_t>(rc);
  buffer.handTo(out, outLength, static_cast<uint32_t>(capacity));
  return 0;
}

uint32_t CCryptoAlg::Sm2Verify(const uint8_t* digest, uint32_t digestLength, const uint8_t* signature,
                               uint32_t signatureLength, const uint8_t* publicKey, uint32_t publicKeyLength) {
  if (sm2_init_curve() != 0) return kInternalError;
  return static_cast<uint32_t>(sm2_verify(digest, digestLength, signature, signatureLength, publicKey, publicKeyLength));
}

uint32_t CCryptoAlg::Sms4Encrypt(const uint8_t key[16], const uint8_t iv[16], const uint8_t* data, uint32_t length,
                                 uint8_t** out, uint32_t* outLength) {
  // The INT_MAX - 16 limit keeps the padded length within the int that the cipher takes.
  if (!out || !outLength || length == 0 || length > static_cast<uint32_t>(INT_MAX - 16)) return kSms4Failure;
  // There is always at least one pad byte: 20 bytes become 32, and 32 bytes become 48.
  const uint32_t padded = length + 16 - length % 16;
  TaskMemory buffer(padded);
  if (!buffer.get()) return kOutOfMemory;
  const int rc = sms4_cbc_encrypt_padded(iv, data, static_cast<int>(length), buffer.get(), key);
  if (rc < 0) return kSms4Failure;
  buffer.handTo(out, outLength, static_cast<uint32_t>(rc));
  return 0;
}

uint32_t CCryptoAlg::Sms4Decrypt(const uint8_t key[16], const uint8_t iv[16], const uint8_t* data, uint32_t length,
                                 uint8_t** out, uint32_t* outLength) {
  if (!out || !outLength || length == 0 || length > static_cast<uint32_t>(INT_MAX)) return kSms4Failure;
  // The plaintext length is known only after unpadding, so decryption goes to a wiped work buffer
  // the size of the input, and just rc bytes are copied into task memory.
  WorkBuffer work(length);
  if (!work.p) return kOutOfMemory;
  const int rc = sms4_cbc_decrypt_padded(iv, work.p.get(), static_cast<int>(length), data, key);
  if (rc < 0) return kSms4Failure;
  TaskMemory buffer(static_cast<size_t>(rc));
  if (!buffer.get()) return kOutOfMemory;
  std::memcpy(buffer.get(), work.p.get(), static_cast<size_t>(rc));
  buffer.handTo(out, outLength, static_cast<uint32_t>(rc));
  return 0;
}

uint32_t CCryptoAlg::GenerateRandom(int32_t bits, uint8_t* output) {
  // Any failure of seal_random is reported as 1.
  return seal_random(bits, output) == 0 ? 0 : 1;
}
