// The management steps over the Tspi functions bound in the library's table.
#include "management.h"

#include <cstdio>
#include <cstring>

namespace admlib {

namespace {

// Tspi values of the steps.
constexpr UINT32 kInitStorageMasterKey = 0x04000000;
// The attribute and sub-attribute pair set to 1 on the storage master key object before its policy
// is assigned.
constexpr UINT32 kAttrKeyInfo = 0x80, kSubAuthUsage = 0x200;
constexpr UINT32 kStatusOwnerDisable = 5;
constexpr UINT32 kStatusPhysicalDisable = 14;
constexpr UINT32 kStatusPhysicalDeactivated = 16;
constexpr UINT32 kStatusResetLock = 29;
constexpr UINT32 kCapChipVersion = 20;
constexpr UINT32 kCapProperty = 19;
constexpr UINT32 kPropertyManufacturer = 18;
constexpr UINT32 kCapStackVersion = 17;
// Same number as kCapProperty, but it is asked of the context, not of the TCM object, so the two
// never meet.
constexpr UINT32 kCapStackManufacturer = 19;
constexpr UINT32 kSubStackManufacturerText = 0x102;

// The anti-replay value of the endorsement key read before taking ownership.
constexpr BYTE kOwnershipAntiReplay[32] = {0x61, 0x64, 0x6D, 0x6C, 0x69, 0x62, 0x2D, 0x6F, 0x77, 0x6E, 0x65,
                                           0x72, 0x73, 0x68, 0x69, 0x70, 0x9E, 0x37, 0x79, 0xB9, 0x7F, 0x4A,
                                           0x7C, 0x15, 0xF3, 0x9C, 0xC0, 0x60, 0x5C, 0xED, 0xC8, 0x34};

// Passes a Tspi result on as the entry points' LONG without changing it, so provider, service and
// chip codes keep their values.
LONG Code(TSM_RESULT r) { return static_cast<LONG>(r); }

// The buffers a validation record receives, freed at the end of scope.
class ValidationRecord {
 public:
  explicit ValidationRecord(TcmSession& session) : session_(session) {}
  // Frees only the two buffers the Tspi call fills; rgbExternalData points into external_ and is
  // released with the vector.
  ~ValidationRecord() {
    if (record_.rgbData) session_.Api().Tspi_Context_FreeMemory(session_.Context(), record_.rgbData);
    if (record_.rgbValidationData)
      session_.Api().Tspi_Context_FreeMemory(session_.Context(), record_.rgbValidationData);
  }
  ValidationRecord(const ValidationRecord&) = delete;
  ValidationRecord& operator=(const ValidationRecord&) = delete;

  // Copies the data so the record never points at the caller's memory; the pointer stays valid
  // until the next call.
  void SetExternalData(const BYTE* data, UINT32 size) {
    external_.assign(data, data + size);
    record_.ulExternalDataLength = size;
    record_.rgbExternalData = external_.data();
  }
  TSM_VALIDATION* Get() { return &record_; }

