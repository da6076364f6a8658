// The broker out of process under Wine with the real library copies beside it (Cryptmods.dll,
// Admlibs.dll, Keysafes.dll), against the core service and the simulated chip: the management
// and backup calls through Admbridge give what Admlib and Keysafe give called directly (one table
// each, run both ways on fresh chips); a container's chip key signs through Cryptrelay and OpenSSL
// verifies; public keys go out and in; random numbers are seeded by the chip (its command log is
// the witness); two client processes keep their own handles; the local server ends after its
// last client; bad input is an error of its call and the broker goes on serving.
#include <windows.h>
#include <objbase.h>
#include <psapi.h>
#include <oleauto.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Bridgesvc.h"
#include "admlib_exports.h"
#include "bridgesvc/com_data.h"
#include "bridgesvc/entry_points.h"
#include "chip_admin.h"
#include "comkit/bstr.h"
#include "comkit/com_ptr.h"
#include "openssl_ref.h"
#include "proxies.h"
#include "stack_fixture.h"
#include "tcm/ordinals.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/win_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using bridgetest::Base64Of;
using bridgetest::EndIdleBroker;
using bridgetest::Err;
using bridgetest::FromBase64;
using bridgetest::kBroker;
using bridgetest::Proxies;
namespace mgi = bridgesvc::mgi;
namespace kbr = bridgesvc::kbr;

constexpr ALG_ID kCalgSm3 = 0x8000800B;
constexpr ALG_ID kCalgSm2Sign = 0x8000200D;
constexpr DWORD kPpChangeSignaturePin = 0x80000004, kPpSignaturePin = 0x80000002;
constexpr ALG_ID kCalgSms4 = 0x8000660C;

std::wstring Broker() { return L"\"" + tcmtest::BinDir() + L"Bridgesvc.exe\""; }

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// ---- the management calls, one table for both roads ---------------------------------------

// The management entry points as one road reaches them: Admlib.dll called in this process, or
// Admbridge.dll carrying the same calls to the broker (whose copy of Admlib does the work).
struct Management {
  mgi::InitialOwnerPassword initialOwner;
  mgi::VerifyOwnerPassword verifyOwner;
  mgi::ChangeOwnerPassword changeOwner;
  mgi::Unlock unlock;
  mgi::IsEnabled isEnabled;
  mgi::IsOwnered isOwnered;
  mgi::EnableTcm enable;
  mgi::SelfTest selfTest;
  mgi::GetChipsetInfo chipsetInfo;
  mgi::GetTsmInfo tsmInfo;
};

std::string Code(LONG r) { return std::to_string(r); }
std::string Flag(LONG r, UINT32 v) { return Code(r) + " flag " + std::to_string(v); }
std::string Narrow(const wchar_t* s, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && s[i]; ++i) out += s[i] < 128 ? char(s[i]) : '?';
  return out;
}
std::string Info(LONG r, const bridgesvc::TcmInfo& i) {
  return Code(r) + " [" + Narrow(i.manufacturer, 30) + "|" + Narrow(i.model, 30) + "|" + Narrow(i.version, 30) + "]";
}

struct Step {
  const char* what;
  std::function<std::string(const Management&)> run;
};

// The calls in order, against a fresh chip (enabled, without owner). Each row's result is a text
// of the code and every output, so that the two roads can be compared row by row.
const std::vector<Step>& ManagementSteps() {
  static const std::vector<Step> steps = {
      {"enabled", [](const Management& m) { UINT32 v = 9; LONG r = m.isEnabled(&v); return Flag(r, v); }},
      {"owned, fresh", [](const Management& m) { UINT32 v = 9; LONG r = m.isOwnered(&v); return Flag(r, v); }},
      {"verify without owner", [](const Management& m) { return Code(m.verifyOwner(L"owner-one")); }},
      {"initial, null", [](const Management& m) { return Code(m.initialOwner(nullptr)); }},
      {"initial, empty", [](const Management& m) { return Code(m.initialOwner(L"")); }},
      {"initial", [](const Management& m) { return Code(m.initialOwner(L"owner-one")); }},
      {"owned", [](const Management& m) { UINT32 v = 9; LONG r = m.isOwnered(&v); return Flag(r, v); }},
      {"initial again", [](const Management& m) { return Code(m.initialOwner(L"owner-two")); }},
      {"verify", [](const Management& m) { return Code(m.verifyOwner(L"owner-one")); }},
      {"verify, wrong", [](const Management& m) { return Code(m.verifyOwner(L"owner-One")); }},
      {"verify, non-ASCII", [](const Management& m) { return Code(m.verifyOwner(L"\x00e9t\x00e9 \x4e2d")); }},
      {"unlock", [](const Management& m) { return Code(m.unlock(L"owner-one")); }},
      {"unlock, wrong", [](const Management& m) { return Code(m.unlock(L"nobody")); }},
      {"change, wrong old", [](const Management& m) { return Code(m.changeOwner(L"nobody", L"owner-two")); }},
      {"change", [](const Management& m) { return Code(m.changeOwner(L"owner-one", L"owner-two")); }},
      {"verify the new", [](const Management& m) { return Code(m.verifyOwner(L"owner-two")); }},
      {"self test",
       [](const Management& m) {
         BYTE b[256] = {};
         UINT32 n = sizeof b;
         const LONG r = m.selfTest(&n, b);
         return Code(r) + " " + std::to_string(n) + " " + std::string(b, b + std::min<UINT32>(n, sizeof b));
       }},
      {"self test, capacity 1",
       [](const Management& m) {
         BYTE b[1] = {};
         UINT32 n = 1;
         const LONG r = m.selfTest(&n, b);
         return Code(r) + " " + std::to_string(n);
       }},
      {"chip", [](const Management& m) { bridgesvc::TcmInfo i{}; LONG r = m.chipsetInfo(&i); return Info(r, i); }},
      {"stack", [](const Management& m) { bridgesvc::TcmInfo i{}; LONG r = m.tsmInfo(&i); return Info(r, i); }},
      {"disable, wrong", [](const Management& m) { return Code(m.enable(L"nobody", 0)); }},
      {"disable", [](const Management& m) { return Code(m.enable(L"owner-two", 0)); }},
      {"enabled after", [](const Management& m) { UINT32 v = 9; LONG r = m.isEnabled(&v); return Flag(r, v); }},
      {"enable", [](const Management& m) { return Code(m.enable(L"owner-two", 1)); }},
      {"enabled again", [](const Management& m) { UINT32 v = 9; LONG r = m.isEnabled(&v); return Flag(r, v); }},
      {"enabled, null", [](const Management& m) { return Code(m.isEnabled(nullptr)); }},
  };
  return steps;
}

