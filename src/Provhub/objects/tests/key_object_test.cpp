// The key object's state: construction, init flags, the attribute tables with their exact result
// codes, the whole-blob form against blobs built by hand from the tdTCM_KEY layout, the PCR forms
// against the PCR composite's own tdTCM_PCR_INFO, and the key value records.
#include "provhub/key_object.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "provhub/pcr_composite.h"
#include "provhub/provider_codes.h"
#include "sm3_reference.h"
#include "vaultcore/taskmem.h"

namespace provhub {
namespace {

using K = KeyObjectState;
using tcm::Bytes;
using tcm::TSP_E_INVALID_OBJ_ACCESS;

// Parses hex text into bytes and accepts the spaces between fields that kDefaultBlob uses; a
// failed parse fails the test and prints the text.
Bytes Hex(const std::string& text) {
  Bytes out;
  EXPECT_TRUE(tcm::fromHex(text, out, true)) << text;
  return out;
}

// The same counting pattern: n bytes from first upward, wrapping past 0xFF.
Bytes Pattern(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// The whole-blob form serialised from the object's current key record; comparing it before and
// after a call shows whether a refused call changed anything.
Bytes Blob(const K& key) {
  K::AttribData out;
  EXPECT_EQ(key.GetAttribData(K::kAttrKeyBlob, K::kSubBlob, out), TSP_SUCCESS);
  return out.bytes;
}

// Only parmSize bytes are taken, though the buffer behind the pointer can be longer: a fresh
// object has a 32-byte buffer but a parmSize of 4.
Bytes Parms(const K& key) {
  const tdTCM_KEY& r = key.KeyRecord();
  return r.algorithmParms.parms ? Bytes(r.algorithmParms.parms, r.algorithmParms.parms + r.algorithmParms.parmSize)
                                : Bytes{};
}

uint32_t Get(const K& key, uint32_t flag, uint32_t subFlag, uint32_t* rc = nullptr) {
  // The preset is what a refused get leaves behind, which the attribute table expects as kUnset;
  // rc is reported only when the caller asks for it.
  uint32_t v = 0xDEADBEEF;
  const uint32_t result = key.GetAttribUint32(flag, subFlag, &v);
  if (rc) *rc = result;
  return v;
}

// The blob of a fresh object, written out field by field.
const char* const kDefaultBlob =
    "0015 0000 0011 00000000 01"       // tag, fill, usage storage, flags, authorisation always
    "0000000b 0006 0001 00000004"      // SM2, schemes 6 and 1, 4 parameter bytes
    "00000100"                         // 256 bits
    "00000000 00000000 00000000";      // no PCR info, public key or encrypted part

// A tdTCM_KEY in network order, from its parts.
struct BlobParts {
  // Each default differs from the fresh object's description (usage 0x11, flags 0, authorisation
  // 1, no public key or encrypted part), so a taken blob shows in every field.
  uint16_t tag = 0x0015;
  uint16_t usage = 0x14;
  uint32_t flags = 0x2;
  uint8_t auth = 0x11;
  uint32_t algorithm = 11;
  uint16_t encScheme = 6;
  uint16_t sigScheme = 1;
  Bytes parms = Hex("00000100");
  Bytes pcrInfo;
  Bytes pubKey = Pattern(65, 0x04);
  Bytes encData = Pattern(144, 0x80);
};

// Writes the tdTCM_KEY fields in the order kDefaultBlob lists them, with a zero fill after the tag
// and each variable part behind a 4-byte length.
Bytes BuildBlob(const BlobParts& p) {
  return tcm::Writer()
      .u16(p.tag)
      .u16(0)
      .u16(p.usage)
      .u32(p.flags)
      .u8(p.auth)
      .u32(p.algorithm)
      .u16(p.encScheme)
      .u16(p.sigScheme)
      .sized32(p.parms)
      .sized32(p.pcrInfo)
      .sized32(p.pubKey)
      .sized32(p.encData)
      .take();
}

// tdTCM_PCR_INFO from the PCR composite: PCRs 1 and 10 selected at release, 5 at creation,
// release locality 3 (the creation locality stays bit 0).
Bytes SamplePcrInfo() {
  // Only the release side gets a PCR value and a locality, and creation selects PCR 5 alone; the
  // key's PCR forms in later tests read these back.
  PcrComposite pcrs(24);
  EXPECT_EQ(pcrs.SelectPcr(1, PcrComposite::kDirectionRelease), TSP_SUCCESS);
  EXPECT_EQ(pcrs.SelectPcr(10, PcrComposite::kDirectionRelease), TSP_SUCCESS);
  EXPECT_EQ(pcrs.SelectPcr(5, PcrComposite::kDirectionCreation), TSP_SUCCESS);
  const Bytes value = Pattern(32, 0x30);
  EXPECT_EQ(pcrs.SetPcrValue(10, 32, value.data()), TSP_SUCCESS);
  EXPECT_EQ(pcrs.SetLocality(3), TSP_SUCCESS);
  return pcrs.PcrInfo();
}

TEST(ProvhubKeyObject, FreshObjectDescribesAnSm2StorageKeyNeedingAuthorisation) {
  K key;
  // A fresh object's blob equals the hand-written default, field for field.
  EXPECT_EQ(Blob(key), Hex(kDefaultBlob));
  const tdTCM_KEY& r = key.KeyRecord();
  ASSERT_NE(r.algorithmParms.parms, nullptr);
  // The parameter buffer holds kParmsBufferSize bytes, 256 followed by 28 zeros, while the blob
  // reports only the first 4 as parameters.
  EXPECT_EQ(Bytes(r.algorithmParms.parms, r.algorithmParms.parms + K::kParmsBufferSize),
            tcm::Writer().u32(256).zeros(28).take());
  EXPECT_EQ(r.PCRInfo, nullptr);
  EXPECT_EQ(r.pubKey.key, nullptr);
  EXPECT_EQ(r.encData, nullptr);

  // The registration record is kept apart from the key record: version bytes 01 00 00 00,
  // authorisation byte 1, not loaded, no vendor data and zero UUIDs.
  const tdTSM_KM_KEYINFO& info = key.KeyInfo();
  const tdTSM_VERSION& v = info.versionInfo;
  EXPECT_EQ(Bytes({v.bMajor, v.bMinor, v.bRevMajor, v.bRevMinor}), Hex("01000000"));
  EXPECT_EQ(info.bAuthDataUsage, 1);
  EXPECT_EQ(info.fIsLoaded, 0);
  EXPECT_EQ(info.ulVendorDataLength, 0u);
  EXPECT_EQ(info.rgbVendorData, nullptr);
  const tdTSM_UUID zero{};
  EXPECT_EQ(std::memcmp(&info.keyUUID, &zero, sizeof zero), 0);
  EXPECT_EQ(std::memcmp(&info.parentKeyUUID, &zero, sizeof zero), 0);

  EXPECT_EQ(key.Handle(), 0u);
  EXPECT_FALSE(key.IsLoaded());
  EXPECT_EQ(key.RegisterAttribute(), 0x06000000u);
  EXPECT_FALSE(key.IsSymmetricKey());
}

// Every init flag row, from a fresh object. `parms` is the parameter bytes (parmSize of them).
TEST(ProvhubKeyObject, InitFlagTable) {
  // The SM2 parameters are just the 4-byte key length. The SMS4 ones are the three 32-bit values
  // 128, 128 and 16 followed by 16 zero bytes, 28 in all.
  const Bytes sm2 = Hex("00000100");
  const Bytes sms4 = tcm::Writer().u32(128).u32(128).u32(16).zeros(16).take();
  // Each row gives the description an init value leaves: key usage, algorithm, schemes, parameter
  // bytes, keyFlags, the key record's authorisation byte, and whether the object becomes the
  // storage master key.
  const struct Row {
    uint32_t flags;
    uint16_t usage;
    uint32_t algorithm;
    uint16_t encScheme;
    uint16_t sigScheme;
    Bytes parms;
    uint32_t keyFlags;
    uint8_t auth;
    bool smk;
  } rows[] = {
      // clang-format off
      {0x00, 0x11, 11, 6, 1, sm2, 0, 1, false},
      {0x10, 0x10, 11, 4, 5, sm2, 0, 1, false},
      {0x20, 0x11, 11, 6, 1, sm2, 0, 1, false},
      {0x30, 0x12, 11, 4, 5, sm2, 0, 1, false},
      {0x50, 0x14, 11, 6, 1, sm2, 0, 1, false},
      {0x80, 0x18, 12, 8, 1, sms4, 0, 1, false},
      {0x90, 0x19, 12, 8, 1, sms4, 0, 1, false},
      // nibbles without a row leave the constructor's description
      {0x40, 0x11, 11, 6, 1, sm2, 0, 1, false},
      {0x60, 0x11, 11, 6, 1, sm2, 0, 1, false},
      {0x70, 0x11, 11, 6, 1, sm2, 0, 1, false},
      {0xA0, 0x11, 11, 6, 1, sm2, 0, 1, false},
      {0xB0, 0x11, 11, 6, 1, sm2, 0, 1, false},
      {0xC0, 0x11, 11, 6, 1, sm2, 0, 1, false},
      {0xD0, 0x11, 11, 6, 1, sm2, 0, 1, false},
      {0xE0, 0x11, 11, 6, 1, sm2, 0, 1, false},
      {0xF0, 0x11, 11, 6, 1, sm2, 0, 1, false},
      // the bits; 0x1 wins over 0x2; 0x4 volatile, 0x8 migratable
      {0x01, 0x11, 11, 6, 1, sm2, 0, 0x01, false},
      {0x02, 0x11, 11, 6, 1, sm2, 0, 0x11, false},
      {0x03, 0x11, 11, 6, 1, sm2, 0, 0x01, false},
      {0x04, 0x11, 11, 6, 1, sm2, 0x4, 1, false},
      {0x08, 0x11, 11, 6, 1, sm2, 0x2, 1, false},
      {0x82, 0x18, 12, 8, 1, sms4, 0, 0x11, false},
      {0x91, 0x19, 12, 8, 1, sms4, 0, 0x01, false},
      {0x1E, 0x10, 11, 4, 5, sm2, 0x6, 0x11, false},
      // bits not named are ignored
      {0x03FF0F2Eu, 0x11, 11, 6, 1, sm2, 0x6, 0x11, false},
      // the storage master key looks at nothing else
      {0x04000000, 0x18, 12, 8, 1, sms4, 0, 1, true},
      {0x0400009Fu, 0x18, 12, 8, 1, sms4, 0, 1, true},
      // clang-format on
  };
  // Every row starts from a fresh object, so rows cannot affect each other.
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << r.flags);
    K key;
    ASSERT_EQ(key.SetInternalAttrib(K::kInternalInitFlags, 0, r.flags), TSP_SUCCESS);
    const tdTCM_KEY& k = key.KeyRecord();
    EXPECT_EQ(k.keyUsage, r.usage);
    EXPECT_EQ(k.algorithmParms.algorithmID, r.algorithm);
    EXPECT_EQ(k.algorithmParms.encScheme, r.encScheme);
    EXPECT_EQ(k.algorithmParms.sigScheme, r.sigScheme);
    EXPECT_EQ(Parms(key), r.parms);
    EXPECT_EQ(k.keyFlags, r.keyFlags);
    EXPECT_EQ(k.authDataUsage, r.auth);
    EXPECT_EQ(key.KeyInfo().bAuthDataUsage, 1);  // only the key record's byte changes
    // Init flags never change the register attribute, not even for the storage master key.
    EXPECT_EQ(key.RegisterAttribute(), 0x06000000u);
    uint32_t handle = 0, loaded = 0;
    ASSERT_EQ(key.GetInternalAttrib(K::kInternalHandle, 0, &handle), TSP_SUCCESS);
    ASSERT_EQ(key.GetInternalAttrib(K::kInternalLoaded, 0, &loaded), TSP_SUCCESS);
    // The handle is compared byte for byte as it lies in memory, so 40 00 00 00 pins the stored
    // byte order as well as the value; other init values leave the handle 0.
    uint8_t handleBytes[4];
    std::memcpy(handleBytes, &handle, 4);
    EXPECT_EQ(Bytes(handleBytes, handleBytes + 4), r.smk ? Hex("40000000") : Hex("00000000"));
    // Only the storage master key is reported loaded.
    EXPECT_EQ(loaded, r.smk ? 1u : 0u);
  }
}

TEST(ProvhubKeyObject, InternalAttributes) {
  K key;
  uint32_t v = 0;
  // The handle accepts and returns any 32-bit value, and the subflag 99 is ignored.
  EXPECT_EQ(key.SetInternalAttrib(K::kInternalHandle, 99, 0x02000007), TSP_SUCCESS);
  EXPECT_EQ(key.GetInternalAttrib(K::kInternalHandle, 99, &v), TSP_SUCCESS);
  EXPECT_EQ(v, 0x02000007u);
  EXPECT_EQ(key.SetInternalAttrib(K::kInternalLoaded, 0, 0x101), TSP_SUCCESS);  // low byte
  EXPECT_EQ(key.GetInternalAttrib(K::kInternalLoaded, 0, &v), TSP_SUCCESS);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(key.SetInternalAttrib(K::kInternalLoaded, 0, 0x80), TSP_SUCCESS);  // read sign-extended
  EXPECT_EQ(key.GetInternalAttrib(K::kInternalLoaded, 0, &v), TSP_SUCCESS);
  EXPECT_EQ(v, 0xFFFFFF80u);
  // Flag 2 is unknown to the setter. The key record can be reached through KeyRecord() but not set
  // or read through these internal attributes, and the setter and getter refuse it with different
  // codes.
  EXPECT_EQ(key.SetInternalAttrib(2, 0, 1), TSP_E_INTERNAL_ERROR);
  EXPECT_EQ(key.SetInternalAttrib(K::kInternalKeyRecord, 0, 1), TSP_E_INTERNAL_ERROR);
  EXPECT_EQ(key.GetInternalAttrib(K::kInternalKeyRecord, 0, &v), TSP_E_INVALID_ATTRIB_FLAG);
  EXPECT_EQ(key.GetInternalAttrib(0, 0, &v), TSP_E_INVALID_ATTRIB_FLAG);
}

// One row: a fresh object made with `init`, keyFlags := `pre` unless kKeep, one SetAttribUint32,
// then one GetAttribUint32 (of getSub, or of the same subflag when kSame) with its result and
// value; and the registration record's authorisation byte afterwards.
TEST(ProvhubKeyObject, Uint32AttributeTable) {
  // kSame reads back the subflag just set, kKeep skips presetting keyFlags, and kUnset is Get's
  // preset, the value a refused get leaves.
  constexpr uint32_t kSame = 0, kKeep = 0xFFFFFFFFu, kUnset = 0xDEADBEEF;
  // In the key-length rows, value / 128 truncates: 384 gives 2^(3+6) = 512, 127 gives 2^6 = 64 and
  // 3327 gives 2^31. 3328 would need 2^32, so it is refused and the length stays 256.
  const struct Row {
    uint32_t init, pre;
    uint32_t flag, sub, value, setRc;
    uint32_t getSub, getRc, got;
    uint8_t bAuth;
  } rows[] = {
      // clang-format off
      // key length: 2^(value / 128 + 6)
      {0, kKeep, 0x80, 0x80, 128, 0, kSame, 0, 128, 1},
      {0, kKeep, 0x80, 0x80, 256, 0, kSame, 0, 256, 1},
      {0, kKeep, 0x80, 0x80, 384, 0, kSame, 0, 512, 1},
      {0, kKeep, 0x80, 0x80, 512, 0, kSame, 0, 1024, 1},
      {0, kKeep, 0x80, 0x80, 127, 0, kSame, 0, 64, 1},
      {0, kKeep, 0x80, 0x80, 3327, 0, kSame, 0, 0x80000000u, 1},
      {0, kKeep, 0x80, 0x80, 3328, TSP_E_INVALID_ATTRIB_DATA, kSame, 0, 256, 1},
      {0, kKeep, 0x80, 0x80, 0xFFFFFFFFu, TSP_E_INVALID_ATTRIB_DATA, kSame, 0, 256, 1},
      {0x80, kKeep, 0x80, 0x80, 256, 0, kSame, 0, 256, 1},
      // record fields, 16-bit and 8-bit ones from the low bits
      {0, kKeep, 0x80, 0x100, 0x10010, 0, kSame, 0, 0x10, 1},
      {0, kKeep, 0x80, 0x100, 0x19, 0, kSame, 0, 0x19, 1},
      {0, kKeep, 0x80, 0x180, 0x12345678, 0, kSame, 0, 0x12345678, 1},
      {0, kKeep, 0x80, 0x200, 0x111, 0, kSame, 0, 0x11, 1},
      {0, kKeep, 0x80, 0x280, 12, 0, kSame, 0, 12, 1},
      {0, kKeep, 0x80, 0x300, 0x10005, 0, kSame, 0, 5, 1},
      {0x80, kKeep, 0x80, 0x300, 5, 0, kSame, TSP_E_INVALID_OBJ_ACCESS, kUnset, 1},
      {0x80, kKeep, 0x80, 0x380, 0x10009, 0, kSame, 0, 9, 1},
      // keyFlags bits
      {0, kKeep, 0x80, 0x400, 1, 0, kSame, 0, 1, 1},
      {0, 0, 0x80, 0x400, 1, 0, 0x180, 0, 0x2, 1},
      {0, 6, 0x80, 0x400, 0, 0, 0x180, 0, 0x4, 1},
      {0, 6, 0x80, 0x400, 2, TSP_E_INVALID_ATTRIB_DATA, 0x180, 0, 0x6, 1},
      {0, 2, 0x80, 0x180, 2, 0, 0x400, 0, 1, 1},
      {0, kKeep, 0x80, 0x480, 1, 0, kSame, 0, 1, 1},
      {0, 6, 0x80, 0x480, 1, 0, 0x180, 0, 0x7, 1},
      {0, 7, 0x80, 0x480, 7, 0, 0x180, 0, 0x6, 1},
      {0, 7, 0x80, 0x480, 0, 0, kSame, 0, 0, 1},
      {0, kKeep, 0x80, 0x500, 1, 0, kSame, 0, 1, 1},
      {0, 0, 0x80, 0x500, 1, 0, 0x180, 0, 0x4, 1},
      {0, 6, 0x80, 0x500, 0, 0, 0x180, 0, 0x2, 1},
      {0, 6, 0x80, 0x500, 2, TSP_E_INVALID_ATTRIB_DATA, 0x180, 0, 0x6, 1},
      // authorisation: 0x580 writes both records, 0x200 only the key record
      {0, kKeep, 0x80, 0x580, 0, 0, kSame, 0, 0, 0},
      {0, kKeep, 0x80, 0x580, 0, 0, 0x200, 0, 0, 0},
      {0x2, kKeep, 0x80, 0x580, 1, 0, 0x200, 0, 1, 1},
      {0x2, kKeep, 0x80, 0x200, 0x11, 0, 0x580, 0, 1, 1},
      {0, kKeep, 0x80, 0x200, 0, 0, 0x580, 0, 0, 1},
      {0, kKeep, 0x80, 0x580, 2, TSP_E_INVALID_ATTRIB_DATA, kSame, 0, 1, 1},
      {0, kKeep, 0x80, 0x600, 1, TSP_E_INVALID_ATTRIB_SUBFLAG, kSame, TSP_E_INVALID_ATTRIB_SUBFLAG, kUnset, 1},
      {0, kKeep, 0x80, 0x40, 1, TSP_E_INVALID_ATTRIB_SUBFLAG, kSame, TSP_E_INVALID_ATTRIB_SUBFLAG, kUnset, 1},
      // PCR forms are read-only; a key without PCR info has no localities
      {0, kKeep, 0x100, 0x40000, 1, TSP_E_INVALID_ATTRIB_FLAG, kSame, TSP_E_INVALID_OBJ_ACCESS, kUnset, 1},
      {0, kKeep, 0x100, 0x80000, 1, TSP_E_INVALID_ATTRIB_FLAG, kSame, TSP_E_INVALID_OBJ_ACCESS, kUnset, 1},
      {0, kKeep, 0x100, 0x8000, 1, TSP_E_INVALID_ATTRIB_FLAG, kSame, TSP_E_INVALID_ATTRIB_SUBFLAG, kUnset, 1},
      // register attribute, any subflag
      {0, kKeep, 0x180, 7, 0x02000000, 0, kSame, 0, 0x02000000, 1},
      {0x04000000, kKeep, 0x180, 0, 0x04000000, 0, 0x99, 0, 0x04000000, 1},
      // other flags
      {0, kKeep, 0x40, 8, 1, TSP_E_INVALID_ATTRIB_FLAG, kSame, TSP_E_INVALID_ATTRIB_FLAG, kUnset, 1},
      {0, kKeep, 0xC0, 0, 1, TSP_E_INVALID_ATTRIB_FLAG, kSame, TSP_E_INVALID_ATTRIB_FLAG, kUnset, 1},
      {0, kKeep, 0x200, 0x80, 1, TSP_E_INVALID_ATTRIB_FLAG, kSame, TSP_E_INVALID_ATTRIB_FLAG, kUnset, 1},
      // clang-format on
  };
  // Subflag 0x100 keeps the low 16 bits of the value (0x10010 reads 0x10) and 0x200 the low 8
  // (0x111 reads 0x11). Subflags 0x400 and 0x500 set or clear keyFlags bits 0x2 and 0x4 from 0 or
  // 1 and refuse 2. Subflag 0x480 sets bit 0x1 only for exactly 1 and clears it for any other
  // value, so 7 turns keyFlags 7 into 6.
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << "init 0x" << r.init << " pre 0x" << r.pre << " flag 0x" << r.flag
                                      << " sub 0x" << r.sub << " value 0x" << r.value);
    K key;
    ASSERT_EQ(key.SetInternalAttrib(K::kInternalInitFlags, 0, r.init), TSP_SUCCESS);
    // keyFlags is preset through subflag 0x180, which the keyFlags rows also read back: a preset
    // of 6 with 0x480 set to 1 reads 7.
    if (r.pre != kKeep) {
      ASSERT_EQ(key.SetAttribUint32(0x80, 0x180, r.pre), TSP_SUCCESS);
    }
    EXPECT_EQ(key.SetAttribUint32(r.flag, r.sub, r.value), r.setRc);
    uint32_t rc = 0;
    // Reads of 0x580 follow the key record's byte, 0x11 reading 1 and 0 reading 0, even while the
    // registration byte is still 1.
    EXPECT_EQ(Get(key, r.flag, r.getSub == kSame ? r.sub : r.getSub, &rc), r.got);
    EXPECT_EQ(rc, r.getRc);
    // The registration byte changes only through 0x580; writing 0x200 leaves it at 1.
    EXPECT_EQ(key.KeyInfo().bAuthDataUsage, r.bAuth);
  }
  K key;
  // A null output pointer is refused instead of written.
  EXPECT_EQ(key.GetAttribUint32(0x80, 0x80, nullptr), TSP_E_INVALID_ATTRIB_DATA);
}

