/* A user's day with the C interface: ownership of a fresh chip, a signing key, a signature, sealed
 * data, an NV area, a quote, random numbers and a key registered by UUID and loaded back in a
 * second context. Plain C over Provcall's header; OpenSSL's verdicts come from the harness. */
#include "users_day.h"

#include <stdio.h>
#include <string.h>

#include "provcall/tspi.h"

/* Numbers handed to the interface as plain values. Several share a number (kInitUsagePolicy and
   kInitSeal are both 1, as is kTypePolicy), so which call receives a name matters more than its
   value; kWrongPcrValue is compared with what Tspi_Data_Unseal returns. */
enum {
  kTypePolicy = 1,
  kTypeEncData = 3,
  kTypePcrs = 4,
  kTypeHash = 5,
  kTypeNv = 7,
  kTypeKey = 10,
  kInitUsagePolicy = 1,
  kInitSeal = 1,
  kInitSmk = 0x04000000,
  kInitSigning = 0x11, /* SM2 signing key that asks for authorisation */
  kInitEndorsement = 0x20,
  kHashMode = 0x3000,
  kHashModeSigner = 0x5000, /* the SM2 signer's digest of a user ID and a message */
  kSecretMode = 0x1000, /* the bytes are the authorisation value */
  kUserStorage = 1,
  kSystemStorage = 2,
  kPcr = 12,
  kNvIndex = 0x00011300,
  kNvOwnerReadWrite = 0x00020002,
  kWrongPcrValue = 24 /* the chip's TCM_WRONGPCRVAL */
};

/* PolicyWith always passes 32 bytes, so each secret is a full 32-byte array: here the five letters
   followed by 27 zero bytes, and for dataSecret four letters and 28 zero bytes. */
static BYTE ownerSecret[32] = {'o', 'w', 'n', 'e', 'r'};
static BYTE wellKnown[32]; /* the storage master key and the keys of the day: 32 zero bytes */
static BYTE dataSecret[32] = {'d', 'a', 't', 'a'};
/* Passed by sizeof (16 bytes) both to the signer's hash and to the harness verifier; the two must
   receive the same ID or verification fails. */
static BYTE userId[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
/* kSmkUuid is the parent named when the day's key is registered; kDayKeyUuid must be the same
   value in register, load and unregister. */
static const TSM_UUID kSmkUuid = {0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 1}};
static const TSM_UUID kDayKeyUuid = {0xDA7E0001u, 0x0C0C, 0x4C4C, 0x80, 0x01, {'u', 's', 'e', 'r', 's', 1}};

/* Evaluates `call` once; on a nonzero code it prints the code in hex and returns the step number
   from the enclosing function. Each step function therefore returns 0 or its number, and an early
   return skips any frees later in that function. */
#define STEP(n, what, call)                                                       \
  do {                                                                            \
    TSM_RESULT rc_ = (call);                                                      \
    if (rc_ != 0) {                                                               \
      printf("users_day: step %d (%s) failed: 0x%x\n", (n), (what), (unsigned)rc_); \
      return (n);                                                                 \
    }                                                                             \
  } while (0)

/* Like STEP but for a condition that is not a result code, so nothing but the step's text is
   printed. */
#define CHECK(n, what, cond)                                   \
  do {                                                         \
    if (!(cond)) {                                             \
      printf("users_day: step %d (%s) wrong\n", (n), (what)); \
      return (n);                                              \
    }                                                          \
  } while (0)

/* Stops at the first failing call and returns its code; a policy created before a later failure
   stays in the context. */
static TSM_RESULT PolicyWith(TSM_HCONTEXT ctx, TSM_HOBJECT object, BYTE secret[32]) {
  TSM_HPOLICY policy = 0;
  TSM_RESULT rc = Tspi_Context_CreateObject(ctx, kTypePolicy, kInitUsagePolicy, &policy);
  if (rc == 0) rc = Tspi_Policy_SetSecret(policy, kSecretMode, 32, secret);
  if (rc == 0) rc = Tspi_Policy_AssignToObject(policy, object);
  return rc;
}

/* *key is set as soon as the object exists, even when assigning its policy then fails. */
static TSM_RESULT KeyWith(TSM_HCONTEXT ctx, UINT32 initFlags, BYTE secret[32], TSM_HKEY* key) {
  TSM_RESULT rc = Tspi_Context_CreateObject(ctx, kTypeKey, initFlags, key);
  return rc ? rc : PolicyWith(ctx, *key, secret);
}

