// Small RAII holders for OpenSSL big numbers and their temporary-number contexts.
#pragma once

#include <openssl/bn.h>

#include <memory>

namespace alg_detail {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct MontFree {
  void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using MontPtr = std::unique_ptr<BN_MONT_CTX, MontFree>;

inline BnPtr newBn() { return BnPtr(BN_new()); }
inline BnCtxPtr newCtx() { return BnCtxPtr(BN_CTX_new()); }

// BN_CTX_start/BN_CTX_end as a scope; get() hands out temporaries (null when memory is short).
class CtxFrame {
 public:
  explicit CtxFrame(BN_CTX* ctx) : ctx_(ctx) { BN_CTX_start(ctx_); }
  ~CtxFrame() { BN_CTX_end(ctx_); }
  CtxFrame(const CtxFrame&) = delete;
  CtxFrame& operator=(const CtxFrame&) = delete;
  BIGNUM* get() { return BN_CTX_get(ctx_); }

 private:
  BN_CTX* ctx_;
};

}  // namespace alg_detail
