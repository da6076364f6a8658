// The hash object's state against OpenSSL: plain SM3 over single and multiple updates, the SM2
// signer's digest e = SM3(Z || M) checked through signatures OpenSSL makes over the message with
// the same user ID, the mode and attribute rules, and the pacing count with its clamped ratio.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "openssl_ref.h"
#include "provhub/hash_state.h"
#include "tcm/result_codes.h"

namespace {

using provhub::HashState;
using tcm::Bytes;

// Copies the fixed-size digest into Bytes so it compares with the reference's Bytes and prints on
// failure.
Bytes ValueOf(const HashState::Value& v) { return Bytes(v.begin(), v.end()); }

TEST(HashState, PlainSm3EqualsOpenSslForSingleAndSplitUpdates) {
  std::mt19937_64 rng(7);
  // Lengths lie on both sides of the 64-byte SM3 block (55 is the longest message whose padding
  // still fits one block) and on both sides of 1024 bytes.
  for (size_t length : {1u, 55u, 64u, 1023u, 1024u, 1025u, 4099u}) {
    SCOPED_TRACE(length);
    const Bytes m = ref::randomBytes(rng, length);
    HashState whole;
    ASSERT_EQ(whole.Update(m.data(), m.size()), 0u);
    EXPECT_EQ(ValueOf(whole.Finalize()), ref::sm3(m));
    HashState split;  // three pieces of unequal length
    // For length 1, a and b are both 0, so only the last piece holds data; the to > from check
    // skips empty pieces because Update refuses a length of 0.
    const size_t a = length / 3, b = length / 2;
    for (auto [from, to] : {std::pair<size_t, size_t>{0, a}, {a, b}, {b, length}}) {
      if (to > from) {
        ASSERT_EQ(split.Update(m.data() + from, to - from), 0u);
      }
    }
    EXPECT_EQ(ValueOf(split.Finalize()), ref::sm3(m));
  }
}

TEST(HashState, AFreshObjectFinishesToTheEmptyDigestAndStaysClosed) {
  HashState h;
  // Finalize on an object that took no data returns SM3 of the empty message; after that Update is
  // refused, and a second Finalize returns the same digest.
  EXPECT_EQ(ValueOf(h.Finalize()), ref::sm3({}));
  const uint8_t more = 1;
  EXPECT_EQ(h.Update(&more, 1), tcm::TSP_E_HASH_NO_DATA);
  EXPECT_EQ(ValueOf(h.Finalize()), ref::sm3({}));
}

TEST(HashState, UpdateRefusalsChangeNothing) {
  const uint8_t byte = 0x61;
  struct Case {
    const char* name;
    uint32_t mode;
    const uint8_t* data;
    size_t length;
    uint32_t expected;
  };
  const Case cases[] = {
      {"user-digest mode", HashState::kModeUserDigest, &byte, 1, tcm::TSP_E_HASH_INVALID_ALG},
      {"no data", HashState::kModePlain, nullptr, 1, tcm::TSP_E_BAD_PARAMETER},
      {"length 0", HashState::kModePlain, &byte, 0, tcm::TSP_E_BAD_PARAMETER},
  };
  // Each case sets its mode on a fresh object first; a refused Update must neither mark data as
  // taken nor close the object.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HashState h;
    ASSERT_EQ(h.SetAttribUint32(HashState::kAttrMode, 0, c.mode), 0u);
    EXPECT_EQ(h.Update(c.data, c.length), c.expected);
    EXPECT_FALSE(h.DataTaken());
    EXPECT_TRUE(h.IsOpen());
  }
}

TEST(HashState, SetValueChecksLengthFirstThenClosesTheObject) {
  HashState h;
  const Bytes v(32, 0xA5);
  // The length is checked before the pointer: null with 31 bytes reports the length, null with 32
  // reports the bad pointer, and neither refusal closes the object.
  EXPECT_EQ(h.SetValue(v.data(), 31), tcm::TSP_E_HASH_INVALID_LENGTH);
  EXPECT_EQ(h.SetValue(nullptr, 31), tcm::TSP_E_HASH_INVALID_LENGTH);
  EXPECT_EQ(h.SetValue(nullptr, 32), tcm::TSP_E_BAD_PARAMETER);
  EXPECT_TRUE(h.IsOpen());
  ASSERT_EQ(h.SetValue(v.data(), 32), 0u);
  EXPECT_FALSE(h.IsOpen());
  // After SetValue the object is closed and Finalize returns the stored value unchanged.
  EXPECT_EQ(ValueOf(h.Finalize()), v);
}

