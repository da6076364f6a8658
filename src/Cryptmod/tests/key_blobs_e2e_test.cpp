// Key export and import blobs of Cryptmod.dll, through Wine's own CryptoAPI (advapi32), against
// the core service and the simulated chip. OpenSSL is the outside party: it checks a signature
// with the exported public key, and, holding the private key of a destination the test imported
// as a public key, opens what the chip's migration exported to it (the SMS4 key and the SM2
// private keys) and decrypts with it. SMS4 keys also move between two containers and decrypt
// there. Refused exports and imports each give their CryptoAPI error and change neither the
// registry nor the key registration file.
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "chip_admin.h"
#include "crypto.h"
#include "openssl_ref.h"
#include "provcall/tspi.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/win_process.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kProviderName[] = "Corvane TCM CSP V1.1";
constexpr DWORD kProvTcm = 500;
constexpr ALG_ID kCalgSms4 = 0x8000660C;
constexpr ALG_ID kCalgSm3 = 0x8000800B;
constexpr DWORD kPpTcmOwnerAuth = 0x80000001;
constexpr char kContainerRoot[] = "SOFTWARE\\Cryptmod\\Corvane CSP Containers\\";
// The owner secret's length travels in CryptSetProvParam's flags; Wine's advapi32 keeps odd flag
// words (PP_CLIENT_HWND, bit 0) for itself, so the password has an even length.
const std::string kOwnerPassword = "blob-test owner!";
const Bytes kUserId = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

// ---- bytes -----------------------------------------------------------------------------------------

Bytes Le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
uint32_t GetLe32(const Bytes& b, size_t at) {
  return at + 4 > b.size() ? 0xFFFFFFFFu
                           : uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                 uint32_t(b[at + 3]) << 24;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes FromHex(const std::string& hex) {
  Bytes out;
  EXPECT_TRUE(tcm::fromHex(hex, out));
  return out;
}

// The fields of an exported migration blob, read by hand: type, M, E and (pairs) P.
struct Fields {
  uint32_t type = 0;
  Bytes migrated, encrypted, publicKey;
};
bool ReadFields(const Bytes& blob, bool pair, Fields& f) {
  size_t at = 4;
  auto field = [&](Bytes& out) {
    const uint32_t n = GetLe32(blob, at);
    if (n == 0xFFFFFFFFu || n > blob.size() - at - 4) return false;
    out.assign(blob.begin() + long(at + 4), blob.begin() + long(at + 4 + n));
    at += 4 + n;
    return true;
  };
  f.type = GetLe32(blob, 0);
  return field(f.migrated) && field(f.encrypted) && (!pair || field(f.publicKey)) && at == blob.size();
}

// ---- OpenSSL's side --------------------------------------------------------------------------------

// Z of the SM2 signature: SM3(ENTL || ID || a || b || xG || yG || xA || yA), from the published
// curve and the public key, so that OpenSSL's check of (ID, message) covers the exported key.
Bytes UserDigest(const Bytes& point) {
  const Bytes curve = FromHex(
      "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
      "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
      "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
      "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");
  const uint16_t bits = uint16_t(kUserId.size() * 8);
  return ref::sm3(Cat({{uint8_t(bits >> 8), uint8_t(bits)}, kUserId, curve, Bytes(point.begin() + 1, point.end())}));
}

// What the chip's migration to a destination public key carries: the 16-byte key K SM2-encrypted
// to the destination, and the key's private part sealed under K. The destination's private key
// opens K (OpenSSL); the private part is kind (1), two secrets, a digest (96), BE16 n, n bytes.
bool OpenMigrated(EVP_PKEY* destination, const Fields& f, Bytes& secret, uint8_t& kind) {
  Bytes k, part;
  if (!ref::sm2Decrypt(destination, f.encrypted, k) || k.size() != 16) return false;
  if (!tcmsim::crypto::boxOpen(k, "migrate", f.migrated, part) || part.size() < 99) return false;
  const size_t n = size_t(part[97]) << 8 | part[98];
  if (part.size() != 99 + n) return false;
  kind = part[0];
  secret.assign(part.begin() + 99, part.end());
  return true;
}

// ---- CryptoAPI handles -----------------------------------------------------------------------------

class Prov {
 public:
  Prov() = default;
  Prov(const Prov&) = delete;
  Prov& operator=(const Prov&) = delete;
  ~Prov() { Release(); }
  bool Acquire(const std::string& container, DWORD flags) {
    Release();
    return CryptAcquireContextA(&h_, container.c_str(), kProviderName, kProvTcm, flags) != FALSE;
  }
  void Release() {
    if (h_) CryptReleaseContext(h_, 0);
    h_ = 0;
  }
  HCRYPTPROV get() const { return h_; }

 private:
  HCRYPTPROV h_ = 0;
};

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Key(Key&& o) noexcept : h_(o.h_) { o.h_ = 0; }
  ~Key() {
    if (h_) CryptDestroyKey(h_);
  }
  HCRYPTKEY* put() { return &h_; }
  HCRYPTKEY get() const { return h_; }
  explicit operator bool() const { return h_ != 0; }

 private:
  HCRYPTKEY h_ = 0;
};

// The result of a CryptoAPI call: 0, or the thread's last error.
DWORD ErrorOf(BOOL ok) { return ok ? 0 : GetLastError(); }

