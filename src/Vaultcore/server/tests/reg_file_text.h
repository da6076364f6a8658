// The registration file as the tests expect it, written out by hand: the declaration, TCSREGISTER,
// KEY and one ITEM per key with its attributes in the writer's sorted order.
#pragma once

#include <cstdint>
#include <string>

#include "tcm/bytes.h"

namespace vctest {

// An SM2 signing key blob: usage 0x10, authDataUsage 1, public key AA BB CC, no private part.
inline const tcm::Bytes& SmallKeyBlob() {
  static const tcm::Bytes blob = {0x00, 0x15, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01,        //
                                  0x00, 0x00, 0x00, 0x0B, 0x00, 0x06, 0x00, 0x05, 0x00, 0x00, 0x00, 0x04,  //
                                  0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,                          //
                                  0x00, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x00, 0x00};
  return blob;
}
inline std::string SmallKeyBlobHex() {
  return "00150000001000000000010000000B0006000500000004000001000000000000000003AABBCC00000000";
}

inline std::string Hex(const tcm::Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

inline const std::string& Declaration() {
  static const std::string d = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n";
  return d;
}
inline std::string EmptyRegistrationFile() { return Declaration() + "<TCSREGISTER>\n<KEY/>\n</TCSREGISTER>\n"; }

inline std::string Item(const std::string& key, const std::string& parent, const std::string& blobHex,
                        const std::string& vendorHex = "") {
  return "<ITEM \nkeyInfo=\"" + blobHex + "\" \nkeyUUID=\"" + key + "\" \nparentKeyUUID=\"" + parent +
         "\" \npersistentStorageType=\"2\" \npersistentStorageTypeParent=\"2\" \nvendorData=\"" + vendorHex + "\"/>\n";
}
inline std::string RegistrationFileWith(const std::string& items) {
  return Declaration() + "<TCSREGISTER>\n<KEY>\n" + items + "</KEY>\n</TCSREGISTER>\n";
}

}  // namespace vctest