// The backup entry points as one road reaches them: Keysafe.dll called in this process, or
// Admbridge.dll carrying the calls to the broker's copy. A backup blob is sealed with fresh random
// values, so the two roads are compared on codes, lengths and what a restore gives back; each road
// restores its own blobs.
struct Backup {
  kbr::BackupKey backupKey;
  kbr::RestoreKey restoreKey;
  kbr::CspBackupKey cspBackup;
  kbr::CspRestoreKey cspRestore;
};

// What the backup steps share on one road: the container's public key and the blobs made so far.
struct BackupRun {
  Bytes signPub;
  Bytes containerBlob, keyBlob;
};

std::string Out(LONG r, UINT32 n) { return Code(r) + " length " + std::to_string(n); }
std::string Restored(LONG r, const Bytes& out, UINT32 n) {
  return r == 0 ? Code(r) + " " + std::string(out.begin(), out.begin() + std::min<size_t>(n, out.size())) : Code(r);
}

struct BackupStep {
  const char* what;
  std::function<std::string(const Backup&, BackupRun&)> run;
};

constexpr wchar_t kOwner[] = L"relay owner";

const std::vector<BackupStep>& BackupSteps() {
  static const std::vector<BackupStep> steps = {
      {"container backup",
       [](const Backup& b, BackupRun& r) {
         Bytes out(4096);
         UINT32 n = UINT32(out.size()), flags = 77;
         const LONG rc = b.cspBackup(kOwner, L"blob secret", L"vault", &flags, out.data(), &n);
         if (rc == 0) r.containerBlob.assign(out.begin(), out.begin() + n);
         return Out(rc, n) + " flags " + std::to_string(flags);
       }},
      {"container backup, buffer of 16",
       [](const Backup& b, BackupRun&) {
         Bytes out(16);
         UINT32 n = 16, flags = 77;
         const LONG rc = b.cspBackup(kOwner, L"blob secret", L"vault", &flags, out.data(), &n);
         return Out(rc, n);
       }},
      {"container backup, wrong owner",
       [](const Backup& b, BackupRun&) {
         Bytes out(4096);
         UINT32 n = UINT32(out.size()), flags = 77;
         return Code(b.cspBackup(L"not the owner", L"blob secret", L"vault", &flags, out.data(), &n));
       }},
      {"container backup, no such container",
       [](const Backup& b, BackupRun&) {
         Bytes out(4096);
         UINT32 n = UINT32(out.size()), flags = 77;
         return Code(b.cspBackup(kOwner, L"blob secret", L"nobody's", &flags, out.data(), &n));
       }},
      {"container restore",
       [](const Backup& b, BackupRun& r) {
         Bytes out(256);
         UINT32 n = UINT32(out.size());
         const Bytes& blob = r.containerBlob;
         const LONG rc = b.cspRestore(kOwner, L"blob secret", blob.data(), UINT32(blob.size()), out.data(), &n);
         return Restored(rc, out, n);
       }},
      {"container restore, wrong secret",
       [](const Backup& b, BackupRun& r) {
         Bytes out(256);
         UINT32 n = UINT32(out.size());
         const Bytes& blob = r.containerBlob;
         return Code(b.cspRestore(kOwner, L"wrong secret", blob.data(), UINT32(blob.size()), out.data(), &n));
       }},
      {"container restore, blob cut short",
       [](const Backup& b, BackupRun& r) {
         Bytes out(256);
         UINT32 n = UINT32(out.size());
         const Bytes blob(r.containerBlob.begin(), r.containerBlob.begin() + r.containerBlob.size() / 2);
         return Code(b.cspRestore(kOwner, L"blob secret", blob.data(), UINT32(blob.size()), out.data(), &n));
       }},
      {"container restore, null blob",
       [](const Backup& b, BackupRun&) {
         Bytes out(256);
         UINT32 n = UINT32(out.size());
         return Code(b.cspRestore(kOwner, L"blob secret", nullptr, 10, out.data(), &n));
       }},
      {"key backup",
       [](const Backup& b, BackupRun& r) {
         Bytes out(4096);
         UINT32 n = UINT32(out.size());
         const LONG rc = b.backupKey(kOwner, L"single", r.signPub.data(), UINT32(r.signPub.size()), 1, out.data(), &n);
         if (rc == 0) r.keyBlob.assign(out.begin(), out.begin() + n);
         return Out(rc, n);
       }},
      {"key restore",
       [](const Backup& b, BackupRun& r) {
         Bytes out(256);
         UINT32 n = UINT32(out.size());
         const LONG rc = b.restoreKey(kOwner, L"single", r.keyBlob.data(), UINT32(r.keyBlob.size()), out.data(), &n);
         return Code(rc) + (rc == 0 && Bytes(out.begin(), out.begin() + n) == r.signPub ? " the public key" : "");
       }},
      {"key restore, wrong secret",
       [](const Backup& b, BackupRun& r) {
         Bytes out(256);
         UINT32 n = UINT32(out.size());
         return Code(b.restoreKey(kOwner, L"wrong", r.keyBlob.data(), UINT32(r.keyBlob.size()), out.data(), &n));
       }},
      {"key restore, buffer one byte short",
       [](const Backup& b, BackupRun& r) {
         Bytes out(r.signPub.size() - 1);
         UINT32 n = UINT32(out.size());
         const LONG rc = b.restoreKey(kOwner, L"single", r.keyBlob.data(), UINT32(r.keyBlob.size()), out.data(), &n);
         return Out(rc, n);
       }},
  };
  return steps;
}

// CryptoAPI's table for a context acquisition.
bridgesvc::ProviderTable NoTable() { return bridgesvc::ProviderTable{}; }

