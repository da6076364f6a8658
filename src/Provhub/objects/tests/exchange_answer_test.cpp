// The key-exchange answers read from their own size fields: hand-built answers, every truncation,
// and the bounds of each field.
#include "provhub/exchange_answer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "provhub/provider_codes.h"

namespace {

using provhub::ExchangeOpened;
using provhub::ExchangeResult;
using tcm::Bytes;

// Fills n bytes counting up from start and wrapping past 0xFF, so each field has contents that can
// be told apart; Pattern(3, 0xFE) gives FE FF 00.
Bytes Pattern(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// A shared-key blob as the chip answers it: an SMS4 binding key with its encrypted part.
struct KeyParts {
  Bytes parms = Pattern(28, 0x10);
  Bytes pcrInfo;
  Bytes pubKey;
  // A nonzero value is written as the stated size while encData's bytes stay as they are, so a
  // test can make the size field disagree with the data that follows it.
  uint32_t encSize = 0;  // 0: the size of encData
  Bytes encData = Pattern(96, 0x40);
};

// Writes the fixed header, then the parameters, PCR info and public key each behind a 4-byte
// length. The encrypted part's length is written apart from its bytes so that encSize can override
// it. With the defaults the blob is 19 header bytes + 32 + 4 + 4 + 4 + 96 = 159 bytes.
Bytes KeyBlob(const KeyParts& p) {
  return tcm::Writer()
      .u16(0x0015)
      .u16(0)
      .u16(0x19)
      .u32(0)
      .u8(1)
      .u32(12)
      .u16(0xFF)
      .u16(1)
      .sized32(p.parms)
      .sized32(p.pcrInfo)
      .sized32(p.pubKey)
      .u32(p.encSize ? p.encSize : static_cast<uint32_t>(p.encData.size()))
      .bytes(p.encData)
      .take();
}

struct AnswerParts {
  KeyParts key;
  Bytes sx = Pattern(32, 0xA0);
  Bytes sy = Pattern(32, 0xC0);
  // Bytes appended after Sy; empty in a well-formed answer.
  Bytes tail;
};

// The key blob followed by Sx and Sy, each behind a 4-byte length, then the tail; with the
// defaults 159 + 36 + 36 = 231 bytes.
Bytes Answer(const AnswerParts& p) {
  Bytes a = KeyBlob(p.key);
  const Bytes rest = tcm::Writer().sized32(p.sx).sized32(p.sy).bytes(p.tail).take();
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

TEST(ExchangeAnswer, AGoodGetKeyExchangeAnswerSplitsByItsOwnSizes) {
  const AnswerParts parts;
  const Bytes a = Answer(parts);
  ExchangeResult r;
  ASSERT_EQ(provhub::ParseGetKeyExchangeAnswer(a.data(), a.size(), r), provhub::TSP_SUCCESS);
  // The key blob comes back as exactly the bytes KeyBlob wrote, so the parser found its end from
  // the blob's own size fields rather than from Sx or Sy.
  EXPECT_EQ(r.keyBlob, KeyBlob(parts.key));
  EXPECT_EQ(r.sx, parts.sx);
  EXPECT_EQ(r.sy, parts.sy);
}

TEST(ExchangeAnswer, EveryTruncatedAnswerIsRefusedAndChangesNothing) {
  const Bytes a = Answer(AnswerParts{});
  // Prefixes of 0 to 230 bytes of the default answer, each ending inside some field.
  for (size_t n = 0; n < a.size(); ++n) {
    const Bytes cut(a.begin(), a.begin() + static_cast<long>(n));  // its own buffer: no read past it
    ExchangeResult r;
    // A non-empty Sx set before the call shows whether a refused parse wrote anything.
    r.sx = {1};
    EXPECT_EQ(provhub::ParseGetKeyExchangeAnswer(cut.data(), cut.size(), r), provhub::TSP_E_INTERNAL_ERROR) << n;
    EXPECT_EQ(r.sx, Bytes{1});
    EXPECT_TRUE(r.keyBlob.empty());
  }
}

TEST(ExchangeAnswer, FieldsOutOfTheirBoundsAreRefused) {
  struct Row {
    std::string name;
    std::function<void(AnswerParts&)> change;
  };
  // In the encrypted-part rows, 0xFFFFFFF0 states a size far past the buffer. 96 + 72 states the
  // 96 data bytes plus both 36-byte Sx and Sy fields, so the key blob reaches the end of the
  // answer and leaves nothing for them.
  const std::vector<Row> rows = {
      {"Sx longer than a digest", [](AnswerParts& p) { p.sx = Pattern(33, 1); }},
      {"Sy longer than a digest", [](AnswerParts& p) { p.sy = Pattern(33, 1); }},
      {"Sx empty", [](AnswerParts& p) { p.sx.clear(); }},
      {"Sy empty", [](AnswerParts& p) { p.sy.clear(); }},
      {"a byte behind Sy", [](AnswerParts& p) { p.tail = {0}; }},
      {"encrypted part stated past the answer", [](AnswerParts& p) { p.key.encSize = 0xFFFFFFF0; }},
      {"encrypted part swallowing Sx and Sy", [](AnswerParts& p) { p.key.encSize = 96 + 72; }},
      {"a key blob over the bound", [](AnswerParts& p) { p.key.encData = Pattern(provhub::kMaxExchangeKeyBlob, 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AnswerParts p;
    row.change(p);
    const Bytes a = Answer(p);
    ExchangeResult r;
    EXPECT_EQ(provhub::ParseGetKeyExchangeAnswer(a.data(), a.size(), r), provhub::TSP_E_INTERNAL_ERROR);
    // A refusal leaves all three outputs empty, even when the fields before the bad one were well
    // formed.
    EXPECT_TRUE(r.keyBlob.empty() && r.sx.empty() && r.sy.empty());
  }
  // Shorter confirmation values within the bound pass as they are stated.
  AnswerParts shorter;
  // 16 bytes is below the 32-byte limit that 33 bytes broke above, so a short Sx is returned as
  // stated.
  shorter.sx = Pattern(16, 2);
  const Bytes a = Answer(shorter);
  ExchangeResult r;
  ASSERT_EQ(provhub::ParseGetKeyExchangeAnswer(a.data(), a.size(), r), provhub::TSP_SUCCESS);
  EXPECT_EQ(r.sx, shorter.sx);
}

TEST(ExchangeAnswer, CreateKeyExchangeAnswerGivesTheSessionAndAPointWithinItsBound) {
  const Bytes point = Pattern(65, 0x04);
  // A good answer is a 4-byte session handle followed by the point behind a 4-byte length.
  const Bytes good = tcm::Writer().u32(0x01000007).sized32(point).take();
  ExchangeOpened o;
  ASSERT_EQ(provhub::ParseCreateKeyExchangeAnswer(good.data(), good.size(), o), provhub::TSP_SUCCESS);
  EXPECT_EQ(o.session, 0x01000007u);
  EXPECT_EQ(o.rx, point);
  // Each case is refused: the point is at most 65 bytes, must not be empty, must be as long as its
  // stated size, and must be the last field.
  const std::vector<Bytes> bad = {
      tcm::Writer().u32(1).sized32(Pattern(66, 4)).take(),                // point over 65 bytes
      tcm::Writer().u32(1).u32(0).take(),                                 // no point
      tcm::Writer().u32(1).u32(65).bytes(Pattern(64, 4)).take(),          // point cut short
      tcm::Writer().u32(1).sized32(point).u8(0).take(),                   // a byte behind it
      tcm::Writer().u16(1).take(),                                        // not even the handle
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    ExchangeOpened untouched;
    // The preset session shows that a refused answer does not write the handle, even when the
    // handle itself was complete.
    untouched.session = 9;
    EXPECT_EQ(provhub::ParseCreateKeyExchangeAnswer(bad[i].data(), bad[i].size(), untouched),
              provhub::TSP_E_INTERNAL_ERROR)
        << i;
    EXPECT_EQ(untouched.session, 9u);
    EXPECT_TRUE(untouched.rx.empty());
  }
  // A null buffer with a nonzero length is refused rather than read.
  EXPECT_EQ(provhub::ParseCreateKeyExchangeAnswer(nullptr, 8, o), provhub::TSP_E_INTERNAL_ERROR);
}

}  // namespace
