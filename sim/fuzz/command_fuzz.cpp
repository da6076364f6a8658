// Command parsers of the engine: a started, owned chip with an endorsement key, loaded keys that
// ask for no session (so that inputs reach every parser behind the authorisation checks) and an
// open key exchange gets arbitrary bytes; no input may crash it, and an input that the chip
// refuses must leave the permanent state exactly as it was. Every input starts from that chip.
//
// Handles of the prepared chip: 0x05000001 signing key, 0x05000002 SM2 storage key,
// 0x05000003 identity key, 0x05000004 SMS4 binding key, 0x0E000005 key exchange; the storage
// master key (0x40000000) and the owner secret are 32 zero bytes.
#include <cstdint>

#include "engine_impl.h"

namespace {

using namespace tcmsim;

struct Prepared {
  Engine engine{""};
  PermanentState perm;
  VolatileState vol;
};

Key sessionFreeKey(uint16_t usage) {
  Key k;
  k.blob.usage = usage;
  k.blob.authDataUsage = tcm::TCM_AUTH_NEVER;
  bool sms4 = usage == tcm::TCM_SMS4KEY_BIND || usage == tcm::TCM_SMS4KEY_STORAGE;
  k.blob.alg = sms4 ? tcm::TCM_ALG_SMS4 : tcm::TCM_ALG_SM2;
  tcm::Writer parms;
  if (sms4)
    parms.u32(128).u32(128).u32(16).zeros(16);
  else
    parms.u32(256);
  k.blob.parms = parms.take();
  k.usageAuth = Secret(tcm::Bytes(32, 0));
  k.migrationAuth = Secret(tcm::Bytes(32, 0));
  generateSecret(k);
  return k;
}

Prepared& prepared() {
  static Prepared* p = [] {
    auto* x = new Prepared;
    Engine& e = x->engine;
    e.execute(0, {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x80, 0x99, 0x00, 0x01});
    tcm::Writer ek;
    ek.u16(tcm::TCM_TAG_RQU_COMMAND).u32(10 + 32 + 16).u32(tcm::TCM_ORD_CreateEndorsementKeyPair).zeros(32);
    ek.u32(tcm::TCM_ALG_SM2).u16(tcm::TCM_ES_SM2).u16(tcm::TCM_SS_NONE).u32(4).u32(256);
    e.execute(0, ek.data());
    e.perm.hasOwner = true;
    e.perm.ownerAuth = Secret(tcm::Bytes(32, 0));
    e.perm.smk = sessionFreeKey(tcm::TCM_SMS4KEY_STORAGE);
    uint32_t h = 0;
    for (uint16_t usage : {tcm::TCM_KEY_SIGNING, tcm::TCM_KEY_STORAGE, tcm::TCM_KEY_IDENTITY, tcm::TCM_SMS4KEY_BIND})
      addKey(e, sessionFreeKey(usage), 0, h);
    ExchangeSession xs;
    tcm::Bytes r;
    crypto::sm2Generate(r, xs.R);
    xs.r = Secret(r);
    xs.handle = e.newHandle(0x0E);
    e.vol.exchanges[xs.handle] = std::move(xs);
    x->perm = e.perm;
    x->vol = e.vol;
    return x;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Prepared& p = prepared();
  Engine& e = p.engine;
  e.perm = p.perm;
  e.vol = p.vol;
  tcm::Bytes before = serializeState(e.perm);
  tcm::Bytes cmd(data, data + size);
  tcm::Bytes answer = e.execute(0, cmd);
  tcm::Reader r(answer);
  uint16_t tag = 0;
  uint32_t n = 0, rc = 0;
  if (!r.u16(tag) || !r.u32(n) || !r.u32(rc) || n != answer.size()) __builtin_trap();
  if (rc != tcm::TCM_SUCCESS && serializeState(e.perm) != before) __builtin_trap();
  return 0;
}