class BrokerRealE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ASSERT_TRUE(admlibtest::RegisterStack(tcmtest::BinDir()));
    ASSERT_EQ(tcmtest::RunAndWait(L"regsvr32 /s \"" + tcmtest::BinDir() + L"Cryptmod.dll\""), 0u);
    ASSERT_EQ(tcmtest::RunAndWait(Broker() + L" /RegServer"), 0u);
    ASSERT_TRUE(p.Load());
    ASSERT_TRUE(Admlib().Complete());
    keysafe = LoadLibraryW((tcmtest::BinDir() + L"Keysafe.dll").c_str());
    ASSERT_NE(keysafe, nullptr);
  }
  static void TearDownTestSuite() {
    EndIdleBroker(15);
    EXPECT_EQ(tcmtest::RunAndWait(Broker() + L" /UnregServer"), 0u);
    EXPECT_TRUE(admlibtest::UnregisterStack(tcmtest::BinDir()));
  }
  void SetUp() override {
    ASSERT_TRUE(sim.available()) << "TCM_SIM_DIR not set: run through ctest";
    const std::string failure = admlibtest::FreshChip(sim, chip);
    ASSERT_TRUE(failure.empty()) << failure;
  }

  static admlibtest::AdmlibExports& Admlib() {
    static admlibtest::AdmlibExports exports;
    return exports;
  }
  static Management Direct() {
    auto& a = Admlib();
    // The library's record and the broker's have the same layout (the library's tests check it).
    return {a.initialOwnerPassword,
            a.verifyOwnerPassword,
            a.changeOwnerPassword,
            a.unlock,
            a.isEnabled,
            a.isOwnered,
            a.enable,
            a.selfTest,
            reinterpret_cast<mgi::GetChipsetInfo>(a.chipsetInfo),
            reinterpret_cast<mgi::GetTsmInfo>(a.tsmInfo)};
  }
  static Backup BackupDirect() {
    using bridgetest::Entry;
    return {Entry<kbr::BackupKey>(keysafe, "TCMBackupKEY"), Entry<kbr::RestoreKey>(keysafe, "TCMRestoreKEY"),
            Entry<kbr::CspBackupKey>(keysafe, "CryptmodBackupKEY"),
            Entry<kbr::CspRestoreKey>(keysafe, "CryptmodRestoreKEY")};
  }
  static Backup BackupThroughBroker() { return {p.backupKey, p.restoreKey, p.cspBackup, p.cspRestore}; }

  static Management ThroughBroker() {
    return {p.initialOwner, p.verifyOwner, p.changeOwner, p.unlock,      p.isEnabled,
            p.isOwnered,    p.enable,      p.selfTest,    p.chipsetInfo, p.tsmInfo};
  }

  comkit::ComPtr<ITcmService> Service() {
    comkit::ComPtr<ITcmService> s;
    EXPECT_EQ(CoCreateInstance(CLSID_TcmService, nullptr, CLSCTX_LOCAL_SERVER, IID_ITcmService, s.PutVoid()), S_OK);
    return s;
  }

  // A context on a container made new through the relay (an old one of the name is deleted).
  HCRYPTPROV NewContainer(const char* name) {
    auto table = NoTable();
    HCRYPTPROV h = 0;
    std::string n = name;
    const DWORD deleted = Err(p.acquire(&h, &n[0], CRYPT_DELETEKEYSET, &table));
    EXPECT_TRUE(deleted == 0 || deleted == DWORD(NTE_KEYSET_NOT_DEF) || deleted == DWORD(NTE_BAD_KEYSET))
        << name << ": the old container's delete failed: " << std::hex << deleted;
    h = 0;
    EXPECT_TRUE(p.acquire(&h, &n[0], CRYPT_NEWKEYSET, &table)) << name << ": " << std::hex << GetLastError();
    return h;
  }
  Bytes Export(HCRYPTPROV prov, HCRYPTKEY key, DWORD type, DWORD* error = nullptr) {
    DWORD n = 0;
    Bytes out;
    BOOL ok = p.exportKey(prov, key, 0, type, 0, nullptr, &n);
    if (ok) {
      out.resize(n);
      ok = p.exportKey(prov, key, 0, type, 0, out.data(), &n);
      out.resize(ok ? n : 0);
    }
    if (error) *error = Err(ok);
    return out;
  }
  Bytes HashValue(HCRYPTPROV prov, HCRYPTHASH hash) {
    Bytes b(64);
    DWORD n = DWORD(b.size());
    if (!p.getHashParam(prov, hash, HP_HASHVAL, b.data(), &n, 0)) return {};
    b.resize(n);
    return b;
  }
  HCRYPTHASH HashOf(HCRYPTPROV prov, const Bytes& message) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(p.createHash(prov, kCalgSm3, 0, 0, &hash)) << std::hex << GetLastError();
    EXPECT_TRUE(p.hashData(prov, hash, message.data(), DWORD(message.size()), 0)) << std::hex << GetLastError();
    return hash;
  }
  Bytes Sign(HCRYPTPROV prov, HCRYPTHASH hash) {
    DWORD n = 0;
    if (!p.signHash(prov, hash, AT_SIGNATURE, nullptr, 0, nullptr, &n)) return {};
    Bytes sig(n);
    if (!p.signHash(prov, hash, AT_SIGNATURE, nullptr, 0, sig.data(), &n)) return {};
    sig.resize(n);
    return sig;
  }
  void TakeOwnership() { ASSERT_EQ(Admlib().initialOwnerPassword(kOwner), 0); }

  // A fresh chip with an owner and the container "vault" whose signature key may be backed up;
  // the key's public point.
  Bytes VaultOnAFreshChip() {
    EXPECT_TRUE(admlibtest::FreshChip(sim, chip).empty());
    EXPECT_EQ(Admlib().initialOwnerPassword(kOwner), 0);
    const HCRYPTPROV prov = NewContainer("vault");
    HCRYPTKEY key = 0;
    EXPECT_TRUE(p.genKey(prov, AT_SIGNATURE, CRYPT_EXPORTABLE, &key)) << std::hex << GetLastError();
    const Bytes blob = Export(prov, key, PUBLICKEYBLOB);
    p.release(prov, 0);
    return blob.size() == 69 ? Bytes(blob.begin() + 4, blob.end()) : Bytes();
  }

  tcmtest::SimControl sim;
  vctest::ChipAdmin chip;
  static Proxies p;
  static HMODULE keysafe;
};
Proxies BrokerRealE2E::p;
HMODULE BrokerRealE2E::keysafe = nullptr;

// ---- management through Admbridge ----------------------------------------------------------

TEST_F(BrokerRealE2E, ManagementCallsGiveWhatAdmlibGivesCalledDirectly) {
  std::vector<std::string> direct, brokered;
  for (const Step& s : ManagementSteps()) direct.push_back(s.run(Direct()));
  ASSERT_TRUE(admlibtest::FreshChip(sim, chip).empty());
  for (const Step& s : ManagementSteps()) brokered.push_back(s.run(ThroughBroker()));
  ASSERT_EQ(direct.size(), brokered.size());
  for (size_t i = 0; i < direct.size(); ++i)
    EXPECT_EQ(brokered[i], direct[i]) << ManagementSteps()[i].what;

  // The table did real work: the chip took an owner and answered for it.
  auto row = [&](const char* what) {
    for (size_t i = 0; i < direct.size(); ++i)
      if (std::string(ManagementSteps()[i].what) == what) return direct[i];
    return std::string("no row");
  };
  EXPECT_EQ(row("owned, fresh"), "0 flag 0");
  EXPECT_EQ(row("initial"), "0");
  EXPECT_EQ(row("owned"), "0 flag 1");
  EXPECT_EQ(row("verify"), "0");
  EXPECT_NE(row("verify, wrong"), "0");
  EXPECT_EQ(row("unlock"), "0");
  EXPECT_EQ(row("enabled after"), "0 flag 0");
  EXPECT_EQ(row("enabled again"), "0 flag 1");
}