DWORD Export(HCRYPTKEY key, HCRYPTKEY exportKey, DWORD type, Bytes& out, DWORD flags = 0) {
  DWORD n = 0;
  if (!CryptExportKey(key, exportKey, type, flags, nullptr, &n)) return GetLastError();
  out.assign(n, 0);
  if (!CryptExportKey(key, exportKey, type, flags, out.data(), &n)) return GetLastError();
  out.resize(n);
  return 0;
}

DWORD Import(HCRYPTPROV prov, const Bytes& blob, HCRYPTKEY importKey, Key& out) {
  return ErrorOf(CryptImportKey(prov, blob.empty() ? nullptr : blob.data(), DWORD(blob.size()), importKey, 0,
                                out.put()));
}

// ---- what a refused call must leave alone ------------------------------------------------------------

// Every key and value below a registry key, as path -> bytes.
void ReadTree(HKEY parent, const std::string& path, std::map<std::string, Bytes>& out) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  out[path] = {};
  for (DWORD i = 0;; ++i) {
    char name[256];
    BYTE data[1024];
    DWORD nameLength = sizeof name, dataLength = sizeof data, type = 0;
    if (RegEnumValueA(key, i, name, &nameLength, nullptr, &type, data, &dataLength) != ERROR_SUCCESS) break;
    out[path + "|" + name] = Bytes(data, data + dataLength);
  }
  std::vector<std::string> subkeys;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD nameLength = sizeof name;
    if (RegEnumKeyExA(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subkeys.push_back(name);
  }
  RegCloseKey(key);
  for (const std::string& s : subkeys) ReadTree(parent, path + "\\" + s, out);
}

Bytes ReadFile(const std::wstring& path) {
  Bytes out;
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return out;
  uint8_t buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
  std::fclose(f);
  return out;
}

std::wstring KeyRegistrationFile() {
  wchar_t path[MAX_PATH] = {};
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
  return std::wstring(path) + L"\\Provstore\\TSPReg.dat";
}

struct Snapshot {
  std::map<std::string, Bytes> registry;
  Bytes keyFile;
  static Snapshot Take(const std::string& container) {
    Snapshot s;
    ReadTree(HKEY_CURRENT_USER, kContainerRoot + container, s.registry);
    ReadTree(HKEY_LOCAL_MACHINE, kContainerRoot + container, s.registry);
    s.keyFile = ReadFile(KeyRegistrationFile());
    return s;
  }
  bool operator==(const Snapshot& o) const { return registry == o.registry && keyFile == o.keyFile; }
};

Bytes RegistryValue(const std::string& container, const char* subkey, const char* value) {
  std::map<std::string, Bytes> tree;
  ReadTree(HKEY_CURRENT_USER, kContainerRoot + container, tree);
  auto it = tree.find(kContainerRoot + container + "\\" + subkey + "|" + value);
  return it == tree.end() ? Bytes() : it->second;
}

// ---- the chip and the provider, once per program ---------------------------------------------------

// Ownership as a user of the stack takes it: through the provider, with an owner password (the
// provider stores its SM3) and the storage master key's well-known secret (32 zero bytes), which
// is what Cryptmod uses for the storage master key.
bool TakeOwnership(vctest::ChipAdmin& chip) {
  const vctest::ChipAnswer ek = chip.Call(tcm::TCM_ORD_CreateEndorsementKeyPair,
                                          vctest::Join({Bytes(32, 7), vctest::Be32(11), vctest::Be16(6),
                                                        vctest::Be16(1), vctest::Be32(4), vctest::Be32(256)}));
  (void)ek;  // a chip that has its endorsement key already refuses; either way it has one now
  TSM_HCONTEXT ctx = 0;
  TSM_HTCM tcmObject = 0;
  TSM_HPOLICY owner = 0, smkPolicy = 0;
  TSM_HKEY smk = 0;
  Bytes password = Text(kOwnerPassword), zeros(32, 0), tmpl = vctest::KeyTemplate(0x18, 1);
  bool ok = Tspi_Context_Create(&ctx) == 0 && Tspi_Context_Connect(ctx, nullptr) == 0 &&
            Tspi_Context_GetTCMObject(ctx, &tcmObject) == 0 &&
            Tspi_Context_CreateObject(ctx, 1, 1, &owner) == 0 &&
            Tspi_Policy_SetSecret(owner, 0x1800, UINT32(password.size()), password.data()) == 0 &&
            Tspi_Policy_AssignToObject(owner, tcmObject) == 0 &&
            Tspi_Context_CreateObject(ctx, 1, 1, &smkPolicy) == 0 &&
            Tspi_Policy_SetSecret(smkPolicy, 0x1000, 32, zeros.data()) == 0 &&
            Tspi_Context_CreateObject(ctx, 10, 0x81, &smk) == 0 &&
            Tspi_SetAttribData(smk, 0x40, 8, UINT32(tmpl.size()), tmpl.data()) == 0 &&
            Tspi_Policy_AssignToObject(smkPolicy, smk) == 0;
  const TSM_RESULT taken = ok ? Tspi_TCM_TakeOwnerShip(tcmObject, smk, 0) : 0xFFFFFFFFu;
  if (ctx) Tspi_Context_Close(ctx);
  EXPECT_EQ(taken, 0u);
  return ok && taken == 0;
}

class KeyBlobsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tcmtest::RegisterCoreService());
    ASSERT_EQ(tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllRegisterServer"), S_OK);
    ASSERT_EQ(tcmtest::CallDllEntry(tcmtest::BinDir() + L"Cryptmod.dll", "DllRegisterServer"), S_OK);
    tcmtest::SimControl sim;
    ASSERT_TRUE(sim.available()) << "TCM_SIM_DIR not set: run through ctest";
    vctest::ChipAdmin chip;
    ASSERT_EQ(Tddli_Open(), 0u);
    const uint32_t started = chip.Startup();
    ASSERT_TRUE(started == 0 || started == tcm::TCM_INVALID_POSTINIT) << started;
    ASSERT_TRUE(TakeOwnership(chip));
    Tddli_Close();
  }
  static void TearDownTestSuite() {
    tcmtest::CallDllEntry(tcmtest::BinDir() + L"Cryptmod.dll", "DllUnregisterServer");
    tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllUnregisterServer");
    EXPECT_TRUE(tcmtest::UnregisterCoreService());
  }

  // A new container of this test (an old one of the same name is deleted first).
  void NewContainer(Prov& prov, const std::string& name) {
    HCRYPTPROV gone = 0;
    CryptAcquireContextA(&gone, name.c_str(), kProviderName, kProvTcm, CRYPT_DELETEKEYSET);
    ASSERT_TRUE(prov.Acquire(name, CRYPT_NEWKEYSET)) << name << ": " << std::hex << GetLastError();
  }
  void GiveOwnerSecret(Prov& prov) {
    Bytes password = Text(kOwnerPassword);
    ASSERT_TRUE(CryptSetProvParam(prov.get(), kPpTcmOwnerAuth, password.data(), DWORD(password.size())))
        << std::hex << GetLastError();
  }
  void Generate(Prov& prov, ALG_ID alg, DWORD flags, Key& out) {
    ASSERT_TRUE(CryptGenKey(prov.get(), alg, flags, out.put())) << std::hex << alg << ": " << GetLastError();
  }
  // A public key imported as a PUBLICKEYBLOB: the destination of a migration export.
  void ImportPublic(Prov& prov, const Bytes& point, Key& out) {
    ASSERT_EQ(Import(prov.get(), Cat({Le32(1), point}), 0, out), 0u);
  }
  // Two new containers `name`-source and `name`-destination: the destination's exchange pair, its
  // public key imported into the source as the destination of exports, the owner secret given to
  // the source.
  void SourceAndDestination(const std::string& name, Prov& source, Prov& destination, Key& exchange,
                            Key& destinationInSource) {
    NewContainer(source, name + "-source");
    NewContainer(destination, name + "-destination");
    Generate(destination, AT_KEYEXCHANGE, 0, exchange);
    ImportPublic(source, PublicOf(exchange.get()), destinationInSource);
    GiveOwnerSecret(source);
  }
  Bytes PublicOf(HCRYPTKEY key) {
    Bytes blob;
    EXPECT_EQ(Export(key, 0, PUBLICKEYBLOB, blob), 0u);
    EXPECT_EQ(blob.size(), 69u);
    EXPECT_EQ(GetLe32(blob, 0), 1u);
    return blob.size() == 69 ? Bytes(blob.begin() + 4, blob.end()) : Bytes();
  }
  // `room`: what the ciphertext may add (a padding block for SMS4; the point and check value of
  // SM2).
  Bytes Encrypt(HCRYPTKEY key, const Bytes& plain, size_t room = 16) {
    Bytes data = plain;
    data.resize(plain.size() + room);
    DWORD n = DWORD(plain.size());
    EXPECT_TRUE(CryptEncrypt(key, 0, TRUE, 0, data.data(), &n, DWORD(data.size()))) << std::hex << GetLastError();
    data.resize(n);
    return data;
  }
  Bytes Decrypt(HCRYPTKEY key, const Bytes& cipher) {
    Bytes data = cipher;
    DWORD n = DWORD(data.size());
    EXPECT_TRUE(CryptDecrypt(key, 0, TRUE, 0, data.data(), &n)) << std::hex << GetLastError();
    data.resize(n);
    return data;
  }

  const Bytes plain_ = Text("seventeen bytes.. and a few more to make three blocks");
};

// ---- public keys -----------------------------------------------------------------------------------

