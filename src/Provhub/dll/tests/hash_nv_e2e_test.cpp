// The hash and NV objects of Provhub.dll under Wine against the real core service (Vaultcore.exe
// out of process) and the simulated chip. The context is connected in full; its TCM object is a
// stand-in registered in this process (the TCM class is built elsewhere) whose owner policy holds
// the chip's owner secret. The signing key is a stand-in holding a key the test loaded through
// the core service. OpenSSL (with the same user ID) checks the chip's signatures; the simulator's
// command log shows what was sent, and that the direct and transport variants of every command
// carry the same inner command.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Provhub.h"
#include "Vaultcore.h"
#include "chip_admin.h"
#include "comkit/com_ptr.h"
#include "comkit/reg_key.h"
#include "crypto.h"
#include "e2e_fixture.h"
#include "fake_holders.h"
#include "internal_interfaces.h"
#include "new_secret_routine.h"
#include "openssl_ref.h"
#include "provhub/auth_math.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/win_process.h"

namespace provhubtest {
namespace {

using comkit::ComPtr;
using tcm::Bytes;
using vctest::Be16;
using vctest::Be32;
using vctest::Join;
namespace crypto = tcmsim::crypto;

constexpr uint32_t kModeUserDigest = 0x5000;


// Task memory handed out by the provider, freed when it goes.
struct TaskBytes {
  UINT32 size = 0;
  BYTE* data = nullptr;
  ~TaskBytes() { CoTaskMemFree(data); }
  Bytes Get() const { return Bytes(data, data + (data ? size : 0)); }
};


// The chip's tick stamp, checked with OpenSSL: its SM2 signature (the chip signs the value as it
// is, no user digest enters) over SM3("TSTP" || SM3(external data) || the stamped value || the
// 44-byte tick record), computed with OpenSSL's SM3; other external data does not verify.
void ExpectStampVerifies(const Bytes& publicKey, ITCPAHash* hash, const Bytes& external, const Bytes& ticks,
                         const Bytes& sig) {
  TaskBytes value;
  ASSERT_EQ(hash->GetHashValue(&value.size, &value.data), S_OK);
  ASSERT_EQ(value.size, 32u);
  auto pub = ref::sm2FromPublic(publicKey);
  ASSERT_TRUE(pub);
  const auto stamped = [&](const Bytes& ext) {
    Bytes m = {'T', 'S', 'T', 'P'};
    for (const Bytes& part : {ref::sm3(ext), value.Get(), ticks}) m.insert(m.end(), part.begin(), part.end());
    return ref::sm3(m);
  };
  EXPECT_TRUE(ref::sm2VerifyDigest(pub.get(), stamped(external), sig));
  Bytes other = external;
  other.push_back(0);
  EXPECT_FALSE(ref::sm2VerifyDigest(pub.get(), stamped(other), sig));
}

class HashNvE2E : public ContextE2E {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenChip(true));
    ASSERT_NO_FATAL_FAILURE(ConnectContext());
    ASSERT_EQ(ctx->GetTCMObject(tcmObject.Put()), S_OK);
    AssignSecret(tcmObject.Get(), vctest::ChipAdmin::kOwnerAuth);  // the owner policy
    ASSERT_NO_FATAL_FAILURE(OpenCore());
  }
  void TearDown() override {
    EvictKeys(loadedKeys);
    tcmObject.Reset();
    CloseContext();
    CloseChip();
  }

  // A usage policy made by the context, with a plain secret, assigned to `object`.
  ComPtr<ITCPAPolicy> AssignSecret(IUnknown* object, const Bytes& secret, UINT32 mode = 0x1000) {
    ComPtr<IUnknown> created;
    EXPECT_EQ(ctx->CreateObject(1, 1, created.Put()), S_OK);
    ComPtr<ITCPAPolicy> policy;
    EXPECT_EQ(created.As(policy), S_OK);
    Bytes s = secret;
    EXPECT_EQ(policy->SetSecret(mode, static_cast<UINT32>(s.size()), s.empty() ? nullptr : s.data()), S_OK);
    EXPECT_EQ(policy->AssignToObject(object), S_OK);
    return policy;
  }

