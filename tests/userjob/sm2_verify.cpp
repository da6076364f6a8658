// The main job's native check: OpenSSL verifies an SM2 signature r || s made in the chip over a
// file, by the public key CryptoAPI exported (a PUBLICKEYBLOB: type word 1, then the key's public
// structure, whose last field is the 65-byte point 04 || X || Y behind its big-endian length).
//   sm2_verify PUBLICKEYBLOB SIGNATURE FILE digest      the signature is of e = SM3(file)
//   sm2_verify PUBLICKEYBLOB SIGNATURE FILE id TEXT     the signature is of SM3(Z || file), Z
//                                                       from the user ID TEXT and the key
// Exit 0 when it verifies, 1 when not, 2 on unusable input.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "openssl_ref.h"

namespace {

bool ReadAll(const char* path, tcm::Bytes& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// The point at the end of the blob, after checking the blob's type word and the length before it.
bool PointOf(const tcm::Bytes& blob, tcm::Bytes& point) {
  constexpr size_t kPoint = 65;
  if (blob.size() < 4 + 4 + kPoint || blob[0] != 1 || blob[1] || blob[2] || blob[3]) return false;
  const size_t at = blob.size() - kPoint;
  const uint32_t length = uint32_t(blob[at - 4]) << 24 | uint32_t(blob[at - 3]) << 16 | uint32_t(blob[at - 2]) << 8 | blob[at - 1];
  if (length != kPoint || blob[at] != 0x04) return false;
  point.assign(blob.begin() + long(at), blob.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool digest = argc == 5 && !std::strcmp(argv[4], "digest");
  const bool withId = argc == 6 && !std::strcmp(argv[4], "id");
  tcm::Bytes blob, sig, data, point;
  if ((!digest && !withId) || !ReadAll(argv[1], blob) || !ReadAll(argv[2], sig) || !ReadAll(argv[3], data)) {
    std::fprintf(stderr, "usage: sm2_verify PUBLICKEYBLOB SIGNATURE FILE (digest | id TEXT)\n");
    return 2;
  }
  if (!PointOf(blob, point) || sig.size() != 64) {
    std::fprintf(stderr, "sm2_verify: not an SM2 public key blob or signature\n");
    return 2;
  }
  const ref::Key key = ref::sm2FromPublic(point);
  if (!key) return 2;
  const bool good = digest ? ref::sm2VerifyDigest(key.get(), ref::sm3(data), sig)
                           : ref::sm2VerifyMessage(key.get(), tcm::Bytes(argv[5], argv[5] + std::strlen(argv[5])), data, sig);
  std::printf("OpenSSL %s the signature\n", good ? "verifies" : "REJECTS");
  return good ? 0 : 1;
}
