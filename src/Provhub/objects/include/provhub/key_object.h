// The state of a key object: the key's blob as a tdTCM_KEY record with its four buffers, the
// key's registration record tdTSM_KM_KEYINFO with its vendor data, the core service's handle of
// the loaded key and the register attribute; with the key's attribute tables, its extended data
// attributes, the init flags of CreateObject and the internal attributes other provider code uses.
//
// Portable: no Windows headers. The COM class is a thin wrapper: it forwards every attribute call
// and copies byte results (AttribData) into COM task memory. Policies and the core-service link
// belong to the wrapper.
//
// Invariants kept by every operation:
//   - the record's buffer pointers point at the object's own buffers (null when a part is empty),
//     and each buffer holds at least as many bytes as its length field says;
//   - the parameter buffer, when present, holds at least kParmsBufferSize bytes, so the key length
//     word, the SMS4 block and IV size words and the IV can always be written in place;
//   - every length stays within its bound below.
// A refused call changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tcm/bytes.h"
#include "vaultcore/records.h"

namespace provhub {

// A zero-filled task-memory buffer with one owner; wiped when freed (the encrypted part may hold a
// plain key, see the key value attributes).
class KeyBuffer {
 public:
  KeyBuffer() = default;
  ~KeyBuffer() { Reset(); }
  KeyBuffer(KeyBuffer&& other) noexcept;
  KeyBuffer& operator=(KeyBuffer&& other) noexcept;
  KeyBuffer(const KeyBuffer&) = delete;
  KeyBuffer& operator=(const KeyBuffer&) = delete;

