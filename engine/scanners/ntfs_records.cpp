// One MFT record of an NTFS volume: whether it is a base record in use, what
// its attributes tell (ntfs_attributes.cpp, ntfs_attribute_list.cpp,
// ntfs_runs.cpp) and one item per stream of the inode.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/scanners/ntfs_internal.h"
#include "engine/scanners/ntfs_scanner.h"

using namespace NtfsLayout;
using namespace NtfsScanner;

namespace {

// The file name a stream's item name begins with; null when there is none.
const wchar_t* BaseName(const wchar_t* FileName, const wchar_t* OtherFileName) {
  const wchar_t* base = HasText(FileName) ? FileName : OtherFileName;
  return HasText(base) ? base : nullptr;
}

// Whether the stream's item is named by the plain file name: the unnamed
// $DATA stream and the directory index (and an inode without streams).
bool IsPlainStream(const NtfsStream* Stream) {
  if (Stream == nullptr) return true;
  const wchar_t* streamName = HasText(Stream->StreamName) ? Stream->StreamName : nullptr;
  uint32_t type = Stream->StreamType;
  return (streamName == nullptr && (type == AttributeType::Data || AttributeTypeName(type)[0] == 0)) ||
         (streamName != nullptr && type == AttributeType::IndexAllocation &&
          wcscmp(streamName, DirectoryIndexName) == 0);
}

// The item name of a stream that is not plain, false when it has none:
// "name:stream:type".
bool ComposeStreamName(const wchar_t* Base, const NtfsStream& Stream, std::wstring& Name) {
  const wchar_t* streamName = HasText(Stream.StreamName) ? Stream.StreamName : nullptr;
  const wchar_t* typeName = AttributeTypeName(Stream.StreamType);
  Name = std::wstring(Base != nullptr ? Base : L"") + L":" +
         (streamName != nullptr ? streamName : L"") + L":" + typeName;
  return Base != nullptr || streamName != nullptr || typeName[0] != 0;
}

// Sets Target to the stream's item name in the arena: a plain name is the
// inode's own string, which the inode's items share. False when memory ran
// out.
bool SetItemName(wchar_t*& Target, InodeInfo& Info, const wchar_t* FileName,
                 const NtfsStream* Stream, const wchar_t* OtherFileName) {
  if (IsPlainStream(Stream)) {
    const wchar_t* base = BaseName(FileName, OtherFileName);
    Target = const_cast<wchar_t*>(base);
    return true;
  }
  std::wstring name;
  if (!ComposeStreamName(BaseName(FileName, OtherFileName), *Stream, name)) return true;
  Target = Info.Arena->CopyString(name.data(), name.size());
  return Target != nullptr;
}

// The item of one stream (or of an inode without streams), which takes over
// the stream's fragments. Null when memory ran out.
Item* MakeStreamItem(InodeInfo& Info, NtfsStream* Stream) {
  Item* target = Info.Arena->NewItem();
  if (target == nullptr) return nullptr;
  if (!SetItemName(target->LongFilename, Info, Info.LongFilename, Stream, Info.ShortFilename)) {
    ItemArena::Discard(target);
    return nullptr;
  }
  // Without an 8.3 alias (or with one equal to the long name) both names
  // start from the same text and come out alike: the short name is the
  // long one's string.
  const wchar_t* longBase = BaseName(Info.LongFilename, Info.ShortFilename);
  const wchar_t* shortBase = BaseName(Info.ShortFilename, Info.LongFilename);
  if (longBase == shortBase || (longBase != nullptr && shortBase != nullptr &&
                                wcscmp(longBase, shortBase) == 0)) {
    target->ShortFilename = target->LongFilename;
  } else if (!SetItemName(target->ShortFilename, Info, Info.ShortFilename, Stream,
                          Info.LongFilename)) {
    ItemArena::Discard(target);
    return nullptr;
  }
  target->Bytes = Stream != nullptr ? Stream->Bytes : Info.Bytes;
  target->Clusters = Stream != nullptr ? Stream->Clusters : 0;
  target->CreationTime = Info.CreationTime;
  target->ChangeTime = Info.ChangeTime;
  target->LastAccessTime = Info.LastAccessTime;
  target->ParentInode = Info.ParentInode;
  target->Directory = Info.Directory;
  if (Stream != nullptr) {
    target->Fragments = Stream->Fragments;
    Stream->Fragments = nullptr;
  }
  return target;
}

void CountItem(EngineContext* Data, const InodeInfo& Info, const NtfsStream* Stream, Item* Target) {
  // Files and folders are counted apart, as at every later phase.
  if (Target->Directory == 1)
    Data->DirectoryCount++;
  else
    Data->FileCount++;
  if (Stream != nullptr && Stream->StreamType == AttributeType::Data)
    Data->TotalBytes += Info.Bytes;
  if (Stream != nullptr) Data->TotalItemClusters += Stream->Clusters;
  if (FragmentCount(Target) > 1) {
    Data->FragmentedItemCount++;
    Data->FragmentedBytes += Info.Bytes;
    if (Stream != nullptr) Data->FragmentedClusters += Stream->Clusters;
  }
}

// The inode's entry names the stream whose name sorts first, which for a
// file or directory is its plain name.
void RecordInode(Item** InodeTable, uint64_t Inode, uint64_t InodeCount, Item* Target) {
  if (InodeTable == nullptr || Inode >= InodeCount) return;
  Item*& entry = InodeTable[Inode];
  if (entry == nullptr || (entry->LongFilename != nullptr && Target->LongFilename != nullptr &&
                           wcscmp(entry->LongFilename, Target->LongFilename) > 0))
    entry = Target;
}

void ShowItem(EngineContext* Data, Item* Target) {
  ReportAnalyzed(Data, Data, Target);
  if (Data->RepaintRequest == nullptr || LoadWord(Data->RepaintRequest) == 0) {
    ColorizeItem(Data, Target, 0, 0, 0);
  } else {
    ShowDiskmap(Data);
  }
}

// One item per stream, the newest stream first; an inode without streams
// gives one item. False when memory ran out.
bool MakeItems(EngineContext* Data, InodeInfo& Info, Item** InodeTable, uint64_t InodeCount,
               PendingItems* Pending) {
  NtfsStream* stream = Info.Streams;
  do {
    Item* target = MakeStreamItem(Info, stream);
    if (target == nullptr) {
      ReportNoMemory(Data);
      return false;
    }
    if (Pending == nullptr)
      TreeInsert(Data, target);
    else
      Pending->Add(target);
    CountItem(Data, Info, stream, target);
    RecordInode(InodeTable, Info.Inode, InodeCount, target);
    ShowItem(Data, target);
    if (stream != nullptr) stream = stream->Next;
  } while (stream != nullptr);
  return true;
}

// Releases the streams; the names and the fragment lists no item took stay
// in the arena.
void ReleaseInodeInfo(InodeInfo& Info) {
  Info.LongFilename = nullptr;
  Info.ShortFilename = nullptr;
  while (Info.Streams != nullptr) {
    NtfsStream* next = Info.Streams->Next;
    free(Info.Streams->StreamName);
    free(Info.Streams);
    Info.Streams = next;
  }
}

enum class RecordKind { Unusable, Extension, Base };

// Whether the record is a base record in use with its attributes inside it;
// extension records are read only through their base record's list.
RecordKind CheckRecord(EngineContext* Data, const uint8_t* Record, uint64_t Inode,
                       uint64_t Length) {
  if (Length < RecordHeaderSize) {
    Report(Data, NtfsLevel::Warning, nullptr, NtfsText::AttributesOutside, Inode);
    return RecordKind::Unusable;
  }
  const FileRecordHeader header = LoadStruct<FileRecordHeader>(Record);
  uint32_t flags = header.Flags;
  if ((flags & RecordInUse) == 0) {
    Report(Data, NtfsLevel::Trace, nullptr, NtfsText::NotInUse, Inode);
    return RecordKind::Unusable;
  }
  uint64_t base = RecordOf(header.BaseRecord);
  if (base != 0) {
    Report(Data, NtfsLevel::Trace, nullptr,
           L"Ignoring Inode %I64u, it's an extension of Inode %I64u", Inode, base);
    return RecordKind::Extension;
  }
  Report(Data, NtfsLevel::Trace, nullptr, L"Processing Inode %I64u...", Inode);
  if ((flags & ~uint32_t{RecordInUse | RecordIsDirectory}) != 0)
    Report(Data, NtfsLevel::Trace, nullptr, L"  Inode %I64u has Flags = %u", Inode, flags);
  uint32_t number = header.RecordNumber;
  if (number != Inode)
    Report(Data, NtfsLevel::Trace, nullptr,
           L"  Warning: Inode %I64u contains a different MFTRecordNumber %lu", Inode, number);
  if (header.FirstAttributeOffset >= Length) {
    Report(Data, NtfsLevel::Warning, nullptr, NtfsText::AttributesOutside, Inode);
    return RecordKind::Unusable;
  }
  if (header.BytesInUse > Length) {
    Report(Data, NtfsLevel::Warning, nullptr,
           L"Error: in Inode %I64u the record is bigger than the size of the buffer, the MFT may "
           L"be corrupt.",
           Inode);
    return RecordKind::Unusable;
  }
  return RecordKind::Base;
}

// Collects the names, times, sizes and streams of a checked base record.
// False when memory ran out.
bool CollectInode(EngineContext* Data, const uint8_t* Record, const NtfsGeometry& Geometry,
                  InodeInfo& Info, uint64_t RecordLength) {
  const FileRecordHeader header = LoadStruct<FileRecordHeader>(Record);
  Info.Directory = (header.Flags & RecordIsDirectory) != 0 ? 1 : 0;
  // Every directory gets an item, even one whose index is entirely resident.
  if (Info.Directory == 1 && AddRunList(DirectoryIndexName, Data, Info,
                                        AttributeType::IndexAllocation, nullptr, 0, 0, 0) == 0)
    return false;
  uint64_t first = header.FirstAttributeOffset;
  WalkAttributes(Data, Geometry, Info, Record + first, RecordLength - first, AllInstances, 0);
  return true;
}

}  // namespace

