// The TCM object itself: its attributes, its policies, the status flags it reads and the
// capability query with its mapping of the provider's numbering onto the chip's.
#include <cstring>

#include "provhub/policy.h"
#include "tcm_object.h"
#include "vaultcore/taskmem.h"

namespace provhub {

namespace {

constexpr uint32_t kAttrCollateCallback = 1;
constexpr uint32_t kAttrActivateCallback = 2;
constexpr uint32_t kAttrCredential = 3;
constexpr uint32_t kSubCredential = 4;
// Three 4-byte fields: address, application data, algorithm.
constexpr uint32_t kCallbackRecordSize = 12;

constexpr uint32_t kPolicyOwner = 1;
constexpr uint32_t kPolicyMigration = 2;

// Flag 1 maps to the first record and flag 2 to the second. Any other flag gives null, which the
// attribute methods take as "not a callback attribute".
TcmCallbackRecord* CallbackOf(std::array<TcmCallbackRecord, 2>& records, uint32_t flag) {
  if (flag == kAttrCollateCallback) return &records[0];
  if (flag == kAttrActivateCallback) return &records[1];
  return nullptr;
}

// ---- the capability mapping ------------------------------------------------------------------------

constexpr uint32_t kAreaFlags = 18;
// This area's sub-capability is translated through kProperties.
constexpr uint32_t kAreaProperty = 19;
// ReadFlags sends these as BE32 under area 18; for example, 0x108 goes out as 00 00 01 08.
constexpr uint32_t kSubPermanentFlags = 0x108;
constexpr uint32_t kSubVolatileFlags = 0x109;
// 17 + 7 = 24 bytes; kStatusBytes indexes 0 through 23 of their concatenation.
constexpr size_t kPermanentFlagBytes = 17;
constexpr size_t kVolatileFlagBytes = 7;

// How a provider area's sub-capability reaches the chip.
enum class SubForm {
  AsGiven,     // the caller's bytes unchanged
  None,        // nothing is sent
  Be32,        // the caller's 32-bit value (host order, exactly 4 bytes) as BE32
  Be16,        // the caller's 16-bit value (exactly 2 bytes) as BE16
  Property,    // area 19: the property mapped by kProperties, as BE32
};
struct AreaMapping {
  uint32_t providerArea;
  uint32_t chipArea;
  SubForm form;
};
// Provider areas 16 to 28 each name a chip area; for example, area 27 goes to chip area 21 with a
// 2-byte sub-capability. Areas not listed pass through unchanged.
constexpr AreaMapping kAreas[] = {
    {16, 1, SubForm::Be32},  {17, 2, SubForm::Be32},  {18, 4, SubForm::AsGiven}, {19, 5, SubForm::Property},
    {20, 6, SubForm::None},  {21, 26, SubForm::None}, {22, 13, SubForm::None},   {23, 17, SubForm::Be32},
    {24, 16, SubForm::None}, {25, 9, SubForm::None},  {26, 20, SubForm::Be32},   {27, 21, SubForm::Be16},
    {28, 23, SubForm::Be32},
};

// Area 19: the provider's property numbers and the chip's.
struct PropertyMapping {
  uint32_t provider;
  uint32_t chip;
};
// For example, provider property 16 is sent as chip property 0x101, that is 00 00 01 01.
constexpr PropertyMapping kProperties[] = {
    {16, 0x101}, {18, 0x103}, {19, 0x104}, {22, 0x111}, {24, 0x110}, {25, 0x10A}, {26, 0x10D}, {27, 0x10B},
    {28, 0x10E}, {29, 0x11D}, {30, 0x11E}, {31, 0x112}, {32, 0x113}, {36, 0x10C}, {37, 0x10F}, {38, 0x122},
    {39, 0x107}, {40, 0x115}, {41, 0x116}, {42, 0x11B}, {44, 0x120}, {45, 0x123}, {46, 0x124},
};

// Linear search over the table; an area not listed gives null.
const AreaMapping* FindArea(uint32_t area) {
  for (const AreaMapping& m : kAreas)
    if (m.providerArea == area) return &m;
  return nullptr;
}

const PropertyMapping* FindProperty(uint32_t property) {
  for (const PropertyMapping& m : kProperties)
    if (m.provider == property) return &m;
  return nullptr;
}

tcm::Bytes Be32Bytes(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// The chip's area and sub-capability for a provider query; TSP_E_BAD_PARAMETER for a
// sub-capability of the wrong size where the mapping reads a number.
uint32_t MapCapability(uint32_t area, uint32_t subSize, const uint8_t* sub, uint32_t& chipArea, tcm::Bytes& chipSub) {
  const AreaMapping* m = FindArea(area);
  // An unlisted area keeps both its number and its sub-capability bytes.
  chipArea = m ? m->chipArea : area;
  const SubForm form = m ? m->form : SubForm::AsGiven;
  switch (form) {
    case SubForm::AsGiven:
      chipSub.assign(sub, sub + subSize);
      return TSP_SUCCESS;
    case SubForm::None:
      chipSub.clear();
      return TSP_SUCCESS;
    case SubForm::Be16: {
      if (subSize != 2) return TSP_E_BAD_PARAMETER;
      uint16_t v = 0;
      // The host-order value is read by memcpy, then written high byte first. On a little-endian
      // host, bytes 02 01 hold 0x0102 and go out as 01 02.
      std::memcpy(&v, sub, 2);
      chipSub = {uint8_t(v >> 8), uint8_t(v)};
      return TSP_SUCCESS;
    }
    case SubForm::Be32:
    case SubForm::Property: {
      // Property sub-capabilities must also be exactly 4 bytes, even when unmapped.
      if (subSize != 4) return TSP_E_BAD_PARAMETER;
      uint32_t v = 0;
      std::memcpy(&v, sub, 4);
      if (form == SubForm::Property) {
        const PropertyMapping* p = FindProperty(v);
        if (!p) {  // unmapped properties travel as the caller gave them
          chipSub.assign(sub, sub + subSize);
          return TSP_SUCCESS;
        }
        v = p->chip;
      }
      chipSub = Be32Bytes(v);
      return TSP_SUCCESS;
    }
  }
  // Reached only for a form value outside the enum.
  return TSP_E_BAD_PARAMETER;
}

// GetStatus: the byte of the 24 flag bytes each status flag reads.
struct StatusByte {
  uint32_t flag;
  uint32_t byte;
};
// Bytes 0 to 16 are permanent flags and 17 to 23 volatile. For example, flag 2 reads byte 20, the
// fourth volatile byte. Flags not listed are rejected by GetStatus.
constexpr StatusByte kStatusBytes[] = {
    {1, 6},   {2, 20},  {3, 2},   {4, 4},   {6, 3},   {7, 5},   {9, 7},   {10, 8},  {11, 9},  {12, 22}, {13, 21},
    {15, 10}, {16, 4},  {17, 19}, {19, 11}, {20, 12}, {24, 13}, {26, 14}, {27, 15}, {28, 16}, {30, 23},
};

}  // namespace

CTCPATcm::~CTCPATcm() = default;

uint32_t CTCPATcm::Run(const ProviderRow& row) {
  if (!Link()) return TSP_E_INTERNAL_ERROR;
  return RunProviderCommand(*Link(), row);
}

uint32_t CTCPATcm::OwnerAuthRequired(bool& required) {
  // Asks about policy type 1 on this very object.
  return CCoreServiceLink::IsAuthorizationRequired(Self(), kPolicyOwner, required);
}

// ---- ITCPAAttrib ------------------------------------------------------------------------------------

STDMETHODIMP CTCPATcm::SetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib) {
  return ProviderGuard([&] {
    TcmCallbackRecord* record = CallbackOf(callbacks_, attribFlag);
    if (!record) return Result(TSP_E_INVALID_ATTRIB_FLAG);
    // Sets the address and stores subFlag as application data; the algorithm field keeps its old
    // value.
    record->address = ulAttrib;
    record->appData = subFlag;
    return S_OK;
  });
}

STDMETHODIMP CTCPATcm::GetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib) {
  return ProviderGuard([&] {
    TcmCallbackRecord* record = CallbackOf(callbacks_, attribFlag);
    if (!record) return Result(TSP_E_INVALID_ATTRIB_FLAG);
    if (!pulAttrib) return Result(TSP_E_BAD_PARAMETER);
    // The subflag must equal the stored application data. After SetAttribUint32(1, 7, x),
    // GetAttribUint32(1, 7) returns x, while subflag 8 fails with TSP_E_INVALID_ATTRIB_SUBFLAG.
    if (subFlag != record->appData) return Result(TSP_E_INVALID_ATTRIB_SUBFLAG);
    *pulAttrib = record->address;
    return S_OK;
  });
}

