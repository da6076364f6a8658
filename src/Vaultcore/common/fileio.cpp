/*
 * Converts file names given as narrow or wide text into the platform's native form and opens files
 * by that form. On Windows, narrow names are widened from the ANSI code page and the file is
 * opened with the wide-character call. Elsewhere, wide names are encoded as UTF-8 bytes. OpenFile
 * refuses an empty name, a null mode or a name with an embedded NUL, returning null.
 */
#include "vaultcore/fileio.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vaultcore {
namespace {

#ifdef _WIN32
// The first call only measures the wide length, and the second converts into a buffer of that
// size. Empty input or a failed conversion gives an empty name.
std::wstring widen(const std::string& s, UINT codePage) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(codePage, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
  return w;
}
#else
// Wide names are UTF-32 here; file names are UTF-8 bytes.
std::string toUtf8(const std::wstring& w) {
  std::string s;
  for (wchar_t wc : w) {
    auto c = static_cast<uint32_t>(wc);
    // Values above U+10FFFF and lone surrogate halves become U+FFFD, so the output is always
    // well-formed UTF-8.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // For example, U+00E9 gives 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (c >> 12)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (c >> 18)));
      s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return s;
}
#endif

}  // namespace

#ifdef _WIN32
FilePath::FilePath(const std::string& path) : native_(widen(path, CP_ACP)) {}
FilePath::FilePath(const std::wstring& path) : native_(path) {}
#else
FilePath::FilePath(const std::string& path) : native_(path) {}
FilePath::FilePath(const std::wstring& path) : native_(toUtf8(path)) {}
#endif
// A null pointer becomes an empty name, which OpenFile then refuses.
FilePath::FilePath(const char* path) : FilePath(std::string(path ? path : "")) {}
FilePath::FilePath(const wchar_t* path) : FilePath(std::wstring(path ? path : L"")) {}

FileHandle OpenFile(const FilePath& path, const char* mode) {
  if (path.empty() || !mode) return nullptr;
  // The C API would stop at the first NUL and open a shorter name, so such names are refused.
  if (path.native().find(FilePath::Native::value_type(0)) != FilePath::Native::npos) return nullptr;
#ifdef _WIN32
  // The mode is widened one char at a time, which holds for ASCII mode strings.
  std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
  return FileHandle(_wfopen(path.native().c_str(), wmode.c_str()));
#else
  return FileHandle(std::fopen(path.native().c_str(), mode));
#endif
}

}  // namespace vaultcore
