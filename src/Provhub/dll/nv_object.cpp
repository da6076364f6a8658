/*
 * Implements the NV-area object: defining, releasing, writing and reading one chip NV area, plus
 * its attributes and its usage policy. Each public method runs inside ProviderGuard, fetches the
 * context link, decides who authorises, builds a ProviderRow with DefineRow, WriteRow or ReadRow,
 * adds a policy session through AddSession when one is needed, and runs the row with
 * RunProviderCommand. Before each read or write, ChooseAuthoriser refreshes area_ from the chip
 * through ReadPublicArea. The calls share area_, defined_, the two held PCR composites and the
 * held usage policy. The index must be set before DefineSpace, because it cannot change while
 * defined_ is set.
 */
#include "nv_object.h"

#include <cstring>
#include <optional>

#include "provhub/pcr_composite.h"
#include "provhub/policy.h"
#include "provider_command.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"

namespace provhub {

namespace {

// Attribute flags the attribute methods accept. Index, permissions and data size take subflag 0;
// state and PCR attributes need one of the subflags below.
constexpr uint32_t kAttrIndex = 1;
constexpr uint32_t kAttrPermissions = 2;
constexpr uint32_t kAttrState = 3;
constexpr uint32_t kSubReadStClear = 0x100000;
constexpr uint32_t kSubWriteStClear = 0x200000;
constexpr uint32_t kSubWriteDefine = 0x300000;
constexpr uint32_t kAttrDataSize = 4;
constexpr uint32_t kAttrPcr = 5;
constexpr uint32_t kSubReadSelection = 0x1000000;
constexpr uint32_t kSubReadDigest = 0x2000000;
constexpr uint32_t kSubReadLocality = 0x3000000;
constexpr uint32_t kSubWriteSelection = 0x4000000;
constexpr uint32_t kSubWriteDigest = 0x5000000;
constexpr uint32_t kSubWriteLocality = 0x6000000;
// Object type passed to the context's CreateObject to get a fresh PCR composite in
// GetEmptyPcrInfo.
constexpr uint32_t kTypePcrs = 4;

template <typename I>
HRESULT Ask(ITCSBase& core, comkit::ComPtr<I>& out) {
  // Returns the As result unchanged, so callers test it against S_OK.
  return comkit::ComPtr<ITCSBase>(&core).As(out);
}

// The session of a row and whose policy keys it.
struct RowSession {
  // OwnerEntity() or UnboundEntity(), as chosen by the callers below.
  ApEntity entity;
  // Object whose policy supplies the session's secret: the TCM object for the owner, this NV
  // object for the area. It is not owned here.
  IUnknown* object;
};

// A command's session, if any, added to its row with its authority (which must live as long as
// the row runs).
void AddSession(ProviderRow& row, const std::optional<RowSession>& session, std::optional<PolicyAuthority>& authority,
                const CCoreServiceLink& link) {
  // With no session the row is sent without authorisation and authority stays empty.
  if (!session) return;
  // The authority is built in the caller's optional, so the pointer given to row.Session stays
  // valid until the caller's RunProviderCommand returns.
  authority.emplace(link, session->object);
  row.Session(session->entity, &*authority);
}

// `areaSecret`: the fill that writes the area's secret for the owner session; none, no owner.
ProviderRow DefineRow(const tcm::Bytes& publicData, SessionFillFn areaSecret) {
  ProviderRow c(tcm::TCM_ORD_NV_DefineOrReleaseSpace);
  // The parameters are the raw public data, then the 32-byte area secret. That secret is either
  // produced by the session fill or written as zeros.
  c.Raw(publicData.data(), publicData.size());
  if (areaSecret) {
    c.NewSecret(std::move(areaSecret));
  } else {
    c.Raw(Secret32().data(), kSecretSize);  // no owner: 32 zero bytes
  }
  // publicData is captured by value, so the row does not depend on the argument's lifetime. It is
  // copied again because the call takes a non-const pointer.
  c.Call([publicData](ITCSBase& core, DirectCall& call) -> uint32_t {
    comkit::ComPtr<ITCSNonVolatileStorage> nv;
    if (Ask(core, nv) != S_OK) return TSP_E_INTERNAL_ERROR;
    tcm::Bytes pub = publicData;
    // call.newSecret goes in as the area secret and call.auth[0] as the authorisation.
    return static_cast<uint32_t>(nv->Tcsip_NV_DefineOrReleaseSpace(static_cast<UINT32>(pub.size()), pub.data(),
                                                                   call.newSecret, call.auth[0]));
  });
  return c;
}

ProviderRow WriteRow(bool areaAuth, uint32_t index, uint32_t offset, const uint8_t* data, uint32_t length) {
  ProviderRow c(areaAuth ? tcm::TCM_ORD_NV_WriteValueAuth : tcm::TCM_ORD_NV_WriteValue);
  // A null data pointer yields an empty buffer whatever length says. WriteValue has already
  // rejected a null pointer with a nonzero length.
  const tcm::Bytes bytes(data, data + (data ? length : 0));
  // The row carries the index, the offset and a size-prefixed copy of the data. The lambda
  // captures its own copy, independent of the caller's buffer.
  c.U32(index).U32(offset).Sized(bytes.data(), bytes.size())
      .Call([areaAuth, index, offset, bytes](ITCSBase& core, DirectCall& call) -> uint32_t {
        comkit::ComPtr<ITCSNonVolatileStorage> nv;
        if (Ask(core, nv) != S_OK) return TSP_E_INTERNAL_ERROR;
        tcm::Bytes d = bytes;
        // An empty write passes a null pointer with length 0.
        BYTE* p = d.empty() ? nullptr : d.data();
        const UINT32 n = static_cast<UINT32>(d.size());
        return static_cast<uint32_t>(areaAuth ? nv->Tcsip_NV_WriteValueAuth(index, offset, n, p, call.auth[0])
                                              : nv->Tcsip_NV_WriteValue(index, offset, n, p, call.auth[0]));
      });
  return c;
}

// The answer: BE32 size || data, no more than was asked for.
ProviderRow ReadRow(bool areaAuth, uint32_t index, uint32_t offset, uint32_t length, tcm::Bytes& out) {
  ProviderRow c(areaAuth ? tcm::TCM_ORD_NV_ReadValueAuth : tcm::TCM_ORD_NV_ReadValue);
  c.U32(index).U32(offset).U32(length)
      .Call([areaAuth, index, offset, length](ITCSBase& core, DirectCall& call) -> uint32_t {
        comkit::ComPtr<ITCSNonVolatileStorage> nv;
        if (Ask(core, nv) != S_OK) return TSP_E_INTERNAL_ERROR;
        // n starts as the requested length and is overwritten with the count actually returned.
        UINT32 n = length;
        BYTE* data = nullptr;
        const HRESULT hr = areaAuth ? nv->Tcsip_NV_ReadValueAuth(index, offset, &n, call.auth[0], &data)
                                    : nv->Tcsip_NV_ReadValue(index, offset, &n, call.auth[0], &data);
        // The returned buffer is given to owned before the status check, so every return path
        // after the call passes through it. Its size is 0 when no buffer came back.
        detail::TaskOutput owned;
        owned.data = data;
        owned.size = data ? n : 0;
        if (hr != S_OK) return static_cast<uint32_t>(hr);
        // A nonzero count with no buffer is an internal error rather than being passed on.
        if (n != 0 && !data) return TSP_E_INTERNAL_ERROR;
        // The result is re-encoded as a 32-bit size followed by the data, which is the form the
        // Read step parses.
        call.outputs.sized32(data, n);
        return TSP_SUCCESS;
      })
      .Read([length, &out](tcm::Reader& r, const CommandAnswer&) {
        tcm::Bytes got;
        if (!r.sized32(got) || got.size() > length) return TSP_E_INTERNAL_ERROR;
        out = std::move(got);
        return TSP_SUCCESS;
      });
  return c;
}

}  // namespace

// ---- helpers ---------------------------------------------------------------------------------------

uint32_t CTCPANonVolatileStorage::Link(CCoreServiceLink*& link) const {
  link = linked_.Link();
  return link ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
}

uint32_t CTCPANonVolatileStorage::OwnerAuthorises(const CCoreServiceLink& link, comkit::ComPtr<IUnknown>& tcmObject,
                                                  bool& owner) const {
  // owner starts false and tcmObject starts empty before the context is asked.
  owner = false;
  tcmObject.Reset();
  comkit::ComPtr<ITCPAContext> context;
  if (!link.QueryContext(context)) return TSP_E_INTERNAL_ERROR;
  // A nonzero HRESULT from GetTCMObject is returned as the TSP code. An S_OK with a null object is
  // an internal error.
  if (HRESULT hr = context->GetTCMObject(tcmObject.Put())) return static_cast<uint32_t>(hr);
  if (!tcmObject) return TSP_E_INTERNAL_ERROR;
  // owner is set by IsAuthorizationRequired for the TCM object's usage policy, and its return code
  // is passed through.
  return CCoreServiceLink::IsAuthorizationRequired(tcmObject.Get(), Policy::kTypeUsage, owner);
}

// The chip's NV-index capability (the index big-endian) is what the TCM object's capability
// query for the area sends; the object asks the chip for it directly on its own path.
uint32_t CTCPANonVolatileStorage::ReadPublicArea() {
  CCoreServiceLink* link = nullptr;
  if (uint32_t rc = Link(link)) return rc;
  tcm::Writer sub;
  // The sub-capability is the index as one 32-bit value. For example, index 0x10 is sent as the
  // bytes 00 00 00 10.
  sub.u32(area_.index);
  tcm::Bytes answer;
  const tcm::Bytes subCap = sub.data();
  if (uint32_t rc = RunProviderCommand(
          *link, ChipCapabilityRow(tcm::TCM_CAP_NV_INDEX, subCap.data(), static_cast<uint32_t>(subCap.size()), answer)))
    return rc;
  NvPublic chip;
  // Parsing goes into a local, so area_ is replaced only when the chip's answer parses.
  if (uint32_t rc = ParseNvPublic(answer.data(), answer.size(), area_.index, chip)) return rc;
  area_ = std::move(chip);
  return TSP_SUCCESS;
}

uint32_t CTCPANonVolatileStorage::PcrInfo(ITCPAPcrs* pcrs, tcm::Bytes& out) const {
  out.clear();
  // A null composite means the PCR info of an empty one. GetEmptyPcrInfo calls back here with a
  // non-null composite, so the recursion stops after one level.
  if (!pcrs) return GetEmptyPcrInfo(out);
  comkit::ComPtr<IProvhubPcrsInternal> internal;
  // Only provider composites expose IProvhubPcrsInternal; any other ITCPAPcrs fails here.
  if (FAILED(pcrs->QueryInterface(__uuidof(IProvhubPcrsInternal), internal.PutVoid())) || !internal)
    return TSP_E_INTERNAL_ERROR;
  UINT32 n = 0;
  BYTE* info = nullptr;
  const HRESULT hr = internal->GetPcrStructure(PcrComposite::kSelectorPcrInfo, 0, &n, &info);
  // The structure is copied only on S_OK and the CoTaskMem buffer is freed on every path. An empty
  // result counts as an error.
  if (hr == S_OK && info) out.assign(info, info + n);
  CoTaskMemFree(info);
  if (hr != S_OK) return static_cast<uint32_t>(hr);
  return out.empty() ? TSP_E_INTERNAL_ERROR : TSP_SUCCESS;
}

// A fresh PCR composite made through the context gives the empty PCR info; it is closed again.
uint32_t CTCPANonVolatileStorage::GetEmptyPcrInfo(tcm::Bytes& out) const {
  CCoreServiceLink* link = nullptr;
  comkit::ComPtr<ITCPAContext> context;
  if (Link(link) != TSP_SUCCESS || !link->QueryContext(context)) return TSP_E_INTERNAL_ERROR;
  comkit::ComPtr<IUnknown> created;
  // CreateObject must return S_OK and a non-null object.
  if (context->CreateObject(kTypePcrs, 0, created.Put()) != S_OK || !created) return TSP_E_INTERNAL_ERROR;
  uint32_t rc = TSP_E_INTERNAL_ERROR;
  {
    // The typed pointer is scoped so that its reference is released before CloseObject.
    comkit::ComPtr<ITCPAPcrs> pcrs;
    if (created.As(pcrs) == S_OK) rc = PcrInfo(pcrs.Get(), out);
  }
  // Closing destroys the object whatever references are still held: ours goes with it.
  (void)context->CloseObject(created.Detach());
  return rc;
}

uint32_t CTCPANonVolatileStorage::DefineOrRelease(const CCoreServiceLink& link, IUnknown* ownerObject,
                                                  const tcm::Bytes& pcrInfoRead, const tcm::Bytes& pcrInfoWrite,
                                                  uint32_t dataSize) {
  tcm::Bytes publicData;
  // BuildNvPublic combines the index, both PCR infos, the permissions and the size. A dataSize of
  // 0 makes the command a release.
  if (uint32_t rc = BuildNvPublic(area_.index, pcrInfoRead, pcrInfoWrite, area_.permissions, dataSize, publicData))
    return rc;
  // The area's secret, encrypted for the owner session by the owner's policy routine: 32 zero
  // bytes without a usage policy. A define needs it; a release (size 0), whose secret the chip
  // does not keep, sends zeros when the policy holds none (no holder).
  SessionFillFn areaSecret;
  if (ownerObject) {
    Secret32 readable;
    IUnknown* holder = Self();
    // Only the success of this lookup decides holder; readable itself is not passed on.
    if (!link.GetObjectPolicySecret(Self(), readable, Policy::kTypeUsage)) {
      if (dataSize != 0) return TSP_E_POLICY_NO_SECRET;
      holder = nullptr;
    }
    areaSecret = EncryptedSecretFill(link, ownerObject, holder, 1);
  }
  // Without an owner, areaSecret is empty and DefineRow writes 32 zero bytes.
  ProviderRow row = DefineRow(publicData, std::move(areaSecret));
  std::optional<PolicyAuthority> authority;
  std::optional<RowSession> session;
  // Only an owner gets a session; otherwise the define or release is sent without one.
  if (ownerObject) session = RowSession{OwnerEntity(), ownerObject};
  AddSession(row, session, authority, link);
  return RunProviderCommand(link, row);
}

uint32_t CTCPANonVolatileStorage::ChooseAuthoriser(const CCoreServiceLink& link, Authoriser& who,
                                                   comkit::ComPtr<IUnknown>& tcmObject) {
  // The area's public data is refreshed first; its outcome does not matter here (an index that
  // does not exist yet still gets its command, and the chip's answer).
  (void)ReadPublicArea();
  bool areaNeedsAuth = false;
  // The area's own usage policy is checked first. When that check returns TSP_E_NO_POLICY, the
  // owner's check decides between Owner and None.
  const uint32_t rc = CCoreServiceLink::IsAuthorizationRequired(Self(), Policy::kTypeUsage, areaNeedsAuth);
  if (rc == TSP_E_NO_POLICY) {
    bool owner = false;
    if (uint32_t ownerRc = OwnerAuthorises(link, tcmObject, owner)) return ownerRc;
    who = owner ? Authoriser::Owner : Authoriser::None;
    return TSP_SUCCESS;
  }
  if (rc != TSP_SUCCESS) return rc;
  // A policy that is present but does not require authorisation yields TSP_E_AUTH_REQUIRED.
  if (!areaNeedsAuth) return tcm::TSP_E_AUTH_REQUIRED;
  who = Authoriser::Area;
  return TSP_SUCCESS;
}

// ---- ITCPANonVolatileStorage -----------------------------------------------------------------------

STDMETHODIMP CTCPANonVolatileStorage::DefineSpace(ITCPAPcrs* pPCRsRead, ITCPAPcrs* pPCRsWrite) {
  return ProviderGuard([&] {
    // A second define on the same object fails before the chip is asked. Only a successful
    // ReleaseSpace clears defined_.
    if (defined_) return Result(tcm::TSP_E_NV_AREA_EXIST);
    CCoreServiceLink* link = nullptr;
    if (uint32_t rc = Link(link)) return Result(rc);
    comkit::ComPtr<IUnknown> tcmObject;
    bool owner = false;
    // The owner check decides whether the define carries an owner session; without one,
    // ownerObject is null.
    if (uint32_t rc = OwnerAuthorises(*link, tcmObject, owner)) return Result(rc);
    tcm::Bytes infoRead, infoWrite;
    if (uint32_t rc = PcrInfo(pPCRsRead, infoRead)) return Result(rc);
    if (uint32_t rc = PcrInfo(pPCRsWrite, infoWrite)) return Result(rc);
    // The holds are taken before the chip command but stored only after it succeeds. A failed
    // define therefore keeps the previous composites, and the local holds are given back at scope
    // exit.
    HeldObject heldRead, heldWrite;
    if ((pPCRsRead && !heldRead.Take(pPCRsRead)) || (pPCRsWrite && !heldWrite.Take(pPCRsWrite)))
      return Result(TSP_E_INTERNAL_ERROR);
    // The size sent is area_.dataSize, either as set through SetAttribUint32 or as last read from
    // the chip.
    if (uint32_t rc = DefineOrRelease(*link, owner ? tcmObject.Get() : nullptr, infoRead, infoWrite, area_.dataSize))
      return Result(rc);
    // Only a define the chip accepted changes the object.
    pcrsRead_ = std::move(heldRead);
    pcrsWrite_ = std::move(heldWrite);
    defined_ = true;
    return S_OK;
  });
}

STDMETHODIMP CTCPANonVolatileStorage::ReleaseSpace() {
  return ProviderGuard([&] {
    CCoreServiceLink* link = nullptr;
    if (uint32_t rc = Link(link)) return Result(rc);
    comkit::ComPtr<IUnknown> tcmObject;
    bool owner = false;
    if (uint32_t rc = OwnerAuthorises(*link, tcmObject, owner)) return Result(rc);
    // A release always needs owner authorisation; no release is sent without a session.
    if (!owner) return Result(tcm::TSP_E_AUTH_REQUIRED);
    tcm::Bytes infoRead, infoWrite;
    // Both PCR infos come from empty composites, and size 0 marks the command as a release.
    if (uint32_t rc = GetEmptyPcrInfo(infoRead)) return Result(rc);
    if (uint32_t rc = GetEmptyPcrInfo(infoWrite)) return Result(rc);
    if (uint32_t rc = DefineOrRelease(*link, tcmObject.Get(), infoRead, infoWrite, 0)) return Result(rc);
    // The composites held from the define are let go only after the chip accepted the release.
    pcrsRead_.Reset();
    pcrsWrite_.Reset();
    defined_ = false;
    return S_OK;
  });
}

STDMETHODIMP CTCPANonVolatileStorage::WriteValue(UINT32 ulOffset, UINT32 ulDataLength, BYTE* rgbData) {
  return ProviderGuard([&] {
    // A null buffer is allowed only with length 0.
    if (!rgbData && ulDataLength != 0) return Result(TSP_E_BAD_PARAMETER);
    // The chip bounds the access by the area's true size; the size attribute is the caller's.
    if (!NvRangeAllowed(ulOffset, ulDataLength)) return Result(tcm::TSP_E_NV_RANGE);
    CCoreServiceLink* link = nullptr;
    if (uint32_t rc = Link(link)) return Result(rc);
    Authoriser who = Authoriser::None;
    comkit::ComPtr<IUnknown> tcmObject;
    if (uint32_t rc = ChooseAuthoriser(*link, who, tcmObject)) return Result(rc);
    ProviderRow row = WriteRow(who == Authoriser::Area, area_.index, ulOffset, rgbData, ulDataLength);
    std::optional<RowSession> session;
    // Area authorisation uses an unbound session keyed by this object's policy. Owner
    // authorisation uses an owner session keyed by the TCM object. None sends no session.
    if (who == Authoriser::Area) session = RowSession{UnboundEntity(), Self()};
    if (who == Authoriser::Owner) session = RowSession{OwnerEntity(), tcmObject.Get()};
    std::optional<PolicyAuthority> authority;
    AddSession(row, session, authority, *link);
    const uint32_t rc = RunProviderCommand(*link, row);
    // defined_ follows the chip's answer to every access, failed or not.
    defined_ = NvDefinedAfterAccess(rc);
    return Result(rc);
  });
}

STDMETHODIMP CTCPANonVolatileStorage::ReadValue(UINT32 ulOffset, UINT32* pulDataLength, BYTE** prgbData) {
  return ProviderGuard([&] {
    // *pulDataLength is the requested length on input and the returned length on output. A null
    // prgbData is allowed only when that length is 0.
    if (!pulDataLength || (!prgbData && *pulDataLength != 0)) return Result(TSP_E_BAD_PARAMETER);
    if (!NvRangeAllowed(ulOffset, *pulDataLength)) return Result(tcm::TSP_E_NV_RANGE);
    CCoreServiceLink* link = nullptr;
    if (uint32_t rc = Link(link)) return Result(rc);
    Authoriser who = Authoriser::None;
    comkit::ComPtr<IUnknown> tcmObject;
    if (uint32_t rc = ChooseAuthoriser(*link, who, tcmObject)) return Result(rc);
    tcm::Bytes data;
    // data is filled by the row's Read step while RunProviderCommand runs.
    ProviderRow row = ReadRow(who == Authoriser::Area, area_.index, ulOffset, *pulDataLength, data);
    std::optional<RowSession> session;
    if (who == Authoriser::Area) session = RowSession{UnboundEntity(), Self()};
    if (who == Authoriser::Owner) session = RowSession{OwnerEntity(), tcmObject.Get()};
    std::optional<PolicyAuthority> authority;
    AddSession(row, session, authority, *link);
    const uint32_t rc = RunProviderCommand(*link, row);
    defined_ = NvDefinedAfterAccess(rc);
    if (rc != TSP_SUCCESS) return Result(rc);
    // Without a buffer (a read of length 0) only the size is handed out.
    if (prgbData) {
      *prgbData = nullptr;
      // HandOut passes on a non-empty result. For an empty one, *prgbData stays null and the
      // length becomes 0.
      if (!data.empty()) return HandOut(data.data(), data.size(), pulDataLength, prgbData);
    }
    *pulDataLength = static_cast<UINT32>(data.size());
    return S_OK;
  });
}

// ---- ITCPAAttrib ------------------------------------------------------------------------------------

STDMETHODIMP CTCPANonVolatileStorage::SetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib) {
  return ProviderGuard([&] {
    // The flag is checked before the subflag, so a call with both wrong reports the flag.
    if (attribFlag != kAttrIndex && attribFlag != kAttrPermissions && attribFlag != kAttrDataSize)
      return Result(TSP_E_INVALID_ATTRIB_FLAG);
    if (subFlag != 0) return Result(TSP_E_INVALID_ATTRIB_SUBFLAG);
    switch (attribFlag) {
      case kAttrIndex:
        // The index cannot change while the area is defined. Permissions and size are stored
        // without any check.
        if (defined_) return Result(tcm::TSP_E_NV_AREA_EXIST);
        area_.index = ulAttrib;
        break;
      case kAttrPermissions:
        area_.permissions = ulAttrib;
        break;
      default:
        area_.dataSize = ulAttrib;
        break;
    }
    return S_OK;
  });
}

