// The policy object: secret modes, the attribute table with its exact result codes, lifetime and
// the internal attributes. Digests are checked against OpenSSL's SM3.
#include "provhub/policy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "provhub/provider_codes.h"
#include "sm3_reference.h"

namespace provhub {
namespace {

using provhub_test::OpenSslSm3;
using tcm::Bytes;

// Asks for the secret through the internal-secret selector with subflag 0 and copies the bytes the
// policy points to. Any refusal becomes an empty Bytes, which the tables use to mean "no secret".
// For example, in mode none GetSecret answers TSP_E_INTERNAL_ERROR, so SecretOf gives {}.
Bytes SecretOf(const Policy& p) {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  if (p.GetSecret(Policy::kInternalSecret, 0, bytes, length) != TSP_SUCCESS) return {};
  return Bytes(bytes, bytes + length);
}

// Copies only the characters and adds no terminating zero, so Text("abc") is three bytes long.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Packs the three words in host byte order into the 12-byte record layout that SetAttribData takes
// for callbacks. On a little-endian host, Words(1, 2, 3) starts 01 00 00 00 02 00 00 00.
Bytes Words(uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t w[3] = {a, b, c};
  Bytes out(12);
  std::memcpy(out.data(), w, 12);
  return out;
}

// A policy that has never been set reports secret mode 0x1000 and policy type 1, and holds 32 zero
// bytes as its secret.
TEST(ProvhubPolicy, FreshPolicyHoldsThirtyTwoZeroBytesInPlainMode) {
  Policy p;
  uint32_t v = 0;
  ASSERT_EQ(p.GetInternalAttrib(Policy::kInternalSecretMode, 0, &v), TSP_SUCCESS);
  EXPECT_EQ(v, 0x1000u);
  ASSERT_EQ(p.GetInternalAttrib(Policy::kInternalPolicyType, 0, &v), TSP_SUCCESS);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(SecretOf(p), Bytes(32, 0));
}

// Each row starts from a policy holding the plain secret P (mode 0x1000), makes an optional
// earlier call, then the call under test.
TEST(ProvhubPolicy, SecretModeTable) {
  // P is the bytes 0x40..0x5F. That pattern differs from the fill bytes the rows write (1, 7 and
  // 9), so a kept secret can be told apart from a replaced one.
  const Bytes plain = [] {
    Bytes b(32);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x40 + i);
    return b;
  }();
  const Bytes abc = Text("abc");
  const Bytes empty;
  // The length travels apart from the bytes so that a row can claim more than the buffer holds.
  // For example, a null buffer with length 32 must be refused without the policy reading anything.
  struct Call {
    uint32_t mode;
    Bytes data;
    bool nullBuffer;
    uint32_t length;  // as given by the caller (may differ from data.size())
  };
  // `before` runs after P is stored and before the call under test. `result`, `mode` and `secret`
  // are what that call returns and what the policy holds afterwards. Refused calls must leave mode
  // 0x1000 and P, as the "sm3 without buffer" row shows. Mode 0x2000 leaves an earlier 0x1800 in
  // place. Mode 0x2800 with length 0 switches the mode but keeps P. Mode 0x800 leaves no secret.
  const struct Row {
    const char* name;
    std::function<void(Policy&)> before;
    Call call;
    uint32_t result;
    uint32_t mode;
    Bytes secret;  // empty: no secret
  } rows[] = {
      // clang-format off
      {"plain 31 bytes refused, secret kept", nullptr, {0x1000, Bytes(31, 1), false, 31}, TSP_E_BAD_PARAMETER, 0x1000, plain},
      {"plain 33 bytes refused, secret kept", nullptr, {0x1000, Bytes(33, 1), false, 33}, TSP_E_BAD_PARAMETER, 0x1000, plain},
      {"plain without buffer refused", nullptr, {0x1000, {}, true, 32}, TSP_E_BAD_PARAMETER, 0x1000, plain},
      {"plain 32 bytes stored", nullptr, {0x1000, Bytes(32, 7), false, 32}, TSP_SUCCESS, 0x1000, Bytes(32, 7)},
      {"sm3 of the empty string", nullptr, {0x1800, {0}, false, 0}, TSP_SUCCESS, 0x1800, OpenSslSm3(empty)},
      {"sm3 of abc", nullptr, {0x1800, abc, false, 3}, TSP_SUCCESS, 0x1800, OpenSslSm3(abc)},
      {"sm3 without buffer refused", nullptr, {0x1800, {}, true, 0}, TSP_E_BAD_PARAMETER, 0x1000, plain},
      {"ask after sm3 keeps everything", [&](Policy& p) { p.SetSecret(0x1800, 3, abc.data()); },
       {0x2000, {}, true, 0}, TSP_SUCCESS, 0x1800, OpenSslSm3(abc)},
      {"ask ignores its arguments", nullptr, {0x2000, Bytes(5, 1), false, 5}, TSP_SUCCESS, 0x1000, plain},
      {"callback with length 0 keeps the bytes", nullptr, {0x2800, {}, true, 0}, TSP_SUCCESS, 0x2800, plain},
      {"callback with bytes stores their sm3", nullptr, {0x2800, abc, false, 3}, TSP_SUCCESS, 0x2800, OpenSslSm3(abc)},
      {"callback bytes without buffer refused", nullptr, {0x2800, {}, true, 3}, TSP_E_BAD_PARAMETER, 0x1000, plain},
      {"none drops the secret", nullptr, {0x800, Bytes(32, 1), false, 32}, TSP_SUCCESS, 0x800, {}},
      {"plain after none stores again", [](Policy& p) { p.SetSecret(0x800, 0, nullptr); },
       {0x1000, Bytes(32, 9), false, 32}, TSP_SUCCESS, 0x1000, Bytes(32, 9)},
      {"unknown mode", nullptr, {0x1001, Bytes(32, 1), false, 32}, TSP_E_INVALID_ATTRIB_FLAG, 0x1000, plain},
      // clang-format on
  };
  // Each row builds its own policy, so no row sees what an earlier row did. Storing P is asserted
  // because every expectation is stated against it.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Policy p;
    ASSERT_EQ(p.SetSecret(0x1000, 32, plain.data()), TSP_SUCCESS);
    if (r.before) r.before(p);
    // The empty-string SM3 row passes a one-byte vector with length 0. That way the pointer is
    // non-null while the length is zero, and the row is not confused with the null-buffer rows.
    const uint8_t* buffer = r.call.nullBuffer ? nullptr : r.call.data.data();
    EXPECT_EQ(p.SetSecret(r.call.mode, r.call.length, buffer), r.result);
    uint32_t mode = 0;
    // The mode is read back even after a refusal, because the table checks that a failed call
    // keeps the mode it found.
    ASSERT_EQ(p.GetInternalAttrib(Policy::kInternalSecretMode, 0, &mode), TSP_SUCCESS);
    EXPECT_EQ(mode, r.mode);
    EXPECT_EQ(SecretOf(p), r.secret);
  }
}

