// Ours against OpenSSL on the same machine, in one run: SM3 throughput, SMS4-CBC throughput, SM2
// verifications and encryptions per second. After the runs the ratios (OpenSSL time / our time;
// 1.0 or more means we are as fast or faster) are printed.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "alg/sm2.h"
#include "alg/sm3.h"
#include "alg/sms4.h"

namespace {

std::vector<uint8_t> randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// ---- SM3 ----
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
  uint8_t out[32];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sm3();
  for (auto _ : st) {
    unsigned n = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, m.data(), m.size());
    EVP_DigestFinal_ex(ctx, out, &n);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Sm3_Ours)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Sm3_OpenSSL)->Arg(64)->Arg(1024)->Arg(16384);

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
void opensslCbc(benchmark::State& st, int enc) {
  const auto m = randomBytes(static_cast<size_t>(st.range(0)), 2), key = randomBytes(16, 3), iv = randomBytes(16, 4);
  std::vector<uint8_t> out(m.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* c = EVP_sm4_cbc();
  for (auto _ : st) {
    int n = 0, f = 0;
    EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.data(), enc);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, m.data(), static_cast<int>(m.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &f);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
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
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.key, nullptr);
  EVP_PKEY_verify_init(ctx);
  for (auto _ : st) {
    if (EVP_PKEY_verify(ctx, f.der.data(), f.der.size(), f.e.data(), f.e.size()) != 1) st.SkipWithError("invalid");
  }
  EVP_PKEY_CTX_free(ctx);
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
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  for (auto _ : st) {
    size_t n = out.size();
    if (EVP_PKEY_encrypt(ctx, out.data(), &n, m.data(), m.size()) != 1) st.SkipWithError("failed");
  }
  EVP_PKEY_CTX_free(ctx);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_Sm2Verify_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sm2Verify_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sm2Encrypt_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sm2Encrypt_OpenSSL)->Unit(benchmark::kMicrosecond);

// Collects per-run CPU times so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) continue;
      // the best of the repetitions: the least disturbed by other load on the machine
      const std::string name = r.run_name.str();
      const double t = r.GetAdjustedCPUTime();
      auto it = times_.find(name);
      if (it == times_.end() || t < it->second) times_[name] = t;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios (OpenSSL time / our time; >= 1.0 means as fast or faster):\n");
    for (const auto& [name, ours] : times_) {
      const auto pos = name.find("_Ours");
      if (pos == std::string::npos) continue;
      std::string other = name;
      other.replace(pos, 5, "_OpenSSL");
      const auto it = times_.find(other);
      if (it == times_.end() || ours <= 0) continue;
      std::printf("  %-32s %6.2f\n", name.substr(3, pos - 3).append(name.substr(pos + 5)).c_str(), it->second / ours);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // By default every benchmark runs five times in random order, ours and OpenSSL's interleaved,
  // and the ratios use the best run of each: load from other processes then hurts both alike.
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
