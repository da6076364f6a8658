// The owned byte string and the wire's base64 coder: the encoder's output, the lenient
// decoder's rules, the capacity protocol, argument checks, and round trips against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bridgesvc/c_string.h"
#include "bridgesvc/nbase64.h"

namespace {

// Copies exactly GetLength bytes, so embedded zero bytes are kept and the four trailing zero bytes
// after the content never appear in the result.
std::string AsString(const C_String& s) { return std::string(reinterpret_cast<const char*>(s.GetData()), s.GetLength()); }

// The pointer aliases the string's own storage and stays valid only while that string lives; a
// literal argument makes a temporary that lasts until the end of the enclosing full expression.
const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Encodes through the size query and the real call, as a caller of the raw interface does.
std::string Encode(const std::string& bytes) {
  const CNBase64 coder;
  std::int32_t size = 0;
  // With capacity 0 and a null buffer, Encode must fail and report the needed length; for "foob"
  // (4 bytes) that is (4/3 + 1) * 4 = 8.
  EXPECT_FALSE(coder.Encode(Bytes(bytes), static_cast<std::int32_t>(bytes.size()), nullptr, &size));
  std::string text(static_cast<std::size_t>(size), '\0');
  // The second call passes that length as the capacity, so it must succeed and write exactly that
  // many characters, with no terminator.
  EXPECT_TRUE(coder.Encode(Bytes(bytes), static_cast<std::int32_t>(bytes.size()), text.data(), &size));
  EXPECT_EQ(static_cast<std::size_t>(size), text.size());
  return text;
}

// Decodes into a buffer as long as the text; the flag is the call's result.
std::pair<bool, std::string> Decode(const std::string& text) {
  const CNBase64 coder;
  // A buffer as long as the text always suffices, because each accepted character carries six
  // bits: eight characters give at most six bytes.
  std::string out(text.size(), '\0');
  std::int32_t capacity = static_cast<std::int32_t>(out.size());
  const bool ok = coder.Decode(text.data(), static_cast<std::int32_t>(text.size()),
                               reinterpret_cast<unsigned char*>(out.data()), &capacity);
  // Failures return an empty string, so the case tables list "" as the bytes for every text that
  // must fail.
  if (!ok) return {false, std::string()};
  // On success the capacity holds the decoded byte count, which trims the buffer to the real
  // result.
  out.resize(static_cast<std::size_t>(capacity));
  return {true, out};
}

}  // namespace

// ---- C_String ------------------------------------------------------------------------------------

TEST(CString, SetKeepsFourZeroBytesAfterTheContent) {
  C_String s;
  ASSERT_TRUE(s.Set("\x01\x02\x03\x04\x05", 5));
  ASSERT_EQ(s.GetLength(), 5);
  EXPECT_EQ(AsString(s), "\x01\x02\x03\x04\x05");
  // Indexes 5 to 8 are the four zero bytes that AllocateZeroed places after the five content
  // bytes.
  for (int i = 5; i < 9; ++i) EXPECT_EQ(s.GetData()[i], 0) << i;  // a shorter buffer trips ASan
}

TEST(CString, NullOrZeroLengthLeavesItEmptyAndSucceeds) {
  C_String s;
  ASSERT_TRUE(s.SetText("abc"));
  // Null data takes precedence over the length of 3: the call succeeds and empties the string.
  EXPECT_TRUE(s.Set(nullptr, 3));
  EXPECT_TRUE(s.IsEmpty());
  ASSERT_TRUE(s.SetText("abc"));
  EXPECT_TRUE(s.Set("abc", 0));
  EXPECT_TRUE(s.IsEmpty());
  // An empty string holds no buffer at all, and GetText then returns a literal "".
  EXPECT_EQ(s.GetData(), nullptr);
  EXPECT_STREQ(s.GetText(), "");
}

TEST(CString, NegativeLengthsAreRefusedAndChangeNothing) {
  C_String s;
  ASSERT_TRUE(s.SetText("keep"));
  EXPECT_FALSE(s.Set("abc", -1));
  // Neither refusal may touch "keep", so a failed call leaves the content as it was.
  EXPECT_FALSE(s.Alloc(-5));
  EXPECT_EQ(AsString(s), "keep");
}