STDMETHODIMP CTCPATcm::SetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttribDataSize,
                                     BYTE* rgbAttribData) {
  return ProviderGuard([&] {
    if (TcmCallbackRecord* record = CallbackOf(callbacks_, attribFlag)) {
      // Size 0 zeroes the whole record, which means no callback.
      if (ulAttribDataSize == 0) {
        *record = TcmCallbackRecord{};
        return S_OK;
      }
      if (ulAttribDataSize != kCallbackRecordSize || !rgbAttribData) return Result(TSP_E_BAD_PARAMETER);
      // The three fields are copied in host byte order at offsets 0, 4 and 8; GetAttribData writes
      // them back the same way.
      std::memcpy(&record->address, rgbAttribData, 4);
      std::memcpy(&record->appData, rgbAttribData + 4, 4);
      std::memcpy(&record->algorithm, rgbAttribData + 8, 4);
      return S_OK;
    }
    // Outside the callback attributes, only attribute 3 with subflag 4 is accepted.
    if (attribFlag != kAttrCredential || subFlag != kSubCredential) return Result(TSP_E_INVALID_ATTRIB_FLAG);
    if (ulAttribDataSize == 0 || !rgbAttribData) return Result(TSP_E_BAD_PARAMETER);
    // Replaces any credential stored earlier.
    credential_.assign(rgbAttribData, rgbAttribData + ulAttribDataSize);
    return S_OK;
  });
}