/* A hash of `message` under the user ID, signed by `key`; OpenSSL checks it with `pub`. */
static int SignsWhatOpensslVerifies(TSM_HCONTEXT ctx, TSM_HKEY key, const BYTE* pub, UINT32 pubSize) {
  /* sizeof message - 1 drops the terminating NUL, so 17 bytes are hashed and verified, the same
     count on both sides. */
  static BYTE message[] = "a file's contents";
  TSM_HHASH hash = 0;
  UINT32 n = 0;
  BYTE* sig = NULL;
  int good;
  /* Each early failure reports "not verified" (0) and leaves the hash object open. */
  if (Tspi_Context_CreateObject(ctx, kTypeHash, 0, &hash) != 0) return 0;
  if (Tspi_SetAttribUint32(hash, kHashMode, 0, kHashModeSigner) != 0) return 0;
  if (Tspi_Hash_SetUserMessageData(hash, key, sizeof userId, userId, sizeof message - 1, message) != 0) return 0;
  if (Tspi_Hash_Sign(hash, key, &n, &sig) != 0) return 0;
  good = users_day_verify_message(pub, pubSize, userId, sizeof userId, message, sizeof message - 1, sig, n);
  /* Signature memory is freed and the hash closed only once signing has succeeded. */
  Tspi_Context_FreeMemory(ctx, sig);
  Tspi_Context_CloseObject(ctx, hash);
  return good;
}

/* The PCR composite object selecting `index` at its current value. */
static TSM_RESULT PcrsAtCurrentValue(TSM_HCONTEXT ctx, TSM_HTCM tcm, UINT32 index, TSM_HPCRS* pcrs) {
  /* The value read from the chip is written into the composite, so the selection matches the PCR
     as it stands now; `value` is freed whenever the read allocated it, whichever later step fails. */
  UINT32 n = 0;
  BYTE* value = NULL;
  TSM_RESULT rc = Tspi_Context_CreateObject(ctx, kTypePcrs, 0, pcrs);
  if (rc == 0) rc = Tspi_TCM_PcrRead(tcm, index, &n, &value);
  if (rc == 0) rc = Tspi_PcrComposite_SelectPcrIndex(*pcrs, index, 2);
  if (rc == 0) rc = Tspi_PcrComposite_SetPcrValue(*pcrs, index, n, value);
  if (value) Tspi_Context_FreeMemory(ctx, value);
  return rc;
}

static int Ownership(TSM_HCONTEXT ctx, TSM_HTCM tcm, TSM_HKEY* smk) {
  /* Five letters then 27 zero bytes, handed as the external data of the endorsement key request. */
  BYTE nonce[32] = {'f', 'r', 'e', 's', 'h'};
  TSM_VALIDATION v;
  TSM_HKEY ek = 0;
  STEP(1, "owner policy on the TCM object", PolicyWith(ctx, tcm, ownerSecret));
  STEP(1, "storage master key object", KeyWith(ctx, kInitSmk, wellKnown, smk));
  /* A chip fresh from the factory may have no endorsement key yet: the library then creates a
   * revocable one into the key object the variable names, so it names one. */
  STEP(1, "endorsement key object", Tspi_Context_CreateObject(ctx, kTypeKey, kInitEndorsement, &ek));
  /* Zeroed first so the fields the call does not fill stay null; the returned data and validation
     buffers are freed without being checked. */
  memset(&v, 0, sizeof v);
  v.ulExternalDataLength = sizeof nonce;
  v.rgbExternalData = nonce;
  STEP(1, "endorsement public key", Tspi_TCM_GetPubEndorsementKey(tcm, FALSE, &v, &ek));
  Tspi_Context_FreeMemory(ctx, v.rgbData);
  Tspi_Context_FreeMemory(ctx, v.rgbValidationData);
  /* Needs both the owner policy on the TCM object and the storage master key object's policy in
     place, which the steps above set. */
  STEP(1, "take ownership", Tspi_TCM_TakeOwnerShip(tcm, *smk, ek));
  printf("users_day: ownership taken\n");
  return 0;
}

/* *pub is allocated by the library and kept: Quote and RegisteredKey verify against it, and
   users_day frees it at the end. Making the key reports step 2, the signature check step 3. */
static int SigningKey(TSM_HCONTEXT ctx, TSM_HKEY smk, TSM_HKEY* key, BYTE** pub, UINT32* pubSize) {
  STEP(2, "signing key object", KeyWith(ctx, kInitSigning, wellKnown, key));
  STEP(2, "create the key", Tspi_Key_CreateKey(*key, smk, 0));
  STEP(2, "load the key", Tspi_Key_LoadKey(*key, smk));
  /* 0x40 and 16 are the attribute and sub-attribute numbers the C++ tests name kAttribKeyBlob and
     kSubPublicKey. */
  STEP(2, "public key", Tspi_GetAttribData(*key, 0x40, 16, pubSize, pub));
  CHECK(3, "signature verified by OpenSSL", SignsWhatOpensslVerifies(ctx, *key, *pub, *pubSize));
  printf("users_day: signing key made and loaded; its signature verifies with OpenSSL\n");
  return 0;
}