TEST(CString, AllocGivesZeroedContentOfTheLength) {
  C_String s;
  ASSERT_TRUE(s.SetText("old text"));
  ASSERT_TRUE(s.Alloc(6));
  ASSERT_EQ(s.GetLength(), 6);
  // Ten bytes are checked: the six zeroed content bytes plus the four trailing zeros, none left
  // over from the eight bytes of "old text".
  for (int i = 0; i < 6 + 4; ++i) EXPECT_EQ(s.GetData()[i], 0) << i;
  ASSERT_TRUE(s.Alloc(0));
  EXPECT_TRUE(s.IsEmpty());
}

TEST(CString, SetFromItsOwnContentCopiesBeforeFreeing) {
  C_String s;
  ASSERT_TRUE(s.SetText("abcdef"));
  // The source points two bytes into this string's own buffer; Set must copy "cde" before it
  // releases the old buffer.
  ASSERT_TRUE(s.Set(s.GetData() + 2, 3));
  EXPECT_EQ(AsString(s), "cde");
  // Index 3 is the first trailing zero byte after the three copied bytes.
  EXPECT_EQ(s.GetData()[3], 0);
}

TEST(CString, TextAndAssignDropTheTerminator) {
  C_String s;
  // Assign returns the string itself, so its length can be read directly; the five letters count
  // and the terminator does not.
  EXPECT_EQ(s.Assign("hello").GetLength(), 5);
  EXPECT_STREQ(s.GetText(), "hello");
  EXPECT_TRUE(s.SetText(nullptr));
  EXPECT_TRUE(s.IsEmpty());
  s.Assign("x");
  s.Clear();
  EXPECT_TRUE(s.IsEmpty());
}

TEST(CString, CopiesAreDeepAndMovesEmptyTheSource) {
  C_String a;
  ASSERT_TRUE(a.SetText("payload"));
  C_String b(a);
  // Writing through b's buffer must leave a unchanged, which shows the copy owns separate storage.
  b.GetBuffer()[0] = 'P';
  EXPECT_EQ(AsString(a), "payload");
  EXPECT_EQ(AsString(b), "Payload");

  C_String c;
  c = a;
  const C_String& alias = c;
  // Assigning through a reference to itself must keep the content.
  c = alias;  // self-assignment keeps the content
  EXPECT_EQ(AsString(c), "payload");
  // c must hold its own buffer, not share a's storage.
  EXPECT_NE(c.GetData(), a.GetData());

  C_String d(std::move(a));
  EXPECT_TRUE(a.IsEmpty());
  // A moved-from string releases its buffer rather than keeping a copy.
  EXPECT_EQ(a.GetData(), nullptr);
  EXPECT_EQ(AsString(d), "payload");
  c = std::move(d);
  EXPECT_TRUE(d.IsEmpty());
  EXPECT_EQ(AsString(c), "payload");
  C_String empty;
  C_String e(empty);
  EXPECT_TRUE(e.IsEmpty());
}

// ---- encoder ---------------------------------------------------------------------------------------

TEST(NBase64Encode, GroupsAndPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"f", "Zg=="},       {"fo", "Zm8="},          {"foo", "Zm9v"},     {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}, {std::string(1, '\0'), "AA=="}};
  // The rows cover input lengths with remainders 0, 1 and 2 after division by 3. The bytes fb ff
  // bf split into the six-bit values 62, 63, 62, 63, which exercises both non-letter characters.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(Encode(bytes), text) << text;
}

TEST(NBase64Encode, CapacityBelowTheLengthWritesNothingAndReportsIt) {
  const CNBase64 coder;
  char out[8];
  std::memset(out, '#', sizeof out);
  std::int32_t capacity = 3;
  EXPECT_FALSE(coder.Encode(Bytes("foo"), 3, out, &capacity));
  // Capacity 3 is below the four characters needed, so the call fails, reports 4, and leaves every
  // '#' in place.
  EXPECT_EQ(capacity, 4);
  EXPECT_EQ(std::string(out, sizeof out), "########");
  capacity = 8;
  EXPECT_TRUE(coder.Encode(Bytes("foo"), 3, out, &capacity));
  EXPECT_EQ(capacity, 4);
  EXPECT_EQ(std::string(out, sizeof out), "Zm9v####");  // no terminator written
}