TEST_F(BrokerRealE2E, BackupCallsGiveWhatKeysafeGivesCalledDirectly) {
  std::vector<std::string> direct, brokered;
  BackupRun d, b;
  d.signPub = VaultOnAFreshChip();
  ASSERT_EQ(d.signPub.size(), 65u);
  for (const BackupStep& s : BackupSteps()) direct.push_back(s.run(BackupDirect(), d));
  b.signPub = VaultOnAFreshChip();
  ASSERT_EQ(b.signPub.size(), 65u);
  for (const BackupStep& s : BackupSteps()) brokered.push_back(s.run(BackupThroughBroker(), b));
  ASSERT_EQ(direct.size(), brokered.size());
  for (size_t i = 0; i < direct.size(); ++i) EXPECT_EQ(brokered[i], direct[i]) << BackupSteps()[i].what;
  EXPECT_EQ(direct[0].rfind("0 length", 0), 0u) << direct[0];
  EXPECT_EQ(direct[4], "0 vault") << "the container came back under its name";
  EXPECT_EQ(direct[9], "0 the public key");
  EXPECT_NE(d.containerBlob, b.containerBlob) << "each backup is sealed afresh";
}

// ---- the provider through Cryptrelay --------------------------------------------------------

TEST_F(BrokerRealE2E, AContainersChipKeySignsWhatOpensslVerifies) {
  TakeOwnership();
  const HCRYPTPROV prov = NewContainer("relay-signer");
  ASSERT_NE(prov, 0u);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(p.genKey(prov, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
  DWORD alg = 0, n = sizeof alg;
  ASSERT_TRUE(p.getKeyParam(prov, key, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &n, 0));
  EXPECT_EQ(alg, kCalgSm2Sign);

  const Bytes blob = Export(prov, key, PUBLICKEYBLOB);
  ASSERT_EQ(blob.size(), 69u) << "4 + 65 bytes";
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), Le32(1));
  const Bytes point(blob.begin() + 4, blob.end());
  const ref::Key pub = ref::sm2FromPublic(point);
  ASSERT_TRUE(pub) << "not a point of the curve";

  const Bytes message = Text("a message signed through the broker");
  const HCRYPTHASH hash = HashOf(prov, message);
  EXPECT_EQ(HashValue(prov, hash), ref::sm3(message)) << "the hash is plain SM3";
  const Bytes sig = Sign(prov, hash);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(ref::sm2VerifyDigest(pub.get(), ref::sm3(message), sig));
  Bytes other = message;
  other[0] ^= 1;
  EXPECT_FALSE(ref::sm2VerifyDigest(pub.get(), ref::sm3(other), sig));

  // The provider's own check through the relay, with the container's key and a changed signature.
  HCRYPTKEY user = 0;
  ASSERT_TRUE(p.getUserKey(prov, AT_SIGNATURE, &user));
  EXPECT_TRUE(p.verifySignature(prov, hash, sig.data(), DWORD(sig.size()), user, nullptr, 0)) << std::hex << GetLastError();
  Bytes bent = sig;
  bent[10] ^= 1;
  EXPECT_FALSE(p.verifySignature(prov, hash, bent.data(), DWORD(bent.size()), user, nullptr, 0));
  EXPECT_TRUE(p.destroyHash(prov, hash));
  EXPECT_TRUE(p.destroyKey(prov, user));
  EXPECT_TRUE(p.destroyKey(prov, key));
  EXPECT_TRUE(p.release(prov, 0));
}

