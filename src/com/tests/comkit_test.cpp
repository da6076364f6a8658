// The shared COM layer under Wine: interface maps, reference counts, class factory, smart
// pointers, BSTR and task-memory holders, the exception guard, the server module's class
// objects and idle shutdown, the service control handler's table and registration data.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "comkit/activation.h"
#include "comkit/bstr.h"
#include "comkit/class_factory.h"
#include "comkit/com_error.h"
#include "comkit/com_object.h"
#include "comkit/com_ptr.h"
#include "comkit/reg_key.h"
#include "comkit/registrar.h"
#include "comkit/module_lock.h"
#include "comkit/server_module.h"
#include "comkit/service_host.h"
#include "comkit/service_module.h"
#include "comkit/task_mem.h"

struct IAlpha : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Alpha(int* v) = 0;
};
__CRT_UUID_DECL(IAlpha, 0x1f0a6c51, 0x7d12, 0x4c55, 0x9a, 0x10, 0x33, 0x52, 0x6b, 0x01, 0x9e, 0x01)
struct IBeta : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Beta(int* v) = 0;
};
__CRT_UUID_DECL(IBeta, 0x1f0a6c51, 0x7d12, 0x4c55, 0x9a, 0x10, 0x33, 0x52, 0x6b, 0x01, 0x9e, 0x02)
struct IGamma : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Gamma(int* v) = 0;
};
__CRT_UUID_DECL(IGamma, 0x1f0a6c51, 0x7d12, 0x4c55, 0x9a, 0x10, 0x33, 0x52, 0x6b, 0x01, 0x9e, 0x03)

