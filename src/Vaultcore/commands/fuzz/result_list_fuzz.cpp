// The answer parsing of the command rows: the result descriptions of representative rows fed
// arbitrary results. No crash, no leak, no read past the results (they are copied to a buffer of
// exactly their size); on failure every output is as the caller left it; on success the outputs
// put back together are exactly the bytes given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "command_row.h"
#include "tcm/bytes.h"
#include "tcm/result_codes.h"
#include "vaultcore/taskmem.h"

namespace {

using tcm::Bytes;
using vaultcore::ResultList;
using vaultcore::Structure;

// Everything a row can write, filled with a pattern before the parse.
struct Outputs {
  uint32_t size[2];
  uint8_t* buf[2];
  uint32_t u32[2];
  uint32_t held;
  uint64_t u64;
  int32_t flag;
  uint8_t raw[2][32];
  TCM_COUNTER_VALUE counter;
  uint32_t count;
  uint32_t* list;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

Bytes Blob(const Outputs& o, int i) { return Bytes(o.buf[i], o.buf[i] + o.size[i]); }

constexpr size_t kNoFlag = static_cast<size_t>(-1);

struct Row {
  bool callerBuffer;  // buf[0] is in/out: a block of the caller's the parse must free on success
  size_t flagAt;      // the offset of a truth-value byte, which comes back as 0 or 1
  void (*describe)(ResultList&, Outputs&);
  void (*rebuild)(tcm::Writer&, const Outputs&);
};

const Row kRows[] = {
    // CreateEndorsementKeyPair: the key up to the last 32 bytes (replacing the caller's), checksum.
    {true, kNoFlag, [](ResultList& r, Outputs& o) { r.Rest(&o.size[0], &o.buf[0], 32, true).Raw(o.raw[0], 32); },
     [](tcm::Writer& w, const Outputs& o) { w.bytes(Blob(o, 0)).bytes(o.raw[0], 32); }},
    // CreateRevocableEndorsementKeyPair: key, checksum, reset value.
    {true, kNoFlag,
     [](ResultList& r, Outputs& o) { r.Rest(&o.size[0], &o.buf[0], 64, true).Raw(o.raw[0], 32).Raw(o.raw[1], 32); },
     [](tcm::Writer& w, const Outputs& o) { w.bytes(Blob(o, 0)).bytes(o.raw[0], 32).bytes(o.raw[1], 32); }},
    // EstablishTransport: handle as received, locality, ticks up to the last 4 bytes, sequence.
    {false, kNoFlag,
     [](ResultList& r, Outputs& o) { r.Held(&o.held).U32(&o.u32[0]).Rest(&o.size[0], &o.buf[0], 4).U32(&o.u32[1]); },
     [](tcm::Writer& w, const Outputs& o) { w.bytes(&o.held, 4).u32(o.u32[0]).bytes(Blob(o, 0)).u32(o.u32[1]); }},
    // GetAuditDigest: counter value (10), digest, more, ordinal list.
    {false, 10 + 32,
     [](ResultList& r, Outputs& o) {
       r.Fixed(&o.size[0], &o.buf[0], 10).Raw(o.raw[0], 32).Flag(&o.flag).U32List(&o.count, &o.list);
     },
     [](tcm::Writer& w, const Outputs& o) {
       w.bytes(Blob(o, 0)).bytes(o.raw[0], 32).u8(o.flag ? 1 : 0).u32(o.count * 4);
       for (uint32_t i = 0; i < o.count; ++i) w.u32(o.list[i]);
     }},
    // Quote: the PCR composite measured from its own fields, the signature.
    {false, kNoFlag, [](ResultList& r, Outputs& o) { r.Measured(&o.size[0], &o.buf[0], Structure::PcrComposite).Sized(&o.size[1], &o.buf[1]); },
     [](tcm::Writer& w, const Outputs& o) { w.bytes(Blob(o, 0)).sized32(o.buf[1], o.size[1]); }},
    // MakeIdentity: the key structure measured, the binding.
    {false, kNoFlag, [](ResultList& r, Outputs& o) { r.Measured(&o.size[0], &o.buf[0], Structure::Key).Sized(&o.size[1], &o.buf[1]); },
     [](tcm::Writer& w, const Outputs& o) { w.bytes(Blob(o, 0)).sized32(o.buf[1], o.size[1]); }},
    // Quote2: the PCR info measured, the signature.
    {false, kNoFlag, [](ResultList& r, Outputs& o) { r.Measured(&o.size[0], &o.buf[0], Structure::PcrInfo).Sized(&o.size[1], &o.buf[1]); },
     [](tcm::Writer& w, const Outputs& o) { w.bytes(Blob(o, 0)).sized32(o.buf[1], o.size[1]); }},
    // CreateCounter: the id and the counter value.
    {false, kNoFlag, [](ResultList& r, Outputs& o) { r.U32(&o.u32[0]).Counter(&o.counter); },
     [](tcm::Writer& w, const Outputs& o) { w.u32(o.u32[0]).u16(o.counter.tag).bytes(o.counter.label, 4).u32(o.counter.counter); }},
    // ExecuteTransport-like: ticks, locality, a sized blob that is no buffer when empty.
    {false, kNoFlag, [](ResultList& r, Outputs& o) { r.U64(&o.u64).U32(&o.u32[0]).Sized(&o.size[0], &o.buf[0], true); },
     [](tcm::Writer& w, const Outputs& o) { w.u64(o.u64).u32(o.u32[0]).sized32(o.buf[0], o.size[0]); }},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Row& row = kRows[data[0] % (sizeof kRows / sizeof kRows[0])];
  std::vector<uint8_t> results(data + 1, data + size);  // exact size: ASan sees any overread

  Outputs o;
  std::memset(&o, 0xA5, sizeof o);
  void* callers = nullptr;
  if (row.callerBuffer) {
    callers = vaultcore::TaskMemAlloc(8);
    o.buf[0] = static_cast<uint8_t*>(callers);
  }
  Outputs before;
  std::memcpy(&before, &o, sizeof o);

  ResultList r;
  row.describe(r, o);
  const uint32_t rc = r.Parse(tcm::Reader(results.data(), results.size()));
  Check(std::memcmp(&before, &o, sizeof o) == 0);  // Parse never touches the caller
  if (rc != tcm::TCS_SUCCESS) {
    Check(rc == tcm::TCS_E_COMM_FAILURE || rc == tcm::TCS_E_OUTOFMEMORY);
    vaultcore::TaskMemFree(callers);
    return 0;  // the list frees what it staged
  }
  r.Commit();  // frees the caller's block where the row replaces it
  tcm::Writer w;
  row.rebuild(w, o);
  Bytes expected(results.begin(), results.end());
  if (row.flagAt < expected.size()) expected[row.flagAt] = expected[row.flagAt] ? 1 : 0;
  Check(w.data() == expected);
  for (int i = 0; i < 2; ++i)
    if (o.buf[i] != before.buf[i]) vaultcore::TaskMemFree(o.buf[i]);
  if (o.list != before.list) vaultcore::TaskMemFree(o.list);
  return 0;
}
