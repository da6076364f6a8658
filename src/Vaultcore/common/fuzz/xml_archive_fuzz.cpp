// Fuzzes the archive form of the XML tree (CXML::Serialize from a reader). A refused archive
// changes neither the element nor the reader's position. What reads keeps the reader's limits
// (depth, attribute count, attributes sorted with unique names), writes an archive that reads
// back as the same tree and writes the same bytes again, and, when the text writer takes it,
// reads back from the text as the same tree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tcm/bytes.h"
#include "vaultcore/xml.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Same(const CXML& a, const CXML& b) {
  Check(a.GetName() == b.GetName() && a.GetText() == b.GetText() && a.GetChildCount() == b.GetChildCount() &&
        a.GetAttributes().size() == b.GetAttributes().size());
  for (size_t i = 0; i < a.GetAttributes().size(); ++i)
    Check(a.GetAttributes()[i]->GetName() == b.GetAttributes()[i]->GetName() &&
          a.GetAttributes()[i]->GetValue() == b.GetAttributes()[i]->GetValue());
  for (int i = 0; i < a.GetChildCount(); ++i) Same(*a.GetChild(i), *b.GetChild(i));
}

void WithinLimits(const CXML& e, int depth) {
  Check(depth <= CXML::kMaxDepth);
  const CAttributeList& attributes = e.GetAttributes();
  Check(attributes.size() <= CXML::kMaxAttributes);
  for (size_t i = 1; i < attributes.size(); ++i) Check(attributes[i - 1]->GetName() < attributes[i]->GetName());
  for (int i = 0; i < e.GetChildCount(); ++i) WithinLimits(*e.GetChild(i), depth + 1);
}

tcm::Bytes Archive(const CXML& e) {
  tcm::Writer w;
  e.Serialize(w);
  Check(w.ok());
  return w.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // An exact-size copy: any read past the archive is an out-of-bounds read.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);

  tcm::Reader reader(exact.get(), size);
  CXML first("UNTOUCHED");
  first.SetAttribute("keep", "1");
  if (!first.Serialize(reader)) {
    Check(reader.offset() == 0 && first.GetName() == "UNTOUCHED" && first.GetAttributes().size() == 1 &&
          first.GetAttributeValue("keep") == "1" && first.GetChildCount() == 0);
    return 0;
  }
  Check(reader.offset() <= size);
  WithinLimits(first, 1);

  const tcm::Bytes written = Archive(first);
  Check(written.size() <= reader.offset());  // duplicate attribute names only shrink it
  CXML second;
  tcm::Reader again(written);
  Check(second.Serialize(again) && again.empty());
  Same(first, second);
  Check(Archive(second) == written);

  // The text writer refuses what would not read back the same; what it writes must.
  std::string text;
  if (!first.SaveToBuffer(text)) return 0;
  CXML fromText;
  Check(fromText.LoadFromBuffer(text.data(), text.size(), first.GetName().c_str()) == 1);
  Same(first, fromText);
  return 0;
}
