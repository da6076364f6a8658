/*
 * Computes the SM3 digest of a byte string through OpenSSL's EVP interface, as the reference for
 * the policy tests, and throws on any OpenSSL failure.
 */
#include "sm3_reference.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace provhub_test {

tcm::Bytes OpenSslSm3(const tcm::Bytes& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  tcm::Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
    throw std::runtime_error("OpenSSL SM3 failed");
  }
  // The buffer starts at EVP_MAX_MD_SIZE and is cut to the length OpenSSL reports, 32 bytes for
  // SM3.
  digest.resize(length);
  return digest;
}

}  // namespace provhub_test
