// The policy class's routines for ownership and identities, in process under Wine, checked with
// the simulator's OpenSSL code: the owner and storage-master-key secrets SM2-encrypted to the
// endorsement key (or handed to the application's callback), the identity request's symmetric
// record and ciphertext, and the opening of an attestation blob.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Provhub.h"
#include "comkit/com_ptr.h"
#include "core_service_link.h"
#include "crypto.h"
#include "fake_holders.h"
#include "internal_interfaces.h"
#include "policy_routines.h"
#include "tcm/result_codes.h"

namespace provhubtest {
namespace {

using comkit::ComPtr;
using provhub::PolicyRoutines;
using tcm::Bytes;
namespace crypto = tcmsim::crypto;

// Test results are compared against S_OK under this short name.
constexpr HRESULT kOk = S_OK;

// Each test gets a fresh context and a link that reaches it through a shared anchor. It also gets
// a newly generated SM2 endorsement key pair held by a fake key holder, and a fake TCM holder
// whose assigned policy carries a random 32-byte owner secret.
class PolicyRoutinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoCreateInstance(CLSID_TCPAContext, nullptr, CLSCTX_INPROC_SERVER, IID_ITCPAContext, ctx.PutVoid()), kOk);
    anchor = std::make_shared<provhub::ContextAnchor>();
    // The anchor is given the context's raw pointer; routines run through *link reach the context
    // by way of this anchor.
    anchor->context = ctx.Get();
    link = std::make_unique<provhub::CCoreServiceLink>(nullptr, anchor);
    // The private half stays in the fixture so the tests can open ciphertexts; only the public
    // half goes to the fake key holder.
    ASSERT_TRUE(crypto::sm2Generate(ekPrivate, ekPublic));
    ek = FakeHolder::Make(FakeHolder::Kind::Key, 0x1000002);
    ek->publicKey = ekPublic;
    owner = FakeHolder::Make(FakeHolder::Kind::Tcm);
    // The owner secret reaches the routines only through the policy assigned to the TCM holder, so
    // this assignment must succeed before any test runs.
    ownerPolicy = Policy(ownerSecret);
    ASSERT_EQ(ownerPolicy->AssignToObject(owner->Unknown()), kOk);
  }
  void TearDown() override {
    // Holders and the policy are released before the link, and the link before the context, so
    // nothing that uses the context outlives it.
    owner.Reset(), ek.Reset(), ownerPolicy.Reset();
    link.reset();
    ctx.Reset();
  }
  // Builds a policy with the given 32 bytes set under secret mode 0x1000; SetSecret takes a
  // non-const buffer, hence the copy.
  ComPtr<ITCPAPolicy> Policy(const Bytes& secret) {
    ComPtr<ITCPAPolicy> p;
    EXPECT_EQ(CoCreateInstance(CLSID_TCPAPolicy, nullptr, CLSCTX_INPROC_SERVER, IID_ITCPAPolicy, p.PutVoid()), kOk);
    Bytes s = secret;
    EXPECT_EQ(p->SetSecret(0x1000, 32, s.data()), kOk);
    return p;
  }

  ComPtr<ITCPAContext> ctx;
  std::shared_ptr<provhub::ContextAnchor> anchor;
  std::unique_ptr<provhub::CCoreServiceLink> link;
  // A new random owner secret for every test, so a decrypted match cannot come from a fixed value.
  Bytes ekPrivate, ekPublic, ownerSecret = crypto::random(32);
  ComPtr<FakeHolder> ek, owner;
  ComPtr<ITCPAPolicy> ownerPolicy;
};

TEST_F(PolicyRoutinesTest, OwnerSecretIsEncryptedToTheEndorsementKey) {
  // The routine gets 129 both as the expected length and as the buffer size; the refusals test
  // shows 128 is refused.
  Bytes out(129);
  ASSERT_EQ(PolicyRoutines::EncryptOwnerAuth(*link, owner->Unknown(), ek->Unknown(), 129, out.data()), 0u);
  Bytes plain;
  ASSERT_TRUE(crypto::sm2Decrypt(ekPrivate, ekPublic, out, plain));
  EXPECT_EQ(plain, ownerSecret);
  // Two encryptions of the same secret differ (a fresh ephemeral key each time).
  Bytes again(129);
  ASSERT_EQ(PolicyRoutines::EncryptOwnerAuth(*link, owner->Unknown(), ek->Unknown(), 129, again.data()), 0u);
  EXPECT_NE(again, out);
}

