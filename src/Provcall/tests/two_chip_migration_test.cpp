// Key migration between two simulated chips through the C functions alone. Chip B makes the
// migration exchange key and the new parent; only the exchange key's public key travels to chip A.
// There the owner authorises that public key (the migration ticket) and the holder of a migratable
// signing key's migration secret has the chip rewrap the key for it. Back on chip B the migration
// blob is converted under B's parent, the key loads there and signs what OpenSSL verifies with the
// public key chip A gave. Each chip's command log shows its own half of the work.
//
// The chip knows one migration scheme, 1 (the chip rewraps the key for the migration key and the
// receiving chip converts it); a ticket for any other scheme is refused by the chip.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <vector>

#include "chip_admin.h"
#include "openssl_ref.h"
#include "provcall/tspi.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/two_chips.h"
#include "tcmtest/win_process.h"
#include "tspi_context.h"

namespace {

using namespace tspitest;
constexpr UINT32 kSchemeMigrate = tcm::TCM_MS_MIGRATE;
const Bytes kUserId = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
const Bytes kMessage = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'o', 'n', ' ', 'c', 'h', 'i', 'p', ' ', 'B'};
const Bytes kUsage(32, 0x91), kMigration(32, 0x92), kExchange(32, 0x93), kParent(32, 0x94);

bool OpensslVerifies(const Bytes& pub, const Bytes& message, const Bytes& sig) {
  const ref::Key key = ref::sm2FromPublic(pub);
  return key && sig.size() == 64 && ref::sm2VerifyMessage(key.get(), kUserId, message, sig);
}

// A connected context that also signs and asks for migration tickets.
class Context : public tspitest::Context {
 public:
  Bytes Sign(TSM_HKEY key, const Bytes& message) {
    TSM_HHASH hash = 0;
    EXPECT_EQ(Tspi_Context_CreateObject(h, kTypeHash, 0, &hash), 0u);
    EXPECT_EQ(Tspi_SetAttribUint32(hash, 0x3000, 0, 0x5000), 0u);  // e = SM3(Z || M), Z from the ID
    Bytes id = kUserId, m = message;
    EXPECT_EQ(Tspi_Hash_SetUserMessageData(hash, key, UINT32(id.size()), id.data(), UINT32(m.size()), m.data()), 0u);
    UINT32 n = 0;
    BYTE* p = nullptr;
    EXPECT_EQ(Tspi_Hash_Sign(hash, key, &n, &p), 0u);
    return Take(n, p);
  }
  TSM_RESULT Ticket(TSM_HKEY key, TSM_HKEY migrationKey, UINT32 scheme, Bytes& ticket) {
    UINT32 n = 0;
    BYTE* p = nullptr;
    const TSM_RESULT rc = Tspi_Key_AuthorizeMigrationKey(key, migrationKey, scheme, &n, &p);
    ticket = Take(n, p);
    return rc;
  }
};

// What leaves chip A: the migrated key's blob and public key, the ticket, the migration blob.
struct FromChipA {
  Bytes blob, pub, ticket, migrated, encSymKey;
  TSM_RESULT otherScheme = 0;
  TSM_RESULT wideScheme = 0;  // a scheme that does not fit the chip's 16 bits
  size_t wideSchemeAsked = 0;
  size_t createsLogged = 0, convertsLogged = 0;
};
// What chip B keeps for the conversion: its keys' blobs and the exchange key's public key.
struct OnChipB {
  Bytes exchangeBlob, exchangePub, parentBlob, strangerBlob;
};

size_t Logged(tcmtest::SimControl& chip, uint32_t ordinal, bool succeeded = true) {
  size_t n = 0;
  for (const tcmtest::LoggedRequest& e : chip.log())
    n += tcmtest::OrdinalOf(e.request) == ordinal && (e.status == 0) == succeeded;
  return n;
}

