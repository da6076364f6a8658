// One of many concurrent clients of the core service, through the proxies. Exit code 0 when every
// answer was right.
//   vaultcore_client_worker [count]                  rounds of random numbers and capability
//                                                    questions; else the first wrong round + 1
//   vaultcore_client_worker register <worker> <count>  registers <count> keys with UUIDs
//                                                    5EED<worker>-<i>-...; else the first failed
//                                                    registration + 1
//   vaultcore_client_worker register-here <worker> <count>  the same through a client object of
//                                                    its own, in this process (as a second
//                                                    service process would write the file)
//   vaultcore_client_worker activate <count> <seed> <shortest> <longest>  <count> activations,
//                                                    each after a pause of <shortest> to <longest>
//                                                    ms drawn from <seed>, each made as the
//                                                    service provider makes it and asked one
//                                                    round; every failure printed; exit code:
//                                                    the failed activations and rounds
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "Vaultcore.h"
#include "comkit/activation.h"
#include "comkit/com_ptr.h"
#include "reg_file_text.h"
#include "vaultcore/core_service.h"

namespace {

int AskRounds(ITCSBase* base, int count) {
  for (int i = 0; i < count; ++i) {
    UINT32 n = 16 + (i % 17);
    const UINT32 asked = n;
    BYTE* random = nullptr;
    const bool randomOk = base->Tcsip_GetRandom(&n, &random) == 0 && n == asked && random;
    CoTaskMemFree(random);
    if (!randomOk) return i + 1;
    UINT32 size = 0;
    BYTE* resp = nullptr;
    UINT32 value = 259;
    const bool capOk = base->Tcs_GetCapability(5, 4, reinterpret_cast<BYTE*>(&value), &size, &resp) == 0 &&
                       size == 6 && std::memcmp(resp, "KOLVA.", 6) == 0;
    CoTaskMemFree(resp);
    if (!capOk) return i + 1;
  }
  return 0;
}

TSM_UUID WorkerKeyUuid(int worker, int i) {
  TSM_UUID u{};
  u.ulTimeLow = 0x5EED0000u + static_cast<UINT32>(worker);
  u.usTimeMid = static_cast<UINT16>(i);
  u.rgbNode[5] = 0x77;
  return u;
}

int RegisterKeys(ITCSKeyManage* manage, int worker, int count) {
  TSM_UUID smk{};
  smk.rgbNode[5] = 1;
  std::vector<BYTE> blob(vctest::SmallKeyBlob().begin(), vctest::SmallKeyBlob().end());
  for (int i = 0; i < count; ++i) {
    BYTE vendor = static_cast<BYTE>(worker);
    const HRESULT hr = manage->Tcs_RegisterKey(smk, WorkerKeyUuid(worker, i), UINT32(blob.size()), blob.data(), 1, &vendor);
    if (hr != 0) {
      std::fprintf(stderr, "worker %d: registration %d answered 0x%lX\n", worker, i, static_cast<unsigned long>(hr));
      return i + 1;
    }
  }
  return 0;
}

int Activations(int count, unsigned seed, unsigned shortest, unsigned longest) {
  std::mt19937 random(seed);
  int failed = 0, retried = 0, furtherAttempts = 0;
  for (int i = 0; i < count; ++i) {
    Sleep(shortest + random() % (longest - shortest + 1));
    comkit::ComPtr<ITCSBase> base;
    const ULONGLONG start = GetTickCount64();
    int attempts = 0;
    HRESULT hr = comkit::CreateLocalServerInstance(CLSID_TcmCoreService, IID_ITCSBase, base.PutVoid(), &attempts);
    retried += attempts > 1;
    furtherAttempts += attempts - 1;
    const int round = SUCCEEDED(hr) ? AskRounds(base.Get(), 1) : -1;
    if (round != 0) {
      ++failed;
      std::fprintf(stderr, "activation %d failed: 0x%lX, round %d, after %llu ms (%d attempts)\n", i,
                   static_cast<unsigned long>(hr), round, static_cast<unsigned long long>(GetTickCount64() - start),
                   attempts);
    }
  }
  std::printf("[ figures  ] %d activations: %d failed, %d tried again (%d further attempts)\n", count, failed, retried,
              furtherAttempts);
  std::fflush(stdout);
  return failed;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 5 && std::wcscmp(argv[1], L"activate") == 0) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 100000;
    const int failed = Activations(_wtoi(argv[2]), wcstoul(argv[3], nullptr, 0), wcstoul(argv[4], nullptr, 0),
                                   wcstoul(argv[5], nullptr, 0));
    CoUninitialize();
    return failed;
  }
  const bool here = argc > 1 && std::wcscmp(argv[1], L"register-here") == 0;
  const bool registering = here || (argc > 1 && std::wcscmp(argv[1], L"register") == 0);
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 100000;
  int result = 100001;
  {
    comkit::ComPtr<IUnknown> object;
    HRESULT hr = here ? vaultcore::CTcmCoreService::CreateInstance(IID_IUnknown, object.PutVoid())
                      : CoCreateInstance(CLSID_TcmCoreService, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                         object.PutVoid());
    if (SUCCEEDED(hr)) {
      if (registering) {
        comkit::ComPtr<ITCSKeyManage> manage;
        if (object.As(manage) == S_OK)
          result = RegisterKeys(manage.Get(), argc > 2 ? _wtoi(argv[2]) : 0, argc > 3 ? _wtoi(argv[3]) : 10);
      } else {
        comkit::ComPtr<ITCSBase> base;
        if (object.As(base) == S_OK) result = AskRounds(base.Get(), argc > 1 ? _wtoi(argv[1]) : 300);
      }
    }
  }
  CoUninitialize();
  return result;
}
