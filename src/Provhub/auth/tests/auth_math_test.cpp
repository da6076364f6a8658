// The pure authorisation and transport computations against values computed independently with
// OpenSSL (the simulator's crypto module), over tables of inputs.
#include "provhub/auth_math.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto.h"
#include "provhub/transport_math.h"
#include "tcm/bytes.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"

namespace {

using namespace provhub;
using tcm::Bytes;
namespace crypto = tcmsim::crypto;

// The expected values throughout this file are built from these big-endian encodings of ordinals
// and sequence numbers, so each independent computation depends on the byte order tcm::Writer
// produces.
Bytes be32(uint32_t v) { return tcm::Writer().u32(v).take(); }
Bytes be64(uint64_t v) { return tcm::Writer().u64(v).take(); }
// Joins the parts in the order listed, which is the exact order of the bytes fed to SM3 or HMAC
// below; an empty list gives empty bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// Secret32::From takes only a pointer, so b must hold at least kSecretSize bytes; every caller
// here passes 32.
Secret32 S32(const Bytes& b) { return Secret32::From(b.data()); }
Bytes B(const uint8_t* p, size_t n = kSecretSize) { return Bytes(p, p + n); }
Bytes B(const Digest& d) { return Bytes(d.begin(), d.end()); }
// Copies exactly 32 bytes, so b must be at least that long.
TCM_NONCE Nonce(const Bytes& b) {
  TCM_NONCE n{};
  std::memcpy(n.nonce, b.data(), 32);
  return n;
}

// One AP session as the chip sees it.
struct SessionCase {
  std::string name;
  // Chooses the keys: TCM_ET_NONE makes the session unbound, which changes the APCreate, command
  // and APTerminate keys below.
  uint16_t entityType;
  Bytes secret;
  // The sequence number N the chip holds when the command is sent.
  uint32_t sequence;
};

// One zero secret, and one sequence of 0xFFFFFFFF, where N + 1 wraps to 0 in uint32_t arithmetic,
// so the reply and terminate checks run across the wrap.
std::vector<SessionCase> SessionCases() {
  return {
      {"key session, zero secret", tcm::TCM_ET_KEYHANDLE, Bytes(32, 0), 0},
      {"storage master key, sequence about to wrap", tcm::TCM_ET_SMK, crypto::random(32), 0xFFFFFFFFu},
      {"owner", tcm::TCM_ET_OWNER, crypto::random(32), 0x01020304u},
      {"unbound session", tcm::TCM_ET_NONE, crypto::random(32), 77},
  };
}

TEST(AuthMath, SessionHmacsMatchAnIndependentComputation) {
  for (const SessionCase& c : SessionCases()) {
    SCOPED_TRACE(c.name);
    // A bound session keys its command HMACs with shared = HMAC(secret, callerNonce || tcmNonce);
    // an unbound one uses the bare secret.
    const bool unbound = c.entityType == tcm::TCM_ET_NONE;
    const Bytes callerNonce = crypto::random(32), tcmNonce = crypto::random(32), params = crypto::random(45);
    const Bytes shared = crypto::hmacSm3(c.secret, cat({callerNonce, tcmNonce}));
    const Bytes commandKey = unbound ? c.secret : shared;
    const Secret32 S = S32(c.secret);

    // APCreate: the request HMAC and the answer check (zero key for an unbound session).
    const Bytes createKey = unbound ? Bytes(32, 0) : c.secret;
    TCM_AUTHDATA create{};
    CalculateApCreateAuth(ApCreateKey(c.entityType, S), Nonce(callerNonce), create);
    EXPECT_EQ(B(create.authdata), crypto::hmacSm3(createKey, cat({be32(0x80BF), callerNonce})));
    Bytes answer =
        crypto::hmacSm3(createKey, cat({crypto::sm3(cat({be32(0), be32(0x80BF), tcmNonce})), be32(c.sequence)}));
    // A match returns 0; flipping the lowest bit of the last byte must give the mismatch code.
    EXPECT_EQ(VerifyApCreateAuth(ApCreateKey(c.entityType, S), Nonce(tcmNonce), c.sequence, answer.data()), 0u);
    answer[31] ^= 1;
    EXPECT_EQ(VerifyApCreateAuth(ApCreateKey(c.entityType, S), Nonce(tcmNonce), c.sequence, answer.data()),
              tcm::TSP_APCREATE_REPLY_MISMATCH);

    // The command: request with N, reply with N + 1 (then N + 2 for a second check).
    const uint8_t* cn = unbound ? nullptr : callerNonce.data();
    // The unbound case passes no nonces, which is how CalculateCommandHmac picks the bare secret
    // as key.
    const uint8_t* tn = unbound ? nullptr : tcmNonce.data();
    const Digest request = RequestDigest(tcm::TCM_ORD_Sign, params.data(), params.size());
    // The request digest is SM3 over the big-endian ordinal and the parameters; the reply digest
    // at 91 adds a BE32(0) in front.
    EXPECT_EQ(B(request), crypto::sm3(cat({be32(tcm::TCM_ORD_Sign), params})));
    uint32_t seq = c.sequence;
    uint8_t hmac[32];
    // Compute uses N as it stands and leaves it unchanged, as the next line checks.
    ASSERT_EQ(CalculateCommandHmac(HmacMode::Compute, S, 32, cn, tn, &seq, 32, request.data(), hmac), 0u);
    EXPECT_EQ(seq, c.sequence);
    EXPECT_EQ(B(hmac), crypto::hmacSm3(commandKey, cat({B(request), be32(c.sequence)})));

    const Digest reply = ReplyDigest(tcm::TCM_ORD_Sign, params.data(), params.size());
    EXPECT_EQ(B(reply), crypto::sm3(cat({be32(0), be32(tcm::TCM_ORD_Sign), params})));
    // The chip answers with N + 1; for the 0xFFFFFFFF case that is 0.
    Bytes chipReply = crypto::hmacSm3(commandKey, cat({B(reply), be32(c.sequence + 1)}));
    std::memcpy(hmac, chipReply.data(), 32);
    // Verify adds one to the sequence before comparing, so N becomes N + 1 and matches. Repeating
    // the call with the same HMAC moves it to N + 2 and fails, so the number moves on even when
    // the check fails.
    EXPECT_EQ(CalculateCommandHmac(HmacMode::Verify, S, 32, cn, tn, &seq, 32, reply.data(), hmac), 0u);
    EXPECT_EQ(seq, c.sequence + 1);
    EXPECT_EQ(CalculateCommandHmac(HmacMode::Verify, S, 32, cn, tn, &seq, 32, reply.data(), hmac),
              tcm::TSP_E_AUTH_FAIL);
    EXPECT_EQ(seq, c.sequence + 2);

    // APTerminate after one command: the session key (zero for unbound) with N + 1.
    tdTCM_AUTH record{};
    // After one command the session stands at N + 1, and APTerminate is keyed with that number.
    record.Sequence = c.sequence + 1;
    // An unbound session passes no secret, and its terminate HMAC is then keyed with 32 zero
    // bytes.
    ASSERT_EQ(CalculateApTerminateAuth(unbound ? nullptr : &S, 32, callerNonce.data(), tcmNonce.data(), record), 0u);
    const Bytes terminateKey = unbound ? Bytes(32, 0) : shared;
    EXPECT_EQ(B(record.HMAC), crypto::hmacSm3(terminateKey, cat({crypto::sm3(be32(0x80C0)), be32(c.sequence + 1)})));

    // New secrets: both outputs with the one pad SM3(shared || BE32(N)); without a migration
    // secret the second output is the bare pad.
    const Bytes usage = crypto::random(32), migration = crypto::random(32);
    // The pad depends on shared and N only, so both outputs are XORed with the same pad.
    const Bytes pad = crypto::sm3(cat({shared, be32(c.sequence)}));
    Bytes expectUsage = usage, expectMigration = migration;
    crypto::xorInto(expectUsage, pad);
    crypto::xorInto(expectMigration, pad);
    uint8_t out1[32], out2[32];
    const Secret32 migrationSecret = S32(migration);
    ASSERT_EQ(EncryptAuthXor(S, S32(usage), &migrationSecret, 32, callerNonce.data(), tcmNonce.data(), c.sequence, 32,
                             out1, out2),
              0u);
    EXPECT_EQ(B(out1), expectUsage);
    EXPECT_EQ(B(out2), expectMigration);
    // Without a migration secret the second output is zero XOR pad, which is the pad itself.
    ASSERT_EQ(
        EncryptAuthXor(S, S32(usage), nullptr, 32, callerNonce.data(), tcmNonce.data(), c.sequence, 32, out1, out2),
        0u);
    EXPECT_EQ(B(out1), expectUsage);
    EXPECT_EQ(B(out2), pad);
  }
}

TEST(AuthMath, MalformedArgumentsAreRefused) {
  const Secret32 S = S32(crypto::random(32));
  const Bytes n = crypto::random(32);
  const Digest d{};
  uint8_t hmac[32] = {};
  uint32_t seq = 5;
  struct Case {
    std::string name;
    HmacMode mode;
    size_t nonceSize;
    const uint8_t* cn;
    const uint8_t* tn;
    size_t digestSize;
    uint32_t sequenceAfter;  // verify moves the number on before anything is checked
  };
  // Compute rows expect the sequence to stay at 5. Verify rows expect 6, because Verify increments
  // before it checks its arguments.
  const std::vector<Case> cases = {
      {"nonce size 31", HmacMode::Compute, 31, n.data(), n.data(), 32, 5},
      {"caller nonce without TCM nonce", HmacMode::Compute, 32, n.data(), nullptr, 32, 5},
      {"TCM nonce without caller nonce", HmacMode::Verify, 32, nullptr, n.data(), 32, 6},
      {"digest size 20", HmacMode::Verify, 32, n.data(), n.data(), 20, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for every case, since Verify rows move the number on.
    seq = 5;
    EXPECT_EQ(CalculateCommandHmac(c.mode, S, c.nonceSize, c.cn, c.tn, &seq, c.digestSize, d.data(), hmac),
              tcm::TSP_E_BAD_PARAMETER);
    EXPECT_EQ(seq, c.sequenceAfter);
  }
  tdTCM_AUTH record{};
  // Refused: a caller nonce without a TCM nonce, a secret with no nonces at all, and a nonce size
  // of 16.
  EXPECT_EQ(CalculateApTerminateAuth(&S, 32, n.data(), nullptr, record), tcm::TSP_E_BAD_PARAMETER);
  EXPECT_EQ(CalculateApTerminateAuth(&S, 32, nullptr, nullptr, record), tcm::TSP_E_BAD_PARAMETER);
  EXPECT_EQ(CalculateApTerminateAuth(nullptr, 16, nullptr, nullptr, record), tcm::TSP_E_BAD_PARAMETER);
  uint8_t out1[32], out2[32];
  // The first call puts 16 where the valid calls above pass 32 as their second size; the second
  // call leaves out the TCM nonce.
  EXPECT_EQ(EncryptAuthXor(S, S, nullptr, 32, n.data(), n.data(), 0, 16, out1, out2), tcm::TSP_E_BAD_PARAMETER);
  EXPECT_EQ(EncryptAuthXor(S, S, nullptr, 32, n.data(), nullptr, 0, 32, out1, out2), tcm::TSP_E_BAD_PARAMETER);
}

TEST(AuthMath, HmacWithSecretTakesTheSequenceFieldAsItStands) {
  const Bytes secret = crypto::random(32), digest = crypto::random(32);
  tdTCM_AUTH record{};
  record.Sequence = 0x01020304u;  // host order: its memory bytes are not BE32 on this machine
  Bytes raw(4);
  std::memcpy(raw.data(), &record.Sequence, 4);
  uint8_t out[32];
  // The HMAC input is digest || the four memory bytes of Sequence, with no byte-order conversion.
  CalculateHmacWithSecret(record, digest.data(), S32(secret), out);
  EXPECT_EQ(B(out), crypto::hmacSm3(secret, cat({digest, raw})));
  std::memcpy(record.HMAC, out, 32);
  EXPECT_EQ(VerifyHmacWithSecret(record, digest.data(), S32(secret)), 0u);
  // Flipping one bit of the stored HMAC must turn a verifying record into TSP_E_AUTH_FAIL.
  record.HMAC[0] ^= 0x80;
  EXPECT_EQ(VerifyHmacWithSecret(record, digest.data(), S32(secret)), tcm::TSP_E_AUTH_FAIL);
}

TEST(AuthMath, KeyEntitiesFollowTheHeldStorageMasterKey) {
  const uint32_t heldSmk = HeldHandle(tcm::TCM_KH_SMK);
  uint8_t bytes[4];
  std::memcpy(bytes, &heldSmk, 4);
  // On this machine the held SMK handle's memory bytes are 40 00 00 00.
  EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0x40, 0, 0, 0}));
  // Only the held form of the SMK handle maps to an SMK entity. The plain TCM_KH_SMK number is
  // treated as an ordinary key handle, and other handles pass through unchanged as the entity
  // value.
  EXPECT_EQ(KeyEntity(heldSmk).type, tcm::TCM_ET_SMK);
  EXPECT_EQ(KeyEntity(tcm::TCM_KH_SMK).type, tcm::TCM_ET_KEYHANDLE);  // the number as such is any key
  EXPECT_EQ(KeyEntity(0x80000005u).value, 0x80000005u);
  EXPECT_EQ(OwnerEntity().value, tcm::TCM_KH_OWNER);
}

