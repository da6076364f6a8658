// What the service provider, its C interface, CryptoAPI with Cryptmod, and the core service each
// add per call and per signature, in one run:
//   GetRandom(16)   the core service's ITCSBase out of process, beside the provider's TCM object
//                   called in this process and Tspi_TCM_GetRandom through Provcall.dll (the
//                   provider draws a seed from the chip once and expands it locally). The C
//                   interface's own work (a handle lookup and a forward) is below what the
//                   difference of these two rows resolves, so the report bounds it by the whole
//                   Tspi_TCM_GetRandom instead;
//   carrying one    the same GetRandom(16) sent straight through Chiplink from this thread, and an
//   command         out-of-process call the core service answers by doing nothing;
//   one signature   the chip commands a signature with a fresh load costs (APCreate, LoadKey,
//                   APTerminate, Sign, FlushSpecific) sent straight through Chiplink; the same
//                   five through the core service's command engine called in this process (its
//                   own work without COM) and as calls on its interfaces out of process
//                   (Tcsip_APCreate, Tcsip_LoadKeyByBlob, Tcsip_APTerminate, Tcsip_Sign,
//                   Tcsip_EvictKey), with the session HMACs computed as the straight row does;
//                   Tspi_Key_LoadKey + Tspi_Hash_Sign + Tspi_Key_UnLoadKey; CryptSignHash through
//                   CryptoAPI and the provider library Cryptmod.dll (which finds the container's
//                   key, loads it under the container's user root key, signs in a session for the
//                   key's secret and unloads: two chip commands and COM calls more, all counted);
//                   and those two more (APCreate, APTerminate) straight and through the core
//                   service;
//   a loaded key    one Sign with a key loaded once for the run: straight, through the core
//                   service, and Tspi_Hash_Sign;
//   N threads       CryptSignHash from 1, 2 and 4 threads through one container, each thread
//                   with a hash of its own: signatures per second (N threads must not be slower
//                   than one).
// The rows are interleaved, each round in an order of its own; every share is taken per round. A
// COM channel hook counts the out-of-process calls one call of a row makes and names the interface
// of each, and the simulator's log the chip commands; the run checks that one CryptSignHash sends
// exactly the seven commands, each in its COM call, it has always sent. The hook also times each
// out-of-process call from its first sight of the call to the answer's return, so the provider
// rows also report the time they spent outside their COM calls: their own work in this process,
// and the marshalling COM does on this side.
//
// CryptSignHash's own cost (CryptoAPI and Cryptmod over the provider). Its COM calls and chip
// commands are priced by the rows that make the same ones, measured in the same rounds: the
// Provcall signature's five and the core service's session for the other two. Per round,
//   CryptSignHash's own = CryptSignHash - Provcall signature - core service's APCreate + APTerminate
// and, timed by the hook, the same formula over the time each row spent outside its COM calls
// (the core service's session row has no provider: outside its calls it only marshals and
// computes the HMACs, as the provider does for those two commands).
//
// The provider's own cost per chip command. A provider signature sends n chip commands, each in
// one COM call to the core service (n is the hook's count; the run says so when it differs from
// the chip command count). Its time is made of three things: what the chip commands cost when
// sent straight (the straight row, which also computes the session HMACs any caller must), n
// times what carrying one command through COM and the core service costs, and the provider's
// own work. Carrying one command is priced by GetRandom: the core service's GetRandom out of
// process less Chiplink's GetRandom is one COM call plus the core service's handling of one
// command. So, per round,
//   provider's own per command = (Provcall signature - straight signature) / n
//                                - (Vaultcore GetRandom - Chiplink GetRandom)
// and the report prints the two parts beside it: all the provider's signature adds per command,
// and the carrying cost split into the empty COM call and the rest (the core service's own). A
// median of differences is not the difference of medians, so the printed lines need not add up.
// Whatever carrying LoadKey, Sign or FlushSpecific costs more than carrying GetRandom (bigger
// arguments, the core service's key handles and sessions) lands in the provider's own share:
// that line is an estimate. The direct measure is the provider's signature less the core
// service's five: both make the same COM calls to the core service, which sends the same chip
// commands for them (the run says so when it does not), and both compute the same session HMACs:
//   provider's own per command, direct = (Provcall signature - core service's five) / n
// and the hook's measure is the time the provider's signature spent outside its COM calls, / n.
//
// The core service's own share per command: beyond forwarding it to the chip and beyond the
// empty COM call,
//   (core service's five - straight signature) / 5 - the empty COM call
// split into its command engine's own work, (engine's five - straight) / 5, and what COM adds
// for these commands' arguments beyond an empty call, (core service's five - engine's five) / 5
// - the empty call; and per kind of command: a Sign on a loaded key (core - straight - empty)
// a session (APCreate + APTerminate: (core - straight) / 2 - empty), and what the five leave
// without those (LoadKey and EvictKey: ((core five - session - Sign) - (straight five - session
// - Sign)) / 2 - empty).
// Run it through run_stack_bench.sh (a private prefix and a release simulator); by hand, with the
// simulator started and the prefix pointed at it (scripts/sim-session.sh), from the bin folder:
//   TCM_SIM_DIR=Z:/path/to/simulator wine64 stack_bench.exe [rounds]
#include <objbase.h>
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Provhub.h"
#include "Vaultcore.h"
#include "chip_admin.h"
#include "comkit/com_ptr.h"
#include "provcall/tspi.h"
#include "tcm/ordinals.h"
#include "tcm/tddl.h"
#include "tcmtest/bench_rows.h"
#include "tcmtest/core_calls.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/win_process.h"
#include "vaultcore/command_engine.h"
#include "vaultcore/keycache.h"

namespace {

using tcmtest::Row;
using tcmtest::Summarise;
using Bytes = std::vector<uint8_t>;

// Counts the calls this process makes out of process (the client side of every COM call) and,
// while `recording`, notes the interface of each.
class CallCounter : public IChannelHook {
 public:
  std::atomic<long> calls{0};
  std::atomic<bool> recording{false};
  std::mutex lock;
  std::vector<IID> interfaces;
  // Performance-counter ticks spent inside out-of-process calls, from the hook's first sight of
  // a call (sizing its request) to its notice that the answer came back.
  std::atomic<long long> insideTicks{0};