TEST_F(KeyBlobsE2E, PublicKeyBlobOfTheSignatureKeyChecksItsSignatureInOpenssl) {
  Prov prov;
  NewContainer(prov, "blobs-public");
  Key signing;
  Generate(prov, AT_SIGNATURE, 0, signing);

  // The length rule: no buffer gives the length, a buffer one byte short ERROR_MORE_DATA.
  DWORD n = 0;
  ASSERT_TRUE(CryptExportKey(signing.get(), 0, PUBLICKEYBLOB, 0, nullptr, &n));
  ASSERT_EQ(n, 4u + 65u);
  Bytes blob(n);
  DWORD shortLength = n - 1;
  EXPECT_FALSE(CryptExportKey(signing.get(), 0, PUBLICKEYBLOB, 0, blob.data(), &shortLength));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
  ASSERT_TRUE(CryptExportKey(signing.get(), 0, PUBLICKEYBLOB, 0, blob.data(), &n));
  ASSERT_EQ(Bytes(blob.begin(), blob.begin() + 4), Le32(1));
  const Bytes point(blob.begin() + 4, blob.end());
  const ref::Key pub = ref::sm2FromPublic(point);
  ASSERT_TRUE(pub) << "not a point of the curve";

  // The signer's digest with the user ID: the hash is fed Z || M, the chip signs SM3 of that.
  const Bytes message = Text("a file the user signs"), z = UserDigest(point), zm = Cat({z, message});
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(prov.get(), kCalgSm3, 0, 0, &hash)) << std::hex << GetLastError();
  ASSERT_TRUE(CryptHashData(hash, zm.data(), DWORD(zm.size()), 0));
  DWORD sigLength = 0;
  ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &sigLength)) << std::hex << GetLastError();
  Bytes sig(sigLength);
  ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &sigLength));
  CryptDestroyHash(hash);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(ref::sm2VerifyMessage(pub.get(), kUserId, message, sig));
  Bytes changed = message;
  changed[0] ^= 1;
  EXPECT_FALSE(ref::sm2VerifyMessage(pub.get(), kUserId, changed, sig));

  // The same public key is what the container's registry records for the signature key.
  EXPECT_EQ(RegistryValue("blobs-public", "KeyUsedForSign", "public key info"), point);
}

// ---- SMS4 keys -------------------------------------------------------------------------------------

TEST_F(KeyBlobsE2E, SimpleBlobCarriesAnSms4KeyToAnotherContainerThatDecrypts) {
  Prov source, destination;
  Key exchange, destinationInSource;
  ASSERT_NO_FATAL_FAILURE(SourceAndDestination("blobs-simple", source, destination, exchange, destinationInSource));
  Key sms4;
  Generate(source, kCalgSms4, CRYPT_EXPORTABLE, sms4);
  const Bytes cipher = Encrypt(sms4.get(), plain_);
  Bytes blob;
  ASSERT_EQ(Export(sms4.get(), destinationInSource.get(), SIMPLEBLOB, blob), 0u);
  Fields f;
  ASSERT_TRUE(ReadFields(blob, false, f)) << "12 + M + E bytes";
  EXPECT_EQ(f.type, 3u);

  Key imported;
  ASSERT_EQ(Import(destination.get(), blob, exchange.get(), imported), 0u);
  DWORD alg = 0, n = sizeof alg;
  ASSERT_TRUE(CryptGetKeyParam(imported.get(), KP_ALGID, reinterpret_cast<BYTE*>(&alg), &n, 0));
  EXPECT_EQ(alg, kCalgSms4);
  EXPECT_EQ(Decrypt(imported.get(), cipher), plain_);
}

TEST_F(KeyBlobsE2E, SimpleBlobToAKeyOpensslHoldsRevealsTheSms4KeyThatOpensslDecryptsWith) {
  Prov source;
  NewContainer(source, "blobs-simple-openssl");
  GiveOwnerSecret(source);
  const ref::Key outside = ref::sm2Generate();
  Key destination;
  ImportPublic(source, ref::sm2Public(outside.get()), destination);
  Key sms4;
  Generate(source, kCalgSms4, CRYPT_EXPORTABLE, sms4);
  const Bytes cipher = Encrypt(sms4.get(), plain_);

  Bytes blob;
  ASSERT_EQ(Export(sms4.get(), destination.get(), SIMPLEBLOB, blob), 0u);
  Fields f;
  ASSERT_TRUE(ReadFields(blob, false, f));
  Bytes key;
  uint8_t kind = 0xFF;
  ASSERT_TRUE(OpenMigrated(outside.get(), f, key, kind));
  EXPECT_EQ(kind, 0u) << "a symmetric key's private part";
  ASSERT_EQ(key.size(), 16u);
  bool ok = false;
  EXPECT_EQ(ref::sm4(false, "CBC", true, key, Bytes(16, 0), cipher, &ok), plain_);
  EXPECT_TRUE(ok);
}

// ---- SM2 encryption ----------------------------------------------------------------------------------

// OpenSSL's SM2 encryption under a public key, in the chip's layout 04 || x || y || text || check
// (OpenSSL writes SEQUENCE { INTEGER x, INTEGER y, OCTET STRING check, OCTET STRING text }).
Bytes OpensslSm2Encrypt(const Bytes& point, const Bytes& plain) {
  const ref::Key key = ref::sm2FromPublic(point);
  if (!key) return {};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  size_t n = 0;
  Bytes der;
  if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_encrypt(ctx, nullptr, &n, plain.data(), plain.size()) == 1) {
    der.resize(n);
    const bool made = EVP_PKEY_encrypt(ctx, der.data(), &n, plain.data(), plain.size()) == 1;
    der.resize(made ? n : 0);
  }
  EVP_PKEY_CTX_free(ctx);
  // DER items: tag, length (short form or 0x81/0x82), contents.
  size_t at = 0;
  auto item = [&](uint8_t tag, Bytes& out) {
    if (at + 2 > der.size() || der[at] != tag) return false;
    size_t len = der[at + 1], head = 2;
    if (len == 0x81 || len == 0x82) {
      const size_t bytes = len & 0x7F;
      if (at + 2 + bytes > der.size()) return false;
      len = 0;
      for (size_t i = 0; i < bytes; ++i) len = len << 8 | der[at + 2 + i];
      head += bytes;
    }
    if (at + head + len > der.size()) return false;
    out.assign(der.begin() + long(at + head), der.begin() + long(at + head + len));
    at += head + (tag == 0x30 ? 0 : len);  // into a sequence, past anything else
    return true;
  };
  auto coordinate = [](Bytes v) {
    while (v.size() > 32 && v.front() == 0) v.erase(v.begin());
    Bytes out(32 - std::min<size_t>(32, v.size()), 0);
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  Bytes seq, x, y, check, text;
  if (!item(0x30, seq) || !item(0x02, x) || !item(0x02, y) || !item(0x04, check) || !item(0x04, text)) return {};
  return Cat({Bytes{0x04}, coordinate(x), coordinate(y), text, check});
}