// Flushing switches the mode to none (0x800). Afterwards GetSecret refuses with
// TSP_E_INTERNAL_ERROR and the Secret() view is empty.
TEST(ProvhubPolicy, FlushSecretLeavesNoSecretInModeNone) {
  Policy p;
  EXPECT_EQ(p.FlushSecret(), TSP_SUCCESS);
  EXPECT_EQ(p.SecretMode(), 0x800u);
  const uint8_t* bytes = nullptr;
  uint32_t length = 99;
  EXPECT_EQ(p.GetSecret(Policy::kInternalSecret, 0, bytes, length), TSP_E_INTERNAL_ERROR);
  EXPECT_EQ(p.Secret().Length(), 0u);
}

// One row: a fresh policy, optional set-up, one attribute call, its exact result and the value
// or bytes it answers.
enum class Op { SetU32, GetU32, SetData, GetData };
// `flag` and `sub` are the attribute flag and subflag. `data` has two roles: it holds the bytes to
// store for SetData, and the bytes expected from GetData, where an empty expectation also means
// present must be false. `got` is checked only for successful GetU32 rows.
struct AttrRow {
  const char* name;
  std::function<void(Policy&)> before;
  Op op;
  uint32_t flag, sub;
  uint32_t value;  // SetU32 value
  Bytes data;      // SetData bytes; GetData expected bytes (empty: size 0, no buffer)
  bool nullData;   // SetData with a null buffer
  uint32_t result;
  uint32_t got;  // GetU32 expected value
};

// Dispatches one row to the matching Policy accessor and returns its code; `got` and `data`
// receive the outputs. SetData always passes the vector's size as the length, so a null-buffer row
// still claims bytes: Bytes(12) with nullData sends length 12 and nullptr. The final return is
// reached only for an Op outside the enum, and its value matches no expected result.
uint32_t RunRow(Policy& p, const AttrRow& r, uint32_t& got, Policy::AttribData& data) {
  switch (r.op) {
    case Op::SetU32:
      return p.SetAttribUint32(r.flag, r.sub, r.value);
    case Op::GetU32:
      return p.GetAttribUint32(r.flag, r.sub, &got);
    case Op::SetData:
      return p.SetAttribData(r.flag, r.sub, static_cast<uint32_t>(r.data.size()), r.nullData ? nullptr : r.data.data());
    case Op::GetData:
      return p.GetAttribData(r.flag, r.sub, data);
  }
  return 0xFFFFFFFF;
}

