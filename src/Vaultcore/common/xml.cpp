#include "vaultcore/xml.h"

#include <algorithm>
#include <cstring>

#include "vaultcore/taskmem.h"

namespace {

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n";

// A blank or a control character.
bool isBlankOrControl(unsigned char c) { return c <= 0x20 || c == 0x7F; }
// White space as the trimming of attribute values sees it.
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool endsWith(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

unsigned char asciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Names compared without regard to case in the double-byte code page of the files: a lead byte
// and its trail byte are compared exactly, single-byte letters without case.
bool equalsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 0x81 && x <= 0xFE && i + 1 < a.size()) {
      if (x != y || a[i + 1] != b[i + 1]) return false;
      ++i;
      continue;
    }
    if (asciiLower(x) != asciiLower(y)) return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal text to bytes; an odd last digit is ignored. False on anything but hex digits.
bool decodeHex(const std::string& text, tcm::Bytes& out) {
  for (char c : text)
    if (hexDigit(c) < 0) return false;
  out.clear();
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(hexDigit(text[i]) << 4 | hexDigit(text[i + 1])));
  return true;
}

// ---- reader ---------------------------------------------------------------------------------

// The name of a tag: from its second character up to the first blank, or up to the closing ">"
// or "/>".
size_t tagBodyEnd(const std::string& tag) { return tag.size() - (endsWith(tag, "/>") ? 2 : 1); }
size_t tagNameEnd(const std::string& tag) {
  size_t end = tagBodyEnd(tag), i = 1;
  while (i < end && !isBlankOrControl(static_cast<unsigned char>(tag[i]))) ++i;
  return i;
}
std::string tagName(const std::string& tag) { return tag.substr(1, tagNameEnd(tag) - 1); }

class XmlReader {
 public:
  enum class Next { Tag, End, Bad };

  XmlReader(const char* data, size_t size) : p_(data), n_(size) {}

  // Reads up to and including the next tag. The text in front of it goes to *text (when given):
  // a segment of nothing but blanks and line ends is not text, and of other text one blank or
  // control character right behind the previous tag and one right before the next tag are the
  // writer's line ends and are dropped.
  Next next(std::string* text, std::string& tag) {
    const char* lt = static_cast<const char*>(std::memchr(p_ + pos_, '<', n_ - pos_));
    size_t textEnd = lt ? static_cast<size_t>(lt - p_) : n_;
    if (text) appendText(*text, pos_, textEnd, lt != nullptr);
    if (!lt) {
      pos_ = n_;
      return Next::End;
    }
    bool quoted = false;
    size_t i = textEnd + 1;
    for (; i < n_; ++i) {
      if (i - textEnd >= CXML::kMaxTagLength) return Next::Bad;
      if (p_[i] == '"')
        quoted = !quoted;
      else if (p_[i] == '>' && !quoted)
        break;
    }
    if (i >= n_) return Next::Bad;  // unterminated tag or quote
    tag.assign(p_ + textEnd, i + 1 - textEnd);
    pos_ = i + 1;
    return Next::Tag;
  }

  // Parses the element that starts with this tag (and, unless it is empty, its children up to
  // its end tag or the end of the file).
  bool element(const std::string& tag, int depth, CXML& e) {
    std::string name = tagName(tag);
    e.SetName(name);
    if (!attributes(tag, e)) return false;
    if (endsWith(tag, "/>") || endsWith(tag, "-->")) return true;

    const std::string endTag = "</" + name + ">";
    std::string text, childTag;
    for (;;) {
      Next r = next(&text, childTag);
      if (r == Next::Bad) return false;
      if (r == Next::End || childTag == endTag) break;
      if (depth >= CXML::kMaxDepth) return false;
      auto child = std::make_unique<CXML>();
      if (!element(childTag, depth + 1, *child)) return false;
      if (child->GetName().size() >= 2) e.AddChild(std::move(child));
    }
    if (!text.empty() && text.back() == '\n') text.back() = ' ';
    e.SetText(text);
    return true;
  }