STDMETHODIMP CTCPANonVolatileStorage::GetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib) {
  return ProviderGuard([&] {
    if (!pulAttrib) return Result(TSP_E_BAD_PARAMETER);
    // The index is answered from the object without asking the chip, since it is the key the query
    // uses.
    if (attribFlag == kAttrIndex) {
      if (subFlag != 0) return Result(TSP_E_INVALID_ATTRIB_SUBFLAG);
      *pulAttrib = area_.index;
      return S_OK;
    }
    // Every other read asks the chip first.
    if (uint32_t rc = ReadPublicArea()) return Result(rc);
    // Each flag and subflag pair maps to a field of the just-refreshed area_. For example,
    // kAttrState with kSubWriteStClear returns area_.writeStClear.
    struct Row {
      uint32_t flag, subFlag, value;
    };
    const Row rows[] = {
        {kAttrPermissions, 0, area_.permissions},
        {kAttrState, kSubReadStClear, area_.readStClear},
        {kAttrState, kSubWriteStClear, area_.writeStClear},
        {kAttrState, kSubWriteDefine, area_.writeDefine},
        {kAttrDataSize, 0, area_.dataSize},
        {kAttrPcr, kSubReadLocality, area_.read.localityAtRelease},
        {kAttrPcr, kSubWriteLocality, area_.write.localityAtRelease},
    };
    // A matching flag with no matching subflag gives TSP_E_INVALID_ATTRIB_SUBFLAG; for example,
    // kAttrState with subflag 0. A flag found in no row gives TSP_E_INVALID_ATTRIB_FLAG.
    bool flagKnown = false;
    for (const Row& r : rows) {
      if (r.flag != attribFlag) continue;
      flagKnown = true;
      if (r.subFlag != subFlag) continue;
      *pulAttrib = r.value;
      return S_OK;
    }
    return Result(flagKnown ? TSP_E_INVALID_ATTRIB_SUBFLAG : TSP_E_INVALID_ATTRIB_FLAG);
  });
}

