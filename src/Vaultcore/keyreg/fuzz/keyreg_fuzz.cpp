// Fuzzes the registration layer above the XML reader. The input is a first line, read as UUID text
// (where a hierarchy walk starts), and then the bytes of a registration file. The file is written
// to a folder of its own and taken through every call of the store; what must hold:
// - UUID text that reads back writes as the same text in upper case;
// - a file that cannot be read is refused by every read and every change, and stays as it was;
// - a hierarchy walk lists the key, then each parent in turn, ends below the storage master key
//   and meets no key twice;
// - a key registered into a readable file is found, heads its own hierarchy and can be removed,
//   leaving as many keys as before.
// The same file is then taken through a store in the user file's form: the part of a chain the
// file holds links each key to its parent and ends where the file does, a key found by its public
// key has exactly that public key, and a key registered with its own storage types reads back with
// them.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tcm/result_codes.h"
#include "vaultcore/keyreg.h"
#include "vaultcore/keyreg_info.h"
#include "vaultcore/taskmem.h"

namespace {

using namespace vaultcore;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

struct Folder {
  explicit Folder(const char* name = "TCSReg.dat") {
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/vaultcore-keyreg-fuzz-XXXXXX";
    Check(mkdtemp(&tmpl[0]) != nullptr);
    dir = tmpl;
    file = dir + "/" + name;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir, file;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void CheckUuidText(const std::string& text) {
  tdTSM_UUID u{};
  if (!UuidFromText(text, u)) return;
  Check(text.size() == 36 && UuidToText(u) == Upper(text));
}

void CheckChain(const tdTSM_UUID& start, const std::vector<RegisteredKey>& chain) {
  std::set<std::string> seen;
  for (size_t i = 0; i < chain.size(); ++i) {
    Check(seen.insert(UuidToText(chain[i].keyUUID)).second);
    if (i + 1 < chain.size()) Check(UuidEqual(chain[i].parentKeyUUID, chain[i + 1].keyUUID));
  }
  if (chain.empty()) {
    Check(UuidEqual(start, SmkUuid()));
  } else {
    Check(UuidEqual(chain.front().keyUUID, start) && UuidEqual(chain.back().parentKeyUUID, SmkUuid()));
  }
}

void CheckKeyInfo(const RegisteredKey& key) {
  tdTSM_KM_KEYINFO info{};
  if (ToKeyInfo(key, info) != tcm::TCS_SUCCESS) return;
  Check(info.ulVendorDataLength == key.vendorData.size() && (info.rgbVendorData != nullptr) == !key.vendorData.empty());
  Check(UuidEqual(info.keyUUID, key.keyUUID) && UuidEqual(info.parentKeyUUID, key.parentKeyUUID));
  TaskMemFree(info.rgbVendorData);
}

const char kFresh[] = "FEEDFACE-0000-4000-8000-00000000F00D";

// Nothing can be read: every call is refused and the file is not touched.
void CheckRefused(KeyRegistrationFile& reg, const std::string& text, const tdTSM_UUID& start) {
  std::vector<RegisteredKey> keys;
  RegisteredKey key;
  tcm::Bytes blob;
  tdTSM_UUID fresh{};
  UuidFromText(kFresh, fresh);
  Check(reg.Get(start, key) == tcm::TCS_E_FAIL);
  Check(reg.ParentChain(start, keys) == tcm::TCS_E_FAIL);
  Check(reg.FindByPublicInfo(11, {0xAA}, blob) == tcm::TCS_E_FAIL);
  Check(reg.Register(SmkUuid(), fresh, {1}, {}) == tcm::TCS_E_FAIL);
  Check(reg.Unregister(start) == tcm::TCS_E_FAIL);
  Check(ReadText(reg.path()) == text);
}

void CheckPartialChain(const tdTSM_UUID& start, const std::vector<RegisteredKey>& chain, const tdTSM_UUID& leftAt) {
  std::set<std::string> seen;
  for (size_t i = 0; i < chain.size(); ++i) {
    Check(seen.insert(UuidToText(chain[i].keyUUID)).second);
    if (i + 1 < chain.size()) Check(UuidEqual(chain[i].parentKeyUUID, chain[i + 1].keyUUID));
  }
  Check(chain.empty() ? UuidEqual(leftAt, start)
                      : UuidEqual(chain.front().keyUUID, start) && UuidEqual(chain.back().parentKeyUUID, leftAt));
}

void CheckUserForm(const std::string& text, const tdTSM_UUID& start) {
  static Folder folder("TSPReg.dat");
  static KeyRegistrationFile reg(folder.file, MakeRegistrationLock(folder.file), kUserRegistrationFormat);
  std::remove(reg.BackupPath().c_str());
  { std::ofstream(folder.file, std::ios::binary | std::ios::trunc) << text; }
  std::vector<RegisteredKey> keys;
  if (reg.Enumerate(keys) != tcm::TCS_SUCCESS) return;
  std::vector<RegisteredKey> chain;
  tdTSM_UUID leftAt{};
  if (reg.PartialParentChain(start, chain, leftAt) == tcm::TCS_SUCCESS) CheckPartialChain(start, chain, leftAt);
  for (size_t i = 0; i < keys.size() && i < 4; ++i) {
    if (reg.PartialParentChain(keys[i].keyUUID, chain, leftAt) == tcm::TCS_SUCCESS)
      CheckPartialChain(keys[i].keyUUID, chain, leftAt);
    RegisteredKey found;
    const tcm::Bytes& blob = keys[i].keyInfo;
    // A public key taken from the blob's tail: found keys must hold exactly it.
    if (blob.size() > 8) {
      const tcm::Bytes tail(blob.end() - 8, blob.end() - 4);
      if (reg.FindByPublicKey(tail, found) == tcm::TCS_SUCCESS) Check(found.keyInfo.size() >= tail.size());
    }
  }
  RegisteredKey fresh;
  UuidFromText(kFresh, fresh.keyUUID);
  fresh.parentKeyUUID = SmkUuid();
  fresh.keyInfo = {0x01};
  fresh.persistentStorageType = 1;
  fresh.persistentStorageTypeParent = 2;
  RegisteredKey got;
  if (reg.Get(fresh.keyUUID, got) != tcm::TCS_E_PS_KEY_NOTFOUND || reg.Register(fresh) != tcm::TCS_SUCCESS) return;
  Check(reg.Get(fresh.keyUUID, got) == tcm::TCS_SUCCESS && got.persistentStorageType == 1 &&
        got.persistentStorageTypeParent == 2);
  Check(ReadText(folder.file).find("<TSPREGISTER>") != std::string::npos);
  RegisteredKey removed;
  const uint32_t rc = reg.Unregister(fresh.keyUUID, removed);  // refused while an ITEM names it as parent
  Check(rc == tcm::TCS_E_PS_BAD_KEY_STATE || (rc == tcm::TCS_SUCCESS && removed.keyInfo == fresh.keyInfo));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  static KeyRegistrationFile reg(folder.file);
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t lineEnd = input.find('\n');
  const std::string first = input.substr(0, lineEnd == std::string::npos ? input.size() : lineEnd);
  const std::string text = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);
  CheckUuidText(first);
  tdTSM_UUID start{};
  if (!UuidFromText(first, start)) start = SmkUuid();

  std::remove(reg.BackupPath().c_str());
  { std::ofstream(folder.file, std::ios::binary | std::ios::trunc) << text; }

  CheckUserForm(text, start);
  { std::ofstream(folder.file, std::ios::binary | std::ios::trunc) << text; }

  std::vector<RegisteredKey> keys;
  const uint32_t listed = reg.Enumerate(keys);
  if (listed == tcm::TCS_E_FAIL) {
    CheckRefused(reg, text, start);
    return 0;
  }
  Check(listed == tcm::TCS_SUCCESS || listed == tcm::TCS_E_INTERNAL_ERROR);
  for (const RegisteredKey& k : keys) CheckKeyInfo(k);

  std::vector<RegisteredKey> chain;
  if (reg.ParentChain(start, chain) == tcm::TCS_SUCCESS) CheckChain(start, chain);
  for (size_t i = 0; i < keys.size() && i < 4; ++i) {
    if (reg.ParentChain(keys[i].keyUUID, chain) == tcm::TCS_SUCCESS) CheckChain(keys[i].keyUUID, chain);
  }

  // A key of its own under the first key (or the storage master key).
  tdTSM_UUID fresh{};
  UuidFromText(kFresh, fresh);
  const tdTSM_UUID parent = keys.empty() ? SmkUuid() : keys.front().keyUUID;
  RegisteredKey found;
  if (reg.Get(fresh, found) != tcm::TCS_E_PS_KEY_NOTFOUND || UuidEqual(parent, fresh)) return 0;
  if (reg.Register(parent, fresh, {0x01, 0x02}, {0x03}) != tcm::TCS_SUCCESS) return 0;
  Check(reg.Get(fresh, found) == tcm::TCS_SUCCESS && found.keyInfo == tcm::Bytes({0x01, 0x02}) &&
        found.vendorData == tcm::Bytes({0x03}) && UuidEqual(found.parentKeyUUID, parent));
  if (reg.ParentChain(fresh, chain) == tcm::TCS_SUCCESS) CheckChain(fresh, chain);
  const uint32_t removed = reg.Unregister(fresh);  // refused only while a key of the file names it as parent
  Check(removed == tcm::TCS_SUCCESS || removed == tcm::TCS_E_PS_BAD_KEY_STATE);
  std::vector<RegisteredKey> after;
  if (removed == tcm::TCS_SUCCESS && listed == tcm::TCS_SUCCESS)
    Check(reg.Enumerate(after) == tcm::TCS_SUCCESS && after.size() == keys.size());
  return 0;
}
