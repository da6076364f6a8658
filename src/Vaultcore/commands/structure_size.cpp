/*
 * Asks CSerialize how many bytes the structure of the given kind at p takes, and accepts the
 * answer only within n; the static_asserts pin each Structure value to its serialiser code.
 */
#include "structure_size.h"

#include "vaultcore/serialize.h"

namespace vaultcore {

bool MeasureStructure(Structure type, const uint8_t* p, size_t n, uint32_t& size) {
  // n is narrowed to 32 bits below, so larger buffers are refused.
  if (!p || n > UINT32_MAX) return false;
  static_assert(static_cast<int>(Structure::CertifyInfo) == SER_CERTIFY_INFO, "structure code");
  static_assert(static_cast<int>(Structure::StoredData) == SER_STORED_DATA, "structure code");
  static_assert(static_cast<int>(Structure::Key) == SER_KEY, "structure code");
  static_assert(static_cast<int>(Structure::PcrComposite) == SER_PCR_COMPOSITE, "structure code");
  static_assert(static_cast<int>(Structure::PcrInfo) == SER_PCR_INFO, "structure code");
  CSerialize serializer;
  return serializer.GetBlobSize(static_cast<int>(type), static_cast<uint32_t>(n), p, &size, true) && size <= n;
}

}  // namespace vaultcore
