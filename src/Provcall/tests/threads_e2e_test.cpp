// Provcall.dll under Wine against the core service and the simulated chip: threads of one process
// sharing a Tspi context. Each repeats the steps of a signature with a registered key (the key
// taken by UUID, a usage policy of its own, loaded, a signature, unloaded, closed), so that the
// threads take the same key object and hold it at once; every call must succeed and every
// signature verify with OpenSSL, and the chip keeps no key loaded afterwards. A handle or the
// whole context closed by one thread while another calls through it answers TSP_E_INVALID_HANDLE
// or lets that call finish. A key two threads hold stays until both let go of it.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chip_admin.h"
#include "openssl_ref.h"
#include "provcall/tspi.h"
#include "tcm/result_codes.h"
#include "tcm/tddl.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/stack_suite.h"
#include "tspi_context.h"

namespace {

using tspitest::Bytes;
using tspitest::kInitAuth;
using tspitest::kInitSigning;
using tspitest::kTypeHash;
using tspitest::kTypePolicy;
using tspitest::kUsagePolicy;
using tspitest::kModeValue;
constexpr TSM_RESULT kInvalidHandle = tcm::TSP_E_INVALID_HANDLE;
constexpr UINT32 kUserStorage = 1, kSystemStorage = 2;
const TSM_UUID kSmkUuid = {0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 1}};
const TSM_UUID kSignerUuid = {0x7438EAD5, 0x5913, 0x4C0E, 0x9A, 0x21, {0x3D, 0x60, 0x11, 0x8B, 0x42, 0x59}};
const Bytes kSecret(32, 0x6B);
// Each signing loop runs this long (and at least kMinRounds rounds).
constexpr auto kLoopTime = std::chrono::seconds(3);
constexpr int kMinRounds = 4;

// A thread with a lasting identity: it lives as long as the object and runs what it is given,
// one thing at a time, while the caller waits.
class Worker {
 public:
  Worker() : thread_([this] { Serve(); }) {}
  ~Worker() {
    Run({});
    thread_.join();
  }
  void Run(std::function<void()> job) {
    std::unique_lock<std::mutex> hold(lock_);
    job_ = std::move(job);
    pending_ = true;
    changed_.notify_all();
    changed_.wait(hold, [&] { return !pending_; });
  }

 private:
  void Serve() {
    for (;;) {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [&] { return pending_; });
      if (!job_) {
        pending_ = false;
        changed_.notify_all();
        return;
      }
      job_();
      pending_ = false;
      changed_.notify_all();
    }
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool pending_ = false;
  std::thread thread_;
};



// A signature and what was signed, checked after the threads ended.
struct Signed {
  Bytes digest, signature;
};

// What the threads of one run saw: the first unexpected result and the signatures.
class Outcome {
 public:
  void Fail(const std::string& what, TSM_RESULT rc) {
    std::lock_guard<std::mutex> hold(lock_);
    if (failures_++ == 0) first_ = what + " answered 0x" + Hex(rc);
  }
  void Add(Signed s) {
    std::lock_guard<std::mutex> hold(lock_);
    signed_.push_back(std::move(s));
  }
  int Failures() const { return failures_; }
  const std::string& First() const { return first_; }
  const std::vector<Signed>& Signatures() const { return signed_; }

 private:
  static std::string Hex(TSM_RESULT rc) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", rc);
    return b;
  }
  std::mutex lock_;
  int failures_ = 0;
  std::string first_;
  std::vector<Signed> signed_;
};

// A digest that tells thread and round apart.
Bytes DigestOf(int thread, int round) {
  Bytes d(32, 0);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7 + thread * 31 + round);
  return d;
}

