// Names on an NTFS volume as Windows reads them: UTF-16 file and stream
// names, the attribute type names of stream paths ("notes.txt:summary:$DATA")
// and wildcard masks compared through the volume's upper-case table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/ntfs_layout.h"
#include "base/utf.h"

namespace NtfsDisk {

// Attribute types (the values Windows uses).
namespace AttrType = NtfsLayout::AttributeType;

// The name of every index of directories.
inline const std::u16string DirectoryIndexName = Utf16FromWide(NtfsLayout::DirectoryIndexName);

// The type of "$DATA" and the other names, ignoring case; false when unknown.
bool AttrTypeByName(std::wstring_view Name, uint32_t& Type);
// The name of a type ("$DATA"); empty when unknown.
std::wstring_view AttrTypeName(uint32_t Type);

// The last component of a path split at its colons: "name", "name:stream",
// "name:stream:$TYPE" or "name::$TYPE".
struct StreamPath {
  std::wstring FileName;
  bool HasStream = false;  // a colon followed
  std::wstring StreamName;
  bool HasType = false;
  uint32_t Type = AttrType::Data;
};
// False for a malformed component: an empty file name, more than two colons,
// "name:" without stream or type, or an unknown type name.
bool ParseStreamPath(const std::wstring& Component, StreamPath& Result);

// UTF-16 names and wide strings convert through base/utf.h with
// LoneSurrogate::Keep: an unpaired surrogate is kept as it is, so every name
// can be told apart and found again.

// Upper-case folding by the volume's $UpCase table (UTF-16 code units);
// characters outside the table or above U+FFFF stay as they are.
class CaseFolder {
 public:
  CaseFolder(const uint16_t* Table, size_t Length) : m_Table(Table), m_Length(Length) {}
  wchar_t Fold(wchar_t Character) const;
  bool Same(std::wstring_view A, std::wstring_view B) const;
  // Wildcards * and ?; "*.*" stands for "*" as on Windows.
  bool Matches(std::wstring_view Name, std::wstring_view Pattern) const;

 private:
  const uint16_t* m_Table;
  size_t m_Length;
};

}  // namespace NtfsDisk