// OpenSSL encrypts under the container's exchange pair and the chip decrypts; the chip's own
// ciphertext opens under the pair again. Each encryption is randomised, and a ciphertext with a
// changed byte is refused.
TEST_F(KeyBlobsE2E, Sm2EncryptionAndDecryptionWithTheExchangePairMatchOpenssl) {
  constexpr size_t kSm2Room = 97;  // 04 || x || y and the 32-byte check value
  Prov prov;
  NewContainer(prov, "blobs-sm2-data");
  Key exchange;
  Generate(prov, AT_KEYEXCHANGE, 0, exchange);
  const Bytes fromOpenssl = OpensslSm2Encrypt(PublicOf(exchange.get()), plain_);
  ASSERT_EQ(fromOpenssl.size(), plain_.size() + kSm2Room);
  EXPECT_EQ(Decrypt(exchange.get(), fromOpenssl), plain_);

  const Bytes cipher = Encrypt(exchange.get(), plain_, kSm2Room);
  EXPECT_EQ(cipher.size(), plain_.size() + kSm2Room);
  EXPECT_NE(cipher, Encrypt(exchange.get(), plain_, kSm2Room));
  EXPECT_EQ(Decrypt(exchange.get(), cipher), plain_);
  Bytes damaged = cipher;
  damaged[damaged.size() / 2] ^= 0x01;
  DWORD n = DWORD(damaged.size());
  EXPECT_FALSE(CryptDecrypt(exchange.get(), 0, TRUE, 0, damaged.data(), &n));
}

// ---- SM2 key pairs ---------------------------------------------------------------------------------

TEST_F(KeyBlobsE2E, PrivateKeyBlobsCarryTheKeyPairsThatOpensslRecovers) {
  Prov source;
  NewContainer(source, "blobs-private");
  GiveOwnerSecret(source);
  const ref::Key outside = ref::sm2Generate();
  Key destination;
  ImportPublic(source, ref::sm2Public(outside.get()), destination);

  struct Case {
    DWORD spec;
    Bytes start;
  };
  const Case cases[] = {{AT_SIGNATURE, {0x02, 0x00, 0x00, 0x80}}, {AT_KEYEXCHANGE, {0x02, 0x00, 0x00, 0x00}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    Key pair;
    Generate(source, c.spec, CRYPT_EXPORTABLE, pair);
    const Bytes point = PublicOf(pair.get());
    Bytes blob;
    ASSERT_EQ(Export(pair.get(), destination.get(), PRIVATEKEYBLOB, blob), 0u);
    ASSERT_GE(blob.size(), 16u);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), c.start);
    Fields f;
    ASSERT_TRUE(ReadFields(blob, true, f)) << "16 + M + E + P bytes";
    EXPECT_EQ(f.publicKey, point);
    Bytes secret;
    uint8_t kind = 0xFF;
    ASSERT_TRUE(OpenMigrated(outside.get(), f, secret, kind));
    EXPECT_EQ(kind, 1u) << "an SM2 private part";
    const ref::Key recovered = ref::sm2FromPrivate(tcm::toHex(secret));
    ASSERT_TRUE(recovered);
    EXPECT_EQ(ref::sm2Public(recovered.get()), point) << "the private key belongs to the exported public key";
  }
}

