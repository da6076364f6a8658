// Class and interface identifiers of provider classes that are not built yet. AssignToObject asks
// an object for the interfaces to learn which kind of holder it is; the context creates the
// classes by their class ids (until a class is built its creation fails and the context answers
// TSP_E_INTERNAL_ERROR). Each moves into the IDL (and its CLSID_/IID_ constant into the generated
// files) when its class is built.
#pragma once

#include <windows.h>

namespace provhub {

// Encrypted-data object: ITCPAEncData
inline constexpr IID kIID_ITCPAEncData = {0x9643D7CE, 0xE136, 0x4414, {0x88, 0x65, 0x34, 0xC7, 0x84, 0x3A, 0xF2, 0x93}};
// Key-exchange object: ITCPAExchangeKey
inline constexpr IID kIID_ITCPAExchangeKey = {
    0x59B77F59, 0x9C27, 0x4632, {0xB9, 0x29, 0x82, 0xE7, 0x57, 0x3C, 0x3E, 0x6D}};

// The classes
inline constexpr CLSID kCLSID_TCPAEncData = {
    0x1A937F4C, 0x1B73, 0x498D, {0x94, 0x01, 0x12, 0xE9, 0x72, 0xDD, 0x27, 0x3F}};
inline constexpr CLSID kCLSID_TCPAExchangeKey = {
    0xBAAFE0A1, 0xF300, 0x4581, {0xB8, 0xBE, 0xB2, 0x0A, 0xE5, 0x56, 0x41, 0x58}};

}  // namespace provhub