 private:
  void appendText(std::string& text, size_t begin, size_t end, bool beforeTag) const {
    bool blank = true;
    for (size_t i = begin; i < end && blank; ++i) blank = isBlankOrControl(static_cast<unsigned char>(p_[i]));
    if (blank) return;
    if (isBlankOrControl(static_cast<unsigned char>(p_[begin]))) ++begin;
    if (beforeTag && isBlankOrControl(static_cast<unsigned char>(p_[end - 1]))) --end;
    text.append(p_ + begin, end - begin);
  }

  // name="value" pairs behind the element name: up to the next "=" is the name (trimmed), the
  // value is what stands between the next two double quotes. Ends at text without "=".
  static bool attributes(const std::string& tag, CXML& e) {
    const size_t end = tagBodyEnd(tag);
    size_t pos = tagNameEnd(tag);
    while (pos < end) {
      size_t eq = tag.find('=', pos);
      if (eq == std::string::npos || eq >= end) break;
      size_t open = tag.find('"', eq + 1);
      if (open == std::string::npos || open >= end) return false;
      size_t close = tag.find('"', open + 1);
      if (close == std::string::npos || close >= end) return false;
      e.SetAttribute(trimmed(tag.substr(pos, eq - pos)), tag.substr(open + 1, close - open - 1));
      if (e.GetAttributes().size() > CXML::kMaxAttributes) return false;
      pos = close + 1;
    }
    return true;
  }

  const char* p_;
  size_t n_;
  size_t pos_ = 0;
};

// ---- writer checks --------------------------------------------------------------------------

// Whether an element name, in a tag written the way the writer writes it, reads back as the same
// element under this parent (none for the root). The reader drops children of one letter, and
// would take the declaration for a root of its name.
bool writableElementName(const std::string& name, const std::string& parent, bool openTag, bool hasAttributes) {
  if (name.empty() || name.back() == '/') return false;
  if (parent.empty() ? name == "?xml" : name.size() < 2) return false;
  for (char c : name)
    if (isBlankOrControl(static_cast<unsigned char>(c)) || c == '<' || c == '>' || c == '"') return false;
  if (openTag && !hasAttributes && (endsWith(name, "--") || name == "/" + parent)) return false;
  return true;
}

// The reader trims the white space around attribute names.
bool writableAttributeName(const std::string& name) {
  return name.find_first_of(std::string("=\">\0", 4)) == std::string::npos && trimmed(name) == name;
}

bool writableValue(const std::string& value) { return value.find_first_of(std::string("\"\0", 2)) == std::string::npos; }

// The reader takes a segment of nothing but blanks and control characters for no text, and
// turns a line end that ends the text into a blank.
bool writableText(const std::string& text) {
  if (text.find_first_of(std::string("<\0", 2)) != std::string::npos) return false;
  if (text.empty()) return true;
  return text.back() != '\n' &&
         std::any_of(text.begin(), text.end(), [](char c) { return !isBlankOrControl(static_cast<unsigned char>(c)); });
}

}  // namespace

// ---- CAttribute -----------------------------------------------------------------------------

void CAttribute::Serialize(tcm::Writer& ar) const {
  ar.sized32(m_strName.data(), m_strName.size());
  ar.sized32(m_strValue.data(), m_strValue.size());
}

bool CAttribute::Serialize(tcm::Reader& ar) {
  tcm::Bytes name, value;
  if (!ar.sized32(name) || !ar.sized32(value)) return false;
  m_strName.assign(name.begin(), name.end());
  m_strValue.assign(value.begin(), value.end());
  return true;
}

// ---- CXML -----------------------------------------------------------------------------------

CXML::CXML(const char* name) : m_strName(name ? name : "") {}

CXML::~CXML() {
  while (!m_attributes.empty()) m_attributes.pop_back();
  while (!m_children.empty()) m_children.pop_back();
}

CXML* CXML::GetChild(int index) const {
  if (index < 0 || index >= GetChildCount()) return nullptr;
  return m_children[static_cast<size_t>(index)].get();
}

void CXML::AddChild(std::unique_ptr<CXML> child) {
  if (child) m_children.push_back(std::move(child));
}