// Signs `digest` with `key` through a hash object of its own: the result of the first step that
// failed (and its name), or 0 with the signature.
TSM_RESULT SignDigest(TSM_HCONTEXT ctx, TSM_HKEY key, Bytes digest, Bytes& signature, std::string& step) {
  TSM_HHASH hash = 0;
  step = "CreateObject(hash)";
  TSM_RESULT rc = Tspi_Context_CreateObject(ctx, kTypeHash, 0, &hash);
  if (rc != 0) return rc;
  step = "Hash_SetHashValue";
  rc = Tspi_Hash_SetHashValue(hash, UINT32(digest.size()), digest.data());
  if (rc == 0) {
    step = "Hash_Sign";
    UINT32 n = 0;
    BYTE* p = nullptr;
    rc = Tspi_Hash_Sign(hash, key, &n, &p);
    if (rc == 0) signature.assign(p, p + n);
    if (p) Tspi_Context_FreeMemory(ctx, p);
  }
  const TSM_RESULT closed = Tspi_Context_CloseObject(ctx, hash);
  if (rc == 0 && closed != 0) {
    step = "CloseObject(hash)";
    rc = closed;
  }
  return rc;
}

class ProvcallThreads : public tcmtest::StackSuite {
 protected:
  static void SetUpTestSuite() {
    tcmtest::StackSuite::SetUpTestSuite();
    ASSERT_EQ(Tddli_Open(), 0u);
    vctest::ChipAdmin chip;
    const uint32_t started = chip.Startup();
    ASSERT_TRUE(started == 0 || started == tcm::TCM_INVALID_POSTINIT) << started;
    ASSERT_TRUE(chip.EnsureOwner());
    Tddli_Close();
  }

  void SetUp() override {
    ASSERT_TRUE(sim.available()) << "TCM_SIM_DIR not set: run through ctest";
    // The signing key: made under the storage master key, registered in the user's file by UUID.
    tspitest::Context maker;
    const TSM_HKEY smkObject = maker.Smk();
    const TSM_HKEY key = maker.NewKey(kInitSigning | kInitAuth, kSecret, smkObject);
    publicKey = maker.Data(key, tspitest::kAttribKeyBlob, tspitest::kSubPublicKey);
    ASSERT_EQ(publicKey.size(), 65u);
    blob = maker.Data(key, tspitest::kAttribKeyBlob, tspitest::kSubBlob);
    EXPECT_EQ(Tspi_Key_UnLoadKey(key), 0u);
    TSM_HKEY gone = 0;
    Tspi_Context_UnregisterKey(maker.h, kUserStorage, kSignerUuid, &gone);  // left over from an earlier run
    ASSERT_EQ(Tspi_Context_RegisterKey(maker.h, key, kUserStorage, kSignerUuid, kSystemStorage, kSmkUuid), 0u);
    ASSERT_TRUE(LoadedKeys(keysBefore));
  }
  void TearDown() override {
    tspitest::Context c;
    TSM_HKEY gone = 0;
    EXPECT_EQ(Tspi_Context_UnregisterKey(c.h, kUserStorage, kSignerUuid, &gone), 0u);
  }

  // The chip's loaded keys, read from the chip itself.
  static bool LoadedKeys(std::vector<uint32_t>& out) {
    if (Tddli_Open() != 0) return false;
    vctest::ChipAdmin chip;
    const bool ok = chip.LoadedKeys(out);
    Tddli_Close();
    std::sort(out.begin(), out.end());
    return ok;
  }
  void ExpectNoKeyLeftLoaded() {
    std::vector<uint32_t> after;
    ASSERT_TRUE(LoadedKeys(after));
    EXPECT_EQ(after, keysBefore) << "the chip's loaded keys are back to what they were";
  }
  void ExpectAllVerify(const Outcome& o, size_t atLeast) {
    EXPECT_GE(o.Signatures().size(), atLeast);
    const ref::Key pub = ref::sm2FromPublic(publicKey);
    ASSERT_TRUE(pub);
    size_t bad = 0;
    for (const Signed& s : o.Signatures()) bad += !ref::sm2VerifyDigest(pub.get(), s.digest, s.signature);
    EXPECT_EQ(bad, 0u) << "of " << o.Signatures().size() << " signatures";
  }
  tcmtest::SimControl sim;
  Bytes publicKey, blob;
  std::vector<uint32_t> keysBefore;
};

