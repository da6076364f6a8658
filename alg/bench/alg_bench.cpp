// Ours against OpenSSL on the same machine, in one run: SM3 throughput, the SM3 KDF, SMS4-CBC
// throughput, SM2 verifications and encryptions per second, and the public half of the backup
// library's software SM2 key pair (its migration key). After the runs the ratios (OpenSSL
// time / our time; 1.0 or more means we are as fast or faster) of the median repetitions are
// printed with the spread of each side.
//
// The OpenSSL side is given its best footing: every algorithm is fetched once, before any timing,
// and each benchmark keeps one context for all its iterations. Before timing, each pair checks
// that both sides produce the same bytes, so the two rows measure the same work.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "alg/sm2.h"
#include "alg/sm3.h"
#include "alg/sms4.h"
#include "keysafe/migration_key.h"

namespace {

std::vector<uint8_t> randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// ---- OpenSSL algorithms, fetched once per process ----
struct MdFree {
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct Fetched {
  std::unique_ptr<EVP_MD, MdFree> sm3{EVP_MD_fetch(nullptr, "SM3", nullptr)};
  std::unique_ptr<EVP_CIPHER, CipherFree> sm4cbc{EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr)};
  std::unique_ptr<EVP_KDF, KdfFree> x963{EVP_KDF_fetch(nullptr, "X963KDF", nullptr)};
  bool ok() const { return sm3 && sm4cbc && x963; }
};
const Fetched& fetched() {
  static const Fetched f;
  return f;
}

// Marks the benchmark failed (it then takes no part in the ratios) unless the condition holds.
bool require(benchmark::State& st, bool ok, const char* what) {
  if (!ok) st.SkipWithError(what);
  return ok;
}

// ---- SM3 ----
bool opensslSm3(EVP_MD_CTX* ctx, const std::vector<uint8_t>& m, uint8_t out[32]) {
  unsigned n = 0;
  return EVP_DigestInit_ex2(ctx, fetched().sm3.get(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx, m.data(), m.size()) == 1 && EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == 32;
}

void BM_Sm3_Ours(benchmark::State& st) {
  const auto m = randomBytes(static_cast<size_t>(st.range(0)), 1);
  uint8_t out[32];
  for (auto _ : st) {
    sm3_hash(m.data(), m.size(), out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
void BM_Sm3_OpenSSL(benchmark::State& st) {
  const auto m = randomBytes(static_cast<size_t>(st.range(0)), 1);
  uint8_t out[32], ours[32];
  MdCtx ctx(EVP_MD_CTX_new());
  sm3_hash(m.data(), m.size(), ours);
  if (!require(st, fetched().ok() && ctx && opensslSm3(ctx.get(), m, out) && std::memcmp(out, ours, 32) == 0,
               "OpenSSL SM3 unavailable or different"))
    return;
  for (auto _ : st) {
    opensslSm3(ctx.get(), m, out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Sm3_Ours)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Sm3_OpenSSL)->Arg(64)->Arg(1024)->Arg(16384);

// ---- SM3 KDF of SM2 against OpenSSL's X9.63 KDF with SM3 (the same construction). The shared
// secret is 64 bytes, as x2 || y2 in SM2 encryption; the row is the output length. ----
constexpr size_t kKdfSecret = 64;

void BM_Kdf_Ours(benchmark::State& st) {
  const auto z = randomBytes(kKdfSecret, 7);
  std::vector<uint8_t> out(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    sm3_kdf(out.data(), static_cast<int32_t>(out.size()), z.data(), z.size());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
void BM_Kdf_OpenSSL(benchmark::State& st) {
  auto z = randomBytes(kKdfSecret, 7);
  std::vector<uint8_t> out(static_cast<size_t>(st.range(0))), ours(out.size());
  sm3_kdf(ours.data(), static_cast<int32_t>(ours.size()), z.data(), z.size());
  KdfCtx ctx(fetched().ok() ? EVP_KDF_CTX_new(fetched().x963.get()) : nullptr);
  // Digest and secret are set once; each derivation then runs on the prepared context.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SM3"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, z.data(), z.size()), OSSL_PARAM_construct_end()};
  if (!require(st, ctx && EVP_KDF_CTX_set_params(ctx.get(), params) == 1 &&
                       EVP_KDF_derive(ctx.get(), out.data(), out.size(), nullptr) == 1 && out == ours,
               "OpenSSL X963KDF unavailable or different"))
    return;
  for (auto _ : st) {
    EVP_KDF_derive(ctx.get(), out.data(), out.size(), nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Kdf_Ours)->Arg(32)->Arg(256)->Arg(4096);
BENCHMARK(BM_Kdf_OpenSSL)->Arg(32)->Arg(256)->Arg(4096);

// ---- SMS4-CBC (one key set-up per message on both sides, no padding) ----
void BM_Sms4CbcEncrypt_Ours(benchmark::State& st) {
  const auto m = randomBytes(static_cast<size_t>(st.range(0)), 2), key = randomBytes(16, 3), iv = randomBytes(16, 4);
  std::vector<uint8_t> out(m.size());
  for (auto _ : st) {
    sms4_cbc_encrypt(iv.data(), out.data(), m.data(), static_cast<int>(m.size()), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
void BM_Sms4CbcDecrypt_Ours(benchmark::State& st) {
  const auto m = randomBytes(static_cast<size_t>(st.range(0)), 2), key = randomBytes(16, 3), iv = randomBytes(16, 4);
  std::vector<uint8_t> out(m.size());
  for (auto _ : st) {
    sms4_cbc_decrypt(iv.data(), out.data(), static_cast<int>(m.size()), m.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
// One whole message: a new key and IV on the context kept from the first call, no padding.
int opensslCbcMessage(EVP_CIPHER_CTX* ctx, int enc, const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                      const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  int n = 0, f = 0;
  if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.data(), enc, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
      EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx, out.data() + n, &f) != 1)
    return -1;
  return n + f;
}
void opensslCbc(benchmark::State& st, int enc) {
  const auto m = randomBytes(static_cast<size_t>(st.range(0)), 2), key = randomBytes(16, 3), iv = randomBytes(16, 4);
  std::vector<uint8_t> out(m.size() + 16), ours(m.size());
  if (enc) {
    sms4_cbc_encrypt(iv.data(), ours.data(), m.data(), static_cast<int>(m.size()), key.data());
  } else {
    sms4_cbc_decrypt(iv.data(), ours.data(), static_cast<int>(m.size()), m.data(), key.data());
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const bool ready = fetched().ok() && ctx &&
                     EVP_CipherInit_ex2(ctx.get(), fetched().sm4cbc.get(), nullptr, nullptr, enc, nullptr) == 1 &&
                     opensslCbcMessage(ctx.get(), enc, key, iv, m, out) == static_cast<int>(m.size()) &&
                     std::equal(ours.begin(), ours.end(), out.begin());
  if (!require(st, ready, "OpenSSL SM4-CBC unavailable or different")) return;
  for (auto _ : st) {
    opensslCbcMessage(ctx.get(), enc, key, iv, m, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
void BM_Sms4CbcEncrypt_OpenSSL(benchmark::State& st) { opensslCbc(st, 1); }
void BM_Sms4CbcDecrypt_OpenSSL(benchmark::State& st) { opensslCbc(st, 0); }
BENCHMARK(BM_Sms4CbcEncrypt_Ours)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Sms4CbcEncrypt_OpenSSL)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Sms4CbcDecrypt_Ours)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Sms4CbcDecrypt_OpenSSL)->Arg(1024)->Arg(16384);

// ---- SM2 ----
struct Sm2Fixture {
  EVP_PKEY* key = nullptr;
  std::vector<uint8_t> pub = std::vector<uint8_t>(65);
  std::vector<uint8_t> e = randomBytes(32, 5);
  std::vector<uint8_t> der;  // OpenSSL's signature of e
  std::vector<uint8_t> rs = std::vector<uint8_t>(64);
  Sm2Fixture() {
    sm2_init_curve();
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(key, "pub", pub.data(), pub.size(), &n);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_sign(ctx, nullptr, &n, e.data(), e.size());
    der.resize(n);
    EVP_PKEY_sign(ctx, der.data(), &n, e.data(), e.size());
    der.resize(n);
    EVP_PKEY_CTX_free(ctx);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
    ECDSA_SIG_free(sig);
  }
};
Sm2Fixture& fixture() {
  static Sm2Fixture f;
  return f;
}

void BM_Sm2Verify_Ours(benchmark::State& st) {
  Sm2Fixture& f = fixture();
  for (auto _ : st) {
    if (sm2_verify(f.e.data(), 32, f.rs.data(), 64, f.pub.data(), 65) != 0) st.SkipWithError("invalid");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
void BM_Sm2Verify_OpenSSL(benchmark::State& st) {
  Sm2Fixture& f = fixture();
  PkeyCtx ctx(EVP_PKEY_CTX_new(f.key, nullptr));
  if (!require(st, ctx && EVP_PKEY_verify_init(ctx.get()) == 1, "OpenSSL SM2 verify unavailable")) return;
  for (auto _ : st) {
    if (EVP_PKEY_verify(ctx.get(), f.der.data(), f.der.size(), f.e.data(), f.e.size()) != 1) st.SkipWithError("invalid");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
void BM_Sm2Encrypt_Ours(benchmark::State& st) {
  Sm2Fixture& f = fixture();
  const auto m = randomBytes(32, 6);
  std::vector<uint8_t> out(m.size() + 97);
  for (auto _ : st) {
    size_t cap = out.size();
    if (sm2_encrypt(m.data(), m.size(), f.pub.data(), 65, out.data(), &cap) != 0) st.SkipWithError("failed");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
void BM_Sm2Encrypt_OpenSSL(benchmark::State& st) {
  Sm2Fixture& f = fixture();
  const auto m = randomBytes(32, 6);
  std::vector<uint8_t> out(m.size() + 200);
  PkeyCtx ctx(EVP_PKEY_CTX_new(f.key, nullptr));
  if (!require(st, ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1, "OpenSSL SM2 encrypt unavailable")) return;
  for (auto _ : st) {
    size_t n = out.size();
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, m.data(), m.size()) != 1) st.SkipWithError("failed");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
// The backup library's software SM2 work: its migration key pair's public half P = [d]G (the
// scalar multiplication a software signature also rests on), from one private key on both sides.
template <typename T, void (*F)(T*)>
struct FreeWith {
  void operator()(T* p) const { F(p); }
};
const std::vector<uint8_t>& migrationPrivateKey() {
  static const std::vector<uint8_t> d = randomBytes(32, 7);
  return d;
}
bool oursPublicKey(std::vector<uint8_t>& pub) {
  size_t room = pub.size();
  return keysafe::sm2_compute_public_key(migrationPrivateKey().data(), 32, pub.data(), &room) == 0 && room == 65;
}
struct OpensslPublicKey {
  std::unique_ptr<EC_GROUP, FreeWith<EC_GROUP, EC_GROUP_free>> group{EC_GROUP_new_by_curve_name(NID_sm2)};
  std::unique_ptr<EC_POINT, FreeWith<EC_POINT, EC_POINT_free>> point{group ? EC_POINT_new(group.get()) : nullptr};
  std::unique_ptr<BIGNUM, FreeWith<BIGNUM, BN_free>> d{BN_bin2bn(migrationPrivateKey().data(), 32, nullptr)};
  std::unique_ptr<BN_CTX, FreeWith<BN_CTX, BN_CTX_free>> ctx{BN_CTX_new()};
  bool ok() const { return group && point && d && ctx; }
  bool compute(std::vector<uint8_t>& pub) {
    return EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, ctx.get()) == 1 &&
           EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(),
                              ctx.get()) == 65;
  }
};
void BM_Sm2MigrationKeyPublic_Ours(benchmark::State& st) {
  sm2_init_curve();
  std::vector<uint8_t> pub(65), theirs(65);
  OpensslPublicKey reference;
  if (!require(st, oursPublicKey(pub) && reference.ok() && reference.compute(theirs) && pub == theirs,
               "the public keys differ"))
    return;
  for (auto _ : st) {
    if (!oursPublicKey(pub)) st.SkipWithError("failed");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
void BM_Sm2MigrationKeyPublic_OpenSSL(benchmark::State& st) {
  std::vector<uint8_t> pub(65);
  OpensslPublicKey reference;
  if (!require(st, reference.ok(), "OpenSSL's SM2 curve unavailable")) return;
  for (auto _ : st) {
    if (!reference.compute(pub)) st.SkipWithError("failed");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_Sm2MigrationKeyPublic_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sm2MigrationKeyPublic_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sm2Verify_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sm2Verify_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sm2Encrypt_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sm2Encrypt_OpenSSL)->Unit(benchmark::kMicrosecond);

// Collects the CPU time of every benchmark's median repetition (Google Benchmark's "median"
// aggregate) and its coefficient of variation, and prints the ratios at the end. A benchmark run
// without repetitions has no aggregates: its single run stands for the median.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so saved output stays plain text.
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      Figures& fig = figures_[r.run_name.str()];
      if (r.run_type == Run::RT_Iteration) {
        if (r.iterations > 0 && !fig.fromAggregate) fig.median = r.GetAdjustedCPUTime();
      } else if (r.aggregate_name == "median") {
        fig.median = r.GetAdjustedCPUTime();
        fig.fromAggregate = true;
      } else if (r.aggregate_name == "cv") {
        fig.cv = r.cpu_accumulated_time;  // a fraction, not a time
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios of the medians (OpenSSL time / our time; >= 1.0 means as fast or faster),\n"
                "with the coefficient of variation of each side's CPU time over the repetitions:\n");
    std::printf("  %-24s %6s %9s %9s\n", "", "ratio", "cv ours", "cv OpenSSL");
    for (const auto& [name, ours] : figures_) {
      const auto pos = name.find("_Ours");
      if (pos == std::string::npos) continue;
      std::string other = name;
      other.replace(pos, 5, "_OpenSSL");
      const auto it = figures_.find(other);
      if (it == figures_.end() || ours.median <= 0 || it->second.median <= 0) continue;
      std::printf("  %-24s %6.2f %8.1f%% %8.1f%%\n", name.substr(3, pos - 3).append(name.substr(pos + 5)).c_str(),
                  it->second.median / ours.median, 100 * ours.cv, 100 * it->second.cv);
    }
  }

 private:
  struct Figures {
    double median = 0;
    double cv = 0;
    bool fromAggregate = false;
  };
  std::map<std::string, Figures> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  // By default every benchmark runs five times in random order, ours and OpenSSL's interleaved,
  // and the ratios use the median run of each: load from other processes then hurts both alike,
  // and one lucky or unlucky run does not decide the figure.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5", mix = "--benchmark_enable_random_interleaving=true";
  bool custom = false;
  for (int i = 1; i < argc; ++i) custom |= std::string(argv[i]).find("repetitions") != std::string::npos;
  if (!custom) {
    args.insert(args.begin() + 1, &mix[0]);
    args.insert(args.begin() + 1, &reps[0]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