TEST(NBase64Encode, InvalidArgumentsFailAndLeaveTheCapacity) {
  const CNBase64 coder;
  char out[8];
  struct Case {
    const char* what;
    const unsigned char* data;
    std::int32_t n;
    char* out;
    std::int32_t capacity;
  };
  // A too-large n must be refused before the data is read: the buffer has 3 bytes.
  const Case cases[] = {{"null data", nullptr, 3, out, 8},
                        {"no bytes", Bytes("foo"), 0, out, 8},
                        {"negative n", Bytes("foo"), -3, out, 8},
                        {"result overflows", Bytes("foo"), CNBase64::kMaxEncodeInput + 1, nullptr, 0},
                        {"null buffer with capacity", Bytes("foo"), 3, nullptr, 8},
                        {"negative capacity", Bytes("foo"), 3, out, -1}};
  for (const auto& c : cases) {
    std::int32_t capacity = c.capacity;
    EXPECT_FALSE(coder.Encode(c.data, c.n, c.out, &capacity)) << c.what;
    // Invalid arguments must return false before the capacity is written. The overflow row fails
    // on n alone, before any of the three data bytes are read.
    EXPECT_EQ(capacity, c.capacity) << c.what;
  }
  // A null capacity pointer fails the same argument check.
  EXPECT_FALSE(coder.Encode(Bytes("foo"), 3, out, nullptr));
}

TEST(NBase64Encode, LargestInputStillHasARepresentableLength) {
  const CNBase64 coder;
  std::int32_t capacity = 0;
  // The size query reads no data.
  EXPECT_FALSE(coder.Encode(Bytes("x"), CNBase64::kMaxEncodeInput, nullptr, &capacity));
  // kMaxEncodeInput is 0x7fffffff / 4 * 3 = 1610612733. Those bytes make 536870911 whole groups
  // with no remainder, and 536870911 * 4 = 2147483644 characters. One byte more would need
  // 2147483648 characters, which no int32 can hold.
  EXPECT_EQ(capacity, 2147483644);
}

// ---- decoder ---------------------------------------------------------------------------------------

TEST(NBase64Decode, LenientRules) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::string bytes;
  };
  // Traced through WalkText: at "Zm9v=" the group position is 0 and at "Zm9vY=" it is 1, so both
  // are malformed. At "Zg==" it is 2, so decoding stops with one byte. A lone trailing "Y" only
  // fills pending bits and is dropped.
  const Case cases[] = {
      {"plain", "Zm9vYmFy", true, "foobar"},
      {"space stands for plus", " / /", true, "\xfb\xff\xbf"},
      {"plus itself", "+/+/", true, "\xfb\xff\xbf"},
      {"line breaks skipped", "Zm9v\r\nYmFy\n", true, "foobar"},
      {"other characters skipped", "Zm-9v*Ym.Fy!", true, "foobar"},
      {"high bytes skipped", "Zm\xe9\x80\xff" "9v", true, "foo"},
      {"leading pad fails", "=Zm9v", false, ""},
      {"pad only fails", "=", false, ""},
      {"pad in third place", "Zg==", true, "f"},
      {"pad in fourth place", "Zm8=", true, "fo"},
      {"pad in third place of a later group", "Zm9vYg==", true, "foob"},
      {"pad after a whole group fails", "Zm9v=", false, ""},
      {"pad after one character fails", "Zm9vY=", false, ""},
      {"data after the first pad ignored", "Zg==Zm9v", true, "f"},
      {"junk after the first pad ignored", "Zm8=!!==A", true, "fo"},
      {"missing padding accepted", "Zm9vYg", true, "foob"},
      {"leftover bits dropped", "Zm9vY", true, "foo"},
      {"single character yields nothing", "Z", true, ""},
      {"empty", "", true, ""},
      {"zero byte ends the text", std::string("Zm9v\0YmFy", 9), true, "foo"},
  };
  for (const auto& c : cases) {
    // A decode can succeed with no bytes at all, as "Z" and "" do; only the whole-string form
    // rejects that result.
    const auto [ok, bytes] = Decode(c.text);
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(bytes, c.bytes) << c.what;
  }
}