// The signature steps with the registered key, in a loop until `until`.
void SignByUuidLoop(TSM_HCONTEXT ctx, TSM_HKEY parent, int thread, std::chrono::steady_clock::time_point until,
                    Outcome& out) {
  for (int round = 0; round < kMinRounds || std::chrono::steady_clock::now() < until; ++round) {
    auto check = [&](const char* what, TSM_RESULT rc) {
      if (rc != 0) out.Fail(what, rc);
      return rc == 0;
    };
    TSM_HKEY key = 0;
    if (!check("GetKeyByUUID", Tspi_Context_GetKeyByUUID(ctx, kUserStorage, kSignerUuid, &key))) return;
    TSM_HPOLICY policy = 0;
    Bytes secret = kSecret;
    if (!check("CreateObject(policy)", Tspi_Context_CreateObject(ctx, kTypePolicy, kUsagePolicy, &policy)) ||
        !check("Policy_SetSecret", Tspi_Policy_SetSecret(policy, kModeValue, UINT32(secret.size()), secret.data())) ||
        !check("Policy_AssignToObject", Tspi_Policy_AssignToObject(policy, key)) ||
        !check("Key_LoadKey", Tspi_Key_LoadKey(key, parent)))
      return;
    Signed s;
    s.digest = DigestOf(thread, round);
    std::string step;
    if (!check("signature", SignDigest(ctx, key, s.digest, s.signature, step))) {
      out.Fail(step, 0);
      return;
    }
    out.Add(std::move(s));
    if (!check("Key_UnLoadKey", Tspi_Key_UnLoadKey(key)) ||
        !check("CloseObject(policy)", Tspi_Context_CloseObject(ctx, policy)) ||
        !check("CloseObject(key)", Tspi_Context_CloseObject(ctx, key)))
      return;
  }
}

