#include "vaultcore/core_service.h"

#include <oleauto.h>

#include <atomic>
#include <cstring>

#include "comkit/com_error.h"
#include "comkit/task_mem.h"
#include "tcm/ordinals.h"
#include "tcm/tddl.h"

namespace vaultcore {

using comkit::Guard;
using comkit::TaskMem;

namespace {

constexpr HRESULT kException = tcm::TCS_E_BAD_PARAMETER;
constexpr uint32_t kStackVersion = 0x010C0101;
constexpr uint32_t kMaxStirBytes = 255;

uint32_t LinkedTransmitData(const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t* capacity) {
  return Tddli_TransmitData(const_cast<uint8_t*>(command), length, answer, capacity);
}

// Hands `data` to the caller in new task memory: 0 or TCS_E_OUTOFMEMORY (outputs untouched).
uint32_t HandOut(const void* data, size_t size, UINT32* outSize, BYTE** out) {
  TaskMem m;
  if (!m.CopyFrom(data, size)) return tcm::TCS_E_OUTOFMEMORY;
  *outSize = static_cast<UINT32>(size);
  *out = m.Detach();
  return 0;
}

uint32_t HandOutU32(uint32_t value, UINT32* outSize, BYTE** out) { return HandOut(&value, sizeof value, outSize, out); }

// The answers of the manufacturer area.
constexpr wchar_t kManufacturerName[] = L"KOLVA DESIGN CO.";
constexpr char kManufacturerShortName[] = "KOLVA.";

uint32_t ReadSubCapU32(UINT32 subCapSize, const BYTE* subCap, uint32_t& value) {
  if (subCapSize != 4 || !subCap) return tcm::TCS_E_BAD_PARAMETER;
  std::memcpy(&value, subCap, 4);  // host order, as the caller gives it
  return 0;
}

bool IsSupportedAlgorithm(uint8_t id) { return id == 7 || id == 10 || id == 11 || id == 12 || id == 13; }

// Each client object owns the keys its calls load; ids are never given twice in the process.
KeyOwner NewKeyOwner() {
  static std::atomic<KeyOwner> next{kNoOwner + 1};
  return next++;
}

}  // namespace

TransmitFn LinkedTransmit() { return &LinkedTransmitData; }

ProcessStores::ProcessStores() : keyCache(LinkedTransmit()), engine(LinkedTransmit(), keyCache) {
  keyCache.SetClearHook([this] { uuidLoads.Clear(); });
}

ProcessStores& Stores() {
  static ProcessStores stores;
  return stores;
}

// ---- creation -----------------------------------------------------------------------------------

CTcmCoreService::CTcmCoreService()
    : keyOwner_(NewKeyOwner()),
      config_(ReadServiceConfig()),
      keyStore_(std::make_unique<MachineKeyStore>(config_.registrationFile)) {
  keyStore_->EnsureExists();  // a failure shows in the methods that read the file
  ProcessStores& stores = Stores();
  {
    auto lock = stores.keyCache.LockForCall();
    if (stores.firstObject) {
      ClearPcrEventLog();
      stores.keyCache.Clear();  // also empties the UUID load records
      stores.firstObject = false;
    }
    stores.keyCache.SetLimit(config_.loadedKey);
  }
  // Every new client object reopens the process-wide device handle.
  Tddli_Close();
  Tddli_Open();
  keyDbEvent_ = OpenEventA(EVENT_ALL_ACCESS, FALSE, "TCSKeyDBEventHandle");
  if (!keyDbEvent_) keyDbEvent_ = CreateEventA(nullptr, FALSE, TRUE, "TCSKeyDBEventHandle");
}

// The client has released the object, or COM has run it down after the client's process ended:
// the keys it loaded leave the chip.
CTcmCoreService::~CTcmCoreService() {
  try {
    KeyCache& cache = Stores().keyCache;
    auto lock = cache.LockForCall();
    size_t flushed = 0;
    cache.ReleaseOwner(keyOwner_, flushed);
  } catch (...) {
  }
  if (keyDbEvent_) CloseHandle(keyDbEvent_);
  if (typeInfo_) typeInfo_->Release();
}

void* CTcmCoreService::QueryAlias(REFIID riid) {
  return riid == IID_IDispatch ? static_cast<ITcmCoreService*>(this) : nullptr;
}

// ---- IDispatch ------------------------------------------------------------------------------------

HRESULT CTcmCoreService::TypeInfo(ITypeInfo** info) {
  if (!typeInfo_) {
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadRegTypeLib(LIBID_VaultcoreLib, 1, 0, 0, &lib);
    if (FAILED(hr)) return hr;
    hr = lib->GetTypeInfoOfGuid(IID_ITcmCoreService, &typeInfo_);
    lib->Release();
    if (FAILED(hr)) return hr;
  }
  typeInfo_->AddRef();
  *info = typeInfo_;
  return S_OK;
}

STDMETHODIMP CTcmCoreService::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

STDMETHODIMP CTcmCoreService::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  return TypeInfo(info);
}