// Every call returns TSP_E_NOTIMPL, as ChangeAuth does below.
STDMETHODIMP CTCPANonVolatileStorage::SetAttribData(UINT32, UINT32, UINT32, BYTE*) { return Result(TSP_E_NOTIMPL); }

STDMETHODIMP CTCPANonVolatileStorage::GetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttribDataSize,
                                                    BYTE** prgbAttribData) {
  return ProviderGuard([&] {
    ClearOut(pulAttribDataSize, prgbAttribData);
    if (!pulAttribDataSize || !prgbAttribData) return Result(TSP_E_BAD_PARAMETER);
    // The chip is asked before the flag is checked, so a chip failure is reported even for an
    // unknown flag.
    if (uint32_t rc = ReadPublicArea()) return Result(rc);
    if (attribFlag != kAttrPcr) return Result(TSP_E_INVALID_ATTRIB_FLAG);
    // A selection is returned as a 16-bit host-order byte count followed by its bytes. On a
    // little-endian host, a 3-byte selection becomes 5 bytes starting 03 00.
    auto selection = [](const tcm::Bytes& s) {
      const uint16_t size = static_cast<uint16_t>(s.size());
      tcm::Bytes out(sizeof size);
      std::memcpy(out.data(), &size, sizeof size);  // host byte order
      out.insert(out.end(), s.begin(), s.end());
      return out;
    };
    tcm::Bytes out;
    switch (subFlag) {
      case kSubReadSelection:
        out = selection(area_.read.releaseSelection);
        break;
      // Digests are returned as raw bytes with no size prefix.
      case kSubReadDigest:
        out.assign(area_.read.digestAtRelease.begin(), area_.read.digestAtRelease.end());
        break;
      case kSubWriteSelection:
        out = selection(area_.write.releaseSelection);
        break;
      case kSubWriteDigest:
        out.assign(area_.write.digestAtRelease.begin(), area_.write.digestAtRelease.end());
        break;
      default:
        return Result(TSP_E_INVALID_ATTRIB_SUBFLAG);
    }
    return HandOut(out.data(), out.size(), pulAttribDataSize, prgbAttribData);
  });
}