TEST(ProvhubKeyObject, SymmetricUsageTakesSms4ParameterSizeKeepingTheBytes) {
  K key;
  // Usage 0x18 makes the key symmetric but leaves algorithm 11. The parameter size becomes 28
  // while the existing bytes stay, so the parameters read 256 followed by 24 zeros.
  ASSERT_EQ(key.SetAttribUint32(0x80, 0x100, 0x18), TSP_SUCCESS);
  EXPECT_TRUE(key.IsSymmetricKey());
  EXPECT_EQ(key.KeyRecord().algorithmParms.algorithmID, 11u);
  EXPECT_EQ(Parms(key), tcm::Writer().u32(256).zeros(24).take());
}

// Each row: a fresh object made with `init`, then one byte-string call and its exact result.
TEST(ProvhubKeyObject, SymmetricAndAsymmetricForms) {
  // For the wrong kind of key each row is refused with INVALID_OBJ_ACCESS. Subflags 16, 40 and 66
  // need an asymmetric key (init 0x00, 0x10 or 0x50), and 56 and 65 need a symmetric one (0x80 or
  // 0x90).
  const Bytes bytes = Pattern(32, 1);
  enum Op { Set, GetData };
  const struct Row {
    uint32_t init;
    Op op;
    uint32_t sub;
    uint32_t rc;
  } rows[] = {
      // clang-format off
      {0x00, Set, 16, TSP_SUCCESS}, {0x80, Set, 16, TSP_E_INVALID_OBJ_ACCESS},
      {0x00, GetData, 16, TSP_SUCCESS}, {0x90, GetData, 16, TSP_E_INVALID_OBJ_ACCESS},
      {0x50, Set, 40, TSP_SUCCESS}, {0x80, Set, 40, TSP_E_INVALID_OBJ_ACCESS},
      {0x50, GetData, 40, TSP_SUCCESS}, {0x80, GetData, 40, TSP_E_INVALID_OBJ_ACCESS},
      {0x80, Set, 56, TSP_SUCCESS}, {0x00, Set, 56, TSP_E_INVALID_OBJ_ACCESS},
      {0x90, GetData, 56, TSP_SUCCESS}, {0x10, GetData, 56, TSP_E_INVALID_OBJ_ACCESS},
      {0x80, Set, 65, TSP_SUCCESS}, {0x00, Set, 65, TSP_E_INVALID_OBJ_ACCESS},
      {0x10, Set, 66, TSP_SUCCESS}, {0x90, Set, 66, TSP_E_INVALID_OBJ_ACCESS},
      // clang-format on
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "init 0x" << std::hex << r.init << std::dec << " subflag " << r.sub);
    K key;
    ASSERT_EQ(key.SetInternalAttrib(K::kInternalInitFlags, 0, r.init), TSP_SUCCESS);
    const Bytes before = Blob(key);
    K::AttribData out;
    // Every call uses 32 bytes, within each subflag's size limit, so only the kind of key decides
    // the result.
    const uint32_t rc = r.op == Set ? key.SetAttribData(0x40, r.sub, 32, bytes.data())
                                    : key.GetAttribData(0x40, r.sub, out);
    EXPECT_EQ(rc, r.rc);
    if (rc != TSP_SUCCESS) {
      EXPECT_EQ(Blob(key), before);
    }
  }
}

