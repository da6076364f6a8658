#include "bridgesvc/com_data.h"

#include <cstring>
#include <limits>
#include <utility>

#include "bridgesvc/nbase64.h"

namespace {

constexpr std::size_t kMaxLength = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// A new BSTR holding the ANSI text (length bytes) as UTF-16; false when none is made.
bool AnsiToBstr(const char* text, std::int32_t length, comkit::Bstr& out) {
  if (text == nullptr || length <= 0) return false;
  const int wideLength = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
  if (wideLength <= 0) return false;
  comkit::Bstr made = comkit::Bstr::Attach(SysAllocStringLen(nullptr, static_cast<UINT>(wideLength)));
  if (made.Get() == nullptr) return false;
  if (MultiByteToWideChar(CP_ACP, 0, text, length, made.Get(), wideLength) != wideLength) return false;
  out = std::move(made);
  return true;
}

// Length of a C text if it fits a 32-bit signed length, else -1.
std::int32_t TextLength(const char* text) {
  const std::size_t length = std::strlen(text);
  return length > kMaxLength ? -1 : static_cast<std::int32_t>(length);
}

// Character count of a BSTR if it fits a 32-bit signed length, else -1.
std::int32_t BstrLength(BSTR text) {
  const UINT length = SysStringLen(text);
  return length > kMaxLength ? -1 : static_cast<std::int32_t>(length);
}

}  // namespace

bool WideToAnsiString(const wchar_t* text, std::int32_t count, C_String& out) {
  if (text == nullptr || count <= 0) return false;
  // Ask for the size first: in a multi-byte code page one character may take several bytes.
  const int size = WideCharToMultiByte(CP_ACP, 0, text, count, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return false;
  C_String result;
  if (!result.Alloc(size)) return false;
  const int written = WideCharToMultiByte(CP_ACP, 0, text, count, reinterpret_cast<char*>(result.GetBuffer()),
                                          size, nullptr, nullptr);
  if (written != size) return false;
  out = std::move(result);
  return true;
}

CComData::~CComData() = default;

bool CComData::SetBytes(const unsigned char* data, std::int32_t n) {
  if (data == nullptr || n <= 0) return false;
  C_String encoded;
  if (!EncodeBytes(data, n, encoded)) return false;
  comkit::Bstr made;
  if (!AnsiToBstr(encoded.GetText(), encoded.GetLength(), made)) return false;
  bstr_ = std::move(made);
  return true;
}

bool CComData::SetBase64BSTR(BSTR text) {
  C_String ansi;
  if (text != nullptr) {
    const std::int32_t length = BstrLength(text);
    if (length > 0) WideToAnsiString(text, length, ansi);
  }
  return SetBase64Text(ansi.IsEmpty() ? nullptr : ansi.GetText());
}

bool CComData::SetBase64Text(const char* text) {
  text_.Clear();
  bytes_.Clear();
  if (text == nullptr || *text == '\0') return false;
  if (!text_.SetText(text)) return false;
  if (DecodeText()) return true;
  text_.Clear();  // no half-set state: text without its bytes
  return false;
}

bool CComData::DecodeText() {
  bytes_.Clear();
  if (text_.IsEmpty()) return false;
  const CNBase64 coder;
  return coder.DecodeToString(text_.GetText(), bytes_);
}

bool CComData::SetBSTRFromText(const char* text) {
  bstr_.Reset();
  if (text == nullptr || *text == '\0') return false;
  const std::int32_t length = TextLength(text);
  return length > 0 && AnsiToBstr(text, length, bstr_);
}

bool CComData::EncodeBytes(const unsigned char* data, std::int32_t n, C_String& out) const {
  const CNBase64 coder;
  return coder.EncodeToString(data, n, out);
}

bool CComData::BSTRToText(C_String& out) const {
  const BSTR text = bstr_.Get();
  if (text == nullptr) return false;
  const std::int32_t length = BstrLength(text);
  return length > 0 && WideToAnsiString(text, length, out);
}
