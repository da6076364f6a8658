// A writer of the registration file in the middle of a long change, for the end-to-end tests:
//   vaultcore_lock_holder <file> <held event> <release event> <key UUID>
// takes the file's lock, sets <held event>, waits for <release event>, then (still holding the
// lock) registers <key UUID> under the storage master key and lets the lock go. Exit code 0 when
// all of that worked.
#include <windows.h>

#include <string>

#include "reg_file_text.h"
#include "vaultcore/keyreg.h"

namespace {

std::string Ansi(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, w.c_str(), static_cast<int>(w.size()), &out[0], n, nullptr, nullptr);
  return out;
}

struct Handle {
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) CloseHandle(h);
  }
  HANDLE h;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) return 2;
  const std::string file = Ansi(argv[1]);
  tdTSM_UUID key{};
  if (!vaultcore::UuidFromText(Ansi(argv[4]), key)) return 2;
  Handle held(OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]));
  Handle release(OpenEventW(SYNCHRONIZE, FALSE, argv[3]));
  if (!held.h || !release.h) return 3;

  auto lock = vaultcore::MakeRegistrationLock(file);
  if (!lock->Acquire()) return 4;
  SetEvent(held.h);
  const bool released = WaitForSingleObject(release.h, 120000) == WAIT_OBJECT_0;
  // The lock is this thread's: the store's own lock of the same file is taken again inside it.
  vaultcore::KeyRegistrationFile reg(file);
  const uint32_t rc = released ? reg.Register(vaultcore::SmkUuid(), key, vctest::SmallKeyBlob(), {}) : 1;
  lock->Release();
  return !released ? 5 : rc != 0 ? 6 : 0;
}
