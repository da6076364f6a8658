// Known-answer values shared by the portable tests (which run on Windows too) and the native
// tests, which check every value here against OpenSSL before trusting it.
#pragma once

#include <string>

#include "tcm/bytes.h"

namespace alg_vectors {

inline tcm::Bytes hex(const std::string& s) {
  tcm::Bytes b;
  tcm::fromHex(s, b, true);
  return b;
}

// Published SM3 values.
constexpr const char* kSm3Empty = "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b";
constexpr const char* kSm3Abc = "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0";
constexpr const char* kSm3Abcd16 = "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732";

// HMAC-SM3 and the KDF, computed with OpenSSL (checked again by the native tests).
constexpr const char* kHmacFoxKey = "key";
constexpr const char* kHmacFoxMessage = "The quick brown fox jumps over the lazy dog";
constexpr const char* kHmacFox = "bd4a34077888162b210645b8ebf74b9af357303789357a27c7fc457244ebd398";
// key = 00 01 .. 4f (80 bytes, longer than a block), message "abc"
constexpr const char* kHmacLongKeyAbc = "a93176dc439773b961b08b5b81ee283e245e5661130ed33e44c822f3c491ecce";
// Z = 00 01 .. 3f, 50 bytes of output
constexpr const char* kKdf50 =
    "c3e5cfe48b9da30523c65df3b189227188a89ac9057b739bb779f028e4afe606e9df98cf02023b778579bdf48e7002306ba2";

// The SM2 standard's signature example on the recommended curve.
constexpr const char* kSm2ExamplePrivate = "3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8";
constexpr const char* kSm2ExamplePublic =
    "04 09f9df311e5421a150dd7d161e4bc5c672179fad1833fc076bb08ff356f35020"
    "ccea490ce26775a52dc6ea718cc1aa600aed05fbf35e084a6632f6072da9ad13";
constexpr const char* kSm2ExampleId = "1234567812345678";
constexpr const char* kSm2ExampleMessage = "message digest";
constexpr const char* kSm2ExampleSignature =
    "f5a03b0648d2c4630eeac513e1bb81a15944da3827d5b74143ac7eaceee720b3"
    "b1b6aa29df212fd8763182bc0d421ca1bb9038fd1f7f42d4840b69c485bbc1aa";

// A signature made from a chosen nonce with small r and s: k chosen, r and s chosen, then the
// private key d = (k - s) / (r + s) mod n and e = r - x(kG) mod n. Since r and s lie below
// 2^256 - n, r + n and s + n still fit their 32 bytes: the same signature's second forms, which
// verification must refuse. Checked against OpenSSL by the native tests.
constexpr const char* kSm2SmallNonce = "6cb28d99385c175c94f94e934817663fc176d925dd72b727260dbaae1fb2f96f";
constexpr const char* kSm2SmallPrivate = "8ee5966c196199e87a97923e9b55eff878e570b0cd755777d580f6777269b8e5";
constexpr const char* kSm2SmallPublic =
    "04 c4e57e723a09caf1539fc7fc5e3e0622631e27394292d6de90814914f474b640"
    "042134c1e4f1f6d7e5b19b753e6cae651d7392675dae123859175db9c93916ce";
constexpr const char* kSm2SmallDigest = "095978544a6dee092bd90ddaa50409ec69bec037ec1647b2e35ee6716d950286";
constexpr const char* kSm2SmallR = "00000000a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c";
constexpr const char* kSm2SmallS = "000000000000000000000000000000000000000000000000000000000000002a";

// Published SM4 values.
constexpr const char* kSm4Key = "0123456789abcdeffedcba9876543210";
constexpr const char* kSm4Cipher = "681edf34d206965e86b3e94f536e4246";
constexpr const char* kSm4Cipher1M = "595298c7c6fd271f0402f804c33d3f66";

}  // namespace alg_vectors