namespace {

const GUID kAliasIid = {0x1f0a6c51, 0x7d12, 0x4c55, {0x9a, 0x10, 0x33, 0x52, 0x6b, 0x01, 0x9e, 0x04}};
const CLSID kTestClsid = {0x1f0a6c51, 0x7d12, 0x4c55, {0x9a, 0x10, 0x33, 0x52, 0x6b, 0x01, 0x9e, 0x05}};

std::atomic<int> g_alive{0};

class Widget : public comkit::ComObject<Widget, IAlpha, IBeta> {
 public:
  Widget() { ++g_alive; }
  ~Widget() override { --g_alive; }
  STDMETHODIMP Alpha(int* v) override {
    *v = 1;
    return S_OK;
  }
  STDMETHODIMP Beta(int* v) override {
    *v = 2;
    return S_OK;
  }
  void* QueryAlias(REFIID riid) { return riid == kAliasIid ? static_cast<IBeta*>(this) : nullptr; }
};

class Throwing : public comkit::ComObject<Throwing, IAlpha> {
 public:
  Throwing() { throw std::runtime_error("no"); }
  STDMETHODIMP Alpha(int*) override { return S_OK; }
};

class ComLayer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_HRESULT_SUCCEEDED(CoInitialize(nullptr)); }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(ComLayer, InterfaceMapAnswersEveryListedInterfaceWithOneIdentity) {
  comkit::ComPtr<IAlpha> a;
  ASSERT_EQ(Widget::CreateInstance(__uuidof(IAlpha), a.PutVoid()), S_OK);
  struct Case {
    const IID* iid;
    HRESULT hr;
  } cases[] = {{&IID_IUnknown, S_OK}, {&__uuidof(IAlpha), S_OK}, {&__uuidof(IBeta), S_OK},
               {&kAliasIid, S_OK},    {&__uuidof(IGamma), E_NOINTERFACE}, {&IID_IDispatch, E_NOINTERFACE}};
  for (const Case& c : cases) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(a->QueryInterface(*c.iid, &p), c.hr);
    if (c.hr == S_OK) {
      ASSERT_NE(p, nullptr);
      static_cast<IUnknown*>(p)->Release();
    } else {
      EXPECT_EQ(p, nullptr);
    }
  }
  // IUnknown from either interface is the same pointer; the vtables differ
  comkit::ComPtr<IBeta> b;
  ASSERT_EQ(a.As(b), S_OK);
  EXPECT_NE(static_cast<void*>(a.Get()), static_cast<void*>(b.Get()));
  IUnknown *u1 = nullptr, *u2 = nullptr;
  a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1));
  b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2));
  EXPECT_EQ(u1, u2);
  u1->Release();
  u2->Release();
  int v = 0;
  b->Beta(&v);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(a->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(ComLayer, ReferenceCountIsInterlockedAndHoldsTheModuleLock) {
  LONG locksBefore = comkit::ModuleLock::Count();
  IAlpha* a = nullptr;
  ASSERT_EQ(Widget::CreateInstance(__uuidof(IAlpha), reinterpret_cast<void**>(&a)), S_OK);
  EXPECT_EQ(g_alive.load(), 1);
  EXPECT_EQ(comkit::ModuleLock::Count(), locksBefore + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([a] {
      for (int i = 0; i < 20000; ++i) {
        a->AddRef();
        a->Release();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(a->AddRef(), 2u);
  EXPECT_EQ(a->Release(), 1u);
  EXPECT_EQ(a->Release(), 0u);
  EXPECT_EQ(g_alive.load(), 0);
  EXPECT_EQ(comkit::ModuleLock::Count(), locksBefore);
}

TEST_F(ComLayer, ClassFactoryRefusesAggregationAndKeepsExceptionsInside) {
  comkit::ClassFactory<Widget> factory;
  comkit::ComPtr<IAlpha> a;
  IUnknown* outer = reinterpret_cast<IUnknown*>(&factory);
  EXPECT_EQ(factory.CreateInstance(outer, __uuidof(IAlpha), a.PutVoid()), CLASS_E_NOAGGREGATION);
  EXPECT_FALSE(a);
  EXPECT_EQ(factory.CreateInstance(nullptr, __uuidof(IGamma), a.PutVoid()), E_NOINTERFACE);
  EXPECT_EQ(g_alive.load(), 0) << "an object nobody holds is gone";
  ASSERT_EQ(factory.CreateInstance(nullptr, __uuidof(IAlpha), a.PutVoid()), S_OK);
  int v = 0;
  a->Alpha(&v);
  EXPECT_EQ(v, 1);

  comkit::ClassFactory<Throwing> bad;
  comkit::ComPtr<IAlpha> t;
  EXPECT_EQ(bad.CreateInstance(nullptr, __uuidof(IAlpha), t.PutVoid()), E_UNEXPECTED);

  LONG before = comkit::ModuleLock::Count();
  factory.LockServer(TRUE);
  EXPECT_EQ(comkit::ModuleLock::Count(), before + 1);
  factory.LockServer(FALSE);
  EXPECT_EQ(comkit::ModuleLock::Count(), before);
}

TEST_F(ComLayer, SmartPointerAndHoldersOwnExactlyOneReference) {
  IAlpha* raw = nullptr;
  ASSERT_EQ(Widget::CreateInstance(__uuidof(IAlpha), reinterpret_cast<void**>(&raw)), S_OK);
  {
    auto owner = comkit::ComPtr<IAlpha>::Attach(raw);
    comkit::ComPtr<IAlpha> copy = owner;
    comkit::ComPtr<IAlpha> moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(raw->AddRef(), 3u);
    raw->Release();
    IAlpha* detached = moved.Detach();
    EXPECT_EQ(detached->Release(), 1u);
  }
  EXPECT_EQ(g_alive.load(), 0);

  comkit::Bstr s(L"Vault");
  EXPECT_EQ(s.Length(), 5u);
  comkit::Bstr t = s;
  EXPECT_NE(t.Get(), s.Get());
  EXPECT_EQ(t.Length(), 5u);
  BSTR d = t.Detach();
  EXPECT_TRUE(t.Empty());
  SysFreeString(d);
  comkit::Bstr empty(nullptr);
  EXPECT_TRUE(empty.Empty());

  comkit::TaskMem m;
  ASSERT_TRUE(m.CopyFrom("abc", 3));
  EXPECT_EQ(m.Size(), 3u);
  BYTE* out = m.Detach();
  EXPECT_EQ(m.Get(), nullptr);
  EXPECT_EQ(out[2], 'c');
  CoTaskMemFree(out);
  ASSERT_TRUE(m.Allocate(0)) << "an empty result is still a buffer";
  EXPECT_NE(m.Get(), nullptr);
}

TEST_F(ComLayer, GuardTurnsEveryExceptionIntoTheInterfaceCode) {
  struct Case {
    std::function<HRESULT()> body;
    bool keep;
    HRESULT want;
  } cases[] = {
      {[] { return HRESULT(0x20C2); }, false, 0x20C2},
      {[]() -> HRESULT { throw std::runtime_error("x"); }, false, 0x2003},
      {[]() -> HRESULT { throw std::bad_alloc(); }, false, 0x2003},
      {[]() -> HRESULT { throw comkit::ComError(E_OUTOFMEMORY); }, false, 0x2003},
      {[]() -> HRESULT { throw comkit::ComError(E_OUTOFMEMORY); }, true, E_OUTOFMEMORY},
      {[]() -> HRESULT { return comkit::Check(E_ACCESSDENIED); }, true, E_ACCESSDENIED},
  };
  for (auto& c : cases) EXPECT_EQ(comkit::Guard(0x2003, c.body, c.keep), c.want);
}

// A server module serving the test class on a thread of its own: a local server (with the idle
// monitor) or a service (without).
class ServerOnThread {
 public:
  ServerOnThread(comkit::ServerModule::Settings settings, bool localServer,
                 std::vector<comkit::ClassObject> classes = {{kTestClsid, &factory_}},
                 COINIT apartment = COINIT_APARTMENTTHREADED)
      : module_(std::move(classes), settings), thread_([this, localServer, apartment] {
          CoInitializeEx(nullptr, apartment);
          module_.Run(localServer, [this] { running_ = true; });
          ended_ = true;
          CoUninitialize();
        }) {
    while (!running_) Sleep(5);
  }
  ~ServerOnThread() {
    if (thread_.joinable()) {
      module_.PostQuit();
      thread_.join();
    }
  }
  comkit::ServerModule& module() { return module_; }
  bool ended() const { return ended_; }
  // Waits for the server to end by itself.
  void join() { thread_.join(); }

 private:
  static inline comkit::ClassFactory<Widget> factory_;
  std::atomic<bool> running_{false}, ended_{false};
  comkit::ServerModule module_;
  std::thread thread_;
};

// As a local server with a short idle time-out.
TEST_F(ComLayer, LocalServerQuitsAfterTheIdleTimeOutOnceTheLastObjectIsGone) {
  ServerOnThread server({300, 0}, true);
  std::atomic<DWORD> taskThread{0};

  // From another apartment: the object is reached through IUnknown's standard proxy.
  comkit::ComPtr<IClassFactory> cf;
  EXPECT_EQ(CoGetClassObject(kTestClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, cf.PutVoid()), S_OK);
  comkit::ComPtr<IUnknown> a;
  if (cf) {
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_IUnknown, a.PutVoid()), S_OK);
  }
  cf.Reset();
  EXPECT_TRUE(a);
  ASSERT_TRUE(server.module().PostTask([&] { taskThread = GetCurrentThreadId(); }));
  Sleep(900);
  EXPECT_FALSE(server.ended()) << "a live object keeps the server up";
  EXPECT_EQ(taskThread.load(), server.module().ComThreadId()) << "posted work runs on the COM thread";

  auto t0 = std::chrono::steady_clock::now();
  a.Reset();
  server.join();
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(server.ended());
  EXPECT_GE(waited, 0.25) << "the server waits the idle time-out";
  EXPECT_EQ(CoGetClassObject(kTestClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, cf.PutVoid()),
            REGDB_E_CLASSNOTREG)
      << "the class object is revoked";
}

// Another process may ask a local server to check now whether it is idle (the tests do, instead
// of waiting out the time-out): it ends only if no client holds one of its objects.
TEST_F(ComLayer, AnIdleCheckFromOutsideEndsALocalServerOnlyWhenNoObjectIsHeld) {
  ServerOnThread server({60000, 0}, true);
  const DWORD comThread = server.module().ComThreadId();
  comkit::ComPtr<IUnknown> a;
  EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, a.PutVoid()), S_OK);
  EXPECT_TRUE(PostThreadMessageW(comThread, comkit::ServerModule::kIdleCheckMessage, 0, 0));
  Sleep(300);
  EXPECT_FALSE(server.ended()) << "a held object keeps the server up";
  a.Reset();
  EXPECT_TRUE(PostThreadMessageW(comThread, comkit::ServerModule::kIdleCheckMessage, 0, 0));
  server.join();  // long before the minute of the idle time-out
  EXPECT_TRUE(server.ended());
}

// A client handed the class object just before the server found itself idle still gets its
// object: the revoked server goes on serving for the pause, and an object made then keeps it up
// with its class object registered again. Only a pause with no object made ends it.
TEST_F(ComLayer, AnActivationDuringTheIdleExitIsServedAndKeepsTheServerUp) {
  ServerOnThread server({60000, 400}, true);
  const DWORD comThread = server.module().ComThreadId();
  auto ranOnComThread = [&] {  // every message posted before has been handled
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const bool posted = server.module().PostTask([done] { SetEvent(done); });
    const bool ran = posted && WaitForSingleObject(done, 5000) == WAIT_OBJECT_0;
    CloseHandle(done);
    return ran;
  };
  comkit::ComPtr<IClassFactory> cf;
  ASSERT_EQ(CoGetClassObject(kTestClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, cf.PutVoid()), S_OK);
  ASSERT_TRUE(PostThreadMessageW(comThread, comkit::ServerModule::kIdleCheckMessage, 0, 0));
  ASSERT_TRUE(ranOnComThread());
  comkit::ComPtr<IClassFactory> none;
  EXPECT_EQ(CoGetClassObject(kTestClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, none.PutVoid()),
            REGDB_E_CLASSNOTREG)
      << "revoked: new activations go to a new server";

  comkit::ComPtr<IUnknown> a;
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_IUnknown, a.PutVoid()), S_OK) << "the class object handed out serves";
  cf.Reset();
  Sleep(800);  // past the pause
  ASSERT_TRUE(ranOnComThread()) << "the server goes on";
  EXPECT_FALSE(server.ended());
  EXPECT_EQ(CoGetClassObject(kTestClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, cf.PutVoid()), S_OK)
      << "registered again";
  cf.Reset();
  EXPECT_EQ(g_alive.load(), 1) << "the object lives in the server";

  a.Reset();
  ASSERT_TRUE(PostThreadMessageW(comThread, comkit::ServerModule::kIdleCheckMessage, 0, 0));
  server.join();
  EXPECT_TRUE(server.ended()) << "a pause without a new object ends it";
}

