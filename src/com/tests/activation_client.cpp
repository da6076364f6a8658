// A client of a local server for the tests of its activation: one activation of the class named
// on the command line, made once as COM makes it (no attempt repeated), one call the server
// answers (through IDispatch, which the servers' dual interfaces all have), and the object held
// until the client is let go.
//   comkit_activation_client CLSID         activates at once, calls, lets go, ends
//   comkit_activation_client CLSID NAME    one of the clients that start together under NAME:
//                                          releases the semaphore NAME.Ready once it waits,
//                                          activates when the event NAME.Go is set, releases the
//                                          semaphore NAME.Served once its call was answered, and
//                                          holds the object until the event NAME.Hold is set
// Prints how long the activation took, and its result when it failed. Exit code: 0 when served,
// 1 when the named objects were missing, 2 when the activation failed, 3 when the call failed.
#include <windows.h>
#include <objbase.h>
#include <oaidl.h>

#include <cstdio>
#include <string>

#include "comkit/com_ptr.h"

namespace {

// The named objects of one start together; all null without a name.
struct Together {
  explicit Together(const std::wstring& name)
      : ready(OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, (name + L".Ready").c_str())),
        go(OpenEventW(SYNCHRONIZE, FALSE, (name + L".Go").c_str())),
        served(OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, (name + L".Served").c_str())),
        hold(OpenEventW(SYNCHRONIZE, FALSE, (name + L".Hold").c_str())) {}
  ~Together() {
    for (HANDLE h : {ready, go, served, hold})
      if (h) CloseHandle(h);
  }
  Together(const Together&) = delete;
  Together& operator=(const Together&) = delete;
  bool complete() const { return ready && go && served && hold; }

  HANDLE ready, go, served, hold;
};

int Run(const CLSID& clsid, Together* together) {
  if (together) {
    ReleaseSemaphore(together->ready, 1, nullptr);
    WaitForSingleObject(together->go, INFINITE);
  }
  const ULONGLONG start = GetTickCount64();
  comkit::ComPtr<IDispatch> object;
  const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, object.PutVoid());
  const unsigned long long took = GetTickCount64() - start;
  if (FAILED(hr)) {
    std::printf("[ figures  ] pid %lu: activation failed with 0x%08lX after %llu ms\n", GetCurrentProcessId(),
                static_cast<unsigned long>(hr), took);
    std::fflush(stdout);
    return 2;
  }
  UINT count = 0;
  const HRESULT called = object->GetTypeInfoCount(&count);
  std::printf("[ figures  ] pid %lu: activated after %llu ms, call answered 0x%08lX\n", GetCurrentProcessId(), took,
              static_cast<unsigned long>(called));
  std::fflush(stdout);
  if (called != S_OK) return 3;
  if (together) {
    ReleaseSemaphore(together->served, 1, nullptr);
    WaitForSingleObject(together->hold, INFINITE);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  CLSID clsid{};
  if (argc < 2 || FAILED(CLSIDFromString(argv[1], &clsid))) return 1;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  int result = 1;
  if (argc > 2) {
    Together together(argv[2]);
    if (together.complete()) result = Run(clsid, &together);
  } else {
    result = Run(clsid, nullptr);
  }
  CoUninitialize();
  return result;
}
