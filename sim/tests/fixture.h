// The fixture of the end-to-end tests: one tcmsim process on a fresh state file, a link, the
// control port, and helpers for the steps most tests share (ownership, keys, signatures).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "client.h"
#include "crypto.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"

namespace simtest {

using namespace tcm;
namespace crypto = tcmsim::crypto;
using tcmsim::ControlOp;

// Four fixed 32-byte secrets, each with its own fill byte, so using the wrong one fails its
// authorization. The helpers below default to them: takeOwnership uses kOwner and kSmkAuth, and
// createKey, sign and keyCall use kKeyAuth.
inline const Bytes kOwner(32, 0x11), kSmkAuth(32, 0x22), kKeyAuth(32, 0x33), kDataAuth(32, 0x44);

// mkdtemp makes a new, uniquely named directory on each call, so every fixture gets its own state
// path. Only the path is returned; the file itself is not created here.
inline std::string tempState() {
  char tmpl[] = "/tmp/tcmsim-test-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  return dir + "/chip.state";
}

// This is the same layout keyParms gives for any usage other than 0x10, 0x12, 0x18 and 0x19.
inline Bytes sm2Parms() { return join({be32(11), be16(6), be16(1), be32(4), be32(256)}); }
inline Bytes keyParms(uint16_t usage) {
  // Usages 0x18 and 0x19 take the longer layout, whose size field 28 covers 4+4+4 bytes of numbers
  // plus 16 zero bytes. Usages 0x10 and 0x12 take scheme fields 4 and 5. Every other usage takes 6
  // and 1, for example keyParms(0x14) == sm2Parms().
  bool sms4 = usage == 0x18 || usage == 0x19;
  return sms4 ? join({be32(12), be16(8), be16(1), be32(28), be32(128), be32(128), be32(16), Bytes(16, 0)})
              : join({be32(11), be16(usage == 0x10 || usage == 0x12 ? 4 : 6), be16(usage == 0x10 || usage == 0x12 ? 5 : 1),
                      be32(4), be32(256)});
}
// A key structure: tag, fill, usage, flags, authDataUsage, parameters, PCR info, public key, private part.
inline Bytes keyBlob(uint16_t usage, const Bytes& pub, const Bytes& enc, uint32_t flags = 0, const Bytes& pcrInfo = {}) {
  // The fixed header is 2+2+2+4+1 = 11 bytes, followed by keyParms, which opens with 8 bytes of
  // algorithm and scheme fields. splitKey and pubStructOf depend on those offsets.
  return join({be16(0x15), be16(0), be16(usage), be32(flags), Bytes{1}, keyParms(usage), be32(uint32_t(pcrInfo.size())),
               pcrInfo, be32(uint32_t(pub.size())), pub, be32(uint32_t(enc.size())), enc});
}
// A template is a blob whose public and private parts are empty, each carried as a zero length
// field.
inline Bytes keyTemplate(uint16_t usage, const Bytes& pcrInfo = {}, uint32_t flags = 0) {
  return keyBlob(usage, {}, {}, flags, pcrInfo);
}

struct KeyParts {
  Bytes pub, encData;
};
// Public key and private part of a key blob.
inline KeyParts splitKey(const Bytes& blob) {
  Reader r(blob);
  KeyParts k;
  Bytes skip, parms, pcr;
  // The skip passes the 11-byte header and the 8 bytes of algorithm and schemes. The sized
  // parameter field and the PCR info are then read and dropped.
  r.skip(11 + 8);
  r.sized32(parms);
  r.sized32(pcr);
  r.sized32(k.pub);
  r.sized32(k.encData);
  return k;
}

// The public key structure of a key blob: its parameters, BE32 n, the public key.
inline Bytes pubStructOf(const Bytes& blob) {
  // From the first 19 bytes, only bytes 11..18 are kept. The result is 8 bytes, then the sized
  // parameters, then the sized public key; the header and PCR info are dropped.
  Reader r(blob);
  Bytes head, parms, pcr, pub;
  r.bytes(head, 19);
  r.sized32(parms);
  r.sized32(pcr);
  r.sized32(pub);
  return join({Bytes(head.begin() + 11, head.end()), be32(uint32_t(parms.size())), parms, be32(uint32_t(pub.size())), pub});
}

// The blob with its private part replaced.
inline Bytes withEncData(const Bytes& blob, const Bytes& enc) {
  KeyParts k = splitKey(blob);
  // The private part is the last field of the blob, so cutting its size plus the 4-byte length
  // prefix off the end leaves everything before it. For a 100-byte private part, 104 bytes go
  // before the new sized part is appended.
  return join({Bytes(blob.begin(), blob.end() - long(k.encData.size()) - 4), be32(uint32_t(enc.size())), enc});
}

inline Bytes pcrInfo(uint8_t pcr, const Bytes& digestAtRelease, uint8_t localities = 1) {
  // The selection is three bytes, so pcr must be below 24. Bit pcr%8 of byte pcr/8 is set, so pcr
  // 16 gives sel = {0, 0, 0x01}.
  Bytes sel(3, 0);
  sel[pcr / 8] = uint8_t(1 << (pcr % 8));
  // The first selection is all zero and the second selects pcr. Next come 32 zero bytes, then the
  // caller's digest.
  return join({be16(6), Bytes{1, localities}, be16(3), Bytes(3, 0), be16(3), sel, Bytes(32, 0), digestAtRelease});
}

class SimTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: the process must run before its ports are connected, and
  // Chip is built on *link. A failed ASSERT here ends the test before its body runs.
  void SetUp() override {
    state = tempState();
    proc = std::make_unique<SimProcess>(state);
    ASSERT_TRUE(proc->start());
    link = std::make_unique<Link>(proc->port());
    ctl = std::make_unique<Control>(proc->controlPort());
    chip = std::make_unique<Chip>(*link);
    ASSERT_EQ(chip->startup(), 0u);
  }
  // The chip goes before the link it was built on. The same state path is reused, so the restarted
  // process reopens the chip's saved state. No Startup is sent; the test has to send it.
  void restart() {
    chip.reset();
    link.reset();
    ctl.reset();
    proc->stop();
    ASSERT_TRUE(proc->start());
    link = std::make_unique<Link>(proc->port());
    ctl = std::make_unique<Control>(proc->controlPort());
    chip = std::make_unique<Chip>(*link);
  }

