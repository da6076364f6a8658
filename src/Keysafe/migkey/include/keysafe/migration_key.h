// The backup's software SM2 key pair (the migration key): the chip re-encrypts each key backed up
// for its public half, and the restoring chip gets both halves to convert the keys back. Made on
// the process-wide SM2 curve with the SEAL random source; results 0 success, 1 any failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keysafe {

constexpr size_t kSm2PrivateKeySize = 32;
constexpr size_t kSm2PublicKeySize = 65;

// d: 256 random bits read big-endian and reduced mod n, drawn again while d is 0; written as 32
// big-endian bytes. *room holds the room of out (at least 32) and is set to 32.
int sm2_gen_private_key(uint8_t* out, size_t* room);
// P = [d]G for a 32-byte d (reduced mod n; 0 refused), written as 04 || X || Y in 65 bytes.
// *room holds the room of out (at least 65) and is set to 65.
int sm2_compute_public_key(const uint8_t* privateKey, size_t privateKeyLength, uint8_t* out, size_t* room);
// Both in turn. The private key is wiped again when the public key cannot be made.
int sm2_gen_keypair(uint8_t* privateKey, size_t* privateRoom, uint8_t* publicKey, size_t* publicRoom);

}  // namespace keysafe
