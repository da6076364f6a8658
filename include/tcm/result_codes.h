// Result codes of the stack's own layers. Chip return codes are in tcm_types.h; they pass
// through every layer unchanged.
#pragma once

#include <cstdint>

namespace tcm {

// ---- device driver library (0x1000 + code) ----------------------------------------------------
constexpr uint32_t TDDL_SUCCESS = 0;
constexpr uint32_t TDDL_E_FAIL = 0x1002;
constexpr uint32_t TDDL_E_ALREADY_OPENED = 0x1081;
constexpr uint32_t TDDL_E_ALREADY_CLOSED = 0x1082;
constexpr uint32_t TDDL_E_INSUFFICIENT_BUFFER = 0x1083;
constexpr uint32_t TDDL_E_COMMAND_COMPLETED = 0x1084;
constexpr uint32_t TDDL_E_BADTAG = 0x1088;
constexpr uint32_t TDDL_E_COMPONENT_NOT_FOUND = 0x1089;

// ---- core service (0x2000 + code) -------------------------------------------------------------
constexpr uint32_t TCS_SUCCESS = 0;
constexpr uint32_t TCS_E_FAIL = 0x2002;
constexpr uint32_t TCS_E_BAD_PARAMETER = 0x2003;
constexpr uint32_t TCS_E_INTERNAL_ERROR = 0x2004;
constexpr uint32_t TCS_E_OUTOFMEMORY = 0x2005;
constexpr uint32_t TCS_E_NOTIMPL = 0x2006;
// Also returned for an answer whose sizes do not add up (a paramSize below the header, beyond
// what was received, or too small for the results and session HMACs the command expects).
constexpr uint32_t TCS_E_COMM_FAILURE = 0x2011;
constexpr uint32_t TCS_E_PS_KEY_NOTFOUND = 0x2020;
constexpr uint32_t TCS_E_PS_KEY_EXISTS = 0x2021;
constexpr uint32_t TCS_E_PS_BAD_KEY_STATE = 0x2022;
constexpr uint32_t TCS_E_INVALID_KEY_HANDLE = 0x20C2;
constexpr uint32_t TCS_E_KM_LOADFAILED = 0x20CA;
constexpr uint32_t TCS_E_KEY_CONTEXT_RELOAD = 0x20CC;
constexpr uint32_t TCS_E_INVALID_SUBCAP = 0x210A;

// ---- service provider (0x3000 + code) ---------------------------------------------------------
constexpr uint32_t TSP_SUCCESS = 0;
constexpr uint32_t TSP_E_FAIL = 0x3002;
constexpr uint32_t TSP_E_BAD_PARAMETER = 0x3003;
constexpr uint32_t TSP_E_INTERNAL_ERROR = 0x3004;
constexpr uint32_t TSP_E_OUTOFMEMORY = 0x3005;
constexpr uint32_t TSP_E_NOTIMPL = 0x3006;
constexpr uint32_t TSP_E_NV_RANGE = 0x3011;
constexpr uint32_t TSP_E_UNSUPPORTED_VALUE = 0x3014;
constexpr uint32_t TSP_E_PS_KEY_NOTFOUND = 0x3020;
constexpr uint32_t TSP_E_PS_KEY_EXISTS = 0x3021;
constexpr uint32_t TSP_E_PS_BAD_KEY_STATE = 0x3022;
constexpr uint32_t TSP_E_INVALID_OBJECT_TYPE = 0x3101;
constexpr uint32_t TSP_E_NO_CONNECTION = 0x3102;
constexpr uint32_t TSP_E_CONNECTION_BROKEN = 0x3104;
constexpr uint32_t TSP_E_HASH_INVALID_ALG = 0x3105;
constexpr uint32_t TSP_E_HASH_INVALID_LENGTH = 0x3106;
constexpr uint32_t TSP_E_HASH_NO_DATA = 0x3107;
constexpr uint32_t TSP_E_INVALID_ATTRIB_FLAG = 0x3109;
constexpr uint32_t TSP_E_INVALID_ATTRIB_SUBFLAG = 0x310A;
constexpr uint32_t TSP_E_INVALID_ATTRIB_DATA = 0x310B;
constexpr uint32_t TSP_E_INVALID_OBJECT_INITFLAG = 0x310C;
constexpr uint32_t TSP_E_KEY_NOT_LOADED = 0x310E;
constexpr uint32_t TSP_E_AUTH_REQUIRED = 0x3111;
constexpr uint32_t TSP_E_AUTH_FAIL = 0x3113;
constexpr uint32_t TSP_E_NO_POLICY = 0x3115;
constexpr uint32_t TSP_E_POLICY_NO_SECRET = 0x3116;
constexpr uint32_t TSP_E_INVALID_OBJ_ACCESS = 0x3117;
constexpr uint32_t TSP_E_INVALID_ENCSCHEME = 0x3118;
constexpr uint32_t TSP_E_SIGNATURE_INVALID = 0x3119;
constexpr uint32_t TSP_E_ENC_INVALID_LENGTH = 0x3120;
constexpr uint32_t TSP_E_ENC_NO_DATA = 0x3121;
constexpr uint32_t TSP_E_ENC_INVALID_TYPE = 0x3122;
constexpr uint32_t TSP_E_INVALID_KEYUSAGE = 0x3123;
constexpr uint32_t TSP_E_INVALID_HANDLE = 0x3126;
constexpr uint32_t TSP_E_INVALID_BLOB = 0x3127;
constexpr uint32_t TSP_E_NV_AREA_EXIST = 0x313B;
constexpr uint32_t TSP_E_TRANS_AUTHFAIL = 0x313D;
constexpr uint32_t TSP_E_TRANS_NO_PUBKEY = 0x3141;
constexpr uint32_t TSP_E_TRANS_SECRET_ENCRYPT = 0x3143;
constexpr uint32_t TSP_E_EXCHANGE_SESSION_EXISTS = 0x3145;
constexpr uint32_t TSP_E_NO_EXCHANGE_SESSION = 0x3146;
constexpr uint32_t TSP_E_EXCHANGE_DONE = 0x3147;

// ---- service provider: results without the 0x3000 layer ---------------------------------------
// Opening an AP session whose APCreate answer fails its HMAC check (the session is closed first).
constexpr uint32_t TSP_APCREATE_REPLY_MISMATCH = 322;

}  // namespace tcm
