// String and path utilities: item paths from parent links, the wildcard match
// of every mask, case-insensitive search, string lists, error texts and the
// hex dump used by the scanners' diagnostics.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <vector>

#include "base/wildcard.h"
#include "engine/engine_internal.h"
#include "platform/platform.h"

namespace {

// A parent chain longer than this is taken for a loop in the links.
constexpr size_t MaxPathDepth = 32768;
constexpr uint32_t ErrorTextLength = 512;
constexpr uint64_t HexBytesPerLine = 16;

template <class Char>
Char FoldAscii(Char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c - 'A' + 'a') : c;
}

template <class Char>
const Char* FindFolded(const Char* haystack, const Char* needle) {
  if (haystack == nullptr || needle == nullptr) return nullptr;
  size_t needleLength = 0;
  while (needle[needleLength] != 0) needleLength++;
  for (const Char* here = haystack; *here != 0; here++) {
    size_t i = 0;
    while (i < needleLength && here[i] != 0 && FoldAscii(here[i]) == FoldAscii(needle[i])) i++;
    if (i == needleLength) return here;
  }
  return nullptr;
}

// The name a node gives a path; preferLong picks which comes first.
const wchar_t* PathName(const Item* node, bool preferLong) {
  const wchar_t* first = preferLong ? node->LongFilename : node->ShortFilename;
  const wchar_t* second = preferLong ? node->ShortFilename : node->LongFilename;
  const wchar_t* name = first != nullptr ? first : second;
  return name != nullptr ? name : L"";
}

// The length of the path BuildPath writes (without the terminator), or
// nothing when the parent chain runs longer than MaxPathDepth.
std::optional<size_t> MeasurePath(const wchar_t* mountPoint, const Item* target,
                                  bool preferLong) {
  size_t length = wcslen(mountPoint);
  size_t depth = 0;
  for (const Item* node = target; node != nullptr; node = node->ParentDirectory) {
    if (++depth > MaxPathDepth) return std::nullopt;
    length += 1 + wcslen(PathName(node, preferLong));
  }
  return length;
}

// Writes MountPoint followed by "\name" for every node from the topmost
// ancestor down to the item into path[0, length), measured by MeasurePath:
// the names go in from the end of the path back, so that a single walk up
// the parent chain writes it.
void WritePath(const wchar_t* mountPoint, const Item* target, bool preferLong, wchar_t* path,
               size_t length) {
  wchar_t* end = path + length;
  for (const Item* node = target; node != nullptr; node = node->ParentDirectory) {
    const wchar_t* name = PathName(node, preferLong);
    const size_t nameLength = wcslen(name);
    end -= nameLength;
    wmemcpy(end, name, nameLength);
    *--end = L'\\';
  }
  wmemcpy(path, mountPoint, static_cast<size_t>(end - path));
}

const wchar_t* MountPointOf(const EngineContext* data) {
  return data != nullptr && data->MountPoint != nullptr ? data->MountPoint : L"";
}

// The path as a malloc'd string; nothing but the path itself is allocated.
wchar_t* BuildPath(const EngineContext* data, const Item* target, bool preferLong) {
  if (target == nullptr) return nullptr;
  const wchar_t* mountPoint = MountPointOf(data);
  const std::optional<size_t> length = MeasurePath(mountPoint, target, preferLong);
  if (!length) return nullptr;
  auto* path = static_cast<wchar_t*>(malloc((*length + 1) * sizeof(wchar_t)));
  if (path == nullptr) return nullptr;
  WritePath(mountPoint, target, preferLong, path, *length);
  path[*length] = 0;
  return path;
}

void ReportHexLine(EngineContext* data, const uint8_t* buffer, uint64_t count, uint64_t offset) {
  std::wstring line = FormatText(L"%4u %4X   ", static_cast<uint32_t>(offset),
                                 static_cast<uint32_t>(offset));
  for (uint64_t j = 0; j < HexBytesPerLine; j++) {
    if (j == 8) line += L' ';
    if (offset + j < count)
      line += FormatText(L"%02X ", static_cast<uint32_t>(buffer[offset + j]));
    else
      line += L"   ";
  }
  line += L' ';
  for (uint64_t j = 0; j < HexBytesPerLine; j++) {
    if (offset + j >= count)
      line += L' ';
    else if (buffer[offset + j] < 32)
      line += L'.';
    else
      line += static_cast<wchar_t>(buffer[offset + j]);
  }
  Report(data, Level::Result, nullptr, L"%s", line);
}

}  // namespace

bool EqualsIgnoringCase(const wchar_t* A, const wchar_t* B) {
  while (*A != 0 && FoldAscii(*A) == FoldAscii(*B)) {
    A++;
    B++;
  }
  return FoldAscii(*A) == FoldAscii(*B);
}

bool BuildItemPath(const EngineContext* Data, const Item* Target, bool PreferLong,
                   std::wstring& Out) {
  if (Target == nullptr) return false;
  const wchar_t* mountPoint = MountPointOf(Data);
  const std::optional<size_t> length = MeasurePath(mountPoint, Target, PreferLong);
  if (!length) return false;
  Out.resize(*length);
  WritePath(mountPoint, Target, PreferLong, Out.data(), *length);
  return true;
}