TEST(HashState, TheUserDigestIsWhatOpenSslSignsForTheSameUserId) {
  auto key = ref::sm2Generate();
  ASSERT_TRUE(key);
  const Bytes pub = ref::sm2Public(key.get());
  // User IDs of 16, 5 and 300 bytes, each paired below with a 7-byte and a 2000-byte message.
  const Bytes ids[] = {Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'},
                       Bytes{'A', 'L', 'I', 'C', 'E'}, Bytes(300, 'z')};
  const Bytes messages[] = {Bytes{'m', 'e', 's', 's', 'a', 'g', 'e'}, Bytes(2000, 0x3C)};
  for (const Bytes& id : ids) {
    for (const Bytes& msg : messages) {
      // The trace reads as ID size times 10000 plus message size, so 52000 is the 5-byte ID with
      // the 2000-byte message.
      SCOPED_TRACE(id.size() * 10000 + msg.size());
      HashState h;
      ASSERT_EQ(h.SetAttribUint32(HashState::kAttrMode, 0, HashState::kModeUserDigest), 0u);
      HashState::Value e{};
      // SetUserMessage computes e from the ID, public key and message in one call, returns it in e
      // and closes the object, so Finalize only repeats it.
      ASSERT_EQ(h.SetUserMessage(msg.data(), msg.size(), id.data(), id.size(), pub.data(), pub.size(), e), 0u);
      EXPECT_FALSE(h.IsOpen());
      EXPECT_TRUE(h.DataTaken());
      EXPECT_EQ(ValueOf(h.Finalize()), ValueOf(e));
      // OpenSSL computes Z and e itself: its signature of the message is one over our e.
      Bytes sig = ref::sm2SignMessage(key.get(), id, msg);
      // The reference returns r and s as 32 bytes each, so byte 40 falls in s.
      ASSERT_EQ(sig.size(), 64u);
      EXPECT_TRUE(ref::sm2VerifyDigest(key.get(), ValueOf(e), sig));
      // Verify checks the signature against the e the object already holds.
      EXPECT_EQ(h.Verify(sig.data(), sig.size(), pub.data(), pub.size()), 0u);
      sig[40] ^= 0x08;  // one bit of s
      EXPECT_EQ(h.Verify(sig.data(), sig.size(), pub.data(), pub.size()), tcm::TSP_E_SIGNATURE_INVALID);
    }
  }
}

TEST(HashState, UserDigestRefusals) {
  auto key = ref::sm2Generate();
  const Bytes pub = ref::sm2Public(key.get()), msg(5, 1), id(4, 2);
  HashState::Value e{};
  HashState plain;
  // A plain-mode object refuses SetUserMessage; the mode must be switched to the user digest
  // first.
  EXPECT_EQ(plain.SetUserMessage(msg.data(), msg.size(), id.data(), id.size(), pub.data(), pub.size(), e),
            tcm::TSP_E_HASH_NO_DATA);
  HashState h;
  ASSERT_EQ(h.SetAttribUint32(HashState::kAttrMode, 0, HashState::kModeUserDigest), 0u);
  // A public-key length of 64 instead of the reference key's length is refused.
  EXPECT_EQ(h.SetUserMessage(msg.data(), msg.size(), id.data(), id.size(), pub.data(), 64, e),
            tcm::TSP_E_INTERNAL_ERROR);
  // 0x2000 bytes are 65536 bits, one more than a 16-bit field can hold.
  const Bytes longId(0x2000, 'i');  // its length in bits does not fit ENTL
  EXPECT_EQ(h.SetUserMessage(msg.data(), msg.size(), longId.data(), longId.size(), pub.data(), pub.size(), e),
            tcm::TSP_E_INTERNAL_ERROR);
  // None of the refusals above closed the object or marked data as taken.
  EXPECT_TRUE(h.IsOpen());
  EXPECT_FALSE(h.DataTaken());
}

TEST(HashState, VerifyRefusesSignaturesNotOf64Bytes) {
  auto key = ref::sm2Generate();
  const Bytes pub = ref::sm2Public(key.get()), sig(65, 1);
  // The buffer holds 65 bytes, so each length stays inside it; only 64 is accepted.
  for (size_t n : {0u, 63u, 65u}) {
    HashState h;
    EXPECT_EQ(h.Verify(sig.data(), n, pub.data(), pub.size()), tcm::TSP_E_BAD_PARAMETER) << n;
    EXPECT_TRUE(h.IsOpen());
  }
}

