// Class and interface identifiers of provider classes that are not built yet. AssignToObject asks
// an object for the interfaces to learn which kind of holder it is; the context creates the
// classes by their class ids (until a class is built its creation fails and the context answers
// TSP_E_INTERNAL_ERROR). Each moves into the IDL (and its CLSID_/IID_ constant into the generated
// files) when its class is built.
#pragma once

#include <windows.h>

namespace provhub {

// Key-exchange object: ITCPAExchangeKey
inline constexpr IID kIID_ITCPAExchangeKey = {
    0x59B77F59, 0x9C27, 0x4632, {0xB9, 0x29, 0x82, 0xE7, 0x57, 0x3C, 0x3E, 0x6D}};

// The classes
inline constexpr CLSID kCLSID_TCPAExchangeKey = {
    0xBAAFE0A1, 0xF300, 0x4581, {0xB8, 0xBE, 0xB2, 0x0A, 0xE5, 0x56, 0x41, 0x58}};

}  // namespace provhub