// An idle check (the idle time-out's or one posted by anyone) that comes sooner after the class
// objects were registered than the server's least registration time is put off until then: a
// client that COM told to look for them again a little later still finds them.
TEST_F(ComLayer, AnIdleCheckSoonAfterRegistrationWaitsUntilTheClassObjectsWereRegisteredLongEnough) {
  ServerOnThread server({60000, 300, 1500}, true);
  const ULONGLONG registered = GetTickCount64();  // just after the registration
  ASSERT_TRUE(PostThreadMessageW(server.module().ComThreadId(), comkit::ServerModule::kIdleCheckMessage, 0, 0));
  Sleep(1000);
  comkit::ComPtr<IClassFactory> cf;
  EXPECT_EQ(CoGetClassObject(kTestClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, cf.PutVoid()), S_OK)
      << "still registered a second after the check";
  cf.Reset();
  server.join();
  const ULONGLONG ended = GetTickCount64() - registered;
  EXPECT_GE(ended, 1500u + 300u) << "revoked once registered long enough, then the pause";
  EXPECT_LT(ended, 30000u) << "and then it ended, long before its idle time-out";
}

// A class whose object creation waits, before the object exists, until the test lets it go on.
const CLSID kSlowClsid = {0x1f0a6c51, 0x7d12, 0x4c55, {0x9a, 0x10, 0x33, 0x52, 0x6b, 0x01, 0x9e, 0x07}};
HANDLE g_creating = nullptr, g_create = nullptr;
class SlowToMake : public comkit::ComObject<SlowToMake, IPersist> {
 public:
  static HRESULT CreateInstance(REFIID riid, void** ppv) {
    SetEvent(g_creating);
    WaitForSingleObject(g_create, 30000);
    return ComObject::CreateInstance(riid, ppv);
  }
  STDMETHODIMP GetClassID(CLSID* id) override {
    *id = kSlowClsid;
    return S_OK;
  }
};

