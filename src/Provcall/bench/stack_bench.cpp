// What the service provider and its C interface add on top of the core service, in one run:
//   GetRandom(16)   the core service's ITCSBase out of process, beside the provider's TCM object
//                   called in this process and Tspi_TCM_GetRandom through Provcall.dll (the
//                   provider draws a seed from the chip once and expands it locally, so these two
//                   rows show the C interface's own cost, the handle lookup and forwarding);
//   one signature   the chip commands a signature with a fresh load costs (APCreate, LoadKey,
//                   APTerminate, Sign, FlushSpecific) sent straight through Chiplink, beside
//                   Tspi_Key_LoadKey + Tspi_Hash_Sign + Tspi_Key_UnLoadKey, and beside
//                   CryptSignHash through CryptoAPI and the provider library Cryptmod.dll (which
//                   finds the container's key by its public information, loads the container's
//                   user root key's child, signs and unloads: more chip commands, all counted).
// The rows are interleaved; the provider's own share is taken per round. A COM channel hook counts
// the out-of-process calls one provider call makes, and the simulator's log the chip commands.
// Run it through run_stack_bench.sh (a private prefix and a release simulator); by hand, with the
// simulator started and the prefix pointed at it (scripts/sim-session.sh), from the bin folder:
//   TCM_SIM_DIR=Z:/path/to/simulator wine64 stack_bench.exe [rounds]
#include <objbase.h>
#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "Provhub.h"
#include "Vaultcore.h"
#include "chip_admin.h"
#include "comkit/com_ptr.h"
#include "provcall/tspi.h"
#include "tcm/ordinals.h"
#include "tcm/tddl.h"
#include "tcmtest/bench_rows.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/win_process.h"

namespace {

using tcmtest::Row;
using tcmtest::Summarise;
using Bytes = std::vector<uint8_t>;

// Counts the calls this process makes out of process (the client side of every COM call).
class CallCounter : public IChannelHook {
 public:
  std::atomic<long> calls{0};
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
  void STDMETHODCALLTYPE ClientGetSize(REFGUID, REFIID, ULONG* size) override {
    ++calls;
    *size = 0;
  }
  void STDMETHODCALLTYPE ClientFillBuffer(REFGUID, REFIID, ULONG* size, void*) override { *size = 0; }
  void STDMETHODCALLTYPE ClientNotify(REFGUID, REFIID, ULONG, void*, DWORD, HRESULT) override {}
  void STDMETHODCALLTYPE ServerNotify(REFGUID, REFIID, ULONG, void*, DWORD) override {}
  void STDMETHODCALLTYPE ServerGetSize(REFGUID, REFIID, HRESULT, ULONG* size) override { *size = 0; }
  void STDMETHODCALLTYPE ServerFillBuffer(REFGUID, REFIID, ULONG* size, void*, HRESULT) override { *size = 0; }
};

// {5A1B0C3E-6E0F-4B7A-9C55-0D8E3B1F2A47}: this benchmark's channel hook extension.
const GUID kCounterExtension = {0x5a1b0c3e, 0x6e0f, 0x4b7a, {0x9c, 0x55, 0x0d, 0x8e, 0x3b, 0x1f, 0x2a, 0x47}};


// The provider's objects for the signature rows: the storage master key with its secret, a
// signing key (used without authorisation) from its blob, and a hash holding a value.
struct ProviderSide {
  TSM_HCONTEXT ctx = 0;
  TSM_HTCM tcm = 0;
  TSM_HKEY smk = 0, key = 0;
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
           Tspi_Context_CreateObject(ctx, 5, 0, &hash) == 0 && Tspi_Hash_SetHashValue(hash, 32, value.data()) == 0;
  }
  ~ProviderSide() {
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
  bool Sign() {
    BYTE sig[128];
    DWORD n = sizeof sig;
    return CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &n) && n == 64;
  }
};

// The same chip commands, straight through Chiplink.
bool StraightLoadSignFlush(vctest::ChipAdmin& chip, const Bytes& blob) {
  const uint32_t handle = chip.LoadKey(blob);
  if (!handle) return false;
  const vctest::ChipAnswer sig = chip.Call(tcm::TCM_ORD_Sign, vctest::Join({vctest::Be32(handle), vctest::Be32(32), Bytes(32, 0x5A)}));
  const vctest::ChipAnswer flushed = chip.Call(tcm::TCM_ORD_FlushSpecific, vctest::Join({vctest::Be32(handle), vctest::Be32(1)}));
  return sig.rc == 0 && flushed.rc == 0;
}