TEST_F(BrokerRealE2E, APublicKeyExportedFromOneContainerAndImportedIntoAnotherChecksItsSignatures) {
  TakeOwnership();
  const HCRYPTPROV signer = NewContainer("relay-export");
  const HCRYPTPROV checker = NewContainer("relay-import");
  ASSERT_NE(signer, 0u);
  ASSERT_NE(checker, 0u);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(p.genKey(signer, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
  const Bytes blob = Export(signer, key, PUBLICKEYBLOB);
  ASSERT_EQ(blob.size(), 69u);

  HCRYPTKEY imported = 0;
  ASSERT_TRUE(p.importKey(checker, blob.data(), DWORD(blob.size()), 0, 0, &imported)) << std::hex << GetLastError();

  const Bytes message = Text("checked in another container");
  const HCRYPTHASH signed_ = HashOf(signer, message);
  const Bytes sig = Sign(signer, signed_);
  ASSERT_EQ(sig.size(), 64u);
  const HCRYPTHASH checked = HashOf(checker, message);
  EXPECT_TRUE(p.verifySignature(checker, checked, sig.data(), DWORD(sig.size()), imported, nullptr, 0))
      << std::hex << GetLastError();
  const HCRYPTHASH otherHash = HashOf(checker, Text("another message"));
  EXPECT_FALSE(p.verifySignature(checker, otherHash, sig.data(), DWORD(sig.size()), imported, nullptr, 0));

  // A blob cut short or with a byte more is refused and imports nothing.
  for (const Bytes& bad : {Bytes(blob.begin(), blob.end() - 1), [&] { Bytes b = blob; b.push_back(0); return b; }()}) {
    HCRYPTKEY none = 0;
    EXPECT_FALSE(p.importKey(checker, bad.data(), DWORD(bad.size()), 0, 0, &none)) << bad.size();
    EXPECT_EQ(none, 0u);
  }
  EXPECT_TRUE(p.release(signer, 0));
  EXPECT_TRUE(p.release(checker, 0));
}

TEST_F(BrokerRealE2E, RandomNumbersAreSeededByTheChip) {
  TakeOwnership();
  const HCRYPTPROV prov = NewContainer("relay-random");
  ASSERT_NE(prov, 0u);
  ASSERT_TRUE(sim.clearLog());
  Bytes r(48, 0);
  ASSERT_TRUE(p.genRandom(prov, DWORD(r.size()), r.data())) << std::hex << GetLastError();
  // The provider seeds its generator from the chip (and expands the seed itself): the
  // simulator's log shows the chip asked by this context's first call.
  size_t asked = 0;
  for (const tcmtest::LoggedRequest& e : sim.log())
    if (tcmtest::OrdinalOf(e.request) == tcm::TCM_ORD_GetRandom && e.status == 0) ++asked;
  EXPECT_GE(asked, 1u) << "no random request reached the chip";
  Bytes again(48, 0);
  ASSERT_TRUE(p.genRandom(prov, DWORD(again.size()), again.data())) << std::hex << GetLastError();
  EXPECT_NE(again, r) << "two calls, two values";
  EXPECT_NE(r, Bytes(48, r[0])) << "not one byte repeated";

  Bytes big(100000, 0);
  ASSERT_TRUE(p.genRandom(prov, DWORD(big.size()), big.data())) << std::hex << GetLastError();
  EXPECT_GT(std::count(big.begin(), big.end(), 0), 0) << "some zeros are expected in 100000 bytes";
  EXPECT_LT(std::count(big.begin(), big.end(), 0), 1000) << "not a zero-filled buffer";
  EXPECT_EQ(Err(p.genRandom(prov, bridgesvc::kMaxRandomBytes + 1, big.data())), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(p.release(prov, 0));
}

// ---- processes ------------------------------------------------------------------------------

TEST_F(BrokerRealE2E, TwoClientProcessesKeepTheirOwnHandles) {
  // The other client opens "bob"; it exists.
  TakeOwnership();
  const HCRYPTPROV bob = NewContainer("bob");
  ASSERT_NE(bob, 0u);
  ASSERT_TRUE(p.release(bob, 0));

  const HCRYPTPROV mine = NewContainer("alice");
  ASSERT_NE(mine, 0u);
  const HCRYPTHASH hash = HashOf(mine, Text("A"));
  wchar_t args[64];
  swprintf(args, 64, L" 0x%08lx 0x%08lx", static_cast<unsigned long>(mine), static_cast<unsigned long>(hash));
  std::vector<HANDLE> workers;
  for (int i = 0; i < 2; ++i) {
    HANDLE w = tcmtest::Launch(L"\"" + tcmtest::BinDir() + L"bridgesvc_relay_worker.exe\"" + args);
    ASSERT_NE(w, nullptr);
    workers.push_back(w);
  }
  BYTE name[16];
  for (int i = 0; i < 5; ++i) {
    DWORD n = sizeof name;
    EXPECT_TRUE(p.getProvParam(mine, PP_CONTAINER, name, &n, 0));
  }
  for (HANDLE w : workers)
    EXPECT_EQ(tcmtest::WaitAndClose(w, 120000), 0u)
        << "the other client's own context failed, or it was let use this client's numbers";
  DWORD n = sizeof name;
  ASSERT_TRUE(p.getProvParam(mine, PP_CONTAINER, name, &n, 0)) << "unharmed";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name)), "alice");
  EXPECT_EQ(HashValue(mine, hash), ref::sm3(Text("A"))) << "nothing was added to this client's hash";
  EXPECT_TRUE(p.release(mine, 0));
}

// Two clients of one container: the other client (a process of its own) opens the container this
// client holds open with a PIN cached for its signature key. It must not sign with that PIN, and
// the PIN it caches and the user key it destroys are its own: this client still signs under its
// PIN and checks with the user key it holds.
TEST_F(BrokerRealE2E, AClientNeverUsesChangesOrClosesWhatAnotherSetInTheSameContainer) {
  TakeOwnership();
  const HCRYPTPROV mine = NewContainer("pin-keeper");
  ASSERT_NE(mine, 0u);
  const Bytes pin = Text("1234");
  ASSERT_TRUE(p.setProvParam(mine, kPpSignaturePin, pin.data(), DWORD(pin.size()))) << std::hex << GetLastError();
  HCRYPTKEY made = 0, user = 0;
  ASSERT_TRUE(p.genKey(mine, AT_SIGNATURE, 0, &made)) << std::hex << GetLastError();
  ASSERT_TRUE(p.getUserKey(mine, AT_SIGNATURE, &user)) << std::hex << GetLastError();

  HANDLE other = tcmtest::Launch(L"\"" + tcmtest::BinDir() + L"bridgesvc_relay_worker.exe\" pin pin-keeper");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(tcmtest::WaitAndClose(other, 120000), 0u)
      << "the other client signed with this client's PIN (4), or its own calls failed";

  const Bytes message = Text("signed under my own PIN");
  const HCRYPTHASH hash = HashOf(mine, message);
  const Bytes sig = Sign(mine, hash);
  EXPECT_EQ(sig.size(), 64u) << "the other client's PIN replaced this client's: " << std::hex << GetLastError();
  EXPECT_TRUE(p.verifySignature(mine, hash, sig.data(), DWORD(sig.size()), user, nullptr, 0))
      << "the other client closed this client's user key: " << std::hex << GetLastError();
  EXPECT_TRUE(p.destroyHash(mine, hash));
  EXPECT_TRUE(p.destroyKey(mine, user));
  EXPECT_TRUE(p.destroyKey(mine, made));
  EXPECT_TRUE(p.release(mine, 0));
}

// Failing calls through the broker, each kind many times: the broker's memory (private bytes where
// the system reports them for another process, else its working set) and handle count before and
// after are reported, and a failed decryption of 1 MiB (whose data the provider once kept per
// call) must not grow it. TCM_BROKER_SOAK_CALLS sets the number of calls per kind (the suite's
// default is short; a long measurement sets thousands).
// The memory and handle figures of a process, as GetProcessMemoryInfo reports them (under Wine
// private bytes read 0 and the working set is what moves).
struct ProcessFigures {
  SIZE_T privateBytes = 0, workingSet = 0, pagefile = 0;
  DWORD handles = 0;
};
ProcessFigures Measure(HANDLE process) {
  ProcessFigures f;
  PROCESS_MEMORY_COUNTERS_EX m{};
  m.cb = sizeof m;
  if (GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&m), sizeof m)) {
    f.privateBytes = m.PrivateUsage;
    f.workingSet = m.WorkingSetSize;
    f.pagefile = m.PagefileUsage;
  }
  GetProcessHandleCount(process, &f.handles);
  return f;
}