TEST(NBase64Decode, ReadsNoFurtherThanTheGivenLength) {
  const CNBase64 coder;
  const std::string text = "Zm9vYmFy";
  // The four characters are copied without a terminator, so reading a fifth byte would go past the
  // vector's storage.
  const std::vector<char> exact(text.begin(), text.begin() + 4);  // not terminated
  unsigned char out[8] = {};
  std::int32_t capacity = sizeof out;
  ASSERT_TRUE(coder.Decode(exact.data(), 4, out, &capacity));
  EXPECT_EQ(capacity, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "foo");
}

TEST(NBase64Decode, CapacityTwoForFourCharactersReportsThree) {
  const CNBase64 coder;
  unsigned char out[4] = {0xaa, 0xaa, 0xaa, 0xaa};
  std::int32_t capacity = 2;
  // The measuring pass writes nothing, so a capacity of 2 only learns that three bytes are needed,
  // and out keeps its 0xaa fill.
  EXPECT_FALSE(coder.Decode("Zm9v", 4, out, &capacity));
  EXPECT_EQ(capacity, 3);
  for (unsigned char b : out) EXPECT_EQ(b, 0xaa);

  capacity = 0;  // the size query
  EXPECT_FALSE(coder.Decode("Zm9v", 4, nullptr, &capacity));
  EXPECT_EQ(capacity, 3);
  capacity = 3;
  EXPECT_TRUE(coder.Decode("Zm9v", 4, out, &capacity));
  EXPECT_EQ(capacity, 3);
  // Exactly three bytes are written, so the fourth keeps its 0xaa fill.
  EXPECT_EQ(out[3], 0xaa);  // nothing past the result
}

TEST(NBase64Decode, MalformedTextReportsZeroAndWritesNothing) {
  const CNBase64 coder;
  unsigned char out[4] = {0xaa, 0xaa, 0xaa, 0xaa};
  std::int32_t capacity = sizeof out;
  EXPECT_FALSE(coder.Decode("Zm9v=", 5, out, &capacity));
  // A malformed text reports 0 rather than a needed size, which tells it apart from a buffer that
  // is too small.
  EXPECT_EQ(capacity, 0);
  for (unsigned char b : out) EXPECT_EQ(b, 0xaa);
}

TEST(NBase64Decode, InvalidArgumentsFailAndLeaveTheCapacity) {
  const CNBase64 coder;
  unsigned char out[4];
  struct Case {
    const char* what;
    const char* text;
    std::int32_t length;
    unsigned char* out;
    std::int32_t capacity;
  };
  const Case cases[] = {{"null text", nullptr, 4, out, 4},
                        {"negative length", "Zm9v", -1, out, 4},
                        {"null buffer with capacity", "Zm9v", 4, nullptr, 4},
                        {"negative capacity", "Zm9v", 4, out, -4}};
  for (const auto& c : cases) {
    std::int32_t capacity = c.capacity;
    EXPECT_FALSE(coder.Decode(c.text, c.length, c.out, &capacity)) << c.what;
    // Each of these rows fails on its arguments, so the capacity must come back exactly as it was
    // passed.
    EXPECT_EQ(capacity, c.capacity) << c.what;
  }
  EXPECT_FALSE(coder.Decode("Zm9v", 4, out, nullptr));
}

// ---- whole-string forms ----------------------------------------------------------------------------

