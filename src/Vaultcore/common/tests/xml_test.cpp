// The XML library: the writer's exact bytes, the reader's tolerance and its refusals.
#include "vaultcore/xml.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "vaultcore/taskmem.h"

namespace {

namespace fs = std::filesystem;

// The declaration the writer puts ahead of every document; each expected output below is this
// string followed by the element text, byte for byte.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n";

// Gives each test its own empty folder under the system temporary directory. The folder name joins
// the object's address with the running test's name, and the destructor deletes the folder with
// everything in it.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("vaultcore_xml_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left under the same name by an earlier run, so the test starts with an empty
    // folder.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed delete from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Only builds the path; nothing is created on disk.
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Reads in binary so the exact bytes are compared, line ends included; a file that cannot be
// opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void writeFile(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// A failed save is reported as a test failure but still returns an empty string, so the caller's
// comparison fails as well.
std::string save(CXML& x) {
  std::string s;
  EXPECT_TRUE(x.SaveToBuffer(s));
  return s;
}

// The size is passed explicitly so text holding a NUL byte reaches the reader whole; the result is
// 1 on success and 0 on refusal.
int load(CXML& x, const std::string& text, const char* root) { return x.LoadFromBuffer(text.data(), text.size(), root); }

// Builds an ITEM element. The order the attributes are given in does not matter, since
// SetAttribute keeps them sorted.
std::unique_ptr<CXML> item(std::initializer_list<std::pair<const char*, const char*>> attrs) {
  auto e = std::make_unique<CXML>("ITEM");
  for (const auto& a : attrs) e->SetAttribute(a.first, a.second);
  return e;
}

// Returns the names in stored order, which is byte-wise std::string order.
std::vector<std::string> attributeNames(const CXML& x) {
  std::vector<std::string> names;
  for (const auto& a : x.GetAttributes()) names.push_back(a->GetName());
  return names;
}

// ---- writer ---------------------------------------------------------------------------------

TEST(XmlWriter, WritesTheDocumentByteForByte) {
  TempDir dir;
  CXML key("KEY");
  // Given as b then a, but written as a then b, because SetAttribute inserts at the lower_bound
  // position. Each attribute is preceded by " \n", which is why the tag reads "<ITEM \n".
  key.AddChild(item({{"b", "x"}, {"a", "1"}}));
  key.SetFilePath((dir / "reg.dat").string());
  ASSERT_EQ(key.SaveToFile(), 1);
  EXPECT_EQ(readFile(dir / "reg.dat"), kDecl +
                                           "<KEY>\n"
                                           "<ITEM \n"
                                           "a=\"1\" \n"
                                           "b=\"x\"/>\n"
                                           "</KEY>\n");

  // An empty registration file, and an element with text and a child.
  CXML root("TCSREGISTER");
  // A child with neither children nor text is written as an empty-element tag, here "<KEY/>".
  root.AddChild(std::make_unique<CXML>("KEY"));
  EXPECT_EQ(save(root), kDecl + "<TCSREGISTER>\n<KEY/>\n</TCSREGISTER>\n");
  CXML texted("NOTE");
  texted.SetText("some text");
  texted.AddChild(std::make_unique<CXML>("SUB"));
  // The text goes on its own line after ">\n", ahead of the children.
  EXPECT_EQ(save(texted), kDecl + "<NOTE>\nsome text\n<SUB/>\n</NOTE>\n");
}

TEST(XmlWriter, ValuesAreTrimmedInTheFileAndInTheTree) {
  CXML e("ITEM");
  e.SetAttributeInt("persistentStorageType", 2);
  e.SetAttribute("v", " \t x y \r\n");
  // SetAttributeInt pads the number to eight characters, and the tree holds the padded form until
  // a write.
  EXPECT_EQ(e.GetAttributeValue("persistentStorageType"), "       2");
  // WriteElement trims every value in place before writing it, so " \t x y \r\n" becomes "x y" in
  // both the file and the element.
  EXPECT_EQ(save(e), kDecl + "<ITEM \npersistentStorageType=\"2\" \nv=\"x y\"/>\n");
  EXPECT_EQ(e.GetAttributeValue("persistentStorageType"), "2");
  EXPECT_EQ(e.GetAttributeValue("v"), "x y");
}

// What would not read back the same is not written, and the file is left as it was.
TEST(XmlWriter, RefusesWhatCannotBeReadBack) {
  TempDir dir;
  const fs::path file = dir / "reg.dat";
  // One way to make the tree unwritable, with a label for the failure message.
  struct Bad {
    const char* what;
    void (*spoil)(CXML&);
  } cases[] = {
      {"quote in a value", [](CXML& e) { e.GetChild(0)->SetAttribute("a", "x\"y"); }},
      {"'<' in text", [](CXML& e) { e.SetText("a<b"); }},
      {"blank in an element name", [](CXML& e) { e.GetChild(0)->SetName("IT EM"); }},
      {"'=' in an attribute name", [](CXML& e) { e.GetChild(0)->SetAttribute("a=b", "1"); }},
      {"'>' in an attribute name", [](CXML& e) { e.GetChild(0)->SetAttribute("a>b", "1"); }},
      {"NUL in a value", [](CXML& e) { e.GetChild(0)->SetAttribute("a", std::string("x\0y", 3)); }},
      {"empty element name", [](CXML& e) { e.GetChild(0)->SetName(""); }},
      {"child named like the end tag", [](CXML& e) { e.AddChild(std::make_unique<CXML>("/KEY"))
                                                      ; e.GetChild(1)->SetText("t"); }},
      // The reader skips such text, turns its last line end into a blank, drops one-letter
      // children, trims attribute names, and takes the declaration for a root of its name.
      {"text of blanks and control characters", [](CXML& e) { e.SetText(" \t\x02"); }},
      {"text ending in a line end", [](CXML& e) { e.SetText("t\n"); }},
      {"one-letter child name", [](CXML& e) { e.GetChild(0)->SetName("I"); }},
      {"blank before an attribute name", [](CXML& e) { e.GetChild(0)->SetAttribute(" b", "1"); }},
      {"control character after an attribute name", [](CXML& e) { e.GetChild(0)->SetAttribute("b\f", "1"); }},
      {"root named like the declaration", [](CXML& e) { e.SetName("?xml"); }},
  };
  // Each case first restores "previous", so an unchanged file shows that SaveToBuffer refused the
  // tree before OpenFile truncated anything.
  for (const auto& c : cases) {
    writeFile(file, "previous");
    CXML key("KEY");
    key.AddChild(item({{"a", "1"}}));
    key.SetFilePath(file.string());
    c.spoil(key);
    EXPECT_EQ(key.SaveToFile(), 0) << c.what;
    EXPECT_EQ(readFile(file), "previous") << c.what;
  }

  // With no file path, SaveToFile returns 0 before building any text.
  CXML noPath("KEY");
  EXPECT_EQ(noPath.SaveToFile(), 0);
  CXML noFolder("KEY");
  // The folder does not exist, so OpenFile fails and the save returns 0.
  noFolder.SetFilePath((dir / "missing" / "reg.dat").string());
  EXPECT_EQ(noFolder.SaveToFile(), 0);
}

// ---- attributes -----------------------------------------------------------------------------

TEST(XmlAttributes, KeptSortedAndUnique) {
  CXML e("ITEM");
  e.SetAttribute("b", "1");
  e.SetAttribute("a", "2");
  e.SetAttribute("c", "3");
  // Setting an existing name replaces its value instead of adding a second entry.
  e.SetAttribute("a", "4");
  // "B" is 0x42 and "a" is 0x61, so the plain byte comparison puts it first.
  e.SetAttribute("B", "5");  // upper case sorts first
  EXPECT_EQ(attributeNames(e), (std::vector<std::string>{"B", "a", "b", "c"}));
  EXPECT_EQ(e.GetAttributeValue("a"), "4");
  EXPECT_EQ(e.GetAttributeValue("missing"), "");
}

TEST(XmlAttributes, ExactAndCaseInsensitiveLookup) {
  CXML e("ITEM");
  e.SetAttribute("keyUUID", "v1");
  // GetAttributeValue does a binary search with an exact comparison, so a difference in case finds
  // nothing.
  EXPECT_EQ(e.GetAttributeValue("KeyUUID"), "");
  EXPECT_EQ(e.GetAttributeValueNoCase("KeyUUID"), "v1");
  EXPECT_EQ(e.GetAttributeValueNoCase("KEYUUID"), "v1");
  // equalsNoCase rejects names of different length before comparing any bytes.
  EXPECT_EQ(e.GetAttributeValueNoCase("keyUUI"), "");
  // A double-byte character whose trail byte looks like a letter keeps its case.
  e.SetAttribute("\x81\x41name", "v2");
  // 0x81 falls in the lead-byte range 0x81..0xFE, so it and the following byte are compared
  // exactly. The remaining single bytes are compared without case, so "NAME" matches "name".
  EXPECT_EQ(e.GetAttributeValueNoCase("\x81\x41NAME"), "v2");
  // The byte after the lead byte is 0x61 here against a stored 0x41. Because that pair is compared
  // exactly, the lookup fails.
  EXPECT_EQ(e.GetAttributeValueNoCase("\x81\x61name"), "");
}

// The sign and the digits of the magnitude must fit in eight characters, padded on the left with
// blanks; anything wider becomes "0". For example, 123456789 has nine digits, and -12345678 needs
// eight digits plus a sign. INT_MIN's magnitude, 2147483648, is computed as an unsigned value and
// has ten digits.
TEST(XmlAttributes, IntegerText) {
  const struct {
    int value;
    const char* text;
  } cases[] = {
      {2, "       2"},        {0, "       0"},  {-5, "      -5"},    {12345678, "12345678"},
      {-1234567, "-1234567"}, {123456789, "0"}, {-12345678, "0"}, {INT_MAX, "0"},
      {INT_MIN, "0"},
  };
  for (const auto& c : cases) {
    CXML e("ITEM");
    e.SetAttributeInt("n", c.value);
    EXPECT_EQ(e.GetAttributeValue("n"), c.text) << c.value;
  }
}

TEST(XmlAttributes, HexadecimalText) {
  CXML e("ITEM");
  const uint8_t bytes[] = {0x0A, 0xFF};
  // Digits are written in upper case, two per byte and high nibble first: 0x0A gives "0A" and 0xFF
  // gives "FF".
  e.SetAttributeHex("h", 2, bytes);
  EXPECT_EQ(e.GetAttributeValue("h"), "0AFF");
  // A length of zero writes an empty value.
  e.SetAttributeHex("empty", 0, bytes);
  EXPECT_EQ(e.GetAttributeValue("empty"), "");

  // Every character is checked before anything is decoded, so any non-hex character fails,
  // including a blank, a sign or an "x". An odd last digit is dropped: "0AF" gives only 0x0A.
  // Empty text decodes to no bytes and succeeds.
  const struct {
    const char* text;
    bool ok;
    tcm::Bytes bytes;
  } cases[] = {
      {"0aff", true, {0x0A, 0xFF}}, {"0AF", true, {0x0A}}, {"", true, {}},     {"0G", false, {}},
      {" 0A", false, {}},           {"+1", false, {}},     {"0AZ", false, {}}, {"0x0A", false, {}},
  };
  for (const auto& c : cases) {
    e.SetAttribute("h", c.text);
    // Seeded with a byte so that a success is seen to replace out entirely instead of appending to
    // it.
    tcm::Bytes out{0x77};
    EXPECT_EQ(e.GetAttributeHex("h", out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }

    // Both outputs start out holding junk. The pointer overload zeroes them first, so after a
    // failure or an empty decode n is 0 and p is null.
    uint32_t n = 99;
    uint8_t* p = reinterpret_cast<uint8_t*>(&n);
    EXPECT_EQ(e.GetAttributeHex("h", &n, &p), c.ok) << c.text;
    EXPECT_EQ(tcm::Bytes(p, p + n), c.ok ? c.bytes : tcm::Bytes{}) << c.text;
    // On success the buffer comes from TaskMemAlloc and is released here with the matching free.
    vaultcore::TaskMemFree(p);
  }
}

// ---- children -------------------------------------------------------------------------------

TEST(XmlChildren, AddGetRemove) {
  CXML key("KEY");
  // AddChild ignores a null pointer, so the count below is 3 and not 4.
  key.AddChild(nullptr);
  key.AddChild(item({{"n", "0"}}));
  key.AddChild(item({{"n", "1"}}));
  key.AddChild(item({{"n", "2"}}));
  ASSERT_EQ(key.GetChildCount(), 3);
  EXPECT_EQ(key.GetChild(3), nullptr);
  EXPECT_EQ(key.GetChild(-1), nullptr);
  // RemoveChild hands over ownership and closes the gap, so the child that held "2" moves down to
  // index 1.
  std::unique_ptr<CXML> removed = key.RemoveChild(1);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->GetAttributeValue("n"), "1");
  EXPECT_EQ(key.GetChildCount(), 2);
  EXPECT_EQ(key.GetChild(1)->GetAttributeValue("n"), "2");
  // After the removal only indices 0 and 1 exist.
  EXPECT_EQ(key.RemoveChild(2), nullptr);
}

// ---- reader ---------------------------------------------------------------------------------

TEST(XmlReader, ReadsBackWhatTheWriterWrote) {
  TempDir dir;
  // The whole tag must still stay below kMaxTagLength, since the writer refuses a longer one and
  // the save is asserted to succeed.
  const std::string hexKey(5000, 'A');  // a tag far longer than one read piece
  auto key = std::make_unique<CXML>("KEY");
  key->AddChild(item({{"keyUUID", "12345678-ABCD-EF01-2345-6789ABCDEF01"},
                      {"parentKeyUUID", "00000000-0000-0000-0000-000000000001"},
                      {"keyInfo", hexKey.c_str()},
                      {"vendorData", ""}}));
  // Stored as "       2"; the write trims it, so it reads back as "2".
  key->GetChild(0)->SetAttributeInt("persistentStorageType", 2);
  key->AddChild(item({{"keyUUID", "other"}}));
  CXML doc("TCSREGISTER");
  doc.AddChild(std::move(key));
  doc.SetFilePath((dir / "TCSReg.dat").string());
  ASSERT_EQ(doc.SaveToFile(), 1);

  vaultcore::FileHandle f = vaultcore::OpenFile((dir / "TCSReg.dat").string(), "rb");
  ASSERT_TRUE(f);
  CXML read;
  // The reader skips tags until one is named KEY, so the TCSREGISTER wrapper is passed over and
  // KEY becomes the root of read.
  ASSERT_EQ(read.LoadFromFile(f.get(), "KEY"), 1);
  EXPECT_EQ(read.GetName(), "KEY");
  // Every stretch between the tags is only blanks and line ends, which appendText does not count
  // as text.
  EXPECT_EQ(read.GetText(), "");
  ASSERT_EQ(read.GetChildCount(), 2);
  const CXML& first = *read.GetChild(0);
  EXPECT_EQ(first.GetName(), "ITEM");
  EXPECT_EQ(first.GetChildCount(), 0);
  EXPECT_EQ(first.GetText(), "");
  EXPECT_EQ(attributeNames(first),
            (std::vector<std::string>{"keyInfo", "keyUUID", "parentKeyUUID", "persistentStorageType", "vendorData"}));
  EXPECT_EQ(first.GetAttributeValue("keyInfo"), hexKey);
  EXPECT_EQ(first.GetAttributeValue("persistentStorageType"), "2");
  EXPECT_EQ(read.GetChild(1)->GetAttributeValue("keyUUID"), "other");
}

TEST(XmlReader, TextRoundTrips) {
  CXML note("NOTE");
  note.SetText("line one\nline two");
  note.AddChild(std::make_unique<CXML>("SUB"));
  CXML read;
  // Traced: the reader sees "\nline one\nline two\n" ahead of "<SUB/>". It drops one line end
  // right after the previous tag and one right before the next tag, and the lone "\n" before
  // "</NOTE>" is blank, so the text comes back exactly.
  ASSERT_EQ(load(read, save(note), "NOTE"), 1);
  EXPECT_EQ(read.GetText(), "line one\nline two");
  EXPECT_EQ(read.GetChildCount(), 1);
}

// Input that the writer would not produce but that a hand-edited file may hold.
TEST(XmlReader, Tolerance) {
  CXML x;
  // Declaration, other tags and text before the root are skipped; CR LF line ends; a '>' inside
  // quotes; lower-case names; an attribute name with blanks around it.
  ASSERT_EQ(load(x,
                 "<?xml version=\"1.0\"?>\r\n<OTHER/>junk\r\n<TSPREGISTER>\r\n<KEY>\r\n"
                 "<ITEM keyuuid=\"a>b\"  \r\n  vendorData = \"00\" />\r\n</KEY>\r\n</TSPREGISTER>\r\n",
                 "KEY"),
            1);
  ASSERT_EQ(x.GetChildCount(), 1);
  EXPECT_EQ(x.GetText(), "");
  // The name is kept as written, "keyuuid", so only the case-insensitive lookup finds it.
  EXPECT_EQ(x.GetChild(0)->GetAttributeValueNoCase("keyUUID"), "a>b");
  EXPECT_EQ(x.GetChild(0)->GetAttributeValue("vendorData"), "00");

  // A missing end tag ends the element at the end of the file; a one-letter child is dropped;
  // a comment becomes a childless child named "!--".
  CXML y;
  // "<I/>" is parsed but not kept, because its name is shorter than two characters. The comment
  // tag's name runs to the first blank, giving "!--", and a tag ending in "-->" takes no children.
  // With no "</KEY>", the loop stops when the input ends.
  ASSERT_EQ(load(y, "<KEY><I/><ITEM a=\"1\"/><!-- note --><ITEM a=\"2\">", "KEY"), 1);
  ASSERT_EQ(y.GetChildCount(), 3);
  EXPECT_EQ(y.GetChild(0)->GetAttributeValue("a"), "1");
  EXPECT_EQ(y.GetChild(1)->GetName(), "!--");
  EXPECT_EQ(y.GetChild(2)->GetAttributeValue("a"), "2");

  // The root may be an empty-element tag; single quotes do not delimit values: the value of a is
  // what stands between the next two double quotes.
  CXML z;
  // From the first "=", the value runs from the next double quote to the one after it, so a gets
  // "2". Scanning then resumes past that quote, at "/", where no "=" is left, so b is never added.
  ASSERT_EQ(load(z, "<KEY a='1' b=\"2\"/>", "KEY"), 1);
  EXPECT_EQ(z.GetChildCount(), 0);
  EXPECT_EQ(attributeNames(z), std::vector<std::string>{"a"});
  EXPECT_EQ(z.GetAttributeValue("a"), "2");
}

// A file that does not parse reads as nothing: 0, and the element keeps what it had.
TEST(XmlReader, RefusesMalformedAndOversizedInput) {
  std::string deep;
  // KEY is at depth 1, so this many extra LEVEL tags passes kMaxDepth and the reader stops before
  // nesting deeper.
  for (int i = 0; i < CXML::kMaxDepth + 1; ++i) deep += "<LEVEL>";
  std::string manyAttributes = "<KEY";
  // That makes kMaxAttributes + 1 distinct names; attributes() fails once the element holds more
  // than kMaxAttributes.
  for (size_t i = 0; i <= CXML::kMaxAttributes; ++i) manyAttributes += " a" + std::to_string(i) + "=\"\"";
  manyAttributes += "/>";

  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"no root", "<?xml version=\"1.0\"?>\n<OTHER/>\n"},
      {"empty file", ""},
      {"NUL byte", std::string("<KEY>\n<ITEM a=\"1\"/>\0\n</KEY>", 26)},
      {"unterminated tag", "<KEY>\n<ITEM a=\"1\" "},
      {"unterminated quote", "<KEY>\n<ITEM a=\"1/>\n</KEY>\n"},
      {"unterminated quote before the root", "<X a=\"> <KEY/>"},
      {"value without quotes", "<KEY>\n<ITEM a=1/>\n</KEY>\n"},
      {"value without quotes after a quoted one", "<KEY>\n<ITEM a=\"1\" b=2/>\n</KEY>\n"},
      {"nesting too deep", "<KEY>" + deep},
      {"too many attributes", manyAttributes},
      {"tag too long", "<KEY a=\"" + std::string(CXML::kMaxTagLength, 'A') + "\"/>"},
      {"file too large", "<KEY>" + std::string(CXML::kMaxFileSize, ' ') + "</KEY>"},
  };
  for (const auto& c : cases) {
    // The parse fills a separate element, and TakeContentsOf runs only after success, so x must
    // come out of every refused case unchanged.
    CXML x("BEFORE");
    x.SetAttribute("keep", "1");
    x.AddChild(item({}));
    EXPECT_EQ(load(x, c.text, "KEY"), 0) << c.what;
    EXPECT_EQ(x.GetName(), "BEFORE") << c.what;
    EXPECT_EQ(x.GetAttributeValue("keep"), "1") << c.what;
    EXPECT_EQ(x.GetChildCount(), 1) << c.what;
  }
}

