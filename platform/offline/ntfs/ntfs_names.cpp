#include "platform/offline/ntfs/ntfs_names.h"

#include "platform/offline/offline_common.h"

#include <array>

namespace NtfsDisk {

namespace {

struct TypeName {
  std::wstring_view Name;
  uint32_t Type;
};

constexpr std::array<TypeName, 16> TypeNames = {{
    {L"$STANDARD_INFORMATION", 0x10},
    {L"$ATTRIBUTE_LIST", 0x20},
    {L"$FILE_NAME", 0x30},
    {L"$OBJECT_ID", 0x40},
    {L"$SECURITY_DESCRIPTOR", 0x50},
    {L"$VOLUME_NAME", 0x60},
    {L"$VOLUME_INFORMATION", 0x70},
    {L"$DATA", 0x80},
    {L"$INDEX_ROOT", 0x90},
    {L"$INDEX_ALLOCATION", 0xA0},
    {L"$BITMAP", 0xB0},
    {L"$REPARSE_POINT", 0xC0},
    {L"$EA_INFORMATION", 0xD0},
    {L"$EA", 0xE0},
    {L"$PROPERTY_SET", 0xF0},
    {L"$LOGGED_UTILITY_STREAM", 0x100},
}};

wchar_t AsciiUpper(wchar_t Character) {
  return Character >= L'a' && Character <= L'z' ? Character - L'a' + L'A' : Character;
}

}  // namespace

bool AttrTypeByName(std::wstring_view Name, uint32_t& Type) {
  for (const TypeName& entry : TypeNames) {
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
  for (const TypeName& entry : TypeNames)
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
  Result.StreamName = Component.substr(first + 1, second - first - 1);
  if (second == std::wstring::npos) return !Result.StreamName.empty();
  const std::wstring type = Component.substr(second + 1);
  if (type.find(L':') != std::wstring::npos) return false;
  Result.HasType = true;
  return AttrTypeByName(type, Result.Type);
}

wchar_t CaseFolder::Fold(wchar_t Character) const {
  const auto code = static_cast<uint32_t>(Character);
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