// Threads of one context each take the registered key by UUID, give it their own usage policy,
// load it, sign, unload and close it, over and over: they hold the one key object at once.
TEST_F(ProvcallThreads, ThreadsSigningWithTheKeyTheyTookByUuidFromOneContext) {
  for (int threads : {2, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Outcome outcome;
    {
      tspitest::Context c;
      const TSM_HKEY parent = c.Smk();
      const auto until = std::chrono::steady_clock::now() + kLoopTime;
      std::vector<std::thread> running;
      for (int t = 0; t < threads; ++t)
        running.emplace_back(SignByUuidLoop, c.h, parent, t, until, std::ref(outcome));
      for (std::thread& t : running) t.join();
      EXPECT_EQ(outcome.Failures(), 0) << outcome.First();
      // Every take was closed: the key is taken afresh, not loaded.
      TSM_HKEY key = 0;
      ASSERT_EQ(Tspi_Context_GetKeyByUUID(c.h, kUserStorage, kSignerUuid, &key), 0u);
      Bytes signature;
      std::string step;
      EXPECT_EQ(SignDigest(c.h, key, DigestOf(99, 0), signature, step), tcm::TSP_E_KEY_NOT_LOADED) << step;
    }
    ExpectAllVerify(outcome, size_t(threads) * kMinRounds);
    ExpectNoKeyLeftLoaded();
  }
}

// A context shared by threads that each load a key object of their own (from the key's blob).
TEST_F(ProvcallThreads, ThreadsSigningWithAKeyObjectEachFromOneContext) {
  Outcome outcome;
  {
    tspitest::Context c;
    const TSM_HKEY parent = c.Smk();
    const auto until = std::chrono::steady_clock::now() + kLoopTime;
    auto loop = [&](int thread) {
      for (int round = 0; round < kMinRounds || std::chrono::steady_clock::now() < until; ++round) {
        TSM_HKEY key = 0;
        Bytes b = blob;
        TSM_RESULT rc = Tspi_Context_LoadKeyByBlob(c.h, parent, UINT32(b.size()), b.data(), &key);
        if (rc != 0) return outcome.Fail("LoadKeyByBlob", rc);
        TSM_HPOLICY policy = 0;
        Bytes secret = kSecret;
        if ((rc = Tspi_Context_CreateObject(c.h, kTypePolicy, kUsagePolicy, &policy)) != 0 ||
            (rc = Tspi_Policy_SetSecret(policy, kModeValue, UINT32(secret.size()), secret.data())) != 0 ||
            (rc = Tspi_Policy_AssignToObject(policy, key)) != 0)
          return outcome.Fail("policy", rc);
        Signed s;
        s.digest = DigestOf(thread, round);
        std::string step;
        if ((rc = SignDigest(c.h, key, s.digest, s.signature, step)) != 0) return outcome.Fail(step, rc);
        outcome.Add(std::move(s));
        if ((rc = Tspi_Key_UnLoadKey(key)) != 0) return outcome.Fail("Key_UnLoadKey", rc);
        if ((rc = Tspi_Context_CloseObject(c.h, policy)) != 0 || (rc = Tspi_Context_CloseObject(c.h, key)) != 0)
          return outcome.Fail("CloseObject", rc);
      }
    };
    std::vector<std::thread> running;
    for (int t = 0; t < 4; ++t) running.emplace_back(loop, t);
    for (std::thread& t : running) t.join();
    EXPECT_EQ(outcome.Failures(), 0) << outcome.First();
  }
  ExpectAllVerify(outcome, 4 * kMinRounds);
  ExpectNoKeyLeftLoaded();
}

// Threads signing through one key handle while another thread closes the handle, and then the
// whole context: each call either finishes (and its signature verifies) or answers
// TSP_E_INVALID_HANDLE; nothing calls through a destroyed object.
TEST_F(ProvcallThreads, AHandleOrTheContextClosedWhileOtherThreadsCallThroughIt) {
  for (bool wholeContext : {false, true}) {
    SCOPED_TRACE(wholeContext ? "the context closed" : "the key handle closed");
    Outcome outcome;
    std::atomic<int> calls{0}, refused{0};
    TSM_HCONTEXT ctx = 0;
    ASSERT_EQ(Tspi_Context_Create(&ctx), 0u);
    ASSERT_EQ(Tspi_Context_Connect(ctx, nullptr), 0u);
    TSM_HKEY parent = 0, key = 0;
    {
      TSM_HPOLICY p = 0;
      Bytes smkSecret = vctest::ChipAdmin::kSmkAuth, secret = kSecret;
      ASSERT_EQ(Tspi_Context_CreateObject(ctx, tspitest::kTypeKey, tspitest::kInitSmk, &parent), 0u);
      ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypePolicy, kUsagePolicy, &p), 0u);
      ASSERT_EQ(Tspi_Policy_SetSecret(p, kModeValue, UINT32(smkSecret.size()), smkSecret.data()), 0u);
      ASSERT_EQ(Tspi_Policy_AssignToObject(p, parent), 0u);
      ASSERT_EQ(Tspi_Context_GetKeyByUUID(ctx, kUserStorage, kSignerUuid, &key), 0u);
      ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypePolicy, kUsagePolicy, &p), 0u);
      ASSERT_EQ(Tspi_Policy_SetSecret(p, kModeValue, UINT32(secret.size()), secret.data()), 0u);
      ASSERT_EQ(Tspi_Policy_AssignToObject(p, key), 0u);
      ASSERT_EQ(Tspi_Key_LoadKey(key, parent), 0u);
    }
    std::atomic<bool> stop{false};
    auto loop = [&](int thread) {
      for (int round = 0; !stop; ++round) {
        Signed s;
        s.digest = DigestOf(thread, round);
        std::string step;
        const TSM_RESULT rc = SignDigest(ctx, key, s.digest, s.signature, step);
        ++calls;
        if (rc == kInvalidHandle) {
          ++refused;
          return;
        }
        if (rc != 0) return outcome.Fail(step, rc);
        outcome.Add(std::move(s));
      }
    };
    std::vector<std::thread> running;
    for (int t = 0; t < 2; ++t) running.emplace_back(loop, t);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (calls < 6 && std::chrono::steady_clock::now() < deadline) Sleep(5);
    // The key is closed loaded: the context's end takes it off the chip.
    EXPECT_EQ(wholeContext ? Tspi_Context_Close(ctx) : Tspi_Context_CloseObject(ctx, key), 0u);
    // Each thread now ends at its next call, with TSP_E_INVALID_HANDLE.
    for (std::thread& t : running) t.join();
    stop = true;
    EXPECT_EQ(outcome.Failures(), 0) << outcome.First();
    EXPECT_EQ(refused.load(), 2);
    ExpectAllVerify(outcome, 6 - 2);
    if (!wholeContext) {
      EXPECT_EQ(Tspi_Key_UnLoadKey(key), kInvalidHandle);
      EXPECT_EQ(Tspi_Context_Close(ctx), 0u);
    }
    ExpectNoKeyLeftLoaded();
  }
}