std::unique_ptr<CXML> CXML::RemoveChild(int index) {
  if (index < 0 || index >= GetChildCount()) return nullptr;
  auto it = m_children.begin() + index;
  std::unique_ptr<CXML> child = std::move(*it);
  m_children.erase(it);
  return child;
}

CAttributeList::const_iterator CXML::FindAttribute(const std::string& name) const {
  auto it = std::lower_bound(m_attributes.begin(), m_attributes.end(), name,
                             [](const std::unique_ptr<CAttribute>& a, const std::string& n) { return a->m_strName < n; });
  return (it != m_attributes.end() && (*it)->m_strName == name) ? it : m_attributes.end();
}

std::string CXML::GetAttributeValue(const std::string& name) const {
  auto it = FindAttribute(name);
  return it == m_attributes.end() ? std::string() : (*it)->m_strValue;
}

std::string CXML::GetAttributeValueNoCase(const std::string& name) const {
  for (const auto& a : m_attributes)
    if (equalsNoCase(a->m_strName, name)) return a->m_strValue;
  return {};
}

void CXML::SetAttribute(const std::string& name, const std::string& value) {
  auto it = std::lower_bound(m_attributes.begin(), m_attributes.end(), name,
                             [](const std::unique_ptr<CAttribute>& a, const std::string& n) { return a->m_strName < n; });
  if (it != m_attributes.end() && (*it)->m_strName == name)
    (*it)->m_strValue = value;
  else
    m_attributes.insert(it, std::make_unique<CAttribute>(name, value));
}

void CXML::SetAttributeInt(const std::string& name, int value) {
  const bool negative = value < 0;
  const uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  const std::string digits = std::to_string(magnitude);
  const size_t used = digits.size() + (negative ? 1 : 0);
  if (used > 8) {
    SetAttribute(name, "0");
    return;
  }
  SetAttribute(name, std::string(8 - used, ' ') + (negative ? "-" : "") + digits);
}

void CXML::SetAttributeHex(const std::string& name, uint32_t length, const uint8_t* bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  if (bytes) {
    text.reserve(size_t{length} * 2);
    for (uint32_t i = 0; i < length; ++i) {
      text.push_back(digits[bytes[i] >> 4]);
      text.push_back(digits[bytes[i] & 15]);
    }
  }
  SetAttribute(name, text);
}

bool CXML::GetAttributeHex(const std::string& name, tcm::Bytes& out) const {
  tcm::Bytes bytes;
  if (!decodeHex(GetAttributeValue(name), bytes)) return false;
  out = std::move(bytes);
  return true;
}

bool CXML::GetAttributeHex(const std::string& name, uint32_t* length, uint8_t** bytes) const {
  if (length) *length = 0;
  if (bytes) *bytes = nullptr;
  tcm::Bytes decoded;
  if (!length || !bytes || !GetAttributeHex(name, decoded) || decoded.size() > 0xFFFFFFFFu) return false;
  if (decoded.empty()) return true;
  auto* buf = static_cast<uint8_t*>(vaultcore::TaskMemAlloc(decoded.size()));
  if (!buf) return false;
  std::memcpy(buf, decoded.data(), decoded.size());
  *bytes = buf;
  *length = static_cast<uint32_t>(decoded.size());
  return true;
}

void CXML::TakeContentsOf(CXML& other) {
  m_strName = std::move(other.m_strName);
  m_strText = std::move(other.m_strText);
  m_attributes.swap(other.m_attributes);
  m_children.swap(other.m_children);
}

int CXML::LoadFromBuffer(const char* data, size_t size, const char* rootName) {
  if (!data || !rootName || size > kMaxFileSize || std::memchr(data, 0, size)) return 0;
  XmlReader reader(data, size);
  std::string tag;
  for (;;) {
    if (reader.next(nullptr, tag) != XmlReader::Next::Tag) return 0;
    if (tagName(tag) == rootName) break;
  }
  CXML root;
  if (!reader.element(tag, 1, root)) return 0;
  TakeContentsOf(root);
  return 1;
}

