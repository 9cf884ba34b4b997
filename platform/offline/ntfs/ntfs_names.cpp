/*
 * Splits the last component of a path into file name, stream name and attribute type, and compares
 * names without regard to case. Type names fold by ASCII rules alone, independent of any volume,
 * while file names go through CaseFolder, whose Same and Matches share Fold and so agree on which
 * characters are equal.
 */
#include "platform/offline/ntfs/ntfs_names.h"

#include "platform/offline/offline_common.h"

namespace NtfsDisk {

namespace {

wchar_t AsciiUpper(wchar_t Character) {
  return Character >= L'a' && Character <= L'z' ? Character - L'a' + L'A' : Character;
}

}  // namespace

// Only the caller's text is folded, so the table entries have to be in upper case to match. Type
// is left untouched when nothing matches.
bool AttrTypeByName(std::wstring_view Name, uint32_t& Type) {
  for (const NtfsLayout::NamedAttributeType& entry : NtfsLayout::AttributeTypeNames) {
    if (entry.Name.size() != Name.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < Name.size(); i++) same = AsciiUpper(Name[i]) == entry.Name[i];
    if (same) {
      Type = entry.Type;
      return true;
    }
  }
  return false;
}

std::wstring_view AttrTypeName(uint32_t Type) {
  for (const NtfsLayout::NamedAttributeType& entry : NtfsLayout::AttributeTypeNames)
    if (entry.Type == Type) return entry.Name;
  return {};
}

bool ParseStreamPath(const std::wstring& Component, StreamPath& Result) {
  Result = StreamPath{};
  const size_t first = Component.find(L':');
  Result.FileName = Component.substr(0, first);
  if (Result.FileName.empty()) return false;
  if (first == std::wstring::npos) return true;
  Result.HasStream = true;
  const size_t second = Component.find(L':', first + 1);
  // For "notes.txt:summary:$DATA" the colons are at 9 and 17, which gives 7 characters from 10.
  // Without a second colon the length is huge and substr stops at the end.
  Result.StreamName = Component.substr(first + 1, second - first - 1);
  if (second == std::wstring::npos) return !Result.StreamName.empty();
  const std::wstring type = Component.substr(second + 1);
  if (type.find(L':') != std::wstring::npos) return false;
  Result.HasType = true;
  return AttrTypeByName(type, Result.Type);
}

wchar_t CaseFolder::Fold(wchar_t Character) const {
  const auto code = static_cast<uint32_t>(Character);
  // Without a table, or past its end, only a to z are folded.
  if (m_Table && code < m_Length) return static_cast<wchar_t>(m_Table[code]);
  return AsciiUpper(Character);
}

bool CaseFolder::Same(std::wstring_view A, std::wstring_view B) const {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); i++)
    if (Fold(A[i]) != Fold(B[i])) return false;
  return true;
}

bool CaseFolder::Matches(std::wstring_view Name, std::wstring_view Pattern) const {
  return MatchesWildcard(Name, Pattern, [this](wchar_t c) { return Fold(c); });
}

}  // namespace NtfsDisk