  // A new buffer of `size` zero bytes (size 0: none); false when memory runs out.
  static bool Make(size_t size, KeyBuffer& out);
  // A new buffer of max(`size`, `length`) bytes starting with a copy of `bytes`.
  static bool Copy(const uint8_t* bytes, size_t length, size_t size, KeyBuffer& out);

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  void Reset();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class KeyObjectState {
 public:
  // ---- record values ------------------------------------------------------------------------
  static constexpr uint16_t kTagKey = 0x0015;
  static constexpr uint16_t kUsageSigning = 0x10;
  static constexpr uint16_t kUsageStorage = 0x11;
  static constexpr uint16_t kUsageIdentity = 0x12;
  static constexpr uint16_t kUsageBinding = 0x14;
  static constexpr uint16_t kUsageSymmetricStorage = 0x18;
  static constexpr uint16_t kUsageSymmetricBinding = 0x19;
  static constexpr uint32_t kAlgorithmSm2 = 11;
  static constexpr uint32_t kAlgorithmSms4 = 12;
  static constexpr uint32_t kKeyFlagRedirection = 0x1;
  static constexpr uint32_t kKeyFlagMigratable = 0x2;
  static constexpr uint32_t kKeyFlagVolatile = 0x4;
  static constexpr uint8_t kAuthNever = 0;
  static constexpr uint8_t kAuthAlways = 1;
  static constexpr uint8_t kAuthPrivateUseOnly = 0x11;
  static constexpr uint32_t kParmSizeSm2 = 4;
  static constexpr uint32_t kParmSizeSms4 = 28;

  // ---- register attribute (flag 0x180) ------------------------------------------------------
  static constexpr uint32_t kNotRegistered = 0x06000000;
  static constexpr uint32_t kRegisteredUser = 0x02000000;
  static constexpr uint32_t kRegisteredSystem = 0x04000000;

  // ---- init flags (SetInternalAttrib selector 0) ---------------------------------------------
  static constexpr uint32_t kInitStorageMasterKey = 0x04000000;
  static constexpr uint32_t kInitAuthAlways = 0x1;
  static constexpr uint32_t kInitAuthPrivateUseOnly = 0x2;
  static constexpr uint32_t kInitVolatile = 0x4;
  static constexpr uint32_t kInitMigratable = 0x8;
  static constexpr uint32_t kInitTypeMask = 0xF0;

  // ---- attribute flags and subflags -----------------------------------------------------------
  static constexpr uint32_t kAttrKeyBlob = 0x40;
  static constexpr uint32_t kAttrKeyInfo = 0x80;
  static constexpr uint32_t kAttrUuid = 0xC0;
  static constexpr uint32_t kAttrPcrInfo = 0x100;
  static constexpr uint32_t kAttrRegister = 0x180;

  static constexpr uint32_t kSubKeyLength = 0x80;
  static constexpr uint32_t kSubUsage = 0x100;
  static constexpr uint32_t kSubKeyFlags = 0x180;
  static constexpr uint32_t kSubAuthDataUsage = 0x200;
  static constexpr uint32_t kSubAlgorithm = 0x280;
  static constexpr uint32_t kSubSigScheme = 0x300;
  static constexpr uint32_t kSubEncScheme = 0x380;
  static constexpr uint32_t kSubMigratable = 0x400;
  static constexpr uint32_t kSubRedirection = 0x480;
  static constexpr uint32_t kSubVolatile = 0x500;
  static constexpr uint32_t kSubAuthUsage = 0x580;

  static constexpr uint32_t kSubDigestAtCreation = 0x8000;
  static constexpr uint32_t kSubDigestAtRelease = 0x10000;
  static constexpr uint32_t kSubLocalityAtCreation = 0x40000;
  static constexpr uint32_t kSubLocalityAtRelease = 0x80000;
  static constexpr uint32_t kSubCreationSelection = 0xC0000;
  static constexpr uint32_t kSubReleaseSelection = 0x100000;

  static constexpr uint32_t kSubBlob = 8;
  static constexpr uint32_t kSubPublicKey = 16;
  static constexpr uint32_t kSubPrivateKey = 40;           // encrypted part of an SM2 key
  static constexpr uint32_t kSubSymmetricEncData = 56;     // encrypted part of an SMS4 key
  static constexpr uint32_t kSubSymmetricIv = 64;
  static constexpr uint32_t kSubSymmetricKeyValue = 65;
  static constexpr uint32_t kSubPrivateKeyValue = 66;

  // SetAttribDataEx / GetAttribDataEx
  static constexpr uint32_t kExKeyUuid = 2;
  static constexpr uint32_t kExParentUuid = 3;
  static constexpr uint32_t kExVendorData = 5;
  static constexpr uint32_t kExPcrInfo = 6;

  // Internal attribute selectors
  static constexpr uint32_t kInternalInitFlags = 0;
  static constexpr uint32_t kInternalHandle = 1;
  static constexpr uint32_t kInternalLoaded = 4;
  static constexpr uint32_t kInternalKeyRecord = 7;  // served by KeyRecord(), see GetInternalAttrib

  // ---- bounds on what callers hand in -------------------------------------------------------
  static constexpr uint32_t kMaxKeyBlobSize = 4096;     // as the core service's registration
  static constexpr uint32_t kMaxVendorDataSize = 4096;  // as the core service's registration
  static constexpr uint32_t kMaxPublicKeySize = 1024;
  static constexpr uint32_t kMaxEncDataSize = 2048;
  static constexpr uint32_t kMaxPcrInfoSize = 1024;
  static constexpr uint32_t kMaxParmSize = 256;
  static constexpr uint32_t kMaxKeyLengthValue = (31 - 6) * 128 + 127;  // 2^31 bits

  static constexpr size_t kParmsBufferSize = 32;
  static constexpr size_t kUuidSize = 16;
  static constexpr size_t kIvOffset = 12;
  static constexpr size_t kIvSize = 16;
  static constexpr size_t kSymmetricKeySize = 16;
  static constexpr size_t kSymmetricStoreSize = 83;   // payload, two secrets, BE16 size, key
  static constexpr size_t kPrivateStoreSize = 133;    // payload, three digests, BE32 size, key
  static constexpr size_t kPrivateKeySize = 32;

  // A byte result: `present` false means size 0 and no buffer. The bytes are wiped when it goes
  // (the encrypted part and the whole blob may carry a plain key).
  struct AttribData {
    bool present = false;
    tcm::Bytes bytes;
    AttribData() = default;
    AttribData(const AttribData&) = default;
    AttribData(AttribData&&) = default;
    AttribData& operator=(const AttribData&) = default;
    AttribData& operator=(AttribData&&) = default;
    ~AttribData() { tcm::secureWipe(bytes.data(), bytes.size()); }
  };

  // An SM2 storage key of 256 bits that needs authorisation, not loaded, not registered.
  KeyObjectState();
  KeyObjectState(const KeyObjectState&) = delete;
  KeyObjectState& operator=(const KeyObjectState&) = delete;

  // ITCPAAttrib. (The COM layer answers null output pointers of GetAttribData with
  // TSP_E_INVALID_ATTRIB_DATA before this.)
  uint32_t SetAttribUint32(uint32_t flag, uint32_t subFlag, uint32_t value);
  uint32_t GetAttribUint32(uint32_t flag, uint32_t subFlag, uint32_t* value) const;
  uint32_t SetAttribData(uint32_t flag, uint32_t subFlag, uint32_t size, const uint8_t* data);
  uint32_t GetAttribData(uint32_t flag, uint32_t subFlag, AttribData& out) const;

  // ITCPAKey's extended data attributes (the subflag is not looked at).
  uint32_t SetAttribDataEx(uint32_t attribFlag, uint32_t subFlags, uint32_t size, const uint8_t* data);
  uint32_t GetAttribDataEx(uint32_t attribFlag, uint32_t subFlags, AttribData& out) const;

  // Inside the provider only; the middle argument is not looked at.
  // Selector 0: apply CreateObject's init flags; 1: the handle; 4: the loaded flag (low byte).
  uint32_t SetInternalAttrib(uint32_t selector, uint32_t unused, uint32_t value);
  // Selector 1: the handle; 4: the loaded flag, sign-extended. The key record (selector 7) does not
  // fit a 32-bit value on 64-bit Windows: callers read it through KeyRecord(), and selector 7
  // answers TSP_E_INVALID_ATTRIB_FLAG like any other selector.
  uint32_t GetInternalAttrib(uint32_t selector, uint32_t unused, uint32_t* value) const;

  // Replaces the key parameters (algorithm, schemes and parameter bytes), as the TCM object does
  // with a public key it read from the chip. TSP_E_BAD_PARAMETER for parameters over kMaxParmSize
  // or missing bytes, TSP_E_OUTOFMEMORY.
  uint32_t SetKeyParms(uint32_t algorithmID, uint16_t encScheme, uint16_t sigScheme, uint32_t parmSize,
                       const uint8_t* parms);
  // The storage kinds of the registration record, written by the context's registration code.
  void SetStorageTypes(uint32_t storageType, uint32_t parentStorageType);

  // keyUsage 0x18 or 0x19.
  bool IsSymmetricKey() const;
  // The record, read in place by the link routines; valid until the next change of the object.
  const tdTCM_KEY& KeyRecord() const { return key_; }
  const tdTSM_KM_KEYINFO& KeyInfo() const { return info_; }
  uint32_t Handle() const { return handle_; }
  bool IsLoaded() const { return info_.fIsLoaded != 0; }
  uint32_t RegisterAttribute() const { return registerAttribute_; }

 private:
  struct TypeRow;  // one row of the init flags' type table

  // Part buffers: each replacement goes through here so that pointer and length move together.
  void InstallParms(KeyBuffer&& buffer);
  void InstallPart(KeyBuffer& slot, uint8_t*& pointer, uint32_t& length, KeyBuffer&& buffer, uint32_t newLength);
  // Makes the parameter buffer hold at least `minimum` bytes (kParmsBufferSize at least), keeping
  // its contents. False when memory runs out (nothing changed).
  bool EnsureParms(size_t minimum);
  void WriteParmsWord(size_t offset, uint32_t value);
  uint32_t ParmsWord(size_t offset) const;

  uint32_t ApplyInitFlags(uint32_t flags);
  void MakeStorageMasterKey();
  static const TypeRow* FindTypeRow(uint32_t nibble);
  uint32_t ApplyTypeRow(const TypeRow& row);

  uint32_t SetKeyInfo(uint32_t subFlag, uint32_t value);
  uint32_t GetKeyInfo(uint32_t subFlag, uint32_t* value) const;
  uint32_t SetKeyLength(uint32_t value);
  uint32_t SetFlagBit(uint32_t bit, uint32_t value, bool strict);
  uint32_t GetLocality(uint32_t subFlag, uint32_t* value) const;
  uint32_t GetPcrInfoData(uint32_t subFlag, AttribData& out) const;

  uint32_t SetKeyBlob(uint32_t size, const uint8_t* data);
  uint32_t SetPublicKey(uint32_t size, const uint8_t* data);
  uint32_t SetPrivateKey(uint32_t size, const uint8_t* data);
  uint32_t SetSymmetricEncData(uint32_t size, const uint8_t* data);
  uint32_t ReplaceEncData(uint32_t size, const uint8_t* data);
  uint32_t SetSymmetricIv(uint32_t size, const uint8_t* data);
  uint32_t SetSymmetricKeyValue(uint32_t size, const uint8_t* data);
  uint32_t SetPrivateKeyValue(uint32_t size, const uint8_t* data);
  uint32_t GetKeyBlob(AttribData& out) const;

  uint32_t SetUuid(tdTSM_UUID& uuid, uint32_t size, const uint8_t* data);
  uint32_t SetVendorData(uint32_t size, const uint8_t* data);
  uint32_t SetPcrInfo(uint32_t size, const uint8_t* data);

  tdTCM_KEY key_{};
  KeyBuffer parms_;
  KeyBuffer pcrInfo_;
  KeyBuffer pubKey_;
  KeyBuffer encData_;
  tdTSM_KM_KEYINFO info_{};
  KeyBuffer vendorData_;
  uint32_t handle_ = 0;
  uint32_t registerAttribute_ = kNotRegistered;
};

}  // namespace provhub