/* Order matters: seal to PCR 12 at its current value, unseal once, extend the PCR, then expect the
   second unseal to fail. sizeof secretData counts the NUL, so 13 bytes are sealed and compared. */
static int SealToPcr(TSM_HCONTEXT ctx, TSM_HTCM tcm, TSM_HKEY smk) {
  static BYTE secretData[] = "the disk key";
  BYTE digest[32];
  TSM_HPCRS pcrs = 0;
  TSM_HENCDATA sealed = 0;
  UINT32 n = 0, extendedSize = 0;
  BYTE *plain = NULL, *extended = NULL;
  STEP(4, "PCR selection", PcrsAtCurrentValue(ctx, tcm, kPcr, &pcrs));
  STEP(4, "sealed-data object", Tspi_Context_CreateObject(ctx, kTypeEncData, kInitSeal, &sealed));
  STEP(4, "its secret", PolicyWith(ctx, sealed, dataSecret));
  STEP(4, "seal", Tspi_Data_Seal(sealed, smk, sizeof secretData, secretData, pcrs));
  STEP(4, "unseal", Tspi_Data_Unseal(sealed, smk, &n, &plain));
  CHECK(4, "unsealed data", n == sizeof secretData && memcmp(plain, secretData, n) == 0);
  Tspi_Context_FreeMemory(ctx, plain);
  users_day_sm3(secretData, sizeof secretData, digest);
  /* The new PCR value is returned in `extended` and freed unread; the extension alone is what
     makes the next unseal fail. */
  STEP(4, "extend the PCR", Tspi_TCM_PcrExtend(tcm, kPcr, sizeof digest, digest, NULL, &extendedSize, &extended));
  Tspi_Context_FreeMemory(ctx, extended);
  /* Reset so the check below sees whether the refused unseal handed back any buffer, not the
     pointer freed above. */
  plain = NULL;
  CHECK(4, "unseal after the PCR moved is refused",
        Tspi_Data_Unseal(sealed, smk, &n, &plain) == kWrongPcrValue && plain == NULL);
  printf("users_day: sealed to PCR %d, unsealed, refused once the PCR moved\n", kPcr);
  return 0;
}

static int NvArea(TSM_HCONTEXT ctx) {
  /* 16 characters and 4 zero bytes; all 20 are written at offset 8, inside the 64-byte area, and n
     asks for the same 20 bytes back. */
  static BYTE text[20] = "kept in the chip";
  TSM_HNVSTORE nv = 0;
  UINT32 n = sizeof text;
  BYTE* back = NULL;
  STEP(5, "NV object", Tspi_Context_CreateObject(ctx, kTypeNv, 0, &nv));
  STEP(5, "NV index", Tspi_SetAttribUint32(nv, 1, 0, kNvIndex));
  STEP(5, "NV permissions", Tspi_SetAttribUint32(nv, 2, 0, kNvOwnerReadWrite));
  STEP(5, "NV size", Tspi_SetAttribUint32(nv, 4, 0, 64));
  STEP(5, "define", Tspi_NV_DefineSpace(nv, 0, 0));
  STEP(5, "write", Tspi_NV_WriteValue(nv, 8, sizeof text, text));
  STEP(5, "read", Tspi_NV_ReadValue(nv, 8, &n, &back));
  CHECK(5, "read back", n == sizeof text && memcmp(back, text, n) == 0);
  Tspi_Context_FreeMemory(ctx, back);
  /* A failure in any step before this one leaves the area defined. */
  STEP(5, "release", Tspi_NV_ReleaseSpace(nv));
  printf("users_day: NV area defined, written, read back, released\n");
  return 0;
}

/* The quote's signature is over SM3("QUOT" || SM3(composite) || SM3(external data)). */
static int Quote(TSM_HCONTEXT ctx, TSM_HTCM tcm, TSM_HKEY key, const BYTE* pub, UINT32 pubSize) {
  BYTE external[20] = {'n', 'o', 'n', 'c', 'e'};
  /* 68 bytes: "QUOT" at 0–3, SM3 of the returned composite at 4–35, SM3 of the external data at
     36–67; e, the SM3 of all 68, is what the signature is checked against. */
  BYTE signedPart[4 + 32 + 32] = {'Q', 'U', 'O', 'T'}, e[32];
  TSM_HPCRS pcrs = 0;
  TSM_VALIDATION v;
  int good;
  STEP(6, "PCR selection", PcrsAtCurrentValue(ctx, tcm, 10, &pcrs));
  memset(&v, 0, sizeof v);
  v.ulExternalDataLength = sizeof external;
  v.rgbExternalData = external;
  STEP(6, "quote", Tspi_TCM_Quote(tcm, key, pcrs, &v));
  users_day_sm3(v.rgbData, v.ulDataLength, signedPart + 4);
  users_day_sm3(external, sizeof external, signedPart + 36);
  users_day_sm3(signedPart, sizeof signedPart, e);
  /* The verdict is taken before the buffers are freed and checked after, so both buffers are
     released even when verification fails. */
  good = users_day_verify_digest(pub, pubSize, e, v.rgbValidationData, v.ulValidationDataLength);
  Tspi_Context_FreeMemory(ctx, v.rgbData);
  Tspi_Context_FreeMemory(ctx, v.rgbValidationData);
  CHECK(6, "quote verified by OpenSSL", good);
  printf("users_day: quote of PCR 10 verifies with OpenSSL\n");
  return 0;
}