// One kind of call, made calls times after ten to warm up, each with the result it must give; the
// broker's figures before and after are printed (with the time a call took), and a bounded kind
// must not have grown by its bound.
struct SoakKind {
  const char* what;
  std::function<BOOL()> call;
  bool succeeds;
  SIZE_T bound;  // the growth allowed, in bytes; 0: reported only
};
void Soak(const SoakKind& k, int calls, const std::function<ProcessFigures()>& measure, const char* how) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(k.call(), k.succeeds ? TRUE : FALSE) << k.what;  // warmed up
  const ProcessFigures before = measure();
  const ULONGLONG start = GetTickCount64();
  for (int i = 0; i < calls; ++i) ASSERT_EQ(k.call(), k.succeeds ? TRUE : FALSE) << k.what << " call " << i;
  const double msPerCall = double(GetTickCount64() - start) / calls;
  const ProcessFigures after = measure();
  const auto kib = [](SIZE_T a, SIZE_T b) { return (double(b) - double(a)) / 1024.0; };
  std::printf("[ figures  ] %s%s x%d: private bytes %+.0f KiB (%zu KiB after), pagefile %+.0f KiB, working set "
              "%+.0f KiB (%zu KiB after), handles %+ld, %.1f ms a call\n",
              k.what, how, calls, kib(before.privateBytes, after.privateBytes), size_t(after.privateBytes / 1024),
              kib(before.pagefile, after.pagefile), kib(before.workingSet, after.workingSet),
              size_t(after.workingSet / 1024), long(after.handles) - long(before.handles), msPerCall);
  std::fflush(stdout);
  const SIZE_T grownBy = after.privateBytes ? after.privateBytes - std::min(before.privateBytes, after.privateBytes)
                                            : after.workingSet - std::min(before.workingSet, after.workingSet);
  if (k.bound) {
    EXPECT_LT(grownBy, k.bound) << k.what << how << ": the broker grows with failing calls";
  }
}

TEST_F(BrokerRealE2E, FailingCallsLeaveTheBrokersMemoryWhereItWas) {
  TakeOwnership();
  const HCRYPTPROV prov = NewContainer("failing-calls");
  ASSERT_NE(prov, 0u);
  HCRYPTKEY sms4 = 0, exchange = 0, signature = 0;
  ASSERT_TRUE(p.genKey(prov, kCalgSms4, 0, &sms4)) << std::hex << GetLastError();
  ASSERT_TRUE(p.genKey(prov, AT_KEYEXCHANGE, 0, &exchange)) << std::hex << GetLastError();
  ASSERT_TRUE(p.genKey(prov, AT_SIGNATURE, 0, &signature)) << std::hex << GetLastError();
  const Bytes publicBlob = Export(prov, signature, PUBLICKEYBLOB);
  ASSERT_EQ(publicBlob.size(), 69u);
  Bytes badPackage = Le32(3);
  for (const Bytes& part : {Le32(8), Bytes(8, 0x5A), Le32(8), Bytes(8, 0xA5)})
    badPackage.insert(badPackage.end(), part.begin(), part.end());

  const std::vector<DWORD> brokers = tcmtest::ProcessesNamed(kBroker);
  ASSERT_EQ(brokers.size(), 1u);
  HANDLE broker = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, brokers[0]);
  ASSERT_NE(broker, nullptr);
  const auto measure = [&] { return Measure(broker); };

  const char* env = std::getenv("TCM_BROKER_SOAK_CALLS");
  const int calls = env && std::atoi(env) > 0 ? std::atoi(env) : 40;
  Bytes big(1024 * 1024 + 1, 0x33);
  // One kept copy of the data per call would be calls MiB; a quarter of that is far above what
  // the heap's own moves give.
  const SIZE_T quarterPerCall = SIZE_T(calls) * 256 * 1024;
  const SoakKind kinds[] = {
      {"decryption of 1 MiB + 1 byte",
       [&] {
         Bytes data = big;
         DWORD n = DWORD(data.size());
         return p.decrypt(prov, sms4, 0, TRUE, 0, data.data(), &n);
       },
       false, quarterPerCall},
      {"encryption of 5 bytes that are not the last",
       [&] {
         Bytes data(64, 0x22);
         DWORD n = 5;
         return p.encrypt(prov, sms4, 0, FALSE, 0, data.data(), &n, DWORD(data.size()));
       },
       false, 0},
      {"import of a package no key converts",
       [&] {
         HCRYPTKEY k = 0;
         return p.importKey(prov, badPackage.data(), DWORD(badPackage.size()), exchange, 0, &k);
       },
       false, 0},
      {"import of a public key, destroyed",
       [&] {
         HCRYPTKEY k = 0;
         return p.importKey(prov, publicBlob.data(), DWORD(publicBlob.size()), 0, 0, &k) && p.destroyKey(prov, k);
       },
       true, 0},
  };
  for (const SoakKind& k : kinds) Soak(k, calls, measure, "");
  CloseHandle(broker);
  EXPECT_TRUE(p.release(prov, 0));
}