  Bytes createEk() {
    Answer a = chip->call(TCM_ORD_CreateEndorsementKeyPair, join({Bytes(32, 7), sm2Parms()}));
    EXPECT_EQ(a.rc, 0u);
    // 20 bytes are taken off the front of the body and 32 off the end. takeOwnership slices a
    // ReadPubek answer the same way.
    return Bytes(a.body.begin() + 16 + 4, a.body.end() - 32);  // the 65-byte point
  }

  Bytes takeOwnership() {
    Answer pubek = chip->call(TCM_ORD_ReadPubek, Bytes(32, 0));
    // An endorsement key that already exists is reused; only when ReadPubek fails is one created.
    Bytes ekPub = pubek.rc == 0 ? Bytes(pubek.body.begin() + 20, pubek.body.end() - 32) : createEk();
    Bytes encOwner = sm2Encrypt(ekPub, kOwner), encSmk = sm2Encrypt(ekPub, kSmkAuth);
    // Both ciphertexts carry a fixed length prefix of 129 rather than their measured size. The SMK
    // is requested from template usage 0x18.
    Bytes params = join({be16(5), be32(129), encOwner, be32(129), encSmk, keyTemplate(0x18)});
    Session s;
    EXPECT_TRUE(chip->apCreate(TCM_ET_NONE, 0, kOwner, s));
    Answer a = chip->call(TCM_ORD_TakeOwnership, params, {s.trailer(TCM_ORD_TakeOwnership, params)});
    EXPECT_EQ(a.rc, 0u);
    // The last 32 bytes of the body are the reply authorization, checked against the session. The
    // rest is the SMK blob that is returned.
    Bytes smk(a.body.begin(), a.body.end() - 32);
    EXPECT_TRUE(s.checkReply(TCM_ORD_TakeOwnership, smk, Bytes(a.body.end() - 32, a.body.end())));
    EXPECT_EQ(chip->apTerminate(s), 0u);
    return smk;
  }

