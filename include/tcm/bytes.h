// Bounded big-endian reader and writer: every wire format of the stack (TCM commands and
// answers, structure blobs, simulator frames, backup blobs) is parsed and built through these,
// so no code indexes a buffer by hand.
//
// Reader: each call either consumes exactly what it asks for and returns true, or returns false
// and leaves the cursor where it was.
// Writer: appends to a growing buffer with an optional limit; once a write would pass the limit
// the writer is failed (ok() == false) and every later write is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tcm {

using Bytes = std::vector<uint8_t>;

class Reader {
 public:
  Reader() = default;
  Reader(const uint8_t* data, size_t size) : p_(data), n_(data ? size : 0) {}
  explicit Reader(const Bytes& b) : Reader(b.data(), b.size()) {}

  size_t remaining() const { return n_ - pos_; }
  size_t offset() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  const uint8_t* current() const { return p_ ? p_ + pos_ : nullptr; }

  bool u8(uint8_t& v) { return fixed(v, 1); }
  bool u16(uint16_t& v) { return fixed(v, 2); }
  bool u32(uint32_t& v) { return fixed(v, 4); }
  bool u64(uint64_t& v) { return fixed(v, 8); }

  // Copies n bytes into out (which must hold n).
  bool bytes(void* out, size_t n) {
    if (n > remaining()) return false;
    if (n) std::memcpy(out, p_ + pos_, n);
    pos_ += n;
    return true;
  }
  // Appends n bytes to out.
  bool bytes(Bytes& out, size_t n) {
    if (n > remaining()) return false;
    out.insert(out.end(), p_ + pos_, p_ + pos_ + n);
    pos_ += n;
    return true;
  }
  // Points at the next n bytes without copying.
  bool view(const uint8_t*& out, size_t n) {
    if (n > remaining()) return false;
    out = p_ + pos_;
    pos_ += n;
    return true;
  }
  // A reader over the next n bytes; this reader moves past them.
  bool sub(Reader& out, size_t n) {
    const uint8_t* v = nullptr;
    if (!view(v, n)) return false;
    out = Reader(v, n);
    return true;
  }
  bool skip(size_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }
  // A u32 length followed by that many bytes (the usual TCM sized field).
  bool sized32(Bytes& out) {
    size_t save = pos_;
    uint32_t len = 0;
    if (!u32(len) || len > remaining()) {
      pos_ = save;
      return false;
    }
    out.clear();
    return bytes(out, len);
  }
  bool sized16(Bytes& out) {
    size_t save = pos_;
    uint16_t len = 0;
    if (!u16(len) || len > remaining()) {
      pos_ = save;
      return false;
    }
    out.clear();
    return bytes(out, len);
  }

 private:
  template <typename T>
  bool fixed(T& v, size_t n) {
    if (n > remaining()) return false;
    T x = 0;
    for (size_t i = 0; i < n; ++i) x = static_cast<T>((x << 8) | p_[pos_ + i]);
    v = x;
    pos_ += n;
    return true;
  }

  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
  size_t pos_ = 0;
};

class Writer {
 public:
  static constexpr size_t kUnlimited = static_cast<size_t>(-1);
  explicit Writer(size_t limit = kUnlimited) : limit_(limit) {}

  bool ok() const { return ok_; }
  size_t size() const { return buf_.size(); }
  const Bytes& data() const { return buf_; }
  Bytes take() { return std::move(buf_); }

  Writer& u8(uint8_t v) { return fixed(v, 1); }
  Writer& u16(uint16_t v) { return fixed(v, 2); }
  Writer& u32(uint32_t v) { return fixed(v, 4); }
  Writer& u64(uint64_t v) { return fixed(v, 8); }
  Writer& bytes(const void* p, size_t n) {
    if (!room(n)) return *this;
    const auto* b = static_cast<const uint8_t*>(p);
    if (n) buf_.insert(buf_.end(), b, b + n);
    return *this;
  }
  Writer& bytes(const Bytes& b) { return bytes(b.data(), b.size()); }
  Writer& zeros(size_t n) {
    if (room(n)) buf_.insert(buf_.end(), n, 0);
    return *this;
  }
  Writer& sized32(const void* p, size_t n) {
    if (n > 0xFFFFFFFFu) {
      ok_ = false;
      return *this;
    }
    return u32(static_cast<uint32_t>(n)).bytes(p, n);
  }
  Writer& sized32(const Bytes& b) { return sized32(b.data(), b.size()); }
  Writer& sized16(const void* p, size_t n) {
    if (n > 0xFFFFu) {
      ok_ = false;
      return *this;
    }
    return u16(static_cast<uint16_t>(n)).bytes(p, n);
  }

  // Reserve a big-endian u32 at the current end and fill it in later.
  size_t placeholder32() {
    size_t at = buf_.size();
    u32(0);
    return at;
  }
  void patch32(size_t at, uint32_t v) {
    if (!ok_ || at + 4 > buf_.size()) {
      ok_ = false;
      return;
    }
    for (int i = 0; i < 4; ++i) buf_[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  // Length-prefixed (u32) child: the length covers what fill() writes.
  template <typename F>
  Writer& child32(F&& fill) {
    size_t at = placeholder32();
    size_t start = buf_.size();
    fill(*this);
    patch32(at, static_cast<uint32_t>(buf_.size() - start));
    return *this;
  }

 private:
  bool room(size_t n) {
    if (!ok_) return false;
    if (n > limit_ || buf_.size() > limit_ - n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  template <typename T>
  Writer& fixed(T v, size_t n) {
    if (!room(n)) return *this;
    for (size_t i = 0; i < n; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * (n - 1 - i))));
    return *this;
  }

  Bytes buf_;
  size_t limit_;
  bool ok_ = true;
};

// Hex of bytes, lower case (logs of the simulator, test messages).
inline std::string toHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

// Strict hex decoding: an even number of hex digits, nothing else (spaces allowed between bytes
// only when allowSpaces). Returns false and leaves out untouched on anything else.
inline bool fromHex(const std::string& s, Bytes& out, bool allowSpaces = false) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes r;
  r.reserve(s.size() / 2);
  size_t i = 0;
  while (i < s.size()) {
    if (allowSpaces && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t')) {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    r.push_back(static_cast<uint8_t>(hi << 4 | lo));
    i += 2;
  }
  out = std::move(r);
  return true;
}

// Overwrites memory in a way the optimiser keeps (secrets are wiped when freed).
inline void secureWipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

}  // namespace tcm