TEST(ProvhubPolicy, AttributeTable) {
  const uint32_t kFlag = TSP_E_INVALID_ATTRIB_FLAG, kSub = TSP_E_INVALID_ATTRIB_SUBFLAG,
                 kData = TSP_E_INVALID_ATTRIB_DATA, kBad = TSP_E_BAD_PARAMETER, kOk = TSP_SUCCESS;
  // Set-ups used by several rows.
  auto hash1 = [](Policy& p) { p.SetAttribUint32(6, 1, 1); };
  // The subflag acts as the callback's app data and the value as its address. A later GetU32 with
  // subflag 0x55 answers 0x1234, while subflag 0x56 gets the invalid-subflag code.
  auto hmacCb = [](Policy& p) { p.SetAttribUint32(0x80, 0x55, 0x1234); };
  auto xorCb = [](Policy& p) { p.SetAttribUint32(0x100, 9, 0x99); };
  // The record's words are address 0xAAAA, app data 0x77 and a third word of 3. Rows read the
  // address back by app data 0x77 and the whole record through GetData.
  auto hmacRecord = [](Policy& p) {
    Bytes w = Words(0xAAAA, 0x77, 0x3);
    p.SetAttribData(0x80, 0, 12, w.data());
  };
  // The record is stored first, then the 32-bit set. GetData then expects Words(0x1234, 0x55, 3):
  // the 32-bit set replaces address and app data and keeps the third word.
  auto recordThenWords = [&](Policy& p) {
    hmacRecord(p);
    hmacCb(p);
  };
  // A zero size with a null buffer clears a stored hmac record, so GetData then reports it absent.
  auto recordThenClear = [&](Policy& p) {
    hmacRecord(p);
    p.SetAttribData(0x80, 0, 0, nullptr);
  };
  // The first word, the address, is 0. The rows expect such a record to read back as absent, as if
  // nothing had been stored.
  auto ownerRecordNoAddress = [](Policy& p) {
    Bytes w = Words(0, 5, 6);
    p.SetAttribData(0x180, 0, 12, w.data());
  };
  // Flag 0x380 is reachable only through 12-byte records; its 32-bit accessors answer the
  // invalid-flag code.
  auto keptRecord = [](Policy& p) {
    Bytes w = Words(8, 9, 10);
    p.SetAttribData(0x380, 0, 12, w.data());
  };
  // The lifetime kind rides in the subflag. Kind 1 reads back value 1 whatever was set, here 7.
  // Kind 2 stores its count and kind 3 its time. Value 0 is refused for every kind. Reading with a
  // kind other than the one stored gives the invalid-subflag code.
  auto always7 = [](Policy& p) { p.SetAttribUint32(0x280, 1, 7); };
  auto counter9 = [](Policy& p) { p.SetAttribUint32(0x280, 2, 9); };
  auto timer60 = [](Policy& p) { p.SetAttribUint32(0x280, 3, 60); };
  // Length 3 stores exactly the three letters, without the string literal's terminating zero.
  auto prompt = [](Policy& p) { p.SetAttribData(0x300, 0, 3, reinterpret_cast<const uint8_t*>("abc")); };
  // Unlike the hmac record, a zero-size set leaves the stored prompt untouched, so "abc" still
  // reads back.
  auto promptThenEmpty = [&](Policy& p) {
    prompt(p);
    p.SetAttribData(0x300, 0, 0, nullptr);
  };
  // Rows are grouped by attribute: hash mode, callbacks as 32-bit values, callbacks as records,
  // lifetime, prompt, and then flags the policy does not know.
  const AttrRow rows[] = {
      // clang-format off
      // secret hash mode
      {"hash mode set 1", nullptr, Op::SetU32, 6, 1, 1, {}, false, kOk, 0},
      {"hash mode reads back", hash1, Op::GetU32, 6, 1, 0, {}, false, kOk, 1},
      {"hash mode fresh 0", nullptr, Op::GetU32, 6, 1, 0, {}, false, kOk, 0},
      {"hash mode value 2", nullptr, Op::SetU32, 6, 1, 2, {}, false, kData, 0},
      {"hash mode set subflag 2", nullptr, Op::SetU32, 6, 2, 0, {}, false, kSub, 0},
      {"hash mode get subflag 0", nullptr, Op::GetU32, 6, 0, 0, {}, false, kSub, 0},
      {"hash mode set data", nullptr, Op::SetData, 6, 1, 0, Bytes(4), false, kFlag, 0},
      {"hash mode get data", nullptr, Op::GetData, 6, 1, 0, {}, false, kFlag, 0},
      // callbacks through 32-bit values
      {"hmac callback set", nullptr, Op::SetU32, 0x80, 0x55, 0x1234, {}, false, kOk, 0},
      {"hmac callback by its app data", hmacCb, Op::GetU32, 0x80, 0x55, 0, {}, false, kOk, 0x1234},
      {"hmac callback other app data", hmacCb, Op::GetU32, 0x80, 0x56, 0, {}, false, kSub, 0},
      {"xor callback by its app data", xorCb, Op::GetU32, 0x100, 9, 0, {}, false, kOk, 0x99},
      {"owner callback fresh app data 0", nullptr, Op::GetU32, 0x180, 0, 0, {}, false, kOk, 0},
      {"hmac words keep the algorithm", recordThenWords, Op::GetData, 0x80, 0, 0, Words(0x1234, 0x55, 0x3), false, kOk, 0},
      {"kept callback has no 32-bit set", nullptr, Op::SetU32, 0x380, 0, 1, {}, false, kFlag, 0},
      {"kept callback has no 32-bit get", nullptr, Op::GetU32, 0x380, 0, 0, {}, false, kFlag, 0},
      // callbacks as 12-byte records
      {"hmac record stored", nullptr, Op::SetData, 0x80, 0, 0, Words(1, 2, 3), false, kOk, 0},
      {"hmac record read", hmacRecord, Op::GetData, 0x80, 5, 0, Words(0xAAAA, 0x77, 0x3), false, kOk, 0},
      {"hmac record address by app data", hmacRecord, Op::GetU32, 0x80, 0x77, 0, {}, false, kOk, 0xAAAA},
      {"hmac record cleared by size 0", recordThenClear, Op::GetData, 0x80, 0, 0, {}, false, kOk, 0},
      {"hmac record 11 bytes", nullptr, Op::SetData, 0x80, 0, 0, Bytes(11), false, kBad, 0},
      {"hmac record 13 bytes", nullptr, Op::SetData, 0x80, 0, 0, Bytes(13), false, kBad, 0},
      {"hmac record 12 without buffer", nullptr, Op::SetData, 0x80, 0, 0, Bytes(12), true, kBad, 0},
      {"fresh record is absent", nullptr, Op::GetData, 0x100, 0, 0, {}, false, kOk, 0},
      {"record with address 0 is absent", ownerRecordNoAddress, Op::GetData, 0x180, 0, 0, {}, false, kOk, 0},
      {"kept record stored and read", keptRecord, Op::GetData, 0x380, 0, 0, Words(8, 9, 10), false, kOk, 0},
      // lifetime
      {"lifetime value 0 even for kind 1", nullptr, Op::SetU32, 0x280, 1, 0, {}, false, kBad, 0},
      {"lifetime kind 1 keeps value 1", always7, Op::GetU32, 0x280, 1, 0, {}, false, kOk, 1},
      {"lifetime fresh is always/1", nullptr, Op::GetU32, 0x280, 1, 0, {}, false, kOk, 1},
      {"lifetime counter stored", counter9, Op::GetU32, 0x280, 2, 0, {}, false, kOk, 9},
      {"lifetime read with another kind", counter9, Op::GetU32, 0x280, 1, 0, {}, false, kSub, 0},
      {"lifetime timer stored", timer60, Op::GetU32, 0x280, 3, 0, {}, false, kOk, 60},
      {"lifetime kind 4", nullptr, Op::SetU32, 0x280, 4, 1, {}, false, kSub, 0},
      {"lifetime set data", nullptr, Op::SetData, 0x280, 1, 0, Bytes(4), false, kFlag, 0},
      {"lifetime get data", nullptr, Op::GetData, 0x280, 1, 0, {}, false, kFlag, 0},
      // prompt text
      {"prompt stored and read", prompt, Op::GetData, 0x300, 0, 0, Text("abc"), false, kOk, 0},
      {"prompt size 0 changes nothing", promptThenEmpty, Op::GetData, 0x300, 0, 0, Text("abc"), false, kOk, 0},
      {"prompt fresh is absent", nullptr, Op::GetData, 0x300, 0, 0, {}, false, kOk, 0},
      {"prompt without buffer", nullptr, Op::SetData, 0x300, 0, 0, Bytes(3), true, kBad, 0},
      {"prompt set subflag 1", nullptr, Op::SetData, 0x300, 1, 0, Text("x"), false, kSub, 0},
      {"prompt get subflag 1", prompt, Op::GetData, 0x300, 1, 0, {}, false, kSub, 0},
      {"prompt has no 32-bit set", nullptr, Op::SetU32, 0x300, 0, 1, {}, false, kFlag, 0},
      {"prompt has no 32-bit get", nullptr, Op::GetU32, 0x300, 0, 0, {}, false, kFlag, 0},
      // unknown flags
      {"unknown flag set", nullptr, Op::SetU32, 7, 0, 0, {}, false, kFlag, 0},
      {"unknown flag get", nullptr, Op::GetU32, 0x40, 0, 0, {}, false, kFlag, 0},
      {"unknown flag set data", nullptr, Op::SetData, 0x81, 0, 0, Bytes(12), false, kFlag, 0},
      {"unknown flag get data", nullptr, Op::GetData, 0, 0, 0, {}, false, kFlag, 0},
      // clang-format on
  };
  // Every row starts from a new policy plus its own set-up, so set-ups cannot leak into other
  // rows.
  for (const AttrRow& r : rows) {
    SCOPED_TRACE(r.name);
    Policy p;
    if (r.before) r.before(p);
    uint32_t got = 0;
    Policy::AttribData data;
    // The return code is asserted because the outputs mean nothing when it differs.
    ASSERT_EQ(RunRow(p, r, got, data), r.result);
    // Refused calls are checked by their code alone; nothing is read back after them.
    if (r.result != kOk) continue;
    if (r.op == Op::GetU32) {
      EXPECT_EQ(got, r.got);
    }
    if (r.op == Op::GetData) {
      // `present` must match whether bytes are expected, so an empty expectation checks both
      // absence and an empty byte vector.
      EXPECT_EQ(data.present, !r.data.empty());
      EXPECT_EQ(data.bytes, r.data);
    }
  }
}

