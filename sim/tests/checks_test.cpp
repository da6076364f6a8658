// Refusals a real chip makes and every test of the stack relies on: key blobs bound to their
// public part, sealed data to its seal info, sessions to their entity, NV permissions, PCR
// indexes, the smallest box and ciphertext, and the transport session's own frame.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"

namespace simtest {
namespace {

class ChecksTest : public SimTest {
 protected:
  // The blob with its PCR info replaced (the header is 19 bytes, then the sized parameters).
  static Bytes withPcrInfo(const Bytes& blob, const Bytes& info) {
    Reader r(blob);
    Bytes head, parms, old, rest;
    r.bytes(head, 19);
    r.sized32(parms);
    r.sized32(old);
    r.bytes(rest, r.remaining());
    return join({head, be32(uint32_t(parms.size())), parms, be32(uint32_t(info.size())), info, rest});
  }

  // NV_DefineOrReleaseSpace of a 16-byte area, in an owner session.
  uint32_t defineNv(uint32_t index, uint32_t perms, const Bytes& areaSecret) {
    Bytes info = join({be16(6), Bytes{1, 1}, be16(3), Bytes(3, 0), be16(3), Bytes(3, 0), Bytes(64, 0)});
    Bytes pub = join({be16(0x18), be32(index), info, info, be16(0x17), be32(perms), Bytes(3, 0), be32(16)});
    Session o = ownerSession();
    uint32_t rc = chip->authCall(TCM_ORD_NV_DefineOrReleaseSpace, {}, join({pub, o.encryptSecret(areaSecret)}), {&o}).rc;
    chip->apTerminate(o);
    return rc;
  }