// Each row: one SetAttribData on a fresh SM2 key, its result, and the blob unchanged on refusal.
TEST(ProvhubKeyObject, DataSetterRefusals) {
  // 2049 bytes cover the largest size in the table, so no call reads past the buffer.
  const Bytes bytes = Pattern(2049, 0);
  // The limits the rows show: subflag 16 takes at most 1024 bytes, 40 at most 2048, 66 at most 32,
  // and 64 exactly 16. A null pointer fails with INVALID_ATTRIB_DATA for 16 but BAD_PARAMETER for
  // 64, and a zero size fails for 8, 40, 66 and 64. Flags 0x80, 0xC0 and 0x100 cannot be set as
  // data.
  const struct Row {
    uint32_t flag, sub, size;
    bool null;
    uint32_t rc;
  } rows[] = {
      // clang-format off
      {0x80, 8, 39, false, TSP_E_INVALID_ATTRIB_FLAG},
      {0xC0, 0, 16, false, TSP_E_INVALID_ATTRIB_FLAG},
      {0x100, 0x8000, 32, false, TSP_E_INVALID_ATTRIB_FLAG},
      {0x40, 9, 16, false, TSP_E_INVALID_ATTRIB_SUBFLAG},
      {0x40, 8, 0, false, TSP_E_INVALID_ATTRIB_DATA},
      {0x40, 16, 16, true, TSP_E_INVALID_ATTRIB_DATA},
      {0x40, 40, 0, false, TSP_E_INVALID_ATTRIB_DATA},
      {0x40, 66, 0, false, TSP_E_INVALID_ATTRIB_DATA},
      {0x40, 16, 1025, false, TSP_E_INVALID_ATTRIB_DATA},
      {0x40, 40, 2049, false, TSP_E_INVALID_ATTRIB_DATA},
      {0x40, 66, 33, false, TSP_E_INVALID_ATTRIB_DATA},
      {0x40, 64, 15, false, TSP_E_BAD_PARAMETER},
      {0x40, 64, 17, false, TSP_E_BAD_PARAMETER},
      {0x40, 64, 16, true, TSP_E_BAD_PARAMETER},
      {0x40, 64, 0, false, TSP_E_BAD_PARAMETER},
      {0x40, 16, 1024, false, TSP_SUCCESS},
      {0x40, 40, 2048, false, TSP_SUCCESS},
      // clang-format on
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << "flag 0x" << r.flag << " sub " << std::dec << r.sub
                                      << " size " << r.size);
    K key;
    const Bytes before = Blob(key);
    EXPECT_EQ(key.SetAttribData(r.flag, r.sub, r.size, r.null ? nullptr : bytes.data()), r.rc);
    if (r.rc != TSP_SUCCESS) {
      EXPECT_EQ(Blob(key), before);
    }
  }
}