// In the multithreaded apartment an object's creation runs on a thread of COM's beside the
// server's own: a creation still under way when the pause ends keeps the server serving, with the
// object made and its class object registered again.
TEST_F(ComLayer, ACreationUnderWayWhenThePauseEndsKeepsTheServerUp) {
  static comkit::ClassFactory<SlowToMake> factory;
  g_creating = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_create = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ServerOnThread server({60000, 1000}, true, {{kSlowClsid, &factory}}, COINIT_MULTITHREADED);
  HRESULT gotFactory = E_FAIL, created = E_FAIL;
  HANDLE haveFactory = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread client([&] {  // a client handed the class object before the server found itself idle
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    comkit::ComPtr<IClassFactory> cf;
    gotFactory = CoGetClassObject(kSlowClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, cf.PutVoid());
    SetEvent(haveFactory);
    comkit::ComPtr<IPersist> made;
    if (cf) created = cf->CreateInstance(nullptr, IID_IPersist, made.PutVoid());
    CoUninitialize();
  });
  EXPECT_EQ(WaitForSingleObject(haveFactory, 10000), WAIT_OBJECT_0);
  CloseHandle(haveFactory);
  ASSERT_TRUE(PostThreadMessageW(server.module().ComThreadId(), comkit::ServerModule::kIdleCheckMessage, 0, 0));
  EXPECT_EQ(WaitForSingleObject(g_creating, 10000), WAIT_OBJECT_0);
  Sleep(2500);  // the pause ends while the creation waits
  SetEvent(g_create);
  client.join();
  EXPECT_EQ(gotFactory, S_OK);
  EXPECT_EQ(created, S_OK);
  EXPECT_FALSE(server.ended()) << "the server did not end under the object it made";
  comkit::ComPtr<IClassFactory> cf;
  EXPECT_EQ(CoGetClassObject(kSlowClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, cf.PutVoid()), S_OK)
      << "registered again";
  cf.Reset();
  ASSERT_TRUE(PostThreadMessageW(server.module().ComThreadId(), comkit::ServerModule::kIdleCheckMessage, 0, 0));
  server.join();
  EXPECT_TRUE(server.ended());
  CloseHandle(g_creating);
  CloseHandle(g_create);
}

// An object reached through an interface with a standard proxy.
const CLSID kPersistClsid = {0x1f0a6c51, 0x7d12, 0x4c55, {0x9a, 0x10, 0x33, 0x52, 0x6b, 0x01, 0x9e, 0x06}};
std::atomic<int> g_persisted{0};
class Persisted : public comkit::ComObject<Persisted, IPersist> {
 public:
  Persisted() { ++g_persisted; }
  ~Persisted() override { --g_persisted; }
  STDMETHODIMP GetClassID(CLSID* id) override {
    *id = kPersistClsid;
    return S_OK;
  }
};

// The release of an interface's last stub unregisters it from the RPC runtime, and waits for its
// calls to complete: when that races the end of another client's call (seen with the class
// factory's interface, whose stub goes with each activation of a local server), it waits for
// good. From its start to its end a server keeps an object of each class that names its
// interfaces, and the class objects, marshalled for them, so that no interface goes.
TEST_F(ComLayer, AnObjectOfTheServersOwnKeepsItsInterfacesWhileItServes) {
  static comkit::ClassFactory<Persisted> factory;
  {
    ServerOnThread server({60000, 0}, true, {{kPersistClsid, &factory, Persisted::InterfaceIds()}});
    EXPECT_EQ(g_persisted.load(), 1) << "kept before any client came";
    for (int i = 0; i < 2; ++i) {
      comkit::ComPtr<IPersist> p;
      ASSERT_EQ(CoCreateInstance(kPersistClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IPersist, p.PutVoid()), S_OK);
      CLSID id{};
      EXPECT_EQ(p->GetClassID(&id), S_OK);
      EXPECT_EQ(id, kPersistClsid);
      EXPECT_EQ(g_persisted.load(), 2);
      p.Reset();
      EXPECT_EQ(g_persisted.load(), 1) << "the client's object is gone, the kept one stays";
    }
    EXPECT_FALSE(server.ended());
    ASSERT_TRUE(PostThreadMessageW(server.module().ComThreadId(), comkit::ServerModule::kIdleCheckMessage, 0, 0));
    server.join();
    EXPECT_TRUE(server.ended()) << "the kept object is no client: an idle check ends the server";
  }
  EXPECT_EQ(g_persisted.load(), 0) << "given up when the server ends";
}

