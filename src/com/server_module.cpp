#include "comkit/server_module.h"

#include <objbase.h>

#include "comkit/module_lock.h"

namespace comkit {

ServerModule::ServerModule(std::vector<ClassObject> classes, Settings settings)
    : classes_(std::move(classes)), settings_(settings) {
  activity_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

ServerModule::~ServerModule() {
  if (monitor_) {
    SetEvent(stop_);
    WaitForSingleObject(monitor_, INFINITE);
    CloseHandle(monitor_);
  }
  ModuleLock::SetListener(nullptr, nullptr);
  if (activity_) CloseHandle(activity_);
  if (stop_) CloseHandle(stop_);
}

void ServerModule::OnUnlocked(void* self) { SetEvent(static_cast<ServerModule*>(self)->activity_); }

DWORD WINAPI ServerModule::MonitorThread(void* self) {
  static_cast<ServerModule*>(self)->MonitorLoop();
  return 0;
}

// Waits for the lock count to reach zero, then for a quiet idle time-out (every new zero
// restarts it); then asks the COM thread to check and quit.
void ServerModule::MonitorLoop() {
  HANDLE both[2] = {stop_, activity_};
  for (;;) {
    if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) return;
    DWORD w;
    while ((w = WaitForMultipleObjects(2, both, FALSE, settings_.idleTimeoutMs)) == WAIT_OBJECT_0 + 1) {
    }
    if (w == WAIT_OBJECT_0) return;
    if (ModuleLock::Count() == 0) PostThreadMessageW(comThread_, kIdleCheckMessage, 0, 0);
  }
}

HRESULT ServerModule::RegisterClassObjects() {
  for (const ClassObject& c : classes_) {
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClassObject(c.clsid, c.factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    if (FAILED(hr)) {
      RevokeClassObjects();
      return hr;
    }
    cookies_.push_back(cookie);
  }
  registeredAt_ = GetTickCount64();
  if (registeredSignal_) SetEvent(registeredSignal_);
  return S_OK;
}

// The time still to go until the class objects have been registered for registeredAtLeastMs; 0
// once they have (or when they are not registered).
DWORD ServerModule::RegisteredTooShortly() const {
  if (cookies_.empty()) return 0;
  const ULONGLONG registeredFor = GetTickCount64() - registeredAt_;
  return registeredFor < settings_.registeredAtLeastMs ? static_cast<DWORD>(settings_.registeredAtLeastMs - registeredFor)
                                                       : 0;
}

void ServerModule::RevokeClassObjects() {
  if (registeredSignal_) ResetEvent(registeredSignal_);
  for (DWORD cookie : cookies_) CoRevokeClassObject(cookie);
  cookies_.clear();
}

// On the COM thread. Revoking stops COM from handing out our class objects, but a client may
// have been given one just before and not yet have asked it for an object: the loop goes on
// serving for the pause (PauseEnded decides then). The check message can come from any thread
// on the desktop; a service (no idle monitor) has no idle exit and ignores it, and so does a
// server that has decided to end. A check that comes too soon after the class objects were
// registered is put off until they have been registered long enough.
void ServerModule::IdleCheck() {
  if (!monitor_ || pause_ || ModuleLock::Closed() || ModuleLock::Count() != 0) return;
  if (const DWORD wait = RegisteredTooShortly()) {
    if (!idleCheckLater_) idleCheckLater_ = SetTimer(nullptr, 0, wait, nullptr);
    if (idleCheckLater_) return;
  }
  BeginPause();
}

// The class objects revoked, the server serves the pause before PauseEnded decides. Only an idle
// check begins one: a process of the same program that COM starts meanwhile never makes this one
// stop taking activations (it waits, see ServiceModule).
void ServerModule::BeginPause() {
  RevokeClassObjects();
  pause_ = SetTimer(nullptr, 0, settings_.pauseMs, nullptr);
  if (!pause_) PauseEnded();  // no timer: decide now
}

// At the pause's end, in one step with every object creation: with no lock held the count closes
// (no object can be made any more, also not through a class object a client still holds) and the
// loop ends. Otherwise objects were made meanwhile: the class objects serve again, whether or not
// another process of the server waits meanwhile (its clients find them). When they cannot be
// registered again, the server goes on serving the objects it has (ending would break their
// clients) and decides again after another pause.
void ServerModule::PauseEnded() {
  if (pause_) KillTimer(nullptr, pause_);
  pause_ = 0;
  if (ModuleLock::CloseIfUnused()) {
    PostQuitMessage(0);
    return;
  }
  if (FAILED(RegisterClassObjects())) pause_ = SetTimer(nullptr, 0, settings_.pauseMs, nullptr);
}

bool ServerModule::KeepMarshalled(IUnknown* object, REFIID iid) {
  IStream* stream = nullptr;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return false;
  if (FAILED(CoMarshalInterface(stream, iid, object, MSHCTX_LOCAL, nullptr, MSHLFLAGS_TABLESTRONG))) {
    stream->Release();
    return false;
  }
  kept_.push_back(stream);
  return true;
}

// An interface that cannot be marshalled (no proxy for it) is simply not kept.
void ServerModule::KeepInterfacesRegistered() {
  for (const ClassObject& c : classes_) {
    KeepMarshalled(c.factory, IID_IUnknown);
    KeepMarshalled(c.factory, IID_IClassFactory);
    if (c.interfaces.empty()) continue;
    IClassFactory* factory = nullptr;
    if (FAILED(c.factory->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory)))) continue;
    IUnknown* object = nullptr;
    const HRESULT hr = factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object));
    factory->Release();
    if (FAILED(hr) || !object) continue;
    bool kept = KeepMarshalled(object, IID_IUnknown);
    for (const IID& iid : c.interfaces) kept = KeepMarshalled(object, iid) || kept;
    IUnknown* dispatch = nullptr;  // a dual interface is also reached through IDispatch
    if (SUCCEEDED(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
      dispatch->Release();
      kept = KeepMarshalled(object, IID_IDispatch) || kept;
    }
    object->Release();  // the marshals hold it now, or it is gone with its lock
    if (kept) {
      ModuleLock::Unlock();
      ++keptObjects_;
    }
  }
}

