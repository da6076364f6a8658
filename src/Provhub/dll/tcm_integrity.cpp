// The TCM object's integrity methods: PCR extend (with its event in the core service's log), read
// and reset, Quote and Quote2 with a key, and the event log read back.
#include <objbase.h>

#include <cstring>

#include "alg/sm3.h"
#include "tcm/ordinals.h"
#include "tcm_object.h"
#include "vaultcore/taskmem.h"

namespace provhub {

namespace {

constexpr uint32_t kMaxExtendIndex = 23;
constexpr size_t kPcrSize = 32;
constexpr uint32_t kPolicyUsage = 1;

// Big-endian 32-bit encoding used for the hashed PCR index and event type; for example, index 5
// becomes 00 00 01 05? No: index 5 becomes 00 00 00 05, and index 0x108 becomes 00 00 01 08.
tcm::Bytes Be32Bytes(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// The composite's selection in wire form (BE16 size || selection).
uint32_t SelectionOf(IUnknown* composite, tcm::Bytes& selection) {
  // Emptied first, so every failure below leaves the selection empty.
  selection.clear();
  comkit::ComPtr<IProvhubPcrsInternal> pcrs;
  // A null composite, or one that does not answer for IProvhubPcrsInternal, fails with
  // TSP_E_INTERNAL_ERROR.
  if (!composite || FAILED(composite->QueryInterface(__uuidof(IProvhubPcrsInternal), pcrs.PutVoid())) || !pcrs)
    return TSP_E_INTERNAL_ERROR;
  UINT32 n = 0;
  BYTE* p = nullptr;
  const HRESULT hr = pcrs->GetPcrSelection(&n, &p);
  // Bytes are kept only when the call returned S_OK with a buffer. The buffer is released on the
  // next line either way, and CoTaskMemFree accepts null.
  selection.assign(p, p + (hr == S_OK && p ? n : 0));
  CoTaskMemFree(p);
  // Any HRESULT other than S_OK, including success codes such as S_FALSE, is passed on as the
  // return code itself.
  return hr == S_OK ? TSP_SUCCESS : static_cast<uint32_t>(hr);
}

// The length of the PCR data at the reader's position: a composite (BE16 selection size,
// selection, BE32 value size, values) or, for Quote2, a PCR information record (tag, two
// localities, two sized selections, two digests). 0 when the bytes do not hold one.
size_t MeasurePcrData(uint32_t ordinal, tcm::Reader r) {
  // The reader is taken by value, so measuring moves only this copy. The caller's reader still
  // stands at the start of the PCR data and then reads exactly the measured count.
  const size_t before = r.remaining();
  tcm::Bytes skip;
  bool ok = false;
  if (ordinal == tcm::TCM_ORD_Quote) {
    // For example, a 3-byte selection with 64 bytes of values measures 2 + 3 + 4 + 64 = 73 bytes.
    ok = r.sized16(skip) && r.sized32(skip);
  } else {
    uint16_t tag = 0;
    uint8_t locality = 0;
    // The 64 skipped bytes are the record's two 32-byte digests.
    ok = r.u16(tag) && r.u8(locality) && r.u8(locality) && r.sized16(skip) && r.sized16(skip) && r.skip(64);
  }
  // Truncated bytes measure 0, which SendQuote treats as a failed read.
  return ok ? before - r.remaining() : 0;
}

}  // namespace

// ---- PCRs ---------------------------------------------------------------------------------------------

STDMETHODIMP CTCPATcm::PcrExtend(UINT32 ulPCRIndex, UINT32 ulPcrDataLength, BYTE* pbPcrData, TSM_PCR_EVENT* pEvent,
                                 UINT32* pulPcrValueLength, BYTE** ppbPcrValue) {
  return ProviderGuard([&] {
    // Indices 0 through 23 are accepted; 24 and above fail before any output is touched.
    if (ulPCRIndex > kMaxExtendIndex) return Result(TSP_E_BAD_PARAMETER);
    if (!pulPcrValueLength || !ppbPcrValue) return Result(TSP_E_BAD_PARAMETER);
    // Outputs are cleared before any later failure, so the caller never sees a stale value.
    ClearOut(pulPcrValueLength, ppbPcrValue);
    tcm::Bytes digest(kPcrSize);
    if (pEvent) {
      // Empty data or event bytes may come with a null pointer; any non-zero length needs its
      // buffer.
      if ((ulPcrDataLength != 0 && !pbPcrData) || (pEvent->ulEventLength != 0 && !pEvent->rgbEvent))
        return Result(TSP_E_BAD_PARAMETER);
      // A missing or wrongly sized value buffer is replaced by a fresh 32-byte task-memory block;
      // an existing 32-byte buffer is reused.
      if (!pEvent->rgbPcrValue || pEvent->ulPcrValueLength != kPcrSize) {
        BYTE* fresh = static_cast<BYTE*>(CoTaskMemAlloc(kPcrSize));
        if (!fresh) return Result(TSP_E_OUTOFMEMORY);
        pEvent->rgbPcrValue = fresh;  // the caller's with the event
        pEvent->ulPcrValueLength = kPcrSize;
      }
      pEvent->versionInfo = TSM_VERSION{0, 1, 0, 0};
      pEvent->ulPcrIndex = ulPCRIndex;
      // SM3(BE32 index || data || BE32 event type || event bytes)
      SM3_CTX ctx;
      sm3_init(&ctx);
      const tcm::Bytes index = Be32Bytes(ulPCRIndex), type = Be32Bytes(pEvent->eventType);
      sm3_update(&ctx, index.data(), index.size());
      // Empty data and empty event bytes are simply left out of the hash.
      if (ulPcrDataLength) sm3_update(&ctx, pbPcrData, ulPcrDataLength);
      sm3_update(&ctx, type.data(), type.size());
      if (pEvent->ulEventLength) sm3_update(&ctx, pEvent->rgbEvent, pEvent->ulEventLength);
      sm3_final(&ctx, digest.data());
      // The event records the measured digest, not the resulting PCR value that ppbPcrValue
      // receives.
      std::memcpy(pEvent->rgbPcrValue, digest.data(), kPcrSize);
    } else {
      // Without an event, the caller's data is itself the digest and must be exactly 32 bytes.
      if (ulPcrDataLength != kPcrSize || !pbPcrData) return Result(TSP_E_BAD_PARAMETER);
      digest.assign(pbPcrData, pbPcrData + kPcrSize);
    }

    tcm::Bytes value;
    // On the transport path the parameters are the BE32 index followed by the 32-byte digest. Call
    // serves the direct path and writes the new PCR value as the 32 bytes that Read takes.
    ProviderRow c(tcm::TCM_ORD_Extend);
    c.U32(ulPCRIndex).Raw(digest.data(), digest.size())
        .Call([ulPCRIndex, digest](ITCSBase& core, DirectCall& call) -> uint32_t {
          auto integrity = CoreInterface<ITCSIntegrity>(core);
          if (!integrity) return TSP_E_INTERNAL_ERROR;
          TCM_DIGEST in{}, out{};
          std::memcpy(in.digest, digest.data(), kPcrSize);
          const HRESULT hr = integrity->Tcsip_Extend(ulPCRIndex, in, &out);
          if (hr != S_OK) return static_cast<uint32_t>(hr);
          call.outputs.bytes(out.digest, kPcrSize);
          return TSP_SUCCESS;
        })
        .Read([&value](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
          // An answer shorter than 32 bytes makes the command fail with TSP_E_INTERNAL_ERROR.
          return r.bytes(value, kPcrSize) ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
        });
    if (uint32_t rc = Run(c)) return Result(rc);
    // The value is handed out before logging. If logging then fails, the PCR is already extended
    // and the caller already holds its new value.
    if (HRESULT hr = HandOut(value.data(), value.size(), pulPcrValueLength, ppbPcrValue)) return hr;
    if (!pEvent) return S_OK;
    comkit::ComPtr<ITCSBase> core;
    comkit::ComPtr<ITCSEventManager> events;
    // Logging needs the core service's ITCSEventManager. Without a link or that interface, the
    // method fails after the extend has already happened.
    if (!Link() || !Link()->QueryCoreServiceBase(core) || core.As(events) != S_OK)
      return Result(TSP_E_INTERNAL_ERROR);
    UINT32 number = 0;
    // The number the log assigns is discarded; the method returns the logging HRESULT.
    return events->Tcs_LogPcrEvent(*pEvent, &number);
  });
}

STDMETHODIMP CTCPATcm::PcrRead(UINT32 ulPCRIndex, UINT32* pulPcrValueLength, BYTE** ppbPcrValue) {
  return ProviderGuard([&] {
    ClearOut(pulPcrValueLength, ppbPcrValue);
    if (!pulPcrValueLength || !ppbPcrValue) return Result(TSP_E_BAD_PARAMETER);
    tcm::Bytes value;
    // Only the BE32 index is sent. No range check is made here, so the chip judges the index.
    ProviderRow c(tcm::TCM_ORD_PcrRead);
    c.U32(ulPCRIndex)
        .Call([ulPCRIndex](ITCSBase& core, DirectCall& call) -> uint32_t {
          auto integrity = CoreInterface<ITCSIntegrity>(core);
          if (!integrity) return TSP_E_INTERNAL_ERROR;
          TCM_DIGEST out{};
          const HRESULT hr = integrity->Tcsip_PcrRead(ulPCRIndex, &out);
          if (hr != S_OK) return static_cast<uint32_t>(hr);
          call.outputs.bytes(out.digest, kPcrSize);
          return TSP_SUCCESS;
        })
        .Read([&value](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
          return r.bytes(value, kPcrSize) ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
        });
    if (uint32_t rc = Run(c)) return Result(rc);
    return HandOut(value.data(), value.size(), pulPcrValueLength, ppbPcrValue);
  });
}

STDMETHODIMP CTCPATcm::PcrReset(IUnknown* pPcrComposite) {
  return ProviderGuard([&] {
    if (!pPcrComposite) return Result(TSP_E_BAD_PARAMETER);
    tcm::Bytes selection;
    if (uint32_t rc = SelectionOf(pPcrComposite, selection)) return Result(rc);
    ProviderRow c(tcm::TCM_ORD_PcrReset);
    // The wire-form selection is the reset's whole parameter block.
    c.Raw(selection.data(), selection.size()).Call([selection](ITCSBase& core, DirectCall&) -> uint32_t {
      auto chip = CoreInterface<ITCSTcm>(core);
      if (!chip) return TSP_E_INTERNAL_ERROR;
      // A value capture is const inside a non-mutable lambda, so this copy supplies the non-const
      // pointer that Tcsip_PcrReset takes.
      tcm::Bytes s = selection;
      return static_cast<uint32_t>(chip->Tcsip_PcrReset(static_cast<UINT32>(s.size()), s.data()));
    });
    return Result(Run(c));
  });
}

// ---- Quote and Quote2 ------------------------------------------------------------------------------

// Quote and Quote2 send the same bytes on both paths: key handle, anti-replay, selection (Quote2's
// transport form carries no extra byte after the selection).
uint32_t CTCPATcm::SendQuote(uint32_t ordinal, IUnknown* key, IUnknown* composite, TSM_VALIDATION* validation) {
  // On these early failures, and on any failure before Run, the validation record is left
  // untouched.
  if (!key || !composite || !validation) return TSP_E_BAD_PARAMETER;
  if (!Link()) return TSP_E_INTERNAL_ERROR;
  ProviderRow c(ordinal);
  // The key is added first, so its handle is c.keys()[0], which the session below uses.
  if (uint32_t rc = AddKeyObject(c, key)) return rc;
  bool required = false;
  // Whether the key's usage policy demands a session decides which branch runs below.
  if (uint32_t rc = CCoreServiceLink::IsAuthorizationRequired(key, kPolicyUsage, required)) return rc;
  tcm::Bytes selection;
  if (uint32_t rc = SelectionOf(composite, selection)) return rc;
  // The anti-replay value is the SM3 hash of the external data. Null external data hashes the
  // empty input, so the nonce is always 32 bytes.
  tcm::Bytes antiReplay(32);
  sm3_hash(validation->rgbExternalData, validation->rgbExternalData ? validation->ulExternalDataLength : 0,
           antiReplay.data());

  tcm::Bytes data, signature;
  c.Raw(antiReplay.data(), antiReplay.size()).Raw(selection.data(), selection.size())
      .Call([ordinal, antiReplay, selection](ITCSBase& core, DirectCall& call) -> uint32_t {
        auto integrity = CoreInterface<ITCSIntegrity>(core);
        if (!integrity) return TSP_E_INTERNAL_ERROR;
        TCM_NONCE nonce{};
        std::memcpy(nonce.nonce, antiReplay.data(), sizeof nonce.nonce);
        // The same const-capture reason as in PcrReset.
        tcm::Bytes s = selection;
        detail::TaskOutput pcrData, sig;
        const HRESULT hr =
            ordinal == tcm::TCM_ORD_Quote
                ? integrity->Tcsip_Quote(call.keys[0], nonce, UINT32(s.size()), s.data(), call.auth[0], &pcrData.size,
                                         &pcrData.data, &sig.size, &sig.data)
                : integrity->Tcsip_Quote2(call.keys[0], nonce, UINT32(s.size()), s.data(), call.auth[0],
                                          &pcrData.size, &pcrData.data, &sig.size, &sig.data);
        if (hr != S_OK) return static_cast<uint32_t>(hr);
        // The direct path writes the PCR data raw, then the signature with a BE32 size, the layout
        // Read parses. Null buffers count as empty.
        call.outputs.bytes(pcrData.data, pcrData.data ? pcrData.size : 0).sized32(sig.data, sig.data ? sig.size : 0);
        return TSP_SUCCESS;
      })
      .Read([&, ordinal](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
        // The PCR data carries no overall length, so it is measured before it is read.
        const size_t n = MeasurePcrData(ordinal, r);
        if (n == 0 || !r.bytes(data, n) || !r.sized32(signature)) return TSP_E_INTERNAL_ERROR;
        return TSP_SUCCESS;
      });
  uint32_t rc = TSP_SUCCESS;
  if (required) {
    uint32_t handle = c.keys()[0];
    PolicyAuthority keyAuthority(*Link(), key);
    // The session holds keyAuthority by address, and that object ends with this block. Run
    // therefore has to stay inside the block.
    c.Session(KeyEntity(handle), &keyAuthority);
    rc = Run(c);
  } else {
    rc = Run(c);
  }
  // Data and signature reach the validation record only when the command succeeded.
  if (rc == TSP_SUCCESS) rc = HandOutValidation(validation, data, signature);
  if (rc != TSP_SUCCESS) {
    // A failure once the command was sent leaves the record without data or signature.
    validation->rgbData = nullptr;
    validation->ulDataLength = 0;
    validation->rgbValidationData = nullptr;
    validation->ulValidationDataLength = 0;
  }
  return rc;
}

STDMETHODIMP CTCPATcm::Quote(IUnknown* pIdentKey, IUnknown* pPcrComposite, TSM_VALIDATION* pValidationData) {
  // Quote and Quote2 differ only in the ordinal. It picks the core call on the direct path and the
  // PCR-data layout that is read back.
  return ProviderGuard([&] { return Result(SendQuote(tcm::TCM_ORD_Quote, pIdentKey, pPcrComposite, pValidationData)); });
}

STDMETHODIMP CTCPATcm::Quote2(IUnknown* pIdentKey, IUnknown* pPcrComposite, TSM_VALIDATION* pValidationData) {
  return ProviderGuard(
      [&] { return Result(SendQuote(tcm::TCM_ORD_Quote2, pIdentKey, pPcrComposite, pValidationData)); });
}

// ---- the event log ---------------------------------------------------------------------------------

namespace {

// Fails with TSP_E_INTERNAL_ERROR for a null link or a core service without ITCSEventManager.
uint32_t EventManager(const CCoreServiceLink* link, comkit::ComPtr<ITCSEventManager>& events) {
  comkit::ComPtr<ITCSBase> core;
  if (!link || !link->QueryCoreServiceBase(core) || core.As(events) != S_OK) return TSP_E_INTERNAL_ERROR;
  return TSP_SUCCESS;
}

}  // namespace

STDMETHODIMP CTCPATcm::GetEvent(UINT32 ulPCRIndex, UINT32 ulEventNumber, TSM_PCR_EVENT* pPcrEvent) {
  return ProviderGuard([&] {
    comkit::ComPtr<ITCSEventManager> events;
    // The link is checked before the output pointer, so a missing link reports an internal error
    // even when pPcrEvent is null.
    if (uint32_t rc = EventManager(Link(), events)) return Result(rc);
    if (!pPcrEvent) return Result(TSP_E_BAD_PARAMETER);
    // The core service takes the number by pointer and may rewrite it; the rewritten value is not
    // used.
    UINT32 number = ulEventNumber;
    TSM_PCR_EVENT* event = nullptr;
    const HRESULT hr = events->Tcs_GetPcrEvent(ulPCRIndex, &number, &event);
    if (hr != S_OK) {
      // Anything the core service returned is released even on failure.
      CoTaskMemFree(event);
      return hr;
    }
    // An S_OK answer without an event is treated as an internal error.
    if (!event) return Result(TSP_E_INTERNAL_ERROR);
    *pPcrEvent = *event;  // its two byte strings now belong to the caller
    // Only the outer record is freed; its byte-string pointers were copied into the caller's
    // record.
    CoTaskMemFree(event);
    return S_OK;
  });
}

STDMETHODIMP CTCPATcm::GetEvents(UINT32 ulPCRIndex, UINT32 ulStartNumber, UINT32* pulEventNumber,
                                 TSM_PCR_EVENT** prgPcrEvents) {
  return ProviderGuard([&] {
    comkit::ComPtr<ITCSEventManager> events;
    if (uint32_t rc = EventManager(Link(), events)) return Result(rc);
    // The caller's count and array pointers go straight to the core service, which fills them from
    // ulStartNumber onward.
    return events->Tcs_GetPcrEventByPcr(ulPCRIndex, ulStartNumber, pulEventNumber, prgPcrEvents);
  });
}

STDMETHODIMP CTCPATcm::GetEventLog(UINT32* pulEventNumber, TSM_PCR_EVENT** prgPcrEvents) {
  return ProviderGuard([&] {
    // Unlike GetEvent, the output pointers are checked before the link is sought.
    if (!pulEventNumber || !prgPcrEvents) return Result(TSP_E_BAD_PARAMETER);
    comkit::ComPtr<ITCSEventManager> events;
    if (uint32_t rc = EventManager(Link(), events)) return Result(rc);
    return events->Tcs_GetPcrEventLog(pulEventNumber, prgPcrEvents);
  });
}

}  // namespace provhub
