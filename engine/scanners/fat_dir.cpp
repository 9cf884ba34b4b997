// Directory entries of a FAT volume: 8.3 names, long names spread over the
// entries before them, and one item per file and directory, with the walk
// into subdirectories.
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/utf.h"
#include "engine/engine_internal.h"
#include "engine/scanners/fat_internal.h"
#include "engine/scanners/fat_scanner.h"

using namespace FatLayout;

namespace {

// A part number has six bits: room for every part a sequence may claim.
constexpr size_t LongMaxParts = LongPartNumberMask;
constexpr size_t LongNameBufferChars = LongMaxParts * LongCharsPerPart + 1;
// The attribute bits that tell files, folders and the volume label apart.
constexpr uint8_t AttributeKindMask = AttributeVolumeId | AttributeDirectory;

// The long name being gathered from the long-name entries of one directory.
struct LongNameState {
  std::array<char16_t, LongNameBufferChars> Chars{};
  uint32_t LastPart = 0;  // part number seen last; 0 when no sequence is open
  uint8_t Checksum = 0;   // the sequence's checksum of its 8.3 name
};

bool KeepRunning(const EngineContext* Data) {
  return Data->Running == nullptr || IsRunning(Data);
}

void TakeLongNamePart(LongNameState& State, const uint8_t* Entry) {
  const LongNameEntry header = LoadStruct<LongNameEntry>(Entry);
  uint8_t sequence = header.Ordinal;
  uint32_t part = sequence & LongPartNumberMask;
  uint8_t checksum = header.Checksum;
  if (part == 0) {
    State.LastPart = 0;
    return;
  }
  if ((sequence & LongLastPartFlag) != 0) {
    State.Chars.fill(0);
    State.Checksum = checksum;
  } else if (part + 1 != State.LastPart || checksum != State.Checksum) {
    State.LastPart = 0;
    return;
  }
  size_t position = (part - 1) * LongCharsPerPart;
  for (const CharacterRun& run : LongNameRuns)
    for (size_t i = 0; i < run.Count; ++i)
      State.Chars[position++] = static_cast<char16_t>(LoadLe16(Entry + run.Offset + 2 * i));
  State.LastPart = part;
}

// The gathered UTF-16 name as wide characters, surrogate pairs combined; it
// ends at the terminating zero (or the padding, for a writer that left the
// terminator out).
std::wstring DecodeLongName(const LongNameState& State) {
  const auto& chars = State.Chars;
  size_t length = 0;
  while (length < chars.size() && chars[length] != 0 && chars[length] != LongNamePadding) ++length;
  return WideFromUtf16(std::span<const char16_t>(chars.data(), length));
}

// The long name that belongs to this 8.3 entry, empty when there is none or
// its checksum does not match. Closes the sequence.
std::wstring TakeLongName(EngineContext* Data, LongNameState& State, const DirectoryEntry& Entry,
                          uint32_t Number) {
  bool complete = State.LastPart == 1;
  State.LastPart = 0;
  if (!complete) return std::wstring();
  if (ShortNameChecksum(Entry.Name) != State.Checksum) {
    Report(Data, FatLevel::Notice, nullptr, L"%u.\tError: long filename is out of sync", Number);
    return std::wstring();
  }
  return DecodeLongName(State);
}

// A space-padded name field without its padding; every byte becomes the
// character of the same value, A to Z lower-cased when Lower is set.
std::wstring TrimmedField(const uint8_t* Bytes, size_t Width, bool Lower) {
  while (Width > 0 && Bytes[Width - 1] == NamePadding) --Width;
  std::wstring text;
  for (size_t i = 0; i < Width; ++i) {
    wchar_t c = static_cast<wchar_t>(Bytes[i]);
    if (Lower && c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
    text.push_back(c);
  }
  return text;
}

// "NAME.EXT", or "NAME" without an extension. With ApplyCase each part is
// shown in lower case when the entry's CaseFlags say so, as Windows and Linux
// show a short name that has no long name ("readme.txt").
std::wstring ShortName(const DirectoryEntry& Entry, bool WithDot, bool ApplyCase = false) {
  const uint8_t flags = ApplyCase ? Entry.CaseFlags : 0;
  std::wstring name = TrimmedField(Entry.Name, ShortBaseLength, (flags & LowerCaseBase) != 0);
  if (!name.empty() && Entry.Name[0] == EscapedE5Marker) name[0] = DeletedEntryMarker;
  std::wstring extension = TrimmedField(Entry.Name + ShortBaseLength, ShortExtensionLength,
                                        (flags & LowerCaseExtension) != 0);
  if (!extension.empty() && WithDot) name.push_back(L'.');
  return name + extension;
}

// Sets both name fields; false when memory ran out.
bool SetNames(Item* Target, const std::wstring& Short, const std::wstring& Long) {
  Target->ShortFilename = DuplicateString(Short.c_str());
  if (Target->ShortFilename == nullptr) return false;
  if (Long.empty()) {
    Target->LongFilename = Target->ShortFilename;
    return true;
  }
  Target->LongFilename = DuplicateString(Long.c_str());
  if (Target->LongFilename == nullptr) return false;
  if (EqualsIgnoringCase(Target->ShortFilename, Target->LongFilename)) {
    free(Target->ShortFilename);
    Target->ShortFilename = Target->LongFilename;
  }
  return true;
}

uint64_t EntryTime(EngineContext* Data, uint16_t Date, uint16_t Time, uint32_t TenMilliseconds) {
  uint64_t local = 0;
  if (!DosDateTimeToFileTime(Date, Time, local)) return 0;
  return FatTimeToUtc(*Data->System, local, TenMilliseconds);
}

void SetTimes(EngineContext* Data, Item* Target, const DirectoryEntry& Entry) {
  Target->CreationTime =
      EntryTime(Data, Entry.CreationDate, Entry.CreationTime, Entry.CreationTenths);
  Target->ChangeTime = EntryTime(Data, Entry.WriteDate, Entry.WriteTime, 0);
  // The last access has a date only: midnight local time.
  Target->LastAccessTime = EntryTime(Data, Entry.LastAccessDate, 0, 0);
}

void CountItem(EngineContext* Data, Item* Target) {
  // Files and folders are counted apart, as at every later phase.
  if (Target->Directory == 1)
    Data->DirectoryCount++;
  else
    Data->FileCount++;
  Data->TotalBytes += Target->Bytes;
  Data->TotalItemClusters += Target->Clusters;
  if (FragmentCount(Target) > 1) {
    Data->FragmentedItemCount++;
    Data->FragmentedBytes += Target->Bytes;
    Data->FragmentedClusters += Target->Clusters;
  }
}

void ShowItem(EngineContext* Data, Item* Target) {
  ReportAnalyzed(Data, Data, Target);
  if (Data->RepaintRequest == nullptr || LoadWord(Data->RepaintRequest) == 0) {
    ColorizeItem(Data, Target, 0, 0, 0);
  } else {
    ShowDiskmap(Data);
  }
}

uint32_t DirectoryDepth(const Item* Directory) {
  uint32_t depth = 0;
  for (; Directory != nullptr && depth <= FatMaxDirectoryDepth; ++depth)
    Directory = Directory->ParentDirectory;
  return depth;
}

// Whether the subdirectory may be read: not nested too deep. A corrupt
// volume may also link a directory to an ancestor, or the same directory
// from several places: ReadDirectoryChain reads each directory cluster once.
bool MayReadSubdirectory(EngineContext* Data, const Item* Directory) {
  if (DirectoryDepth(Directory) <= FatMaxDirectoryDepth) return true;
  Report(Data, FatLevel::Warning, nullptr,
         L"Directory nesting deeper than %u levels, subdirectory not read.", FatMaxDirectoryDepth);
  return false;
}

// Every directory but the root begins with its "." and ".." entries; an
// entry flagged as a directory whose clusters do not is taken for a file
// (its clusters still count), lest its bytes be read as entries.
bool BeginsWithDotEntries(const uint8_t* Entries, uint64_t Length) {
  return Length >= 2 * DirEntrySize && std::memcmp(Entries, DotName, ShortNameLength) == 0 &&
         std::memcmp(Entries + DirEntrySize, DotDotName, ShortNameLength) == 0;
}

void WalkSubdirectory(EngineContext* Data, FatGeometry& Geometry, Item* Directory,
                      uint64_t FirstCluster) {
  if (MayReadSubdirectory(Data, Directory)) {
    uint64_t length = 0;
    std::unique_ptr<uint8_t[]> entries = ReadDirectoryChain(Geometry, Data, FirstCluster, length);
    if (entries != nullptr && !BeginsWithDotEntries(entries.get(), length))
      Report(Data, FatLevel::Warning, nullptr,
             L"'%s' is flagged as a directory but does not begin with '.' and '..' entries, its "
             L"content is not read as a directory.",
             Directory->LongFilename);
    else if (entries != nullptr)
      ScanFatDirectory(Data, Geometry, entries.get(), length, Directory);
  }
  Report(Data, FatLevel::Trace, nullptr, L"Finished with subdirectory.");
}

// Makes, inserts and counts the item of a file or directory entry, then walks
// into a directory. False when memory ran out.
bool AddItem(EngineContext* Data, FatGeometry& Geometry, const DirectoryEntry& Entry,
             uint32_t Number, const std::wstring& Short, const std::wstring& Long, Item* Parent) {
  auto* target = static_cast<Item*>(calloc(1, sizeof(Item)));
  if (target == nullptr || !SetNames(target, Short, Long)) {
    FreeItem(target);
    Report(Data, FatLevel::Warning, nullptr, FatText::NoMemory);
    return false;
  }
  Report(Data, FatLevel::Trace, nullptr, L"%u.\t'%s'", Number, Short);
  if (!Long.empty()) Report(Data, FatLevel::Trace, nullptr, L"\tLong filename = '%s'", Long);
  target->Bytes = Entry.FileSize;
  uint64_t firstCluster = Entry.FirstClusterLow;
  if (Geometry.FatBits == 32) firstCluster |= uint64_t{Entry.FirstClusterHigh} << 16;
  ChainToFragments(Data, Geometry, target, firstCluster);
  SetTimes(Data, target, Entry);
  target->ParentDirectory = Parent;
  target->Directory = (Entry.Attributes & AttributeKindMask) == AttributeDirectory;
  Report(Data, FatLevel::Trace, nullptr, L"\tSize = %I64u clusters, %I64u bytes",
         target->Clusters, target->Bytes);
  TreeInsert(Data, target);
  ShowItem(Data, target);
  CountItem(Data, target);
  if (target->Directory == 1) WalkSubdirectory(Data, Geometry, target, firstCluster);
  return true;
}

// Handles an entry that is neither free nor part of a long name. False when
// memory ran out and the directory is given up.
bool TakeShortEntry(EngineContext* Data, FatGeometry& Geometry, const DirectoryEntry& Entry,
                    uint32_t Number, const std::wstring& Long, Item* Parent) {
  uint8_t kind = Entry.Attributes & AttributeKindMask;
  if (kind == AttributeVolumeId) {
    std::wstring label = ShortName(Entry, false);
    Report(Data, FatLevel::Trace, nullptr, L"%u.\t'%s' (volume ID)", Number, label);
    return true;
  }
  if (kind == AttributeKindMask) {
    Report(Data, FatLevel::Trace, nullptr, L"%u.\tInvalid directory entry", Number);
    return true;
  }
  // Without a long name the short name is the name, shown with its case flags.
  std::wstring name = ShortName(Entry, true, Long.empty());
  if (name == L"." || name == L"..") {
    Report(Data, FatLevel::Trace, nullptr, name == L"." ? L"%u.\t'.'" : L"%u.\t'..'", Number);
    return true;
  }
  return AddItem(Data, Geometry, Entry, Number, name, Long, Parent);
}

}  // namespace

void ScanFatDirectory(EngineContext* Data, FatGeometry& Geometry, const uint8_t* Entries,
                      uint64_t Length, Item* ParentDirectory) {
  if (Data == nullptr || Entries == nullptr || Length == 0) return;
  SlowDown(Data);
  LongNameState longName;
  for (uint64_t index = 0; (index + 1) * DirEntrySize <= Length && KeepRunning(Data); ++index) {
    const uint8_t* bytes = Entries + index * DirEntrySize;
    const DirectoryEntry entry = LoadStruct<DirectoryEntry>(bytes);
    auto number = static_cast<uint32_t>(index);
    if (entry.Name[0] == DeletedEntryMarker) {
      Report(Data, FatLevel::Trace, nullptr, L"%u.\tFree (not used)", number);
      continue;
    }
    if (entry.Name[0] == EndOfDirectoryMarker) {
      Report(Data, FatLevel::Trace, nullptr, L"%u.\tFree (not used), end of directory.", number);
      return;
    }
    if ((entry.Attributes & AttributeMask) == AttributeLongName) {
      Report(Data, FatLevel::Trace, nullptr, L"%u.\tLong filename part.", number);
      TakeLongNamePart(longName, bytes);
      continue;
    }
    try {
      std::wstring longText = TakeLongName(Data, longName, entry, number);
      if (!TakeShortEntry(Data, Geometry, entry, number, longText, ParentDirectory)) return;
    } catch (const std::bad_alloc&) {
      Report(Data, FatLevel::Warning, nullptr, FatText::NoMemory);
      return;
    }
  }
}