  // A new signing key (used with a session, secret 32 zero bytes), loaded through the core
  // service under the storage master key; a stand-in key object that holds it.
  ComPtr<FakeHolder> LoadSigningKey(Bytes& blob) {
    blob = chip.CreateKey(tcm::TCM_KEY_SIGNING, tcm::TCM_AUTH_ALWAYS);
    EXPECT_FALSE(blob.empty());
    tdTCM_AUTH auth{};
    EXPECT_TRUE(chip.SmkSession(tcm::TCM_ORD_LoadKey, blob, auth));
    ComPtr<ITCSKey> keys;
    EXPECT_EQ(core.As(keys), S_OK);
    UINT32 handle = 0;
    EXPECT_EQ(keys->Tcsip_LoadKeyByBlob(provhub::HeldHandle(tcm::TCM_KH_SMK), static_cast<UINT32>(blob.size()),
                                        blob.data(), &auth, &handle),
              S_OK);
    loadedKeys.push_back(handle);
    ComPtr<FakeHolder> key = FakeHolder::Make(FakeHolder::Kind::Key, handle);
    key->publicKey = vctest::PublicKeyOf(blob);
    AssignSecret(key->Unknown(), Bytes(32, 0));
    return key;
  }

  template <typename I>
  ComPtr<I> NewObject(UINT32 type, UINT32 flags, const IID& iid) {
    ComPtr<IUnknown> created;
    EXPECT_EQ(ctx->CreateObject(type, flags, created.Put()), S_OK);
    ComPtr<I> out;
    EXPECT_EQ(created->QueryInterface(iid, out.PutVoid()), S_OK);
    return out;
  }


  // A NV object for `index` of `size` bytes, the owner authorising.
  ComPtr<ITCPANonVolatileStorage> NvArea(uint32_t index, uint32_t size, uint32_t permissions) {
    auto nv = NewObject<ITCPANonVolatileStorage>(7, 0, IID_ITCPANonVolatileStorage);
    ComPtr<ITCPAAttrib> a;
    EXPECT_EQ(nv.As(a), S_OK);
    EXPECT_EQ(a->SetAttribUint32(1, 0, index), S_OK);
    EXPECT_EQ(a->SetAttribUint32(2, 0, permissions), S_OK);
    EXPECT_EQ(a->SetAttribUint32(4, 0, size), S_OK);
    return nv;
  }

  // The chip's log since the last clear, without the core service's own start-up.
  std::vector<tcmtest::LoggedRequest> Log() {
    std::vector<tcmtest::LoggedRequest> out;
    for (const tcmtest::LoggedRequest& e : sim.log())
      if (tcmtest::OrdinalOf(e.request) != tcm::TCM_ORD_Startup) out.push_back(e);
    return out;
  }
  size_t Count(uint32_t ordinal) {
    size_t n = 0;
    for (const tcmtest::LoggedRequest& e : Log()) n += InnerOrdinal(e) == ordinal;
    return n;
  }

  ComPtr<IUnknown> tcmObject;
  std::vector<uint32_t> loadedKeys;
};