// The same failing calls made on one broker object that the client keeps (the proxies make one
// per call): the broker's own share of each call, without the stub that Wine's COM builds and
// keeps per broker object (see the next test). With TCM_BROKER_SOAK_CALLS calls per kind (a
// measurement; skipped without it), no kind may grow the broker by a megabyte.
TEST_F(BrokerRealE2E, FailingCallsOnOneBrokerObjectLeaveTheBrokersMemoryWhereItWas) {
  const char* env = std::getenv("TCM_BROKER_SOAK_CALLS");
  if (!env || std::atoi(env) <= 0) GTEST_SKIP() << "a measurement: set TCM_BROKER_SOAK_CALLS";
  const int calls = std::atoi(env);
  TakeOwnership();
  const HCRYPTPROV made = NewContainer("failing-on-one");
  ASSERT_NE(made, 0u);
  ASSERT_TRUE(p.release(made, 0));
  comkit::ComPtr<ITcmService> s = Service();
  ASSERT_TRUE(s);
  const comkit::Bstr name(L"failing-on-one");
  ULONG prov = 0, sms4 = 0, exchange = 0, signature = 0;
  ASSERT_EQ(s->ComCPAcquireContext(&prov, name.Get(), 0, 0, 0, 0, nullptr, nullptr), S_OK);
  ASSERT_EQ(s->ComCPGenKey(prov, kCalgSms4, 0, &sms4), S_OK);
  ASSERT_EQ(s->ComCPGenKey(prov, AT_KEYEXCHANGE, 0, &exchange), S_OK);
  ASSERT_EQ(s->ComCPGenKey(prov, AT_SIGNATURE, 0, &signature), S_OK);
  comkit::Bstr publicBlob;
  ASSERT_EQ(s->ComCPExportKey(prov, signature, 0, PUBLICKEYBLOB, 0, publicBlob.Put()), S_OK);
  Bytes package = Le32(3);
  for (const Bytes& part : {Le32(8), Bytes(8, 0x5A), Le32(8), Bytes(8, 0xA5)})
    package.insert(package.end(), part.begin(), part.end());
  const comkit::Bstr badPackage(Base64Of(package).c_str());
  const comkit::Bstr big(Base64Of(Bytes(1024 * 1024 + 1, 0x33)).c_str());
  const comkit::Bstr five(Base64Of(Bytes(5, 0x22)).c_str());

  const std::vector<DWORD> brokers = tcmtest::ProcessesNamed(kBroker);
  ASSERT_EQ(brokers.size(), 1u);
  HANDLE broker = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, brokers[0]);
  ASSERT_NE(broker, nullptr);
  const auto measure = [&] { return Measure(broker); };
  const auto ok = [](HRESULT hr) { return hr == S_OK ? TRUE : FALSE; };
  // Nothing is kept per call: the heap's own moves stay far below a megabyte however many calls.
  const SIZE_T kFlat = 1024 * 1024;
  const SoakKind kinds[] = {
      {"decryption of 1 MiB + 1 byte",
       [&] {
         comkit::Bstr out;
         return ok(s->ComCPDecrypt(prov, sms4, 0, 1, 0, big.Get(), out.Put()));
       },
       false, kFlat},
      {"encryption of 5 bytes that are not the last",
       [&] {
         comkit::Bstr out;
         return ok(s->ComCPEncrypt(prov, sms4, 0, 0, 0, five.Get(), out.Put()));
       },
       false, kFlat},
      {"import of a package no key converts",
       [&] {
         ULONG k = 0;
         return ok(s->ComCPImportKey(prov, badPackage.Get(), exchange, 0, &k));
       },
       false, kFlat},
      {"import of a public key, destroyed",
       [&] {
         ULONG k = 0;
         return ok(s->ComCPImportKey(prov, publicBlob.Get(), 0, 0, &k)) && ok(s->ComCPDestroyKey(prov, k));
       },
       true, kFlat},
  };
  for (const SoakKind& k : kinds) Soak(k, calls, measure, " on one object");
  CloseHandle(broker);
  EXPECT_EQ(s->ComCPReleaseContext(prov, 0), S_OK);
}

// Every call through the provider proxy makes a broker object and lets it go (each object is
// destroyed). Made as IUnknown or IDispatch (interfaces with compiled proxies) objects leave the
// broker's working set where it was after a one-off step of the heap (seen: 0 KiB over 1,800);
// made as ITcmService each also gets an
// interface stub that the COM runtime builds from the type library, and under Wine that keeps
// about 2 KiB per object for good, the growth per call that the soak above shows. The figures
// are a measurement, taken with TCM_BROKER_SOAK_CALLS objects per kind: the working set under
// Wine moves in steps of the heap's regions, and the handle count Wine reports for another
// process did not move with a handle kept per object, so neither is a check.
TEST_F(BrokerRealE2E, BrokerObjectsMadeAndReleasedByInterface) {
  if (!std::getenv("TCM_BROKER_SOAK_CALLS") || std::atoi(std::getenv("TCM_BROKER_SOAK_CALLS")) <= 0)
    GTEST_SKIP() << "a measurement: set TCM_BROKER_SOAK_CALLS";
  TakeOwnership();
  comkit::ComPtr<ITcmService> held = Service();  // keeps the broker from its idle exit
  ASSERT_TRUE(held);
  const std::vector<DWORD> brokers = tcmtest::ProcessesNamed(kBroker);
  ASSERT_EQ(brokers.size(), 1u);
  HANDLE broker = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, brokers[0]);
  ASSERT_NE(broker, nullptr);
  const char* env = std::getenv("TCM_BROKER_SOAK_CALLS");
  const int objects = env ? std::atoi(env) : 0;
  struct Kind {
    const char* what;
    const IID* iid;
  };
  const Kind kinds[] = {
      {"IUnknown", &IID_IUnknown},
      {"IDispatch", &IID_IDispatch},
      {"ITcmService (stub from the type library)", &IID_ITcmService},
  };
  for (const Kind& k : kinds) {
    const auto makeAndRelease = [&] {
      IUnknown* o = nullptr;
      const HRESULT hr =
          CoCreateInstance(CLSID_TcmService, nullptr, CLSCTX_LOCAL_SERVER, *k.iid, reinterpret_cast<void**>(&o));
      if (o) o->Release();
      return hr;
    };
    for (int i = 0; i < 10; ++i) ASSERT_EQ(makeAndRelease(), S_OK) << k.what;  // warmed up
    const ProcessFigures before = Measure(broker);
    for (int i = 0; i < objects; ++i) ASSERT_EQ(makeAndRelease(), S_OK) << k.what << " object " << i;
    const ProcessFigures after = Measure(broker);
    const double grown = double(after.workingSet) - double(before.workingSet);
    std::printf("[ figures  ] %d broker objects made as %s and released: working set %+.0f KiB (%.2f KiB per object), "
                "handles %+ld\n",
                objects, k.what, grown / 1024.0, grown / 1024.0 / objects, long(after.handles) - long(before.handles));
    std::fflush(stdout);
  }
  CloseHandle(broker);
}

TEST_F(BrokerRealE2E, TheLocalServerWithTheRealLibrariesEndsAfterItsLastClient) {
  // The stand-in tests cover the idle time and the service; this one shows that the loaded real
  // libraries (and their connection to the core service) do not keep the broker alive.
  TakeOwnership();
  const HCRYPTPROV prov = NewContainer("relay-idle");
  ASSERT_NE(prov, 0u);
  UINT32 owned = 9;
  EXPECT_EQ(p.isOwnered(&owned), 0);
  ASSERT_EQ(tcmtest::ProcessesNamed(kBroker).size(), 1u);
  EXPECT_TRUE(p.release(prov, 0));
  tcmtest::WaitForNoProcess(kBroker, 20);
  EXPECT_TRUE(tcmtest::ProcessesNamed(kBroker).empty()) << "the idle server ended";
  EXPECT_EQ(p.isOwnered(&owned), 0) << "and a new one serves";
  EXPECT_EQ(owned, 1u);
}