STDMETHODIMP CTcmCoreService::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  ITypeInfo* info = nullptr;
  HRESULT hr = TypeInfo(&info);
  if (FAILED(hr)) return hr;
  hr = DispGetIDsOfNames(info, names, count, ids);
  info->Release();
  return hr;
}

STDMETHODIMP CTcmCoreService::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* excep, UINT* argErr) {
  ITypeInfo* info = nullptr;
  HRESULT hr = TypeInfo(&info);
  if (FAILED(hr)) return hr;
  hr = DispInvoke(static_cast<ITcmCoreService*>(this), info, id, flags, params, result, excep, argErr);
  info->Release();
  return hr;
}

// ---- ITCSBase -----------------------------------------------------------------------------------------

STDMETHODIMP CTcmCoreService::Tcs_GetCapability(UINT32 capArea, UINT32 subCapSize, BYTE* subCap, UINT32* respSize,
                                                BYTE** resp) {
  return Guard(kException, [&]() -> HRESULT {
    if (!respSize || !resp) return tcm::TCS_E_BAD_PARAMETER;
    uint32_t value = 0;
    switch (capArea) {
      case 1: {  // algorithms
        if (subCapSize == 4 && subCap) {
          std::memcpy(&value, subCap, 4);
          if (value == 0xFF000001) return HandOutU32(11, respSize, resp);
          if (value == 0xFF000002) return HandOutU32(256, respSize, resp);
        }
        // An empty question names no algorithm: refused rather than read past its end.
        if (subCapSize == 0 || !subCap) return tcm::TCS_E_BAD_PARAMETER;
        const uint8_t yes = IsSupportedAlgorithm(subCap[0]) ? 1 : 0;
        return HandOut(&yes, 1, respSize, resp);
      }
      case 2:  // stack version
        return HandOutU32(kStackVersion, respSize, resp);
      case 3: {  // caches: a key cache (256), no authorisation-session cache (257)
        uint32_t rc = ReadSubCapU32(subCapSize, subCap, value);
        if (rc) return rc;
        if (value != 256 && value != 257) return tcm::TCS_E_BAD_PARAMETER;
        const uint8_t kept = value == 256 ? 1 : 0;
        return HandOut(&kept, 1, respSize, resp);
      }
      case 4: {  // persistent storage
        const uint8_t yes = 1;
        return HandOut(&yes, 1, respSize, resp);
      }
      case 5: {  // manufacturer
        uint32_t rc = ReadSubCapU32(subCapSize, subCap, value);
        if (rc) return rc;
        if (value == 258) {
          // 32 bytes of text (the buffer also holds the terminating zero)
          TaskMem m;
          if (!m.CopyFrom(kManufacturerName, sizeof kManufacturerName)) return tcm::TCS_E_OUTOFMEMORY;
          *respSize = static_cast<UINT32>(sizeof kManufacturerName - sizeof(wchar_t));
          *resp = m.Detach();
          return 0;
        }
        if (value == 259) return HandOut(kManufacturerShortName, 6, respSize, resp);
        return tcm::TCS_E_INVALID_SUBCAP;
      }
      default:
        return tcm::TCS_E_BAD_PARAMETER;
    }
  });
}

STDMETHODIMP CTcmCoreService::Tcsip_GetRandom(UINT32* bytesRequested, BYTE** randomBytes) {
  return Guard(kException, [&]() -> HRESULT {
    if (!bytesRequested || !randomBytes) return tcm::TCS_E_BAD_PARAMETER;
    CommandChannel channel(LinkedTransmit());
    TcmRequest request(tcm::TCM_ORD_GetRandom);
    request.params().u32(*bytesRequested);
    TcmAnswer answer;
    uint32_t rc = channel.Run(request, answer);
    if (rc) return rc;
    tcm::Reader results = answer.Results();
    tcm::Bytes data;
    if (!results.sized32(data)) return tcm::TCS_E_COMM_FAILURE;
    *bytesRequested = static_cast<UINT32>(data.size());
    TaskMem m;
    if (!m.CopyFrom(data.data(), data.size())) return tcm::TCS_E_OUTOFMEMORY;
    *randomBytes = m.Detach();
    return 0;
  });
}

STDMETHODIMP CTcmCoreService::Tcsip_StirRandom(UINT32 InDataSize, BYTE* InData) {
  return Guard(kException, [&]() -> HRESULT {
    if (InDataSize > kMaxStirBytes || (InDataSize && !InData)) return tcm::TCS_E_BAD_PARAMETER;
    CommandChannel channel(LinkedTransmit());
    TcmRequest request(tcm::TCM_ORD_StirRandom);
    request.params().sized32(InData, InDataSize);
    TcmAnswer answer;
    return channel.Run(request, answer);
  });
}

// Buffers this service hands out are marshalled to the client and freed there (the stub frees
// the service's copy); a pointer arriving here names memory of another process, or the stub's
// own copy of one byte, and must not be freed. So the call is accepted and does nothing.
STDMETHODIMP CTcmCoreService::Tcs_FreeMemory(BYTE*) { return 0; }

}  // namespace vaultcore
