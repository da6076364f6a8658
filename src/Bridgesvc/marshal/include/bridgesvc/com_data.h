// Bytes carried through the broker's automation interface as base64 text in a BSTR: one side
// turns bytes into the BSTR (SetBytes, GetBSTR), the other turns the BSTR back into bytes
// (SetBase64BSTR, GetBytes). BSTR text and ANSI text convert through the ANSI code page.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstdint>

#include "bridgesvc/c_string.h"
#include "comkit/bstr.h"

class CComData {
 public:
  CComData() = default;
  CComData(const CComData&) = delete;
  CComData& operator=(const CComData&) = delete;
  CComData(CComData&&) noexcept = default;
  CComData& operator=(CComData&&) noexcept = default;
  virtual ~CComData();

  // Replaces the BSTR by the bytes' base64 text; the text and bytes fields are not touched.
  // False for no data or n = 0, or when a step fails (the old BSTR is then kept).
  bool SetBytes(const unsigned char* data, std::int32_t n);
  // The BSTR converted to ANSI text, then SetBase64Text; a null or empty BSTR fails.
  bool SetBase64BSTR(BSTR text);
  // Clears text and bytes, then stores the text and decodes it into the bytes. A null or empty
  // text fails, and so does one that does not decode (both fields are left empty then).
  bool SetBase64Text(const char* text);
  // Clears the bytes and decodes the stored text into them; false when there is none to decode.
  bool DecodeText();
  // Frees the BSTR; then, for a non-empty text, makes the BSTR from it. False when none is made.
  bool SetBSTRFromText(const char* text);
  // The bytes as base64 text; out is left as it was on failure.
  bool EncodeBytes(const unsigned char* data, std::int32_t n, C_String& out) const;
  // The BSTR as ANSI text; false (out untouched) for a null or empty BSTR.
  bool BSTRToText(C_String& out) const;

  const unsigned char* GetBytes() const { return bytes_.GetData(); }
  std::int32_t GetByteLength() const { return bytes_.GetLength(); }
  // Still owned by this object.
  BSTR GetBSTR() const { return bstr_.Get(); }

 private:
  C_String text_;   // base64 text, ANSI code page
  C_String bytes_;  // the decoded bytes
  comkit::Bstr bstr_;
};

// Converts count UTF-16 characters to the ANSI code page into out. False for no text, count 0
// or a failed conversion; out is left as it was then.
bool WideToAnsiString(const wchar_t* text, std::int32_t count, C_String& out);