static int RandomBytes(TSM_HCONTEXT ctx, TSM_HTCM tcm) {
  BYTE *a = NULL, *b = NULL;
  int differ;
  /* If this second draw fails, the first buffer is not freed. */
  STEP(7, "random", Tspi_TCM_GetRandom(tcm, 32, &a));
  STEP(7, "random again", Tspi_TCM_GetRandom(tcm, 32, &b));
  differ = memcmp(a, b, 32) != 0;
  Tspi_Context_FreeMemory(ctx, a);
  Tspi_Context_FreeMemory(ctx, b);
  CHECK(7, "two draws differ", differ);
  printf("users_day: random bytes\n");
  return 0;
}

/* The key registered in the user's file under the storage master key, loaded back by its UUID in
 * a second context (whose default secret is the well-known one) and used there. */
static int RegisteredKey(TSM_HCONTEXT ctx, TSM_HKEY key, const BYTE* pub, UINT32 pubSize) {
  TSM_HCONTEXT second = 0;
  TSM_HPOLICY defaults = 0;
  TSM_HKEY loaded = 0, gone = 0;
  STEP(8, "register", Tspi_Context_RegisterKey(ctx, key, kUserStorage, kDayKeyUuid, kSystemStorage, kSmkUuid));
  STEP(8, "second context", Tspi_Context_Create(&second));
  STEP(8, "connect it", Tspi_Context_Connect(second, NULL));
  STEP(8, "its default policy", Tspi_Context_GetDefaultPolicy(second, &defaults));
  STEP(8, "its default secret", Tspi_Policy_SetSecret(defaults, kSecretMode, 32, wellKnown));
  STEP(8, "load by UUID", Tspi_Context_LoadKeyByUUID(second, kUserStorage, kDayKeyUuid, &loaded));
  CHECK(8, "the loaded key signs", SignsWhatOpensslVerifies(second, loaded, pub, pubSize));
  STEP(8, "unload it", Tspi_Key_UnLoadKey(loaded));
  STEP(8, "unregister", Tspi_Context_UnregisterKey(second, kUserStorage, kDayKeyUuid, &gone));
  STEP(8, "close the second context", Tspi_Context_Close(second));
  printf("users_day: key registered by UUID, loaded in a second context, signed there, unregistered\n");
  return 0;
}

/* Steps 1 to 8 run in order, each only if all before it returned 0; the result is 0 or the first
   failing step number. Closing the context is step 9, and its failure returns 9 in place of any
   earlier result. */
int users_day(void) {
  TSM_HCONTEXT ctx = 0;
  TSM_HTCM tcm = 0;
  TSM_HKEY smk = 0, key = 0;
  BYTE* pub = NULL;
  UINT32 pubSize = 0;
  int failed;
  STEP(1, "create a context", Tspi_Context_Create(&ctx));
  STEP(1, "connect", Tspi_Context_Connect(ctx, NULL));
  STEP(1, "TCM object", Tspi_Context_GetTCMObject(ctx, &tcm));
  failed = Ownership(ctx, tcm, &smk);
  if (!failed) failed = SigningKey(ctx, smk, &key, &pub, &pubSize);
  if (!failed) failed = SealToPcr(ctx, tcm, smk);
  if (!failed) failed = NvArea(ctx);
  if (!failed) failed = Quote(ctx, tcm, key, pub, pubSize);
  if (!failed) failed = RandomBytes(ctx, tcm);
  if (!failed) failed = RegisteredKey(ctx, key, pub, pubSize);
  if (pub) Tspi_Context_FreeMemory(ctx, pub);
  /* Unloads the key loaded in SigningKey; the handle unloaded in RegisteredKey belongs to the
     second context. */
  if (key) Tspi_Key_UnLoadKey(key);
  STEP(9, "close the context", Tspi_Context_Close(ctx));
  return failed;
}