  double InsideUs() const { return double(insideTicks.load()) * 1e6 / double(Frequency()); }
  static long long Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
  }
  static long long Frequency() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IChannelHook) {
      *out = static_cast<IChannelHook*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  void STDMETHODCALLTYPE ClientGetSize(REFGUID, REFIID riid, ULONG* size) override {
    callStart_ = Now();
    ++calls;
    if (recording) {
      std::lock_guard<std::mutex> held(lock);
      interfaces.push_back(riid);
    }
    *size = 0;
  }
  void STDMETHODCALLTYPE ClientFillBuffer(REFGUID, REFIID, ULONG* size, void*) override { *size = 0; }
  void STDMETHODCALLTYPE ClientNotify(REFGUID, REFIID, ULONG, void*, DWORD, HRESULT) override {
    insideTicks += Now() - callStart_;
  }
  void STDMETHODCALLTYPE ServerNotify(REFGUID, REFIID, ULONG, void*, DWORD) override {}
  void STDMETHODCALLTYPE ServerGetSize(REFGUID, REFIID, HRESULT, ULONG* size) override { *size = 0; }
  void STDMETHODCALLTYPE ServerFillBuffer(REFGUID, REFIID, ULONG* size, void*, HRESULT) override { *size = 0; }

 private:
  static thread_local long long callStart_;
};
thread_local long long CallCounter::callStart_ = 0;

// A row's call that also notes, per call, how long it spent outside its out-of-process calls:
// its own work in this process (and the chip commands it sends from here, if any).
std::function<bool()> NotingOwnTime(CallCounter& counter, std::vector<double>& own, std::function<bool()> call) {
  return [&counter, &own, call = std::move(call)] {
    const double inside = counter.InsideUs();
    const auto t0 = std::chrono::steady_clock::now();
    const bool good = call();
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    own.push_back(us - (counter.InsideUs() - inside));
    return good;
  };
}

// Keeps the last `rounds` times (those of the measured rounds, after the warm-up).
void KeepMeasured(std::vector<double>& us, int rounds) {
  if (us.size() > size_t(rounds)) us.erase(us.begin(), us.end() - rounds);
}

// {5A1B0C3E-6E0F-4B7A-9C55-0D8E3B1F2A47}: this benchmark's channel hook extension.
const GUID kCounterExtension = {0x5a1b0c3e, 0x6e0f, 0x4b7a, {0x9c, 0x55, 0x0d, 0x8e, 0x3b, 0x1f, 0x2a, 0x47}};


// The provider's objects for the signature rows: the storage master key with its secret, a
// signing key (used without authorisation) from its blob, and a hash holding a value.
struct ProviderSide {
  TSM_HCONTEXT ctx = 0;
  TSM_HTCM tcm = 0;
  TSM_HKEY smk = 0, key = 0, kept = 0;  // `kept`: the same blob, loaded once for the run
  TSM_HHASH hash = 0;

  bool Open(const Bytes& keyBlob, const Bytes& smkSecret) {
    TSM_HPOLICY policy = 0;
    Bytes secret = smkSecret, blob = keyBlob, value(32, 0x5A);
    return Tspi_Context_Create(&ctx) == 0 && Tspi_Context_Connect(ctx, nullptr) == 0 &&
           Tspi_Context_GetTCMObject(ctx, &tcm) == 0 && Tspi_Context_CreateObject(ctx, 10, 0x04000000, &smk) == 0 &&
           Tspi_Context_CreateObject(ctx, 1, 1, &policy) == 0 &&
           Tspi_Policy_SetSecret(policy, 0x1000, UINT32(secret.size()), secret.data()) == 0 &&
           Tspi_Policy_AssignToObject(policy, smk) == 0 && Tspi_Context_CreateObject(ctx, 10, 0x10, &key) == 0 &&
           Tspi_SetAttribData(key, 0x40, 8, UINT32(blob.size()), blob.data()) == 0 &&
           Tspi_Context_CreateObject(ctx, 5, 0, &hash) == 0 && Tspi_Hash_SetHashValue(hash, 32, value.data()) == 0 &&
           Tspi_Context_CreateObject(ctx, 10, 0x10, &kept) == 0 &&
           Tspi_SetAttribData(kept, 0x40, 8, UINT32(blob.size()), blob.data()) == 0 && Tspi_Key_LoadKey(kept, smk) == 0;
  }
  ~ProviderSide() {
    if (kept) Tspi_Key_UnLoadKey(kept);
    if (ctx) Tspi_Context_Close(ctx);
  }
  bool Random() {
    BYTE* r = nullptr;
    const bool good = Tspi_TCM_GetRandom(tcm, 16, &r) == 0;
    Tspi_Context_FreeMemory(ctx, r);
    return good;
  }
  bool LoadSignUnload() {
    UINT32 n = 0;
    BYTE* sig = nullptr;
    if (Tspi_Key_LoadKey(key, smk) != 0) return false;
    const bool signed_ = Tspi_Hash_Sign(hash, key, &n, &sig) == 0 && n == 64;
    Tspi_Context_FreeMemory(ctx, sig);
    return Tspi_Key_UnLoadKey(key) == 0 && signed_;
  }
  bool SignKept() {
    UINT32 n = 0;
    BYTE* sig = nullptr;
    const bool signed_ = Tspi_Hash_Sign(hash, kept, &n, &sig) == 0 && n == 64;
    Tspi_Context_FreeMemory(ctx, sig);
    return signed_;
  }
};

// The CryptoAPI side: a container with a signature key in the chip and an SM3 hash of 32 bytes.
struct CryptoApiSide {
  static constexpr char kContainer[] = "stack-bench";
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  HCRYPTHASH hash = 0;

