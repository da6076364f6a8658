// Vaultcore out of process under Wine, through the widl proxies, against the simulated chips: NV
// areas defined, written and read, and a key migrated from one chip to another. Sessions are opened
// through the core service; the test computes their HMACs, pads and reply checks itself, and reads
// what went to each chip in that chip's command log.
#include "tcmtest/sim_control.h"

#include <objbase.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "Vaultcore.h"
#include "chip_admin.h"
#include "comkit/com_ptr.h"
#include "comkit/reg_key.h"
#include "crypto.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"
#include "tcmtest/auth_record.h"
#include "tcmtest/core_service.h"
#include "tcmtest/win_process.h"

namespace {

using tcm::Bytes;
using vctest::Be16;
using vctest::Be32;
using vctest::ChipAdmin;
using vctest::Join;
using vctest::Session;
using tcmtest::HmacOf;
using tcmtest::Record;
using tcmtest::Request;
using tcmtest::TrailerOf;
namespace crypto = tcmsim::crypto;

constexpr UINT32 kSmk = 0x00000040;  // TCM_KH_SMK as held: the bytes 40 00 00 00
const wchar_t kSettings[] = L"SOFTWARE\\KOLVA\\TSM\\TCS";

// Caller-owned output buffers, freed on every path.
struct Out {
  UINT32 size = 0;
  BYTE* data = nullptr;
  ~Out() { CoTaskMemFree(data); }
  Bytes bytes() const { return data ? Bytes(data, data + size) : Bytes(); }
};

bool PointChiplinkAt(unsigned dataPort) {
  comkit::RegKey k;
  return k.Create(HKEY_LOCAL_MACHINE, kSettings) == ERROR_SUCCESS &&
         k.SetString(L"SimulatorEndpoint", L"127.0.0.1:" + std::to_wstring(dataPort)) == ERROR_SUCCESS;
}

class ChipsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tcmtest::RegisterCoreService()); }
  static void TearDownTestSuite() { EXPECT_TRUE(tcmtest::UnregisterCoreService()); }

  void SetUp() override {
    ASSERT_TRUE(sim.available() && second.available()) << "TCM_SIM_DIR not set: run through ctest";
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    tcmtest::EndIdleCoreService(15);  // one left by an earlier program would hold the chip's old state
    ASSERT_TRUE(UseChip(sim));
  }
  void TearDown() override {
    // Whatever happened, the next test (and program) finds the service gone and the first chip
    // configured.
    CloseSessions();
    auth.Reset();
    tcmtest::EndIdleCoreService(15);
    EXPECT_TRUE(tcmtest::ProcessesNamed(L"Vaultcore.exe").empty());
    PointChiplinkAt(sim.dataPort());
    Tddli_Close();
    CoUninitialize();
  }

  // Points the device driver library (this process's and every service started from now on) at
  // a chip, freshly powered (no sessions or loaded keys left by earlier programs), started up and
  // owned with the test's secrets. No service may be running.
  bool UseChip(tcmtest::SimControl& which) {
    Tddli_Close();
    if (!which.powerCycle() || !PointChiplinkAt(which.dataPort()) || Tddli_Open() != 0) return false;
    return chip.Startup() == 0 && chip.EnsureOwner();
  }

  template <typename I>
  comkit::ComPtr<I> Activate(const IID& iid) {
    comkit::ComPtr<I> p;
    EXPECT_EQ(CoCreateInstance(CLSID_TcmCoreService, nullptr, CLSCTX_LOCAL_SERVER, iid, p.PutVoid()), S_OK);
    return p;
  }
  template <typename I>
  comkit::ComPtr<I> As(IUnknown* from, const IID& iid) {
    comkit::ComPtr<I> p;
    EXPECT_EQ(from->QueryInterface(iid, p.PutVoid()), S_OK);
    return p;
  }

  // A session opened through the service's APCreate.
  Session& Open(uint16_t type, uint32_t value, const Bytes& secret) {
    sessions.emplace_back();
    Session& s = sessions.back();
    s.type = type;
    s.secret = secret;
    s.callerNonce = crypto::random(32);
    TCM_NONCE nonce = Record<TCM_NONCE>(s.callerNonce);
    TCM_AUTHDATA a = Record<TCM_AUTHDATA>(
        crypto::hmacSm3(type == tcm::TCM_ET_NONE ? Bytes(32, 0) : secret, Join({Be32(tcm::TCM_ORD_APCreate), s.callerNonce})));
    UINT32 held = 0, seq = 0;
    TCM_NONCE chipNonce{};
    EXPECT_EQ(auth->Tcsip_APCreate(type, value, nonce, &a, &held, &seq, &chipNonce), 0);
    uint8_t wire[4];
    std::memcpy(wire, &held, 4);
    s.handle = uint32_t(wire[0]) << 24 | uint32_t(wire[1]) << 16 | uint32_t(wire[2]) << 8 | wire[3];
    s.tcmNonce.assign(chipNonce.nonce, chipNonce.nonce + 32);
    s.seq = seq;
    return s;
  }
  // Ends the sessions the test opened (those a failed command ended already answer an error).
  void CloseSessions() {
    for (Session& s : sessions) {
      if (!auth) break;
      tdTCM_AUTH a = s.Auth(tcm::TCM_ORD_APTerminate, {});
      auth->Tcsip_APTerminate(&a);
    }
    sessions.clear();
  }
  Session& OwnerSession() { return Open(tcm::TCM_ET_OWNER, tcm::TCM_KH_OWNER, ChipAdmin::kOwnerAuth); }
  Session& SmkSession() { return Open(tcm::TCM_ET_SMK, kSmk, ChipAdmin::kSmkAuth); }
  Session& PlainSession(const Bytes& secret) { return Open(tcm::TCM_ET_NONE, 0, secret); }

  // Loads a blob under the storage master key through the service; its TCS handle.
  UINT32 Load(ITCSKey* key, const Bytes& blob) {
    Session& p = SmkSession();
    tdTCM_AUTH a = p.Auth(tcm::TCM_ORD_LoadKey, blob);
    std::vector<BYTE> copy(blob.begin(), blob.end());
    UINT32 handle = 0;
    EXPECT_EQ(key->Tcsip_LoadKeyByBlob(kSmk, UINT32(copy.size()), copy.data(), &a, &handle), 0);
    EXPECT_TRUE(p.CheckReply(tcm::TCM_ORD_LoadKey, {}, HmacOf(a)));
    return handle;
  }

  // The last request of an ordinal in a chip's log.
  static Bytes Logged(tcmtest::SimControl& which, uint32_t ordinal) {
    Bytes last;
    for (const auto& e : which.log())
      if (tcmtest::OrdinalOf(e.request) == ordinal) last = e.request;
    return last;
  }

  tcmtest::SimControl sim, second{tcmtest::SimControl::kSecond};
  ChipAdmin chip;
  comkit::ComPtr<ITCSAuthorization> auth;
  std::deque<Session> sessions;
};

