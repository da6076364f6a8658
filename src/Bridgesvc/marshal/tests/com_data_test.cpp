// Bytes to a base64 BSTR and back, as the broker and its proxies pass them; the conversions
// between BSTR and ANSI text through the ANSI code page.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridgesvc/com_data.h"
#include "bridgesvc/nbase64.h"
#include "comkit/bstr.h"

namespace {

const unsigned char* Bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

std::string AsString(const C_String& s) { return std::string(reinterpret_cast<const char*>(s.GetData()), s.GetLength()); }

std::string BytesOf(const CComData& d) {
  return std::string(reinterpret_cast<const char*>(d.GetBytes()), static_cast<std::size_t>(d.GetByteLength()));
}

// The ANSI code page's bytes for the text, straight from the system.
std::string SystemAnsi(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

TEST(ComData, SetBytesMakesTheBase64Bstr) {
  const std::pair<const char*, const wchar_t*> cases[] = {
      {"f", L"Zg=="}, {"fo", L"Zm8="}, {"foo", L"Zm9v"}, {"foobar", L"Zm9vYmFy"}, {"\xfb\xff\xbf", L"+/+/"}};
  for (const auto& [bytes, text] : cases) {
    CComData d;
    ASSERT_TRUE(d.SetBytes(Bytes(bytes), static_cast<std::int32_t>(std::strlen(bytes))));
    ASSERT_NE(d.GetBSTR(), nullptr);
    EXPECT_EQ(std::wstring(d.GetBSTR(), SysStringLen(d.GetBSTR())), text);
    EXPECT_EQ(d.GetByteLength(), 0);  // the bytes field is not touched
    C_String ansi;
    ASSERT_TRUE(d.BSTRToText(ansi));
    std::wstring wide(text);
    EXPECT_EQ(AsString(ansi), std::string(wide.begin(), wide.end()));
  }
}

TEST(ComData, BstrMadeOnOneSideDecodesOnTheOther) {
  std::vector<unsigned char> data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
  CComData sender;
  ASSERT_TRUE(sender.SetBytes(data.data(), static_cast<std::int32_t>(data.size())));
  CComData receiver;
  ASSERT_TRUE(receiver.SetBase64BSTR(sender.GetBSTR()));
  ASSERT_EQ(receiver.GetByteLength(), 300);
  EXPECT_EQ(std::vector<unsigned char>(receiver.GetBytes(), receiver.GetBytes() + 300), data);
}

TEST(ComData, SetBase64BstrFollowsTheLenientDecoder) {
  const std::pair<const wchar_t*, const char*> cases[] = {
      {L"Zm9vYmFy", "foobar"}, {L"Zm9v\r\nYmFy", "foobar"}, {L" / /", "\xfb\xff\xbf"}, {L"Zg==Zm9v", "f"}};
  for (const auto& [text, bytes] : cases) {
    comkit::Bstr b(text);
    CComData d;
    ASSERT_TRUE(d.SetBase64BSTR(b.Get())) << bytes;
    EXPECT_EQ(BytesOf(d), bytes);
  }
}

TEST(ComData, EmptyNullAndUndecodableInputsFail) {
  CComData d;
  ASSERT_TRUE(d.SetBase64Text("Zm9v"));
  comkit::Bstr empty(L"");
  comkit::Bstr pad(L"=Zm9v");
  comkit::Bstr noByte(L"Z");
  for (BSTR b : {static_cast<BSTR>(nullptr), empty.Get(), pad.Get(), noByte.Get()}) {
    EXPECT_FALSE(d.SetBase64BSTR(b));
    EXPECT_EQ(d.GetByteLength(), 0);  // the earlier bytes are gone, nothing half-set
    EXPECT_FALSE(d.DecodeText());     // and no text is left behind
    ASSERT_TRUE(d.SetBase64Text("Zm9v"));
  }
  EXPECT_FALSE(d.SetBase64Text(nullptr));
  EXPECT_FALSE(d.SetBase64Text(""));

  ASSERT_TRUE(d.SetBytes(Bytes("foo"), 3));
  const BSTR before = d.GetBSTR();
  EXPECT_FALSE(d.SetBytes(nullptr, 3));
  EXPECT_FALSE(d.SetBytes(Bytes("foo"), 0));
  EXPECT_FALSE(d.SetBytes(Bytes("foo"), -1));
  EXPECT_EQ(d.GetBSTR(), before);  // kept on failure

  EXPECT_FALSE(d.SetBSTRFromText(""));
  EXPECT_EQ(d.GetBSTR(), nullptr);  // freed first
  EXPECT_FALSE(d.SetBSTRFromText(nullptr));
  C_String out;
  ASSERT_TRUE(out.SetText("keep"));
  EXPECT_FALSE(d.BSTRToText(out));
  EXPECT_FALSE(d.EncodeBytes(Bytes("foo"), 0, out));
  EXPECT_FALSE(WideToAnsiString(L"abc", 0, out));
  EXPECT_FALSE(WideToAnsiString(L"abc", -1, out));
  EXPECT_FALSE(WideToAnsiString(nullptr, 3, out));
  EXPECT_EQ(AsString(out), "keep");
}

TEST(ComData, TextAndBstrConvertThroughTheAnsiCodePage) {
  CComData d;
  ASSERT_TRUE(d.SetBSTRFromText("Zm9vYmFy"));
  EXPECT_EQ(std::wstring(d.GetBSTR(), SysStringLen(d.GetBSTR())), L"Zm9vYmFy");
  C_String out;
  ASSERT_TRUE(d.EncodeBytes(Bytes("foo"), 3, out));
  EXPECT_EQ(AsString(out), "Zm9v");
}

TEST(ComData, NonAsciiBstrConvertsToItsFullAnsiLength) {
  // The build also runs this under a multi-byte ANSI code page (TCM_EXPECT_ACP names it), where
  // one character takes two bytes: the result must be sized by the conversion itself.
  if (const char* acp = std::getenv("TCM_EXPECT_ACP")) {
    ASSERT_EQ(GetACP(), static_cast<UINT>(std::atoi(acp)));
  }
  std::wstring text(200, L'\u4e2d');
  text += L"\u00e9Zm9v\u00e9YmFy";
  const std::string expected = SystemAnsi(text);
  C_String out;
  ASSERT_TRUE(WideToAnsiString(text.data(), static_cast<std::int32_t>(text.size()), out));
  EXPECT_EQ(AsString(out), expected);
  CPINFO info{};
  if (GetCPInfo(CP_ACP, &info) && info.MaxCharSize > 1) {
    EXPECT_GT(out.GetLength(), static_cast<std::int32_t>(text.size()));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out.GetData()[out.GetLength() + i], 0);

  // The base64 text with CJK characters in it: they become bytes outside the alphabet (or "?")
  // in the single- and double-byte code pages alike, and the decoder skips them.
  comkit::Bstr b(L"Zm9v\u4e2d\u4e2dYm\u4e2dFy");
  CComData d;
  ASSERT_TRUE(d.SetBase64BSTR(b.Get()));
  EXPECT_EQ(BytesOf(d), "foobar");
}