// ---- transport --------------------------------------------------------------------------------

TEST(TransportMath, RecordsAndSequenceInWireOrder) {
  // A fixed expected encoding for the argument 9.
  EXPECT_EQ(tcm::toHex(TransportPublicRecord(9)), "001e000000090000000a0000");
  tdTCM_AUTH record{};
  // 0xFF and 0x1234FFFF check that the carry reaches the next byte, and 0xFFFFFFFF checks the wrap
  // to 0.
  const std::vector<std::pair<uint32_t, uint32_t>> steps = {
      {0, 1}, {0xFF, 0x100}, {0x1234FFFF, 0x12350000}, {0xFFFFFFFF, 0}};
  for (const auto& [from, to] : steps) {
    // The field holds N as big-endian bytes in memory. Advancing must add one to that number
    // rather than to the raw host-order word, or these carries would land in the wrong byte.
    record.Sequence = TransportSequenceField(from);
    Bytes raw(4);
    std::memcpy(raw.data(), &record.Sequence, 4);
    EXPECT_EQ(raw, be32(from));
    AdvanceTransportSequence(record);
    EXPECT_EQ(TransportSequenceNumber(record), to);
  }
}

TEST(TransportMath, WrappedSizes) {
  struct Case {
    uint32_t ordinal, handles, params, auths, in;
    uint32_t outAuths, output, handlesOut, out;
  };
  // Worked input example: LoadKey's 350 is 10 + 4 for its one handle + 300 parameter bytes + 36
  // for its one authorisation.
  const std::vector<Case> cases = {
      {tcm::TCM_ORD_GetRandom, 0, 4, 0, 14, 0, 20, 0, 30},      {tcm::TCM_ORD_LoadKey, 1, 300, 1, 350, 1, 0, 1, 46},
      {tcm::TCM_ORD_APCreate, 1, 64, 0, 80, 0, 68, 1, 82},      {tcm::TCM_ORD_APTerminate, 0, 0, 1, 46, 1, 0, 0, 10},
      {tcm::TCM_ORD_CertifyKey, 2, 32, 2, 122, 2, 200, 0, 274},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ordinal);
    EXPECT_EQ(WrappedInputSize(c.ordinal, c.handles, c.params, c.auths), c.in);
    EXPECT_EQ(WrappedOutputSize(c.ordinal, c.outAuths, c.output, c.handlesOut), c.out);
  }
}

