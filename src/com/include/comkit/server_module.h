// The COM thread of a local server or service: registers the class objects for multiple use,
// runs the message loop (on which every call and every object creation of a single-threaded
// apartment runs), and (as a local server) watches the module lock: once it has been zero for the
// idle time-out with no new activity, the COM thread revokes its class objects, so that COM
// starts a new server for new activations, and goes on serving for the pause: a client that was
// handed a class object just before may still create its object then. A lock count still zero at
// the pause's end ends the loop; otherwise the class objects are registered again and the server
// goes on as before.
//
// While it serves, the interfaces its clients use stay registered with the RPC runtime: each class
// object, and one object of each class that lists its interfaces, are marshalled table-strong for
// them. Otherwise the release of an interface's last stub (a client's last object of the class)
// unregisters the interface, waiting for its calls to complete, and an unregistration that races
// the end of another client's call on it can wait for good: the COM thread and every client with
// it hang. The kept objects are not clients: their module locks are given back, so the idle exit
// still follows the clients' objects alone.
#pragma once

#include <windows.h>
#include <objidl.h>
#include <unknwn.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace comkit {

struct ClassObject {
  CLSID clsid;
  IUnknown* factory;  // static class object
  // The interfaces clients reach the class's objects through, kept registered while the server
  // serves (Run); none when empty.
  std::vector<IID> interfaces = {};
};

class ServerModule {
 public:
  static constexpr UINT kIdleCheckMessage = WM_APP + 1;
  static constexpr UINT kRunTaskMessage = WM_APP + 2;

  struct Settings {
    DWORD idleTimeoutMs = 5000;
    DWORD pauseMs = 1000;  // served with the class objects revoked, before the loop ends
    // How long the class objects stay registered at least, each time they are registered, before
    // an idle check (put off until then) revokes them: a client that COM has told to wait for
    // them looks for them only now and then (COM under Wine once a second), and would miss a
    // registration that lasted less.
    DWORD registeredAtLeastMs = 0;
  };

  ServerModule(std::vector<ClassObject> classes, Settings settings);
  ~ServerModule();
  ServerModule(const ServerModule&) = delete;
  ServerModule& operator=(const ServerModule&) = delete;

  // On the COM thread (COM already initialised there): keeps the classes' interfaces registered,
  // registers the class objects, starts the idle monitor when `delayShutdown`, calls onRunning,
  // runs the loop until WM_QUIT, revokes, calls onStopping, gives the kept interfaces up.
  HRESULT Run(bool delayShutdown, const std::function<void()>& onRunning = {},
              const std::function<void()>& onStopping = {});

  // Before Run: a manual-reset event set while the class objects are registered and reset when
  // they are revoked, for other processes of the server to see (ServiceModule). Not owned.
  void SetRegisteredSignal(HANDLE event) { registeredSignal_ = event; }

  // From any thread.
  bool PostQuit();
  // Runs `task` on the COM thread between two calls; false when it could not be posted. The task
  // waits in the module's own queue; the thread message kRunTaskMessage only wakes the loop (any
  // program on the desktop can post one, with whatever parameters).
  bool PostTask(std::function<void()> task);
  DWORD ComThreadId() const { return comThread_; }

 private:
  static void OnUnlocked(void* self);
  static DWORD WINAPI MonitorThread(void* self);
  HRESULT RegisterClassObjects();
  void RevokeClassObjects();
  void IdleCheck();
  void BeginPause();
  DWORD RegisteredTooShortly() const;
  void PauseEnded();
  void MonitorLoop();
  void KeepInterfacesRegistered();
  bool KeepMarshalled(IUnknown* object, REFIID iid);
  void ReleaseKeptInterfaces();
  void RunQueuedTasks();

  std::vector<ClassObject> classes_;
  std::vector<DWORD> cookies_;
  Settings settings_;
  DWORD comThread_ = 0;
  HANDLE activity_ = nullptr;  // auto-reset: the lock count reached zero
  HANDLE stop_ = nullptr;      // manual-reset: the monitor ends
  HANDLE monitor_ = nullptr;
  UINT_PTR pause_ = 0;  // the pause's thread timer while the class objects are revoked
  ULONGLONG registeredAt_ = 0;  // when the class objects were last registered
  UINT_PTR idleCheckLater_ = 0;  // an idle check put off until they have been registered long enough
  std::vector<IStream*> kept_;  // each holds one table-strong marshal
  int keptObjects_ = 0;         // objects made for kept_, their module locks given back
  HANDLE registeredSignal_ = nullptr;  // set while the class objects are registered
  std::mutex tasksLock_;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> tasks_;  // posted, not yet run
  std::uint64_t lastTask_ = 0;
};

}  // namespace comkit