class TwoChipMigration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tcmtest::RegisterCoreService());
    ASSERT_EQ(tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllRegisterServer"), S_OK);
    ASSERT_TRUE(a.available() && b.available()) << "TCM_SIM_DIR not set: run through ctest";
    ASSERT_TRUE(tcmtest::UseChip(b));
    ASSERT_TRUE(vctest::ChipAdmin().EnsureOwner());
    MakeKeysOnB();
    ASSERT_TRUE(tcmtest::UseChip(a));
    ASSERT_TRUE(vctest::ChipAdmin().EnsureOwner());
    ASSERT_TRUE(a.clearLog());
    MigrateOnA();
    ASSERT_TRUE(tcmtest::UseChip(b));
    ASSERT_TRUE(b.clearLog());
  }
  static void TearDownTestSuite() {
    tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllUnregisterServer");
    EXPECT_TRUE(tcmtest::UnregisterCoreService());
  }

  // Chip B: the migration exchange key (a storage key that needs authorisation), the new parent
  // and another storage key, under B's storage master key.
  static void MakeKeysOnB() {
    Context c;
    const TSM_HKEY smk = c.Smk();
    const TSM_HKEY exchange = c.NewKey(kInitStorage | kInitAuth, kExchange, smk);
    onB.exchangeBlob = c.Data(exchange, kAttribKeyBlob, kSubBlob);
    onB.exchangePub = c.Data(exchange, kAttribKeyBlob, kSubPublicKey);
    onB.parentBlob = c.Data(c.NewKey(kInitStorage | kInitAuth, kParent, smk), kAttribKeyBlob, kSubBlob);
    onB.strangerBlob = c.Data(c.NewKey(kInitStorage | kInitAuth, kExchange, smk), kAttribKeyBlob, kSubBlob);
    ASSERT_EQ(onB.exchangePub.size(), 65u);
  }

  // Chip A: a migratable signing key, signing there; the ticket for B's exchange public key and
  // the migration blob made for it.
  static void MigrateOnA() {
    Context c;
    const TSM_HKEY smk = c.Smk();
    TSM_HTCM tcmObject = 0;
    ASSERT_EQ(Tspi_Context_GetTCMObject(c.h, &tcmObject), 0u);
    c.Secret(tcmObject, kUsagePolicy, vctest::ChipAdmin::kOwnerAuth);
    const TSM_HKEY key = c.Key(kInitSigning | kInitAuth | kInitMigratable, kUsage);
    c.Secret(key, kMigrationPolicy, kMigration);
    ASSERT_EQ(Tspi_Key_CreateKey(key, smk, 0), 0u);
    ASSERT_EQ(Tspi_Key_LoadKey(key, smk), 0u);
    fromA.blob = c.Data(key, kAttribKeyBlob, kSubBlob);
    fromA.pub = c.Data(key, kAttribKeyBlob, kSubPublicKey);
    ASSERT_TRUE(OpensslVerifies(fromA.pub, kMessage, c.Sign(key, kMessage))) << "the key signs on chip A";

    TSM_HKEY migrationKey = 0;
    ASSERT_EQ(Tspi_Context_CreateObject(c.h, kTypeKey, kInitMigrationPublicKey, &migrationKey), 0u);
    Bytes pub = onB.exchangePub;
    ASSERT_EQ(Tspi_SetAttribData(migrationKey, kAttribKeyBlob, kSubPublicKey, UINT32(pub.size()), pub.data()), 0u);
    Bytes unused;
    fromA.otherScheme = c.Ticket(key, migrationKey, kSchemeMigrate + 1, unused);
    const auto authorisations = [] {
      return Logged(a, tcm::TCM_ORD_AuthorizeMigrationKey) + Logged(a, tcm::TCM_ORD_AuthorizeMigrationKey, false);
    };
    const size_t before = authorisations();
    fromA.wideScheme = c.Ticket(key, migrationKey, 0x10000 | kSchemeMigrate, unused);
    fromA.wideSchemeAsked = authorisations() - before;
    ASSERT_EQ(c.Ticket(key, migrationKey, kSchemeMigrate, fromA.ticket), 0u);
    UINT32 n = 0, m = 0;
    BYTE *p = nullptr, *q = nullptr;
    ASSERT_EQ(Tspi_Key_CreateMigrationBlob(key, smk, UINT32(fromA.ticket.size()), fromA.ticket.data(), &n, &p, &m, &q),
              0u);
    fromA.migrated = c.Take(n, p);
    fromA.encSymKey = c.Take(m, q);
    EXPECT_EQ(Tspi_Key_UnLoadKey(key), 0u);
    fromA.createsLogged = Logged(a, tcm::TCM_ORD_CreateMigrationBlob);
    fromA.convertsLogged = Logged(a, tcm::TCM_ORD_ConvertMigrationBlob) + Logged(a, tcm::TCM_ORD_ConvertMigrationBlob, false);
  }

  static TSM_RESULT Convert(Context& c, TSM_HKEY exchange, TSM_HKEY parent, TSM_HKEY receiver, Bytes migrated,
                            Bytes encSymKey) {
    return Tspi_Key_ConvertMigrationBlob(exchange, parent, receiver, UINT32(migrated.size()), migrated.data(),
                                         UINT32(encSymKey.size()), encSymKey.data());
  }
  // B's storage master key, parent and exchange key (`exchangeBlob`) loaded.
  struct BKeys {
    TSM_HKEY smk, parent, exchange;
  };
  static BKeys LoadOnB(Context& c, const Bytes& exchangeBlob) {
    BKeys k{c.Smk(), c.FromBlob(onB.parentBlob, kParent), c.FromBlob(exchangeBlob, kExchange)};
    EXPECT_EQ(Tspi_Key_LoadKey(k.parent, k.smk), 0u);
    EXPECT_EQ(Tspi_Key_LoadKey(k.exchange, k.smk), 0u);
    return k;
  }

  static tcmtest::SimControl a, b;
  static FromChipA fromA;
  static OnChipB onB;
};
tcmtest::SimControl TwoChipMigration::a, TwoChipMigration::b{tcmtest::SimControl::kSecond};
FromChipA TwoChipMigration::fromA;
OnChipB TwoChipMigration::onB;

