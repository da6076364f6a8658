// The context's answers: its attribute table and the provider's capability table.
#include <cstring>
#include <vector>

#include "context_object.h"
#include "provhub/policy.h"

namespace provhub {

namespace {

// ---- attributes ----------------------------------------------------------------------------------

constexpr uint32_t kAttrSilentMode = 1;
constexpr uint32_t kAttrMachineName = 2;
constexpr uint32_t kAttrVersionMode = 3;
constexpr uint32_t kAttrTransport = 4;
constexpr uint32_t kAttrConnectionVersion = 5;
// Taken from Policy so the context and the policies it configures use the same flag and sub-flag
// numbers.
constexpr uint32_t kAttrSecretHashMode = Policy::kAttrSecretHashMode;
constexpr uint32_t kSubTransportControl = 8;
constexpr uint32_t kSubTransportAttributes = 16;
constexpr uint32_t kSubSecretHashMode = Policy::kSubSecretHashMode;

// ---- capabilities ----------------------------------------------------------------------------------

constexpr uint32_t kCapAlgorithm = 16;
constexpr uint32_t kCapVersion = 17;
constexpr uint32_t kCapPersistentStorage = 18;
constexpr uint32_t kCapManufacturer = 19;
constexpr uint32_t kCapSymmetricAlgorithm = 20;
constexpr uint32_t kCapReturnValue = 21;

// Compared as 4-byte host-order numbers; any other question to the algorithm area is judged by its
// first byte only.
constexpr uint32_t kSubAlgorithmDefault = 0xFF000001;
constexpr uint32_t kSubAlgorithmKeyLength = 0xFF000002;
constexpr uint32_t kSubManufacturerText = 0x102;
constexpr uint32_t kSubManufacturerId = 0x103;
constexpr uint32_t kProviderVersion = 0x010C0101;  // host order: bytes 01 01 0C 01
constexpr uint8_t kSupportedAlgorithms[] = {10, 11, 12, 13, 7};
constexpr uint32_t kAlgorithmSms4 = 12;

// One provider answer: a result code, the bytes, and how many of them the length reports (the
// manufacturer text carries its terminating zero character after the reported length).
struct Answer {
  // Anything but TSP_SUCCESS makes GetCapability return this code and ignore the bytes.
  uint32_t rc = TSP_SUCCESS;
  std::vector<uint8_t> bytes;
  // Equals bytes.size() except for the manufacturer text: for a text of k wide characters bytes
  // holds 2k+2 and this 2k.
  size_t reported = 0;
};

// No bytes and a reported length of 0.
Answer Fail(uint32_t rc) {
  Answer a;
  a.rc = rc;
  return a;
}
Answer Bytes(const void* p, size_t n) {
  Answer a;
  a.bytes.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  a.reported = n;
  return a;
}
// The number's own 4 bytes in host order: on a little-endian host 256 goes out as 00 01 00 00.
Answer U32(uint32_t v) { return Bytes(&v, sizeof v); }
// Always exactly one byte, 1 or 0.
Answer Flag(bool v) {
  const uint8_t b = v ? 1 : 0;
  return Bytes(&b, 1);
}

// A 4-byte sub-capability as a host-order number.
bool SubU32(uint32_t length, const uint8_t* sub, uint32_t& value) {
  // Any other length, including 0, reads nothing, so a null question of length 0 is never touched
  // here.
  if (length != 4) return false;
  std::memcpy(&value, sub, 4);
  return true;
}

// The two named sub-capabilities are tried first, then an empty question is refused, then the
// first byte is looked up: a 1-byte question {12} answers byte 1, the 4-byte number
// kSubAlgorithmKeyLength answers U32(256).
Answer Algorithm(uint32_t length, const uint8_t* sub) {
  uint32_t v = 0;
  if (SubU32(length, sub, v) && v == kSubAlgorithmDefault) return U32(11);
  if (SubU32(length, sub, v) && v == kSubAlgorithmKeyLength) return U32(256);
  // An empty question names no algorithm: refused rather than read past its end.
  if (length == 0) return Fail(TSP_E_BAD_PARAMETER);
  bool supported = false;
  // No early exit: every entry is compared and the flag stays set once any matches.
  for (uint8_t id : kSupportedAlgorithms) supported = supported || sub[0] == id;
  return Flag(supported);
}

// The question is ignored; any length, even with a null pointer, gets the same 4 bytes.
Answer Version(uint32_t, const uint8_t*) { return U32(kProviderVersion); }

Answer PersistentStorage(uint32_t, const uint8_t*) { return Flag(true); }

// Needs exactly 4 bytes (else TSP_E_BAD_PARAMETER); an unknown 4-byte value gives
// TSP_E_INVALID_ATTRIB_SUBFLAG.
Answer Manufacturer(uint32_t length, const uint8_t* sub) {
  uint32_t v = 0;
  if (!SubU32(length, sub, v)) return Fail(TSP_E_BAD_PARAMETER);
  if (v == kSubManufacturerText) {
    static const wchar_t kText[] = L"KOLVA DESIGN CO.";
    Answer a = Bytes(kText, sizeof kText);  // with the terminating zero character
    // The caller's length covers the characters only, while the buffer still ends in the zero
    // character for readers that scan to it.
    a.reported = sizeof kText - sizeof(wchar_t);
    return a;
  }
  // Six bytes of the literal, without its terminating zero.
  if (v == kSubManufacturerId) return Bytes("KOLVA.", 6);
  return Fail(TSP_E_INVALID_ATTRIB_SUBFLAG);
}

Answer SymmetricAlgorithm(uint32_t length, const uint8_t* sub) {
  uint32_t v = 0;
  // A wrong length here answers TSP_E_INVALID_ATTRIB_SUBFLAG, not the TSP_E_BAD_PARAMETER that
  // Manufacturer gives.
  if (!SubU32(length, sub, v)) return Fail(TSP_E_INVALID_ATTRIB_SUBFLAG);
  return Flag(v == kAlgorithmSms4);
}

Answer ReturnValue(uint32_t length, const uint8_t* sub) {
  uint32_t v = 0;
  // Only the 4-byte number 1 is accepted, and its answer is always byte 1.
  if (!SubU32(length, sub, v) || v != 1) return Fail(TSP_E_BAD_PARAMETER);
  return Flag(true);
}

struct ProviderArea {
  uint32_t area;
  Answer (*answer)(uint32_t length, const uint8_t* sub);
};
// Searched in order by GetCapability; an area neither listed here nor between 1 and 5 answers
// TSP_E_INVALID_ATTRIB_FLAG.
constexpr ProviderArea kProviderAreas[] = {
    {kCapAlgorithm, Algorithm},
    {kCapVersion, Version},
    {kCapPersistentStorage, PersistentStorage},
    {kCapManufacturer, Manufacturer},
    {kCapSymmetricAlgorithm, SymmetricAlgorithm},
    {kCapReturnValue, ReturnValue},
};

// These areas go to the core service unchanged; the provider's own table starts at 16, so the two
// ranges never overlap.
bool IsCoreArea(uint32_t area) { return area >= 1 && area <= 5; }

}  // namespace

// ---- ITCPAAttrib ------------------------------------------------------------------------------------

STDMETHODIMP CTCPAContext::SetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib) {
  return ProviderGuard([&] {
    switch (attribFlag) {
      case kAttrSilentMode:
        // Only bit 0 is kept: 3 stores 1, 2 stores 0.
        silentMode_ = ulAttrib & 1;
        return S_OK;
      case kAttrTransport:
        // SetTransportControl refuses values above 1, while the attributes are stored as given.
        if (subFlag == kSubTransportControl) return Result(SetTransportControl(ulAttrib));
        if (subFlag == kSubTransportAttributes) {
          transport_.SetAttributes(ulAttrib);
          return S_OK;
        }
        return Result(TSP_E_INVALID_ATTRIB_SUBFLAG);
      case kAttrSecretHashMode:
        if (subFlag != kSubSecretHashMode) return Result(TSP_E_INVALID_ATTRIB_SUBFLAG);
        if (ulAttrib > 1) return Result(TSP_E_INVALID_ATTRIB_DATA);
        // Policies the context creates afterwards are given this value in CreateDefaultPolicies
        // and SetUpObject.
        secretHashMode_ = ulAttrib;
        return S_OK;
      default:  // 2 (data), 3 and 5 (read only) and unknown flags
        return Result(TSP_E_INVALID_ATTRIB_FLAG);
    }
  });
}