// Any program on the desktop can post the task message to the COM thread, with parameters of its
// choosing: the server runs only what was queued through PostTask, and goes on serving.
// A class object whose creations answer, in turn, the results it is given (a made object for
// S_OK), as a server that is going away answers before a new one serves.
const CLSID kAnsweringClsid = {0x1f0a6c51, 0x7d12, 0x4c55, {0x9a, 0x10, 0x33, 0x52, 0x6b, 0x01, 0x9e, 0x08}};
class Answering : public IClassFactory {
 public:
  std::vector<HRESULT> answers;
  std::atomic<int> asked{0};
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = riid == IID_IUnknown || riid == IID_IClassFactory ? static_cast<IClassFactory*>(this) : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    *ppv = nullptr;
    const int i = asked++;
    const HRESULT hr = i < int(answers.size()) ? answers[size_t(i)] : S_OK;
    return hr == S_OK ? Widget::CreateInstance(riid, ppv) : hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

// A client's activation is tried again, a bounded number of times, while it fails only because the
// server was going away; any other answer is the client's at once.
TEST_F(ComLayer, AnActivationThatMetAServerGoingAwayIsTriedAgainABoundedNumberOfTimes) {
  static Answering answering;
  ServerOnThread server({60000, 400}, false, {{kAnsweringClsid, &answering}});
  const comkit::ActivationTries tries{4, 1, 8};
  struct Case {
    const char* what;
    std::vector<HRESULT> answers;
    HRESULT want;
    int attempts;
  };
  const Case cases[] = {
      {"stopping twice, then served", {CO_E_SERVER_STOPPING, CO_E_SERVER_STOPPING}, S_OK, 3},
      {"disconnected, then served", {RPC_E_DISCONNECTED}, S_OK, 2},
      {"refused for good", {E_OUTOFMEMORY}, E_OUTOFMEMORY, 1},
      {"no such interface", {E_NOINTERFACE}, E_NOINTERFACE, 1},
      {"stopping every time", std::vector<HRESULT>(6, CO_E_SERVER_STOPPING), CO_E_SERVER_STOPPING, 4},
  };
  for (const Case& c : cases) {
    answering.answers = c.answers;
    answering.asked = 0;
    comkit::ComPtr<IUnknown> made;
    int attempts = 0;
    EXPECT_EQ(comkit::CreateLocalServerInstance(kAnsweringClsid, IID_IUnknown, made.PutVoid(), &attempts, tries),
              c.want)
        << c.what;
    EXPECT_EQ(attempts, c.attempts) << c.what;
    EXPECT_EQ(answering.asked.load(), c.attempts) << c.what;
    EXPECT_EQ(bool(made), c.want == S_OK) << c.what;
  }
  comkit::ComPtr<IUnknown> none;
  int attempts = 0;
  EXPECT_EQ(comkit::CreateLocalServerInstance(kSlowClsid, IID_IUnknown, none.PutVoid(), &attempts, tries),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(attempts, 1) << "a class nobody serves is not asked again";
}

TEST_F(ComLayer, ATaskMessageFromOutsideRunsNothingButTheQueuedTasks) {
  ServerOnThread server({60000, 0}, true);
  const DWORD comThread = server.module().ComThreadId();
  std::atomic<int> ran{0};
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(done, nullptr);
  std::thread stranger([comThread] {
    const LPARAM bogus[] = {0x41414141, 1, -1, 0};
    for (LPARAM l : bogus) PostThreadMessageW(comThread, comkit::ServerModule::kRunTaskMessage, 0x42, l);
  });
  stranger.join();
  ASSERT_TRUE(server.module().PostTask([&] { ++ran; }));
  ASSERT_TRUE(server.module().PostTask([&] { SetEvent(done); }));
  EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0) << "the real tasks still run";
  CloseHandle(done);
  EXPECT_EQ(ran.load(), 1) << "each once";
  EXPECT_FALSE(server.ended());
  comkit::ComPtr<IUnknown> a;
  EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, a.PutVoid()), S_OK)
      << "and the server still serves";
}

TEST_F(ComLayer, ServiceStopQuitsTheLoopWithoutIdleShutdown) {
  ServerOnThread server({100, 0}, false);
  Sleep(400);
  EXPECT_TRUE(PostThreadMessageW(server.module().ComThreadId(), comkit::ServerModule::kIdleCheckMessage, 0, 0));
  ASSERT_TRUE(server.module().PostTask([] {})) << "the loop still runs after an idle check";
  Sleep(100);
  comkit::ComPtr<IClassFactory> cf;
  EXPECT_EQ(CoGetClassObject(kTestClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, cf.PutVoid()), S_OK)
      << "a service has no idle shutdown";
  cf.Reset();
  EXPECT_TRUE(server.module().PostQuit());
  server.join();
}

