// The XML library of the key registration files: an element tree whose attributes are kept sorted
// by name, a reader that builds the tree from a file and a writer that writes it back.
//
// It is not a general XML processor. The writer puts every attribute on a line of its own and
// escapes nothing; the reader reads what the writer produces (elements, attributes in double
// quotes, element text) and is meant for untrusted files: a file that is too large, holds a NUL
// byte, nests too deeply, has a tag that is too long or never closed, or an attribute value
// without its closing quote reads as nothing (LoadFromFile returns 0 and leaves the element as it
// was).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tcm/bytes.h"
#include "vaultcore/fileio.h"

class CAttribute {
 public:
  CAttribute() = default;
  CAttribute(std::string name, std::string value) : m_strName(std::move(name)), m_strValue(std::move(value)) {}
  virtual ~CAttribute() = default;

  const std::string& GetName() const { return m_strName; }
  const std::string& GetValue() const { return m_strValue; }
  void SetValue(std::string value) { m_strValue = std::move(value); }

  // Archive form: name and value, each a u32 length and the bytes.
  void Serialize(tcm::Writer& ar) const;
  bool Serialize(tcm::Reader& ar);

 private:
  friend class CXML;
  std::string m_strName;
  std::string m_strValue;
};

class CXML;
using CAttributeList = std::vector<std::unique_ptr<CAttribute>>;
using CXMLList = std::vector<std::unique_ptr<CXML>>;

class CXML {
 public:
  // Limits of the reader.
  static constexpr size_t kMaxFileSize = 16u << 20;
  static constexpr size_t kMaxTagLength = 1u << 20;
  static constexpr int kMaxDepth = 32;
  static constexpr size_t kMaxAttributes = 1024;

  explicit CXML(const char* name = nullptr);
  virtual ~CXML();
  CXML(const CXML&) = delete;
  CXML& operator=(const CXML&) = delete;

  void SetName(const std::string& name) { m_strName = name; }
  const std::string& GetName() const { return m_strName; }
  void SetText(const std::string& text) { m_strText = text; }
  const std::string& GetText() const { return m_strText; }
  void SetFilePath(const vaultcore::FilePath& path) { m_filePath = path; }
  const vaultcore::FilePath& GetFilePath() const { return m_filePath; }

  // Children, in the order they were added or read.
  int GetChildCount() const { return static_cast<int>(m_children.size()); }
  CXML* GetChild(int index) const;                 // null when there is none
  void AddChild(std::unique_ptr<CXML> child);      // null is ignored
  std::unique_ptr<CXML> RemoveChild(int index);    // null when there is none

  // Attributes, sorted by name (byte order), names unique.
  const CAttributeList& GetAttributes() const { return m_attributes; }
  std::string GetAttributeValue(const std::string& name) const;        // exact name; "" when none
  std::string GetAttributeValueNoCase(const std::string& name) const;  // name without regard to case
  void SetAttribute(const std::string& name, const std::string& value);
  // Decimal text in a field of 8 characters, right-aligned (blanks that the writer trims away).
  void SetAttributeInt(const std::string& name, int value);
  // Upper-case hexadecimal, two characters per byte.
  void SetAttributeHex(const std::string& name, uint32_t length, const uint8_t* bytes);
  // Decodes a hexadecimal attribute (exact name; a missing one is empty) into a new task-memory
  // buffer that the caller frees (null when empty). An odd last digit is ignored. False (0, null)
  // when the text holds anything but hexadecimal digits, or memory runs out.
  bool GetAttributeHex(const std::string& name, uint32_t* length, uint8_t** bytes) const;
  bool GetAttributeHex(const std::string& name, tcm::Bytes& out) const;

  // Reads from the file's current position: skips everything up to the start tag of rootName and
  // makes this element that element. 1 when found; 0 when the file ends first or does not parse.
  int LoadFromFile(std::FILE* file, const char* rootName);
  int LoadFromBuffer(const char* data, size_t size, const char* rootName);

  // Writes the declaration and the whole tree to the element's file path (created or truncated).
  // Attribute values are trimmed of leading and trailing white space, in the tree as well.
  // 0 when the path is empty, the file cannot be written, or a name, value or text cannot be
  // written so that it reads back (a quote in a value, a '<' in text, a blank in a name...).
  int SaveToFile();
  bool SaveToBuffer(std::string& out);

  // Archive form: name, text, the attributes and the children (each list a u32 count).
  void Serialize(tcm::Writer& ar) const;
  bool Serialize(tcm::Reader& ar);

 private:
  CAttributeList::const_iterator FindAttribute(const std::string& name) const;
  void TakeContentsOf(CXML& other);
  bool LoadArchive(tcm::Reader& ar, int depth);
  bool WriteElement(std::string& out, int depth);

  std::string m_strName;
  vaultcore::FilePath m_filePath;
  std::string m_strText;
  CAttributeList m_attributes;
  CXMLList m_children;
};
