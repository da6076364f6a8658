// Portable file names and opening. A file name is given as narrow text (the ANSI code page on
// Windows, bytes as they are elsewhere) or as wide text; on Windows every file is opened with the
// wide-character API, so names outside the ANSI code page work.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace vaultcore {

class FilePath {
 public:
#ifdef _WIN32
  using Native = std::wstring;
#else
  using Native = std::string;
#endif
  FilePath() = default;
  FilePath(const char* path);          // NOLINT: implicit, like a string
  FilePath(const std::string& path);   // NOLINT
  FilePath(const wchar_t* path);       // NOLINT
  FilePath(const std::wstring& path);  // NOLINT

  bool empty() const { return native_.empty(); }
  const Native& native() const { return native_; }

 private:
  Native native_;
};

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// fopen with a C mode string ("rb", "wb", ...); null when the file cannot be opened.
FileHandle OpenFile(const FilePath& path, const char* mode);

}  // namespace vaultcore