int CXML::LoadFromFile(std::FILE* file, const char* rootName) {
  if (!file) return 0;
  std::string data;
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    if (data.size() + got > kMaxFileSize) return 0;
    data.append(chunk, got);
  }
  if (std::ferror(file)) return 0;
  return LoadFromBuffer(data.data(), data.size(), rootName);
}

// Writes this element and its children; false when something would not read back the same, or
// would pass the reader's limits.
bool CXML::WriteElement(std::string& out, int depth) {
  if (depth > kMaxDepth || m_attributes.size() > kMaxAttributes) return false;
  const size_t tagStart = out.size();
  out += '<';
  out += m_strName;
  for (auto& a : m_attributes) {
    a->m_strValue = trimmed(a->m_strValue);
    if (!writableAttributeName(a->m_strName) || !writableValue(a->m_strValue)) return false;
    out += " \n";
    out += a->m_strName;
    out += "=\"";
    out += a->m_strValue;
    out += '"';
  }
  if (out.size() - tagStart + 2 >= kMaxTagLength) return false;
  if (m_children.empty() && m_strText.empty()) {
    out += "/>\n";
    return true;
  }
  if (!writableText(m_strText)) return false;
  out += ">\n";
  if (!m_strText.empty()) {
    out += m_strText;
    out += '\n';
  }
  for (auto& child : m_children) {
    bool open = !child->m_children.empty() || !child->m_strText.empty();
    if (!writableElementName(child->m_strName, m_strName, open, !child->m_attributes.empty())) return false;
    if (!child->WriteElement(out, depth + 1) || out.size() > kMaxFileSize) return false;
  }
  out += "</";
  out += m_strName;
  out += ">\n";
  return true;
}

bool CXML::SaveToBuffer(std::string& out) {
  bool open = !m_children.empty() || !m_strText.empty();
  std::string doc = kDeclaration;
  if (!writableElementName(m_strName, std::string(), open, !m_attributes.empty()) || !WriteElement(doc, 1) ||
      doc.size() > kMaxFileSize)
    return false;
  out = std::move(doc);
  return true;
}

int CXML::SaveToFile() {
  std::string doc;
  if (m_filePath.empty() || !SaveToBuffer(doc)) return 0;
  vaultcore::FileHandle f = vaultcore::OpenFile(m_filePath, "wb");
  if (!f) return 0;
  bool ok = std::fwrite(doc.data(), 1, doc.size(), f.get()) == doc.size();
  ok = (std::fclose(f.release()) == 0) && ok;
  return ok ? 1 : 0;
}

void CXML::Serialize(tcm::Writer& ar) const {
  ar.sized32(m_strName.data(), m_strName.size());
  ar.sized32(m_strText.data(), m_strText.size());
  ar.u32(static_cast<uint32_t>(m_attributes.size()));
  for (const auto& a : m_attributes) a->Serialize(ar);
  ar.u32(static_cast<uint32_t>(m_children.size()));
  for (const auto& c : m_children) c->Serialize(ar);
}

bool CXML::LoadArchive(tcm::Reader& ar, int depth) {
  tcm::Bytes name, text;
  uint32_t count = 0;
  if (!ar.sized32(name) || !ar.sized32(text) || !ar.u32(count)) return false;
  m_strName.assign(name.begin(), name.end());
  m_strText.assign(text.begin(), text.end());
  for (uint32_t i = 0; i < count; ++i) {
    CAttribute a;
    if (!a.Serialize(ar) || m_attributes.size() >= kMaxAttributes) return false;
    SetAttribute(a.m_strName, a.m_strValue);
  }
  if (!ar.u32(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (depth >= kMaxDepth) return false;
    auto child = std::make_unique<CXML>();
    if (!child->LoadArchive(ar, depth + 1)) return false;
    m_children.push_back(std::move(child));
  }
  return true;
}

bool CXML::Serialize(tcm::Reader& ar) {
  CXML loaded;
  tcm::Reader copy = ar;
  if (!loaded.LoadArchive(copy, 1)) return false;
  ar = copy;
  TakeContentsOf(loaded);
  return true;
}