// The nesting limit is exact, the same for the reader, the writer and the archive form: a tree
// of kMaxDepth levels (the root is level 1) is read and written, one more level is refused.
TEST(XmlLimits, NestingDepthIsExactInEveryForm) {
  // Builds a single chain of the given number of levels, with an attribute on the deepest element.
  auto chain = [](int levels) {
    auto root = std::make_unique<CXML>("KEY");
    CXML* at = root.get();
    for (int i = 1; i < levels; ++i) {
      at->AddChild(std::make_unique<CXML>("LEVEL"));
      at = at->GetChild(0);
    }
    at->SetAttribute("deepest", "1");
    return root;
  };
  // Counts levels by following the only child for as long as there is exactly one.
  auto depthOf = [](const CXML& root) {
    int levels = 1;
    for (const CXML* at = &root; at->GetChildCount() == 1; at = at->GetChild(0)) ++levels;
    return levels;
  };
  for (int levels : {CXML::kMaxDepth, CXML::kMaxDepth + 1}) {
    const bool fits = levels <= CXML::kMaxDepth;
    std::string text = "<KEY>";
    for (int i = 1; i < levels; ++i) text += "<LEVEL>";
    for (int i = 1; i < levels; ++i) text += "</LEVEL>";
    text += "</KEY>";
    CXML read;
    // element() refuses to nest a child once the current depth has reached kMaxDepth, so kMaxDepth
    // levels load and one more does not.
    ASSERT_EQ(load(read, text, "KEY"), fits ? 1 : 0) << levels;
    if (fits) {
      EXPECT_EQ(depthOf(read), levels);
    }

    const std::unique_ptr<CXML> tree = chain(levels);
    ASSERT_EQ(depthOf(*tree), levels);
    std::string written;
    // WriteElement fails once depth exceeds kMaxDepth, which is the same boundary the reader uses.
    ASSERT_EQ(tree->SaveToBuffer(written), fits) << levels;
    CXML reread;
    if (fits) {
      ASSERT_EQ(load(reread, written, "KEY"), 1);
      EXPECT_EQ(depthOf(reread), levels);
    }

    tcm::Writer w;
    // Writing the archive has no depth check, so even the deeper tree is written and w stays ok.
    tree->Serialize(w);
    ASSERT_TRUE(w.ok());
    CXML back("SAME");
    tcm::Reader r(w.data());
    // LoadArchive refuses a child beyond kMaxDepth, and because it loads into a local element,
    // back keeps its name "SAME" and has no children.
    ASSERT_EQ(back.Serialize(r), fits) << levels;
    EXPECT_EQ(depthOf(back), fits ? levels : 1);
    EXPECT_EQ(back.GetName(), fits ? "KEY" : "SAME");
  }
}