// An NV area's public information: index, the two PCR infos (no PCRs), attributes, size.
Bytes NvPublic(uint32_t index, uint32_t attributes, uint32_t size) {
  const Bytes info = Join({Be16(6), Bytes{1, 1}, Be16(3), Bytes(3, 0), Be16(3), Bytes(3, 0), Bytes(64, 0)});
  return Join({Be16(0x18), Be32(index), info, info, Be16(0x17), Be32(attributes), Bytes(3, 0), Be32(size)});
}

TEST_F(ChipsE2E, NvAreasAreDefinedWrittenAndReadThroughTheService) {
  auto nv = Activate<ITCSNonVolatileStorage>(IID_ITCSNonVolatileStorage);
  ASSERT_TRUE(nv);
  auth = As<ITCSAuthorization>(nv.Get(), IID_ITCSAuthorization);
  ASSERT_TRUE(auth);
  constexpr UINT32 kPlain = 0x00011000, kGuarded = 0x00011001;  // the second needs the area's secret
  const Bytes areaSecret(32, 0x55);

  // Defines (size > 0) or releases (size 0) an area with an owner session, through one of the
  // two methods; the request is checked in the log.
  auto define = [&](bool nvForm, UINT32 index, uint32_t attributes, uint32_t size) {
    Session& s = OwnerSession();
    Bytes pub = NvPublic(index, attributes, size), enc = s.EncryptSecret(areaSecret);
    tdTCM_AUTH a = s.Auth(tcm::TCM_ORD_NV_DefineOrReleaseSpace, Join({pub, enc}));
    const Bytes trailer = TrailerOf(a);
    TCM_AUTHDATA encAuth = Record<TCM_AUTHDATA>(enc);
    HRESULT hr = nvForm ? nv->Tcsip_NV_DefineOrReleaseSpace(UINT32(pub.size()), pub.data(), encAuth, &a)
                        : nv->Tcsip_DefineOrReleaseSpace(UINT32(pub.size()), pub.data(), encAuth, &a);
    if (hr == 0) {
      EXPECT_TRUE(s.CheckReply(tcm::TCM_ORD_NV_DefineOrReleaseSpace, {}, HmacOf(a)));
      EXPECT_EQ(Logged(sim, tcm::TCM_ORD_NV_DefineOrReleaseSpace),
                Request(0xC2, tcm::TCM_ORD_NV_DefineOrReleaseSpace, Join({pub, enc, trailer})));
    }
    return hr;
  };
  // Left by an earlier run against the same chip: released first, whatever the answer.
  define(false, kPlain, 0, 0);
  define(false, kGuarded, 0x40004, 0);
  ASSERT_EQ(define(false, kPlain, 0, 64), 0);
  ASSERT_EQ(define(true, kGuarded, 0x40004, 16), 0);
  EXPECT_EQ(define(true, kPlain, 0, 64), 3) << "an index the chip has already";

  // The plain area: both write methods, both read methods, exact requests.
  BYTE three[3] = {1, 2, 3}, nine[1] = {9};
  ASSERT_EQ(nv->Tcsip_WriteValue(kPlain, 4, 3, three, nullptr), 0);
  EXPECT_EQ(Logged(sim, tcm::TCM_ORD_NV_WriteValue),
            Request(0xC1, tcm::TCM_ORD_NV_WriteValue, Join({Be32(kPlain), Be32(4), Be32(3), Bytes{1, 2, 3}})));
  ASSERT_EQ(nv->Tcsip_NV_WriteValue(kPlain, 8, 1, nine, nullptr), 0);
  for (bool nvForm : {false, true}) {
    Out read;
    read.size = 6;
    ASSERT_EQ(nvForm ? nv->Tcsip_NV_ReadValue(kPlain, 3, &read.size, nullptr, &read.data)
                     : nv->Tcsip_ReadValue(kPlain, 3, &read.size, nullptr, &read.data),
              0);
    EXPECT_EQ(read.bytes(), (Bytes{0xFF, 1, 2, 3, 0xFF, 9})) << "areas start filled with FF";
    EXPECT_EQ(Logged(sim, tcm::TCM_ORD_NV_ReadValue),
              Request(0xC1, tcm::TCM_ORD_NV_ReadValue, Join({Be32(kPlain), Be32(3), Be32(6)})));
  }
  Out beyond;
  beyond.size = 8;
  EXPECT_NE(nv->Tcsip_ReadValue(kPlain, 60, &beyond.size, nullptr, &beyond.data), 0) << "past the end of the area";
  EXPECT_EQ(beyond.data, nullptr);

  // The guarded area: only the …Auth forms with a session of the area's secret.
  EXPECT_EQ(nv->Tcsip_WriteValue(kGuarded, 0, 3, three, nullptr), tcm::TCM_AUTH_CONFLICT);
  {
    Session& s = PlainSession(areaSecret);
    const Bytes params = Join({Be32(kGuarded), Be32(2), Be32(3), Bytes{1, 2, 3}});
    tdTCM_AUTH a = s.Auth(tcm::TCM_ORD_NV_WriteValueAuth, params);
    const Bytes trailer = TrailerOf(a);
    ASSERT_EQ(nv->Tcsip_NV_WriteValueAuth(kGuarded, 2, 3, three, &a), 0);
    EXPECT_TRUE(s.CheckReply(tcm::TCM_ORD_NV_WriteValueAuth, {}, HmacOf(a)));
    EXPECT_EQ(Logged(sim, tcm::TCM_ORD_NV_WriteValueAuth), Request(0xC2, tcm::TCM_ORD_NV_WriteValueAuth, Join({params, trailer})));
  }
  {
    Session& wrong = PlainSession(Bytes(32, 0x56));
    tdTCM_AUTH a = wrong.Auth(tcm::TCM_ORD_NV_WriteValueAuth, Join({Be32(kGuarded), Be32(0), Be32(1), Bytes{9}}));
    EXPECT_EQ(nv->Tcsip_WriteValueAuth(kGuarded, 0, 1, nine, &a), tcm::TCM_AUTHFAIL);
  }
  for (bool nvForm : {false, true}) {
    Session& s = PlainSession(areaSecret);
    tdTCM_AUTH a = s.Auth(tcm::TCM_ORD_NV_ReadValueAuth, Join({Be32(kGuarded), Be32(0), Be32(6)}));
    Out read;
    read.size = 6;
    ASSERT_EQ(nvForm ? nv->Tcsip_NV_ReadValueAuth(kGuarded, 0, &read.size, &a, &read.data)
                     : nv->Tcsip_ReadValueAuth(kGuarded, 0, &read.size, &a, &read.data),
              0);
    EXPECT_EQ(read.bytes(), (Bytes{0xFF, 0xFF, 1, 2, 3, 0xFF})) << "the refused writes changed nothing";
    EXPECT_TRUE(s.CheckReply(tcm::TCM_ORD_NV_ReadValueAuth, Join({Be32(read.size), read.bytes()}), HmacOf(a)));
  }

  ASSERT_EQ(define(false, kPlain, 0, 0), 0);
  ASSERT_EQ(define(true, kGuarded, 0x40004, 0), 0);
  Out gone;
  gone.size = 1;
  EXPECT_EQ(nv->Tcsip_ReadValue(kPlain, 0, &gone.size, nullptr, &gone.data), tcm::TCM_BADINDEX);
}