// Steps on a count of the tests' own, after one of which another caller steps in: `between` runs
// once, after the `after`-th step from the moment it is set.
struct InterleavedSteps {
  static inline int after = 0;  // 0: nobody steps in
  static inline std::function<void()> between;
  static LONG Stepped(LONG result) {
    if (after > 0 && --after == 0) {
      std::function<void()> other = std::move(between);
      between = nullptr;
      other();
    }
    return result;
  }
  static LONG Increment(volatile LONG* v) { return Stepped(InterlockedIncrement(v)); }
  static LONG Decrement(volatile LONG* v) { return Stepped(InterlockedDecrement(v)); }
  static LONG CompareExchange(volatile LONG* v, LONG exchange, LONG comparand) {
    return Stepped(InterlockedCompareExchange(v, exchange, comparand));
  }
  static LONG And(volatile LONG* v, LONG mask) { return Stepped(InterlockedAnd(v, mask)); }
};
using SteppedLock = comkit::BasicModuleLock<InterleavedSteps>;

// A local server that decides to end closes its count at zero in one step with every object
// creation: whichever of the two steps in after any step of the other (or before or after it
// all), either the object was counted first and the close changes nothing, or the count closed
// with no lock held and the creation is refused. Never both: an object made under a closed count
// would lose its server.
TEST(ModuleLock, ACloseAtZeroAndACreationNeverBothSucceed) {
  for (const bool closeFirst : {true, false}) {
    for (int step = 0; step <= 4; ++step) {  // 0: the other call runs before the first one starts
      bool closed = false, made = false;
      const std::function<void()> close = [&] { closed = SteppedLock::CloseIfUnused(); };
      const std::function<void()> create = [&] { made = SteppedLock::LockUnlessClosed(); };
      const std::function<void()>& first = closeFirst ? close : create;
      const std::function<void()>& second = closeFirst ? create : close;
      const char* what = closeFirst ? "a creation stepped into the close" : "the close stepped into a creation";
      if (step == 0) second();
      InterleavedSteps::between = second;
      InterleavedSteps::after = step;
      first();
      const bool steppedIn = step == 0 || InterleavedSteps::after == 0;
      InterleavedSteps::after = 0;
      InterleavedSteps::between = nullptr;
      if (!steppedIn) second();  // the first call had fewer steps: the second one comes after it
      EXPECT_NE(closed, made) << what << " after step " << step;
      EXPECT_EQ(SteppedLock::Closed(), closed) << what << " after step " << step;
      EXPECT_EQ(SteppedLock::Count(), made ? 1 : 0) << what << " after step " << step;
      if (made) SteppedLock::Unlock();
      SteppedLock::Reopen();
      ASSERT_EQ(SteppedLock::Count(), 0);
      ASSERT_FALSE(SteppedLock::Closed());
    }
  }
}

// A local server of the tests' own (its AppID is registered for the test, its class is not, so
// COM never starts a process for it), run on a thread of its own as a process's main thread runs
// it. It waits for an earlier process of its name as `wait` says.
const GUID kProbeAppId = {0x1f0a6c51, 0x7d12, 0x4c55, {0x9a, 0x10, 0x33, 0x52, 0x6b, 0x01, 0x9e, 0x09}};
const CLSID kProbeClsid = {0x1f0a6c51, 0x7d12, 0x4c55, {0x9a, 0x10, 0x33, 0x52, 0x6b, 0x01, 0x9e, 0x0a}};
constexpr wchar_t kProbeName[] = L"ComkitServingProbe";

class ProbeModule : public comkit::ServiceModule {
 public:
  explicit ProbeModule(comkit::EarlierProcessWait wait)
      : ServiceModule(kProbeName, {{kProbeClsid, &factory_}}, COINIT_APARTMENTTHREADED, wait) {}

 protected:
  comkit::ServerRegistration Registration(const std::wstring&) const override {
    comkit::ServerRegistration r;
    r.name = kProbeName;
    r.appId = kProbeAppId;
    r.exeName = L"ComkitServingProbe.EXE";
    r.libId = GUID_NULL;
    return r;
  }

 private:
  static inline comkit::ClassFactory<Widget> factory_;
};

// The earlier process of the probe's name, serving: it holds the serving mutex on a thread of its
// own from its construction until it lets go, by ending (release) or by being killed (its thread
// ends holding it).
class EarlierProcess {
 public:
  EarlierProcess() : holding_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), letGo_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this] {
      HANDLE serving = CreateMutexW(nullptr, FALSE, (std::wstring(L"Local\\") + kProbeName + L".Serving").c_str());
      const DWORD w = serving ? WaitForSingleObject(serving, 10000) : WAIT_FAILED;
      held_ = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
      SetEvent(holding_);
      WaitForSingleObject(letGo_, 60000);
      if (held_ && !killed_) ReleaseMutex(serving);
      if (serving) CloseHandle(serving);
    });
    WaitForSingleObject(holding_, 15000);
  }
  ~EarlierProcess() {
    LetGo(false);
    CloseHandle(holding_);
    CloseHandle(letGo_);
  }
  bool held() const { return held_; }
  void LetGo(bool killed) {
    if (!thread_.joinable()) return;
    killed_ = killed;
    SetEvent(letGo_);
    thread_.join();
  }

 private:
  HANDLE holding_, letGo_;
  std::atomic<bool> held_{false}, killed_{false};
  std::thread thread_;
};

