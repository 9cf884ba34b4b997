// Attribute lists: the entries of an $ATTRIBUTE_LIST value, and the extension
// records they lead to, from which the listed attributes are taken.
#include <memory>
#include <new>
#include <string>

#include "base/utf.h"
#include "base/win_errors.h"
#include "engine/engine_internal.h"
#include "engine/scanners/ntfs_internal.h"
#include "engine/scanners/ntfs_scanner.h"

using namespace NtfsLayout;
using namespace NtfsScanner;

namespace {

struct ListEntry {
  uint32_t Type;
  uint32_t Length;
  uint64_t LowestVcn;
  uint64_t RefInode;
  uint32_t Sequence;
  uint32_t Instance;
  std::wstring Name;
};

// The entry at Position; false at the end of the list, or when the entry
// does not fit in it.
bool ReadListEntry(const uint8_t* Value, uint64_t Length, uint64_t Position, ListEntry& Entry) {
  if (Position + sizeof(AttributeListEntry) > Length) return false;
  const uint8_t* base = Value + Position;
  const AttributeListEntry stored = LoadStruct<AttributeListEntry>(base);
  Entry.Type = stored.Type;
  Entry.Length = stored.Length;
  if (Entry.Type == EndOfAttributes || Entry.Length < sizeof(AttributeListEntry) ||
      Entry.Length > Length - Position)
    return false;
  uint64_t nameLength = stored.NameLength;
  uint64_t nameOffset = stored.NameOffset;
  if (nameLength > 0 && nameOffset + 2 * nameLength > Entry.Length) return false;
  Entry.LowestVcn = stored.LowestVcn;
  Entry.RefInode = RecordOf(stored.Record);
  Entry.Sequence = stored.Record.Sequence;
  Entry.Instance = stored.Instance;
  Entry.Name = WideFromUtf16Le(base + nameOffset, nameLength);
  return true;
}

// The byte offset of an inode's record on the volume, from the MFT's data
// extents; false when no real extent holds it.
bool LocateRecord(const NtfsGeometry& Geometry, const InodeInfo& Info, uint64_t Inode,
                  uint64_t& Offset) {
  uint64_t clusterBytes = BytesPerCluster(Geometry);
  uint64_t recordSize = Geometry.BytesPerMftRecord;
  if (Inode > UINT64_MAX / recordSize) return false;
  uint64_t cluster = Inode * recordSize / clusterBytes;
  const bool found = !ForEachRealExtent(Info.MftDataExtents, [&](const RealExtent& extent) {
    if (cluster - extent.RealBefore >= extent.Length) return true;
    Offset = (extent.Lcn - extent.RealBefore) * clusterBytes + Inode * recordSize;
    return false;
  });
  return found;
}

enum class ExtensionResult { Next, Stop };

// A loop in the attribute lists is reported once per inode; the lists are
// not followed any further after it.
bool LoopReported(const InodeInfo& Info) { return Info.ExtensionReads > MaxExtensionReads; }

void ReportAttributeLoop(EngineContext* Data, InodeInfo& Info) {
  if (LoopReported(Info)) return;
  Report(Data, NtfsLevel::Warning, nullptr, NtfsText::AttributeLoop);
  Info.ExtensionReads = MaxExtensionReads + 1;
}

// Checks the extension record Record of the entry and takes the entry's
// attribute from it.
void TakeExtension(EngineContext* Data, const NtfsGeometry& Geometry, InodeInfo& Info,
                   const ListEntry& Entry, uint8_t* Record, uint32_t Depth) {
  uint64_t recordSize = Geometry.BytesPerMftRecord;
  if (ApplyUpdateSequence(Geometry, Data, Record, recordSize) == 0) {
    Report(Data, NtfsLevel::Warning, nullptr, L"The error occurred while processing Inode %I64u",
           Entry.RefInode);
    return;
  }
  const FileRecordHeader header = LoadStruct<FileRecordHeader>(Record);
  if ((header.Flags & RecordInUse) == 0) {
    Report(Data, NtfsLevel::Trace, nullptr, L"      Referenced Inode %I64u is not in use.",
           Entry.RefInode);
    return;
  }
  uint64_t base = RecordOf(header.BaseRecord);
  if (base != Info.Inode) {
    Report(Data, NtfsLevel::Trace, nullptr,
           L"      Warning: Inode %I64u is an extension of Inode %I64u, but thinks it's an "
           L"extension of Inode %I64u.",
           Entry.RefInode, Info.Inode, base);
    return;
  }
  uint64_t first = header.FirstAttributeOffset;
  if (first >= recordSize) {
    Report(Data, NtfsLevel::Warning, nullptr, NtfsText::AttributesOutside, Entry.RefInode);
    return;
  }
  Report(Data, NtfsLevel::Trace, nullptr, L"      Processing Inode %I64u Instance %u",
         Entry.RefInode, Entry.Instance);
  WalkAttributes(Data, Geometry, Info, Record + first, recordSize - first, Entry.Instance,
                 Depth + 1);
  Report(Data, NtfsLevel::Trace, nullptr, L"      Finished processing Inode %I64u Instance %u",
         Entry.RefInode, Entry.Instance);
}

// Reads the record an entry refers to and takes its attribute. Stop when the
// record cannot be read (or too many have been read for this inode).
ExtensionResult FollowEntry(EngineContext* Data, const NtfsGeometry& Geometry, InodeInfo& Info,
                            const ListEntry& Entry, uint32_t Depth) {
  uint64_t offset = 0;
  if (!LocateRecord(Geometry, Info, Entry.RefInode, offset)) {
    Report(Data, NtfsLevel::Trace, nullptr,
           L"      Error: Inode %I64u is an extension of Inode %I64u, but does not exist "
           L"(outside the MFT).",
           Entry.RefInode, Info.Inode);
    return ExtensionResult::Next;
  }
  if (Info.ExtensionReads >= MaxExtensionReads) {
    ReportAttributeLoop(Data, Info);
    return ExtensionResult::Stop;
  }
  Info.ExtensionReads++;
  uint64_t recordSize = Geometry.BytesPerMftRecord;
  std::unique_ptr<uint8_t[]> record(new (std::nothrow) uint8_t[recordSize]);
  if (record == nullptr) {
    ReportNoMemory(Data);
    return ExtensionResult::Stop;
  }
  uint32_t error = ReadVolumeBytes(Data, offset, std::span<uint8_t>(record.get(), recordSize));
  if (error != WinError::Success) {
    std::wstring text = ErrorString(Data, error);
    Report(Data, NtfsLevel::Warning, nullptr, L"      Error while reading Inode %I64u: %s",
           Entry.RefInode, text);
    return ExtensionResult::Stop;
  }
  TakeExtension(Data, Geometry, Info, Entry, record.get(), Depth);
  return ExtensionResult::Next;
}

void ReportListEntry(EngineContext* Data, const ListEntry& Entry) {
  Report(Data, NtfsLevel::Trace, nullptr, L"    List attribute: %s", AttributeTypeName(Entry.Type));
  Report(Data, NtfsLevel::Trace, nullptr,
         L"      LowestVcn = %I64u, RefInode = %I64u, InodeSequence = %u, Instance = %u",
         Entry.LowestVcn, Entry.RefInode, Entry.Sequence, Entry.Instance);
  if (!Entry.Name.empty())
    Report(Data, NtfsLevel::Trace, nullptr, L"      AttributeList name = '%s'", Entry.Name);
}

}  // namespace

void WalkAttributeList(EngineContext* Data, const uint8_t* Value, const NtfsGeometry& Geometry,
                       InodeInfo& Info, uint64_t Length, uint32_t Depth) {
  if (Value == nullptr || Length == 0 || LoopReported(Info)) return;
  if (Depth > MaxAttributeListDepth) {
    ReportAttributeLoop(Data, Info);
    return;
  }
  Report(Data, NtfsLevel::Trace, nullptr, L"    Processing AttributeList for Inode %I64u, %u bytes",
         Info.Inode, static_cast<uint32_t>(Length));
  ListEntry entry;
  for (uint64_t position = 0; ReadListEntry(Value, Length, position, entry);
       position += entry.Length) {
    // Attributes in the record itself were taken before the lists.
    if (entry.RefInode == Info.Inode) continue;
    ReportListEntry(Data, entry);
    if (FollowEntry(Data, Geometry, Info, entry, Depth) == ExtensionResult::Stop) return;
  }
}
