// The test's own conversation with the simulated chip through Chiplink (not through the core
// service): ownership, key creation and authorisation sessions, computed with the simulator's
// OpenSSL code so that the core service is checked against an independent party.
#pragma once

#include <cstdint>

#include "tcm/bytes.h"
#include "tcm/records.h"

namespace vctest {

using tcm::Bytes;

struct ChipAnswer {
  uint32_t rc = 0xFFFFFFFF;
  Bytes body;  // after the return code: results, then session HMACs
};

class ChipAdmin {
 public:
  static const Bytes kOwnerAuth, kSmkAuth;

  ChipAnswer Call(uint32_t ordinal, const Bytes& body, const Bytes& trailer = {});
  uint32_t Startup();
  // Creates the endorsement key and takes ownership unless the chip has an owner already.
  bool EnsureOwner();
  // A new SM2 key under the storage master key, usable without authorisation; its blob.
  Bytes CreateKey();
  // A fresh storage-master-key session authorising `ordinal` with parameters `params` (after
  // the handles), as the caller hands it to the core service.
  bool SmkSession(uint32_t ordinal, const Bytes& params, tdTCM_AUTH& out);
  // The chip's loaded key handles.
  bool LoadedKeys(std::vector<uint32_t>& out);
};

Bytes Be32(uint32_t v);
Bytes Be16(uint16_t v);
Bytes Join(std::initializer_list<Bytes> parts);

}  // namespace vctest