TEST(XmlReader, FilesWithWideNames) {
  TempDir dir;
  const std::wstring name = (dir / "x").wstring() + L"\u00e9\u4e2d.dat";
  CXML key("KEY");
  key.AddChild(item({{"a", "1"}}));
  key.SetFilePath(name);
  ASSERT_EQ(key.SaveToFile(), 1);
  vaultcore::FileHandle f = vaultcore::OpenFile(name, "rb");
  ASSERT_TRUE(f);
  CXML read;
  ASSERT_EQ(read.LoadFromFile(f.get(), "KEY"), 1);
  EXPECT_EQ(read.GetChild(0)->GetAttributeValue("a"), "1");
  // A path with an embedded NUL cannot name a file, and OpenFile is expected to return an empty
  // handle for it.
  EXPECT_FALSE(vaultcore::OpenFile(std::string("a\0b", 3), "rb"));
}

// ---- archive form ---------------------------------------------------------------------------

TEST(XmlArchive, RoundTripsAndRefusesTruncation) {
  CXML root("TSPREGISTER");
  auto key = std::make_unique<CXML>("KEY");
  key->AddChild(item({{"b", "2"}, {"a", "1"}}));
  key->SetText("t");
  root.AddChild(std::move(key));
  tcm::Writer w;
  root.Serialize(w);
  ASSERT_TRUE(w.ok());

  CXML back;
  tcm::Reader r(w.data());
  ASSERT_TRUE(back.Serialize(r));
  // The reader must have used up the whole buffer, so nothing was written that the loader leaves
  // behind.
  EXPECT_TRUE(r.empty());
  // The two trees are compared through the text the writer produces for each.
  EXPECT_EQ(save(back), save(root));

  // Every prefix shorter than the full archive must be refused.
  for (size_t n = 0; n < w.size(); ++n) {
    CXML cut("SAME");
    tcm::Reader short_(w.data().data(), n);
    EXPECT_FALSE(cut.Serialize(short_)) << n;
    EXPECT_EQ(cut.GetName(), "SAME");
    // Serialize reads from a copy of the reader and assigns it back only on success, so a refused
    // read leaves the offset at 0.
    EXPECT_EQ(short_.offset(), 0u);
  }
}

}  // namespace