// The import replaces the container's pair: the new key is registered, the registry names it, and
// the old registration is gone; CryptGetUserKey then finds the imported key.
TEST_F(KeyBlobsE2E, ImportedExchangePairReplacesTheContainersPair) {
  Prov source, destination;
  Key destinationExchange, destinationInSource;
  ASSERT_NO_FATAL_FAILURE(
      SourceAndDestination("blobs-pair", source, destination, destinationExchange, destinationInSource));
  Key pair;
  Generate(source, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, pair);
  const Bytes point = PublicOf(pair.get());
  Bytes blob;
  ASSERT_EQ(Export(pair.get(), destinationInSource.get(), PRIVATEKEYBLOB, blob), 0u);

  const Bytes oldUuid = RegistryValue("blobs-pair-destination", "KeyUsedForKeyExchange", "key uuid");
  ASSERT_EQ(oldUuid.size(), 16u);
  Key imported;
  ASSERT_EQ(Import(destination.get(), blob, destinationExchange.get(), imported), 0u);
  const Bytes newUuid = RegistryValue("blobs-pair-destination", "KeyUsedForKeyExchange", "key uuid");
  ASSERT_EQ(newUuid.size(), 16u);
  EXPECT_NE(newUuid, oldUuid);
  EXPECT_EQ(RegistryValue("blobs-pair-destination", "KeyUsedForKeyExchange", "public key info"), point);

  // The key registration file lists the new UUID and no longer the old one (upper-case hex of
  // the UUID's leading word, as the file writes it).
  const Bytes file = ReadFile(KeyRegistrationFile());
  const std::string text(file.begin(), file.end());
  auto listed = [&](const Bytes& uuid) {
    char word[9];
    std::snprintf(word, sizeof word, "%08X", GetLe32(uuid, 0));
    std::string lower = word;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return text.find(word) != std::string::npos || text.find(lower) != std::string::npos;
  };
  EXPECT_TRUE(listed(newUuid));
  EXPECT_FALSE(listed(oldUuid));
  EXPECT_EQ(PublicOf(imported.get()), point) << "the converted key loads under the destination's root key";

  // Both containers of this one user now hold the pair, each registered under its own user root
  // key: each finds its own registration, and both open what was encrypted for the pair.
  const Bytes sourceUuid = RegistryValue("blobs-pair-source", "KeyUsedForKeyExchange", "key uuid");
  ASSERT_EQ(sourceUuid.size(), 16u);
  EXPECT_NE(sourceUuid, newUuid);
  EXPECT_TRUE(listed(sourceUuid)) << "the source's registration stays";
  const Bytes secret = Text("for the pair in either container");
  Bytes cipher = secret;
  cipher.resize(secret.size() + 128);
  DWORD n = DWORD(secret.size());
  ASSERT_TRUE(CryptEncrypt(pair.get(), 0, TRUE, 0, cipher.data(), &n, DWORD(cipher.size()))) << std::hex
                                                                                               << GetLastError();
  cipher.resize(n);
  for (Prov* container : {&destination, &source}) {
    Key user;
    ASSERT_TRUE(CryptGetUserKey(container->get(), AT_KEYEXCHANGE, user.put())) << std::hex << GetLastError();
    EXPECT_EQ(PublicOf(user.get()), point);
    EXPECT_EQ(Decrypt(user.get(), cipher), secret);
  }
}

// A signature pair imported into a second container of the same user: both containers sign with
// their own registration of it (each under its own user root key), and OpenSSL verifies both
// signatures with the one public key.
TEST_F(KeyBlobsE2E, TwoContainersHoldingOneSignaturePairEachSignWithTheirOwn) {
  Prov source, destination;
  Key destinationExchange, destinationInSource, destinationSigning, pair;
  ASSERT_NO_FATAL_FAILURE(
      SourceAndDestination("blobs-signers", source, destination, destinationExchange, destinationInSource));
  Generate(destination, AT_SIGNATURE, 0, destinationSigning);
  Generate(source, AT_SIGNATURE, CRYPT_EXPORTABLE, pair);
  const Bytes point = PublicOf(pair.get());
  Bytes blob;
  ASSERT_EQ(Export(pair.get(), destinationInSource.get(), PRIVATEKEYBLOB, blob), 0u);
  Key imported;
  ASSERT_EQ(Import(destination.get(), blob, destinationExchange.get(), imported), 0u);
  EXPECT_NE(RegistryValue("blobs-signers-destination", "KeyUsedForSign", "key uuid"),
            RegistryValue("blobs-signers-source", "KeyUsedForSign", "key uuid"));

  const ref::Key pub = ref::sm2FromPublic(point);
  ASSERT_TRUE(pub);
  const Bytes message = Text("signed by either container"), zm = Cat({UserDigest(point), message});
  auto signs = [&](Prov& container) {
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(container.get(), kCalgSm3, 0, 0, &hash)) return false;
    Bytes sig(128);
    DWORD n = DWORD(sig.size());
    const BOOL ok = CryptHashData(hash, zm.data(), DWORD(zm.size()), 0) &&
                    CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &n);
    CryptDestroyHash(hash);
    sig.resize(ok ? n : 0);
    return ok && ref::sm2VerifyMessage(pub.get(), kUserId, message, sig);
  };
  EXPECT_TRUE(signs(destination));
  EXPECT_TRUE(signs(source));

  // Without the UUID it records, the destination finds its registration of the pair below its own
  // user root key (the source's, under the source's root, is listed first in the file).
  HKEY part = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, (std::string(kContainerRoot) + "blobs-signers-destination\\KeyUsedForSign").c_str(),
                          0, KEY_SET_VALUE, &part),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(part, "key uuid"), ERROR_SUCCESS);
  RegCloseKey(part);
  EXPECT_TRUE(signs(destination)) << "by public key below the destination's root key";
  EXPECT_TRUE(signs(source));
}