TEST(ProvhubKeyObject, DataGetterFlagsAndSubflags) {
  K key;
  K::AttribData out;
  // Subflags 64, 65 and 66 can be set but not read, and 0x80 and 0x180 are only uint32 attributes.
  // 0x40000 is a uint32 PCR form, and 0x8000 on a key without PCR info reports INVALID_OBJ_ACCESS.
  const uint32_t cases[][3] = {
      {0x40, 64, TSP_E_INVALID_ATTRIB_SUBFLAG}, {0x40, 65, TSP_E_INVALID_ATTRIB_SUBFLAG},
      {0x40, 66, TSP_E_INVALID_ATTRIB_SUBFLAG}, {0x40, 9, TSP_E_INVALID_ATTRIB_SUBFLAG},
      {0x80, 0x80, TSP_E_INVALID_ATTRIB_FLAG},  {0x180, 0, TSP_E_INVALID_ATTRIB_FLAG},
      {0x100, 0x40000, TSP_E_INVALID_ATTRIB_SUBFLAG}, {0x100, 0x8000, TSP_E_INVALID_OBJ_ACCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c[0] << "/" << c[1]);
    EXPECT_EQ(key.GetAttribData(c[0], c[1], out), c[2]);
    EXPECT_FALSE(out.present);
  }
  // An empty public key or encrypted part is absent, not an error.
  EXPECT_EQ(key.GetAttribData(0x40, 16, out), TSP_SUCCESS);
  EXPECT_FALSE(out.present);
}

