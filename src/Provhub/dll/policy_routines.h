// The routines the policy class carries for every authorised command (CTCPAPolicy derives from
// PolicyRoutines): the command HMAC and the encryption of new secrets. They use the objects they
// are given, not a particular policy; the application's callbacks replace them when the
// authorised object's usage policy has one.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <cstdint>

#include "core_service_link.h"

namespace provhub {

struct PolicyRoutines {
  // The command HMAC of an authorised command on `object` (null: none; S = 32 zero bytes). The
  // object's usage-policy callback of kind 0x80 replaces the computation when there is one;
  // otherwise H = HMAC(K, digest || BE32(sequence)) with the session key K from the object's usage
  // secret and the nonces (both or neither). mode 1 computes into `hmac`; mode 0 increments
  // *sequence and compares (TSP_E_AUTH_FAIL). TSP_E_BAD_PARAMETER for sizes other than 32 or one
  // nonce without the other; TSP_E_POLICY_NO_SECRET when the secret cannot be read.
  static uint32_t CalculateAuthHmac(const CCoreServiceLink& link, IUnknown* object, uint32_t mode, uint32_t ordinal,
                                    uint32_t nonceSize, const uint8_t* callerNonce, const uint8_t* tcmNonce,
                                    uint32_t* sequence, uint32_t digestSize, const uint8_t* digest, uint8_t* hmac);
  // The new secrets for the chip, encrypted with the session's XOR pad: flag 1, `holder` is an
  // object whose usage and migration policies give the new secrets; flag 0, `holder` is a policy
  // and the second output is the bare pad. The object's usage-policy callback of kind 0x100
  // replaces the computation when there is one.
  static uint32_t EncryptAuthXor(const CCoreServiceLink& link, IUnknown* object, IUnknown* holder, uint32_t flag,
                                 uint32_t nonceSize, const uint8_t* callerNonce, const uint8_t* tcmNonce,
                                 uint32_t sequence, uint32_t size, uint8_t* out1, uint8_t* out2);
};

}  // namespace provhub