STDMETHODIMP CTCPAContext::GetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib) {
  return ProviderGuard([&] {
    if (!pulAttrib) return Result(TSP_E_BAD_PARAMETER);
    switch (attribFlag) {
      case kAttrSilentMode:
        *pulAttrib = silentMode_;
        return S_OK;
      // Read-only attributes that always read 0.
      case kAttrVersionMode:
      case kAttrConnectionVersion:
        *pulAttrib = 0;
        return S_OK;
      case kAttrTransport:
        if (subFlag == kSubTransportControl) {
          *pulAttrib = transport_.Control();
          return S_OK;
        }
        if (subFlag == kSubTransportAttributes) {
          *pulAttrib = transport_.Attributes();
          return S_OK;
        }
        return Result(TSP_E_INVALID_ATTRIB_SUBFLAG);
      case kAttrSecretHashMode:
        if (subFlag != kSubSecretHashMode) return Result(TSP_E_INVALID_ATTRIB_SUBFLAG);
        *pulAttrib = secretHashMode_;
        return S_OK;
      default:
        return Result(TSP_E_INVALID_ATTRIB_FLAG);
    }
  });
}

// Always TSP_E_NOTIMPL, whatever the arguments.
STDMETHODIMP CTCPAContext::SetAttribData(UINT32, UINT32, UINT32, BYTE*) { return Result(TSP_E_NOTIMPL); }