bool ShortPathIsLongPath(const Item* Target) {
  for (const Item* node = Target; node != nullptr; node = node->ParentDirectory) {
    const wchar_t* longName = node->LongFilename;
    const wchar_t* shortName = node->ShortFilename;
    if (longName != nullptr && shortName != nullptr && longName != shortName &&
        wcscmp(longName, shortName) != 0)
      return false;
  }
  return true;
}

const wchar_t* ItemLongPath(EngineContext* Data, Item* Target) {
  if (Target == nullptr) return nullptr;
  if (Target->LongPath == nullptr) Target->LongPath = BuildPath(Data, Target, true);
  return Target->LongPath;
}

// The short path shares the long one's string where the two are equal but
// for case, as the item contract allows; the long path is filled first so
// that the comparison can be made.
const wchar_t* ItemShortPath(EngineContext* Data, Item* Target) {
  if (Target == nullptr) return nullptr;
  if (Target->ShortPath != nullptr) return Target->ShortPath;
  const wchar_t* longPath = ItemLongPath(Data, Target);
  if (longPath != nullptr && ShortPathIsLongPath(Target)) {
    Target->ShortPath = Target->LongPath;
    return Target->ShortPath;
  }
  wchar_t* shortPath = BuildPath(Data, Target, false);
  if (shortPath == nullptr) {
    Target->ShortPath = Target->LongPath;
  } else if (longPath == nullptr) {
    Target->LongPath = Target->ShortPath = shortPath;
  } else if (EqualsIgnoringCase(longPath, shortPath)) {
    free(shortPath);
    Target->ShortPath = Target->LongPath;
  } else {
    Target->ShortPath = shortPath;
  }
  return Target->ShortPath;
}

namespace {

// "[%lu] %s" of a code and its text, the text cut to ErrorTextLength and
// without trailing white space.
std::wstring ErrorLine(uint32_t ErrorCode, std::wstring Text) {
  if (Text.size() >= ErrorTextLength) Text.resize(ErrorTextLength - 1);
  while (!Text.empty() && wcschr(L" \t\n\r", Text.back()) != nullptr) Text.pop_back();
  return FormatText(L"[%lu] %s", ErrorCode, Text);
}

// The wording of the codes every platform answers, for callers without a run.
std::wstring BuiltInErrorText(uint32_t ErrorCode) {
  const wchar_t* text = WinErrorText(ErrorCode);
  return text != nullptr ? text : L"Unknown error.";
}

}  // namespace

std::wstring ErrorString(const EngineContext* Data, uint32_t ErrorCode) {
  if (Data == nullptr || Data->System == nullptr)
    return ErrorLine(ErrorCode, BuiltInErrorText(ErrorCode));
  return ErrorLine(ErrorCode, Data->System->ErrorText(ErrorCode));
}

extern "C" {

wchar_t* GetLongPath(EngineContext* Data, Item* Target) { return BuildPath(Data, Target, true); }

wchar_t* GetShortPath(EngineContext* Data, Item* Target) {
  return BuildPath(Data, Target, false);
}

int32_t MatchMask(const wchar_t* String, const wchar_t* Mask) {
  if (String == nullptr || Mask == nullptr) return 0;
  const WildcardRules rules{.Fold = UpperAscii, .StarMeetsStarAsCharacter = true};
  return MatchWildcard(String, Mask, rules) ? 1 : 0;
}

const char* stristr(const char* Haystack, const char* Needle) {
  return FindFolded(Haystack, Needle);
}

const wchar_t* stristrW(const wchar_t* Haystack, const wchar_t* Needle) {
  return FindFolded(Haystack, Needle);
}

wchar_t** AddArrayString(wchar_t** Array, const wchar_t* NewString) {
  if (NewString == nullptr) return Array;
  size_t count = 0;
  if (Array != nullptr)
    while (Array[count] != nullptr) count++;
  wchar_t* copy = DuplicateString(NewString);
  if (copy == nullptr) return nullptr;
  auto* grown = static_cast<wchar_t**>(realloc(Array, (count + 2) * sizeof(wchar_t*)));
  if (grown == nullptr) {
    free(copy);
    return nullptr;
  }
  grown[count] = copy;
  grown[count + 1] = nullptr;
  return grown;
}

uint32_t SystemErrorStr(uint32_t ErrorCode, wchar_t* Buffer, uint32_t Size) {
  if (Buffer == nullptr || Size == 0) return 0;
  std::wstring text;
  try {
    text = ErrorLine(ErrorCode, BuiltInErrorText(ErrorCode));
  } catch (const std::bad_alloc&) {
    text.clear();
  }
  size_t written = text.size() < Size ? text.size() : Size - 1;
  wmemcpy(Buffer, text.data(), written);
  Buffer[written] = 0;
  return static_cast<uint32_t>(written);
}

void ShowHex(EngineContext* Data, const uint8_t* Buffer, uint64_t Count) {
  if (Data == nullptr || Buffer == nullptr) return;
  try {
    for (uint64_t offset = 0; offset < Count; offset += HexBytesPerLine)
      ReportHexLine(Data, Buffer, Count, offset);
  } catch (const std::bad_alloc&) {
  }
}

}  // extern "C"
