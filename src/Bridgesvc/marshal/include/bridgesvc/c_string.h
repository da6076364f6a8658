// An owned byte string as the broker and its proxies pass it around: the content is always
// followed by four zero bytes, so text content can be read as a C string.
#pragma once

#include <cstdint>
#include <memory>

class C_String {
 public:
  C_String() = default;
  // Deep copy; throws std::bad_alloc when the copy cannot be allocated.
  C_String(const C_String& other);
  C_String& operator=(const C_String& other);
  // The source is left empty.
  C_String(C_String&& other) noexcept;
  C_String& operator=(C_String&& other) noexcept;
  virtual ~C_String();

  // Replaces the content with a copy of length bytes. Null data or length 0 leaves the string
  // empty and succeeds. A negative length or a failed allocation gives false and keeps the old
  // content. The data may point into this string's own content.
  bool Set(const void* data, std::int32_t length);
  // Replaces the content with n zero bytes (length n); n = 0 leaves the string empty. False
  // for a negative n or a failed allocation, the old content kept.
  bool Alloc(std::int32_t n);
  void Free();
  void Clear();

  std::int32_t GetLength() const { return length_; }
  bool IsEmpty() const { return length_ <= 0; }

  // Set with the text's bytes, without its terminator; a null text empties the string.
  bool SetText(const char* text);
  C_String& Assign(const char* text);

  // The content, null when empty; the writable form is for filling a string made by Alloc.
  const unsigned char* GetData() const { return data_.get(); }
  unsigned char* GetBuffer() { return data_.get(); }
  // The content as C text (up to its first zero byte); "" when empty.
  const char* GetText() const;

  void Swap(C_String& other) noexcept;

 private:
  // Content plus the four trailing zero bytes, zero-filled; null when the size is impossible or
  // memory runs out.
  static std::unique_ptr<unsigned char[]> AllocateZeroed(std::int32_t length);

  std::unique_ptr<unsigned char[]> data_;
  std::int32_t length_ = 0;
};
