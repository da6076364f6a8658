// CTCPAHash: the hash COM class over provhub::HashState. SM3 runs in software; the chip signs or
// time-stamps the finished value (rows on the context's chosen path, with a session on the key
// when its authorisation-data usage asks for one) and is sent the configured number of SM3
// update commands while data is fed. The key is reached only through the link record's key
// helpers and its public ITCPAAttrib.
//
// No method takes a lock: one hash object must not be fed or finished from two threads at once.
// The reference count is interlocked (comkit::ComObject).
#pragma once

#include <windows.h>

#include "Provhub.h"
#include "com_support.h"
#include "comkit/com_object.h"
#include "core_service_link.h"
#include "internal_interfaces.h"
#include "provhub/hash_state.h"

namespace provhub {

// "SM3Ratio" (REG_DWORD) under HKLM\SOFTWARE\KOLVA\TSM\TCS, clamped to 0..HashState::kMaxRatio;
// 1 when the key or the value is missing or not a REG_DWORD.
uint32_t ReadConfiguredSm3Ratio();

class CTCPAHash final : public comkit::ComObject<CTCPAHash, ITCPAHash, ITCPAAttrib, IProvhubLinked> {
 public:
  CTCPAHash();

  void* QueryAlias(REFIID riid) { return riid == IID_IDispatch ? static_cast<ITCPAHash*>(this) : nullptr; }

  PROVHUB_DUAL_DISPATCH(ITCPAHash)

  // ITCPAHash
  STDMETHODIMP SetHashValue(UINT32 ulHashValueLength, BYTE* rgbHashValue) override;
  STDMETHODIMP GetHashValue(UINT32* pulHashValueLength, BYTE** prgbHashValue) override;
  STDMETHODIMP UpdateHashValue(UINT32 ulDataLength, BYTE* rgbData) override;
  STDMETHODIMP Sign(IUnknown* pKey, UINT32* pulSignatureLength, BYTE** prgbSignature) override;
  STDMETHODIMP VerifySignature(IUnknown* pKey, UINT32 ulSignatureLength, BYTE* rgbSignature) override;
  STDMETHODIMP TickStampBlob(IUnknown* pKey, TSM_VALIDATION* pValidationData) override;
  STDMETHODIMP SetUserMessageData(IUnknown* pKey, UINT32 ulmsgLen, BYTE* rgbmsg, UINT32 ulUserIDLen, BYTE* rgbUserID,
                                  UINT32* pulDigestLen, BYTE** prgbDigest) override;

  // ITCPAAttrib
  STDMETHODIMP SetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib) override;
  STDMETHODIMP GetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib) override;
  STDMETHODIMP SetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttribDataSize, BYTE* rgbAttribData) override;
  STDMETHODIMP GetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttribDataSize,
                             BYTE** prgbAttribData) override;

  // IProvhubLinked
  PROVHUB_LINKED_OBJECT()

 private:
  // The chip's SM3 update commands for `length` bytes fed: 0, or a COM error of the core service.
  uint32_t PaceUpdate(uint64_t length);

  HashState state_;
  uint32_t sm3Ratio_;
  LinkedObjectState linked_;
  DualDispatch dispatch_{IID_ITCPAHash};
};

}  // namespace provhub