 private:
  TcmSession& session_;
  std::vector<BYTE> external_;
  // Value-initialised, so a record given no external data passes a null pointer and length 0, as
  // in CheckOwnerPassword.
  TSM_VALIDATION record_{};
};

LONG SetStatus(TcmSession& session, UINT32 flag, BOOL state) {
  return Code(session.Api().Tspi_TCM_SetStatus(session.Tcm(), flag, state));
}

// "%d.%d.%d.%d" of an answer's first four bytes; MGI_E_BAD_ANSWER for a shorter answer.
LONG VersionText(const TspiMemory& answer, std::wstring& text) {
  if (answer.Size() < 4) return MGI_E_BAD_ANSWER;
  const BYTE* v = answer.Data();
  wchar_t buffer[32];
  std::swprintf(buffer, sizeof buffer / sizeof buffer[0], L"%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
  text = buffer;
  return MGI_SUCCESS;
}

// rfind from position 0 matches only at the start, so "11.0." does not begin with "1.0.".
bool BeginsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// The order matters: the owner secret goes on the TCM object first, the storage master key is then
// built with its policy, and the endorsement key is read before TakeOwnerShip, which takes both
// objects.
LONG TakeOwnershipWithPassword(TcmSession& session, const SecretBytes& password) {
  CTsmApi& api = session.Api();
  PolicySecret owner(session);
  if (LONG r = owner.SetOnObject(session.Tcm(), kSecretModePlain, password)) return r;

  TspiObject smk(session);
  if (LONG r = smk.Create(kObjectKey, kInitStorageMasterKey)) return r;
  if (TSM_RESULT r = api.Tspi_SetAttribUint32(smk.Get(), kAttrKeyInfo, kSubAuthUsage, 1)) return Code(r);

  TspiObject smkPolicy(session);
  if (LONG r = smkPolicy.Create(kObjectPolicy, kPolicyUsage)) return r;
  SecretBytes smkSecret;
  smkSecret.Resize(32);
  if (TSM_RESULT r = api.Tspi_Policy_SetSecret(smkPolicy.Get(), kSecretModeValue, smkSecret.Size(), smkSecret.Data()))
    return Code(r);
  if (TSM_RESULT r = api.Tspi_Policy_AssignToObject(smkPolicy.Get(), smk.Get())) return Code(r);

  ValidationRecord validation(session);
  validation.SetExternalData(kOwnershipAntiReplay, sizeof kOwnershipAntiReplay);
  TspiObject endorsement(session);
  // FALSE: the read is not owner-authorised, because there is no owner yet; the validation record
  // carries the fixed anti-replay value.
  if (TSM_RESULT r = api.Tspi_TCM_GetPubEndorsementKey(session.Tcm(), FALSE, validation.Get(), endorsement.Out()))
    return Code(r);
  return Code(api.Tspi_TCM_TakeOwnerShip(session.Tcm(), smk.Get(), endorsement.Get()));
}

LONG CheckOwnerPassword(TcmSession& session, const SecretBytes& password) {
  PolicySecret owner(session);
  if (LONG r = owner.SetOnObject(session.Tcm(), kSecretModePlain, password)) return r;
  ValidationRecord validation(session);
  TspiObject endorsement(session);
  // TRUE makes the read depend on the owner secret set above, so a wrong password surfaces as the
  // authorisation failure, passed on unchanged.
  return Code(session.Api().Tspi_TCM_GetPubEndorsementKey(session.Tcm(), TRUE, validation.Get(), endorsement.Out()));
}

LONG ChangeOwnerSecret(TcmSession& session, const SecretBytes& oldPassword, const SecretBytes& newPassword) {
  PolicySecret owner(session);
  // The old secret on the TCM object authorises ChangeAuth; the new one is only put on the fresh
  // policy and never on the TCM object.
  if (LONG r = owner.SetOnObject(session.Tcm(), kSecretModePlain, oldPassword)) return r;
  TspiObject policy(session);
  if (LONG r = policy.Create(kObjectPolicy, kPolicyUsage)) return r;
  PolicySecret fresh(session);
  if (LONG r = fresh.SetOnPolicy(policy.Get(), kSecretModePlain, newPassword)) return r;
  // Parent 0: the TCM object itself is changed, and the new policy supplies its secret.
  return Code(session.Api().Tspi_ChangeAuth(session.Tcm(), 0, policy.Get()));
}

LONG SetPhysicalEnable(TcmSession& session, UINT32 enable) {
  // Disabling touches only the disable flag and leaves deactivation as it is.
  if (!enable) return SetStatus(session, kStatusPhysicalDisable, TRUE);
  // Enable first, then activate; a failure of the first stops before the second.
  if (LONG r = SetStatus(session, kStatusPhysicalDisable, FALSE)) return r;
  return SetStatus(session, kStatusPhysicalDeactivated, FALSE);
}

LONG SetOwnerEnable(TcmSession& session, const SecretBytes& password, UINT32 enable) {
  PolicySecret owner(session);
  if (LONG r = owner.SetOnObject(session.Tcm(), kSecretModePlain, password)) return r;
  // The owner's disable flag follows the asked state: FALSE to enable (TRUE would disable the
  // chip that the physical commands below then cannot bring back).
  if (LONG r = SetStatus(session, kStatusOwnerDisable, enable == 1 ? FALSE : TRUE)) return r;
  // Any value other than 1 stops here, after only the owner's flag was set.
  if (enable != 1) return MGI_SUCCESS;
  // The physical flags are cleared as well, so a chip that was deactivated earlier also ends
  // activated.
  if (LONG r = SetStatus(session, kStatusPhysicalDisable, FALSE)) return r;
  return SetStatus(session, kStatusPhysicalDeactivated, FALSE);
}

LONG RunSelfTest(TcmSession& session, std::vector<BYTE>& result) {
  // Cleared first, so every failure returns an empty result.
  result.clear();
  if (TSM_RESULT r = session.Api().Tspi_TCM_SelfTestFull(session.Tcm())) return Code(r);
  TspiMemory answer(session);
  if (TSM_RESULT r = session.Api().Tspi_TCM_GetTestResult(session.Tcm(), answer.SizeOut(), answer.DataOut()))
    return Code(r);
  // Copied out before `answer` frees the Tspi buffer at the end of scope.
  result.assign(answer.Data(), answer.Data() + answer.Size());
  return MGI_SUCCESS;
}

LONG ResetLockValue(TcmSession& session, const SecretBytes& password) {
  PolicySecret owner(session);
  if (LONG r = owner.SetOnObject(session.Tcm(), kSecretModePlain, password)) return r;
  return SetStatus(session, kStatusResetLock, TRUE);
}

// ---- descriptions ----------------------------------------------------------------------------

LONG ReadChipsetVersion(TcmSession& session, InfoTexts& texts) {
  TspiMemory answer(session);
  if (TSM_RESULT r = session.Api().Tspi_TCM_GetCapability(session.Tcm(), kCapChipVersion, 0, nullptr,
                                                          answer.SizeOut(), answer.DataOut()))
    return Code(r);
  if (LONG r = VersionText(answer, texts.version)) return r;
  texts.model = BeginsWith(texts.version, L"1.0.") ? L"PLQ20" : L"UNKNOWN";
  return MGI_SUCCESS;
}

LONG ReadChipsetManufacturer(TcmSession& session, InfoTexts& texts) {
  // The property goes in as the four bytes of the UINT32 in native order.
  UINT32 property = kPropertyManufacturer;
  TspiMemory answer(session);
  if (TSM_RESULT r = session.Api().Tspi_TCM_GetCapability(session.Tcm(), kCapProperty, sizeof property,
                                                          reinterpret_cast<BYTE*>(&property), answer.SizeOut(),
                                                          answer.DataOut()))
    return Code(r);
  static const char kOwnMark[] = "KOLVA.";
  // Matches only an answer of exactly these six bytes, with no terminator counted; a longer answer
  // is converted like any other.
  if (answer.Size() == sizeof kOwnMark - 1 && std::memcmp(answer.Data(), kOwnMark, answer.Size()) == 0) {
    texts.manufacturer = L"corvane";
    return MGI_SUCCESS;
  }
  // Cleared so that an empty answer yields an empty field rather than an earlier text.
  texts.manufacturer.clear();
  if (answer.Size() == 0) return MGI_SUCCESS;
  return AnsiToWide(reinterpret_cast<const char*>(answer.Data()), answer.Size(), texts.manufacturer);
}

LONG ReadTsmVersion(TcmSession& session, InfoTexts& texts) {
  TspiMemory answer(session);
  if (TSM_RESULT r = session.Api().Tspi_Context_GetCapability(session.Context(), kCapStackVersion, 0, nullptr,
                                                              answer.SizeOut(), answer.DataOut()))
    return Code(r);
  if (LONG r = VersionText(answer, texts.version)) return r;
  texts.model = BeginsWith(texts.version, L"1.") ? L"PLQ30" : L"UNKNOWN";
  return MGI_SUCCESS;
}

LONG ReadTsmManufacturer(TcmSession& session, InfoTexts& texts) {
  UINT32 sub = kSubStackManufacturerText;
  TspiMemory answer(session);
  if (TSM_RESULT r = session.Api().Tspi_Context_GetCapability(session.Context(), kCapStackManufacturer, sizeof sub,
                                                              reinterpret_cast<BYTE*>(&sub), answer.SizeOut(),
                                                              answer.DataOut()))
    return Code(r);
  // UTF-16 text; an odd last byte is not a code unit.
  std::wstring text(answer.Size() / sizeof(wchar_t), L'\0');
  // A 7-byte answer gives 3 units; the bytes are taken in native order.
  if (!text.empty()) std::memcpy(&text[0], answer.Data(), text.size() * sizeof(wchar_t));
  // A prefix match here, unlike the chip's exact match, so any text starting with "KOLVA" is
  // replaced; embedded zero units stay in `text`.
  texts.manufacturer = BeginsWith(text, L"KOLVA") ? L"corvane" : text;
  return MGI_SUCCESS;
}

}  // namespace admlib