TEST_F(HashNvE2E, AUserDigestSignedByTheChipVerifiesWithOpenSslForTheSameUserId) {
  Bytes blob;
  ComPtr<FakeHolder> key = LoadSigningKey(blob);
  const Bytes id = {'A', 'L', 'I', 'C', 'E', '1', '2', '3', '@', 'Y', 'A', 'H', 'O', 'O', '.', 'C', 'O', 'M'};
  const Bytes msg = crypto::random(300);
  auto hash = NewObject<ITCPAHash>(5, 0, IID_ITCPAHash);
  ComPtr<ITCPAAttrib> hashAttrib;
  ASSERT_EQ(hash.As(hashAttrib), S_OK);
  ASSERT_EQ(hashAttrib->SetAttribUint32(0x3000, 0, kModeUserDigest), S_OK);
  Bytes m = msg, u = id;
  TaskBytes e, sig, value;
  ASSERT_EQ(hash->SetUserMessageData(key->Unknown(), UINT32(m.size()), m.data(), UINT32(u.size()), u.data(), &e.size,
                                     &e.data),
            S_OK);
  ASSERT_EQ(e.size, 32u);
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(hash->Sign(key->Unknown(), &sig.size, &sig.data), S_OK);
  ASSERT_EQ(sig.size, 64u);
  EXPECT_EQ(Count(tcm::TCM_ORD_Sign), 1u);

  // OpenSSL computes Z and e from the identity and the message itself.
  auto pub = ref::sm2FromPublic(key->publicKey);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(ref::sm2VerifyMessage(pub.get(), id, msg, sig.Get()));
  EXPECT_FALSE(ref::sm2VerifyMessage(pub.get(), Bytes{'B', 'O', 'B'}, msg, sig.Get()));
  ASSERT_EQ(hash->GetHashValue(&value.size, &value.data), S_OK);
  EXPECT_EQ(value.Get(), e.Get());

  // The software check accepts it and refuses one changed bit, without the chip.
  ASSERT_TRUE(sim.clearLog());
  Bytes s = sig.Get();
  EXPECT_EQ(hash->VerifySignature(key->Unknown(), 64, s.data()), S_OK);
  s[17] ^= 0x01;
  EXPECT_EQ(hash->VerifySignature(key->Unknown(), 64, s.data()), Code(tcm::TSP_E_SIGNATURE_INVALID));
  EXPECT_EQ(hash->VerifySignature(key->Unknown(), 63, s.data()), Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_TRUE(Log().empty());
}

TEST_F(HashNvE2E, TheObjectsSm3EqualsOpenSslsAndEachStartedKibibyteCostsOneChipUpdate) {
  struct Case {
    std::vector<size_t> pieces;
    size_t updates;  // with the default ratio of 1
  };
  const Case cases[] = {{{0}, 0}, {{1}, 1}, {{1024}, 1}, {{1025}, 2}, {{100, 1024, 3000}, 1 + 1 + 3}};
  for (const Case& c : cases) {
    auto hash = NewObject<ITCPAHash>(5, 1, IID_ITCPAHash);
    Bytes all;
    ASSERT_TRUE(sim.clearLog());
    for (size_t n : c.pieces) {
      if (n == 0) continue;
      Bytes piece = crypto::random(n);
      all.insert(all.end(), piece.begin(), piece.end());
      ASSERT_EQ(hash->UpdateHashValue(UINT32(n), piece.data()), S_OK);
    }
    TaskBytes value;
    ASSERT_EQ(hash->GetHashValue(&value.size, &value.data), S_OK);
    EXPECT_EQ(value.Get(), ref::sm3(all)) << all.size();
    EXPECT_EQ(Count(tcm::TCM_ORD_SCHUpdate), c.updates) << all.size();
  }
  // A closed object refuses more data, after its update commands were sent.
  auto hash = NewObject<ITCPAHash>(5, 0xFFFFFFFF, IID_ITCPAHash);
  TaskBytes value;
  ASSERT_EQ(hash->GetHashValue(&value.size, &value.data), S_OK);
  Bytes more(10, 1);
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(hash->UpdateHashValue(10, more.data()), Code(tcm::TSP_E_HASH_NO_DATA));
  EXPECT_EQ(Count(tcm::TCM_ORD_SCHUpdate), 1u);
}

// "SM3Ratio" under HKLM\SOFTWARE\KOLVA\TSM\TCS, put back as it was when the test ends.
class Sm3RatioSetting {
 public:
  Sm3RatioSetting() {
    key_.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KOLVA\\TSM\\TCS");
    DWORD size = sizeof saved_;
    had_ = RegQueryValueExW(key_.Get(), kName, nullptr, &savedType_, saved_, &size) == ERROR_SUCCESS;
    savedSize_ = size;
  }
  ~Sm3RatioSetting() {
    if (had_) {
      RegSetValueExW(key_.Get(), kName, 0, savedType_, saved_, savedSize_);
    } else {
      RegDeleteValueW(key_.Get(), kName);
    }
  }
  void SetDword(DWORD v) { RegSetValueExW(key_.Get(), kName, 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v); }
  void SetText() {
    static const wchar_t kText[] = L"3";
    RegSetValueExW(key_.Get(), kName, 0, REG_SZ, reinterpret_cast<const BYTE*>(kText), sizeof kText);
  }

 private:
  static constexpr const wchar_t* kName = L"SM3Ratio";
  comkit::RegKey key_;
  bool had_ = false;
  DWORD savedType_ = 0, savedSize_ = 0;
  BYTE saved_[64] = {};
};

TEST_F(HashNvE2E, TheRatioSettingPacesTheChipUpdatesAndIsClamped) {
  Sm3RatioSetting setting;
  const struct {
    const char* name;
    std::function<void()> set;
    UINT32 length;
    size_t updates;
  } rows[] = {
      {"3, 1024 bytes", [&] { setting.SetDword(3); }, 1024, 3},
      {"3, 1025 bytes", [&] { setting.SetDword(3); }, 1025, 6},
      {"0: none", [&] { setting.SetDword(0); }, 3000, 0},
      {"text: the default of 1", [&] { setting.SetText(); }, 2048, 2},
      {"1000: clamped to 16", [&] { setting.SetDword(1000); }, 1024, 16},
      {"0xFFFFFFFF: clamped to 16, not negative", [&] { setting.SetDword(0xFFFFFFFF); }, 10, 16},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.set();
    auto hash = NewObject<ITCPAHash>(5, 0, IID_ITCPAHash);  // reads the setting when it is made
    Bytes data(r.length, 0x42);
    ASSERT_TRUE(sim.clearLog());
    EXPECT_EQ(hash->UpdateHashValue(r.length, data.data()), S_OK);
    EXPECT_EQ(Count(tcm::TCM_ORD_SCHUpdate), r.updates);
  }
  // A refused call still sends its (zero) updates first.
  setting.SetDword(3);
  auto hash = NewObject<ITCPAHash>(5, 0, IID_ITCPAHash);
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(hash->UpdateHashValue(0, nullptr), Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(Count(tcm::TCM_ORD_SCHUpdate), 0u);
}

TEST_F(HashNvE2E, SigningWithAKeyThatIsNotLoadedSendsNothingAndLeavesTheObjectOpen) {
  Bytes blob;
  ComPtr<FakeHolder> key = LoadSigningKey(blob);
  key->loaded = false;
  auto hash = NewObject<ITCPAHash>(5, 0, IID_ITCPAHash);
  ASSERT_TRUE(sim.clearLog());
  TaskBytes sig;
  EXPECT_EQ(hash->Sign(key->Unknown(), &sig.size, &sig.data), Code(tcm::TSP_E_KEY_NOT_LOADED));
  EXPECT_EQ(sig.data, nullptr);
  Bytes data(5, 7);
  EXPECT_EQ(hash->UpdateHashValue(5, data.data()), S_OK);  // still open
  EXPECT_EQ(Count(tcm::TCM_ORD_Sign), 0u);
}

// A signature whose reply HMAC does not verify is not handed out (0x3113) and the session on the
// key is still closed; signing again gives a signature OpenSSL verifies.
TEST_F(HashNvE2E, ASignatureWhoseReplyDoesNotVerifyIsNotHandedOut) {
  Bytes blob;
  ComPtr<FakeHolder> key = LoadSigningKey(blob);
  auto hash = NewObject<ITCPAHash>(5, 0, IID_ITCPAHash);
  Bytes data = crypto::random(40);
  ASSERT_EQ(hash->UpdateHashValue(UINT32(data.size()), data.data()), S_OK);
  ASSERT_TRUE(sim.clearLog());
  ASSERT_TRUE(sim.setFault(tcmsim::Fault::SpoilReplyHmac, 1));
  TaskBytes refused;
  refused.size = 9;
  EXPECT_EQ(hash->Sign(key->Unknown(), &refused.size, &refused.data), Code(tcm::TSP_E_AUTH_FAIL));
  ASSERT_TRUE(sim.setFault(tcmsim::Fault::None, 0));
  EXPECT_EQ(refused.data, nullptr);
  EXPECT_EQ(refused.size, 0u);
  EXPECT_EQ(Count(tcm::TCM_ORD_Sign), 1u);
  EXPECT_EQ(Count(tcm::TCM_ORD_APTerminate), Count(tcm::TCM_ORD_APCreate));
  TaskBytes sig, value;
  ASSERT_EQ(hash->Sign(key->Unknown(), &sig.size, &sig.data), S_OK);
  ASSERT_EQ(hash->GetHashValue(&value.size, &value.data), S_OK);
  auto pub = ref::sm2FromPublic(key->publicKey);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(ref::sm2VerifyDigest(pub.get(), value.Get(), sig.Get()));
}

TEST_F(HashNvE2E, AnAreaIsDefinedWrittenReadBackAndReleased) {
  const uint32_t index = 0x00011200;
  auto nv = NvArea(index, 64, tcm::TCM_NV_PER_OWNERWRITE | tcm::TCM_NV_PER_OWNERREAD);
  ComPtr<ITCPAAttrib> nvAttrib;
  ASSERT_EQ(nv.As(nvAttrib), S_OK);
  ASSERT_EQ(nv->DefineSpace(nullptr, nullptr), S_OK);
  EXPECT_EQ(nv->DefineSpace(nullptr, nullptr), Code(tcm::TSP_E_NV_AREA_EXIST));
  EXPECT_EQ(nvAttrib->SetAttribUint32(1, 0, index + 1), Code(tcm::TSP_E_NV_AREA_EXIST));
  // A second object for the same index: the chip refuses its define, and it is not marked
  // defined (its index still changes).
  auto twin = NvArea(index, 64, tcm::TCM_NV_PER_OWNERWRITE | tcm::TCM_NV_PER_OWNERREAD);
  EXPECT_EQ(twin->DefineSpace(nullptr, nullptr), Code(tcm::TCM_BAD_PARAMETER));
  ComPtr<ITCPAAttrib> twinAttrib;
  ASSERT_EQ(twin.As(twinAttrib), S_OK);
  EXPECT_EQ(twinAttrib->SetAttribUint32(1, 0, index + 7), S_OK);
  UINT32 size = 0;
  EXPECT_EQ(nvAttrib->GetAttribUint32(4, 0, &size), S_OK);  // from the chip
  EXPECT_EQ(size, 64u);

  Bytes data = crypto::random(20);
  ASSERT_EQ(nv->WriteValue(40, UINT32(data.size()), data.data()), S_OK);
  TaskBytes back;
  back.size = 20;
  ASSERT_EQ(nv->ReadValue(40, &back.size, &back.data), S_OK);
  EXPECT_EQ(back.Get(), data);

  // The size attribute is the caller's to set: a smaller value does not shrink the area, and an
  // access within the area is still sent and served.
  ASSERT_EQ(nvAttrib->SetAttribUint32(4, 0, 8), S_OK);
  ASSERT_EQ(nv->WriteValue(40, UINT32(data.size()), data.data()), S_OK);
  back.size = 20;
  CoTaskMemFree(back.data);
  back.data = nullptr;
  ASSERT_EQ(nv->ReadValue(40, &back.size, &back.data), S_OK);
  EXPECT_EQ(back.Get(), data);

  // Past the area's end the chip bounds the access (the provider sends what any access may
  // reach, up to offset + length 815); past that: refused, nothing sent.
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(nv->WriteValue(60, 5, data.data()), Code(tcm::TCM_NOSPACE));
  Bytes tail(15, 0x5E);
  EXPECT_EQ(nv->WriteValue(800, 15, tail.data()), Code(tcm::TCM_NOSPACE));
  UINT32 n = 5;
  BYTE* none = nullptr;
  EXPECT_EQ(nv->ReadValue(60, &n, &none), Code(tcm::TCM_NOSPACE));
  EXPECT_EQ(Count(tcm::TCM_ORD_NV_WriteValue), 2u);
  EXPECT_EQ(Count(tcm::TCM_ORD_NV_ReadValue), 1u);
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(nv->WriteValue(800, 16, data.data()), Code(tcm::TSP_E_NV_RANGE));
  EXPECT_EQ(nv->WriteValue(0xFFFFFFF0, 0x20, data.data()), Code(tcm::TSP_E_NV_RANGE));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(Count(tcm::TCM_ORD_NV_WriteValue), 0u);

  ASSERT_EQ(nv->ReleaseSpace(), S_OK);
  EXPECT_EQ(nvAttrib->SetAttribUint32(1, 0, index), S_OK);  // not defined any more
  // The chip's answer 2 for an index that is gone.
  back.size = 4;
  CoTaskMemFree(back.data);
  back.data = nullptr;
  EXPECT_EQ(nv->ReadValue(0, &back.size, &back.data), Code(tcm::TCM_BADINDEX));
}

// The area's attributes are read back from the chip's public data, one capability query per read:
// permissions, state flags, size, and the localities, selections and digests of its read and write
// PCR infos (the digests checked against SM3 over composites the test lays out itself).
TEST_F(HashNvE2E, TheAreasAttributesAreReadBackFromTheChip) {
  const uint32_t index = 0x00011600, permissions = tcm::TCM_NV_PER_OWNERWRITE | tcm::TCM_NV_PER_OWNERREAD;
  auto nv = NvArea(index, 24, permissions);
  const Bytes v5 = crypto::random(32), v9 = crypto::random(32), v17 = crypto::random(32);
  auto composite = [&](std::vector<std::pair<UINT32, Bytes>> values, UINT32 locality) {
    auto pcrs = NewObject<ITCPAPcrs>(4, 0, IID_ITCPAPcrs);
    for (auto& [pcr, value] : values) {
      EXPECT_EQ(pcrs->SelectPcrIndexEx(pcr, 2), S_OK);
      EXPECT_EQ(pcrs->SetPcrValue(pcr, UINT32(value.size()), value.data()), S_OK);
    }
    EXPECT_EQ(pcrs->SetPcrLocality(locality), S_OK);
    return pcrs;
  };
  auto readPcrs = composite({{5, v5}}, 2);
  auto writePcrs = composite({{9, v9}, {17, v17}}, 1);
  ASSERT_EQ(nv->DefineSpace(readPcrs.Get(), writePcrs.Get()), S_OK);
  ComPtr<ITCPAAttrib> a;
  ASSERT_EQ(nv.As(a), S_OK);
  const Bytes readSel = {0x20, 0x00, 0x00}, writeSel = {0x00, 0x02, 0x02};
  const Bytes readDigest = crypto::sm3(Join({Be16(3), readSel, Be32(32), v5}));
  const Bytes writeDigest = crypto::sm3(Join({Be16(3), writeSel, Be32(64), v9, v17}));
  const Bytes hostThree = {3, 0};  // a selection's size in the machine's own byte order

  ASSERT_TRUE(sim.clearLog());
  struct Number {
    UINT32 flag, sub, value;
  } numbers[] = {{2, 0, permissions}, {3, 0x100000, 0}, {3, 0x200000, 0}, {3, 0x300000, 0},
                 {4, 0, 24},          {5, 0x3000000, 1u << 2}, {5, 0x6000000, 1u << 1}};
  for (const Number& n : numbers) {
    UINT32 v = 0xFFFFFFFF;
    EXPECT_EQ(a->GetAttribUint32(n.flag, n.sub, &v), S_OK) << n.flag << "/" << std::hex << n.sub;
    EXPECT_EQ(v, n.value) << n.flag << "/" << std::hex << n.sub;
  }
  struct Data {
    UINT32 sub;
    Bytes value;
  } data[] = {{0x1000000, Join({hostThree, readSel})},
              {0x2000000, readDigest},
              {0x4000000, Join({hostThree, writeSel})},
              {0x5000000, writeDigest}};
  for (const Data& d : data) {
    TaskBytes got;
    EXPECT_EQ(a->GetAttribData(5, d.sub, &got.size, &got.data), S_OK) << std::hex << d.sub;
    EXPECT_EQ(got.Get(), d.value) << std::hex << d.sub;
  }
  EXPECT_EQ(Count(tcm::TCM_ORD_GetCapability), std::size(numbers) + std::size(data));
  // Refusals after the query: an unknown subflag or flag.
  UINT32 v = 0;
  EXPECT_EQ(a->GetAttribUint32(2, 1, &v), Code(tcm::TSP_E_INVALID_ATTRIB_SUBFLAG));
  EXPECT_EQ(a->GetAttribUint32(9, 0, &v), Code(tcm::TSP_E_INVALID_ATTRIB_FLAG));
  TaskBytes none;
  EXPECT_EQ(a->GetAttribData(5, 0x7000000, &none.size, &none.data), Code(tcm::TSP_E_INVALID_ATTRIB_SUBFLAG));
  EXPECT_EQ(a->GetAttribData(4, 0, &none.size, &none.data), Code(tcm::TSP_E_INVALID_ATTRIB_FLAG));
  EXPECT_EQ(none.data, nullptr);
  // The index is the object's own: no query.
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(a->GetAttribUint32(1, 0, &v), S_OK);
  EXPECT_EQ(v, index);
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(nv->ReleaseSpace(), S_OK);
}

TEST_F(HashNvE2E, AnAreasOwnSecretAuthorisesItsReadsAndWrites) {
  const uint32_t index = 0x00011300;
  auto nv = NvArea(index, 32, tcm::TCM_NV_PER_AUTHWRITE | tcm::TCM_NV_PER_AUTHREAD);
  const Bytes secret = crypto::random(32);
  ComPtr<ITCPAPolicy> policy = AssignSecret(nv.Get(), secret);
  ASSERT_EQ(nv->DefineSpace(nullptr, nullptr), S_OK);
  Bytes data = crypto::random(32);
  ASSERT_EQ(nv->WriteValue(0, 32, data.data()), S_OK);
  TaskBytes back;
  back.size = 32;
  ASSERT_EQ(nv->ReadValue(0, &back.size, &back.data), S_OK);
  EXPECT_EQ(back.Get(), data);
  // Another secret is refused by the chip.
  Bytes wrong = crypto::random(32);
  ASSERT_EQ(policy->SetSecret(0x1000, 32, wrong.data()), S_OK);
  EXPECT_EQ(nv->WriteValue(0, 32, data.data()), Code(tcm::TCM_AUTHFAIL));
  // A usage policy without a secret cannot authorise.
  ASSERT_EQ(policy->FlushSecret(), S_OK);
  EXPECT_EQ(nv->WriteValue(0, 32, data.data()), Code(tcm::TSP_E_AUTH_REQUIRED));
  EXPECT_EQ(nv->ReleaseSpace(), S_OK);
}

// The area's secret goes to the chip through the owner's policy routine, on a define and on a
// release: an application's routine for new secrets replaces the provider's, and the secret it
// chose (not the one the area's policy carries) is the one the chip then checks.
TEST_F(HashNvE2E, DefineAndReleaseSendTheAreasSecretThroughTheApplicationsRoutine) {
  NewSecretRoutine routine{vctest::ChipAdmin::kOwnerAuth, crypto::random(32)};
  NewSecretRoutine::Current() = &routine;
  ASSERT_EQ(NewSecretRoutine::Install(ctx.Get(), tcmObject.Get(), vctest::ChipAdmin::kOwnerAuth), S_OK);
  const uint32_t index = 0x00011500;
  auto nv = NvArea(index, 16, tcm::TCM_NV_PER_AUTHWRITE | tcm::TCM_NV_PER_AUTHREAD);
  ComPtr<ITCPAPolicy> policy = AssignSecret(nv.Get(), crypto::random(32));
  ASSERT_EQ(nv->DefineSpace(nullptr, nullptr), S_OK);
  EXPECT_EQ(routine.calls, 1);
  EXPECT_EQ(routine.flag, 1u);
  EXPECT_EQ(routine.holder, static_cast<IUnknown*>(nv.Get()));
  Bytes data = crypto::random(16);
  EXPECT_EQ(nv->WriteValue(0, 16, data.data()), Code(tcm::TCM_AUTHFAIL)) << "the carried secret is not the area's";
  Bytes chosen = routine.chosen;
  ASSERT_EQ(policy->SetSecret(0x1000, 32, chosen.data()), S_OK);
  EXPECT_EQ(nv->WriteValue(0, 16, data.data()), S_OK);
  EXPECT_EQ(nv->ReleaseSpace(), S_OK);
  EXPECT_EQ(routine.calls, 2);
  NewSecretRoutine::Current() = nullptr;
}

// Every command of the two objects, direct and through the transport session: the chip sees the
// same inner command (the new secret of a define, XORed with a session pad that differs from run
// to run, aside).
TEST_F(HashNvE2E, EveryCommandCarriesTheSameInnerCommandDirectAndThroughTheTransport) {
  Bytes blob;
  ComPtr<FakeHolder> key = LoadSigningKey(blob);
  auto hash = NewObject<ITCPAHash>(5, 0, IID_ITCPAHash);
  Bytes data = crypto::random(100);
  ASSERT_EQ(hash->UpdateHashValue(UINT32(data.size()), data.data()), S_OK);
  const Bytes external = {'n', 'o', 'n', 'c', 'e'};
  const uint32_t index = 0x00011400;
  auto nv = NvArea(index, 16, tcm::TCM_NV_PER_OWNERWRITE | tcm::TCM_NV_PER_OWNERREAD);
  auto areaNv = NvArea(index + 1, 16, tcm::TCM_NV_PER_AUTHWRITE | tcm::TCM_NV_PER_AUTHREAD);
  AssignSecret(areaNv.Get(), Bytes(32, 0x33));
  OpenTransport();

  struct Step {
    std::string name;
    uint32_t ordinal;
    size_t sessions;
    size_t newSecretAt;  // bytes from the end of the command that differ with the pad (0: none)
    std::function<HRESULT()> run;
  };
  Bytes written = crypto::random(16);
  const std::vector<Step> steps = {
      {"sign", tcm::TCM_ORD_Sign, 1, 0,
       [&] {
         TaskBytes sig;
         return hash->Sign(key->Unknown(), &sig.size, &sig.data);
       }},
      {"tick stamp", tcm::TCM_ORD_TickStampBlob, 1, 0,
       [&] {
         TSM_VALIDATION v{};
         Bytes ext = external;
         v.ulExternalDataLength = UINT32(ext.size());
         v.rgbExternalData = ext.data();
         HRESULT hr = hash->TickStampBlob(key->Unknown(), &v);
         EXPECT_EQ(v.ulDataLength, 44u);
         EXPECT_EQ(v.ulValidationDataLength, 64u);
         const Bytes ticks(v.rgbData, v.rgbData + (v.rgbData ? v.ulDataLength : 0));
         const Bytes sig(v.rgbValidationData, v.rgbValidationData + (v.rgbValidationData ? v.ulValidationDataLength : 0));
         CoTaskMemFree(v.rgbData);
         CoTaskMemFree(v.rgbValidationData);
         ExpectStampVerifies(key->publicKey, hash.Get(), external, ticks, sig);
         return hr;
       }},
      {"define, owner", tcm::TCM_ORD_NV_DefineOrReleaseSpace, 1, 32, [&] { return nv->DefineSpace(nullptr, nullptr); }},
      {"write, owner", tcm::TCM_ORD_NV_WriteValue, 1, 0,
       [&] { return nv->WriteValue(0, UINT32(written.size()), written.data()); }},
      {"read, owner", tcm::TCM_ORD_NV_ReadValue, 1, 0,
       [&] {
         TaskBytes back;
         back.size = 16;
         HRESULT hr = nv->ReadValue(0, &back.size, &back.data);
         EXPECT_EQ(back.Get(), written);
         return hr;
       }},
      {"release", tcm::TCM_ORD_NV_DefineOrReleaseSpace, 1, 32, [&] { return nv->ReleaseSpace(); }},
      {"define for the area's secret", tcm::TCM_ORD_NV_DefineOrReleaseSpace, 1, 32,
       [&] { return areaNv->DefineSpace(nullptr, nullptr); }},
      {"write, area", tcm::TCM_ORD_NV_WriteValueAuth, 1, 0,
       [&] { return areaNv->WriteValue(0, UINT32(written.size()), written.data()); }},
      {"read, area", tcm::TCM_ORD_NV_ReadValueAuth, 1, 0,
       [&] {
         TaskBytes back;
         back.size = 16;
         HRESULT hr = areaNv->ReadValue(0, &back.size, &back.data);
         EXPECT_EQ(back.Get(), written);
         return hr;
       }},
      {"release the area", tcm::TCM_ORD_NV_DefineOrReleaseSpace, 1, 32, [&] { return areaNv->ReleaseSpace(); }},
  };
  std::map<std::string, Bytes> sent[2];
  for (int wrapped = 0; wrapped < 2; ++wrapped) {
    SCOPED_TRACE(wrapped ? "transport" : "direct");
    SelectPath(wrapped == 1);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      ASSERT_TRUE(sim.clearLog());
      ASSERT_EQ(step.run(), S_OK);
      int commands = 0;
      for (const tcmtest::LoggedRequest& e : Log()) {
        if (InnerOrdinal(e) != step.ordinal) continue;
        ++commands;
        EXPECT_EQ(tcmtest::OrdinalOf(e.request) == tcm::TCM_ORD_ExecuteTransport, wrapped == 1);
        Bytes cmd = CommandOf(e, step.sessions);
        ASSERT_GE(cmd.size(), step.newSecretAt);
        std::fill(cmd.end() - long(step.newSecretAt), cmd.end(), 0);
        sent[wrapped][step.name] = cmd;
      }
      EXPECT_EQ(commands, 1);
    }
  }
  for (const Step& step : steps) {
    EXPECT_FALSE(sent[0][step.name].empty()) << step.name;
    EXPECT_EQ(sent[0][step.name], sent[1][step.name]) << step.name;
  }
  CloseTransport();
}

}  // namespace
}  // namespace provhubtest