TEST(ProvhubKeyObject, WholeBlobRoundTripWithAHandBuiltKey) {
  BlobParts parts;
  parts.pcrInfo = SamplePcrInfo();
  const Bytes blob = BuildBlob(parts);

  K key;
  // The handle, loaded flag, key UUID and registration authorisation are set before the blob, so
  // the checks at the end show that taking the blob leaves them alone.
  ASSERT_EQ(key.SetInternalAttrib(K::kInternalHandle, 0, 0x02000001), TSP_SUCCESS);
  ASSERT_EQ(key.SetInternalAttrib(K::kInternalLoaded, 0, 1), TSP_SUCCESS);
  const Bytes uuid = Pattern(16, 0xA0);
  ASSERT_EQ(key.SetAttribDataEx(K::kExKeyUuid, 0, 16, uuid.data()), TSP_SUCCESS);
  ASSERT_EQ(key.SetAttribUint32(0x80, 0x580, 0), TSP_SUCCESS);

  ASSERT_EQ(key.SetAttribData(0x40, 8, static_cast<uint32_t>(blob.size()), blob.data()), TSP_SUCCESS);
  // The serialised blob equals the input byte for byte, the PCR info from SamplePcrInfo included.
  EXPECT_EQ(Blob(key), blob);

  const tdTCM_KEY& k = key.KeyRecord();
  EXPECT_EQ(k.tag, 0x15);
  EXPECT_EQ(k.keyUsage, 0x14);
  EXPECT_EQ(k.keyFlags, 0x2u);
  EXPECT_EQ(k.authDataUsage, 0x11);
  EXPECT_EQ(k.algorithmParms.algorithmID, 11u);
  EXPECT_EQ(k.algorithmParms.encScheme, 6);
  EXPECT_EQ(k.algorithmParms.sigScheme, 1);
  EXPECT_EQ(Parms(key), parts.parms);
  // Key length 256 comes from the parameter bytes 00 00 01 00, and 0x400 reads 1 because flags 0x2
  // has that bit set. 0x580 reads 1 from the byte 0x11, and release locality 3 reads 8 = 1 << 3.
  EXPECT_EQ(Get(key, 0x80, 0x80), 256u);
  EXPECT_EQ(Get(key, 0x80, 0x400), 1u);
  EXPECT_EQ(Get(key, 0x80, 0x580), 1u);
  K::AttribData out;
  ASSERT_EQ(key.GetAttribData(0x40, 16, out), TSP_SUCCESS);
  EXPECT_EQ(out.bytes, parts.pubKey);
  ASSERT_EQ(key.GetAttribData(0x40, 40, out), TSP_SUCCESS);
  EXPECT_EQ(out.bytes, parts.encData);
  ASSERT_EQ(key.GetAttribDataEx(K::kExPcrInfo, 0, out), TSP_SUCCESS);
  EXPECT_EQ(out.bytes, parts.pcrInfo);
  EXPECT_EQ(Get(key, 0x100, 0x80000), 8u);

  // Handle, loaded flag and registration record are not the blob's.
  EXPECT_EQ(key.Handle(), 0x02000001u);
  EXPECT_TRUE(key.IsLoaded());
  // The registration authorisation 0 set before the blob survives it.
  EXPECT_EQ(key.KeyInfo().bAuthDataUsage, 0);
  ASSERT_EQ(key.GetAttribData(0xC0, 0, out), TSP_SUCCESS);
  EXPECT_EQ(out.bytes, uuid);
}