const wchar_t* AttributeTypeName(uint32_t TypeCode) {
  // The names are literals: their data ends in a NUL.
  for (const NamedAttributeType& entry : AttributeTypeNames)
    if (entry.Type == TypeCode) return entry.Name.data();
  return L"";
}

wchar_t* BuildStreamName(const wchar_t* FileName, const NtfsStream* Stream,
                         const wchar_t* OtherFileName) {
  const wchar_t* base = BaseName(FileName, OtherFileName);
  if (IsPlainStream(Stream)) return DuplicateString(base);
  try {
    std::wstring name;
    if (ComposeStreamName(base, *Stream, name)) return DuplicateString(name.c_str());
  } catch (const std::bad_alloc&) {
  }
  return nullptr;
}

int32_t ParseFileRecord(EngineContext* Data, const uint8_t* Record, const NtfsGeometry& Geometry,
                        Item** InodeTable, uint64_t Inode, uint64_t InodeCount,
                        Fragment*& MftDataExtents, uint64_t& MftDataBytes,
                        Fragment*& MftBitmapExtents, uint64_t& MftBitmapBytes,
                        uint64_t RecordLength, PendingItems* Pending) {
  if (Data == nullptr || Record == nullptr) return 0;
  RecordKind kind = CheckRecord(Data, Record, Inode, RecordLength);
  if (kind != RecordKind::Base) return kind == RecordKind::Extension ? 1 : 0;
  InodeInfo info;
  info.Arena = ArenaOf(Data);
  if (info.Arena == nullptr) {
    ReportNoMemory(Data);
    return 0;
  }
  info.Inode = Inode;
  info.MftDataExtents = MftDataExtents;
  info.MftDataBytes = MftDataBytes;
  bool made = false;
  try {
    if (CollectInode(Data, Record, Geometry, info, RecordLength)) {
      if (Inode == MftRecord) {
        MftDataExtents = info.MftDataExtents;
        MftDataBytes = info.MftDataBytes;
        MftBitmapExtents = info.MftBitmapExtents;
        MftBitmapBytes = info.MftBitmapBytes;
      }
      made = MakeItems(Data, info, InodeTable, InodeCount, Pending);
    }
  } catch (const std::bad_alloc&) {
    ReportNoMemory(Data);
  }
  ReleaseInodeInfo(info);
  return made ? 1 : 0;
}