void ServerModule::ReleaseKeptInterfaces() {
  for (; keptObjects_ > 0; --keptObjects_) ModuleLock::Lock();  // the kept objects' own, given back
  for (IStream* stream : kept_) {
    const LARGE_INTEGER start{};
    if (SUCCEEDED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) CoReleaseMarshalData(stream);
    stream->Release();
  }
  kept_.clear();
}

HRESULT ServerModule::Run(bool delayShutdown, const std::function<void()>& onRunning,
                          const std::function<void()>& onStopping) {
  comThread_ = GetCurrentThreadId();
  ModuleLock::Reopen();
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // make the thread's queue exist
  KeepInterfacesRegistered();
  HRESULT hr = RegisterClassObjects();
  if (hr != S_OK) delayShutdown = false;
  if (FAILED(hr)) {
    ReleaseKeptInterfaces();
    return hr;
  }
  if (delayShutdown) {
    ModuleLock::SetListener(&ServerModule::OnUnlocked, this);
    monitor_ = CreateThread(nullptr, 0, &ServerModule::MonitorThread, this, 0, nullptr);
    if (!monitor_) {
      RevokeClassObjects();
      ReleaseKeptInterfaces();
      return E_FAIL;
    }
    // A server started with no client in sight ends like one whose last client has gone.
    if (ModuleLock::Count() == 0) SetEvent(activity_);
  }
  if (onRunning) onRunning();
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == nullptr && msg.message == kIdleCheckMessage) {
      IdleCheck();
    } else if (msg.hwnd == nullptr && msg.message == WM_TIMER && pause_ && msg.wParam == pause_) {
      PauseEnded();
    } else if (msg.hwnd == nullptr && msg.message == WM_TIMER && idleCheckLater_ && msg.wParam == idleCheckLater_) {
      KillTimer(nullptr, idleCheckLater_);
      idleCheckLater_ = 0;
      IdleCheck();
    } else if (msg.hwnd == nullptr && msg.message == kRunTaskMessage) {
      RunQueuedTasks();  // the message only wakes the loop: its parameters are anyone's
    } else {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  if (idleCheckLater_) KillTimer(nullptr, idleCheckLater_);
  idleCheckLater_ = 0;
  const bool paused = cookies_.empty();  // the idle exit served its pause already
  if (pause_) KillTimer(nullptr, pause_);
  pause_ = 0;
  RevokeClassObjects();
  if (monitor_) {
    SetEvent(stop_);
    WaitForSingleObject(monitor_, INFINITE);
    CloseHandle(monitor_);
    monitor_ = nullptr;
    ModuleLock::SetListener(nullptr, nullptr);
  }
  if (delayShutdown && !paused) Sleep(settings_.pauseMs);
  if (onStopping) onStopping();
  ReleaseKeptInterfaces();
  return S_OK;
}

bool ServerModule::PostQuit() { return comThread_ && PostThreadMessageW(comThread_, WM_QUIT, 0, 0); }

bool ServerModule::PostTask(std::function<void()> task) {
  if (!comThread_) return false;
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> hold(tasksLock_);
    id = ++lastTask_;
    tasks_.emplace_back(id, std::move(task));
  }
  if (PostThreadMessageW(comThread_, kRunTaskMessage, 0, 0)) return true;
  // Not woken: the task is taken back, unless a wake-up of another task has run it meanwhile.
  std::lock_guard<std::mutex> hold(tasksLock_);
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (it->first != id) continue;
    tasks_.erase(it);
    return false;
  }
  return true;
}

// On the COM thread: the tasks queued so far, in order, each outside the queue's lock.
void ServerModule::RunQueuedTasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> hold(tasksLock_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front().second);
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
    }
  }
}

}  // namespace comkit