// Blobs the setter refuses, each on an object holding a good blob that must stay as it was.
TEST(ProvhubKeyObject, WholeBlobRefusalsLeaveTheKeyUnchanged) {
  BlobParts good;
  good.pcrInfo = SamplePcrInfo();
  const Bytes blob = BuildBlob(good);
  // Each case is the good blob with one part changed, rebuilt with the same BuildBlob.
  auto with = [&](auto change) {
    BlobParts p = good;
    change(p);
    return BuildBlob(p);
  };
  struct Case {
    std::string name;
    Bytes bytes;
    uint32_t rc;
  };
  // The tag must be exactly 00 15, and a byte after the key is ignored. A public key over 1024
  // bytes, an encrypted part over 2048 or parameters over 256 are each refused. 2048 + 1024 + 1024
  // bytes plus the header exceed 4096 in total, though each part is within its own limit. A size
  // pointing past the end fails with TSP_E_OUTOFMEMORY.
  std::vector<Case> cases = {
      {"tag 00 14", with([](BlobParts& p) { p.tag = 0x0014; }), TSP_E_INVALID_ATTRIB_DATA},
      {"tag 01 15", with([](BlobParts& p) { p.tag = 0x0115; }), TSP_E_INVALID_ATTRIB_DATA},
      {"one byte behind the key, not read", [&] { Bytes b = blob; b.push_back(0); return b; }(), TSP_SUCCESS},
      {"public key of 1025 bytes", with([](BlobParts& p) { p.pubKey = Bytes(1025, 4); }), TSP_E_INVALID_ATTRIB_DATA},
      {"encrypted part of 2049 bytes", with([](BlobParts& p) { p.encData = Bytes(2049, 5); }),
       TSP_E_INVALID_ATTRIB_DATA},
      {"parameters of 257 bytes", with([](BlobParts& p) { p.parms = Bytes(257, 6); }), TSP_E_INVALID_ATTRIB_DATA},
      {"blob over 4096 bytes", with([](BlobParts& p) { p.encData = Bytes(2048, 5); p.pcrInfo = Bytes(1024, 7);
                                                       p.pubKey = Bytes(1024, 8); }),
       TSP_E_INVALID_ATTRIB_DATA},
      {"encrypted size past the end", [&] {
         Bytes b = with([](BlobParts& p) { p.encData.clear(); });
         b.back() = 1;  // encDataSize 1, no byte behind it
         return b;
       }(), TSP_E_OUTOFMEMORY},
  };
  // Every proper prefix: a single byte cannot start with 00 15, any longer one is cut short.
  for (size_t n = 1; n < blob.size(); ++n)
    cases.push_back({"prefix of " + std::to_string(n), Bytes(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(n)),
                     n < 2 ? TSP_E_INVALID_ATTRIB_DATA : TSP_E_OUTOFMEMORY});

  K key;
  // The key starts as an asymmetric key (0x50) holding the good blob, and every case runs on this
  // one object, so any partial write would also show in every later comparison.
  ASSERT_EQ(key.SetInternalAttrib(K::kInternalInitFlags, 0, 0x50), TSP_SUCCESS);
  ASSERT_EQ(key.SetAttribData(0x40, 8, static_cast<uint32_t>(blob.size()), blob.data()), TSP_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly sized copies, so that any read past the end is seen by the sanitizer.
    auto* exact = new uint8_t[c.bytes.size()];
    std::memcpy(exact, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(key.SetAttribData(0x40, 8, static_cast<uint32_t>(c.bytes.size()), exact), c.rc);
    delete[] exact;
    // After each case, refused or not, the blob equals the good one; the one accepted case, the
    // trailing byte, yields the same blob.
    EXPECT_EQ(Blob(key), blob);
  }
}

TEST(ProvhubKeyObject, KeyLengthCreatesTheParameterBufferWhenTheBlobHasNone) {
  BlobParts parts;
  parts.parms.clear();
  const Bytes blob = BuildBlob(parts);
  K key;
  ASSERT_EQ(key.SetAttribData(0x40, 8, static_cast<uint32_t>(blob.size()), blob.data()), TSP_SUCCESS);
  // A blob with parmSize 0 leaves no parameter buffer, so the key length reads 0.
  EXPECT_EQ(key.KeyRecord().algorithmParms.parms, nullptr);
  EXPECT_EQ(Get(key, 0x80, 0x80), 0u);
  // Setting the key length then creates a buffer holding 256, but parmSize stays 0, so the value
  // shows only through the attribute.
  ASSERT_EQ(key.SetAttribUint32(0x80, 0x80, 256), TSP_SUCCESS);
  EXPECT_EQ(Get(key, 0x80, 0x80), 256u);
  EXPECT_EQ(key.KeyRecord().algorithmParms.parmSize, 0u);
  EXPECT_EQ(Blob(key), blob);  // the parameter size still says none
}

TEST(ProvhubKeyObject, PcrInfoFormsReadTheKeysPcrInfo) {
  const Bytes info = SamplePcrInfo();
  // The reference composite has only the release selections and PCR 10's value, so its composite
  // digest is the one the PCR info holds for release.
  PcrComposite reference(24);
  ASSERT_EQ(reference.SelectPcr(1, PcrComposite::kDirectionRelease), TSP_SUCCESS);
  ASSERT_EQ(reference.SelectPcr(10, PcrComposite::kDirectionRelease), TSP_SUCCESS);
  const Bytes value = Pattern(32, 0x30);
  ASSERT_EQ(reference.SetPcrValue(10, 32, value.data()), TSP_SUCCESS);
  const PcrComposite::Value releaseDigest = reference.CompositeDigest();

  K key;
  // The PCR info is loaded through the extended attribute, without any key blob.
  ASSERT_EQ(key.SetAttribDataEx(K::kExPcrInfo, 0, static_cast<uint32_t>(info.size()), info.data()), TSP_SUCCESS);
  // The creation locality reads 1 (bit 0) and release locality 3 reads 8 = 1 << 3.
  EXPECT_EQ(Get(key, 0x100, 0x40000), 1u);
  EXPECT_EQ(Get(key, 0x100, 0x80000), 8u);
  K::AttribData out;
  // Selections are 3-byte bitmaps with the lowest PCR in the lowest bit of the first byte:
  // creation PCR 5 gives 20 00 00, and release PCRs 1 and 10 give 02 04 00.
  ASSERT_EQ(key.GetAttribData(0x100, 0xC0000, out), TSP_SUCCESS);
  EXPECT_EQ(out.bytes, Hex("200000"));
  ASSERT_EQ(key.GetAttribData(0x100, 0x100000, out), TSP_SUCCESS);
  EXPECT_EQ(out.bytes, Hex("020400"));
  ASSERT_EQ(key.GetAttribData(0x100, 0x10000, out), TSP_SUCCESS);
  EXPECT_EQ(out.bytes, Bytes(releaseDigest.begin(), releaseDigest.end()));
  // 0x8000 returns the 32 bytes just before the last 32 of the PCR info.
  ASSERT_EQ(key.GetAttribData(0x100, 0x8000, out), TSP_SUCCESS);
  EXPECT_EQ(out.bytes, Bytes(info.end() - 64, info.end() - 32));

  // A PCR info too short for what it declares, down to no locality bytes at all, is not read past.
  for (size_t n = 1; n < info.size(); ++n) {
    SCOPED_TRACE(n);
    // Every shorter length is stored as given, but reading a locality or 0x8000 from it is
    // refused.
    ASSERT_EQ(key.SetAttribDataEx(K::kExPcrInfo, 0, static_cast<uint32_t>(n), info.data()), TSP_SUCCESS);
    uint32_t rc = 0;
    Get(key, 0x100, 0x40000, &rc);
    EXPECT_EQ(rc, TSP_E_INVALID_OBJ_ACCESS);
    EXPECT_EQ(key.GetAttribData(0x100, 0x8000, out), TSP_E_INVALID_OBJ_ACCESS);
  }
  // Size 0 with a null pointer removes the PCR info completely.
  ASSERT_EQ(key.SetAttribDataEx(K::kExPcrInfo, 0, 0, nullptr), TSP_SUCCESS);
  EXPECT_EQ(key.KeyRecord().PCRInfo, nullptr);
}

TEST(ProvhubKeyObject, ExtendedAttributes) {
  K key;
  // 4096 bytes is the largest vendor data accepted; the same buffer also serves as over-long PCR
  // info.
  const Bytes uuid = Pattern(16, 0x10), parent = Pattern(16, 0x20), vendor = Pattern(4096, 0);
  K::AttribData out;
  // UUIDs must be exactly 16 bytes and non-null, vendor data at most 4096 bytes and PCR info at
  // most 1024; flags 1 and 4 are unknown. Refused UUIDs report INTERNAL_ERROR, whereas vendor data
  // and PCR info report BAD_PARAMETER. The calls run in order on one key, so the refusals come
  // before the values read back below.
  const struct {
    uint32_t flag, size;
    const uint8_t* data;
    uint32_t rc;
  } sets[] = {
      {K::kExKeyUuid, 15, uuid.data(), TSP_E_INTERNAL_ERROR},
      {K::kExKeyUuid, 16, nullptr, TSP_E_INTERNAL_ERROR},
      {K::kExParentUuid, 17, parent.data(), TSP_E_INTERNAL_ERROR},
      {K::kExVendorData, 4097, vendor.data(), TSP_E_BAD_PARAMETER},
      {K::kExVendorData, 1, nullptr, TSP_E_BAD_PARAMETER},
      {K::kExPcrInfo, 1025, vendor.data(), TSP_E_BAD_PARAMETER},
      {1, 16, uuid.data(), TSP_E_INTERNAL_ERROR},
      {4, 16, uuid.data(), TSP_E_INTERNAL_ERROR},
      {K::kExKeyUuid, 16, uuid.data(), TSP_SUCCESS},
      {K::kExParentUuid, 16, parent.data(), TSP_SUCCESS},
      {K::kExVendorData, 4096, vendor.data(), TSP_SUCCESS},
  };
  for (const auto& s : sets) {
    SCOPED_TRACE(::testing::Message() << "flag " << s.flag << " size " << s.size);
    EXPECT_EQ(key.SetAttribDataEx(s.flag, 0, s.size, s.data), s.rc);
  }
  ASSERT_EQ(key.GetAttribDataEx(K::kExKeyUuid, 0, out), TSP_SUCCESS);
  EXPECT_EQ(out.bytes, uuid);
  // Data flag 0xC0 reads the key UUID whatever the subflag.
  ASSERT_EQ(key.GetAttribData(0xC0, 0x1234, out), TSP_SUCCESS);
  EXPECT_EQ(out.bytes, uuid);
  ASSERT_EQ(key.GetAttribDataEx(K::kExParentUuid, 0, out), TSP_SUCCESS);
  EXPECT_EQ(out.bytes, parent);
  ASSERT_EQ(key.GetAttribDataEx(K::kExVendorData, 0, out), TSP_SUCCESS);
  EXPECT_EQ(out.bytes, vendor);
  // The registration record keeps the vendor data's length.
  EXPECT_EQ(key.KeyInfo().ulVendorDataLength, 4096u);
  EXPECT_EQ(key.GetAttribDataEx(7, 0, out), TSP_E_INTERNAL_ERROR);

  // Size 0 with a null pointer clears the vendor data: the read succeeds with nothing present and
  // the record's pointer is null.
  ASSERT_EQ(key.SetAttribDataEx(K::kExVendorData, 0, 0, nullptr), TSP_SUCCESS);
  ASSERT_EQ(key.GetAttribDataEx(K::kExVendorData, 0, out), TSP_SUCCESS);
  EXPECT_FALSE(out.present);
  EXPECT_EQ(key.KeyInfo().rgbVendorData, nullptr);
}

// When memory runs out the vendor data stays as it was; the PCR info does not: the key is left
// without any (size 0), never with the PCR info the caller meant to replace.
TEST(ProvhubKeyObject, WhenMemoryRunsOutTheVendorDataStaysAndThePcrInfoGoes) {
  K key;
  const Bytes vendor = Pattern(10, 1), info = SamplePcrInfo();
  ASSERT_EQ(key.SetAttribDataEx(K::kExVendorData, 0, 10, vendor.data()), TSP_SUCCESS);
  ASSERT_EQ(key.SetAttribDataEx(K::kExPcrInfo, 0, static_cast<uint32_t>(info.size()), info.data()), TSP_SUCCESS);
  // Only the two setter calls run while FailTaskMemAfter(0) is in force; FailTaskMemAfter(-1) is
  // called before the reads below.
  vaultcore::testing::FailTaskMemAfter(0);
  const uint32_t vendorRc = key.SetAttribDataEx(K::kExVendorData, 0, 4, vendor.data());
  const uint32_t pcrRc = key.SetAttribDataEx(K::kExPcrInfo, 0, 4, vendor.data());
  vaultcore::testing::FailTaskMemAfter(-1);
  EXPECT_EQ(vendorRc, TSP_E_OUTOFMEMORY);
  EXPECT_EQ(pcrRc, TSP_E_INTERNAL_ERROR);
  K::AttribData out;
  ASSERT_EQ(key.GetAttribDataEx(K::kExVendorData, 0, out), TSP_SUCCESS);
  EXPECT_EQ(out.bytes, vendor);
  ASSERT_EQ(key.GetAttribDataEx(K::kExPcrInfo, 0, out), TSP_SUCCESS);
  EXPECT_FALSE(out.present);
  EXPECT_TRUE(out.bytes.empty());
  // The record's PCR info size is 0 after the failed replacement, not the earlier size.
  EXPECT_EQ(key.KeyRecord().PCRInfoSize, 0u);
}

// The plain store records that WrapKey hands to the chip.
TEST(ProvhubKeyObject, KeyValueRecords) {
  const Bytes key16 = Pattern(16, 0x61), input20 = Pattern(20, 0x41), private33 = Pattern(33, 0x11);
  const Bytes digest = provhub_test::OpenSslSm3(input20);
  const Bytes zeros64(64, 0);
  // A symmetric store record: a 0 byte, 64 zero bytes, the key length 16 as a 2-byte value and the
  // 16 key bytes, 83 bytes in all.
  auto symmetricRecord = [&](const uint8_t* keyBytes) {
    return tcm::Writer().u8(0).bytes(zeros64).u16(16).bytes(keyBytes, 16).take();
  };
  auto storeOf = [](const K& key) {
    K::AttribData out;
    // Subflag 56 reads the symmetric store and 40 the asymmetric one.
    EXPECT_EQ(key.GetAttribData(0x40, key.IsSymmetricKey() ? 56 : 40, out), TSP_SUCCESS);
    return out.bytes;
  };
  auto iv = [](const K& key) {
    // The IV lies at offset 12 of the SMS4 parameters, after three 32-bit values, and runs 16
    // bytes to offset 28.
    const uint8_t* p = key.KeyRecord().algorithmParms.parms;
    return Bytes(p + 12, p + 28);
  };

  K exact;
  ASSERT_EQ(exact.SetInternalAttrib(0, 0, 0x80), TSP_SUCCESS);
  // 16 bytes are taken as the key unchanged, and the IV stays zero.
  ASSERT_EQ(exact.SetAttribData(0x40, 65, 16, key16.data()), TSP_SUCCESS);
  EXPECT_EQ(storeOf(exact), symmetricRecord(key16.data()));
  EXPECT_EQ(iv(exact), Bytes(16, 0));

  K hashed;
  ASSERT_EQ(hashed.SetInternalAttrib(0, 0, 0x80), TSP_SUCCESS);
  // 20 bytes are first hashed with SM3: the digest's first 16 bytes become the key and its last 16
  // the IV.
  ASSERT_EQ(hashed.SetAttribData(0x40, 65, 20, input20.data()), TSP_SUCCESS);
  EXPECT_EQ(storeOf(hashed), symmetricRecord(digest.data()));
  EXPECT_EQ(iv(hashed), Bytes(digest.begin() + 16, digest.end()));

  const Bytes ivBytes = Pattern(16, 0xC0);
  // Subflag 64 replaces the IV alone, and the parameters stay 28 bytes.
  ASSERT_EQ(hashed.SetAttribData(0x40, 64, 16, ivBytes.data()), TSP_SUCCESS);
  EXPECT_EQ(iv(hashed), ivBytes);
  EXPECT_EQ(Parms(hashed).size(), 28u);

  // SM2: 32 bytes as given, a shorter value left-padded (the same number), a longer one refused.
  K sm2;
  ASSERT_EQ(sm2.SetAttribData(0x40, 66, 32, private33.data()), TSP_SUCCESS);
  // The asymmetric record is a 1 byte, 64 zero bytes, 32 zero bytes, the length 32 as a 4-byte
  // value and the 32 private bytes: 1 + 64 + 32 + 4 + 32 = 133, the encrypted part's size.
  EXPECT_EQ(storeOf(sm2), tcm::Writer().u8(1).bytes(zeros64).zeros(32).u32(32).bytes(private33.data(), 32).take());
  EXPECT_EQ(sm2.KeyRecord().encDataSize, 133u);
  K shortKey;
  ASSERT_EQ(shortKey.SetAttribData(0x40, 66, 31, private33.data()), TSP_SUCCESS);
  // With 31 bytes the length field says 31, but a 0 byte goes in front so the value still fills 32
  // bytes.
  EXPECT_EQ(storeOf(shortKey),
            tcm::Writer().u8(1).bytes(zeros64).zeros(32).u32(31).u8(0).bytes(private33.data(), 31).take());
  const Bytes before = storeOf(sm2);
  // 33 bytes are refused, and the store written earlier is kept.
  EXPECT_EQ(sm2.SetAttribData(0x40, 66, 33, private33.data()), TSP_E_INVALID_ATTRIB_DATA);
  EXPECT_EQ(storeOf(sm2), before);
}

TEST(ProvhubKeyObject, KeyParmsReplacement) {
  K key;
  const Bytes parms = Pattern(28, 0);
  // A size of 257 and a null pointer are refused before anything changes, so the blob is still the
  // default.
  EXPECT_EQ(key.SetKeyParms(12, 8, 1, 257, parms.data()), TSP_E_BAD_PARAMETER);
  EXPECT_EQ(key.SetKeyParms(12, 8, 1, 28, nullptr), TSP_E_BAD_PARAMETER);
  EXPECT_EQ(Blob(key), Hex(kDefaultBlob));
  // A good call replaces the algorithm ID and the parameter bytes together.
  ASSERT_EQ(key.SetKeyParms(12, 8, 1, 28, parms.data()), TSP_SUCCESS);
  EXPECT_EQ(Parms(key), parms);
  EXPECT_EQ(key.KeyRecord().algorithmParms.algorithmID, 12u);
}

}  // namespace
}  // namespace provhub
