// Fuzzes the XML reader with the root name of the registration files. Whatever reads and can be
// written must read back as the same tree and write the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vaultcore/taskmem.h"
#include "vaultcore/xml.h"

namespace {

void same(const CXML& a, const CXML& b) {
  if (a.GetName() != b.GetName() || a.GetText() != b.GetText() || a.GetChildCount() != b.GetChildCount() ||
      a.GetAttributes().size() != b.GetAttributes().size())
    std::abort();
  for (size_t i = 0; i < a.GetAttributes().size(); ++i)
    if (a.GetAttributes()[i]->GetName() != b.GetAttributes()[i]->GetName() ||
        a.GetAttributes()[i]->GetValue() != b.GetAttributes()[i]->GetValue())
      std::abort();
  for (int i = 0; i < a.GetChildCount(); ++i) same(*a.GetChild(i), *b.GetChild(i));
}

// What the registration code does with each item.
void lookups(const CXML& key) {
  for (int i = 0; i < key.GetChildCount(); ++i) {
    const CXML& item = *key.GetChild(i);
    (void)item.GetAttributeValueNoCase("keyUUID");
    uint32_t n = 0;
    uint8_t* bytes = nullptr;
    const bool ok = item.GetAttributeHex("keyInfo", &n, &bytes);
    if ((!ok && (bytes || n)) || (ok && n && !bytes)) std::abort();
    vaultcore::TaskMemFree(bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CXML first;
  if (!first.LoadFromBuffer(reinterpret_cast<const char*>(data), size, "KEY")) return 0;
  lookups(first);
  std::string written;
  if (!first.SaveToBuffer(written)) return 0;
  CXML second;
  if (second.LoadFromBuffer(written.data(), written.size(), "KEY") != 1) std::abort();
  same(first, second);
  std::string again;
  if (!second.SaveToBuffer(again) || again != written) std::abort();
  return 0;
}
