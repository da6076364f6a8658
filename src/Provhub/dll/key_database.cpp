#include "key_database.h"

#include <shlobj.h>

#include <cstdio>
#include <memory>

#include "vaultcore/xml.h"

namespace provhub {

namespace {

constexpr wchar_t kEventName[] = L"TSPKeyDBEventHandle";
constexpr wchar_t kFolderName[] = L"\\Provstore";
constexpr wchar_t kFileName[] = L"\\TSPReg.dat";
constexpr char kRootName[] = "TSPREGISTER";
constexpr char kKeyName[] = "KEY";

// Holds the event for the length of one step on the file; signals it again whatever happened.
class EventTurn {
 public:
  explicit EventTurn(HANDLE event) : event_(event) {
    if (event_) WaitForSingleObject(event_, INFINITE);
  }
  EventTurn(const EventTurn&) = delete;
  EventTurn& operator=(const EventTurn&) = delete;
  ~EventTurn() {
    if (event_) SetEvent(event_);
  }

 private:
  HANDLE event_;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool CanOpenForReading(const std::wstring& file) { return File(_wfopen(file.c_str(), L"rb")) != nullptr; }

bool WriteEmptyDatabase(const std::wstring& file) {
  CXML root(kRootName);
  root.AddChild(std::make_unique<CXML>(kKeyName));
  std::string bytes;
  if (!root.SaveToBuffer(bytes)) return false;
  File f(_wfopen(file.c_str(), L"wb"));
  if (!f) return false;
  return std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
}

}  // namespace

HANDLE OpenKeyDatabaseEvent() {
  HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, kEventName);
  if (!event) event = CreateEventW(nullptr, FALSE, TRUE, kEventName);
  return event;
}

bool KeyDatabasePaths(std::wstring& folder, std::wstring& file) {
  wchar_t appData[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData))) return false;
  folder = std::wstring(appData) + kFolderName;
  file = folder + kFileName;
  return true;
}

bool CreateKeyDatabase(HANDLE event, const std::wstring& folder, const std::wstring& file) {
  EventTurn turn(event);
  if (CanOpenForReading(file)) return true;
  CreateDirectoryW(folder.c_str(), nullptr);
  return WriteEmptyDatabase(file);
}

}  // namespace provhub
