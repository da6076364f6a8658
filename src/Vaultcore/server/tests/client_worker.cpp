// One of many concurrent clients: activates the core service, runs `count` rounds of random
// numbers and capability questions through the proxies and checks every answer. Exit code 0
// when every answer was right, else the number of the first wrong round + 1.
#include <windows.h>
#include <objbase.h>

#include <cstdlib>
#include <cstring>

#include "Vaultcore.h"
#include "comkit/com_ptr.h"

int wmain(int argc, wchar_t** argv) {
  const int count = argc > 1 ? _wtoi(argv[1]) : 300;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 100000;
  int result = 0;
  {
    comkit::ComPtr<ITCSBase> base;
    HRESULT hr = CoCreateInstance(CLSID_TcmCoreService, nullptr, CLSCTX_LOCAL_SERVER, IID_ITCSBase, base.PutVoid());
    if (FAILED(hr)) {
      result = 100001;
    }
    for (int i = 0; base && i < count && result == 0; ++i) {
      UINT32 n = 16 + (i % 17);
      const UINT32 asked = n;
      BYTE* random = nullptr;
      if (base->Tcsip_GetRandom(&n, &random) != 0 || n != asked || !random) result = i + 1;
      CoTaskMemFree(random);
      UINT32 size = 0;
      BYTE* resp = nullptr;
      UINT32 value = 259;
      if (result == 0 && (base->Tcs_GetCapability(5, 4, reinterpret_cast<BYTE*>(&value), &size, &resp) != 0 ||
                          size != 6 || std::memcmp(resp, "KOLVA.", 6) != 0))
        result = i + 1;
      CoTaskMemFree(resp);
    }
  }
  CoUninitialize();
  return result;
}