  // A storage key under the storage master key that never asks for its own authorisation.
  uint32_t sessionFreeStorageKey() {
    Bytes tmpl = keyTemplate(TCM_KEY_STORAGE);
    tmpl[10] = TCM_AUTH_NEVER;
    Session s = keySession(TCM_KH_SMK, kSmkAuth);
    Bytes params = join({s.encryptSecret(kKeyAuth), s.encryptSecret(Bytes(32, 0)), tmpl});
    Answer a = chip->authCall(TCM_ORD_CreateWrapKey, be32(TCM_KH_SMK), params, {&s});
    chip->apTerminate(s);
    EXPECT_EQ(a.rc, 0u);
    return a.rc ? 0 : loadKey(TCM_KH_SMK, kSmkAuth, a.body);
  }
};

// The private part carries the digest of the public part it was made with: a blob whose
// authorisation usage or PCR binding was edited does not load.
TEST_F(ChecksTest, LoadKeyRefusesABlobWhosePublicPartWasEdited) {
  takeOwnership();
  const Bytes plain = createKey(TCM_KH_SMK, kSmkAuth, TCM_KEY_SIGNING);
  const Bytes bound = createKey(TCM_KH_SMK, kSmkAuth, TCM_KEY_SIGNING, pcrInfo(16, Bytes(32, 0xAB)));
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(bound.empty());
  Bytes never = plain;
  never[10] = TCM_AUTH_NEVER;
  const Bytes zeroComposite = crypto::sm3(join({be16(3), Bytes{0, 0, 1}, be32(32), Bytes(32, 0)}));
  struct Case {
    const char* what;
    Bytes blob;
    uint32_t rc;
  } cases[] = {
      {"as created", plain, 0},
      {"authorisation usage set to never", never, TCM_DECRYPT_ERROR},
      {"PCR binding removed", withPcrInfo(bound, {}), TCM_DECRYPT_ERROR},
      {"PCR binding added", withPcrInfo(plain, pcrInfo(16, zeroComposite)), TCM_DECRYPT_ERROR},
  };
  for (const Case& c : cases) {
    uint32_t rc = 1;
    uint32_t h = loadKey(TCM_KH_SMK, kSmkAuth, c.blob, &rc);
    EXPECT_EQ(rc, c.rc) << c.what;
    if (h) {
      EXPECT_EQ(sign(h, Bytes(32, 1)).rc, 0u) << c.what;
      EXPECT_EQ(chip->call(TCM_ORD_FlushSpecific, join({be32(h), be32(TCM_RT_KEY)})).rc, 0u);
    }
  }
  EXPECT_EQ(chip->getCapability(TCM_CAP_HANDLE, be32(TCM_RT_KEY)), Bytes({0, 0})) << "no edited key stayed loaded";
}

// Unseal releases data only under the seal info it was sealed with: neither no PCR info nor
// another one that the PCRs happen to satisfy opens it.
TEST_F(ChecksTest, UnsealRefusesOtherSealInfo) {
  takeOwnership();
  auto composite = [](uint8_t selectionByte2) {
    return crypto::sm3(join({be16(3), Bytes{0, 0, selectionByte2}, be32(32), Bytes(32, 0)}));
  };
  const Bytes info = pcrInfo(16, composite(1));
  Session s = keySession(TCM_KH_SMK, kSmkAuth);
  const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
  Answer a = chip->authCall(TCM_ORD_Seal, be32(TCM_KH_SMK),
                            join({s.encryptSecret(kDataAuth), be32(uint32_t(info.size())), info, be32(6), secret}), {&s});
  chip->apTerminate(s);
  ASSERT_EQ(a.rc, 0u);
  const Bytes sealed = a.body;
  Reader r(sealed);
  Bytes head, sealInfo, box;
  ASSERT_TRUE(r.bytes(head, 4) && r.sized32(sealInfo) && r.sized32(box) && r.empty());
  auto withInfo = [&](const Bytes& i) { return join({head, be32(uint32_t(i.size())), i, be32(uint32_t(box.size())), box}); };
  auto unseal = [&](const Bytes& blob) {
    Session parent = keySession(TCM_KH_SMK, kSmkAuth), data = plainSession(kDataAuth);
    Answer u = chip->authCall(TCM_ORD_Unseal, be32(TCM_KH_SMK), blob, {&parent, &data});
    chip->apTerminate(parent);
    chip->apTerminate(data);
    return u;
  };
  ASSERT_EQ(unseal(sealed).rc, 0u);
  // PCR 16 moves on: the sealed data stays shut, whatever seal info is sent with it.
  ASSERT_EQ(chip->call(TCM_ORD_Extend, join({be32(16), Bytes(32, 1)})).rc, 0u);
  struct Case {
    const char* what;
    Bytes blob;
    uint32_t rc;
  } cases[] = {
      {"its own seal info", sealed, TCM_WRONGPCRVAL},
      {"no seal info", withInfo({}), TCM_NOTSEALED_BLOB},
      {"PCR 17 at its value", withInfo(pcrInfo(17, composite(2))), TCM_NOTSEALED_BLOB},
  };
  for (const Case& c : cases) EXPECT_EQ(unseal(c.blob).rc, c.rc) << c.what;
}

// Under a parent that asks for no authorisation, Unseal still asks for the data's: its one
// session is the data's (the second of the command), and without it nothing is released. Release
// localities of 0 restrict nothing.
TEST_F(ChecksTest, UnsealUnderASessionFreeParentStillNeedsTheDataSecret) {
  takeOwnership();
  const uint32_t parent = sessionFreeStorageKey();
  ASSERT_NE(parent, 0u);
  const Bytes info = pcrInfo(16, crypto::sm3(join({be16(3), Bytes{0, 0, 1}, be32(32), Bytes(32, 0)})), 0);
  const Bytes secret = {'d', 'a', 't', 'a'};
  Answer a = chip->call(TCM_ORD_Seal, join({be32(parent), kDataAuth, be32(uint32_t(info.size())), info, be32(4), secret}));
  ASSERT_EQ(a.rc, 0u);
  const Bytes sealed = a.body;
  EXPECT_EQ(chip->call(TCM_ORD_Unseal, join({be32(parent), sealed})).rc, TCM_AUTHFAIL) << "no session";
  Session wrong = plainSession(Bytes(32, 0x45));
  EXPECT_EQ(chip->authCall(TCM_ORD_Unseal, be32(parent), sealed, {&wrong}).rc, TCM_AUTHFAIL) << "another secret";
  chip->apTerminate(wrong);
  Session data = plainSession(kDataAuth);
  bool ok = false;
  Answer u = chip->authCall(TCM_ORD_Unseal, be32(parent), sealed, {&data}, &ok);
  chip->apTerminate(data);
  EXPECT_EQ(u.rc, 0u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(u.body, join({be32(4), secret}));
}

// A session opened for one key authorises nothing on another, even with the same secret.
TEST_F(ChecksTest, SessionOfOneKeyDoesNotAuthoriseAnother) {
  takeOwnership();
  const uint32_t a = newKey(TCM_KEY_SIGNING), b = newKey(TCM_KEY_SIGNING);
  ASSERT_TRUE(a && b);
  const Bytes value(32, 0x5A), params = join({be32(32), value});
  Session s = keySession(a);
  bool ok = false;
  EXPECT_EQ(chip->authCall(TCM_ORD_Sign, be32(b), params, {&s}).rc, TCM_AUTHFAIL);
  EXPECT_EQ(chip->authCall(TCM_ORD_Sign, be32(a), params, {&s}, &ok).rc, 0u) << "the session still serves its key";
  EXPECT_TRUE(ok);
  chip->apTerminate(s);
}

// Each access is the owner's or the area's own secret's: a definition that asks for both is
// refused, and the plain forms never reach an area guarded by its own secret.
TEST_F(ChecksTest, NvPermissionsNeverAskForTwoAuthorisations) {
  takeOwnership();
  constexpr uint32_t ow = TCM_NV_PER_OWNERWRITE, aw = TCM_NV_PER_AUTHWRITE, orr = TCM_NV_PER_OWNERREAD,
                     ar = TCM_NV_PER_AUTHREAD;
  const Bytes areaSecret(32, 0x55);
  struct Case {
    const char* what;
    uint32_t index, perms, rc;
  } defines[] = {
      {"owner and own secret for writes", 0x30, ow | aw, TCM_AUTH_CONFLICT},
      {"owner and own secret for reads", 0x31, orr | ar, TCM_AUTH_CONFLICT},
      {"both for both", 0x32, ow | aw | orr | ar, TCM_AUTH_CONFLICT},
      {"owner writes, own secret reads", 0x33, ow | ar, 0},
      {"own secret writes, owner reads", 0x34, aw | orr, 0},
  };
  for (const Case& c : defines) {
    EXPECT_EQ(defineNv(c.index, c.perms, areaSecret), c.rc) << c.what;
    uint32_t rc = 0;
    chip->getCapability(17, be32(c.index), &rc);
    EXPECT_EQ(rc == 0, c.rc == 0) << c.what << ": the area exists only when defined";
  }

  // Area 0x34 is written with its own secret only; area 0x33 read with it only.
  const Bytes write = join({be32(0x34), be32(0), be32(2), Bytes{1, 2}}), read33 = join({be32(0x33), be32(0), be32(2)});
  auto area34 = [&] {
    Session o = ownerSession();
    Answer r = chip->authCall(TCM_ORD_NV_ReadValue, {}, join({be32(0x34), be32(0), be32(2)}), {&o});
    chip->apTerminate(o);
    return r.body;
  };
  EXPECT_EQ(chip->call(TCM_ORD_NV_WriteValue, write).rc, TCM_AUTH_CONFLICT) << "no session";
  Session o = ownerSession();
  EXPECT_EQ(chip->authCall(TCM_ORD_NV_WriteValue, {}, write, {&o}).rc, TCM_AUTH_CONFLICT) << "owner session";
  EXPECT_EQ(chip->call(TCM_ORD_NV_ReadValue, read33).rc, TCM_AUTH_CONFLICT) << "read, no session";
  EXPECT_EQ(chip->authCall(TCM_ORD_NV_ReadValue, {}, read33, {&o}).rc, TCM_AUTH_CONFLICT) << "read, owner session";
  chip->apTerminate(o);
  EXPECT_EQ(area34(), join({be32(2), Bytes{0xFF, 0xFF}}));
  Session own = plainSession(areaSecret);
  EXPECT_EQ(chip->authCall(TCM_ORD_NV_WriteValueAuth, {}, write, {&own}).rc, 0u);
  chip->apTerminate(own);
  EXPECT_EQ(area34(), join({be32(2), Bytes{1, 2}}));
}

// An NV area is defined once, by the owner where there is one, within the chip's 4096 bytes.
TEST_F(ChecksTest, NvDefinitionsStayWithinTheirRules) {
  const Bytes info = join({be16(6), Bytes{1, 1}, be16(3), Bytes(3, 0), be16(3), Bytes(3, 0), Bytes(64, 0)});
  auto pub = [&](uint32_t index, uint32_t size) {
    return join({be16(0x18), be32(index), info, info, be16(0x17), be32(0), Bytes(3, 0), be32(size)});
  };
  auto exists = [&](uint32_t index) {
    uint32_t rc = 0;
    chip->getCapability(17, be32(index), &rc);
    return rc == 0;
  };
  // Without an owner: no session at all, or the definition is refused and nothing is stored.
  Session s = plainSession(Bytes(32, 0));
  EXPECT_EQ(chip->authCall(TCM_ORD_NV_DefineOrReleaseSpace, {}, join({pub(0x50, 8), Bytes(32, 0)}), {&s}).rc,
            TCM_AUTHFAIL);
  chip->apTerminate(s);
  EXPECT_FALSE(exists(0x50));
  ASSERT_EQ(chip->call(TCM_ORD_NV_DefineOrReleaseSpace, join({pub(0x50, 8), Bytes(32, 0)})).rc, 0u);
  ASSERT_EQ(chip->call(TCM_ORD_NV_WriteValue, join({be32(0x50), be32(0), be32(2), Bytes{4, 2}})).rc, 0u);
  // A second definition of the index is refused and leaves the area as it was.
  EXPECT_EQ(chip->call(TCM_ORD_NV_DefineOrReleaseSpace, join({pub(0x50, 16), Bytes(32, 0)})).rc, TCM_BAD_PARAMETER);
  EXPECT_EQ(chip->call(TCM_ORD_NV_ReadValue, join({be32(0x50), be32(0), be32(8)})).body,
            join({be32(8), Bytes{4, 2}, Bytes(6, 0xFF)}));
  // 8 + 2048 + 2040 bytes fill the chip; one more byte does not fit.
  EXPECT_EQ(chip->call(TCM_ORD_NV_DefineOrReleaseSpace, join({pub(0x51, 2048), Bytes(32, 0)})).rc, 0u);
  EXPECT_EQ(chip->call(TCM_ORD_NV_DefineOrReleaseSpace, join({pub(0x52, 2041), Bytes(32, 0)})).rc, TCM_NOSPACE);
  EXPECT_FALSE(exists(0x52));
  EXPECT_EQ(chip->call(TCM_ORD_NV_DefineOrReleaseSpace, join({pub(0x52, 2040), Bytes(32, 0)})).rc, 0u);
}

// A command naming a session the chip does not hold (never opened, closed, flushed) is refused
// as such, with TCM_INVALID_AUTHHANDLE, never as a wrong secret: in either slot, whoever's session
// it stands for (a key's, the owner's, the operator's), and for its own close. The refused
// command changes nothing: a good session beside it still closes with the number it had.
TEST_F(ChecksTest, ASessionTheChipDoesNotHoldIsAnInvalidHandleNotAWrongSecret) {
  takeOwnership();
  const uint32_t key = newKey(TCM_KEY_SIGNING), certifier = newKey(TCM_KEY_SIGNING);
  ASSERT_TRUE(key && certifier);
  const Bytes kOperator(32, 0x0F);
  ASSERT_EQ(chip->call(TCM_ORD_SetOperatorAuth, kOperator).rc, 0u);
  auto heldSessions = [&] {
    const Bytes list = chip->getCapability(TCM_CAP_HANDLE, be32(TCM_RT_AUTH));
    Reader r(list);
    uint16_t n = 0;
    std::vector<uint32_t> held;
    EXPECT_TRUE(r.u16(n));
    for (uint32_t h = 0; held.size() < n && r.u32(h);) held.push_back(h);
    EXPECT_TRUE(held.size() == n && r.empty());
    return held;
  };

  struct Loss {
    const char* how;
    std::function<void(Session&)> lose;
  } losses[] = {
      {"never opened",
       [&](Session& s) {
         ASSERT_EQ(chip->apTerminate(s), 0u);
         s.handle ^= 0x5A5A0000u;
       }},
      {"closed", [&](Session& s) { ASSERT_EQ(chip->apTerminate(s), 0u); }},
      {"flushed",
       [&](Session& s) {
         ASSERT_EQ(chip->call(TCM_ORD_FlushSpecific, join({be32(s.handle), be32(TCM_RT_AUTH)})).rc, 0u);
       }},
  };
  const Bytes value(32, 0x5A), signParams = join({be32(32), value}), certifyPair = join({be32(certifier), be32(key)});
  // A command that names `lost` (and a good session where it takes two).
  auto certify = [&](Session& lost, bool lostFirst) {
    Session good = keySession(lostFirst ? key : certifier);
    Answer a = chip->authCall(TCM_ORD_CertifyKey, certifyPair, value, {lostFirst ? &lost : &good, lostFirst ? &good : &lost});
    EXPECT_EQ(chip->apTerminate(good), 0u) << "the good session's number did not move on";
    return a.rc;
  };
  struct Command {
    const char* what;
    std::function<Session()> open;
    std::function<uint32_t(Session&)> run;
  } commands[] = {
      {"a key's session", [&] { return keySession(key); },
       [&](Session& s) { return chip->authCall(TCM_ORD_Sign, be32(key), signParams, {&s}).rc; }},
      {"the owner's session", [&] { return ownerSession(); },
       [&](Session& s) { return chip->authCall(TCM_ORD_ResetLockValue, {}, {}, {&s}).rc; }},
      {"the first of two sessions", [&] { return keySession(certifier); }, [&](Session& s) { return certify(s, true); }},
      {"the second of two sessions", [&] { return keySession(key); }, [&](Session& s) { return certify(s, false); }},
      {"the operator's session", [&] { return plainSession(kOperator); },
       [&](Session& s) { return chip->call(TCM_ORD_SetTempDeactivated, {}, {s.trailer(TCM_ORD_SetTempDeactivated, {})}).rc; }},
      {"its own close", [&] { return plainSession(Bytes(32, 0)); }, [&](Session& s) { return chip->apTerminate(s); }},
  };
  for (const Loss& loss : losses) {
    for (const Command& command : commands) {
      SCOPED_TRACE(std::string(command.what) + ", " + loss.how);
      Session s = command.open();
      loss.lose(s);
      const std::vector<uint32_t> held = heldSessions();
      ASSERT_EQ(std::count(held.begin(), held.end(), s.handle), 0);
      EXPECT_EQ(command.run(s), TCM_INVALID_AUTHHANDLE);
      EXPECT_EQ(heldSessions(), held);
    }
  }
  EXPECT_EQ(sign(key, value).rc, 0u) << "the chip was not deactivated";
}

// Signatures: only signing and identity keys sign, and only 32-byte values.
TEST_F(ChecksTest, SignTakesSigningKeysAndThirtyTwoByteValues) {
  takeOwnership();
  const uint32_t signer = newKey(TCM_KEY_SIGNING), binder = newKey(TCM_KEY_BIND), storage = newKey(TCM_KEY_STORAGE);
  ASSERT_TRUE(signer && binder && storage);
  for (size_t n : {0u, 20u, 31u, 33u, 64u}) EXPECT_EQ(sign(signer, Bytes(n, 1)).rc, TCM_BAD_DATASIZE) << n;
  EXPECT_EQ(sign(signer, Bytes(32, 1)).rc, 0u);
  EXPECT_EQ(sign(binder, Bytes(32, 1)).rc, TCM_INVALID_KEYUSAGE);
  EXPECT_EQ(sign(storage, Bytes(32, 1)).rc, TCM_INVALID_KEYUSAGE);
}

// The chip holds 16 keys; the 17th load is refused until one is flushed.
TEST_F(ChecksTest, SixteenKeySlots) {
  takeOwnership();
  const Bytes blob = createKey(TCM_KH_SMK, kSmkAuth, TCM_KEY_SIGNING);
  std::vector<uint32_t> loaded;
  for (int i = 0; i < 16; ++i) {
    uint32_t h = loadKey(TCM_KH_SMK, kSmkAuth, blob);
    ASSERT_NE(h, 0u) << i;
    loaded.push_back(h);
  }
  uint32_t rc = 0;
  EXPECT_EQ(loadKey(TCM_KH_SMK, kSmkAuth, blob, &rc), 0u);
  EXPECT_EQ(rc, TCM_NOSPACE);
  ASSERT_EQ(chip->call(TCM_ORD_FlushSpecific, join({be32(loaded[3]), be32(TCM_RT_KEY)})).rc, 0u);
  EXPECT_NE(loadKey(TCM_KH_SMK, kSmkAuth, blob), 0u);
}

// Only PCRs 16 to 23 can be reset; a selection with any other is refused as a whole.
TEST_F(ChecksTest, PcrResetTouchesOnlyTheResettablePcrs) {
  for (uint32_t i : {0u, 15u, 16u, 23u})
    ASSERT_EQ(chip->call(TCM_ORD_Extend, join({be32(i), Bytes(32, 9)})).rc, 0u) << i;
  auto reset = [&](uint8_t b1, uint8_t b2) { return chip->call(TCM_ORD_PcrReset, join({be16(3), Bytes{0, b1, b2}})).rc; };
  auto isZero = [&](uint32_t i) { return chip->call(TCM_ORD_PcrRead, be32(i)).body == Bytes(32, 0); };
  EXPECT_EQ(reset(0x80, 0x00), TCM_NOTRESETABLE) << "PCR 15";
  EXPECT_EQ(reset(0x80, 0x01), TCM_NOTRESETABLE) << "PCRs 15 and 16";
  EXPECT_FALSE(isZero(15));
  EXPECT_FALSE(isZero(16));
  EXPECT_EQ(reset(0x00, 0x81), 0u) << "PCRs 16 and 23";
  EXPECT_TRUE(isZero(16));
  EXPECT_TRUE(isZero(23));
  EXPECT_FALSE(isZero(0));
}

// The smallest wrapped private part is a box: 1 + 16 + 32 bytes; shorter ones are refused as
// undecryptable, and the chip carries on.
TEST_F(ChecksTest, LoadKeyRefusesPrivatePartsShorterThanABox) {
  takeOwnership();
  const Bytes blob = createKey(TCM_KH_SMK, kSmkAuth, TCM_KEY_SIGNING);
  const Bytes enc = splitKey(blob).encData;
  ASSERT_GT(enc.size(), 49u);
  for (size_t n : {0u, 1u, 17u, 48u}) {
    uint32_t rc = 0;
    EXPECT_EQ(loadKey(TCM_KH_SMK, kSmkAuth, withEncData(blob, Bytes(enc.begin(), enc.begin() + long(n))), &rc), 0u);
    EXPECT_EQ(rc, TCM_DECRYPT_ERROR) << n;
  }
  const uint32_t h = loadKey(TCM_KH_SMK, kSmkAuth, blob);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(sign(h, Bytes(32, 1)).rc, 0u);
}

// The SM2 ciphertext 04 || C1 || C3 of an empty message, built for a public key on OpenSSL's
// arithmetic: C1 = kG, (x2, y2) = kP, C3 = SM3(x2 || y2).
Bytes emptyMessageCiphertext(const Bytes& pub65) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  EC_POINT *p = EC_POINT_new(g), *c1 = EC_POINT_new(g), *s = EC_POINT_new(g);
  BIGNUM *k = BN_new(), *x = BN_new(), *y = BN_new();
  Bytes out;
  if (EC_POINT_oct2point(g, p, pub65.data(), pub65.size(), ctx) && BN_rand_range(k, EC_GROUP_get0_order(g)) &&
      !BN_is_zero(k) && EC_POINT_mul(g, c1, k, nullptr, nullptr, ctx) && EC_POINT_mul(g, s, nullptr, p, k, ctx) &&
      EC_POINT_get_affine_coordinates(g, s, x, y, ctx)) {
    Bytes c1b(65), x2(32), y2(32);
    EC_POINT_point2oct(g, c1, POINT_CONVERSION_UNCOMPRESSED, c1b.data(), c1b.size(), ctx);
    BN_bn2binpad(x, x2.data(), 32);
    BN_bn2binpad(y, y2.data(), 32);
    out = join({c1b, crypto::sm3(join({x2, y2}))});
  }
  BN_free(k);
  BN_free(x);
  BN_free(y);
  EC_POINT_free(p);
  EC_POINT_free(c1);
  EC_POINT_free(s);
  BN_CTX_free(ctx);
  EC_GROUP_free(g);
  return out;
}

// A ciphertext carries at least one byte of message: 97 bytes (which OpenSSL would open to
// nothing) and less are refused.
TEST_F(ChecksTest, EccDecryptRefusesCiphertextsWithoutAMessage) {
  takeOwnership();
  Bytes blob;
  const uint32_t h = newKey(TCM_KEY_BIND, &blob);
  const Bytes empty = emptyMessageCiphertext(splitKey(blob).pub);
  ASSERT_EQ(empty.size(), 97u);
  for (const Bytes& c : {empty, Bytes(empty.begin(), empty.begin() + 65), Bytes{}})
    EXPECT_EQ(keyCall(TCM_ORD_ECCDecrypt, h, join({be32(uint32_t(c.size())), c})).rc, TCM_DECRYPT_ERROR) << c.size();
}

// The secret of a transport session opened in clear is exactly 32 bytes.
TEST_F(ChecksTest, ClearTransportSecretIsThirtyTwoBytes) {
  const Bytes pubRecord = join({be16(0x1E), be32(0), be32(10), be16(0)});
  for (size_t n : {0u, 31u, 33u, 64u}) {
    const Bytes params = join({pubRecord, be32(uint32_t(n)), Bytes(n, 0x3C)});
    EXPECT_EQ(chip->call(TCM_ORD_EstablishTransport, join({be32(TCM_KH_TRANSPORT), params})).rc, TCM_BAD_PARAM_SIZE)
        << n;
  }
  EXPECT_EQ(chip->getCapability(TCM_CAP_HANDLE, be32(TCM_RT_TRANS)), Bytes({0, 0}));
}

// A transport secret is sent encrypted only to a storage or binding key.
TEST_F(ChecksTest, TransportSecretGoesOnlyToStorageOrBindingKeys) {
  takeOwnership();
  struct Case {
    uint16_t usage;
    uint32_t rc;
  } cases[] = {{TCM_KEY_SIGNING, TCM_INVALID_KEYUSAGE}, {TCM_KEY_BIND, 0}, {TCM_KEY_STORAGE, 0}};
  for (const Case& c : cases) {
    Bytes blob;
    const uint32_t h = newKey(c.usage, &blob);
    ASSERT_NE(h, 0u) << c.usage;
    Transport t(*chip);
    Session s = keySession(h);
    EXPECT_EQ(t.open(h, splitKey(blob).pub, &s), c.rc) << std::hex << c.usage;
    chip->apTerminate(s);
    if (c.rc == 0) {
      EXPECT_EQ(t.release(), 0u);
    }
  }
}

// The wrapped command's own size field must be its length; a wrong one is refused before the
// command runs and costs the transport session nothing.
TEST_F(ChecksTest, WrappedCommandWithAWrongSizeIsRefused) {
  Transport t(*chip);
  t.encrypt = false;
  ASSERT_EQ(t.open(), 0u);
  const Bytes inner = command(TCM_ORD_Extend, join({be32(16), Bytes(32, 7)}));
  for (int delta : {-1, 1}) {
    Bytes wrapped = inner;
    const Bytes size = be32(uint32_t(int(inner.size()) + delta));
    std::copy(size.begin(), size.end(), wrapped.begin() + 2);
    const Bytes dIn = crypto::sm3(join({be32(TCM_ORD_Extend), Bytes(wrapped.begin() + 10, wrapped.end())}));
    const Bytes digest = crypto::sm3(join({be32(TCM_ORD_ExecuteTransport), be32(uint32_t(wrapped.size())), dIn}));
    const Bytes auth = crypto::hmacSm3(t.secret, join({digest, be32(t.seq)}));
    Answer a = chip->call(TCM_ORD_ExecuteTransport, join({be32(uint32_t(wrapped.size())), wrapped}),
                          {join({be32(t.handle), auth})});
    EXPECT_EQ(a.rc, TCM_BAD_PARAM_SIZE) << delta;
  }
  EXPECT_EQ(chip->call(TCM_ORD_PcrRead, be32(16)).body, Bytes(32, 0)) << "nothing ran";
  Answer read = t.call(TCM_ORD_PcrRead, {}, be32(16));
  EXPECT_EQ(read.rc, 0u);
  EXPECT_TRUE(t.authOk);
}

}  // namespace
}  // namespace simtest
