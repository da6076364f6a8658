// CSerialize against blobs written out by hand from the structure layouts.
#include "vaultcore/serialize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tcm/bytes.h"
#include "vaultcore/taskmem.h"

namespace {

using tcm::Bytes;

// A failed parse is reported together with the text that failed, and the case then goes on with
// whatever fromHex left in b.
Bytes hex(const std::string& s) {
  Bytes b;
  EXPECT_TRUE(tcm::fromHex(s, b, true)) << s;
  return b;
}
// Builds fixed-size fields, e.g. rep("11", 32) is the hex of 32 bytes of 0x11 for a 32-byte
// digest.
std::string rep(const char* byteHex, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += byteHex;
  return s;
}

// Looks at the first byte in memory of the value 1; it is 1 only on a little-endian host.
bool hostIsLittleEndian() {
  const uint16_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// A blob owned by the test, freed with the task allocator.
struct Blob {
  uint8_t* p = nullptr;
  uint32_t n = 0;
  // A failed Serialize leaves p null, which TaskMemFree ignores, so the destructor needs no check.
  ~Blob() { vaultcore::TaskMemFree(p); }
  Bytes bytes() const { return Bytes(p, p + n); }
};

// A record owned by the test, freed with FreeStruct.
struct Record {
  int type;
  void* p = nullptr;
  explicit Record(int t) : type(t) {}
  // FreeStruct frees the record's buffers, then the record, and returns at once for a null record,
  // so a Deserialize that failed leaves nothing to clean up.
  ~Record() { CSerialize().FreeStruct(type, p); }
  template <typename T>
  T* as() const { return static_cast<T*>(p); }
};

struct AllocationsFailAfter {
  // The destructor resets the limit to -1 even when an ASSERT leaves the test early, so later
  // tests allocate normally.
  explicit AllocationsFailAfter(int n) { vaultcore::testing::FailTaskMemAfter(n); }
  ~AllocationsFailAfter() { vaultcore::testing::FailTaskMemAfter(-1); }
};

// ---- one hand-written blob per structure code ---------------------------------------------------

struct Case {
  const char* name;
  int type;
  // Passed as the flag to every call; layouts whose numbers are all Host or Big give the same
  // bytes either way.
  bool network;  // the byte order the blob is written in
  std::string hex;
};

// Host-order numbers below are little-endian: every target of the system is x86.
const Case kCases[] = {
    {"key", SER_KEY, true,
     "0015 0000 0010 00000002 01 "          // tag fill keyUsage keyFlags authDataUsage
     "0000000b 0006 0005 00000004 00000100 "  // algorithmID encScheme sigScheme parmSize parms
     "00000002 abcd "                         // PCRInfoSize PCRInfo
     "00000003 aabbcc 00000002 ddee"},        // keyLength key encDataSize encData
    {"certify info", SER_CERTIFY_INFO, true,
     "0015 0000 0010 00000000 00 0000000b 0000 0005 00000000 " + rep("11", 32) + rep("22", 32) +
         "01 00000002 3344"},
    {"pcr composite", SER_PCR_COMPOSITE, true, "0003 010000 00000020 " + rep("55", 32)},
    {"public key", SER_PUBKEY, true, "0000000b 0000 0005 00000001 07 00000003 010203"},
    {"key info", SER_KM_KEYINFO, false,
     "01020304 44332211 6655 8877 99aa bbccddeeff00 " + rep("00", 15) +
         "01 01 02000000 02000000 00 03000000 565758"},
    {"symmetric key", SER_SYMMETRIC_KEY, true, "0000000c 00ff 0010 " + rep("5a", 16)},
    {"two buffers", SER_TWO_BUFFERS, false, "02000000 01000000 " + rep("77", 32) + "abcd ef"},
    {"public key and digest", SER_PUBKEY_DIGEST, false,
     "0b000000 00060005 02000000 0102 01000000 ff 3412 " + rep("88", 32)},
    {"selection and values", SER_PCR_SELECTION_VALUES, true, "0002 ff00 00000000"},
    {"stored data", SER_STORED_DATA, true, "0016 0003 00000002 abcd 00000003 010203"},
    {"key parameters", SER_KEY_PARMS, true, "0000000b 0006 0005 00000002 0102"},
    {"pcr info", SER_PCR_INFO, true,
     "0006 01 01 0003 000000 0003 800000 " + rep("aa", 32) + rep("bb", 32)},
};

class EveryCode : public ::testing::TestWithParam<Case> {};

// The ASSERT guards the little-endian host-order bytes in the cases. For the key case GetBlobSize
// must return 46, the whole blob: 11 header bytes, 16 of key parameters, 6 of PCR info, 7 of key
// and 6 of encrypted data.
TEST_P(EveryCode, ParsesMeasuresAndWritesBackTheSameBytes) {
  ASSERT_TRUE(hostIsLittleEndian());
  const Case& c = GetParam();
  const Bytes wire = hex(c.hex);
  CSerialize ser;

  uint32_t size = 0;
  ASSERT_TRUE(ser.GetBlobSize(c.type, static_cast<uint32_t>(wire.size()), wire.data(), &size, c.network));
  EXPECT_EQ(size, wire.size());

  Record rec(c.type);
  ASSERT_TRUE(ser.Deserialize(c.type, static_cast<uint32_t>(wire.size()), wire.data(), &rec.p, c.network));
  Blob out;
  ASSERT_TRUE(ser.Serialize(c.type, rec.p, &out.n, &out.p, c.network));
  // Compared as hex text so a mismatch prints readable bytes.
  EXPECT_EQ(tcm::toHex(out.bytes()), tcm::toHex(wire));
}

TEST_P(EveryCode, BytesBehindTheStructureAreNotPartOfIt) {
  const Case& c = GetParam();
  Bytes wire = hex(c.hex);
  const size_t exact = wire.size();
  // Five bytes that belong to no field: the key case grows to 51 bytes but must still measure 46.
  wire.insert(wire.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  CSerialize ser;
  uint32_t size = 0;
  ASSERT_TRUE(ser.GetBlobSize(c.type, static_cast<uint32_t>(wire.size()), wire.data(), &size, c.network));
  EXPECT_EQ(size, exact);
  Record rec(c.type);
  ASSERT_TRUE(ser.Deserialize(c.type, static_cast<uint32_t>(wire.size()), wire.data(), &rec.p, c.network));
  Blob out;
  ASSERT_TRUE(ser.Serialize(c.type, rec.p, &out.n, &out.p, c.network));
  // Serialize writes only what the record holds, so the extra bytes vanish.
  EXPECT_EQ(out.n, exact);
}

// Every shortened blob is refused with nothing allocated; each copy is a heap block of exactly
// the given length, so a read past it shows up under AddressSanitizer.
TEST_P(EveryCode, EveryTruncationIsRefused) {
  const Case& c = GetParam();
  const Bytes wire = hex(c.hex);
  CSerialize ser;
  for (size_t n = 0; n < wire.size(); ++n) {
    std::vector<uint8_t> cut(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
    cut.shrink_to_fit();
    // An empty vector may have a null data pointer, and Deserialize refuses a null blob before it
    // looks at the length; passing the full blob's pointer with length 0 checks the length itself.
    const uint8_t* p = n ? cut.data() : wire.data();
    // Both outputs start out non-zero, size 77 and rec pointing at size, so the test sees that a
    // refused call resets them to 0 and null.
    uint32_t size = 77;
    EXPECT_FALSE(ser.GetBlobSize(c.type, static_cast<uint32_t>(n), p, &size, c.network)) << n;
    EXPECT_EQ(size, 0u);
    void* rec = reinterpret_cast<void*>(&size);
    EXPECT_FALSE(ser.Deserialize(c.type, static_cast<uint32_t>(n), p, &rec, c.network)) << n;
    EXPECT_EQ(rec, nullptr);
  }
}

// Parsing in one byte order and writing in the other, then back, gives the original bytes.
TEST_P(EveryCode, HostOrderFormRoundTrips) {
  const Case& c = GetParam();
  const Bytes wire = hex(c.hex);
  CSerialize ser;
  Record rec(c.type);
  ASSERT_TRUE(ser.Deserialize(c.type, static_cast<uint32_t>(wire.size()), wire.data(), &rec.p, c.network));
  Blob other;
  // Byte order changes no field widths, so the other-order blob has the same length.
  ASSERT_TRUE(ser.Serialize(c.type, rec.p, &other.n, &other.p, !c.network));
  ASSERT_EQ(other.n, wire.size());
  Record back(c.type);
  // Numbers read back in the other order give the same values; Host and Big fields ignore the
  // flag, so their bytes pass through unchanged both ways.
  ASSERT_TRUE(ser.Deserialize(c.type, other.n, other.p, &back.p, !c.network));
  Blob again;
  ASSERT_TRUE(ser.Serialize(c.type, back.p, &again.n, &again.p, c.network));
  EXPECT_EQ(again.bytes(), wire);
}

INSTANTIATE_TEST_SUITE_P(Serialize, EveryCode, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           std::string n;
                           // Parameter names in gtest may hold only letters, digits and
                           // underscores, so "key info" becomes key_info.
                           for (const char* p = i.param.name; *p; ++p) n += (*p == ' ') ? '_' : *p;
                           return n;
                         });

// ---- the key --------------------------------------------------------------------------------

TEST(SerializeKey, RecordBuiltByHandIsWrittenByteForByte) {
  // The buffers live on the stack and Serialize only reads them, so k is never passed to
  // FreeStruct.
  uint8_t parms[] = {0, 0, 1, 0}, pcr[] = {0xab, 0xcd}, key[] = {0xaa, 0xbb, 0xcc}, enc[] = {0xdd, 0xee};
  tdTCM_KEY k{};
  k.tag = 0x0015;
  k.keyUsage = 0x0010;
  k.keyFlags = 2;
  k.authDataUsage = 1;
  k.algorithmParms = {0x0B, 6, 5, sizeof parms, parms};
  k.PCRInfoSize = sizeof pcr;
  k.PCRInfo = pcr;
  k.pubKey = {sizeof key, key};
  k.encDataSize = sizeof enc;
  k.encData = enc;
  CSerialize ser;
  Blob net, host;
  ASSERT_TRUE(ser.Serialize(SER_KEY, &k, &net.n, &net.p, true));
  EXPECT_EQ(net.bytes(), hex(kCases[0].hex));
  ASSERT_TRUE(ser.Serialize(SER_KEY, &k, &host.n, &host.p, false));
  // Each ByFlag number is written as the host holds it, e.g. tag 0x0015 as 1500 and keyFlags 2 as
  // 02000000.
  EXPECT_EQ(host.bytes(), hex("1500 0000 1000 02000000 01 0b000000 0600 0500 04000000 00000100 "
                              "02000000 abcd 03000000 aabbcc 02000000 ddee"));

  // KeyToNetwork turns the host-order blob into what Serialize writes in network order.
  Bytes converted(host.n);
  // KeyToNetwork writes exactly blobSize bytes, so converted is made as long as the host blob.
  ASSERT_TRUE(ser.KeyToNetwork(SER_KEY, host.n, host.p, converted.data()));
  EXPECT_EQ(converted, net.bytes());
}

TEST(SerializeKey, ParsedFieldsAndPaddedBuffers) {
  const Bytes wire = hex(kCases[0].hex);
  CSerialize ser;
  Record rec(SER_KEY);
  ASSERT_TRUE(ser.Deserialize(SER_KEY, static_cast<uint32_t>(wire.size()), wire.data(), &rec.p, true));
  const tdTCM_KEY& k = *rec.as<tdTCM_KEY>();
  EXPECT_EQ(k.tag, 0x0015);
  EXPECT_EQ(k.keyUsage, 0x0010);
  EXPECT_EQ(k.keyFlags, 2u);
  EXPECT_EQ(k.authDataUsage, 1);
  EXPECT_EQ(k.algorithmParms.algorithmID, 0x0Bu);
  EXPECT_EQ(k.algorithmParms.encScheme, 6);
  EXPECT_EQ(k.algorithmParms.sigScheme, 5);
  ASSERT_EQ(k.algorithmParms.parmSize, 4u);
  // Each buffer is read one byte past its length where the layout asks for a pad byte: parms, key
  // and encData get one zero byte, PCRInfo none, so only its 2 bytes are read.
  EXPECT_EQ(Bytes(k.algorithmParms.parms, k.algorithmParms.parms + 5), hex("0000010000"));  // one zero byte behind
  ASSERT_EQ(k.PCRInfoSize, 2u);
  EXPECT_EQ(Bytes(k.PCRInfo, k.PCRInfo + 2), hex("abcd"));
  ASSERT_EQ(k.pubKey.keyLength, 3u);
  EXPECT_EQ(Bytes(k.pubKey.key, k.pubKey.key + 4), hex("aabbcc00"));
  ASSERT_EQ(k.encDataSize, 2u);
  EXPECT_EQ(Bytes(k.encData, k.encData + 3), hex("ddee00"));
}

TEST(SerializeKey, EmptyKeyIsThirtyFiveBytesAndParsesWithoutBuffers) {
  tdTCM_KEY k{};
  k.tag = 0x0015;
  CSerialize ser;
  Blob b;
  ASSERT_TRUE(ser.Serialize(SER_KEY, &k, &b.n, &b.p, true));
  // 35 bytes: 11 of header, 12 of algorithm, encryption scheme, signature scheme and parmSize,
  // then three 4-byte zero lengths; a zero length allocates no buffer, so all four pointers stay
  // null.
  EXPECT_EQ(b.bytes(), hex("0015 0000 0000 00000000 00 00000000 0000 0000 00000000 00000000 00000000 00000000"));
  Record rec(SER_KEY);
  ASSERT_TRUE(ser.Deserialize(SER_KEY, b.n, b.p, &rec.p, true));
  const tdTCM_KEY& r = *rec.as<tdTCM_KEY>();
  EXPECT_EQ(r.algorithmParms.parms, nullptr);
  EXPECT_EQ(r.PCRInfo, nullptr);
  EXPECT_EQ(r.pubKey.key, nullptr);
  EXPECT_EQ(r.encData, nullptr);
}

// Declared lengths whose 32-bit sum wraps around, or that run past the blob, are refused.
TEST(SerializeKey, LengthsPastTheBlobAreRefused) {
  const std::string head = "0015 0000 0010 00000002 01 0000000b 0006 0005 ";
  // head ends after 19 bytes. In the last blob, 24 bytes have been used when PCRInfoSize
  // 0xfffffffc is read, ending at 28; 28 + 0xfffffffc wraps in 32 bits to 24, so a 32-bit bounds
  // check would accept it.
  const std::vector<std::string> blobs = {
      head + "fffffff0 00000000 00000000 00000000",              // parmSize runs past
      head + "00000000 ffffffff 00000000 00000000",              // PCRInfoSize
      head + "00000000 00000000 fffffffd 00000000",              // keyLength
      head + "00000000 00000000 00000000 00000001",              // encData missing
      head + "00000001 aa fffffffc 00000000 00000000 00000000",  // sum wraps in 32 bits
  };
  CSerialize ser;
  for (const auto& h : blobs) {
    const Bytes b = hex(h);
    uint32_t size = 0;
    EXPECT_FALSE(ser.GetBlobSize(SER_KEY, static_cast<uint32_t>(b.size()), b.data(), &size, true)) << h;
    void* rec = nullptr;
    EXPECT_FALSE(ser.Deserialize(SER_KEY, static_cast<uint32_t>(b.size()), b.data(), &rec, true)) << h;
    // A refused blob must also leave the output record null.
    EXPECT_EQ(rec, nullptr);
  }
}

// A failed allocation at any point leaves nothing allocated (LeakSanitizer checks the rest).
TEST(SerializeKey, FailedAllocationFreesEverything) {
  const Bytes wire = hex(kCases[0].hex);
  CSerialize ser;
  // With ok allocations allowed the next one fails: 0 fails the record itself, higher values fail
  // a buffer in fillRecord, after which freeParts must release the buffers already stored.
  for (int ok = 0; ok < 5; ++ok) {  // record, parms, PCR info, key, encrypted data
    AllocationsFailAfter fail(ok);
    // Starts non-null so the test sees Deserialize reset it.
    void* rec = &fail;
    EXPECT_FALSE(ser.Deserialize(SER_KEY, static_cast<uint32_t>(wire.size()), wire.data(), &rec, true)) << ok;
    EXPECT_EQ(rec, nullptr);
  }
  Record rec(SER_KEY);
  ASSERT_TRUE(ser.Deserialize(SER_KEY, static_cast<uint32_t>(wire.size()), wire.data(), &rec.p, true));
  // Serialize allocates only the output blob, so a limit of 0 fails it, and the outputs that were
  // cleared at entry stay null and 0.
  AllocationsFailAfter fail(0);
  uint8_t sentinel = 0;
  uint8_t* blob = &sentinel;
  uint32_t size = 9;
  EXPECT_FALSE(ser.Serialize(SER_KEY, rec.p, &size, &blob, true));
  EXPECT_EQ(blob, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST(SerializeKey, RecordWithLengthButNoBufferIsRefused) {
  tdTCM_KEY k{};
  k.encDataSize = 4;  // encData is null
  CSerialize ser;
  Blob b;
  // measureRecord refuses a non-zero length with a null buffer before anything is allocated.
  EXPECT_FALSE(ser.Serialize(SER_KEY, &k, &b.n, &b.p, true));
  EXPECT_EQ(b.p, nullptr);
}

TEST(SerializeKey, KeyToNetworkRefusesBlobsThatAreNotExactlyOneKey) {
  CSerialize ser;
  Bytes host = hex("1500 0000 1000 02000000 01 0b000000 0600 0500 00000000 00000000 00000000 00000000");
  // One byte larger than the blob; only the first 35 bytes are compared, those KeyToNetwork
  // writes.
  Bytes out(host.size() + 1);
  EXPECT_TRUE(ser.KeyToNetwork(SER_KEY, static_cast<uint32_t>(host.size()), host.data(), out.data()));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 35),
            hex("0015 0000 0010 00000002 01 0000000b 0006 0005 00000000 00000000 00000000 00000000"));
  host.push_back(0);
  // The trailing byte makes the measured 35 differ from the given 36, which KeyToNetwork refuses.
  EXPECT_FALSE(ser.KeyToNetwork(SER_KEY, static_cast<uint32_t>(host.size()), host.data(), out.data()));
  // 20 bytes end inside the algorithm fields, so GetBlobSize fails.
  EXPECT_FALSE(ser.KeyToNetwork(SER_KEY, 20, host.data(), out.data()));
}

// ---- the other structures -------------------------------------------------------------------

TEST(SerializeOther, KeyInfoIsFiftyBytesPlusVendorDataInAtLeastFiftyFour) {
  tdTSM_KM_KEYINFO info{};
  info.versionInfo = {1, 0, 0, 0};
  info.keyUUID.ulTimeLow = 0x11223344;
  info.parentKeyUUID.rgbNode[5] = 1;
  info.bAuthDataUsage = 1;
  info.persistentStorageType = 2;
  info.persistentStorageTypeParent = 1;
  info.fIsLoaded = 1;
  CSerialize ser;
  Blob b;
  // The flag is true, yet the bytes come out as they stand, since this layout holds only Raw and
  // Host fields.
  ASSERT_TRUE(ser.Serialize(SER_KM_KEYINFO, &info, &b.n, &b.p, true));  // never converted
  // 50 bytes: 4 of version, 16 and 16 of UUIDs, 1 of auth data usage, 4 and 4 of storage types, 1
  // loaded flag, 4 of vendor length; the buffer is still 54 long because of the layout's minimum.
  ASSERT_EQ(b.n, 50u);
  EXPECT_EQ(b.bytes(), hex("01000000 44332211 0000 0000 0000 000000000000 " + rep("00", 15) +
                           "01 01 02000000 01000000 01 00000000"));
  // The buffer is 54 bytes long, the four behind the blob zero (read under AddressSanitizer).
  EXPECT_EQ(Bytes(b.p + 50, b.p + 54), Bytes(4, 0));

  // A 50-byte blob parses without reading past its end; a vendor length past the blob is refused.
  std::vector<uint8_t> exact(b.p, b.p + 50);
  exact.shrink_to_fit();
  Record rec(SER_KM_KEYINFO);
  ASSERT_TRUE(ser.Deserialize(SER_KM_KEYINFO, 50, exact.data(), &rec.p, false));
  EXPECT_EQ(rec.as<tdTSM_KM_KEYINFO>()->keyUUID.ulTimeLow, 0x11223344u);
  EXPECT_EQ(rec.as<tdTSM_KM_KEYINFO>()->rgbVendorData, nullptr);
  // Offset 46 is the low byte of the little-endian vendor length, so it claims 10 bytes where none
  // follow the 50.
  exact[46] = 10;  // ulVendorDataLength
  void* bad = nullptr;
  EXPECT_FALSE(ser.Deserialize(SER_KM_KEYINFO, 50, exact.data(), &bad, false));
  EXPECT_EQ(bad, nullptr);
}

TEST(SerializeOther, SymmetricKeySizeIsConvertedAlgorithmKeepsBlobOrder) {
  const Bytes wire = hex(kCases[5].hex);
  CSerialize ser;
  // The layout has no ByFlag field, so both flags must give the same record.
  for (bool flag : {true, false}) {  // the flag is not consulted
    Record rec(SER_SYMMETRIC_KEY);
    ASSERT_TRUE(ser.Deserialize(SER_SYMMETRIC_KEY, static_cast<uint32_t>(wire.size()), wire.data(), &rec.p, flag));
    const tdTCM_SYMMETRIC_KEY& k = *rec.as<tdTCM_SYMMETRIC_KEY>();
    // The Big size 0010 reads as 16, while algorithm and scheme keep the blob's bytes in memory;
    // data is read 17 bytes to see its pad zero.
    EXPECT_EQ(k.size, 16);
    uint8_t alg[4], scheme[2];
    std::memcpy(alg, &k.algorithmID, 4);
    std::memcpy(scheme, &k.encScheme, 2);
    EXPECT_EQ(Bytes(alg, alg + 4), hex("0000000c"));
    EXPECT_EQ(Bytes(scheme, scheme + 2), hex("00ff"));
    EXPECT_EQ(Bytes(k.data, k.data + 17), hex(rep("5a", 16) + "00"));
  }
}

TEST(SerializeOther, PcrInfoFieldsAndEmptyBlob) {
  const Bytes wire = hex(kCases[11].hex);
  CSerialize ser;
  Record rec(SER_PCR_INFO);
  ASSERT_TRUE(ser.Deserialize(SER_PCR_INFO, static_cast<uint32_t>(wire.size()), wire.data(), &rec.p, true));
  const tdTCM_PCR_INFO& i = *rec.as<tdTCM_PCR_INFO>();
  EXPECT_EQ(i.tag, 6);
  EXPECT_EQ(i.localityAtCreation, 1);
  EXPECT_EQ(i.releasePCRSelection.sizeOfSelect, 3);
  // Three selection bytes and the pad zero behind them.
  EXPECT_EQ(Bytes(i.releasePCRSelection.pcrSelect, i.releasePCRSelection.pcrSelect + 4), hex("80000000"));
  EXPECT_EQ(i.digestAtRelease[31], 0xbb);
  void* none = nullptr;
  // A zero-length blob fails at the first field.
  EXPECT_FALSE(ser.Deserialize(SER_PCR_INFO, 0, wire.data(), &none, true));
}

// The stored-data sizes follow the caller's byte order in both directions, so a host-order blob
// reads back; tag and entity type are kept as they stand.
TEST(SerializeOther, StoredDataSizesFollowTheFlagBothWays) {
  uint8_t seal[] = {0xab, 0xcd}, enc[] = {1, 2, 3};
  // The tag 0x1600 is held little-endian as 00 16, so it is written 0016 in either order, as is
  // et.
  tdTCM_STORED_DATA d{0x1600, 0x0300, sizeof seal, seal, sizeof enc, enc};  // tag held in wire order
  CSerialize ser;
  Blob net, host;
  ASSERT_TRUE(ser.Serialize(SER_STORED_DATA, &d, &net.n, &net.p, true));
  EXPECT_EQ(net.bytes(), hex(kCases[9].hex));
  ASSERT_TRUE(ser.Serialize(SER_STORED_DATA, &d, &host.n, &host.p, false));
  EXPECT_EQ(host.bytes(), hex("0016 0003 02000000 abcd 03000000 010203"));
  Record rec(SER_STORED_DATA);
  // The host-order blob, parsed with the flag false, gives back sizes 2 and 3.
  ASSERT_TRUE(ser.Deserialize(SER_STORED_DATA, host.n, host.p, &rec.p, false));
  EXPECT_EQ(rec.as<tdTCM_STORED_DATA>()->sealInfoSize, 2u);
  EXPECT_EQ(rec.as<tdTCM_STORED_DATA>()->encDataSize, 3u);
  EXPECT_EQ(rec.as<tdTCM_STORED_DATA>()->tag, 0x1600);
}

TEST(SerializeOther, AuthTrailerIsHandleAsItStandsThenHmac) {
  tdTCM_AUTH auth{};
  const uint8_t handle[4] = {0x01, 0x02, 0x03, 0x04};
  std::memcpy(&auth.AuthHandle, handle, 4);
  // Set to all ones so its bytes would show if AuthToWire wrote them.
  auth.Sequence = 0xFFFFFFFF;
  for (int i = 0; i < 32; ++i) auth.HMAC[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t trailer[kAuthTrailerSize + 1];
  std::memset(trailer, 0xEE, sizeof trailer);
  ASSERT_TRUE(CSerialize().AuthToWire(&auth, trailer));
  std::string expected = "01020304";
  for (int i = 0; i < 32; ++i) expected += tcm::toHex(&auth.HMAC[i], 1);
  EXPECT_EQ(tcm::toHex(trailer, kAuthTrailerSize), expected);
  // The byte behind the trailer keeps its 0xEE, so nothing is written past kAuthTrailerSize.
  EXPECT_EQ(trailer[kAuthTrailerSize], 0xEE);
}

TEST(SerializeOther, UnknownCodesAreRefused) {
  const Bytes wire = hex(kCases[0].hex);
  CSerialize ser;
  // Codes that layoutFor does not map, so every call finds no layout.
  for (int type : {0, 12, 13, 15, -1}) {
    uint32_t size = 0;
    EXPECT_FALSE(ser.GetBlobSize(type, static_cast<uint32_t>(wire.size()), wire.data(), &size, true));
    void* rec = nullptr;
    EXPECT_FALSE(ser.Deserialize(type, static_cast<uint32_t>(wire.size()), wire.data(), &rec, true));
    tdTCM_KEY k{};
    uint8_t* blob = nullptr;
    EXPECT_FALSE(ser.Serialize(type, &k, &size, &blob, true));
    void* mine = vaultcore::TaskMemAlloc(8);
    // With no layout FreeStruct returns true and leaves the block alone, so the test frees it
    // itself.
    EXPECT_TRUE(ser.FreeStruct(type, mine));  // frees nothing
    vaultcore::TaskMemFree(mine);
  }
}

}  // namespace