// A pair import that fails after the chip converted the key, when the container's registry is
// read (its root key's UUID is missing here): the old pair stays registered and named, nothing
// new is registered. Once the value is back the same blob imports.
TEST_F(KeyBlobsE2E, APairImportThatFailsMidwayLosesNothing) {
  Prov source, destination;
  Key destinationExchange, destinationInSource;
  ASSERT_NO_FATAL_FAILURE(
      SourceAndDestination("blobs-midway", source, destination, destinationExchange, destinationInSource));
  Key pair;
  Generate(source, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, pair);
  Bytes blob;
  ASSERT_EQ(Export(pair.get(), destinationInSource.get(), PRIVATEKEYBLOB, blob), 0u);

  const std::string rootKey = std::string(kContainerRoot) + "blobs-midway-destination\\UserRootKey";
  const Bytes rootUuid = RegistryValue("blobs-midway-destination", "UserRootKey", "User root key uuid");
  ASSERT_EQ(rootUuid.size(), 16u);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, rootKey.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueA(key, "User root key uuid"), ERROR_SUCCESS);

  const Snapshot before = Snapshot::Take("blobs-midway-destination");
  Key imported;
  EXPECT_EQ(Import(destination.get(), blob, destinationExchange.get(), imported), DWORD(NTE_NO_KEY));
  EXPECT_FALSE(imported);
  EXPECT_TRUE(Snapshot::Take("blobs-midway-destination") == before)
      << "the old pair is still named and registered, the new one not registered";

  ASSERT_EQ(RegSetValueExA(key, "User root key uuid", 0, REG_BINARY, rootUuid.data(), DWORD(rootUuid.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(Import(destination.get(), blob, destinationExchange.get(), imported), 0u);
  EXPECT_EQ(RegistryValue("blobs-midway-destination", "KeyUsedForKeyExchange", "public key info"),
            PublicOf(pair.get()));
}

// ---- refusals --------------------------------------------------------------------------------------

TEST_F(KeyBlobsE2E, RefusedExportsGiveTheirErrors) {
  Prov prov, other;
  NewContainer(prov, "blobs-refusals");
  NewContainer(other, "blobs-refusals-other");
  GiveOwnerSecret(prov);
  Key sms4, fixedSms4, signing, exportablePair, exchange, foreign;
  Generate(prov, kCalgSms4, CRYPT_EXPORTABLE, sms4);
  Generate(prov, kCalgSms4, 0, fixedSms4);
  Generate(prov, AT_SIGNATURE, 0, signing);
  Generate(prov, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, exportablePair);
  Generate(prov, AT_KEYEXCHANGE, 0, exchange);
  Generate(other, kCalgSms4, 0, foreign);

  struct Case {
    const char* name;
    HCRYPTKEY key, exportKey;
    DWORD type, flags;
    DWORD error;
  };
  const Case cases[] = {
      {"public key of an SMS4 key", sms4.get(), 0, PUBLICKEYBLOB, 0, DWORD(NTE_BAD_KEY)},
      {"public key with an export key", signing.get(), exchange.get(), PUBLICKEYBLOB, 0, DWORD(NTE_BAD_PUBLIC_KEY)},
      {"public key with flags", signing.get(), 0, PUBLICKEYBLOB, 1, DWORD(NTE_BAD_FLAGS)},
      {"SMS4 key made without CRYPT_EXPORTABLE", fixedSms4.get(), exchange.get(), SIMPLEBLOB, 0,
       DWORD(NTE_BAD_KEY_STATE)},
      {"key pair made without CRYPT_EXPORTABLE", signing.get(), exchange.get(), PRIVATEKEYBLOB, 0,
       DWORD(NTE_BAD_KEY_STATE)},
      {"key pair as SIMPLEBLOB", exportablePair.get(), exchange.get(), SIMPLEBLOB, 0, DWORD(NTE_BAD_KEY)},
      {"SMS4 key as PRIVATEKEYBLOB", sms4.get(), exchange.get(), PRIVATEKEYBLOB, 0, DWORD(NTE_BAD_KEY)},
      {"export key of another context", sms4.get(), foreign.get(), SIMPLEBLOB, 0, DWORD(NTE_BAD_KEY)},
      {"key of another context", foreign.get(), 0, PUBLICKEYBLOB, 0, DWORD(NTE_BAD_KEY)},
      {"blob type 4", signing.get(), 0, 4, 0, DWORD(NTE_BAD_TYPE)},
      {"blob type 8", signing.get(), 0, 8, 0, DWORD(NTE_BAD_TYPE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD n = 4096;
    Bytes out(n, 0xEE);
    EXPECT_FALSE(CryptExportKey(c.key, c.exportKey, c.type, c.flags, out.data(), &n));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(n, 4096u) << "nothing written on failure";
  }
}

// Import blobs that are cut short, overlong, trailing or of no type: each a CryptoAPI error, no
// crash, and neither the container's registry nor the key registration file changes.
TEST_F(KeyBlobsE2E, BadImportBlobsAreRefusedAndChangeNothing) {
  Prov source, destination;
  Key exchange, destinationInSource;
  ASSERT_NO_FATAL_FAILURE(SourceAndDestination("blobs-bad", source, destination, exchange, destinationInSource));
  const Bytes exchangePoint = PublicOf(exchange.get());
  Key sms4, pair;
  Generate(source, kCalgSms4, CRYPT_EXPORTABLE, sms4);
  Generate(source, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, pair);
  Bytes simple, priv;
  ASSERT_EQ(Export(sms4.get(), destinationInSource.get(), SIMPLEBLOB, simple), 0u);
  ASSERT_EQ(Export(pair.get(), destinationInSource.get(), PRIVATEKEYBLOB, priv), 0u);
  Fields fs, fp;
  ASSERT_TRUE(ReadFields(simple, false, fs));
  ASSERT_TRUE(ReadFields(priv, true, fp));
  const uint32_t m = uint32_t(fs.migrated.size()), e = uint32_t(fs.encrypted.size());
  const uint32_t pm = uint32_t(fp.migrated.size()), pe = uint32_t(fp.encrypted.size());
  const size_t eAt = 8 + m, peAt = 8 + pm, ppAt = peAt + 4 + pe;

  auto withWord = [](Bytes b, size_t at, uint32_t v) {
    const Bytes w = Le32(v);
    std::copy(w.begin(), w.end(), b.begin() + long(at));
    return b;
  };
  auto prefix = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); };
  struct Case {
    std::string name;
    Bytes blob;
    DWORD error;
  };
  std::vector<Case> cases;
  for (size_t n = 1; n < 12; ++n)
    cases.push_back({"header of " + std::to_string(n) + " bytes", prefix(simple, n), DWORD(NTE_BAD_DATA)});
  cases.push_back({"empty blob (refused by CryptoAPI itself)", {}, DWORD(ERROR_INVALID_PARAMETER)});
  const std::pair<const char*, std::pair<size_t, uint32_t>> words[] = {
      {"SIMPLEBLOB M overlong", {4, m + 1}},      {"SIMPLEBLOB M short", {4, m - 1}},
      {"SIMPLEBLOB M 0xFFFFFFFF", {4, 0xFFFFFFFFu}}, {"SIMPLEBLOB E overlong", {eAt, e + 1}},
      {"SIMPLEBLOB E short", {eAt, e - 1}},       {"SIMPLEBLOB E 0xFFFFFFF8", {eAt, 0xFFFFFFF8u}},
  };
  for (const auto& [name, w] : words)
    cases.push_back({name, withWord(simple, w.first, w.second), DWORD(NTE_BAD_DATA)});
  const std::pair<const char*, std::pair<size_t, uint32_t>> pairWords[] = {
      {"PRIVATEKEYBLOB M overlong", {4, pm + 1}},  {"PRIVATEKEYBLOB M 0xFFFFFFFF", {4, 0xFFFFFFFFu}},
      {"PRIVATEKEYBLOB E overlong", {peAt, pe + 1}}, {"PRIVATEKEYBLOB E short", {peAt, pe - 1}},
      {"PRIVATEKEYBLOB P overlong", {ppAt, 66}},    {"PRIVATEKEYBLOB P short", {ppAt, 64}},
      {"PRIVATEKEYBLOB P 0xFFFFFFFF", {ppAt, 0xFFFFFFFFu}},
  };
  for (const auto& [name, w] : pairWords)
    cases.push_back({name, withWord(priv, w.first, w.second), DWORD(NTE_BAD_DATA)});
  cases.push_back({"SIMPLEBLOB cut by one byte", prefix(simple, simple.size() - 1), DWORD(NTE_BAD_DATA)});
  cases.push_back({"PRIVATEKEYBLOB cut by one byte", prefix(priv, priv.size() - 1), DWORD(NTE_BAD_DATA)});
  cases.push_back({"SIMPLEBLOB with a trailing byte", Cat({simple, {0}}), DWORD(NTE_BAD_DATA)});
  cases.push_back({"PRIVATEKEYBLOB with a trailing byte", Cat({priv, {0}}), DWORD(NTE_BAD_DATA)});
  cases.push_back({"public key of 64 bytes", Cat({Le32(1), prefix(exchangePoint, 64)}), DWORD(NTE_BAD_DATA)});
  cases.push_back({"public key with a trailing byte", Cat({Le32(1), exchangePoint, {0}}), DWORD(NTE_BAD_DATA)});
  for (uint32_t type : {0u, 4u, 5u, 6u, 7u, 0x80000001u, 0x80000003u})
    cases.push_back({"type word " + std::to_string(type), withWord(simple, 0, type), DWORD(NTE_BAD_TYPE)});
  // A SIMPLEBLOB as the other pair type words: its fields do not make a pair blob.
  cases.push_back({"SIMPLEBLOB under type 2", withWord(simple, 0, 2), DWORD(NTE_BAD_DATA)});
  cases.push_back({"SIMPLEBLOB under type 0x80000002", withWord(simple, 0, 0x80000002u), DWORD(NTE_BAD_DATA)});

  const Snapshot before = Snapshot::Take("blobs-bad-destination");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Key out;
    EXPECT_EQ(Import(destination.get(), c.blob, exchange.get(), out), c.error);
    EXPECT_FALSE(out) << "no key handed out";
  }
  EXPECT_TRUE(Snapshot::Take("blobs-bad-destination") == before) << "registry or key registration file changed";

  // A wrong first word is reported after the import key was checked.
  Key out;
  EXPECT_EQ(Import(destination.get(), withWord(simple, 0, 4), 0, out), DWORD(NTE_BAD_KEY)) << "import key first";

  // A signature pair imported into a container that has no signature pair to replace: the chip
  // converts it, and the provider then refuses before it registers or writes anything.
  Key signing;
  Generate(source, AT_SIGNATURE, CRYPT_EXPORTABLE, signing);
  Bytes signingBlob;
  ASSERT_EQ(Export(signing.get(), destinationInSource.get(), PRIVATEKEYBLOB, signingBlob), 0u);
  const Snapshot beforePair = Snapshot::Take("blobs-bad-destination");  // the source registered its key
  EXPECT_EQ(Import(destination.get(), signingBlob, exchange.get(), out), DWORD(NTE_FAIL));
  EXPECT_FALSE(out);
  EXPECT_TRUE(Snapshot::Take("blobs-bad-destination") == beforePair);
}

}  // namespace