namespace {

// A pending item's key and its number in the arena, in 12 bytes: the sort
// list is the largest block a scan holds besides the items.
struct PendingKey {
  uint32_t LcnHigh;
  uint32_t LcnLow;
  uint32_t Number;
  uint64_t Lcn() const { return uint64_t{LcnHigh} << 32 | LcnLow; }
};

bool KeyBefore(const PendingKey& A, const PendingKey& B) {
  if (A.LcnHigh != B.LcnHigh) return A.LcnHigh < B.LcnHigh;
  if (A.LcnLow != B.LcnLow) return A.LcnLow < B.LcnLow;
  return A.Number < B.Number;
}

}  // namespace

void PendingItems::TreeInsertPending(EngineContext* Data) {
  if (m_Arena == nullptr) return;
  if (m_Arena->ItemCount() > UINT32_MAX) throw std::bad_alloc();
  std::vector<PendingKey> keys;
  keys.reserve(m_Count);
  for (uint64_t number = m_First; number < m_Arena->ItemCount(); number++) {
    Item* item = m_Arena->ItemAt(number);
    if (ItemArena::IsDiscarded(item)) continue;
    const uint64_t lcn = GetItemLcn(item);
    keys.push_back({static_cast<uint32_t>(lcn >> 32), static_cast<uint32_t>(lcn),
                    static_cast<uint32_t>(number)});
  }
  // Equal keys stay in the order made: the number breaks the tie, so the
  // sort needs no room of its own.
  std::sort(keys.begin(), keys.end(), KeyBefore);
  size_t next = 0;
  TreeInsertSortedFrom(Data, keys.size(), [&]() -> std::pair<Item*, uint64_t> {
    const PendingKey& key = keys[next++];
    return {m_Arena->ItemAt(key.Number), key.Lcn()};
  });
  m_Count = 0;
  m_First = m_Arena->ItemCount();
}
