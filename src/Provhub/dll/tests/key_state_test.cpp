// The key state as the COM class uses it, against records written out by hand: the key record
// sent for a parent, the chip's public key structure taken in (exactly, or not at all) and the
// size of a certify info read from its own length fields.
#include "key_state.h"

#include <gtest/gtest.h>

#include <string>

#include "provhub/provider_codes.h"

namespace provhub {
namespace {

using tcm::Bytes;

Bytes Hex(const std::string& text) {
  Bytes out;
  EXPECT_TRUE(tcm::fromHex(text, out, true)) << text;
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// The head of a fresh key's record: SM2 storage key, authorisation always, 256-bit parameters.
const char* const kFreshHead = "0015 0000 0011 00000000 01 0000000b 0006 0001 00000004 00000100";

Bytes ForParent(const KeyState& k, bool keep, const Bytes& pcrInfo) {
  Bytes out;
  EXPECT_EQ(k.KeyForParent(keep, pcrInfo, out), TSP_SUCCESS);
  return out;
}

TEST(ProvhubKeyState, KeyForParentKeepsOrEmptiesTheKeyPartsAndTakesThePcrInfoGiven) {
  KeyState k;
  const Bytes pub(65, 0x04), enc(144, 0xE5), pcr = Hex("00aa bb");
  const Bytes blob = Cat({Hex(kFreshHead), Be32(0), Be32(65), pub, Be32(144), enc});
  ASSERT_EQ(k.SetAttribData(keyattr::kAttrKeyBlob, keyattr::kSubBlob, uint32_t(blob.size()), blob.data()), TSP_SUCCESS);
  EXPECT_EQ(k.PublicKey(), pub);
  EXPECT_EQ(ForParent(k, true, {}), blob);
  EXPECT_EQ(ForParent(k, true, pcr), Cat({Hex(kFreshHead), Be32(3), pcr, Be32(65), pub, Be32(144), enc}));
  EXPECT_EQ(ForParent(k, false, {}), Cat({Hex(kFreshHead), Be32(0), Be32(0), Be32(0)}));
  EXPECT_EQ(ForParent(k, false, pcr), Cat({Hex(kFreshHead), Be32(3), pcr, Be32(0), Be32(0)}));
  EXPECT_EQ(k.PublicKey(), pub) << "the key itself is not changed";
}

// tdTCM_PUBKEY: algorithm, schemes, sized parameters, sized key; nothing after it.
TEST(ProvhubKeyState, PublicKeyStructureIsTakenExactlyOrNotAtAll) {
  const Bytes key(65, 0x04), parms = Hex("00000100");
  const Bytes head = Hex("0000000b 0006 0001");
  const Bytes good = Cat({head, Be32(4), parms, Be32(65), key});
  struct Case {
    const char* what;
    Bytes wire;
    uint32_t rc;
  } cases[] = {
      {"well formed", good, TSP_SUCCESS},
      {"one byte more", Cat({good, {0}}), TSP_E_OUTOFMEMORY},
      {"one byte short", Bytes(good.begin(), good.end() - 1), TSP_E_OUTOFMEMORY},
      {"cut in the key size", Bytes(good.begin(), good.begin() + 18), TSP_E_OUTOFMEMORY},
      {"cut in the parameters", Bytes(good.begin(), good.begin() + 13), TSP_E_OUTOFMEMORY},
      {"cut in the schemes", Bytes(good.begin(), good.begin() + 6), TSP_E_OUTOFMEMORY},
      {"empty", {}, TSP_E_OUTOFMEMORY},
      {"key size beyond the bytes", Cat({head, Be32(4), parms, Be32(66), key}), TSP_E_OUTOFMEMORY},
      {"no key", Cat({head, Be32(4), parms, Be32(0)}), TSP_E_INVALID_ATTRIB_DATA},
      {"parameters over 256 bytes", Cat({head, Be32(257), Bytes(257, 1), Be32(65), key}), TSP_E_INVALID_ATTRIB_DATA},
  };
  const Bytes older(65, 0x07);
  for (const Case& c : cases) {
    KeyState k;
    ASSERT_EQ(k.SetAttribData(keyattr::kAttrKeyBlob, keyattr::kSubPublicKey, 65, older.data()), TSP_SUCCESS);
    const Bytes before = ForParent(k, true, {});
    EXPECT_EQ(k.StorePublicKeyStruct(c.wire), c.rc) << c.what;
    if (c.rc == TSP_SUCCESS) {
      EXPECT_EQ(k.PublicKey(), key) << c.what;
      EXPECT_EQ(ForParent(k, true, {}), Cat({Hex(kFreshHead), Be32(0), Be32(65), key, Be32(0)})) << c.what;
    } else {
      EXPECT_EQ(k.PublicKey(), older) << c.what;
      EXPECT_EQ(ForParent(k, true, {}), before) << c.what;
    }
  }
}

TEST(ProvhubKeyState, SymmetricKeyTakesNoPublicKeyStructure) {
  KeyState k;
  const Bytes sms4 = Cat({Hex("0015 0000 0019 00000000 01 0000000c 0008 0001"), Be32(28),
                          Hex("00000080 00000080 00000010"), Bytes(16, 0), Be32(0), Be32(0), Be32(0)});
  ASSERT_EQ(k.SetAttribData(keyattr::kAttrKeyBlob, keyattr::kSubBlob, uint32_t(sms4.size()), sms4.data()), TSP_SUCCESS);
  ASSERT_TRUE(k.IsSymmetricKey());
  EXPECT_NE(k.StorePublicKeyStruct(Cat({Hex("0000000b 0006 0001"), Be32(4), Hex("00000100"), Be32(65), Bytes(65, 4)})),
            TSP_SUCCESS);
  EXPECT_EQ(ForParent(k, true, {}), sms4);
}

TEST(ProvhubKeyState, CertifyInfoSizeComesFromItsOwnLengthFields) {
  // Key parameters with no parameter bytes, two digests, a 2-byte PCR info: 94 bytes.
  const Bytes info = Cat({Hex("0015 0000 0010 00000000 00 0000000b 0000 0005 00000000"), Bytes(32, 0x11),
                          Bytes(32, 0x22), Hex("01 00000002 3344")});
  ASSERT_EQ(info.size(), 94u);
  const Bytes answer = Cat({info, Be32(64), Bytes(64, 0x5A)});  // what follows it is not part of it
  EXPECT_EQ(CertifyInfoSize(answer.data(), answer.size()), 94u);
  EXPECT_EQ(CertifyInfoSize(info.data(), info.size()), 94u);
  for (size_t cut : {93u, 90u, 50u, 0u}) {
    const Bytes part(info.begin(), info.begin() + long(cut));
    EXPECT_EQ(CertifyInfoSize(part.data(), part.size()), 0u) << cut;
  }
  EXPECT_EQ(CertifyInfoSize(nullptr, 94), 0u);
}

}  // namespace
}  // namespace provhub
