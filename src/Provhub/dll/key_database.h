// The per-user key registration file of the context: its location under the user's
// application-data folder, the named event that guards it across the processes of the user's
// session, and its creation when the context is constructed.
#pragma once

#include <windows.h>

#include <string>

namespace provhub {

// A Windows handle closed when it goes.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { Reset(); }
  void Reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h;
  }
  HANDLE Get() const { return h_; }

 private:
  HANDLE h_ = nullptr;
};

// The event "TSPKeyDBEventHandle" with all access rights, created auto-reset and signalled when it
// does not exist yet; null when neither works.
HANDLE OpenKeyDatabaseEvent();

// The registration folder (<application data>\Provstore) and file (<folder>\TSPReg.dat) of the
// calling user; false when the application-data folder cannot be found.
bool KeyDatabasePaths(std::wstring& folder, std::wstring& file);

// Under the event (waited for without time limit and signalled again afterwards): when the file
// cannot be opened for reading, creates the folder (its failure shows at the write) and writes a
// registration file holding no keys, <TSPREGISTER> with an empty <KEY>. false when the file could
// not be written.
bool CreateKeyDatabase(HANDLE event, const std::wstring& folder, const std::wstring& file);

}  // namespace provhub