// A null output pointer here yields TSP_E_INVALID_ATTRIB_DATA, while GetInternalAttrib answers
// TSP_E_BAD_PARAMETER for the same case.
TEST(ProvhubPolicy, NullOutputOfGetAttribUint32IsInvalidAttribData) {
  Policy p;
  EXPECT_EQ(p.GetAttribUint32(6, 1, nullptr), TSP_E_INVALID_ATTRIB_DATA);
}

// With selector 0x80, values 2 and 7 set policy type 2 and 3. Value 4, selector 0x81 and selector
// 0xC0 fail with TSP_E_INTERNAL_ERROR and leave the type at 1.
TEST(ProvhubPolicy, InternalAttributes) {
  const struct {
    uint32_t selector, value, result, type;
  } rows[] = {{0x80, 2, TSP_SUCCESS, 2},
              {0x80, 7, TSP_SUCCESS, 3},
              {0x80, 4, TSP_E_INTERNAL_ERROR, 1},
              {0x81, 2, TSP_E_INTERNAL_ERROR, 1},
              {0xC0, 2, TSP_E_INTERNAL_ERROR, 1}};
  for (const auto& r : rows) {
    // The trace is labelled selector*100+value: 0x80 with value 7 gives 12807. Each row's label is
    // distinct.
    SCOPED_TRACE(r.selector * 100 + r.value);
    Policy p;
    EXPECT_EQ(p.SetInternalAttrib(r.selector, 0, r.value), r.result);
    EXPECT_EQ(p.PolicyType(), r.type);
  }
  Policy p;
  uint32_t v = 0;
  // GetInternalAttrib refuses selector 0x40, yet GetSecret accepts it with subflag 3 and returns
  // the 32-byte secret of a new policy. GetSecret refuses selector 0x41.
  EXPECT_EQ(p.GetInternalAttrib(0x40, 0, &v), TSP_E_BAD_PARAMETER);
  EXPECT_EQ(p.GetInternalAttrib(0x80, 0, nullptr), TSP_E_BAD_PARAMETER);
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(p.GetSecret(0x41, 0, bytes, length), TSP_E_INTERNAL_ERROR);
  ASSERT_EQ(p.GetSecret(0x40, 3, bytes, length), TSP_SUCCESS);
  EXPECT_EQ(length, 32u);
}

}  // namespace
}  // namespace provhub