TEST_F(BrokerRealE2E, TheServiceStartedByTheServiceControlManagerServesWithTheRealLibraries) {
  TakeOwnership();
  EndIdleBroker(20);
  ASSERT_EQ(tcmtest::RunAndWait(Broker() + L" /Service"), 0u);
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE svc = OpenServiceW(scm, L"Bridgesvc", SERVICE_ALL_ACCESS);
  ASSERT_NE(svc, nullptr);
  {
    const HCRYPTPROV prov = NewContainer("relay-service");
    ASSERT_NE(prov, 0u);
    SERVICE_STATUS st{};
    ASSERT_TRUE(QueryServiceStatus(svc, &st));
    EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_RUNNING)) << "COM started the service";
    HCRYPTKEY key = 0;
    ASSERT_TRUE(p.genKey(prov, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
    const Bytes blob = Export(prov, key, PUBLICKEYBLOB);
    ASSERT_EQ(blob.size(), 69u);
    const ref::Key pub = ref::sm2FromPublic(Bytes(blob.begin() + 4, blob.end()));
    ASSERT_TRUE(pub);
    const Bytes message = Text("signed by the service");
    const HCRYPTHASH hash = HashOf(prov, message);
    EXPECT_TRUE(ref::sm2VerifyDigest(pub.get(), ref::sm3(message), Sign(prov, hash)));
    EXPECT_EQ(p.verifyOwner(kOwner), 0);
    EXPECT_TRUE(p.release(prov, 0));
  }
  EXPECT_EQ(tcmtest::StopServiceAndWait(svc), DWORD(SERVICE_STOPPED));
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  ASSERT_EQ(tcmtest::RunAndWait(Broker() + L" /RegServer"), 0u) << "back to the local server";
  EXPECT_EQ(p.verifyOwner(kOwner), 0);
}

// ---- bad input ------------------------------------------------------------------------------

TEST_F(BrokerRealE2E, BadInputThroughTheRealProviderIsAnErrorOfTheCallOnly) {
  TakeOwnership();
  const HCRYPTPROV relayed = NewContainer("relay-bad-input");
  ASSERT_NE(relayed, 0u);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(p.genKey(relayed, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
  const Bytes blob = Export(relayed, key, PUBLICKEYBLOB);
  ASSERT_EQ(blob.size(), 69u);
  // The relay's handles are its own image of the broker's numbers: the broker is called
  // directly on a context of its own for the malformed text.
  auto s = Service();
  ASSERT_TRUE(s);
  comkit::Bstr container(L"relay-bad-input");
  ULONG prov = 0, hash = 0;
  ASSERT_EQ(s->ComCPAcquireContext(&prov, container.Get(), 0, 0, 0, 0, nullptr, nullptr), S_OK);
  ASSERT_EQ(s->ComCPCreateHash(prov, kCalgSm3, 0, 0, &hash), S_OK);

  const std::wstring huge(bridgesvc::kMaxBase64Chars + 1, L'A');
  struct Row {
    const char* what;
    std::wstring text;
  };
  const Row rows[] = {{"no alphabet character", L"!!!!"}, {"padding first", L"=AAA"}, {"one character", L"Q"},
                      {"longer than the limit", huge}};
  for (const Row& r : rows) {
    comkit::Bstr text(r.text.c_str());
    EXPECT_NE(s->ComCPHashData(prov, hash, text.Get(), 0), S_OK) << r.what;
    ULONG imported = 0;
    EXPECT_NE(s->ComCPImportKey(prov, text.Get(), 0, 0, &imported), S_OK) << r.what;
    EXPECT_EQ(imported, 0u) << r.what;
    ULONG user = 0;
    ASSERT_EQ(s->ComCPGetUserKey(prov, AT_SIGNATURE, &user), S_OK);
    EXPECT_NE(s->ComCPVerifySignature(prov, hash, text.Get(), user, nullptr, 0), S_OK) << r.what;
    EXPECT_EQ(s->ComCPDestroyKey(prov, user), S_OK);
    EXPECT_NE(s->ComCPSetProvParam(prov, kPpChangeSignaturePin, text.Get(), 0), S_OK) << r.what;
  }

  // Lengths beyond the data: a public key blob whose bytes end early, through the broker as
  // base64 and through the relay; a change-PIN record naming more bytes than it has.
  struct Cut {
    const char* what;
    Bytes data;
  };
  Bytes pinRecord = Le32(0x7FFFFFFF);
  for (uint8_t b : Le32(4)) pinRecord.push_back(b);
  for (uint8_t b : Text("1234")) pinRecord.push_back(b);
  const Cut cuts[] = {{"blob of 4 bytes", Bytes(blob.begin(), blob.begin() + 4)},
                      {"blob of 68 bytes", Bytes(blob.begin(), blob.end() - 1)},
                      {"blob type 0xFFFFFFFF", [&] { Bytes b = blob; b[0] = b[1] = b[2] = b[3] = 0xFF; return b; }()}};
  for (const Cut& c : cuts) {
    comkit::Bstr text(Base64Of(c.data).c_str());
    ULONG imported = 0;
    EXPECT_NE(s->ComCPImportKey(prov, text.Get(), 0, 0, &imported), S_OK) << c.what;
    EXPECT_EQ(imported, 0u) << c.what;
  }
  EXPECT_EQ(Err(p.setProvParam(relayed, kPpChangeSignaturePin, pinRecord.data(), 1)), DWORD(NTE_BAD_DATA));

  // Huge counts.
  comkit::Bstr out;
  for (ULONG count : {0ul, ULONG(bridgesvc::kMaxRandomBytes + 1), 0x7FFFFFFFul, 0xFFFFFFFFul})
    EXPECT_EQ(s->ComCPGenRandom(prov, count, out.Put()), 87) << count;
  ULONG none = 0;
  EXPECT_EQ(s->ComCPImportKey(prov, nullptr, 0, 0, &none), 87);

  // The broker is still there, the hash untouched and the container usable.
  comkit::Bstr abc(L"YWJj");
  ASSERT_EQ(s->ComCPHashData(prov, hash, abc.Get(), 0), S_OK);
  ASSERT_EQ(s->ComCPGetHashParam(prov, hash, HP_HASHVAL, out.Put(), 0), S_OK);
  EXPECT_EQ(FromBase64(out.Get()), ref::sm3(Text("abc")));
  ASSERT_EQ(s->ComCPGenRandom(prov, 16, out.Put()), S_OK);
  EXPECT_EQ(FromBase64(out.Get()).size(), 16u);
  HCRYPTKEY imported = 0;
  EXPECT_TRUE(p.importKey(relayed, blob.data(), DWORD(blob.size()), 0, 0, &imported)) << std::hex << GetLastError();
  UINT32 enabled = 9;
  EXPECT_EQ(p.isEnabled(&enabled), 0);
  EXPECT_EQ(enabled, 1u);
  EXPECT_EQ(s->ComCPReleaseContext(prov, 0), S_OK);
  EXPECT_TRUE(p.release(relayed, 0));
}

}  // namespace
