// The TCM object's remaining chip services: random numbers, the self test, the monotonic counter,
// the tick counter and command auditing.
#include <objbase.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "alg/random.h"
#include "alg/sm3.h"
#include "random_blocks.h"
#include "tcm/ordinals.h"
#include "tcm_object.h"

namespace provhub {

namespace {

// Seed length and generator block size in bytes. Expand rounds every request up to a whole number
// of these blocks, and GetRandom refuses any chip answer shorter than this.
constexpr size_t kSeedSize = 20;
// On the transport path each GetRandom asks the chip for exactly this many bytes, which is one
// seed's worth, whatever length the caller requested.
constexpr uint32_t kTransportRandomCount = 20;
// The entropy StirRandom takes: the transport form lays its parameters out in 400 bytes (BE32
// size || data), and the same limit holds on the direct path.
constexpr uint32_t kMaxStirEntropy = 396;
// Wire form of a counter value: 2-byte tag, 4-byte label and 4-byte counter, which is the layout
// ParseCounter checks and reads.
constexpr size_t kCounterValueSize = 10;
// ReadCurrentTicks accepts an answer only if it is exactly this long. The parse after it reads, in
// order, a 2-byte tag, 8-byte ticks, a 2-byte rate and the nonce.
constexpr size_t kCurrentTicksSize = 44;
// Size of each digest field read from an audit answer: the audit digest, and in the signed form
// the ordinal digest too.
constexpr size_t kAuditDigestSize = 32;
// Cap on the total number of ordinals GetAuditDigest gathers across all pages. Going past it fails
// the call.
constexpr size_t kMaxAuditOrdinals = 512;
// ReadCounter passes this to QueryCapability together with kPropertyCounterId to look up the
// counter's identifier.
constexpr uint32_t kAreaProperty = 19;
constexpr uint32_t kPropertyCounterId = 38;
// Policy selector given to IsAuthorizationRequired by both AuditDigestSigned and
// SetOrdinalAuditStatus.
constexpr uint32_t kUsagePolicy = 1;

// The generator key of a 20-byte seed: five words, word 0 the most significant.
void SeedKey(const uint8_t seed[kSeedSize], uint32_t xkey[5]) {
  // Big-endian packing, four bytes per word. For example, seed bytes 01 02 03 04 give xkey[0] =
  // 0x01020304.
  for (int i = 0; i < 5; ++i)
    xkey[i] = uint32_t(seed[4 * i]) << 24 | uint32_t(seed[4 * i + 1]) << 16 | uint32_t(seed[4 * i + 2]) << 8 |
              seed[4 * i + 3];
}
// Inverse of SeedKey: packing and then unpacking gives back the same 20 bytes. GetRandom uses it
// to store the updated generator key back into seed_.
void KeySeed(const uint32_t xkey[5], uint8_t seed[kSeedSize]) {
  for (int i = 0; i < 5; ++i) {
    seed[4 * i] = uint8_t(xkey[i] >> 24);
    seed[4 * i + 1] = uint8_t(xkey[i] >> 16);
    seed[4 * i + 2] = uint8_t(xkey[i] >> 8);
    seed[4 * i + 3] = uint8_t(xkey[i]);
  }
}

// n rounded up to whole 20-byte blocks of the generator keyed with `seed`, into `out`; false
// when no buffer that large can be made.
bool Expand(const uint8_t seed[kSeedSize], size_t n, SecureBytes& out) {
  // For example, n = 45 gives m = 60: three 20-byte blocks, of which the caller later receives
  // only the first 45 bytes.
  size_t m = 0;
  // Fails when rounding n up to a multiple of 20 cannot be represented, so no allocation is
  // attempted.
  if (!CoveringBlocks<size_t>(n, kSeedSize, m)) return false;
  out = SecureBytes(m);
  uint32_t xkey[5];
  SeedKey(seed, xkey);
  sha1_counter_generator(out.data(), m, xkey);
  // Clears the working copy of the key so it does not stay on the stack after the stream has been
  // produced.
  SecureZeroMemory(xkey, sizeof xkey);
  return true;
}

// Reads four bytes as a big-endian word, the byte order of every multi-byte field on the wire.
uint32_t Be32At(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A counter value (10 bytes on the wire) with tag and counter in host order.
bool ParseCounter(const tcm::Bytes& wire, TCM_COUNTER_VALUE& v) {
  // Only exactly 10 bytes are accepted. A shorter or longer buffer fails, and v is left untouched.
  if (wire.size() != kCounterValueSize) return false;
  // Tag from bytes 0–1 in big-endian order. The label (bytes 2–5) is copied unchanged and the
  // counter comes from bytes 6–9.
  v.tag = uint16_t(wire[0] << 8 | wire[1]);
  std::memcpy(v.label, wire.data() + 2, 4);
  v.counter = Be32At(wire.data() + 6);
  return true;
}

}  // namespace

// ---- random numbers -------------------------------------------------------------------------------

// TCM_GetRandom: BE32 count in, BE32 size || bytes out (at most `count`).
uint32_t CTCPATcm::ChipRandom(uint32_t count, tcm::Bytes& out) {
  // Cleared first, so on any failure the caller gets an empty buffer rather than the contents of
  // an earlier call.
  out.clear();
  ProviderRow c(tcm::TCM_ORD_GetRandom);
  c.U32(count)
      .Call([count](ITCSBase& core, DirectCall& call) -> uint32_t {
        UINT32 n = count;
        detail::TaskOutput bytes;
        const HRESULT hr = core.Tcsip_GetRandom(&n, &bytes.data);
        // When the core hands back no buffer the size is forced to 0, so sized32 never reads n
        // bytes through a null pointer.
        bytes.size = bytes.data ? n : 0;
        if (hr != S_OK) return static_cast<uint32_t>(hr);
        call.outputs.sized32(bytes.data, bytes.size);
        return TSP_SUCCESS;
      })
      .Read([&out, count](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
        // Fewer bytes than requested are accepted. An answer longer than count is treated as an
        // internal error.
        return r.sized32(out) && out.size() <= count ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
      });
  return Run(c);
}

// Direct path: a 20-byte seed drawn once from the chip, expanded locally and moved on after each
// call. Transport path: a fresh 20-byte chip value expanded for this call alone. A chip answer
// shorter than the 20 bytes a seed needs is refused.
STDMETHODIMP CTCPATcm::GetRandom(UINT32 ulRandomDataLength, BYTE** prgbRandomData) {
  return ProviderGuard([&] {
    // A zero-length request succeeds at once. It leaves *prgbRandomData untouched and asks nothing
    // of the chip.
    if (ulRandomDataLength == 0) return S_OK;
    if (!prgbRandomData) return Result(TSP_E_BAD_PARAMETER);
    *prgbRandomData = nullptr;
    if (!Link()) return Result(TSP_E_INTERNAL_ERROR);
    const size_t n = ulRandomDataLength;
    size_t covered = 0;  // a request whose blocks cannot be held asks the chip for nothing
    // An oversized request fails here, before anything is asked of the chip.
    if (!CoveringBlocks<size_t>(n, kSeedSize, covered)) return Result(TSP_E_OUTOFMEMORY);
    tcm::Bytes answer;
    if (Link()->IsTransportSelected()) {
      if (uint32_t rc = ChipRandom(kTransportRandomCount, answer)) return Result(rc);
      if (answer.size() < kSeedSize) return Result(TSP_E_INTERNAL_ERROR);
      SecureBytes stream;
      // The transport path uses no stored seed: each call expands its own fresh 20-byte chip value
      // and discards it afterwards.
      const bool expanded = Expand(answer.data(), n, stream);
      // The chip answer is wiped whether or not the expansion succeeded.
      SecureZeroMemory(answer.data(), answer.size());
      if (!expanded) return Result(TSP_E_OUTOFMEMORY);
      UINT32 length = 0;
      // Only the first n bytes of the rounded-up stream are handed out. The rest of the last block
      // is dropped along with stream.
      return HandOut(stream.data(), n, &length, prgbRandomData);
    }
    // seeded_ and seed_ persist across calls on this object, so the chip is asked for seed
    // material only on the first direct-path call.
    if (!seeded_) {
      // Asks for 70% of n, but never fewer than 20 bytes. For example, n = 100 asks for 70 and n =
      // 10 asks for 20. The 64-bit product keeps n * 70 from wrapping. Only the first 20 bytes of
      // the answer are kept.
      const uint32_t a = std::max<uint32_t>(uint32_t(uint64_t(n) * 70 / 100), 1);
      if (uint32_t rc = ChipRandom(std::max<uint32_t>(a, kSeedSize), answer)) return Result(rc);
      if (answer.size() < kSeedSize) return Result(TSP_E_INTERNAL_ERROR);
      std::memcpy(seed_.data(), answer.data(), kSeedSize);
      SecureZeroMemory(answer.data(), answer.size());
      seeded_ = true;
    }
    SecureBytes stream;
    if (!Expand(seed_.data(), n, stream)) return Result(TSP_E_OUTOFMEMORY);
    UINT32 length = 0;
    // The key update below runs only after the bytes have been handed out successfully.
    if (HRESULT hr = HandOut(stream.data(), n, &length, prgbRandomData)) return hr;
    uint32_t xkey[5];
    SeedKey(seed_.data(), xkey);
    // The last 20 generated bytes feed the key update. For n = 45 the stream holds 60 bytes, so
    // bytes 40–59 are used. stream is never shorter than 20 because n > 0.
    sha1_generator_update_key(xkey, stream.data() + stream.size() - kSeedSize);
    // Stores the moved-on key as the new seed, so the next call expands a different seed instead
    // of repeating this stream.
    KeySeed(xkey, seed_.data());
    SecureZeroMemory(xkey, sizeof xkey);
    return S_OK;
  });
}

STDMETHODIMP CTCPATcm::StirRandom(UINT32 ulEntropyDataLength, BYTE* rgbEntropyData) {
  return ProviderGuard([&] {
    // Zero bytes of entropy counts as success without sending a command.
    if (ulEntropyDataLength == 0) return S_OK;
    if (!rgbEntropyData || ulEntropyDataLength > kMaxStirEntropy) return Result(TSP_E_BAD_PARAMETER);
    // A copy of the caller's buffer is captured by value, so the direct-path lambda does not
    // depend on the caller's memory.
    const tcm::Bytes data(rgbEntropyData, rgbEntropyData + ulEntropyDataLength);
    ProviderRow c(tcm::TCM_ORD_StirRandom);
    c.Sized(data.data(), data.size()).Call([data](ITCSBase& core, DirectCall&) -> uint32_t {
      // Copied once more because a by-value capture is const inside a non-mutable lambda, while
      // Tcsip_StirRandom takes a non-const pointer.
      tcm::Bytes d = data;
      return static_cast<uint32_t>(core.Tcsip_StirRandom(static_cast<UINT32>(d.size()), d.data()));
    });
    return Result(Run(c));
  });
}

// ---- self test --------------------------------------------------------------------------------------

STDMETHODIMP CTCPATcm::SelfTestFull() {
  // The command carries no parameters. Only the chip's result code comes back.
  return ProviderGuard([&] { return Result(SendPlain(tcm::TCM_ORD_SelfTestFull, {})); });
}

STDMETHODIMP CTCPATcm::GetTestResult(UINT32* pulTestResultLength, BYTE** prgbTestResult) {
  return ProviderGuard([&] {
    // Outputs are reset before the pointer check, so every early return leaves them cleared.
    ClearOut(pulTestResultLength, prgbTestResult);
    if (!pulTestResultLength || !prgbTestResult) return Result(TSP_E_BAD_PARAMETER);
    tcm::Bytes result;
    ProviderRow c(tcm::TCM_ORD_GetTestResult);
    c.Call([](ITCSBase& core, DirectCall& call) -> uint32_t {
       // The test-result call is on ITCSTcm rather than ITCSBase. A core service that does not
       // expose that interface gives an internal error.
       auto chip = CoreInterface<ITCSTcm>(core);
       if (!chip) return TSP_E_INTERNAL_ERROR;
       detail::TaskOutput out;
       const HRESULT hr = chip->Tcsip_GetTestResult(&out.size, &out.data);
       if (hr != S_OK) return static_cast<uint32_t>(hr);
       // Re-encoded as BE32 size || bytes, the layout the Read step below parses.
       call.outputs.sized32(out.data, out.data ? out.size : 0);
       return TSP_SUCCESS;
     })
        .Read([&result](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
          return r.sized32(result) ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
        });
    if (uint32_t rc = Run(c)) return Result(rc);
    // An empty result succeeds with the outputs still cleared. No allocation is handed out.
    if (result.empty()) return S_OK;
    return HandOut(result.data(), result.size(), pulTestResultLength, prgbTestResult);
  });
}

// ---- counter and ticks ------------------------------------------------------------------------------

STDMETHODIMP CTCPATcm::ReadCounter(UINT32* counterValue) {
  return ProviderGuard([&] {
    if (!counterValue) return Result(TSP_E_BAD_PARAMETER);
    // The counter's identifier: provider property 38 (the chip's 0x122).
    const uint32_t property = kPropertyCounterId;
    tcm::Bytes id;
    // The property's four bytes go out in host order as the sub-capability. The answer's first
    // four bytes are then read big-endian as the identifier, and any further bytes are ignored.
    if (uint32_t rc = QueryCapability(kAreaProperty, 4, reinterpret_cast<const uint8_t*>(&property), id))
      return Result(rc);
    if (id.size() < 4) return Result(TSP_E_INTERNAL_ERROR);
    const uint32_t identifier = Be32At(id.data());
    tcm::Bytes wire;
    ProviderRow c(tcm::TCM_ORD_ReadCounter);
    c.U32(identifier)
        .Call([identifier](ITCSBase& core, DirectCall& call) -> uint32_t {
          auto chip = CoreInterface<ITCSTcm>(core);
          if (!chip) return TSP_E_INTERNAL_ERROR;
          TCM_COUNTER_VALUE v{};
          const HRESULT hr = chip->Tcsip_ReadCounter(identifier, &v);
          if (hr != S_OK) return static_cast<uint32_t>(hr);
          // The direct answer is rebuilt in its 10-byte wire form (tag, label, counter) so that
          // both paths end in the same ParseCounter.
          call.outputs.u16(v.tag).bytes(v.label, sizeof v.label).u32(v.counter);
          return TSP_SUCCESS;
        })
        .Read([&wire](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
          // Takes exactly 10 bytes. Anything after them is left unread.
          return r.bytes(wire, kCounterValueSize) ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
        });
    if (uint32_t rc = Run(c)) return Result(rc);
    TCM_COUNTER_VALUE v{};
    if (!ParseCounter(wire, v)) return Result(TSP_E_INTERNAL_ERROR);
    *counterValue = v.counter;
    return S_OK;
  });
}

// The answer must be exactly the 44 bytes of the record.
STDMETHODIMP CTCPATcm::ReadCurrentTicks(TCM_CURRENT_TICKS* tickCount) {
  return ProviderGuard([&] {
    if (!tickCount) return Result(TSP_E_BAD_PARAMETER);
    tcm::Bytes wire;
    ProviderRow c(tcm::TCM_ORD_ReadCurrentTicks);
    c.Call([](ITCSBase& core, DirectCall& call) -> uint32_t {
       auto chip = CoreInterface<ITCSTcm>(core);
       if (!chip) return TSP_E_INTERNAL_ERROR;
       detail::TaskOutput out;
       const HRESULT hr = chip->Tcsip_ReadCurrentTicks(&out.size, &out.data);
       if (hr != S_OK) return static_cast<uint32_t>(hr);
       // Raw bytes with no length prefix, unlike the sized32 answers elsewhere. The Read step
       // relies on the total length instead.
       call.outputs.bytes(out.data, out.data ? out.size : 0);
       return TSP_SUCCESS;
     })
        .Read([&wire](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
          // Both the remaining length and the number of bytes taken must be 44, so a longer or
          // shorter answer is refused.
          return r.remaining() == kCurrentTicksSize && r.bytes(wire, kCurrentTicksSize) ? TSP_SUCCESS
                                                                                      : TSP_E_INTERNAL_ERROR;
        });
    if (uint32_t rc = Run(c)) return Result(rc);
    tcm::Reader r(wire);
    TCM_CURRENT_TICKS t{};
    uint64_t ticks = 0;
    // Reads the 44 captured bytes in wire order. Any field that cannot be read fails the call, and
    // *tickCount is written only after all of them succeed.
    if (!r.u16(t.tag) || !r.u64(ticks) || !r.u16(t.tickRate) || !r.bytes(t.tickNonce, sizeof t.tickNonce))
      return Result(TSP_E_INTERNAL_ERROR);
    t.currentTicks = ticks;
    *tickCount = t;
    return S_OK;
  });
}

// ---- audit ------------------------------------------------------------------------------------------

struct CTCPATcm::AuditPage {
  // Counter value exactly as received. GetAuditDigest parses it with ParseCounter.
  tcm::Bytes counter;  // 10 bytes, wire form
  tcm::Bytes digest;   // 32 bytes
  // Chip's flag saying that more ordinals follow beyond this page.
  bool more = false;
  // Ordinals of this page, in the order they arrived.
  std::vector<uint32_t> ordinals;
};

// TCM_GetAuditDigest from `start`: counter value, audit digest, more flag, BE32 list size in
// bytes, the ordinals.
uint32_t CTCPATcm::SendGetAuditDigest(uint32_t start, AuditPage& page) {
  // Reset first, so a failed call never leaves the previous page's data in page.
  page = AuditPage{};
  ProviderRow c(tcm::TCM_ORD_GetAuditDigest);
  c.U32(start)
      .Call([start](ITCSBase& core, DirectCall& call) -> uint32_t {
        auto chip = CoreInterface<ITCSTcm>(core);
        if (!chip) return TSP_E_INTERNAL_ERROR;
        detail::TaskOutput counter;
        TCM_DIGEST digest{};
        BOOL more = FALSE;
        UINT32 count = 0;
        UINT32* list = nullptr;
        const HRESULT hr = chip->Tcsip_GetAuditDigest(start, &counter.size, &counter.data, &digest, &more, &count, &list);
        // The list is copied before it is freed, and the free runs before the result check so the
        // list is released on failure too.
        const std::vector<uint32_t> ordinals(list, list + (list ? count : 0));
        CoTaskMemFree(list);
        if (hr != S_OK) return static_cast<uint32_t>(hr);
        // Layout for the Read step: counter bytes, 32-byte digest, one flag byte, then the list
        // length in bytes (three ordinals → 12) followed by each ordinal.
        call.outputs.bytes(counter.data, counter.data ? counter.size : 0).bytes(digest.digest, kAuditDigestSize);
        call.outputs.u8(more ? 1 : 0).u32(static_cast<uint32_t>(ordinals.size() * 4));
        for (uint32_t o : ordinals) call.outputs.u32(o);
        return TSP_SUCCESS;
      })
      .Read([&page](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
        uint8_t more = 0;
        uint32_t size = 0;
        // The length must be a multiple of 4 and equal to exactly what is left, so the loop's
        // reads below cannot run short.
        if (!r.bytes(page.counter, kCounterValueSize) || !r.bytes(page.digest, kAuditDigestSize) || !r.u8(more) ||
            !r.u32(size) || size % 4 != 0 || size != r.remaining())
          return TSP_E_INTERNAL_ERROR;
        page.more = more != 0;
        for (uint32_t i = 0; i < size / 4; ++i) {
          uint32_t o = 0;
          r.u32(o);
          page.ordinals.push_back(o);
        }
        return TSP_SUCCESS;
      });
  return Run(c);
}

STDMETHODIMP CTCPATcm::GetAuditDigest(IUnknown* pKey, BOOL closeAudit, UINT32* pulAuditDigestSize, BYTE** prgbAuditDigest,
                                      TCM_COUNTER_VALUE* pCounterValue, TSM_VALIDATION* pValidationData,
                                      UINT32* ordSize, UINT32** ordList) {
  return ProviderGuard([&] {
    if (!pulAuditDigestSize || !prgbAuditDigest || !pCounterValue) return Result(TSP_E_BAD_PARAMETER);
    ClearOut(pulAuditDigestSize, prgbAuditDigest);
    // With a key the signed path handles everything. ordSize and ordList are neither checked nor
    // written there.
    if (pKey) return Result(AuditDigestSigned(pKey, closeAudit, pulAuditDigestSize, prgbAuditDigest, pCounterValue,
                                              pValidationData));
    if (!ordSize || !ordList) return Result(TSP_E_BAD_PARAMETER);
    // Pages until the chip says there is no more; at most 512 ordinals, and a page that says
    // "more" with an empty list ends the collection.
    std::vector<uint32_t> collected;
    AuditPage page;
    uint32_t start = 0;
    TCM_COUNTER_VALUE counter{};
    while (true) {
      // Paging starts at ordinal 0.
      if (uint32_t rc = SendGetAuditDigest(start, page)) return Result(rc);
      // Each page's counter is parsed. The counter and digest that reach the caller are those of
      // the last page.
      if (!ParseCounter(page.counter, counter)) return Result(TSP_E_INTERNAL_ERROR);
      // Checked before appending. For example, 500 ordinals already gathered plus a 20-ordinal
      // page would exceed 512 and fails the call.
      if (collected.size() + page.ordinals.size() > kMaxAuditOrdinals) return Result(TSP_E_INTERNAL_ERROR);
      collected.insert(collected.end(), page.ordinals.begin(), page.ordinals.end());
      if (!page.more || page.ordinals.empty()) break;
      // The next page starts just past the last ordinal received. A last ordinal of 0x8A gives a
      // start of 0x8B.
      start = page.ordinals.back() + 1;
    }
    *pCounterValue = counter;
    // The digest is handed out before the ordinal list. Everything after this point must undo that
    // allocation if it fails.
    if (HRESULT hr = HandOut(page.digest.data(), page.digest.size(), pulAuditDigestSize, prgbAuditDigest)) return hr;
    UINT32* list = nullptr;
    if (!collected.empty()) {
      // The list is allocated with the task allocator, and the caller frees it.
      list = static_cast<UINT32*>(CoTaskMemAlloc(collected.size() * sizeof(UINT32)));
      if (!list) {
        // If the list cannot be allocated, the digest already handed out is freed and cleared, so
        // the caller receives nothing.
        CoTaskMemFree(*prgbAuditDigest);
        ClearOut(pulAuditDigestSize, prgbAuditDigest);
        return Result(TSP_E_OUTOFMEMORY);
      }
      std::copy(collected.begin(), collected.end(), list);
    }
    *ordSize = static_cast<UINT32>(collected.size());
    *ordList = list;
    return S_OK;
  });
}

// TCM_GetAuditDigestSigned with a key (its session when the key needs authorisation): close flag
// and anti-replay SM3(external data) in; counter value, audit digest, ordinal digest and the
// signature out. The validation record gets audit digest || counter value || ordinal digest and the
// signature.
uint32_t CTCPATcm::AuditDigestSigned(IUnknown* key, BOOL closeAudit, UINT32* digestSize, BYTE** digest,
                                     TCM_COUNTER_VALUE* counterValue, TSM_VALIDATION* validation) {
  // The validation record is required because the signature and signed data are returned only
  // through it.
  if (!validation) return TSP_E_BAD_PARAMETER;
  if (!Link()) return TSP_E_INTERNAL_ERROR;
  ProviderRow c(tcm::TCM_ORD_GetAuditDigestSigned);
  // The key goes into the row first, so c.keys()[0] and call.keys[0] below both refer to it.
  if (uint32_t rc = AddKeyObject(c, key)) return rc;
  bool required = false;
  if (uint32_t rc = CCoreServiceLink::IsAuthorizationRequired(key, kUsagePolicy, required)) return rc;
  tcm::Bytes antiReplay(32);
  // Null external data is hashed as zero bytes. The 32-byte SM3 result becomes the anti-replay
  // value.
  sm3_hash(validation->rgbExternalData, validation->rgbExternalData ? validation->ulExternalDataLength : 0,
           antiReplay.data());
  const uint8_t close = closeAudit ? 1 : 0;
  tcm::Bytes counter, auditDigest, ordinalDigest, signature;
  // Parameters: one close byte, then the 32 anti-replay bytes with no length prefix.
  c.U8(close).Raw(antiReplay.data(), antiReplay.size())
      .Call([close, antiReplay](ITCSBase& core, DirectCall& call) -> uint32_t {
        auto chip = CoreInterface<ITCSTcm>(core);
        if (!chip) return TSP_E_INTERNAL_ERROR;
        TCM_NONCE nonce{};
        // Copies only as many anti-replay bytes as the nonce field holds.
        std::memcpy(nonce.nonce, antiReplay.data(), sizeof nonce.nonce);
        detail::TaskOutput counterOut, sig;
        TCM_DIGEST audit{}, ordinals{};
        const HRESULT hr = chip->Tcsip_GetAuditDigestSigned(call.keys[0], close, nonce, call.auth[0], &counterOut.size,
                                                            &counterOut.data, &audit, &ordinals, &sig.size, &sig.data);
        if (hr != S_OK) return static_cast<uint32_t>(hr);
        // Re-encoded as counter, audit digest, ordinal digest and BE32-sized signature, the order
        // in which the Read step below takes them.
        call.outputs.bytes(counterOut.data, counterOut.data ? counterOut.size : 0)
            .bytes(audit.digest, kAuditDigestSize)
            .bytes(ordinals.digest, kAuditDigestSize)
            .sized32(sig.data, sig.data ? sig.size : 0);
        return TSP_SUCCESS;
      })
      .Read([&](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
        return r.bytes(counter, kCounterValueSize) && r.bytes(auditDigest, kAuditDigestSize) &&
                       r.bytes(ordinalDigest, kAuditDigestSize) && r.sized32(signature)
                   ? TSP_SUCCESS
                   : TSP_E_INTERNAL_ERROR;
      });
  uint32_t rc = TSP_SUCCESS;
  // A session is attached only when the key's usage policy needs authorisation.
  if (required) {
    // keyAuthority is passed by pointer, so Run must finish inside this block while it still
    // exists.
    PolicyAuthority keyAuthority(*Link(), key);
    c.Session(KeyEntity(c.keys()[0]), &keyAuthority);
    rc = Run(c);
  } else {
    rc = Run(c);
  }
  if (rc != TSP_SUCCESS) return rc;
  TCM_COUNTER_VALUE value{};
  if (!ParseCounter(counter, value)) return TSP_E_INTERNAL_ERROR;
  // Signed data: 32-byte audit digest, then the 10-byte counter, then the 32-byte ordinal digest,
  // 74 bytes in all.
  tcm::Bytes data = auditDigest;
  data.insert(data.end(), counter.begin(), counter.end());
  data.insert(data.end(), ordinalDigest.begin(), ordinalDigest.end());
  UINT32 n1 = 0;
  BYTE* p1 = nullptr;
  // The digest goes into locals first, so the caller's outputs are written only after both
  // hand-outs succeed.
  if (HandOut(auditDigest.data(), auditDigest.size(), &n1, &p1) != S_OK) return TSP_E_OUTOFMEMORY;
  if (HandOutValidation(validation, data, signature) != TSP_SUCCESS) {
    // If filling the validation record fails, the digest allocation is released so the caller
    // receives nothing.
    CoTaskMemFree(p1);
    return TSP_E_OUTOFMEMORY;
  }
  *digestSize = n1;
  *digest = p1;
  *counterValue = value;
  return TSP_SUCCESS;
}

STDMETHODIMP CTCPATcm::SetOrdinalAuditStatus(UINT32 ordinalToAudit, BOOL auditState) {
  return ProviderGuard([&] {
    bool required = false;
    // Asked about the TCM object itself. Without a secret the call fails with
    // TSP_E_POLICY_NO_SECRET before any command is built.
    if (uint32_t rc = CCoreServiceLink::IsAuthorizationRequired(Self(), kUsagePolicy, required)) return Result(rc);
    if (!required) return Result(TSP_E_POLICY_NO_SECRET);
    const uint8_t state = auditState ? 1 : 0;
    ProviderRow c(tcm::TCM_ORD_SetOrdinalAuditStatus);
    // Parameters: the ordinal as BE32, then a single state byte (0 or 1).
    c.U32(ordinalToAudit).U8(state).Call([ordinalToAudit, state](ITCSBase& core, DirectCall& call) -> uint32_t {
      auto chip = CoreInterface<ITCSTcm>(core);
      if (!chip) return TSP_E_INTERNAL_ERROR;
      return static_cast<uint32_t>(chip->Tcsip_SetOrdinalAuditStatus(ordinalToAudit, state, call.auth[0]));
    });
    // Runs with owner authorisation, whose session data reaches the direct call as call.auth[0].
    return Result(RunAsOwner(c));
  });
}

}  // namespace provhub