// ---- ITCPAAuth and the policy holder ---------------------------------------------------------------

STDMETHODIMP CTCPANonVolatileStorage::GetPolicyObject(UINT32 PolicyType, ITCPAPolicy** ppPolicyObject) {
  return ProviderGuard([&] {
    if (!ppPolicyObject) return Result(TSP_E_BAD_PARAMETER);
    *ppPolicyObject = nullptr;
    // An NV area never has a migration policy; any type other than usage is a bad parameter.
    if (PolicyType == Policy::kTypeMigration) return Result(TSP_E_NO_POLICY);
    if (PolicyType != Policy::kTypeUsage) return Result(TSP_E_BAD_PARAMETER);
    // Having no usage policy yet is not an error: S_OK with *ppPolicyObject left null.
    if (!usagePolicy_) return S_OK;
    comkit::ComPtr<ITCPAPolicy> policy;
    if (usagePolicy_.As(IID_ITCPAPolicy, policy) != S_OK) return Result(TSP_E_INTERNAL_ERROR);
    *ppPolicyObject = policy.Detach();
    return S_OK;
  });
}

STDMETHODIMP CTCPANonVolatileStorage::ChangeAuth(IUnknown*, ITCPAPolicy*) { return Result(TSP_E_NOTIMPL); }

STDMETHODIMP CTCPANonVolatileStorage::SetPolicy(UINT32 policyType, ITCPAPolicy* policy) {
  return ProviderGuard([&] {
    // Only a non-null usage policy can be set; anything else is reported as TSP_E_INTERNAL_ERROR.
    if (policyType != Policy::kTypeUsage || !policy) return Result(TSP_E_INTERNAL_ERROR);
    HeldObject held;
    // A policy that is not a provider object fails Take, and the current policy stays.
    if (!held.Take(policy)) return Result(TSP_E_INTERNAL_ERROR);
    usagePolicy_ = std::move(held);  // the previous policy is let go
    return S_OK;
  });
}

}  // namespace provhub