// The ticket carries B's public key structure and the scheme; chip A made the migration blob and
// converted nothing; the rewrapped key comes as an SM2 ciphertext of a 16-byte key (97 + 16).
TEST_F(TwoChipMigration, ChipAAuthorisedBsExchangeKeyAndRewrappedTheKeyForIt) {
  ASSERT_GE(fromA.ticket.size(), 34u + 65u);
  EXPECT_TRUE(std::equal(onB.exchangePub.begin(), onB.exchangePub.end(), fromA.ticket.end() - 34 - 65))
      << "the ticket names B's exchange public key";
  EXPECT_EQ(Bytes(fromA.ticket.end() - 34, fromA.ticket.end() - 32), (Bytes{0, kSchemeMigrate}));
  EXPECT_EQ(fromA.createsLogged, 1u);
  EXPECT_EQ(fromA.convertsLogged, 0u);
  EXPECT_FALSE(fromA.migrated.empty());
  EXPECT_EQ(fromA.encSymKey.size(), 113u);
  EXPECT_EQ(fromA.otherScheme, tcm::TCM_BAD_SCHEME) << "the chip knows scheme 1 only";
  EXPECT_EQ(fromA.wideScheme, TSM_RESULT(tcm::TSP_E_BAD_PARAMETER)) << "refused, not cut to scheme 1";
  EXPECT_EQ(fromA.wideSchemeAsked, 0u) << "the chip was not asked";
}

// On chip B the migration blob converts under B's parent: the key keeps A's public key, loads
// under the parent and signs what OpenSSL verifies with the public key chip A gave.
TEST_F(TwoChipMigration, TheKeyConvertedOnChipBSignsForChipAsPublicKey) {
  Context c;
  const BKeys k = LoadOnB(c, onB.exchangeBlob);
  const TSM_HKEY receiver = c.FromBlob(fromA.blob, kUsage);
  ASSERT_TRUE(b.clearLog());
  ASSERT_EQ(Convert(c, k.exchange, k.parent, receiver, fromA.migrated, fromA.encSymKey), 0u);
  EXPECT_EQ(Logged(b, tcm::TCM_ORD_ConvertMigrationBlob), 1u);
  EXPECT_EQ(Logged(b, tcm::TCM_ORD_CreateMigrationBlob) + Logged(b, tcm::TCM_ORD_CreateMigrationBlob, false), 0u);
  EXPECT_EQ(c.Data(receiver, kAttribKeyBlob, kSubPublicKey), fromA.pub);
  EXPECT_NE(c.Data(receiver, kAttribKeyBlob, kSubPrivatePart), c.Data(c.FromBlob(fromA.blob, kUsage), kAttribKeyBlob, kSubPrivatePart));

  ASSERT_EQ(Tspi_Key_LoadKey(receiver, k.parent), 0u);
  const Bytes sig = c.Sign(receiver, kMessage);
  EXPECT_TRUE(OpensslVerifies(fromA.pub, kMessage, sig)) << "signed on B, verified with A's public key";
  Bytes other = kMessage;
  other.back() ^= 1;
  EXPECT_FALSE(OpensslVerifies(fromA.pub, other, sig));
  EXPECT_EQ(Tspi_Key_UnLoadKey(receiver), 0u);
}

// Chip B cannot use what it was not given: A's own blob loads under none of B's keys; the
// migration blob does not convert with another storage key of B's, nor when it was damaged, and
// the receiving key object keeps its blob.
TEST_F(TwoChipMigration, ChipBRefusesAsBlobAnotherExchangeKeyAndADamagedMigrationBlob) {
  Context c;
  const BKeys k = LoadOnB(c, onB.exchangeBlob);
  EXPECT_NE(Tspi_Key_LoadKey(c.FromBlob(fromA.blob, kUsage), k.smk), 0u) << "A's wrapping does not open on B";
  EXPECT_NE(Tspi_Key_LoadKey(c.FromBlob(fromA.blob, kUsage), k.parent), 0u);

  const TSM_HKEY stranger = c.FromBlob(onB.strangerBlob, kExchange);
  ASSERT_EQ(Tspi_Key_LoadKey(stranger, k.smk), 0u);
  Bytes damaged = fromA.migrated;
  damaged[damaged.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    TSM_HKEY exchange;
    Bytes migrated;
  } cases[] = {{"another exchange key", stranger, fromA.migrated}, {"damaged migration blob", k.exchange, damaged}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const TSM_HKEY receiver = c.FromBlob(fromA.blob, kUsage);
    EXPECT_EQ(Convert(c, row.exchange, k.parent, receiver, row.migrated, fromA.encSymKey), tcm::TCM_DECRYPT_ERROR);
    EXPECT_EQ(c.Data(receiver, kAttribKeyBlob, kSubBlob), fromA.blob) << "the receiver is unchanged";
  }
}

}  // namespace