TEST(TransportMath, KeystreamsAndAuthorisationsMatchAnIndependentComputation) {
  const Bytes secret = crypto::random(32);
  const Secret32 S = S32(secret);
  for (uint32_t seq : {0u, 0x00ABCDEFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(seq);
    tdTCM_AUTH record{};
    record.Sequence = TransportSequenceField(seq);
    for (const char* label : {"in", "out"}) {
      // Lengths below, at and just past 32, the SM3 output length, plus a long one, so the
      // keystream is checked across block boundaries.
      for (size_t n : {size_t(1), size_t(32), size_t(33), size_t(2044)}) {
        Bytes data = crypto::random(n), expect = data;
        // Expected keystream: KDF over BE32(seq) || label || secret, cut to n bytes. The "in" and
        // "out" labels must give different streams for the same sequence.
        crypto::xorInto(expect, crypto::kdf(cat({be32(seq), Bytes(label, label + std::strlen(label)), secret}), n));
        TransportCryptParams(S, record, label, data.data(), data.size());
        EXPECT_EQ(data, expect) << label << " " << n;
      }
    }
    // D_in covers only APCreate's caller nonce.
    const Bytes params = crypto::random(64);
    // For APCreate the input digest covers only the first 32 parameter bytes, not all 64.
    EXPECT_EQ(B(WrappedInputDigest(tcm::TCM_ORD_APCreate, params.data(), params.size())),
              crypto::sm3(cat({be32(0x80BF), Bytes(params.begin(), params.begin() + 32)})));
    const Digest dIn = WrappedInputDigest(tcm::TCM_ORD_Sign, params.data(), params.size());
    EXPECT_EQ(B(dIn), crypto::sm3(cat({be32(tcm::TCM_ORD_Sign), params})));

    // Builds the HMAC from an SM3 digest over fixed fields, the value 123 and dIn, together with
    // BE32(seq).
    CalculateTransportAuth(S, record, 123, dIn);
    EXPECT_EQ(B(record.HMAC),
              crypto::hmacSm3(secret, cat({crypto::sm3(cat({be32(0x80E7), be32(123), B(dIn)})), be32(seq)})));

    const Digest dOut = ReplyDigest(tcm::TCM_ORD_Sign, params.data(), params.size());
    const Bytes answer = crypto::hmacSm3(
        secret, cat({crypto::sm3(cat({be32(0), be32(0x80E7), be32(2), be64(0x0000000500000006ull), be32(99), B(dOut)})),
                     be32(seq)}));
    std::memcpy(record.HMAC, answer.data(), 32);
    // Changing the 99 or the 2 makes the check fail, so both values are covered by the HMAC.
    EXPECT_EQ(VerifyTransportAuth(S, record, 2, 0x0000000500000006ull, 99, dOut), 0u);
    EXPECT_EQ(VerifyTransportAuth(S, record, 2, 0x0000000500000006ull, 98, dOut), tcm::TSP_E_TRANS_AUTHFAIL);
    EXPECT_EQ(VerifyTransportAuth(S, record, 0, 0x0000000500000006ull, 99, dOut), tcm::TSP_E_TRANS_AUTHFAIL);

    CalculateReleaseTransportAuth(S, record);
    EXPECT_EQ(B(record.HMAC), crypto::hmacSm3(secret, cat({crypto::sm3(be32(0x80E8)), be32(seq)})));
  }
}

TEST(TransportMath, SecretRecordOpensWithTheKeysPrivatePart) {
  Bytes priv, pub;
  ASSERT_TRUE(crypto::sm2Generate(priv, pub));
  const Bytes secret = crypto::random(32);
  Bytes sealed;
  ASSERT_EQ(EncryptTransportSecret(pub.data(), pub.size(), S32(secret), sealed), 0u);
  EXPECT_EQ(sealed.size(), 34u + 97u);
  Bytes plain;
  ASSERT_TRUE(crypto::sm2Decrypt(priv, pub, sealed, plain));
  EXPECT_EQ(plain, cat({Bytes{0x00, 0x1D}, secret}));

  Bytes offCurve = pub;
  // Flipping a bit of the last coordinate byte puts the point off the curve.
  offCurve[64] ^= 1;
  Bytes untouched{1, 2, 3};
  EXPECT_EQ(EncryptTransportSecret(offCurve.data(), offCurve.size(), S32(secret), untouched),
            tcm::TSP_E_TRANS_SECRET_ENCRYPT);
  EXPECT_EQ(EncryptTransportSecret(pub.data(), 64, S32(secret), untouched), tcm::TSP_E_TRANS_SECRET_ENCRYPT);
  // Both failures must leave the output exactly as it was.
  EXPECT_EQ(untouched, (Bytes{1, 2, 3}));
}

TEST(TransportMath, WrappedApCreateAnswerIsReadOnlyWhenWellFormed) {
  const Bytes nonce = crypto::random(32), hmac = crypto::random(32);
  // A well-formed answer is 68 bytes: the 32-byte nonce, a BE32 sequence number and the 32-byte
  // HMAC. The auth handle is taken from handles[0].
  const Bytes output = cat({nonce, be32(0x0A0B0C0D), hmac});
  const uint32_t handles[2] = {0x11223344u, 0x55667788u};
  ApCreateReply reply;
  ASSERT_EQ(ParseWrappedApCreateReply(handles, 2, output.data(), output.size(), reply), 0u);
  EXPECT_EQ(reply.authHandle, handles[0]);
  EXPECT_EQ(B(reply.tcmNonce.nonce), nonce);
  EXPECT_EQ(reply.sequence, 0x0A0B0C0Du);
  EXPECT_EQ(B(reply.hmac), hmac);

  struct Case {
    std::string name;
    size_t handleCount;
    size_t outputSize;
  };
  // No handle, 67 or 69 bytes, or an empty answer with a null pointer: each is refused without
  // touching the reply.
  for (const Case& c : std::vector<Case>{{"no handle", 0, 68}, {"short", 1, 67}, {"long", 1, 69}, {"empty", 1, 0}}) {
    SCOPED_TRACE(c.name);
    // The extra trailing byte keeps the 69-byte case inside the buffer.
    Bytes out = cat({output, Bytes{0}});
    ApCreateReply kept;
    kept.sequence = 42;
    EXPECT_EQ(
        ParseWrappedApCreateReply(handles, c.handleCount, c.outputSize ? out.data() : nullptr, c.outputSize, kept),
        tcm::TSP_E_INTERNAL_ERROR);
    // The sequence set before the call survives, so a refused parse writes nothing into the reply.
    EXPECT_EQ(kept.sequence, 42u);
  }
}

}  // namespace