TEST(HashState, TheModeChangesOnlyBeforeDataIsTaken) {
  const uint8_t byte = 1;
  HashState h;
  // Before any data the mode switches freely in both directions, and setting the same mode twice
  // is accepted.
  for (uint32_t mode : {HashState::kModeUserDigest, HashState::kModePlain, HashState::kModePlain}) {
    EXPECT_EQ(h.SetAttribUint32(HashState::kAttrMode, 0, mode), 0u);
  }
  // 0x4001 is not one of the modes, so it is refused.
  EXPECT_EQ(h.SetAttribUint32(HashState::kAttrMode, 0, 0x4001), tcm::TSP_E_INVALID_ATTRIB_DATA);
  ASSERT_EQ(h.Update(&byte, 1), 0u);
  // Once Update has taken data, only the plain mode the object already has can be set again.
  EXPECT_EQ(h.SetAttribUint32(HashState::kAttrMode, 0, HashState::kModeUserDigest), tcm::TSP_E_INVALID_ATTRIB_DATA);
  EXPECT_EQ(h.SetAttribUint32(HashState::kAttrMode, 0, HashState::kModePlain), 0u);
  uint32_t mode = 0;
  ASSERT_EQ(h.GetAttribUint32(HashState::kAttrMode, 0, mode), 0u);
  EXPECT_EQ(mode, HashState::kModePlain);
}

TEST(HashState, AttributeTable) {
  HashState h;
  uint32_t v = 0;
  const uint8_t one[] = {0x01, 0, 0, 0, 0}, two[] = {0x02};
  struct Case {
    const char* name;
    uint32_t got, expected;
  };
  // The calls run in array order on one object while the table is built, so the loop below only
  // compares results already taken. Flag 0x2000 is a data attribute only: its uint32 setter
  // reports an unknown flag, while its data setter accepts one byte 0x01 or four bytes 01 00 00
  // 00. A null pointer and a zero length fail with different codes.
  const Case cases[] = {
      {"unknown flag, set", h.SetAttribUint32(0x2000, 0, 0x4000), tcm::TSP_E_INVALID_ATTRIB_FLAG},
      {"unknown flag, get", h.GetAttribUint32(0x1000, 0, v), tcm::TSP_E_INVALID_ATTRIB_FLAG},
      {"subflag, set", h.SetAttribUint32(HashState::kAttrMode, 1, 0x4000), tcm::TSP_E_INVALID_ATTRIB_SUBFLAG},
      {"subflag, get", h.GetAttribUint32(HashState::kAttrMode, 2, v), tcm::TSP_E_INVALID_ATTRIB_SUBFLAG},
      {"0x2000 one byte 0x01", h.SetAttribData(0x2000, 0, one, 1), 0u},
      {"0x2000 four bytes", h.SetAttribData(0x2000, 0, one, 4), 0u},
      {"0x2000 one byte 0x02", h.SetAttribData(0x2000, 0, two, 1), tcm::TSP_E_BAD_PARAMETER},
      {"0x2000 five bytes", h.SetAttribData(0x2000, 0, one, 5), tcm::TSP_E_BAD_PARAMETER},
      {"0x2000 no bytes", h.SetAttribData(0x2000, 0, one, 0), tcm::TSP_E_BAD_PARAMETER},
      {"0x2000 null", h.SetAttribData(0x2000, 0, nullptr, 1), tcm::TSP_E_INVALID_ATTRIB_DATA},
      {"0x2000 subflag", h.SetAttribData(0x2000, 1, one, 1), tcm::TSP_E_INVALID_ATTRIB_SUBFLAG},
      {"data of the mode flag", h.SetAttribData(HashState::kAttrMode, 0, one, 1), tcm::TSP_E_INVALID_ATTRIB_FLAG},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(HashState, PacingCountsStartedKibibytesTimesTheClampedRatio) {
  struct Case {
    uint32_t ratio;
    uint64_t length;
    uint64_t expected;
  };
  // Started KiB are rounded up, then multiplied by the ratio capped at 16. 1025 bytes start 2 KiB,
  // so 2 × 3 = 6. A ratio of 0x80000000 is capped to 16, so 2048 bytes give 32. 0xFFFFFFFF bytes
  // round up to 4194304 KiB. A ratio or length of 0 gives 0.
  const Case cases[] = {
      {3, 1024, 3},          {3, 1025, 6},      {3, 0, 0},       {1, 1, 1},
      {0, 5000, 0},          {16, 1024, 16},    {17, 1024, 16},  {0xFFFFFFFF, 1, 16},  // clamped, never negative
      {0x80000000, 2048, 32}, {16, 0xFFFFFFFFull, 16 * 4194304ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HashState::UpdateCommandCount(c.ratio, c.length), c.expected) << c.ratio << " " << c.length;
  }
  EXPECT_EQ(HashState::ClampRatio(0), 0u);
  EXPECT_EQ(HashState::ClampRatio(7), 7u);
  // The largest ratio clamps to kMaxRatio, which the table above shows acts as 16.
  EXPECT_EQ(HashState::ClampRatio(0xFFFFFFFF), HashState::kMaxRatio);
}

}  // namespace