  bool Open() {
    constexpr char kProvider[] = "Corvane TCM CSP V1.1";
    constexpr DWORD kType = 500;
    constexpr ALG_ID kSm3 = 0x8000800B;
    HCRYPTPROV gone = 0;
    CryptAcquireContextA(&gone, kContainer, kProvider, kType, CRYPT_DELETEKEYSET);  // an earlier run's
    BYTE data[32] = {0x5A};
    return CryptAcquireContextA(&prov, kContainer, kProvider, kType, CRYPT_NEWKEYSET) &&
           CryptGenKey(prov, AT_SIGNATURE, 0, &key) && CryptCreateHash(prov, kSm3, 0, 0, &hash) &&
           CryptHashData(hash, data, sizeof data, 0);
  }
  ~CryptoApiSide() {
    if (hash) CryptDestroyHash(hash);
    if (key) CryptDestroyKey(key);
    if (prov) CryptReleaseContext(prov, 0);
  }
  bool Sign() { return SignWith(hash); }
  static bool SignWith(HCRYPTHASH h) {
    BYTE sig[128];
    DWORD n = sizeof sig;
    return CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, sig, &n) && n == 64;
  }
};

// Signatures per second of `threads` threads signing through the one context of the CryptoAPI
// side, each with a hash of its own, together for `ms` milliseconds; failed signatures are counted
// in `failures`.
double SignaturesPerSecond(CryptoApiSide& side, int threads, int ms, long& failures) {
  constexpr ALG_ID kSm3 = 0x8000800B;
  std::vector<HCRYPTHASH> hashes(size_t(threads), 0);
  BYTE data[32] = {0x5A};
  for (HCRYPTHASH& h : hashes) {
    if (!CryptCreateHash(side.prov, kSm3, 0, 0, &h) || !CryptHashData(h, data, sizeof data, 0)) ++failures;
  }
  std::atomic<long> made{0}, failed{0};
  std::atomic<bool> go{false};
  using Clock = std::chrono::steady_clock;
  Clock::time_point end;
  std::vector<std::thread> workers;
  for (HCRYPTHASH h : hashes) {
    workers.emplace_back([&, h] {
      while (!go) std::this_thread::yield();
      while (Clock::now() < end) ++(CryptoApiSide::SignWith(h) ? made : failed);
    });
  }
  const Clock::time_point start = Clock::now();
  end = start + std::chrono::milliseconds(ms);
  go = true;
  for (std::thread& t : workers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (HCRYPTHASH h : hashes) {
    if (h) CryptDestroyHash(h);
  }
  failures += failed;
  return double(made) / seconds;
}

// N threads signing through one container, beside one thread: the provider serialises the calls
// of one context, so N threads must sign at least as fast as one. Runs of 1, 2 and 4 threads,
// interleaved three times; the median of each. A note when N threads are slower than one by more
// than 5 %.
int ReportThreadedSigning(CryptoApiSide& side) {
  constexpr int kThreadCounts[] = {1, 2, 4};
  constexpr int kRuns = 3, kMs = 2000;
  std::vector<double> rates[3];
  long failures = 0;
  for (int run = 0; run < kRuns; ++run) {
    for (size_t i = 0; i < 3; ++i) rates[i].push_back(SignaturesPerSecond(side, kThreadCounts[i], kMs, failures));
  }
  std::printf("CryptSignHash from N threads through one container (%d runs of %d ms, median):\n", kRuns, kMs);
  double one = 0;
  int slower = 0;
  for (size_t i = 0; i < 3; ++i) {
    std::sort(rates[i].begin(), rates[i].end());
    const double median = rates[i][rates[i].size() / 2];
    if (i == 0) one = median;
    std::printf("  %d thread%s %9.0f signatures per second%s\n", kThreadCounts[i], i ? "s" : " ", median,
                i ? (median < 0.95 * one ? "  NOTE: slower than one thread" : "") : "");
    if (i && median < 0.95 * one) ++slower;
  }
  if (failures) std::printf("WARNING: %ld failed calls while threads signed\n", failures);
  return int(failures) + slower;
}

// The same chip commands, straight through Chiplink.
bool StraightLoadSignFlush(vctest::ChipAdmin& chip, const Bytes& blob) {
  const uint32_t handle = chip.LoadKey(blob);
  if (!handle) return false;
  const vctest::ChipAnswer sig = chip.Call(tcm::TCM_ORD_Sign, vctest::Join({vctest::Be32(handle), vctest::Be32(32), Bytes(32, 0x5A)}));
  const vctest::ChipAnswer flushed = chip.Call(tcm::TCM_ORD_FlushSpecific, vctest::Join({vctest::Be32(handle), vctest::Be32(1)}));
  return sig.rc == 0 && flushed.rc == 0;
}

// One Sign straight through Chiplink with a key loaded once for the run (its chip handle).
bool StraightSignLoaded(vctest::ChipAdmin& chip, uint32_t handle) {
  return chip.Call(tcm::TCM_ORD_Sign, vctest::Join({vctest::Be32(handle), vctest::Be32(32), Bytes(32, 0x5A)})).rc == 0;
}

// The two commands a signature with a key that needs its secret adds (APCreate, APTerminate),
// straight through Chiplink: a session on the storage master key opened and closed.
bool StraightSessionOpenClose(vctest::ChipAdmin& chip) {
  vctest::Session session;
  if (!chip.OpenSession(tcm::TCM_ET_SMK, tcm::TCM_KH_SMK, chip.smkAuth, session)) return false;
  return chip.Call(tcm::TCM_ORD_APTerminate, {}, session.Trailer(tcm::TCM_ORD_APTerminate, {})).rc == 0;
}

// The same commands through the core service's methods, without the provider: a session on the
// storage master key opened with Tcsip_APCreate, Tcsip_LoadKeyByBlob authorised in it, the
// session closed with Tcsip_APTerminate, Tcsip_Sign without authorisation, Tcsip_EvictKey. The
// session HMACs are computed as the straight row computes them (the reply HMACs are not checked
// there either; the sequence only moves on). `Api` is the core service out of process (its COM
// interfaces) or its command engine called in this process, which has the same methods: the
// core service's work per command without COM.
template <typename KeyApi, typename AuthApi, typename CryptApi>
struct CoreCalls {
  KeyApi* key;
  AuthApi* authz;
  CryptApi* crypt;

  bool OpenSmkSession(const Bytes& smkAuth, vctest::Session& s) {
    const Bytes apAuth = s.Begin(tcm::TCM_ET_SMK, smkAuth);
    TCM_NONCE callerNonce{}, tcmNonce{};
    TCM_AUTHDATA auth{};
    std::memcpy(callerNonce.nonce, s.callerNonce.data(), sizeof callerNonce.nonce);
    std::memcpy(auth.authdata, apAuth.data(), sizeof auth.authdata);
    UINT32 handle = 0, seq = 0;
    if (authz->Tcsip_APCreate(tcm::TCM_ET_SMK, vaultcore::SmkHandle(), callerNonce, &auth, &handle, &seq, &tcmNonce) != 0)
      return false;
    s.handle = vaultcore::ValueFromHeld(handle);
    s.seq = seq;
    s.tcmNonce.assign(tcmNonce.nonce, tcmNonce.nonce + sizeof tcmNonce.nonce);
    return true;
  }

  bool CloseSession(vctest::Session& s) {
    tdTCM_AUTH end = s.Auth(tcm::TCM_ORD_APTerminate, {});
    return authz->Tcsip_APTerminate(&end) == 0;
  }

  // APCreate + APTerminate on the storage master key.
  bool SessionOpenClose(const Bytes& smkAuth) {
    vctest::Session s;
    return OpenSmkSession(smkAuth, s) && CloseSession(s);
  }

  // The key loaded under the storage master key in a fresh session, closed afterwards: its
  // core service handle, or 0.
  UINT32 Load(const Bytes& smkAuth, const Bytes& blob) {
    vctest::Session s;
    if (!OpenSmkSession(smkAuth, s)) return 0;
    tdTCM_AUTH auth = s.Auth(tcm::TCM_ORD_LoadKey, blob);
    Bytes copy = blob;
    UINT32 handle = 0;
    const bool loaded = key->Tcsip_LoadKeyByBlob(vaultcore::SmkHandle(), UINT32(copy.size()), copy.data(), &auth, &handle) == 0;
    s.seq += 1;  // where the answer left it
    const bool closed = CloseSession(s);
    if (loaded && !closed) key->Tcsip_EvictKey(handle);
    return loaded && closed ? handle : 0;
  }

  bool Sign(UINT32 handle) {
    Bytes area(32, 0x5A);
    UINT32 n = 0;
    BYTE* sig = nullptr;
    const bool signed_ = crypt->Tcsip_Sign(handle, UINT32(area.size()), area.data(), nullptr, &n, &sig) == 0 && n == 64;
    CoTaskMemFree(sig);
    return signed_;
  }

  bool LoadSignEvict(const Bytes& smkAuth, const Bytes& blob) {
    const UINT32 handle = Load(smkAuth, blob);
    if (!handle) return false;
    const bool signed_ = Sign(handle);
    return key->Tcsip_EvictKey(handle) == 0 && signed_;
  }
};

// The core service out of process, through its COM interfaces.
struct CoreServiceSide {
  comkit::ComPtr<ITCSKey> key;
  comkit::ComPtr<ITCSAuthorization> authz;
  comkit::ComPtr<ITCSCryptography> crypt;

  bool Open(ITCSBase& base) {
    return SUCCEEDED(base.QueryInterface(IID_ITCSKey, key.PutVoid())) && key.As(authz) == S_OK && key.As(crypt) == S_OK;
  }
  CoreCalls<ITCSKey, ITCSAuthorization, ITCSCryptography> Calls() { return {key.Get(), authz.Get(), crypt.Get()}; }
};

uint32_t ChiplinkTransmit(const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t* capacity) {
  return Tddli_TransmitData(const_cast<uint8_t*>(command), length, answer, capacity);
}

// The core service's command engine in this process, sending through Chiplink from this thread
// with a key cache of its own, as the service does.
struct EngineSide {
  vaultcore::KeyCache cache{vaultcore::TransmitFn(&ChiplinkTransmit)};
  vaultcore::CommandEngine engine{vaultcore::TransmitFn(&ChiplinkTransmit), cache};
  CoreCalls<vaultcore::CommandEngine, vaultcore::CommandEngine, vaultcore::CommandEngine> Calls() {
    return {&engine, &engine, &engine};
  }
};

// What one call of a row sends: its out-of-process calls and the ordinals of its chip commands.
struct OneCall {
  long comCalls = 0;
  std::vector<IID> interfaces;
  std::vector<uint32_t> ordinals;
  size_t chipCommands() const { return ordinals.size(); }
};

OneCall CountOne(Row& row, CallCounter& counter, tcmtest::SimControl& sim) {
  sim.clearLog();
  counter.interfaces.clear();
  const long before = counter.calls;
  counter.recording = true;
  row.once();
  counter.recording = false;
  OneCall one;
  one.comCalls = counter.calls - before;
  one.interfaces = counter.interfaces;
  for (const tcmtest::LoggedRequest& request : sim.log()) one.ordinals.push_back(tcmtest::OrdinalOf(request.request));
  return one;
}

struct OrdinalName {
  uint32_t ordinal;
  const char* name;
};
constexpr OrdinalName kOrdinalNames[] = {
    {tcm::TCM_ORD_APCreate, "APCreate"}, {tcm::TCM_ORD_APTerminate, "APTerminate"}, {tcm::TCM_ORD_LoadKey, "LoadKey"},
    {tcm::TCM_ORD_Sign, "Sign"},         {tcm::TCM_ORD_FlushSpecific, "FlushSpecific"}, {tcm::TCM_ORD_GetRandom, "GetRandom"},
};

std::string OrdinalList(const std::vector<uint32_t>& ordinals) {
  std::string out;
  for (uint32_t ordinal : ordinals) {
    const auto known = std::find_if(std::begin(kOrdinalNames), std::end(kOrdinalNames),
                                    [&](const OrdinalName& o) { return o.ordinal == ordinal; });
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04X", unsigned(ordinal));
    out += (out.empty() ? "" : " ") + std::string(known != std::end(kOrdinalNames) ? known->name : hex);
  }
  return out;
}

struct InterfaceName {
  const IID* iid;
  const char* name;
};
const InterfaceName kInterfaceNames[] = {
    {&IID_ITCSBase, "ITCSBase"},
    {&IID_ITCSKey, "ITCSKey"},
    {&IID_ITCSAuthorization, "ITCSAuthorization"},
    {&IID_ITCSCryptography, "ITCSCryptography"},
};

std::string InterfaceList(const std::vector<IID>& interfaces) {
  std::string out;
  for (const IID& iid : interfaces) {
    const auto known = std::find_if(std::begin(kInterfaceNames), std::end(kInterfaceNames),
                                    [&](const InterfaceName& i) { return IsEqualIID(*i.iid, iid); });
    out += (out.empty() ? "" : " ") + std::string(known != std::end(kInterfaceNames) ? known->name : "other");
  }
  return out;
}

void PrintOne(const char* what, const OneCall& one) {
  std::printf("  %-52s %5ld COM calls, %zu chip commands%s%s\n", what, one.comCalls, one.chipCommands(),
              one.ordinals.empty() ? "" : ": ", OrdinalList(one.ordinals).c_str());
  if (!one.interfaces.empty()) std::printf("  %-52s       on %s\n", "", InterfaceList(one.interfaces).c_str());
}

// Per round: (upper - lower) / n, where `upper` sends n chip commands more than `lower` (the
// rows below it together), each through one COM call to the core service: all `upper` adds per
// such command.
std::vector<double> AddedPerCommand(const Row& upper, std::initializer_list<const Row*> lower, long n) {
  std::vector<double> d = tcmtest::Share(upper, lower);
  for (double& x : d) x /= double(n);
  return d;
}

// Per round: (upper - lower - n x (Vaultcore - Chiplink GetRandom)) / n: what `upper` adds per
// command of its own, once carrying the command through COM and the core service is taken away.
std::vector<double> OwnPerCommand(const Row& upper, std::initializer_list<const Row*> lower, const Row& core,
                                  const Row& chiplink, long n) {
  std::vector<double> d = AddedPerCommand(upper, lower, n);
  const std::vector<double> carry = tcmtest::Share(core, {&chiplink});
  for (size_t i = 0; i < d.size() && i < carry.size(); ++i) d[i] -= carry[i];
  return d;
}

// Per round: (upper - lower) / n - the empty COM call: what `upper`, which makes one COM call
// per command more than `lower`, spends on each command beyond the COM call itself.
std::vector<double> BeyondEmptyCall(const Row& upper, const Row& lower, const Row& empty, long n) {
  std::vector<double> d = AddedPerCommand(upper, {&lower}, n);
  for (size_t i = 0; i < d.size() && i < empty.us.size(); ++i) d[i] -= empty.us[i];
  return d;
}

// Per round: a - b.
std::vector<double> Difference(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> d(a);
  for (size_t i = 0; i < d.size() && i < b.size(); ++i) d[i] -= b[i];
  return d;
}

// One call of each row the per-command formulas use.
struct Counts {
  OneCall core, chiplink, empty, straight, engineFive, coreFive, tspiSign, straightSession, coreSession, cryptSign,
      straightKept, coreKept, tspiKept;
};

// The rows the per-command formulas subtract from one another, and the times the provider rows
// spent outside their COM calls.
struct FormulaRows {
  const Row &core, &chiplink, &empty, &straight, &engineFive, &coreFive, &tspiSign, &straightSession, &coreSession,
      &cryptSign, &straightKept, &coreKept, &tspiKept;
  const std::vector<double>&tspiOwn, &cryptOwn, &coreSessionOwn, &tspiKeptOwn;
};

// `upper`'s chip commands less one of each of `lower`'s.
std::vector<uint32_t> Without(std::vector<uint32_t> upper, const std::vector<uint32_t>& lower) {
  for (uint32_t ordinal : lower) {
    const auto found = std::find(upper.begin(), upper.end(), ordinal);
    if (found != upper.end()) upper.erase(found);
  }
  return upper;
}

// What one CryptSignHash has always sent: the key loaded in a session on the user root key, a
// session for the key's secret around the Sign, the key flushed; each command in one COM call.
constexpr uint32_t kCryptSignHashOrdinals[] = {tcm::TCM_ORD_APCreate, tcm::TCM_ORD_LoadKey, tcm::TCM_ORD_APTerminate,
                                               tcm::TCM_ORD_APCreate, tcm::TCM_ORD_Sign,    tcm::TCM_ORD_APTerminate,
                                               tcm::TCM_ORD_FlushSpecific};
const IID* const kCryptSignHashInterfaces[] = {&IID_ITCSAuthorization, &IID_ITCSKey,           &IID_ITCSAuthorization,
                                               &IID_ITCSAuthorization, &IID_ITCSCryptography, &IID_ITCSAuthorization,
                                               &IID_ITCSKey};

// Whether one CryptSignHash sent exactly those commands in those COM calls; a note when not.
bool CryptSignHashSendsWhatItAlwaysSent(const OneCall& one) {
  const std::vector<uint32_t> ordinals(std::begin(kCryptSignHashOrdinals), std::end(kCryptSignHashOrdinals));
  std::vector<IID> interfaces;
  for (const IID* iid : kCryptSignHashInterfaces) interfaces.push_back(*iid);
  const bool same = one.ordinals == ordinals && one.comCalls == long(interfaces.size()) &&
                    InterfaceList(one.interfaces) == InterfaceList(interfaces);
  if (!same)
    std::printf("NOTE: CryptSignHash sent %s in %ld COM calls on %s; it should send %s on %s\n",
                OrdinalList(one.ordinals).c_str(), one.comCalls, InterfaceList(one.interfaces).c_str(),
                OrdinalList(ordinals).c_str(), InterfaceList(interfaces).c_str());
  return same;
}

// Prints a note for each count the formulas take for granted and this run did not show.
void NoteUnexpectedCounts(const Counts& c) {
  struct Expected {
    const char* what;
    const OneCall& one;
    long comCalls;
    size_t chipCommands;
  };
  const size_t five = c.straight.chipCommands();
  const Expected table[] = {
      {"Vaultcore GetRandom", c.core, 1, 1},
      {"Chiplink GetRandom", c.chiplink, 0, 1},
      {"the empty COM call", c.empty, 1, 0},
      {"the straight signature", c.straight, 0, five},
      {"the core service's engine in this process", c.engineFive, 0, five},
      {"the core service's five", c.coreFive, long(five), five},
      {"the Provcall signature", c.tspiSign, long(c.tspiSign.chipCommands()), five},
      {"the straight session", c.straightSession, 0, c.straightSession.chipCommands()},
      {"the core service's session", c.coreSession, long(c.straightSession.chipCommands()),
       c.straightSession.chipCommands()},
      {"CryptSignHash", c.cryptSign, long(c.cryptSign.chipCommands()),
       c.tspiSign.chipCommands() + c.straightSession.chipCommands()},
      {"the straight Sign on a loaded key", c.straightKept, 0, 1},
      {"the core service's Sign on a loaded key", c.coreKept, 1, 1},
      {"Tspi_Hash_Sign on a loaded key", c.tspiKept, 1, 1},
  };
  for (const Expected& e : table) {
    if (e.one.comCalls != e.comCalls || e.one.chipCommands() != e.chipCommands)
      std::printf("NOTE: %s made %ld COM calls and %zu chip commands, the formulas assume %ld and %zu\n", e.what,
                  e.one.comCalls, e.one.chipCommands(), e.comCalls, e.chipCommands);
  }
  if (c.tspiSign.ordinals != c.straight.ordinals || c.engineFive.ordinals != c.straight.ordinals)
    std::printf("NOTE: the Provcall signature's chip commands (%s) or the engine's (%s) are not the straight one's (%s)\n",
                OrdinalList(c.tspiSign.ordinals).c_str(), OrdinalList(c.engineFive.ordinals).c_str(),
                OrdinalList(c.straight.ordinals).c_str());
  if (c.coreFive.ordinals != c.tspiSign.ordinals || c.coreFive.comCalls != c.tspiSign.comCalls ||
      InterfaceList(c.coreFive.interfaces) != InterfaceList(c.tspiSign.interfaces))
    std::printf("NOTE: the core service's five (%ld COM calls on %s: %s) are not the Provcall signature's (%ld on %s: %s)\n",
                c.coreFive.comCalls, InterfaceList(c.coreFive.interfaces).c_str(), OrdinalList(c.coreFive.ordinals).c_str(),
                c.tspiSign.comCalls, InterfaceList(c.tspiSign.interfaces).c_str(), OrdinalList(c.tspiSign.ordinals).c_str());
  std::vector<uint32_t> extra = Without(c.cryptSign.ordinals, c.tspiSign.ordinals), session = c.straightSession.ordinals;
  std::sort(extra.begin(), extra.end());
  std::sort(session.begin(), session.end());
  if (extra != session)
    std::printf("NOTE: CryptSignHash's extra chip commands (%s) are not the straight session's (%s)\n",
                OrdinalList(extra).c_str(), OrdinalList(c.straightSession.ordinals).c_str());
}

// The provider's own cost per chip command and the parts the formula takes away (see the header).
void ReportProviderPerCommand(const FormulaRows& r, long n) {
  std::printf("the provider's own cost per chip command, per round (n = %ld COM calls of a Provcall signature;\n"
              "goal for the direct measure: under 50 us):\n", n);
  using tcmtest::PrintRow;
  PrintRow("(Provcall - straight) / n: all it adds per command", Summarise(AddedPerCommand(r.tspiSign, {&r.straight}, n)));
  PrintRow("  carrying one: Vaultcore - Chiplink GetRandom", Summarise(tcmtest::Share(r.core, {&r.chiplink})));
  PrintRow("    the empty out-of-process COM call", Summarise(r.empty.us));
  PrintRow("    the core service: Vaultcore - empty - Chiplink", Summarise(tcmtest::Share(r.core, {&r.empty, &r.chiplink})));
  PrintRow("  the provider's own, GetRandom-priced estimate", Summarise(OwnPerCommand(r.tspiSign, {&r.straight}, r.core, r.chiplink, n)));
  PrintRow("  the provider's own, direct: (Provcall - five) / n", Summarise(AddedPerCommand(r.tspiSign, {&r.coreFive}, n)));
  std::vector<double> outside = r.tspiOwn;
  for (double& x : outside) x /= double(n);
  PrintRow("  the provider's own, outside its COM calls, / n", Summarise(outside));
}

// What the core service adds to each command it forwards, split into its own work (its command
// engine called in this process, no COM) and what COM adds beyond an empty call (the arguments'
// marshalling and the service's dispatch), for the signature's five and per kind of command.
void ReportCoreServicePerCommand(const FormulaRows& r, long n) {
  using tcmtest::PrintRow;
  std::printf("the core service's own share per command, per round (goal: under 100 us):\n");
  PrintRow("the five: (core service's five - straight)/5 - empty", Summarise(BeyondEmptyCall(r.coreFive, r.straight, r.empty, n)));
  PrintRow("  its engine's own: (engine's five - straight) / 5", Summarise(AddedPerCommand(r.engineFive, {&r.straight}, n)));
  PrintRow("  COM beyond an empty call: (five-engine's)/5 - empty", Summarise(BeyondEmptyCall(r.coreFive, r.engineFive, r.empty, n)));
  PrintRow("Sign on a loaded key: core - straight - empty", Summarise(BeyondEmptyCall(r.coreKept, r.straightKept, r.empty, 1)));
  PrintRow("APCreate + APTerminate: (core - straight)/2 - empty", Summarise(BeyondEmptyCall(r.coreSession, r.straightSession, r.empty, 2)));
  // The five less the session and the Sign leave LoadKey and EvictKey (FlushSpecific straight).
  std::vector<double> load = Difference(tcmtest::Share(r.coreFive, {&r.coreSession, &r.coreKept}),
                                        tcmtest::Share(r.straight, {&r.straightSession, &r.straightKept}));
  for (size_t i = 0; i < load.size(); ++i) load[i] = load[i] / 2 - (i < r.empty.us.size() ? r.empty.us[i] : 0);
  PrintRow("LoadKey + EvictKey: the five less those, /2 - empty", Summarise(load));
}

// CryptoAPI and Cryptmod over the provider: the COM calls and chip commands of one CryptSignHash
// priced by the rows that make the same ones (the Provcall signature's five and the core
// service's session for the other two) and taken off; and, timed by the channel hook, what the
// two signatures spend outside their COM calls.
void ReportCryptSignHashOwn(const FormulaRows& r) {
  using tcmtest::PrintRow;
  std::printf("CryptSignHash's own cost (CryptoAPI and Cryptmod over the provider), per round (goal: under 200 us):\n");
  PrintRow("CryptSignHash - Provcall - core service's session", Summarise(tcmtest::Share(r.cryptSign, {&r.tspiSign, &r.coreSession})));
  PrintRow("outside COM calls: CryptSignHash", Summarise(r.cryptOwn));
  PrintRow("  Provcall signature", Summarise(r.tspiOwn));
  PrintRow("  core service's session (the calls' own marshalling)", Summarise(r.coreSessionOwn));
  PrintRow("  CryptSignHash - Provcall - core service's session", Summarise(Difference(Difference(r.cryptOwn, r.tspiOwn), r.coreSessionOwn)));
  std::printf("Tspi_Hash_Sign on a key kept loaded, per round:\n");
  PrintRow("the provider's own: Tspi - core service's Sign", Summarise(tcmtest::Share(r.tspiKept, {&r.coreKept})));
  PrintRow("outside its COM call", Summarise(r.tspiKeptOwn));
}

void Report(const FormulaRows& r, const Counts& c) {
  NoteUnexpectedCounts(c);
  const long n = c.tspiSign.comCalls;
  if (n <= 0) {
    std::printf("no COM calls counted for a Provcall signature: no cost per chip command\n");
    return;
  }
  ReportProviderPerCommand(r, n);
  ReportCoreServicePerCommand(r, long(c.straight.chipCommands()));
  ReportCryptSignHashOwn(r);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int rounds = argc > 1 ? std::max(1, _wtoi(argv[1])) : 500;
  tcmtest::SimControl sim;
  if (!sim.available()) {
    std::fprintf(stderr, "set TCM_SIM_DIR to the simulator's folder (ports file)\n");
    return 2;
  }
  vctest::ChipAdmin chip;
  if (Tddli_Open() != 0) {
    std::fprintf(stderr, "Tddli_Open failed: is the prefix pointed at the simulator?\n");
    return 2;
  }
  chip.Startup();
  // The storage master key under the well-known secret, as the CryptoAPI provider uses it.
  chip.smkAuth = Bytes(32, 0);
  const Bytes blob = chip.EnsureOwner() ? chip.CreateKey(0x10, 0) : Bytes();
  if (blob.empty()) {
    std::fprintf(stderr, "the chip could not be owned or made no key\n");
    return 3;
  }
  if (!tcmtest::RegisterCoreService() ||
      FAILED(tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllRegisterServer")) ||
      tcmtest::RunAndWait(L"regsvr32 /s \"" + tcmtest::BinDir() + L"Cryptmod.dll\"") != 0) {
    std::fprintf(stderr, "registration failed\n");
    return 4;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CallCounter counter;
  CoRegisterChannelHook(kCounterExtension, &counter);
  int failures = 0;
  {
    comkit::ComPtr<ITCSBase> base;
    comkit::ComPtr<ITCPAContext> context;
    comkit::ComPtr<IUnknown> tcmUnknown;
    comkit::ComPtr<ITCPATcm> tcmObject;
    ProviderSide provider;
    CryptoApiSide cryptoApi;
    CoreServiceSide coreSide;
    EngineSide engineSide;
    if (FAILED(CoCreateInstance(CLSID_TcmCoreService, nullptr, CLSCTX_LOCAL_SERVER, IID_ITCSBase, base.PutVoid())) ||
        FAILED(CoCreateInstance(CLSID_TCPAContext, nullptr, CLSCTX_INPROC_SERVER, IID_ITCPAContext, context.PutVoid())) ||
        context->Connect(nullptr) != S_OK || context->GetTCMObject(tcmUnknown.Put()) != S_OK ||
        FAILED(tcmUnknown->QueryInterface(IID_ITCPATcm, tcmObject.PutVoid())) || !coreSide.Open(*base.Get()) ||
        !provider.Open(blob, chip.smkAuth) || !cryptoApi.Open()) {
      std::fprintf(stderr, "the core service or the provider's objects could not be made\n");
      failures = 1;
    } else {
      // A key in use was registered a while ago: a store uses its kept registration file unread
      // only once the file's time stamp has settled (a few seconds after its last change), and
      // reads it at every lookup until then. The rounds measure that steady state.
      Sleep(3500);
      auto core5 = coreSide.Calls();
      auto engine5 = engineSide.Calls();
      // Keys loaded once for the run: straight through Chiplink and in the core service.
      const uint32_t straightHandle = chip.LoadKey(blob);
      const UINT32 coreHandle = core5.Load(chip.smkAuth, blob);
      std::vector<double> tspiOwn, cryptOwn, coreSessionOwn, tspiKeptOwn;
      Row core{"Vaultcore ITCSBase::Tcsip_GetRandom(16)", [&] { return tcmtest::CoreGetRandom16(*base.Get()); }};
      Row chiplink{"Chiplink Tddli_TransmitData GetRandom(16)", [] { return tcmtest::ChiplinkGetRandom16(); }};
      Row empty{"empty out-of-process COM call (Tcs_FreeMemory)", [&] { return tcmtest::EmptyCoreCall(*base.Get()); }};
      Row tspiRandom{"Provcall Tspi_TCM_GetRandom(16)", [&] { return provider.Random(); }};
      Row comRandom{"Provhub ITCPATcm::GetRandom(16), in process", [&] {
                      BYTE* r = nullptr;
                      const bool good = tcmObject->GetRandom(16, &r) == S_OK;
                      CoTaskMemFree(r);
                      return good;
                    }};
      Row straight{"straight: LoadKey + Sign + FlushSpecific (Chiplink)", [&] { return StraightLoadSignFlush(chip, blob); }};
      Row engineFive{"core service's engine in this process: the five", [&] { return engine5.LoadSignEvict(chip.smkAuth, blob); }};
      Row coreFive{"core service: the same five commands (no provider)", [&] { return core5.LoadSignEvict(chip.smkAuth, blob); }};
      Row tspiSign{"Provcall: LoadKey + Hash_Sign + UnLoadKey",
                   NotingOwnTime(counter, tspiOwn, [&] { return provider.LoadSignUnload(); })};
      Row straightSession{"straight: APCreate + APTerminate (Chiplink)", [&] { return StraightSessionOpenClose(chip); }};
      Row coreSession{"core service: APCreate + APTerminate",
                      NotingOwnTime(counter, coreSessionOwn, [&] { return core5.SessionOpenClose(chip.smkAuth); })};
      Row cryptSign{"CryptoAPI CryptSignHash (Cryptmod and down)", NotingOwnTime(counter, cryptOwn, [&] { return cryptoApi.Sign(); })};
      Row straightKept{"straight: Sign on a loaded key (Chiplink)", [&] { return StraightSignLoaded(chip, straightHandle); }};
      Row coreKept{"core service: Tcsip_Sign on a loaded key", [&] { return coreHandle && core5.Sign(coreHandle); }};
      Row tspiKept{"Provcall: Tspi_Hash_Sign on a key kept loaded",
                   NotingOwnTime(counter, tspiKeptOwn, [&] { return provider.SignKept(); })};
      const std::vector<Row*> rows{&core,     &chiplink,        &empty,       &comRandom, &tspiRandom,
                                   &straight, &engineFive,      &coreFive,    &tspiSign,  &straightSession,
                                   &coreSession, &cryptSign,    &straightKept, &coreKept, &tspiKept};
      tcmtest::MeasureInterleaved(rounds, rows, 20);
      for (std::vector<double>* own : {&tspiOwn, &cryptOwn, &coreSessionOwn, &tspiKeptOwn}) KeepMeasured(*own, rounds);

      std::printf("%d rounds, rows interleaved                                       median us    p99 us\n", rounds);
      for (const Row* row : rows) tcmtest::PrintRow(row->name, Summarise(row->us));
      std::printf("the provider's own share per round:\n");
      // The C interface's own work (a handle lookup and a forward) is below what two rows of a few
      // microseconds each can resolve by difference; the whole call bounds it from above.
      tcmtest::PrintRow("GetRandom: C interface, at most Tspi_TCM_GetRandom", Summarise(tspiRandom.us));
      tcmtest::PrintRow("signature: Provcall - straight", Summarise(tcmtest::Share(tspiSign, {&straight})));
      tcmtest::PrintRow("signature: CryptoAPI - Provcall", Summarise(tcmtest::Share(cryptSign, {&tspiSign})));
      const double straightMedian = Summarise(straight.us).median, tspiMedian = Summarise(tspiSign.us).median,
                   cryptMedian = Summarise(cryptSign.us).median;
      std::printf("signatures per second: %.0f straight, %.0f Provcall, %.0f CryptoAPI; ratios of medians to straight: "
                  "Provcall %.2f, CryptoAPI %.2f\n",
                  1e6 / straightMedian, 1e6 / tspiMedian, 1e6 / cryptMedian, tspiMedian / straightMedian,
                  cryptMedian / straightMedian);
      Counts counts;
      counts.core = CountOne(core, counter, sim);
      counts.chiplink = CountOne(chiplink, counter, sim);
      counts.empty = CountOne(empty, counter, sim);
      counts.straight = CountOne(straight, counter, sim);
      counts.engineFive = CountOne(engineFive, counter, sim);
      counts.coreFive = CountOne(coreFive, counter, sim);
      counts.tspiSign = CountOne(tspiSign, counter, sim);
      counts.straightSession = CountOne(straightSession, counter, sim);
      counts.coreSession = CountOne(coreSession, counter, sim);
      counts.cryptSign = CountOne(cryptSign, counter, sim);
      counts.straightKept = CountOne(straightKept, counter, sim);
      counts.coreKept = CountOne(coreKept, counter, sim);
      counts.tspiKept = CountOne(tspiKept, counter, sim);
      std::printf("one call:\n");
      PrintOne("Vaultcore Tcsip_GetRandom(16)", counts.core);
      PrintOne("Chiplink GetRandom(16)", counts.chiplink);
      PrintOne("empty COM call", counts.empty);
      PrintOne("Tspi_TCM_GetRandom(16)", CountOne(tspiRandom, counter, sim));
      PrintOne("straight LoadKey + Sign + FlushSpecific", counts.straight);
      PrintOne("the core service's engine in this process", counts.engineFive);
      PrintOne("core service's five: Tcsip_APCreate ... EvictKey", counts.coreFive);
      PrintOne("LoadKey + Hash_Sign + UnLoadKey", counts.tspiSign);
      PrintOne("straight APCreate + APTerminate", counts.straightSession);
      PrintOne("core service's APCreate + APTerminate", counts.coreSession);
      PrintOne("CryptSignHash", counts.cryptSign);
      PrintOne("straight Sign, loaded key", counts.straightKept);
      PrintOne("core service's Tcsip_Sign, loaded key", counts.coreKept);
      PrintOne("Tspi_Hash_Sign, key kept loaded", counts.tspiKept);
      const FormulaRows formulaRows{core,        chiplink,  empty,        straight, engineFive, coreFive, tspiSign,
                                    straightSession, coreSession, cryptSign, straightKept, coreKept, tspiKept,
                                    tspiOwn,     cryptOwn,  coreSessionOwn, tspiKeptOwn};
      Report(formulaRows, counts);
      failures = tcmtest::ReportFailures({&core, &chiplink, &empty, &comRandom, &tspiRandom, &straight, &engineFive,
                                          &coreFive, &tspiSign, &straightSession, &coreSession, &cryptSign,
                                          &straightKept, &coreKept, &tspiKept});
      if (!CryptSignHashSendsWhatItAlwaysSent(counts.cryptSign)) ++failures;
      std::fflush(stdout);  // the table stands whatever the threads meet
      failures += ReportThreadedSigning(cryptoApi);
      if (coreHandle) coreSide.key->Tcsip_EvictKey(coreHandle);
      if (straightHandle)
        chip.Call(tcm::TCM_ORD_FlushSpecific, vctest::Join({vctest::Be32(straightHandle), vctest::Be32(1)}));
    }
  }
  CoUninitialize();
  tcmtest::RunAndWait(L"regsvr32 /s /u \"" + tcmtest::BinDir() + L"Cryptmod.dll\"");
  tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllUnregisterServer");
  tcmtest::UnregisterCoreService();
  Tddli_Close();
  return failures == 0 ? 0 : 1;
}