// A newer process of a local server (COM started it for a client that found no class object
// registered) serves only once the earlier one has ended (or was killed), and never makes the
// earlier one stop taking activations. It ends without serving once the earlier one has had its
// class objects registered long enough without a break for the newer one's clients to have found
// them, or, while they keep being revoked, when its wait runs out (ERROR_TIMEOUT); so two
// processes never serve at once. The earlier process here is the serving mutex held on a thread,
// and its registration the named event it sets while its class objects are registered, which the
// test sets and resets. COM's class table is the reference for the newer process's own
// registration: the test looks for the probe's class all along the newer process's run (and ends
// a process that came to serve), and the event follows it.
TEST_F(ComLayer, ANewerServerProcessServesOnlyOnceTheEarlierOneHasEnded) {
  const std::wstring appIdKey = L"AppID\\" + comkit::GuidText(kProbeAppId);
  {
    comkit::RegKey app;
    ASSERT_EQ(app.Create(HKEY_CLASSES_ROOT, appIdKey), ERROR_SUCCESS);
    ASSERT_EQ(app.SetString(nullptr, kProbeName), ERROR_SUCCESS);
  }
  HANDLE earlierRegistered =
      CreateEventW(nullptr, TRUE, FALSE, (std::wstring(L"Local\\") + kProbeName + L".Registered").c_str());
  ASSERT_NE(earlierRegistered, nullptr);
  const comkit::EarlierProcessWait wait{2000, 4000};
  constexpr DWORD kForGood = INFINITE;
  struct Case {
    const char* what;
    DWORD onMs, offMs;  // the earlier one's class objects registered for onMs, then revoked for offMs, in turn
    int letGoAtMs;      // when the earlier one ends; -1: it serves on
    bool killed;
    int exitCode;
    bool serves;
    ULONGLONG endsAfterAtLeastMs, endsBeforeMs;
  } cases[] = {
      {"the earlier one serves on with its class objects revoked", 0, kForGood, -1, false,
       static_cast<int>(ERROR_TIMEOUT), false, wait.atMostMs, 20000},
      {"the earlier one serves on with its class objects registered", kForGood, 0, -1, false, 0, false,
       wait.servedForMs, wait.atMostMs},
      {"the earlier one revokes and registers again, each time before the newer one would end", 500, 1500, -1, false,
       static_cast<int>(ERROR_TIMEOUT), false, wait.atMostMs, 20000},
      {"the earlier one ends meanwhile (an idle exit)", 0, kForGood, 500, false, 0, true, 500, 20000},
      {"the earlier one is killed meanwhile, its registration left shown", kForGood, 0, 500, true, 0, true, 500,
       20000},
  };
  for (const Case& c : cases) {
    ResetEvent(earlierRegistered);
    EarlierProcess earlier;
    ASSERT_TRUE(earlier.held()) << c.what;
    std::mutex alive;  // held while `newer` is set and used
    ProbeModule* newer = nullptr;
    std::atomic<bool> ended{false};
    int exitCode = -1;
    const ULONGLONG started = GetTickCount64();
    ULONGLONG endedAfter = 0, registeredAfter = 0;
    std::thread process([&] {
      ProbeModule module(wait);
      {
        std::lock_guard<std::mutex> hold(alive);
        newer = &module;
      }
      exitCode = module.Main(L"probe.exe");
      endedAfter = GetTickCount64() - started;
      std::lock_guard<std::mutex> hold(alive);
      newer = nullptr;
      ended = true;
    });
    bool registered = false, shownWhileServing = false;
    while (!ended) {
      const ULONGLONG now = GetTickCount64() - started;
      if (c.letGoAtMs >= 0 && now >= ULONGLONG(c.letGoAtMs)) {
        earlier.LetGo(c.killed);  // a killed one leaves its event as it was
      } else if (c.onMs == kForGood || (c.offMs != kForGood && now % (c.onMs + c.offMs) < c.onMs)) {
        SetEvent(earlierRegistered);
      } else {
        ResetEvent(earlierRegistered);
      }
      // Found serving, it is told to end, and not asked again: a call into its apartment while it
      // ends would wait for good.
      comkit::ComPtr<IClassFactory> cf;
      if (!registered &&
          CoGetClassObject(kProbeClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, cf.PutVoid()) == S_OK) {
        registered = true;
        registeredAfter = GetTickCount64() - started;
        cf.Reset();
        shownWhileServing = WaitForSingleObject(earlierRegistered, 0) == WAIT_OBJECT_0;
        std::lock_guard<std::mutex> hold(alive);
        if (newer) newer->RequestStop();
      }
      Sleep(20);
    }
    process.join();
    earlier.LetGo(false);
    EXPECT_EQ(exitCode, c.exitCode) << c.what;
    EXPECT_EQ(registered, c.serves) << c.what;
    EXPECT_GE(endedAfter, c.endsAfterAtLeastMs) << c.what;
    EXPECT_LT(endedAfter, c.endsBeforeMs) << c.what;
    if (registered) {
      EXPECT_GE(registeredAfter, ULONGLONG(c.letGoAtMs)) << c.what << ": registered only once the earlier one ended";
      EXPECT_TRUE(shownWhileServing) << c.what << ": its registration shown to later processes";
      EXPECT_EQ(WaitForSingleObject(earlierRegistered, 0), DWORD(WAIT_TIMEOUT))
          << c.what << ": and no more once it ended";
    }
  }
  CloseHandle(earlierRegistered);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, appIdKey.c_str()), ERROR_SUCCESS);
}

