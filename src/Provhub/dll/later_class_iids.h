// Interface identifiers of provider classes whose interfaces are not declared in Provhub.idl
// yet. AssignToObject asks an object for them to learn which kind of holder it is. Each moves
// into the IDL (and its IID_ constant into the generated files) when its class is built.
#pragma once

#include <windows.h>

namespace provhub {

// TCM object: ITCPATcm
inline constexpr IID kIID_ITCPATcm = {0x80B08CC4, 0xD2CC, 0x48A6, {0x8F, 0x8F, 0xC0, 0x1E, 0x13, 0x0D, 0x3F, 0xA3}};
// Key object: ITCPAKey
inline constexpr IID kIID_ITCPAKey = {0x98DA9022, 0x0976, 0x45D3, {0xAE, 0x21, 0x25, 0x30, 0x9F, 0x76, 0x70, 0x82}};
// Encrypted-data object: ITCPAEncData
inline constexpr IID kIID_ITCPAEncData = {0x9643D7CE, 0xE136, 0x4414, {0x88, 0x65, 0x34, 0xC7, 0x84, 0x3A, 0xF2, 0x93}};
// Non-volatile area: ITCPANonVolatileStorage
inline constexpr IID kIID_ITCPANonVolatileStorage = {
    0x4E1C1908, 0x3EEE, 0x4165, {0x86, 0x5A, 0x96, 0x71, 0x52, 0x24, 0xA9, 0x13}};
// The policy holders' own interface for their policies: ITCPAAuth (GetPolicyObject, ChangeAuth)
inline constexpr IID kIID_ITCPAAuth = {0x816E0715, 0x5C39, 0x4CBE, {0x98, 0x2D, 0x77, 0x86, 0x6D, 0x2C, 0x6B, 0x93}};

}  // namespace provhub