  // CreateWrapKey under `parent` in a key session; returns the key blob.
  Bytes createKey(uint32_t parent, const Bytes& parentAuth, uint16_t usage, const Bytes& pcr = {}, uint32_t flags = 0,
                  const Bytes& migrationAuth = Bytes(32, 0)) {
    Session s;
    // The entity type follows the parent: the SMK handle takes its own type, and any other handle
    // is treated as a loaded key.
    EXPECT_TRUE(chip->apCreate(parent == TCM_KH_SMK ? TCM_ET_SMK : TCM_ET_KEYHANDLE, parent, parentAuth, s));
    Bytes params = join({s.encryptSecret(kKeyAuth), s.encryptSecret(migrationAuth), keyTemplate(usage, pcr, flags)});
    Answer a = chip->call(TCM_ORD_CreateWrapKey, join({be32(parent), params}), {s.trailer(TCM_ORD_CreateWrapKey, params)});
    EXPECT_EQ(a.rc, 0u);
    // On failure an empty blob is returned, so a following loadKey gets empty input.
    if (a.rc) return {};
    Bytes blob(a.body.begin(), a.body.end() - 32);
    EXPECT_TRUE(s.checkReply(TCM_ORD_CreateWrapKey, blob, Bytes(a.body.end() - 32, a.body.end())));
    chip->apTerminate(s);
    return blob;
  }

  uint32_t loadKey(uint32_t parent, const Bytes& parentAuth, const Bytes& blob, uint32_t* rc = nullptr) {
    Session s;
    EXPECT_TRUE(chip->apCreate(parent == TCM_KH_SMK ? TCM_ET_SMK : TCM_ET_KEYHANDLE, parent, parentAuth, s));
    Answer a = chip->call(TCM_ORD_LoadKey, join({be32(parent), blob}), {s.trailer(TCM_ORD_LoadKey, blob)});
    if (rc) *rc = a.rc;
    // A failed load returns handle 0, and the return code reaches the caller only through rc.
    if (a.rc) return 0;
    Reader r(a.body);
    uint32_t h = 0;
    r.u32(h);
    EXPECT_TRUE(s.checkReply(TCM_ORD_LoadKey, {}, Bytes(a.body.end() - 32, a.body.end())));
    chip->apTerminate(s);
    return h;
  }

  Answer sign(uint32_t key, const Bytes& value) {
    Session s;
    EXPECT_TRUE(chip->apCreate(TCM_ET_KEYHANDLE, key, kKeyAuth, s));
    Bytes params = join({be32(uint32_t(value.size())), value});
    Answer a = chip->call(TCM_ORD_Sign, join({be32(key), params}), {s.trailer(TCM_ORD_Sign, params)});
    if (a.rc == 0) {
      EXPECT_TRUE(s.checkReply(TCM_ORD_Sign, Bytes(a.body.begin(), a.body.end() - 32), Bytes(a.body.end() - 32, a.body.end())));
      // On success the 32-byte reply authorization is checked and then cut off, so callers get
      // only the signature output.
      a.body.resize(a.body.size() - 32);
    }
    chip->apTerminate(s);
    return a;
  }

  // A new key under the storage master key, loaded.
  uint32_t newKey(uint16_t usage, Bytes* blob = nullptr, uint32_t flags = 0) {
    Bytes b = createKey(TCM_KH_SMK, kSmkAuth, usage, {}, flags);
    if (blob) *blob = b;
    return loadKey(TCM_KH_SMK, kSmkAuth, b);
  }
  // One command on a key in a session of its own (closed again); the answer without the HMAC.
  Answer keyCall(uint32_t ordinal, uint32_t key, const Bytes& params, const Bytes& auth = kKeyAuth) {
    Session s = keySession(key, auth);
    bool ok = false;
    Answer a = chip->authCall(ordinal, be32(key), params, {&s}, &ok);
    EXPECT_TRUE(ok) << std::hex << ordinal;
    chip->apTerminate(s);
    return a;
  }
  Session keySession(uint32_t key, const Bytes& auth = kKeyAuth) {
    Session s;
    EXPECT_TRUE(chip->apCreate(key == TCM_KH_SMK ? TCM_ET_SMK : TCM_ET_KEYHANDLE, key, auth, s));
    return s;
  }
  Session ownerSession(const Bytes& auth = kOwner) {
    Session s;
    EXPECT_TRUE(chip->apCreate(TCM_ET_OWNER, TCM_KH_OWNER, auth, s));
    return s;
  }
  Session plainSession(const Bytes& secret) {
    Session s;
    EXPECT_TRUE(chip->apCreate(TCM_ET_NONE, 0, secret, s));
    return s;
  }

  // Members are destroyed in reverse order: chip goes before link, and proc goes last, after every
  // connection to it.
  std::string state;
  std::unique_ptr<SimProcess> proc;
  std::unique_ptr<Link> link;
  std::unique_ptr<Control> ctl;
  std::unique_ptr<Chip> chip;
};

}  // namespace simtest
