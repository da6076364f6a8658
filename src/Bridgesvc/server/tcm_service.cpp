#include "bridgesvc/tcm_service.h"

#include <bcrypt.h>
#include <objbase.h>
#include <rpc.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace bridgesvc {

namespace {

bool SystemRandom(std::uint32_t& out) {
  return BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&out), sizeof out, BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

}  // namespace

BrokerState::BrokerState() : handles(&SystemRandom) {}

BrokerState::~BrokerState() {
  for (auto& c : clients) CloseHandle(c.second);
}

void BrokerState::Watch(DWORD owner) {
  if (owner == 0 || clients.count(owner)) return;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, owner);
  if (process) clients.emplace(owner, process);
}

void BrokerState::DropEndedClients() {
  for (auto it = clients.begin(); it != clients.end();) {
    const bool ended = WaitForSingleObject(it->second, 0) == WAIT_OBJECT_0;
    if (ended) {
      for (std::uint64_t context : handles.RemoveOwner(it->first))
        if (csp.ReleaseContext) csp.ReleaseContext(static_cast<HCRYPTPROV>(context), 0);
    }
    if (ended || handles.OwnerSize(it->first) == 0) {
      CloseHandle(it->second);
      it = clients.erase(it);
    } else {
      ++it;
    }
  }
}

BrokerState& Broker() {
  static BrokerState state;
  return state;
}

DWORD CallerProcessId() {
  DWORD thread = 0;
  // S_OK: the caller is a thread of another process on this machine.
  if (CoGetCallerTID(&thread) == S_OK && thread != 0) {
    HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread);
    if (h) {
      DWORD process = GetProcessIdOfThread(h);
      CloseHandle(h);
      if (process) return process;
    }
  }
  // A call of the multithreaded apartment runs on the thread of its local RPC call, which knows
  // the calling process.
  unsigned long process = 0;
  if (I_RpcBindingInqLocalClientPID(nullptr, &process) == RPC_S_OK) return static_cast<DWORD>(process);
  return 0;
}

namespace {

// The queue of method bodies and the one thread that runs them.
class CallQueue {
 public:
  HRESULT Run(const std::function<HRESULT()>& body, DWORD caller) {
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!done || !Started()) {
      if (done) CloseHandle(done);
      return E_OUTOFMEMORY;
    }
    Task task{&body, caller, E_UNEXPECTED, done};
    {
      std::lock_guard<std::mutex> hold(lock_);
      tasks_.push_back(&task);
    }
    ready_.notify_one();
    WaitForSingleObject(done, INFINITE);
    CloseHandle(done);
    return task.result;
  }
  DWORD caller() const { return current_; }
  void Finish(DWORD ms) {
    std::unique_lock<std::mutex> hold(lock_);
    idle_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return tasks_.empty() && !busy_; });
  }

 private:
  struct Task {
    const std::function<HRESULT()>* body;
    DWORD caller;
    HRESULT result;
    HANDLE done;
  };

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
      current_ = t->caller;
      t->result = (*t->body)();
      current_ = 0;
      {
        std::lock_guard<std::mutex> hold(lock_);
        busy_ = false;
      }
      idle_.notify_all();
      SetEvent(t->done);
    }
  }

  std::mutex lock_;
  std::condition_variable ready_, idle_;
  std::deque<Task*> tasks_;
  bool started_ = false;
  bool busy_ = false;
  DWORD current_ = 0;  // read and written on the queue's thread only
};

CallQueue& Calls() {
  static CallQueue* queue = new CallQueue;  // outlives every static: its thread never ends
  return *queue;
}

}  // namespace

HRESULT Serially(const std::function<HRESULT()>& body) { return Calls().Run(body, CallerProcessId()); }

DWORD CurrentCaller() { return Calls().caller(); }

void FinishCalls(DWORD ms) { Calls().Finish(ms); }

CTcmService::CTcmService() {
  // Each object's creating thread is made a COM thread (the result is not needed: the thread
  // that creates objects in this server already is one, of the multithreaded apartment).
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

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