// Out-of-process calls and chip commands of one call of `row`.
void CountOne(const char* what, Row& row, CallCounter& counter, tcmtest::SimControl& sim) {
  sim.clearLog();
  const long before = counter.calls;
  row.once();
  const long calls = counter.calls - before;
  std::printf("  %-52s %5ld COM calls, %zu chip commands\n", what, calls, sim.log().size());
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
    if (FAILED(CoCreateInstance(CLSID_TcmCoreService, nullptr, CLSCTX_LOCAL_SERVER, IID_ITCSBase, base.PutVoid())) ||
        FAILED(CoCreateInstance(CLSID_TCPAContext, nullptr, CLSCTX_INPROC_SERVER, IID_ITCPAContext, context.PutVoid())) ||
        context->Connect(nullptr) != S_OK || context->GetTCMObject(tcmUnknown.Put()) != S_OK ||
        FAILED(tcmUnknown->QueryInterface(IID_ITCPATcm, tcmObject.PutVoid())) || !provider.Open(blob, chip.smkAuth) || !cryptoApi.Open()) {
      std::fprintf(stderr, "the core service or the provider's objects could not be made\n");
      failures = 1;
    } else {
      Row core{"Vaultcore ITCSBase::Tcsip_GetRandom(16)", [&] {
                 UINT32 want = 16;
                 BYTE* r = nullptr;
                 const bool good = base->Tcsip_GetRandom(&want, &r) == 0 && want == 16;
                 CoTaskMemFree(r);
                 return good;
               }};
      Row tspiRandom{"Provcall Tspi_TCM_GetRandom(16)", [&] { return provider.Random(); }};
      Row comRandom{"Provhub ITCPATcm::GetRandom(16), in process", [&] {
                      BYTE* r = nullptr;
                      const bool good = tcmObject->GetRandom(16, &r) == S_OK;
                      CoTaskMemFree(r);
                      return good;
                    }};
      Row straight{"straight: LoadKey + Sign + FlushSpecific (Chiplink)", [&] { return StraightLoadSignFlush(chip, blob); }};
      Row tspiSign{"Provcall: LoadKey + Hash_Sign + UnLoadKey", [&] { return provider.LoadSignUnload(); }};
      Row cryptSign{"CryptoAPI CryptSignHash (Cryptmod and down)", [&] { return cryptoApi.Sign(); }};
      tcmtest::MeasureInterleaved(rounds, {&core, &comRandom, &tspiRandom, &straight, &tspiSign, &cryptSign}, 20);

      std::printf("%d rounds, rows interleaved                                       median us    p99 us\n", rounds);
      for (const Row* row : {&core, &comRandom, &tspiRandom, &straight, &tspiSign, &cryptSign}) tcmtest::PrintRow(row->name, Summarise(row->us));
      std::printf("the provider's own share per round:\n");
      tcmtest::PrintRow("GetRandom: Provcall - Provhub (the C interface)", Summarise(tcmtest::Share(tspiRandom, {&comRandom})));
      tcmtest::PrintRow("signature: Provcall - straight", Summarise(tcmtest::Share(tspiSign, {&straight})));
      tcmtest::PrintRow("signature: CryptoAPI - Provcall", Summarise(tcmtest::Share(cryptSign, {&tspiSign})));
      const double straightMedian = Summarise(straight.us).median, tspiMedian = Summarise(tspiSign.us).median,
                   cryptMedian = Summarise(cryptSign.us).median;
      std::printf("signatures per second: %.0f straight, %.0f Provcall, %.0f CryptoAPI; ratios of medians to straight: "
                  "Provcall %.2f, CryptoAPI %.2f\n",
                  1e6 / straightMedian, 1e6 / tspiMedian, 1e6 / cryptMedian, tspiMedian / straightMedian,
                  cryptMedian / straightMedian);
      std::printf("one call:\n");
      CountOne("Tspi_TCM_GetRandom(16)", tspiRandom, counter, sim);
      CountOne("straight LoadKey + Sign + FlushSpecific", straight, counter, sim);
      CountOne("LoadKey + Hash_Sign + UnLoadKey", tspiSign, counter, sim);
      CountOne("CryptSignHash", cryptSign, counter, sim);
      failures = tcmtest::ReportFailures({&core, &comRandom, &tspiRandom, &straight, &tspiSign, &cryptSign});
    }
  }
  CoUninitialize();
  tcmtest::RunAndWait(L"regsvr32 /s /u \"" + tcmtest::BinDir() + L"Cryptmod.dll\"");
  tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllUnregisterServer");
  tcmtest::UnregisterCoreService();
  Tddli_Close();
  return failures == 0 ? 0 : 1;
}