TEST_F(PolicyRoutinesTest, OwnerSecretRefusals) {
  Bytes out(200);
  auto notAKey = Policy(Bytes(32, 1));
  auto badKey = FakeHolder::Make(FakeHolder::Kind::Key, 0x1000003);
  badKey->publicKey = Bytes(ekPublic.begin(), ekPublic.end() - 1);
  auto noSecret = FakeHolder::Make(FakeHolder::Kind::Tcm);
  // The secret is flushed before assignment, so this TCM holder's policy has no secret left for
  // the routine to encrypt.
  auto flushed = Policy(Bytes(32, 2));
  ASSERT_EQ(flushed->FlushSecret(), kOk);
  ASSERT_EQ(flushed->AssignToObject(noSecret->Unknown()), kOk);
  const struct {
    const char* name;
    IUnknown* object;
    IUnknown* key;
    uint32_t expected;
    uint32_t rc;
  } cases[] = {
      {"another expected length", owner->Unknown(), ek->Unknown(), 128, tcm::TSP_E_ENC_INVALID_LENGTH},
      {"an endorsement key that is no key", owner->Unknown(), notAKey.Get(), 129, tcm::TSP_E_INTERNAL_ERROR},
      {"a public key of 64 bytes", owner->Unknown(), badKey->Unknown(), 129, tcm::TSP_E_INTERNAL_ERROR},
      {"no endorsement key", owner->Unknown(), nullptr, 129, tcm::TSP_E_INTERNAL_ERROR},
      {"an owner policy without a secret", noSecret->Unknown(), ek->Unknown(), 129, tcm::TSP_E_POLICY_NO_SECRET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is copied again for each case, so one case's writes cannot hide another's.
    Bytes before = out;
    EXPECT_EQ(PolicyRoutines::EncryptOwnerAuth(*link, c.object, c.key, c.expected, out.data()), c.rc);
    EXPECT_EQ(out, before);  // nothing written
  }
  // With every other argument valid, a null output buffer alone is refused as a bad parameter.
  EXPECT_EQ(PolicyRoutines::EncryptOwnerAuth(*link, owner->Unknown(), ek->Unknown(), 129, nullptr),
            tcm::TSP_E_BAD_PARAMETER);
}

// Holds the arguments of the latest callback run. It is global because the callback is a plain
// function that gets nothing of its own but appData.
struct OwnerCallbackCall {
  int calls = 0;
  UINT32 appData = 0, expected = 0;
  IUnknown *object = nullptr, *key = nullptr;
};
OwnerCallbackCall g_ownerCall;

UINT32 __cdecl OwnerCallback(UINT32 appData, IUnknown* object, IUnknown* key, UINT32 expected, BYTE* out) {
  ++g_ownerCall.calls;
  g_ownerCall.appData = appData, g_ownerCall.object = object, g_ownerCall.key = key, g_ownerCall.expected = expected;
  // Fills exactly the expected number of bytes, so the test can check the whole 129-byte buffer
  // came from the callback.
  std::memset(out, 0x5C, expected);
  return 0x3ABC;  // its result is the routine's
}

TEST_F(PolicyRoutinesTest, TheTakeOwnershipCallbackReplacesTheEncryption) {
  // Switching the owner policy to secret mode 0x2800 is what makes the routine hand its work to
  // the callback.
  ASSERT_EQ(ownerPolicy->SetSecret(0x2800, 0, nullptr), kOk);
  ComPtr<IProvhubPolicyCallbacks> callbacks;
  ASSERT_EQ(ownerPolicy.As(callbacks), kOk);
  // Kind 0x180 with application data 0x77; the routine must pass 0x77 back as the callback's first
  // argument.
  ASSERT_EQ(callbacks->SetCallback(0x180, 0x77, reinterpret_cast<UINT_PTR>(&OwnerCallback)), kOk);
  // Reset so that counts left by earlier runs cannot carry into this test.
  g_ownerCall = {};
  Bytes out(129);
  EXPECT_EQ(PolicyRoutines::EncryptOwnerAuth(*link, owner->Unknown(), ek->Unknown(), 129, out.data()), 0x3ABCu);
  EXPECT_EQ(g_ownerCall.calls, 1);
  EXPECT_EQ(g_ownerCall.appData, 0x77u);
  EXPECT_EQ(g_ownerCall.object, owner->Unknown());
  EXPECT_EQ(g_ownerCall.key, ek->Unknown());
  EXPECT_EQ(g_ownerCall.expected, 129u);
  EXPECT_EQ(out, Bytes(129, 0x5C));
  // Outside secret mode 0x2800 the callback is not used.
  Bytes s = ownerSecret;
  ASSERT_EQ(ownerPolicy->SetSecret(0x1000, 32, s.data()), kOk);
  // Back in mode 0x1000 the routine encrypts by itself and returns 0, and the call count stays at
  // 1.
  ASSERT_EQ(PolicyRoutines::EncryptOwnerAuth(*link, owner->Unknown(), ek->Unknown(), 129, out.data()), 0u);
  EXPECT_EQ(g_ownerCall.calls, 1);
}

TEST_F(PolicyRoutinesTest, IdentityRecordAndCiphertext) {
  // Sizes 1, 16 and 300 cover a partial block, an exact block and many blocks. Padding always adds
  // bytes, so 1 gives 16, 16 gives 32 and 300 gives (18+1)*16 = 304.
  for (size_t size : {size_t(1), size_t(16), size_t(300)}) {
    SCOPED_TRACE(size);
    const Bytes data = crypto::random(size);
    uint8_t record[150];
    // The 0xEE fill makes the later all-zero check prove the routine wrote every one of the 150
    // bytes.
    std::memset(record, 0xEE, sizeof record);
    Bytes out(512);
    // Goes in as the buffer size and comes back as the ciphertext length.
    uint32_t capacity = uint32_t(out.size());
    ASSERT_EQ(PolicyRoutines::EncryptIdentityBlob(*link, uint32_t(data.size()), data.data(), 12, record, &capacity,
                                                  out.data()),
              0u);
    const Bytes rec(record, record + 150);
    // The IV sits at bytes 35 to 50 and the key at 134 to 149. Each is preceded by a 4-byte size
    // field holding 16 with its low byte first.
    const Bytes iv(rec.begin() + 35, rec.begin() + 51), key(rec.begin() + 134, rec.begin() + 150);
    EXPECT_EQ(Bytes(rec.begin() + 31, rec.begin() + 35), (Bytes{16, 0, 0, 0}));
    EXPECT_EQ(Bytes(rec.begin() + 130, rec.begin() + 134), (Bytes{16, 0, 0, 0}));
    Bytes zeros = rec;
    // The known fields are blanked out, so whatever is left must be zero.
    std::fill(zeros.begin() + 31, zeros.begin() + 51, 0);
    std::fill(zeros.begin() + 130, zeros.end(), 0);
    EXPECT_EQ(zeros, Bytes(150, 0));  // all else zero
    EXPECT_EQ(capacity, (size / 16 + 1) * 16);
    Bytes plain;
    // Decrypting with the key and IV read from the record proves that the record describes this
    // ciphertext.
    ASSERT_TRUE(crypto::sms4CbcDecrypt(key, iv, Bytes(out.begin(), out.begin() + capacity), plain));
    EXPECT_EQ(plain, data);
  }
}

TEST_F(PolicyRoutinesTest, IdentityRecordRefusals) {
  const Bytes data(40, 3);
  uint8_t record[150] = {};
  Bytes out(64);
  uint32_t empty = 64;  // the software SMS4 encrypts no empty data: the encryption's failure
  EXPECT_EQ(PolicyRoutines::EncryptIdentityBlob(*link, 0, data.data(), 12, record, &empty, out.data()),
            tcm::TSP_E_OUTOFMEMORY);
  EXPECT_EQ(empty, 64u);
  // 40 bytes pad to 3 blocks, which is 48 bytes, so a capacity of 47 is one byte short.
  uint32_t capacity = 47;  // 48 needed
  EXPECT_EQ(PolicyRoutines::EncryptIdentityBlob(*link, 40, data.data(), 12, record, &capacity, out.data()),
            tcm::TSP_E_INTERNAL_ERROR);
  capacity = 64;
  EXPECT_EQ(PolicyRoutines::EncryptIdentityBlob(*link, 40, data.data(), 11, record, &capacity, out.data()),
            tcm::TSP_E_INVALID_ENCSCHEME);  // only SMS4
  // A link built with no anchor has no context to reach.
  provhub::CCoreServiceLink orphan(nullptr, nullptr);
  EXPECT_EQ(PolicyRoutines::EncryptIdentityBlob(orphan, 40, data.data(), 12, record, &capacity, out.data()),
            tcm::TSP_E_INTERNAL_ERROR);  // no context to ask
  // None of the refusals changes the capacity.
  EXPECT_EQ(capacity, 64u);
}

// Builds a blob in this layout: a big-endian 4-byte ciphertext length, then `lead` random bytes,
// then the SMS4-CBC ciphertext under a zero IV.
Bytes AttestationBlob(const Bytes& key, const Bytes& plain, size_t lead) {
  Bytes cipher;
  EXPECT_TRUE(crypto::sms4CbcEncrypt(key, Bytes(16, 0), plain, cipher));
  Bytes blob = {uint8_t(cipher.size() >> 24), uint8_t(cipher.size() >> 16), uint8_t(cipher.size() >> 8),
                uint8_t(cipher.size())};
  const Bytes filler = crypto::random(lead);  // bytes before the ciphertext that the routine skips
  blob.insert(blob.end(), filler.begin(), filler.end());
  blob.insert(blob.end(), cipher.begin(), cipher.end());
  return blob;
}

TEST_F(PolicyRoutinesTest, AttestationBlobsOpenWithTheirKey) {
  const Bytes key = crypto::random(16);
  const struct {
    const char* name;
    size_t plain, lead;
  } ok[] = {{"short", 5, 0}, {"block", 16, 7}, {"the largest", 512, 20}};
  for (const auto& c : ok) {
    SCOPED_TRACE(c.name);
    const Bytes plain = crypto::random(c.plain);
    Bytes blob = AttestationBlob(key, plain, c.lead);
    // A buffer as large as the whole blob always has room for the plaintext.
    Bytes out(blob.size());
    uint32_t n = uint32_t(out.size());
    ASSERT_EQ(PolicyRoutines::DecryptIdentityBlob(key.data(), uint32_t(blob.size()), blob.data(), &n, out.data()), 0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), plain);
  }
}

