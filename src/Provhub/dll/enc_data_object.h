// CTCPAEncData: the encrypted-data COM class. It holds one blob (sealed data, a ciphertext or an
// envelope) and the data's usage policy, and runs the commands that make and open it: Seal,
// Unseal and ChangeAuth of sealed data under a storage key, SMS4 encryption and decryption through
// the chip in chunks of 512 bytes, SM2 encryption in software and decryption by the chip, and the
// digital envelope. Every chip command is a provider row (provider_command.h) run on the path the
// context chooses. Keys are reached only through the link record's key helpers.
#pragma once

#include <windows.h>

#include <cstdint>

#include "Provhub.h"
#include "com_support.h"
#include "comkit/com_object.h"
#include "core_service_link.h"
#include "internal_interfaces.h"
#include "object_lists.h"
#include "tcm/bytes.h"

// The context's set-up of a new encrypted-data object.
struct IProvhubEncDataInternal : public IUnknown {
  // Selector 0x1000: the data type from the init flags (1 → sealed data 1, 2 and 3 → 2, 4 →
  // envelope 4); any other selector or value TSP_E_BAD_PARAMETER.
  virtual HRESULT STDMETHODCALLTYPE SetInternalAttrib(UINT32 selector, UINT32 value) = 0;
};
__CRT_UUID_DECL(IProvhubEncDataInternal, 0x6F2C8A41, 0x93D5, 0x4E7B, 0xB1, 0x0E, 0x58, 0xC4, 0x2A, 0x97, 0xD3, 0x16)

namespace provhub {

class CTCPAEncData final : public comkit::ComObject<CTCPAEncData, ITCPAEncData, ITCPAAttrib, ITCPAAuth,
                                                     IProvhubEncDataInternal, IProvhubPolicyHolder, IProvhubLinked> {
 public:
  static constexpr uint32_t kInternalDataType = 0x1000;
  static constexpr uint32_t kTypeSealed = 1, kTypeBound = 2, kTypeEnvelope = 4;

  void* QueryAlias(REFIID riid) { return riid == IID_IDispatch ? static_cast<ITCPAEncData*>(this) : nullptr; }

  PROVHUB_DUAL_DISPATCH(ITCPAEncData)

  // ITCPAEncData
  STDMETHODIMP Seal(IUnknown* pEncKey, UINT32 ulDataLength, BYTE* rgbDataToSeal, ITCPAPcrs* pPcrComposite) override;
  STDMETHODIMP Unseal(IUnknown* pKey, UINT32* pulUnsealedDataLength, BYTE** prgbUnsealedData) override;
  STDMETHODIMP Envelop(IUnknown* pKey, UINT32 ulDataLength, BYTE* rgbDataToEnvelop) override;
  STDMETHODIMP Unenvelop(IUnknown* pKey, UINT32* pulUnenvelopedDataLength, BYTE** prgbUnenvelopedData) override;
  STDMETHODIMP Encrypt(IUnknown* pKey, CHAR bFinal, TCM_SMS4_IV* IVValue, UINT32 ulDataLength,
                       BYTE* rgbDataToEncrypt) override;
  STDMETHODIMP Decrypt(IUnknown* pKey, CHAR bFinal, TCM_SMS4_IV* IVValue, UINT32* pulDecryptDataLength,
                       BYTE** prgbDecryptData) override;

  // ITCPAAttrib
  STDMETHODIMP SetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib) override;
  STDMETHODIMP GetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib) override;
  STDMETHODIMP SetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttribDataSize, BYTE* rgbAttribData) override;
  STDMETHODIMP GetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttribDataSize,
                             BYTE** prgbAttribData) override;

  // ITCPAAuth
  STDMETHODIMP GetPolicyObject(UINT32 PolicyType, ITCPAPolicy** ppPolicyObject) override;
  STDMETHODIMP ChangeAuth(IUnknown* PpParentObject, ITCPAPolicy* PpNewPolicy) override;

  // IProvhubEncDataInternal
  STDMETHODIMP SetInternalAttrib(UINT32 selector, UINT32 value) override;

  // IProvhubPolicyHolder
  STDMETHODIMP SetPolicy(UINT32 policyType, ITCPAPolicy* policy) override;

  // IProvhubLinked
  PROVHUB_LINKED_OBJECT()

 private:
  IUnknown* Self() { return static_cast<ITCPAEncData*>(this); }

  uint32_t DoSeal(IUnknown* key, uint32_t length, const uint8_t* data, ITCPAPcrs* pcrs);
  uint32_t DoUnseal(IUnknown* key, tcm::Bytes& plain);
  uint32_t DoChangeAuth(IUnknown* parent, ITCPAPolicy* newPolicy);
  uint32_t DoEncrypt(IUnknown* key, CHAR final, TCM_SMS4_IV* iv, uint32_t length, const uint8_t* data);
  uint32_t DoDecrypt(IUnknown* key, CHAR final, TCM_SMS4_IV* iv, tcm::Bytes& plain);
  uint32_t DoEnvelop(IUnknown* key, uint32_t length, const uint8_t* data);
  uint32_t DoUnenvelop(IUnknown* key, tcm::Bytes& plain);

  // One chip command each, with the checks that come before it.
  uint32_t SendSms4Encrypt(IUnknown* key, const uint8_t iv[16], const uint8_t* data, size_t n, tcm::Bytes& out);
  uint32_t SendSms4Decrypt(IUnknown* key, const uint8_t iv[16], const uint8_t* data, size_t n, tcm::Bytes& out);
  uint32_t SendEccDecrypt(IUnknown* key, const uint8_t* data, size_t n, tcm::Bytes& out);
  uint32_t RandomBytes(uint8_t* out, size_t n);

  uint32_t dataType_ = kTypeSealed;
  tcm::Bytes blob_;
  HeldObject usagePolicy_, migrationPolicy_;
  LinkedObjectState linked_;
  DualDispatch dispatch_{IID_ITCPAEncData};
};

}  // namespace provhub
