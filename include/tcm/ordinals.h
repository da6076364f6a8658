// TCM command ordinals sent by the stack.
#pragma once

#include <cstdint>

namespace tcm {

// Ordinals are plain numbers here and fill the third field of the kTcmHeaderSize-byte header (tag,
// paramSize, ordinal). They are listed in ascending order and no two are equal, but the 0x80xx
// ones run from 0x800C to 0x80F2 with gaps, so a table indexed by ordinal needs a range check and
// holes.
constexpr uint32_t TCM_ORD_ChangeAuth = 0x800C;
constexpr uint32_t TCM_ORD_TakeOwnership = 0x800D;
constexpr uint32_t TCM_ORD_ChangeAuthOwner = 0x8010;
constexpr uint32_t TCM_ORD_Extend = 0x8014;
constexpr uint32_t TCM_ORD_PcrRead = 0x8015;
constexpr uint32_t TCM_ORD_Quote = 0x8016;
constexpr uint32_t TCM_ORD_Seal = 0x8017;
constexpr uint32_t TCM_ORD_Unseal = 0x8018;
constexpr uint32_t TCM_ORD_CreateWrapKey = 0x801F;
constexpr uint32_t TCM_ORD_GetPubKey = 0x8021;
constexpr uint32_t TCM_ORD_CertifyKey = 0x8032;
constexpr uint32_t TCM_ORD_CertifyKey2 = 0x8033;
constexpr uint32_t TCM_ORD_Sign = 0x803C;
constexpr uint32_t TCM_ORD_Sealx = 0x803D;
constexpr uint32_t TCM_ORD_Quote2 = 0x803E;
// SetCapability takes the TCM_SET_PERM_FLAGS area with a TCM_PF_* sub-capability from tcm_types.h.
// GetCapability (0x8065) reads with the TCM_CAP_* areas.
constexpr uint32_t TCM_ORD_SetCapability = 0x803F;
constexpr uint32_t TCM_ORD_ResetLockValue = 0x8040;
constexpr uint32_t TCM_ORD_GetRandom = 0x8046;
constexpr uint32_t TCM_ORD_StirRandom = 0x8047;
constexpr uint32_t TCM_ORD_SelfTestFull = 0x8050;
constexpr uint32_t TCM_ORD_ContinueSelfTest = 0x8053;
constexpr uint32_t TCM_ORD_GetTestResult = 0x8054;
constexpr uint32_t TCM_ORD_OwnerClear = 0x805B;
constexpr uint32_t TCM_ORD_DisableOwnerClear = 0x805C;
constexpr uint32_t TCM_ORD_ForceClear = 0x805D;
constexpr uint32_t TCM_ORD_DisableForceClear = 0x805E;
constexpr uint32_t TCM_ORD_GetCapability = 0x8065;
constexpr uint32_t TCM_ORD_OwnerSetDisable = 0x806E;
constexpr uint32_t TCM_ORD_PhysicalEnable = 0x806F;
constexpr uint32_t TCM_ORD_PhysicalDisable = 0x8070;
constexpr uint32_t TCM_ORD_SetOwnerInstall = 0x8071;
constexpr uint32_t TCM_ORD_PhysicalSetDeactivated = 0x8072;
constexpr uint32_t TCM_ORD_SetTempDeactivated = 0x8073;
constexpr uint32_t TCM_ORD_SetOperatorAuth = 0x8074;
constexpr uint32_t TCM_ORD_CreateEndorsementKeyPair = 0x8078;
constexpr uint32_t TCM_ORD_MakeIdentity = 0x8079;
constexpr uint32_t TCM_ORD_ActivateIdentity = 0x807A;
constexpr uint32_t TCM_ORD_ReadPubek = 0x807C;
constexpr uint32_t TCM_ORD_CreateRevocableEndorsementKeyPair = 0x807F;
constexpr uint32_t TCM_ORD_RevokeEndorsementKeyPair = 0x8080;
constexpr uint32_t TCM_ORD_OwnerReadInternalPub = 0x8081;
constexpr uint32_t TCM_ORD_GetAuditDigest = 0x8085;
constexpr uint32_t TCM_ORD_GetAuditDigestSigned = 0x8086;
constexpr uint32_t TCM_ORD_SetOrdinalAuditStatus = 0x808D;
constexpr uint32_t TCM_ORD_SaveState = 0x8098;
// Startup takes one of the TCM_ST_* start-up types of tcm_types.h.
constexpr uint32_t TCM_ORD_Startup = 0x8099;
constexpr uint32_t TCM_ORD_FieldUpgrade = 0x80AA;
constexpr uint32_t TCM_ORD_ReleaseExchangeSession = 0x80AE;
constexpr uint32_t TCM_ORD_CreateKeyExchange = 0x80AF;
constexpr uint32_t TCM_ORD_GetKeyExchange = 0x80B0;
// SaveContext, LoadContext and FlushSpecific are consecutive (0x80B8..0x80BA). FlushSpecific and
// SaveContext name what they act on with the TCM_RT_* resource types of tcm_types.h.
constexpr uint32_t TCM_ORD_SaveContext = 0x80B8;
constexpr uint32_t TCM_ORD_LoadContext = 0x80B9;
constexpr uint32_t TCM_ORD_FlushSpecific = 0x80BA;
constexpr uint32_t TCM_ORD_WrapKey = 0x80BD;
// APCreate opens a session for one of the TCM_ET_* entity types. When its answer fails the HMAC
// check, the service provider closes the session and returns TSP_APCREATE_REPLY_MISMATCH.
constexpr uint32_t TCM_ORD_APCreate = 0x80BF;
constexpr uint32_t TCM_ORD_APTerminate = 0x80C0;
constexpr uint32_t TCM_ORD_CreateMigrationBlob = 0x80C1;
constexpr uint32_t TCM_ORD_ConvertMigrationBlob = 0x80C2;
constexpr uint32_t TCM_ORD_AuthorizeMigrationKey = 0x80C3;
constexpr uint32_t TCM_ORD_SMS4Encrypt = 0x80C5;
constexpr uint32_t TCM_ORD_SMS4Decrypt = 0x80C6;
constexpr uint32_t TCM_ORD_GetEKCredential = 0x80C7;
constexpr uint32_t TCM_ORD_PcrReset = 0x80C8;
constexpr uint32_t TCM_ORD_NV_DefineOrReleaseSpace = 0x80CC;
constexpr uint32_t TCM_ORD_NV_WriteValue = 0x80CD;
constexpr uint32_t TCM_ORD_NV_WriteValueAuth = 0x80CE;
constexpr uint32_t TCM_ORD_NV_ReadValue = 0x80CF;
constexpr uint32_t TCM_ORD_NV_ReadValueAuth = 0x80D0;
constexpr uint32_t TCM_ORD_CreateCounter = 0x80DC;
constexpr uint32_t TCM_ORD_IncrementCounter = 0x80DD;
constexpr uint32_t TCM_ORD_ReadCounter = 0x80DE;
constexpr uint32_t TCM_ORD_ReleaseCounter = 0x80DF;
constexpr uint32_t TCM_ORD_ReleaseCounterOwner = 0x80E0;
// The transport ordinals are consecutive, 0x80E6..0x80E8.
constexpr uint32_t TCM_ORD_EstablishTransport = 0x80E6;
constexpr uint32_t TCM_ORD_ExecuteTransport = 0x80E7;
constexpr uint32_t TCM_ORD_ReleaseTransport = 0x80E8;
constexpr uint32_t TCM_ORD_WriteEKCredential = 0x80E9;
constexpr uint32_t TCM_ORD_SCHUpdate = 0x80EB;
constexpr uint32_t TCM_ORD_ECCDecrypt = 0x80EE;
constexpr uint32_t TCM_ORD_LoadKey = 0x80EF;
constexpr uint32_t TCM_ORD_ReadCurrentTicks = 0x80F1;
constexpr uint32_t TCM_ORD_TickStampBlob = 0x80F2;
// These three also set bit 30 (0x40000000). Masked with 0xFFFF they give 0x000A, 0x80D9 and
// 0x80DA, and no other ordinal here uses those values. PhysicalPresence carries the
// TCM_PHYSICAL_PRESENCE_* bits of tcm_types.h.
constexpr uint32_t TCM_ORD_PhysicalPresence = 0x4000000A;
constexpr uint32_t TCM_ORD_ActivatePEK = 0x400080D9;
constexpr uint32_t TCM_ORD_ActivatePEKCert = 0x400080DA;

}  // namespace tcm
