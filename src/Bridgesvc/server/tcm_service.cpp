#include "bridgesvc/tcm_service.h"

#include <bcrypt.h>
#include <objbase.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace bridgesvc {

namespace {

bool SystemRandom(std::uint32_t& out) {
  return BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&out), sizeof out, BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

}  // namespace

namespace {

// The queue of method bodies and the one thread that runs them; also the drops of ended clients,
// which take their turn like calls.
class CallQueue {
 public:
  HRESULT Run(const std::function<HRESULT()>& body, Caller caller) {
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!done || !Started()) {
      if (done) CloseHandle(done);
      return E_OUTOFMEMORY;
    }
    Task task{body, std::move(caller), E_UNEXPECTED, done};
    const bool queued = Queue(&task);
    if (queued) WaitForSingleObject(done, INFINITE);
    CloseHandle(done);
    return queued ? task.result : CO_E_SERVER_STOPPING;
  }
  // Queues `work` without waiting for it; dropped when the queue is closed or out of memory.
  void Post(std::function<void()> work) {
    if (!Started()) return;
    auto task = std::make_unique<Task>();
    task->body = [work] {
      work();
      return S_OK;
    };
    if (Queue(task.get())) task.release();  // the queue's thread deletes it
  }
  const Caller& caller() const { return *current_; }
  void Close(DWORD ms) {
    std::unique_lock<std::mutex> hold(lock_);
    idle_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return tasks_.empty() && !busy_; });
    closed_ = true;
  }

 private:
  struct Task {
    std::function<HRESULT()> body;
    Caller caller;
    HRESULT result = E_UNEXPECTED;
    HANDLE done = nullptr;  // null: posted, owned by the queue
  };

  bool Queue(Task* task) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (closed_) return false;
      tasks_.push_back(task);
    }
    ready_.notify_one();
    return true;
  }
  bool Started() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!started_) {
      // Never joined: it serves until the process ends.
      HANDLE t = CreateThread(nullptr, 0, &CallQueue::Main, this, 0, nullptr);
      if (!t) return false;
      CloseHandle(t);
      started_ = true;
    }
    return true;
  }
  static DWORD WINAPI Main(void* self) {
    // The libraries reach the core service through COM: this thread is one of the multithreaded
    // apartment, for good.
    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    (void)init;
    static_cast<CallQueue*>(self)->Serve();
    return 0;
  }
  void Serve() {
    for (;;) {
      Task* t = nullptr;
      {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [this] { return !tasks_.empty(); });
        t = tasks_.front();
        tasks_.pop_front();
        busy_ = true;
      }
      current_ = &t->caller;
      t->result = t->body();
      current_ = &none_;
      {
        std::lock_guard<std::mutex> hold(lock_);
        busy_ = false;
      }
      idle_.notify_all();
      if (t->done) {
        SetEvent(t->done);
      } else {
        delete t;
      }
    }
  }

  std::mutex lock_;
  std::condition_variable ready_, idle_;
  std::deque<Task*> tasks_;
  bool started_ = false;
  bool busy_ = false;
  bool closed_ = false;
  const Caller none_{};
  const Caller* current_ = &none_;  // read and written on the queue's thread only
};

CallQueue& Calls() {
  static CallQueue* queue = new CallQueue;  // outlives every static: its thread never ends
  return *queue;
}

}  // namespace

BrokerState::BrokerState()
    : handles(&SystemRandom), clients([this](std::uint32_t owner) { Calls().Post([this, owner] { DropClient(owner); }); }) {}

void BrokerState::DropClient(std::uint32_t owner) {
  for (std::uint64_t context : handles.RemoveOwner(owner))
    if (csp.ReleaseContext) csp.ReleaseContext(static_cast<HCRYPTPROV>(context), 0);
  clients.Disconnect(owner);
  clients.Forget(owner);
}

BrokerState& Broker() {
  static BrokerState state;
  return state;
}

HRESULT Serially(const std::function<HRESULT()>& body) {
  Caller caller;
  if (!IdentifyCaller(caller)) return E_ACCESSDENIED;
  return Calls().Run(body, std::move(caller));
}

const Caller& CurrentClient() { return Calls().caller(); }

void FinishCalls(DWORD ms) { Calls().Close(ms); }

CTcmService::CTcmService() {
  // Each object's creating thread is made a COM thread (the result is not needed: the thread
  // that creates objects in this server already is one, of the multithreaded apartment).
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
  // Made for a client (on the thread of its activation): held by that client's record, so that
  // the object goes when the client ends without releasing it. An object made otherwise (the
  // server's own) belongs to no client.
  Caller caller;
  if (IdentifyCaller(caller)) Broker().clients.Hold(caller, this);
}

CTcmService::~CTcmService() { Broker().clients.Let(this); }

void* CTcmService::QueryAlias(REFIID riid) {
  return riid == IID_IDispatch ? static_cast<ITcmService*>(this) : nullptr;
}

HRESULT CTcmService::TypeInfo(comkit::ComPtr<ITypeInfo>& out) {
  std::lock_guard<std::mutex> hold(infoLock_);
  if (!info_) {
    wchar_t path[MAX_PATH * 2] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
    if (n == 0 || n >= MAX_PATH * 2) return E_FAIL;
    comkit::ComPtr<ITypeLib> lib;
    HRESULT hr = LoadTypeLibEx(path, REGKIND_NONE, lib.Put());
    if (FAILED(hr)) return hr;
    hr = lib->GetTypeInfoOfGuid(IID_ITcmService, info_.Put());
    if (FAILED(hr)) return hr;
  }
  out = info_;
  return S_OK;
}

STDMETHODIMP CTcmService::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

STDMETHODIMP CTcmService::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  comkit::ComPtr<ITypeInfo> ti;
  HRESULT hr = TypeInfo(ti);
  if (SUCCEEDED(hr)) *info = ti.Detach();
  return hr;
}

STDMETHODIMP CTcmService::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  comkit::ComPtr<ITypeInfo> ti;
  HRESULT hr = TypeInfo(ti);
  return FAILED(hr) ? hr : DispGetIDsOfNames(ti.Get(), names, count, ids);
}

STDMETHODIMP CTcmService::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                 EXCEPINFO* excep, UINT* argErr) {
  comkit::ComPtr<ITypeInfo> ti;
  HRESULT hr = TypeInfo(ti);
  return FAILED(hr) ? hr
                    : DispInvoke(static_cast<ITcmService*>(this), ti.Get(), id, flags, params, result, excep, argErr);
}

}  // namespace bridgesvc