// A migratable key made on the first chip moves, through the service, to the second: the first
// chip authorises the second's storage key and wraps the key for it; a service started on the
// second chip converts the blob, loads the key and signs with it, and the signature verifies
// with the key's original public key.
TEST_F(ChipsE2E, AKeyMigratesBetweenTwoChips) {
  // The second chip's storage key, the destination (made by the test on that chip).
  ASSERT_TRUE(UseChip(second));
  const Bytes mekBlob = chip.CreateKey(0x11, 1);
  ASSERT_FALSE(mekBlob.empty());
  const Bytes mek = vctest::PublicStructOf(mekBlob);
  ASSERT_TRUE(UseChip(sim));

  const Bytes keySecret(32, 0x33), migrationSecret(32, 0x6D);
  Bytes migratable, migrated, encSymKey;
  {
    auto key = Activate<ITCSKey>(IID_ITCSKey);
    ASSERT_TRUE(key);
    auth = As<ITCSAuthorization>(key.Get(), IID_ITCSAuthorization);
    auto migration = As<ITCSMigration>(key.Get(), IID_ITCSMigration);
    ASSERT_TRUE(auth && migration);

    Session& p = SmkSession();
    const Bytes tmpl = vctest::KeyTemplate(0x10, 1, 0x2);
    const Bytes encUsage = p.EncryptSecret(keySecret), encMigration = p.EncryptSecret(migrationSecret);
    tdTCM_AUTH a = p.Auth(tcm::TCM_ORD_CreateWrapKey, Join({encUsage, encMigration, tmpl}));
    std::vector<BYTE> t(tmpl.begin(), tmpl.end());
    Out made;
    ASSERT_EQ(key->Tcsip_CreateWrapKey(kSmk, Record<TCM_AUTHDATA>(encUsage), Record<TCM_AUTHDATA>(encMigration), UINT32(t.size()),
                                       t.data(), &a, &made.size, &made.data),
              0);
    EXPECT_TRUE(p.CheckReply(tcm::TCM_ORD_CreateWrapKey, made.bytes(), HmacOf(a)));
    migratable = made.bytes();

    Session& o = OwnerSession();
    a = o.Auth(tcm::TCM_ORD_AuthorizeMigrationKey, Join({Be16(1), mek}));
    std::vector<BYTE> m(mek.begin(), mek.end());
    Out ticket;
    ASSERT_EQ(migration->Tcsip_AuthorizeMigrationKey(1, UINT32(m.size()), m.data(), &a, &ticket.size, &ticket.data), 0);
    EXPECT_TRUE(o.CheckReply(tcm::TCM_ORD_AuthorizeMigrationKey, ticket.bytes(), HmacOf(a)));
    EXPECT_EQ(ticket.size, mek.size() + 2 + 32) << "the key, the scheme and the owner's digest";

    Session& parent = SmkSession();
    Session& entity = PlainSession(migrationSecret);
    const Bytes enc = vctest::PrivatePartOf(migratable);
    const Bytes params = Join({Be16(1), ticket.bytes(), Be32(uint32_t(enc.size())), enc});
    tdTCM_AUTH pa = parent.Auth(tcm::TCM_ORD_CreateMigrationBlob, params), ea = entity.Auth(tcm::TCM_ORD_CreateMigrationBlob, params);
    const Bytes trailers = Join({TrailerOf(pa), TrailerOf(ea)});
    std::vector<BYTE> e(enc.begin(), enc.end());
    Out out, sym;
    ASSERT_EQ(migration->Tcsip_CreateMigrationBlob(kSmk, 1, ticket.size, ticket.data, UINT32(e.size()), e.data(), &pa, &ea,
                                                   &out.size, &out.data, &sym.size, &sym.data),
              0);
    EXPECT_EQ(Logged(sim, tcm::TCM_ORD_CreateMigrationBlob),
              Request(0xC3, tcm::TCM_ORD_CreateMigrationBlob, Join({Be32(tcm::TCM_KH_SMK), params, trailers})));
    const Bytes outputs = Join({Be32(out.size), out.bytes(), Be32(sym.size), sym.bytes()});
    EXPECT_TRUE(parent.CheckReply(tcm::TCM_ORD_CreateMigrationBlob, outputs, HmacOf(pa)));
    EXPECT_TRUE(entity.CheckReply(tcm::TCM_ORD_CreateMigrationBlob, outputs, HmacOf(ea)));
    migrated = out.bytes();
    encSymKey = sym.bytes();
    CloseSessions();
    auth.Reset();
  }
  ASSERT_FALSE(migrated.empty());
  ASSERT_FALSE(encSymKey.empty());
  tcmtest::EndIdleCoreService(15);
  ASSERT_TRUE(tcmtest::ProcessesNamed(L"Vaultcore.exe").empty()) << "the service on the first chip did not end";

  // A service started now talks to the second chip.
  ASSERT_TRUE(UseChip(second));
  ASSERT_TRUE(second.clearLog());
  auto key = Activate<ITCSKey>(IID_ITCSKey);
  ASSERT_TRUE(key);
  auth = As<ITCSAuthorization>(key.Get(), IID_ITCSAuthorization);
  auto migration = As<ITCSMigration>(key.Get(), IID_ITCSMigration);
  auto crypt = As<ITCSCryptography>(key.Get(), IID_ITCSCryptography);
  ASSERT_TRUE(auth && migration && crypt);

  const UINT32 mekTcs = Load(key.Get(), mekBlob);
  Session& parent = SmkSession();
  Session& mekSession = PlainSession(Bytes(32, 0));
  const Bytes params = Join({Be32(uint32_t(migrated.size())), migrated, Be32(uint32_t(encSymKey.size())), encSymKey});
  tdTCM_AUTH pa = parent.Auth(tcm::TCM_ORD_ConvertMigrationBlob, params), ma = mekSession.Auth(tcm::TCM_ORD_ConvertMigrationBlob, params);
  const Bytes trailers = Join({TrailerOf(pa), TrailerOf(ma)});
  Out converted;
  ASSERT_EQ(migration->Tcsip_ConvertMigrationBlob(kSmk, mekTcs, UINT32(migrated.size()), migrated.data(), UINT32(encSymKey.size()),
                                                  encSymKey.data(), &pa, &ma, &converted.size, &converted.data),
            0);
  const Bytes logged = Logged(second, tcm::TCM_ORD_ConvertMigrationBlob);
  ASSERT_EQ(logged.size(), 10 + 8 + params.size() + 72);
  EXPECT_EQ(Bytes(logged.begin(), logged.begin() + 14),
            Join({Be16(0xC3), Be32(uint32_t(logged.size())), Be32(tcm::TCM_ORD_ConvertMigrationBlob), Be32(tcm::TCM_KH_SMK)}));
  EXPECT_EQ(Bytes(logged.begin() + 18, logged.end()), Join({params, trailers})) << "after the chip's handle of the migration key";
  EXPECT_TRUE(Logged(sim, tcm::TCM_ORD_ConvertMigrationBlob).empty()) << "nothing of it reached the first chip";
  const Bytes outputs = Join({Be32(converted.size), converted.bytes()});
  EXPECT_TRUE(parent.CheckReply(tcm::TCM_ORD_ConvertMigrationBlob, outputs, HmacOf(pa)));
  EXPECT_TRUE(mekSession.CheckReply(tcm::TCM_ORD_ConvertMigrationBlob, outputs, HmacOf(ma)));

  // The original blob with its new private part loads on the second chip and signs there.
  const UINT32 moved = Load(key.Get(), vctest::WithPrivatePart(migratable, converted.bytes()));
  ASSERT_NE(moved, 0u);
  const Bytes value = crypto::random(32);
  Session& s = PlainSession(keySecret);
  tdTCM_AUTH a = s.Auth(tcm::TCM_ORD_Sign, Join({Be32(32), value}));
  std::vector<BYTE> v(value.begin(), value.end());
  Out sig;
  ASSERT_EQ(crypt->Tcsip_Sign(moved, 32, v.data(), &a, &sig.size, &sig.data), 0);
  EXPECT_TRUE(s.CheckReply(tcm::TCM_ORD_Sign, Join({Be32(sig.size), sig.bytes()}), HmacOf(a)));
  EXPECT_TRUE(crypto::sm2VerifyRaw(vctest::PublicKeyOf(migratable), value, sig.bytes()))
      << "the second chip signs with the key made on the first";
  EXPECT_EQ(key->Tcsip_EvictKey(moved), 0);
  EXPECT_EQ(key->Tcsip_EvictKey(mekTcs), 0);
}

}  // namespace
