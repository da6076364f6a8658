// Fuzzes CSerialize's parsers. First byte: structure code (low seven bits, modulo the number of
// codes) and byte order (top bit: network). The rest is the blob. Whatever parses must measure the
// same, and write back exactly the bytes it was read from.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vaultcore/serialize.h"
#include "vaultcore/taskmem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int kTypes[] = {SER_KEY,           SER_CERTIFY_INFO, SER_PCR_COMPOSITE,        SER_PUBKEY,
                               SER_KM_KEYINFO,    SER_SYMMETRIC_KEY, SER_TWO_BUFFERS,         SER_PUBKEY_DIGEST,
                               SER_PCR_SELECTION_VALUES, SER_STORED_DATA, SER_KEY_PARMS, SER_PCR_INFO};
  if (size < 1 || size > 0x100000) return 0;
  const int type = kTypes[(data[0] & 0x7F) % (sizeof kTypes / sizeof kTypes[0])];
  const bool network = (data[0] & 0x80) != 0;
  const uint8_t* blob = data + 1;
  const auto n = static_cast<uint32_t>(size - 1);

  CSerialize ser;
  uint32_t measured = 0;
  const bool sized = ser.GetBlobSize(type, n, blob, &measured, network);
  void* rec = nullptr;
  const bool parsed = ser.Deserialize(type, n, blob, &rec, network);
  if (sized != parsed || (!parsed && rec) || measured > n) std::abort();
  if (!parsed) return 0;

  uint8_t* out = nullptr;
  uint32_t outSize = 0;
  if (!ser.Serialize(type, rec, &outSize, &out, network)) std::abort();
  if (outSize != measured || (outSize && std::memcmp(out, blob, outSize) != 0)) std::abort();

  if (!network) {  // the host-order form re-encodes to what Serialize writes in network order
    uint8_t* net = nullptr;
    uint32_t netSize = 0;
    if (!ser.Serialize(type, rec, &netSize, &net, true) || netSize != measured) std::abort();
    auto* converted = static_cast<uint8_t*>(std::malloc(measured ? measured : 1));
    if (!ser.KeyToNetwork(type, measured, blob, converted)) std::abort();
    if (measured && std::memcmp(converted, net, measured) != 0) std::abort();
    std::free(converted);
    vaultcore::TaskMemFree(net);
  }
  vaultcore::TaskMemFree(out);
  ser.FreeStruct(type, rec);
  return 0;
}
