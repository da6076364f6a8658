// Constants of the TCM command interface shared by the whole stack: tags, chip return codes,
// entity types, capability areas and properties, key usages, structure tags and fixed handles.
#pragma once

#include <cstdint>

namespace tcm {

// ---- command and answer tags --------------------------------------------------------------------
constexpr uint16_t TCM_TAG_RQU_COMMAND = 0x00C1;        // no session trailer
// Each answer tag equals its request tag plus 3: 0x00C1 pairs with 0x00C4, 0x00C2 with 0x00C5, and
// 0x00C3 with 0x00C6. Both carry the same number of sessions.
constexpr uint16_t TCM_TAG_RQU_AUTH1_COMMAND = 0x00C2;  // one session trailer
constexpr uint16_t TCM_TAG_RQU_AUTH2_COMMAND = 0x00C3;  // two session trailers
constexpr uint16_t TCM_TAG_RSP_COMMAND = 0x00C4;
constexpr uint16_t TCM_TAG_RSP_AUTH1_COMMAND = 0x00C5;
constexpr uint16_t TCM_TAG_RSP_AUTH2_COMMAND = 0x00C6;

// Sizes add up per session. An AUTH1 command with 20 parameter bytes has paramSize 10 + 20 + 36 =
// 66, and an AUTH2 one has 10 + 20 + 72 = 102. An AUTH1 answer with 8 result bytes is 10 + 8 + 32
// = 50.
constexpr uint32_t kTcmHeaderSize = 10;      // tag, paramSize, ordinal / return code
// 36 is a 4-byte session handle plus a 32-byte HMAC, the same HMAC size as TCM_AUTH.HMAC in
// records.h.
constexpr uint32_t kTcmRequestTrailer = 36;  // session handle + HMAC
// The answer trailer carries no handle, so each session adds 4 bytes fewer than on the request.
constexpr uint32_t kTcmAnswerTrailer = 32;   // HMAC
// Under this limit an AUTH2 command keeps at most 2048 - 10 - 72 = 1966 parameter bytes.
constexpr uint32_t kTcmMaxCommand = 2048;    // the driver refuses longer commands

// ---- chip return codes ----------------------------------------------------------------------------
constexpr uint32_t TCM_SUCCESS = 0;
// Apart from TCM_SUCCESS, which shares 0 with every layer's success, no chip code equals a code of
// result_codes.h. Those layer codes start at 0x1002, or are 322. The numbering has gaps (26, 27,
// 39, 41 and more), so treat these codes as a set, not a dense range.
constexpr uint32_t TCM_AUTHFAIL = 1;
constexpr uint32_t TCM_BADINDEX = 2;
constexpr uint32_t TCM_BAD_PARAMETER = 3;
constexpr uint32_t TCM_AUDITFAILURE = 4;
constexpr uint32_t TCM_CLEAR_DISABLED = 5;
constexpr uint32_t TCM_DEACTIVATED = 6;
constexpr uint32_t TCM_DISABLED = 7;
constexpr uint32_t TCM_DISABLED_CMD = 8;
constexpr uint32_t TCM_FAIL = 9;
constexpr uint32_t TCM_BAD_ORDINAL = 10;
constexpr uint32_t TCM_INSTALL_DISABLED = 11;
constexpr uint32_t TCM_INVALID_KEYHANDLE = 12;
constexpr uint32_t TCM_KEYNOTFOUND = 13;
constexpr uint32_t TCM_INAPPROPRIATE_ENC = 14;
constexpr uint32_t TCM_MIGRATEFAIL = 15;
constexpr uint32_t TCM_INVALID_PCR_INFO = 16;
constexpr uint32_t TCM_NOSPACE = 17;
constexpr uint32_t TCM_NOSMK = 18;
constexpr uint32_t TCM_NOTSEALED_BLOB = 19;
constexpr uint32_t TCM_OWNER_SET = 20;
constexpr uint32_t TCM_RESOURCES = 21;
constexpr uint32_t TCM_SHORTRANDOM = 22;
constexpr uint32_t TCM_SIZE = 23;
constexpr uint32_t TCM_WRONGPCRVAL = 24;
constexpr uint32_t TCM_BAD_PARAM_SIZE = 25;
constexpr uint32_t TCM_FAILEDSELFTEST = 28;
constexpr uint32_t TCM_AUTH2FAIL = 29;
constexpr uint32_t TCM_BADTAG = 30;
constexpr uint32_t TCM_IOERROR = 31;
constexpr uint32_t TCM_ENCRYPT_ERROR = 32;
constexpr uint32_t TCM_DECRYPT_ERROR = 33;
constexpr uint32_t TCM_INVALID_AUTHHANDLE = 34;
constexpr uint32_t TCM_NO_ENDORSEMENT = 35;
constexpr uint32_t TCM_INVALID_KEYUSAGE = 36;
constexpr uint32_t TCM_WRONG_ENTITYTYPE = 37;
constexpr uint32_t TCM_INVALID_POSTINIT = 38;
constexpr uint32_t TCM_BAD_KEY_PROPERTY = 40;
constexpr uint32_t TCM_BAD_SCHEME = 42;
constexpr uint32_t TCM_BAD_DATASIZE = 43;
constexpr uint32_t TCM_BAD_MODE = 44;
constexpr uint32_t TCM_BAD_PRESENCE = 45;
constexpr uint32_t TCM_NO_WRAP_TRANSPORT = 47;
constexpr uint32_t TCM_NOTRESETABLE = 50;
constexpr uint32_t TCM_NOTLOCAL = 51;
constexpr uint32_t TCM_BAD_TYPE = 52;
constexpr uint32_t TCM_INVALID_RESOURCE = 53;
constexpr uint32_t TCM_NO_NV_PERMISSION = 56;
constexpr uint32_t TCM_AUTH_CONFLICT = 59;
constexpr uint32_t TCM_BAD_LOCALITY = 61;
constexpr uint32_t TCM_BAD_COUNTER = 69;
constexpr uint32_t TCM_NOOPERATOR = 73;
constexpr uint32_t TCM_BAD_HANDLE = 88;
constexpr uint32_t TCM_BADCONTEXT = 90;
constexpr uint32_t TCM_PERMANENTEK = 97;
constexpr uint32_t TCM_BAD_SIGNATURE = 98;

// ---- entity types of APCreate -------------------------------------------------------------------------
constexpr uint16_t TCM_ET_KEYHANDLE = 1;
constexpr uint16_t TCM_ET_OWNER = 2;
constexpr uint16_t TCM_ET_DATA = 3;
constexpr uint16_t TCM_ET_SMK = 4;
constexpr uint16_t TCM_ET_KEY = 5;
constexpr uint16_t TCM_ET_NONE = 18;

// ---- fixed handles (values as numbers; on the wire big-endian) ---------------------------------------
constexpr uint32_t TCM_KH_SMK = 0x40000000;
constexpr uint32_t TCM_KH_OWNER = 0x40000001;
constexpr uint32_t TCM_KH_TRANSPORT = 0x40000003;
constexpr uint32_t TCM_KH_EK = 0x40000006;

// ---- resource types (FlushSpecific, SaveContext, handle capability) --------------------------------
constexpr uint32_t TCM_RT_KEY = 1;
constexpr uint32_t TCM_RT_AUTH = 2;
constexpr uint32_t TCM_RT_TRANS = 4;
constexpr uint32_t TCM_RT_COUNTER = 6;

// ---- start-up types --------------------------------------------------------------------------------------
constexpr uint16_t TCM_ST_CLEAR = 1;
constexpr uint16_t TCM_ST_STATE = 2;
constexpr uint16_t TCM_ST_DEACTIVATED = 3;

// ---- capability areas and properties -------------------------------------------------------------------
constexpr uint32_t TCM_CAP_ORD = 1;
constexpr uint32_t TCM_CAP_ALG = 2;
constexpr uint32_t TCM_CAP_FLAG = 4;
constexpr uint32_t TCM_CAP_PROPERTY = 5;
constexpr uint32_t TCM_CAP_VERSION = 6;
constexpr uint32_t TCM_CAP_KEY_HANDLE = 7;
constexpr uint32_t TCM_CAP_CHECK_LOADED = 9;
constexpr uint32_t TCM_CAP_MFR = 13;
constexpr uint32_t TCM_CAP_NV_LIST = 16;
constexpr uint32_t TCM_CAP_NV_INDEX = 17;
constexpr uint32_t TCM_CAP_HANDLE = 20;
constexpr uint32_t TCM_CAP_TRANS_ALG = 21;
constexpr uint32_t TCM_CAP_SELECT_SIZE = 23;
constexpr uint32_t TCM_CAP_VERSION_VAL = 26;

// These sub-capability values all sit above 0x100, apart from the area numbers 1..26 above.
constexpr uint32_t TCM_CAP_FLAG_PERMANENT = 0x108;
constexpr uint32_t TCM_CAP_FLAG_VOLATILE = 0x109;

constexpr uint32_t TCM_CAP_PROP_PCR = 0x101;
constexpr uint32_t TCM_CAP_PROP_DIR = 0x102;
constexpr uint32_t TCM_CAP_PROP_MANUFACTURER = 0x103;
constexpr uint32_t TCM_CAP_PROP_KEYS = 0x104;
constexpr uint32_t TCM_CAP_PROP_MIN_COUNTER = 0x107;
constexpr uint32_t TCM_CAP_PROP_AUTHSESS = 0x10A;
constexpr uint32_t TCM_CAP_PROP_TRANSESS = 0x10B;
constexpr uint32_t TCM_CAP_PROP_COUNTERS = 0x10C;
constexpr uint32_t TCM_CAP_PROP_MAX_AUTHSESS = 0x10D;
constexpr uint32_t TCM_CAP_PROP_MAX_TRANSESS = 0x10E;
constexpr uint32_t TCM_CAP_PROP_MAX_COUNTERS = 0x10F;
constexpr uint32_t TCM_CAP_PROP_MAX_KEYS = 0x110;
constexpr uint32_t TCM_CAP_PROP_OWNER = 0x111;
constexpr uint32_t TCM_CAP_PROP_CONTEXT = 0x112;
constexpr uint32_t TCM_CAP_PROP_MAX_CONTEXT = 0x113;
constexpr uint32_t TCM_CAP_PROP_TIS_TIMEOUT = 0x115;
constexpr uint32_t TCM_CAP_PROP_STARTUP_EFFECT = 0x116;
constexpr uint32_t TCM_CAP_PROP_CONTEXT_DIST = 0x11B;
constexpr uint32_t TCM_CAP_PROP_SESSIONS = 0x11D;
constexpr uint32_t TCM_CAP_PROP_MAX_SESSIONS = 0x11E;
constexpr uint32_t TCM_CAP_PROP_DURATION = 0x120;
constexpr uint32_t TCM_CAP_PROP_ACTIVE_COUNTER = 0x122;
constexpr uint32_t TCM_CAP_PROP_MAX_NV_AVAILABLE = 0x123;
constexpr uint32_t TCM_CAP_PROP_INPUT_BUFFER = 0x124;

// Permanent flags, numbered as SetCapability area 1 sub-capabilities (byte n + 1 of the 17-byte
// answer to the permanent-flag capability).
constexpr uint32_t TCM_SET_PERM_FLAGS = 1;
// Sub-capability n sits at answer byte n + 1. TCM_PF_OWNERSHIP (2) is byte 3, and the last flag
// (15) is byte 16, the final byte of 17.
constexpr uint8_t TCM_PF_DISABLE = 1;
constexpr uint8_t TCM_PF_OWNERSHIP = 2;
constexpr uint8_t TCM_PF_DEACTIVATED = 3;
constexpr uint8_t TCM_PF_READPUBEK = 4;
constexpr uint8_t TCM_PF_DISABLEOWNERCLEAR = 5;
constexpr uint8_t TCM_PF_ALLOWMAINTENANCE = 6;
constexpr uint8_t TCM_PF_PHYSICALPRESENCELIFETIMELOCK = 7;
constexpr uint8_t TCM_PF_PHYSICALPRESENCEHWENABLE = 8;
constexpr uint8_t TCM_PF_PHYSICALPRESENCECMDENABLE = 9;
constexpr uint8_t TCM_PF_CEKPUSED = 10;
constexpr uint8_t TCM_PF_TCMPOST = 11;
constexpr uint8_t TCM_PF_TCMPOSTLOCK = 12;
constexpr uint8_t TCM_PF_FIPS = 13;
constexpr uint8_t TCM_PF_OPERATOR = 14;
constexpr uint8_t TCM_PF_ENABLEREVOKEEK = 15;
// Flags are numbered 1..kTcmPermanentFlagCount with no zero, so a loop over them runs to the count
// inclusive. 17 - 15 leaves 2 bytes before the first flag.
constexpr uint8_t kTcmPermanentFlagCount = 15;

// Volatile flags (bytes 2.. of the 7-byte answer to the volatile-flag capability).
constexpr uint8_t TCM_SF_DEACTIVATED = 1;
constexpr uint8_t TCM_SF_DISABLEFORCECLEAR = 2;
constexpr uint8_t TCM_SF_PHYSICALPRESENCE = 3;
constexpr uint8_t TCM_SF_PHYSICALPRESENCELOCK = 4;
constexpr uint8_t TCM_SF_GLOBALLOCK = 5;
// Flag n sits at answer byte n + 1. TCM_SF_PHYSICALPRESENCE (3) is byte 4, and the fifth flag is
// byte 6, the last of 7.
constexpr uint8_t kTcmVolatileFlagCount = 5;

// PhysicalPresence bits
constexpr uint16_t TCM_PHYSICAL_PRESENCE_LIFETIME_LOCK = 0x0080;
// Each value is a single bit distinct from the others, so they combine with OR. For example,
// CMD_ENABLE | PRESENT is 0x0028.
constexpr uint16_t TCM_PHYSICAL_PRESENCE_HW_ENABLE = 0x0040;
constexpr uint16_t TCM_PHYSICAL_PRESENCE_CMD_ENABLE = 0x0020;
constexpr uint16_t TCM_PHYSICAL_PRESENCE_HW_DISABLE = 0x0200;
constexpr uint16_t TCM_PHYSICAL_PRESENCE_CMD_DISABLE = 0x0100;
constexpr uint16_t TCM_PHYSICAL_PRESENCE_NOTPRESENT = 0x0010;
constexpr uint16_t TCM_PHYSICAL_PRESENCE_PRESENT = 0x0008;
constexpr uint16_t TCM_PHYSICAL_PRESENCE_LOCK = 0x0004;

// ---- keys ----------------------------------------------------------------------------------------
constexpr uint16_t TCM_TAG_KEY = 0x0015;
constexpr uint16_t TCM_KEY_SIGNING = 0x10;
constexpr uint16_t TCM_KEY_STORAGE = 0x11;
constexpr uint16_t TCM_KEY_IDENTITY = 0x12;
constexpr uint16_t TCM_KEY_BIND = 0x14;
constexpr uint16_t TCM_SMS4KEY_STORAGE = 0x18;
constexpr uint16_t TCM_SMS4KEY_BIND = 0x19;
constexpr uint32_t TCM_ALG_SM2 = 11;
constexpr uint32_t TCM_ALG_SMS4 = 12;
constexpr uint16_t TCM_ES_SM2 = 6;
constexpr uint16_t TCM_ES_SMS4_CBC = 8;
constexpr uint16_t TCM_SS_SM2 = 5;
constexpr uint16_t TCM_SS_NONE = 1;
// These are bits, so a key that is both migratable and volatile has flags 0x6.
constexpr uint32_t TCM_KEY_FLAG_MIGRATABLE = 0x2;
constexpr uint32_t TCM_KEY_FLAG_VOLATILE = 0x4;
constexpr uint16_t TCM_MS_MIGRATE = 1;  // the migration scheme the stack uses
// These are single bytes, and TCM_AUTH_PRIV_USE_ONLY is 0x11, not 2, so the three values are not a
// counting sequence.
constexpr uint8_t TCM_AUTH_NEVER = 0;
constexpr uint8_t TCM_AUTH_ALWAYS = 1;
constexpr uint8_t TCM_AUTH_PRIV_USE_ONLY = 0x11;

// ---- other structure tags --------------------------------------------------------------------------------
constexpr uint16_t TCM_TAG_PCR_INFO = 0x0006;
constexpr uint16_t TCM_TAG_STORED_DATA = 0x0016;
constexpr uint16_t TCM_TAG_NV_ATTRIBUTES = 0x0017;
constexpr uint16_t TCM_TAG_NV_DATA_PUBLIC = 0x0018;
constexpr uint16_t TCM_TAG_PERMANENT_FLAGS = 0x001F;
constexpr uint16_t TCM_TAG_STCLEAR_FLAGS = 0x0020;
constexpr uint16_t TCM_TAG_TRANSPORT_AUTH = 0x001D;
constexpr uint16_t TCM_TAG_TRANSPORT_PUBLIC = 0x001E;
constexpr uint16_t TCM_TAG_COUNTER_VALUE = 0x000E;
constexpr uint16_t TCM_TAG_CURRENT_TICKS = 0x0014;
constexpr uint16_t TCM_TAG_CONTEXTBLOB = 0x0001;

constexpr uint32_t TCM_TRANSPORT_ENCRYPT = 0x1;
// With 24 registers, PCR indices run from 0 to 23.
constexpr uint32_t TCM_NUM_PCR = 24;
// 97 = 1 (the 04 byte) + 32 (x1) + 32 (y1) + 32 (C3). C2 is as long as the plaintext, so 16
// plaintext bytes give a 113-byte ciphertext.
constexpr uint32_t TCM_SM2_CIPHER_OVERHEAD = 97;  // 04 || x1 || y1 || C2 || C3

// NV attribute bits enforced by the chip (anything else is stored as given).
constexpr uint32_t TCM_NV_PER_OWNERWRITE = 0x00000002;
// These bits combine with OR. For example, owner-write plus auth-read is 0x00040002.
constexpr uint32_t TCM_NV_PER_AUTHWRITE = 0x00000004;
constexpr uint32_t TCM_NV_PER_OWNERREAD = 0x00020000;
constexpr uint32_t TCM_NV_PER_AUTHREAD = 0x00040000;

}  // namespace tcm