STDMETHODIMP CTCPATcm::GetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttribDataSize,
                                     BYTE** prgbAttribData) {
  return ProviderGuard([&] {
    ClearOut(pulAttribDataSize, prgbAttribData);
    const TcmCallbackRecord* record = CallbackOf(callbacks_, attribFlag);
    // Callback attributes accept any subflag here; the credential needs subflag 4.
    if (!record && (attribFlag != kAttrCredential || subFlag != kSubCredential))
      return Result(TSP_E_INVALID_ATTRIB_FLAG);
    if (!pulAttribDataSize || !prgbAttribData) return Result(TSP_E_BAD_PARAMETER);
    if (record) {
      // A zero address reports size 0, even when the other two fields are set.
      if (record->address == 0) return S_OK;  // no callback: size 0, no buffer
      uint8_t bytes[kCallbackRecordSize];
      std::memcpy(bytes, &record->address, 4);
      std::memcpy(bytes + 4, &record->appData, 4);
      std::memcpy(bytes + 8, &record->algorithm, 4);
      return HandOut(bytes, sizeof bytes, pulAttribDataSize, prgbAttribData);
    }
    // A credential that was never set gives S_OK with size 0 and no buffer.
    if (credential_.empty()) return S_OK;
    return HandOut(credential_.data(), credential_.size(), pulAttribDataSize, prgbAttribData);
  });
}

// ---- policies -------------------------------------------------------------------------------------

STDMETHODIMP CTCPATcm::GetPolicyObject(UINT32 PolicyType, ITCPAPolicy** ppPolicyObject) {
  return ProviderGuard([&] {
    if (!ppPolicyObject) return Result(TSP_E_BAD_PARAMETER);
    *ppPolicyObject = nullptr;
    // The migration type always reports TSP_E_NO_POLICY; any type other than 1 or 2 is a bad
    // parameter.
    if (PolicyType == kPolicyMigration) return Result(TSP_E_NO_POLICY);
    if (PolicyType != kPolicyOwner) return Result(TSP_E_BAD_PARAMETER);
    // With no owner policy held, the call succeeds and leaves the output null.
    if (!ownerPolicy_) return S_OK;
    comkit::ComPtr<ITCPAPolicy> policy;
    if (ownerPolicy_.As(IID_ITCPAPolicy, policy) != S_OK) return Result(TSP_E_INTERNAL_ERROR);
    *ppPolicyObject = policy.Detach();
    return S_OK;
  });
}