// A key taken by two threads (by UUID and loaded through the handle, or loaded by UUID) stays
// open and loaded for the one while the other unloads and closes it; one thread that took and
// loaded it twice unloads it with one unload and closes it with one close, as always.
TEST_F(ProvcallThreads, AKeyHeldByTwoThreadsLastsUntilBothLetGo) {
  struct Step {
    const char* what;
    bool otherThread;  // the second thread's, else this thread's
    bool close;        // Tspi_Context_CloseObject, else Tspi_Key_UnLoadKey
    TSM_RESULT answer;
    TSM_RESULT signs;  // a signature with the handle afterwards
  };
  const Step twoThreads[] = {
      {"this thread's unload", false, false, 0, 0},
      {"this thread's close", false, true, 0, 0},
      {"the other thread's unload", true, false, 0, tcm::TSP_E_KEY_NOT_LOADED},
      {"the other thread's close", true, true, 0, kInvalidHandle},
  };
  const Step oneThread[] = {
      {"the unload", false, false, 0, tcm::TSP_E_KEY_NOT_LOADED},
      {"an unload too many", false, false, tcm::TSP_E_KEY_NOT_LOADED, tcm::TSP_E_KEY_NOT_LOADED},
      {"the close", false, true, 0, kInvalidHandle},
      {"a close too many", false, true, kInvalidHandle, kInvalidHandle},
  };
  for (bool byUuidLoad : {false, true}) {
    for (bool twice : {false, true}) {
      SCOPED_TRACE(std::string(byUuidLoad ? "loaded by UUID" : "taken by UUID and loaded") +
                   (twice ? " twice by one thread" : " by two threads"));
      tspitest::Context c;
      Worker other;
      if (byUuidLoad) {
        // The chain loads with the context's default policy: the storage master key's secret.
        TSM_HPOLICY defaults = 0;
        ASSERT_EQ(Tspi_Context_GetDefaultPolicy(c.h, &defaults), 0u);
        Bytes smkSecret = vctest::ChipAdmin::kSmkAuth;
        ASSERT_EQ(Tspi_Policy_SetSecret(defaults, kModeValue, UINT32(smkSecret.size()), smkSecret.data()), 0u);
      }
      const TSM_HKEY parent = byUuidLoad ? 0 : c.Smk();
      auto take = [&] {
        TSM_HKEY key = 0;
        EXPECT_EQ(byUuidLoad ? Tspi_Context_LoadKeyByUUID(c.h, kUserStorage, kSignerUuid, &key)
                             : Tspi_Context_GetKeyByUUID(c.h, kUserStorage, kSignerUuid, &key),
                  0u);
        if (!byUuidLoad) {
          EXPECT_EQ(Tspi_Key_LoadKey(key, parent), 0u);
        }
        return key;
      };
      const TSM_HKEY key = take();
      TSM_HKEY again = 0;
      if (twice) {
        again = take();
      } else {
        other.Run([&] { again = take(); });
      }
      ASSERT_EQ(again, key) << "the context's key object of the UUID, under its one handle";
      c.Secret(key, kUsagePolicy, kSecret);
      int round = 0;
      for (const Step& s : twice ? oneThread : twoThreads) {
        TSM_RESULT rc = 0;
        auto step = [&] { rc = s.close ? Tspi_Context_CloseObject(c.h, key) : Tspi_Key_UnLoadKey(key); };
        if (s.otherThread) {
          other.Run(step);
        } else {
          step();
        }
        EXPECT_EQ(rc, s.answer) << s.what;
        Bytes signature;
        std::string failed;
        const Bytes digest = DigestOf(7, round++);
        rc = SignDigest(c.h, key, digest, signature, failed);
        EXPECT_EQ(rc, s.signs) << "a signature after " << s.what << " (" << failed << ")";
        if (rc == 0) {
          const ref::Key pub = ref::sm2FromPublic(publicKey);
          EXPECT_TRUE(ref::sm2VerifyDigest(pub.get(), digest, signature));
        }
      }
    }
  }
  ExpectNoKeyLeftLoaded();
}

}  // namespace