TEST_F(PolicyRoutinesTest, AttestationBlobRefusals) {
  const Bytes key = crypto::random(16);
  Bytes good = AttestationBlob(key, crypto::random(40), 3);
  Bytes tooLong = good;
  // For 40 bytes of plaintext the ciphertext is 48 bytes, so the length field becomes 64. That is
  // more than the 3 + 48 bytes that follow it.
  tooLong[3] += 16;  // claims more ciphertext than follows
  // 513 bytes of plaintext is one byte over the largest accepted.
  Bytes large = AttestationBlob(key, crypto::random(513), 0);
  Bytes partial = good;
  // The length 48 becomes 47, which is not a whole number of 16-byte blocks.
  partial[3] -= 1;  // a ciphertext that is no whole number of blocks
  const struct {
    const char* name;
    Bytes blob;
    const Bytes* key;
    uint32_t capacity;
    uint32_t rc;
  } cases[] = {
      {"a length beyond the blob", tooLong, &key, 100, tcm::TSP_E_BAD_PARAMETER},
      {"shorter than its length field", Bytes{0, 0}, &key, 100, tcm::TSP_E_BAD_PARAMETER},
      {"a ciphertext that cannot be decrypted", partial, &key, 100, tcm::TSP_E_OUTOFMEMORY},
      {"a plaintext over 512 bytes", large, &key, 1000, tcm::TSP_E_INTERNAL_ERROR},
      {"an output too small", good, &key, 39, tcm::TSP_E_INTERNAL_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes blob = c.blob, out(1000, 0xAA);
    uint32_t n = c.capacity;
    EXPECT_EQ(PolicyRoutines::DecryptIdentityBlob(c.key->data(), uint32_t(blob.size()), blob.data(), &n, out.data()),
              c.rc);
    // On every refusal the length and the 0xAA-filled output are left untouched.
    EXPECT_EQ(n, c.capacity);
    EXPECT_EQ(out, Bytes(1000, 0xAA));
  }
}

}  // namespace
}  // namespace provhubtest