STDMETHODIMP CTCPATcm::SetPolicy(UINT32 policyType, ITCPAPolicy* policy) {
  return ProviderGuard([&] {
    // Any other type, or a null policy, reports TSP_E_INTERNAL_ERROR rather than a bad parameter.
    if (policyType != kPolicyOwner || !policy) return Result(TSP_E_INTERNAL_ERROR);
    HeldObject held;
    if (!held.Take(policy)) return Result(TSP_E_INTERNAL_ERROR);
    ownerPolicy_ = std::move(held);  // the previous owner policy is let go
    return S_OK;
  });
}

// ---- capabilities -----------------------------------------------------------------------------------

uint32_t CTCPATcm::QueryCapability(uint32_t area, uint32_t subSize, const uint8_t* sub, tcm::Bytes& answer) {
  answer.clear();
  if (subSize != 0 && !sub) return TSP_E_BAD_PARAMETER;
  // The parameters (area, size, sub-capability) must fit the transport's parameter buffer; the
  // same limit holds on the direct path, so that a query never depends on the path.
  if (subSize > kMaxWrappedParams - 8) return TSP_E_BAD_PARAMETER;
  uint32_t chipArea = 0;
  tcm::Bytes chipSub;
  // The size limit above applies to the caller's bytes. Mapping never lengthens them: Be32 forms
  // stay 4 bytes and None sends nothing.
  if (uint32_t rc = MapCapability(area, subSize, sub, chipArea, chipSub)) return rc;
  // On success, answer holds the chip's reply bytes.
  return Run(ChipCapabilityRow(chipArea, chipSub.data(), static_cast<uint32_t>(chipSub.size()), answer));
}

uint32_t CTCPATcm::ReadFlags(tcm::Bytes& flags) {
  flags.clear();
  tcm::Bytes permanent, volatileFlags;
  const tcm::Bytes p = Be32Bytes(kSubPermanentFlags), v = Be32Bytes(kSubVolatileFlags);
  // Both queries go through area 18, whose AsGiven mapping sends the BE32 sub-capability to chip
  // area 4.
  if (uint32_t rc = QueryCapability(kAreaFlags, 4, p.data(), permanent)) return rc;
  if (uint32_t rc = QueryCapability(kAreaFlags, 4, v.data(), volatileFlags)) return rc;
  // The sizes must be exactly 17 and 7, so a successful read always gives the 24 bytes that
  // GetStatus indexes into.
  if (permanent.size() != kPermanentFlagBytes || volatileFlags.size() != kVolatileFlagBytes)
    return TSP_E_INTERNAL_ERROR;
  flags = permanent;
  flags.insert(flags.end(), volatileFlags.begin(), volatileFlags.end());
  return TSP_SUCCESS;
}

STDMETHODIMP CTCPATcm::GetCapability(UINT32 CapArea, UINT32 ulSubCapLength, BYTE* rgbSubCap,
                                     UINT32* pulRespDataLength, BYTE** prgbRespData) {
  return ProviderGuard([&] {
    ClearOut(pulRespDataLength, prgbRespData);
    if (!pulRespDataLength || !prgbRespData || (ulSubCapLength != 0 && !rgbSubCap))
      return Result(TSP_E_BAD_PARAMETER);
    tcm::Bytes answer;
    // For area 18 the caller's sub-capability is ignored, and the reply is always the 24
    // concatenated flag bytes.
    const uint32_t rc = CapArea == kAreaFlags ? ReadFlags(answer)
                                               : QueryCapability(CapArea, ulSubCapLength, rgbSubCap, answer);
    if (rc != TSP_SUCCESS) return Result(rc);
    // An empty reply succeeds with size 0 and no buffer.
    if (answer.empty()) return S_OK;
    return HandOut(answer.data(), answer.size(), pulRespDataLength, prgbRespData);
  });
}

STDMETHODIMP CTCPATcm::GetStatus(UINT32 statusFlag, BOOL* pfTcmState) {
  return ProviderGuard([&] {
    if (!pfTcmState) return Result(TSP_E_BAD_PARAMETER);
    tcm::Bytes flags;
    // Every call reads both flag sets fresh from the chip. An unlisted flag therefore fails only
    // after both queries.
    if (uint32_t rc = ReadFlags(flags)) return Result(rc);
    for (const StatusByte& s : kStatusBytes) {
      if (s.flag != statusFlag) continue;
      *pfTcmState = flags[s.byte];
      return S_OK;
    }
    return Result(TSP_E_BAD_PARAMETER);
  });
}

}  // namespace provhub