// Flag 2: the host name's ANSI characters followed by zero bytes, in twice the character count
// plus 2 bytes.
STDMETHODIMP CTCPAContext::GetAttribData(UINT32 attribFlag, UINT32, UINT32* pulAttribDataSize, BYTE** prgbAttribData) {
  return ProviderGuard([&] {
    // Cleared first, so every failure leaves a length of 0 and a null buffer, even when only one
    // of the pair was null.
    ClearOut(pulAttribDataSize, prgbAttribData);
    if (!pulAttribDataSize || !prgbAttribData) return Result(TSP_E_BAD_PARAMETER);
    if (attribFlag != kAttrMachineName) return Result(TSP_E_INVALID_ATTRIB_FLAG);
    std::vector<uint8_t> bytes(hostName_.size() * 2 + 2, 0);
    std::memcpy(bytes.data(), hostName_.data(), hostName_.size());
    return HandOut(bytes.data(), bytes.size(), pulAttribDataSize, prgbAttribData);
  });
}

// ---- GetCapability ------------------------------------------------------------------------------

HRESULT CTCPAContext::CoreCapability(UINT32 area, UINT32 subLength, BYTE* sub, UINT32* respLength, BYTE** resp) {
  // Also the answer after a failed Connect, which Disconnect leaves without a core service.
  if (!core_) return Result(TSP_E_NO_CONNECTION);
  UINT32 n = 0;
  BYTE* bytes = nullptr;
  const HRESULT hr = core_->Tcs_GetCapability(area, subLength, sub, &n, &bytes);
  if (hr != S_OK) {
    // Any buffer the core service returned with a failure is freed here; the caller's outputs stay
    // cleared from GetCapability.
    CoTaskMemFree(bytes);
    return hr;
  }
  // A length of 0 with a null buffer passes as an empty answer.
  if (n != 0 && !bytes) return Result(TSP_E_INTERNAL_ERROR);  // an answer without its bytes
  *respLength = n;
  *resp = bytes;
  return S_OK;
}

STDMETHODIMP CTCPAContext::GetCapability(UINT32 ulCapArea, UINT32 ulSubCapLength, BYTE* rgbSubCap,
                                         UINT32* pulRespDataLength, BYTE** prgbRespData) {
  return ProviderGuard([&] {
    ClearOut(pulRespDataLength, prgbRespData);
    // A null question is allowed only with length 0.
    if (!pulRespDataLength || !prgbRespData || (ulSubCapLength != 0 && !rgbSubCap)) return Result(TSP_E_BAD_PARAMETER);
    if (IsCoreArea(ulCapArea))
      return CoreCapability(ulCapArea, ulSubCapLength, rgbSubCap, pulRespDataLength, prgbRespData);
    for (const ProviderArea& a : kProviderAreas) {
      if (a.area != ulCapArea) continue;
      const Answer answer = a.answer(ulSubCapLength, rgbSubCap);
      if (answer.rc != TSP_SUCCESS) return Result(answer.rc);
      // HandOut gives S_OK, which is 0, on success, so any other result is returned with the
      // outputs already cleared.
      if (HRESULT hr = HandOut(answer.bytes.data(), answer.bytes.size(), pulRespDataLength, prgbRespData)) return hr;
      *pulRespDataLength = static_cast<UINT32>(answer.reported);
      return S_OK;
    }
    return Result(TSP_E_INVALID_ATTRIB_FLAG);
  });
}

}  // namespace provhub