struct RecordingHooks : comkit::ServiceHooks {
  int stops = 0, resumes = 0;
  DWORD RunService() override { return 0; }
  void RequestStop() override { ++stops; }
  void PowerResume() override { ++resumes; }
};

TEST(ServiceHandler, ControlsDoWhatTheTableSays) {
  comkit::EventLogger log(L"ComkitTest");
  RecordingHooks hooks;
  comkit::ServiceHost host(L"ComkitTest", log, hooks);
  struct Case {
    DWORD control, type;
    int stops, resumes;
    const char* logged;
  } cases[] = {
      {SERVICE_CONTROL_STOP, 0, 1, 0, ""},   {SERVICE_CONTROL_PAUSE, 0, 0, 0, ""},
      {SERVICE_CONTROL_CONTINUE, 0, 0, 0, ""}, {SERVICE_CONTROL_INTERROGATE, 0, 0, 0, ""},
      {SERVICE_CONTROL_SHUTDOWN, 0, 0, 0, ""}, {13, 18, 0, 1, ""},
      {13, 7, 0, 0, ""},                       {13, 4, 0, 0, ""},
      {comkit::ServiceHost::kControlResume, 0, 0, 1, ""}, {99, 0, 0, 0, "Bad service request"},
      {6, 0, 0, 0, "Bad service request"},
  };
  for (const Case& c : cases) {
    hooks = RecordingHooks{};
    comkit::EventLogger fresh(L"ComkitTest");
    log = fresh;
    EXPECT_EQ(comkit::ServiceHost::HandlerEx(c.control, c.type, nullptr, &host), 0u) << c.control;
    EXPECT_EQ(hooks.stops, c.stops) << c.control;
    EXPECT_EQ(hooks.resumes, c.resumes) << c.control << "/" << c.type;
    EXPECT_EQ(log.LastLine(), c.logged) << c.control;
  }
  EXPECT_EQ(comkit::ServiceHost::HandlerEx(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), 120u);
}

bool KeyExists(HKEY root, const std::wstring& path) {
  comkit::RegKey k;
  return k.Open(root, path, KEY_READ) == ERROR_SUCCESS;
}

TEST(Registrar, PerUserRegistrationWritesTheClassAndAppIdAndRemovesThemAgain) {
  comkit::ServerRegistration r;
  r.name = L"ComkitProbe";
  r.appId = {0x1f0a6c51, 0x7d12, 0x4c55, {0x9a, 0x10, 0x33, 0x52, 0x6b, 0x01, 0x9e, 0x06}};
  r.exeName = L"ComkitProbe.EXE";
  r.classes.push_back({kTestClsid, L"Probe Class", L"Comkit.Probe.1", L"Comkit.Probe"});
  r.libId = GUID_NULL;
  const std::wstring base = L"Software\\Classes\\";
  const std::wstring clsid = L"CLSID\\" + comkit::GuidText(kTestClsid);
  const std::wstring keys[] = {clsid, L"Comkit.Probe.1", L"Comkit.Probe", L"AppID\\" + comkit::GuidText(r.appId),
                               L"AppID\\ComkitProbe.EXE"};
  for (const auto& k : keys) ASSERT_FALSE(KeyExists(HKEY_CURRENT_USER, base + k)) << "left over from before";

  ASSERT_EQ(comkit::RegisterServer(r, L"C:\\probe\\probe.exe", true), S_OK);
  for (const auto& k : keys) EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, base + k));
  struct Value {
    std::wstring key;
    const wchar_t* name;
    std::wstring want;
  } values[] = {
      {clsid, nullptr, L"Probe Class"},
      {clsid, L"AppID", comkit::GuidText(r.appId)},
      {clsid + L"\\LocalServer32", nullptr, L"C:\\probe\\probe.exe"},
      {clsid + L"\\ProgID", nullptr, L"Comkit.Probe.1"},
      {clsid + L"\\VersionIndependentProgID", nullptr, L"Comkit.Probe"},
      {L"Comkit.Probe\\CurVer", nullptr, L"Comkit.Probe.1"},
      {L"Comkit.Probe.1\\CLSID", nullptr, comkit::GuidText(kTestClsid)},
      {L"AppID\\ComkitProbe.EXE", L"AppID", comkit::GuidText(r.appId)},
      {L"AppID\\" + comkit::GuidText(r.appId), nullptr, L"ComkitProbe"},
  };
  for (const Value& v : values) {
    comkit::RegKey k;
    ASSERT_EQ(k.Open(HKEY_CURRENT_USER, base + v.key, KEY_READ), ERROR_SUCCESS);
    std::wstring got;
    EXPECT_TRUE(k.GetString(v.name, got));
    EXPECT_EQ(got, v.want);
  }
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, base + clsid + L"\\Programmable"));

  ASSERT_EQ(comkit::UnregisterServer(r, true), S_OK);
  for (const auto& k : keys) EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, base + k));
}

}  // namespace