TEST(NBase64Strings, SuccessReplacesTheOutput) {
  const CNBase64 coder;
  C_String out;
  ASSERT_TRUE(out.SetText("previous content, longer than the result"));
  ASSERT_TRUE(coder.EncodeToString(Bytes("foob"), 4, out));
  EXPECT_EQ(AsString(out), "Zm9vYg==");
  // Alloc's trailing zero bytes make the encoded text readable as a C string with no extra step.
  EXPECT_EQ(out.GetData()[out.GetLength()], 0);
  // The newline is skipped and the missing padding is accepted: "Yg" completes one byte, giving
  // four bytes in all.
  ASSERT_TRUE(coder.DecodeToString("Zm9v\nYg", out));
  EXPECT_EQ(AsString(out), "foob");
}

TEST(NBase64Strings, FailuresLeaveTheOutputAsItWas) {
  const CNBase64 coder;
  C_String out;
  ASSERT_TRUE(out.SetText("keep"));
  EXPECT_FALSE(coder.EncodeToString(nullptr, 3, out));
  EXPECT_FALSE(coder.EncodeToString(Bytes("foo"), 0, out));
  EXPECT_FALSE(coder.EncodeToString(Bytes("foo"), -1, out));
  EXPECT_FALSE(coder.EncodeToString(Bytes("foo"), CNBase64::kMaxEncodeInput + 1, out));
  const char* texts[] = {nullptr, "", "Z", "!!!", "=Zm9v", "Zm9v=", "\n\n"};
  // "Z", "!!!" and "\n\n" decode without error but yield no byte; "=Zm9v" and "Zm9v=" are
  // malformed. DecodeToString rejects all of them.
  for (const char* text : texts) EXPECT_FALSE(coder.DecodeToString(text, out)) << (text ? text : "(null)");
  EXPECT_EQ(AsString(out), "keep");
}

// ---- against OpenSSL -------------------------------------------------------------------------------

TEST(NBase64Reference, RoundTripsAgreeWithOpenSsl) {
  // A fixed seed makes every run compare the same bytes. Lengths 1 to 300 cover each remainder mod
  // 3 a hundred times.
  std::mt19937 rng(20261214);
  const CNBase64 coder;
  for (int n = 1; n <= 300; ++n) {
    std::vector<unsigned char> data(static_cast<std::size_t>(n));
    for (auto& b : data) b = static_cast<unsigned char>(rng());

    // One byte more than the encoded length, because EVP_EncodeBlock writes a terminating zero
    // after its output; for n = 4 the buffer is 4 * 2 + 1 = 9 bytes.
    std::vector<unsigned char> reference(static_cast<std::size_t>(4 * ((n + 2) / 3) + 1));
    const int refLength = EVP_EncodeBlock(reference.data(), data.data(), n);
    C_String text;
    ASSERT_TRUE(coder.EncodeToString(data.data(), n, text)) << n;
    ASSERT_EQ(std::string(reference.begin(), reference.begin() + refLength), AsString(text)) << n;

    C_String back;
    // GetText can be used here because base64 text contains no zero byte and the string keeps
    // zeros after its content.
    ASSERT_TRUE(coder.DecodeToString(text.GetText(), back)) << n;
    EXPECT_EQ(std::vector<unsigned char>(back.GetData(), back.GetData() + back.GetLength()), data) << n;

    // OpenSSL reads our text back (its block decoder keeps the zero bytes of the padding).
    std::vector<unsigned char> decoded(static_cast<std::size_t>(text.GetLength()));
    const int decodedLength = EVP_DecodeBlock(decoded.data(), text.GetData(), text.GetLength());
    // OpenSSL's result length is a multiple of 3 that includes padding bytes, so it can exceed n;
    // only the first n bytes are compared.
    ASSERT_GE(decodedLength, n) << n;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), decoded.begin())) << n;

    // OpenSSL's line-broken form (64 characters a line) decodes to the same bytes.
    std::string wrapped;
    const std::string plain = AsString(text);
    // Each line ends in "\n", which the decoder skips like any character outside the alphabet.
    for (std::size_t i = 0; i < plain.size(); i += 64) wrapped += plain.substr(i, 64) + "\n";
    ASSERT_TRUE(coder.DecodeToString(wrapped.c_str(), back)) << n;
    EXPECT_EQ(std::vector<unsigned char>(back.GetData(), back.GetData() + back.GetLength()), data) << n;
  }
}
