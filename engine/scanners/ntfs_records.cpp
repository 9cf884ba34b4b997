// One MFT record of an NTFS volume: its attributes, names, times and sizes,
// the run lists of its non-resident attributes, the attribute lists that
// lead into extension records, and one item per stream of the inode.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "base/utf.h"
#include "base/win_errors.h"
#include "engine/engine_internal.h"
#include "engine/scanners/ntfs_internal.h"
#include "engine/scanners/ntfs_scanner.h"

using namespace NtfsLayout;
using namespace NtfsScanLimits;

namespace {

void ReportNoMemory(EngineContext* Data) {
  Report(Data, NtfsLevel::Warning, nullptr, NtfsText::NoMemory);
}

uint64_t BytesPerCluster(const NtfsGeometry& Geometry) {
  return Geometry.BytesPerSector * Geometry.SectorsPerCluster;
}

bool HasText(const wchar_t* Text) { return Text != nullptr && Text[0] != 0; }

// ---------------------------------------------------------------------------
// Run lists.

// Reads a run list one run at a time. Every byte read lies inside the list:
// a run whose bytes (or the header byte after it) would lie beyond the
// list's end, or whose header announces more than 8 bytes for a field, makes
// the list corrupt.
struct RunCursor {
  const uint8_t* List;
  uint64_t Length;
  uint64_t Position = 0;
  uint64_t Lcn = 0;
};

struct Run {
  uint64_t Clusters;
  uint64_t Lcn;  // VirtualLcn for a run without clusters on the volume
};

enum class RunRead { Run, End, Corrupt };

// Reads Count bytes of a little-endian number; false when the list ends
// inside them or right after them.
bool ReadRunField(RunCursor& Cursor, uint32_t Count, uint64_t& Value) {
  Value = 0;
  for (uint32_t i = 0; i < Count; ++i) {
    Value |= static_cast<uint64_t>(Cursor.List[Cursor.Position]) << (8 * i);
    if (++Cursor.Position >= Cursor.Length) return false;
  }
  return true;
}

RunRead NextRun(RunCursor& Cursor, Run& Next) {
  if (Cursor.Position >= Cursor.Length) return RunRead::Corrupt;
  uint8_t header = Cursor.List[Cursor.Position];
  if (header == 0) return RunRead::End;
  uint32_t lengthBytes = header & RunLengthBytesMask;
  uint32_t offsetBytes = header >> RunOffsetBytesShift;
  if (lengthBytes > MaxRunFieldBytes || offsetBytes > MaxRunFieldBytes) return RunRead::Corrupt;
  if (++Cursor.Position >= Cursor.Length) return RunRead::Corrupt;
  uint64_t offset = 0;
  if (!ReadRunField(Cursor, lengthBytes, Next.Clusters) ||
      !ReadRunField(Cursor, offsetBytes, offset))
    return RunRead::Corrupt;
  // The offset is signed: its last byte's top bit extends over the rest.
  if (offsetBytes > 0 && offsetBytes < MaxRunFieldBytes && (offset >> (8 * offsetBytes - 1)) != 0)
    offset |= ~uint64_t{0} << (8 * offsetBytes);
  // A run without offset bytes is a hole: it has no clusters and leaves the
  // LCN as it is. An offset of 0 written out is a real run at the same LCN
  // ($Boot's run at LCN 0 is one).
  if (offsetBytes == 0) {
    Next.Lcn = VirtualLcn;
    return RunRead::Run;
  }
  Cursor.Lcn += offset;
  Next.Lcn = Cursor.Lcn;
  return RunRead::Run;
}

void ReportCorruptRunList(EngineContext* Data) {
  Report(Data, NtfsLevel::Warning, nullptr, NtfsText::RunListTooLong);
}

// The stream of Info with this type and name; names compare exactly, and no
// name matches no name only.
NtfsStream* FindStream(InodeInfo& Info, uint32_t Type, const wchar_t* Name) {
  for (NtfsStream* stream = Info.Streams; stream != nullptr; stream = stream->Next) {
    if (stream->StreamType != Type) continue;
    bool named = HasText(stream->StreamName);
    if (!named && !HasText(Name)) return stream;
    if (named && HasText(Name) && wcscmp(stream->StreamName, Name) == 0) return stream;
  }
  return nullptr;
}

Fragment* LastFragment(Fragment* List) {
  while (List != nullptr && List->Next != nullptr) List = List->Next;
  return List;
}

// The stream to append StartingVcn on to: the existing one (if its runs end
// there) or a new one at the front of the list. Null (reported) otherwise.
NtfsStream* StreamToAppend(const wchar_t* Name, EngineContext* Data, InodeInfo& Info, uint32_t Type,
                           uint64_t StartingVcn, uint64_t Bytes) {
  const wchar_t* typeName = AttributeTypeName(Type);
  NtfsStream* stream = FindStream(Info, Type, Name);
  if (stream != nullptr) {
    if (HasText(Name))
      Report(Data, NtfsLevel::Trace, nullptr, L"    Appending rundata to existing stream: '%s:%s",
             Name, typeName);
    else
      Report(Data, NtfsLevel::Trace, nullptr, L"    Appending rundata to existing stream: ':%s",
             typeName);
    if (stream->Bytes == 0) stream->Bytes = Bytes;
    Fragment* last = LastFragment(stream->Fragments);
    if (last == nullptr || last->NextVcn == StartingVcn) return stream;
    Report(Data, NtfsLevel::Warning, nullptr,
           L"Error: Inode %I64u already has a list of fragments. LastVcn=%I64u, StartingVCN=%I64u",
           Info.Inode, last->NextVcn, StartingVcn);
    return nullptr;
  }
  if (HasText(Name))
    Report(Data, NtfsLevel::Trace, nullptr, L"    Creating new stream: '%s:%s'", Name, typeName);
  else
    Report(Data, NtfsLevel::Trace, nullptr, L"    Creating new stream: ':%s'", typeName);
  stream = static_cast<NtfsStream*>(calloc(1, sizeof(NtfsStream)));
  if (stream != nullptr && HasText(Name)) {
    stream->StreamName = DuplicateString(Name);
    if (stream->StreamName == nullptr) {
      free(stream);
      stream = nullptr;
    }
  }
  if (stream == nullptr) {
    ReportNoMemory(Data);
    return nullptr;
  }
  stream->StreamType = Type;
  stream->Bytes = Bytes;
  stream->Next = Info.Streams;
  Info.Streams = stream;
  return stream;
}

// Appends one run to the stream's list, whose last fragment is Tail.
bool AppendRun(NtfsStream* Stream, Fragment*& Tail, uint64_t Lcn, uint64_t NextVcn) {
  auto* fragment = static_cast<Fragment*>(calloc(1, sizeof(Fragment)));
  if (fragment == nullptr) return false;
  fragment->Lcn = Lcn;
  fragment->NextVcn = NextVcn;
  (Tail == nullptr ? Stream->Fragments : Tail->Next) = fragment;
  Tail = fragment;
  return true;
}

void ReportRun(EngineContext* Data, const Run& Current, uint64_t Vcn, uint64_t NextVcn) {
  if (Current.Lcn == VirtualLcn)
    Report(Data, NtfsLevel::Trace, nullptr, L"    Extent (virtual): Vcn=%I64u, NextVcn=%I64u", Vcn,
           NextVcn);
  else
    Report(Data, NtfsLevel::Trace, nullptr, L"    Extent: Lcn=%I64u, Vcn=%I64u, NextVcn=%I64u",
           Current.Lcn, Vcn, NextVcn);
}

// Reads the real runs of a run list into Buffer (Size bytes), each at its
// VCN's place; the parts beyond Size are left out. False (reported) on a
// corrupt list or a failed read.
bool ReadRuns(EngineContext* Data, const NtfsGeometry& Geometry, const uint8_t* RunList,
              uint64_t RunListLength, uint8_t* Buffer, uint64_t Size) {
  uint64_t clusterBytes = BytesPerCluster(Geometry);
  RunCursor cursor{RunList, RunListLength};
  uint64_t vcn = 0;
  for (Run run{};; vcn += run.Clusters) {
    RunRead read = NextRun(cursor, run);
    if (read == RunRead::End) return true;
    if (read == RunRead::Corrupt) {
      ReportCorruptRunList(Data);
      return false;
    }
    if (run.Lcn == VirtualLcn || run.Clusters == 0 || vcn > Size / clusterBytes) continue;
    uint64_t position = vcn * clusterBytes;
    if (position >= Size) continue;
    uint64_t room = Size - position;
    uint64_t bytes = run.Clusters > room / clusterBytes ? room : run.Clusters * clusterBytes;
    Report(Data, NtfsLevel::Trace, nullptr,
           L"    Reading %I64u bytes from Lcn=%I64u into offset=%I64u", bytes, run.Lcn, position);
    uint32_t error =
        ReadVolumeBytes(Data, run.Lcn * clusterBytes, std::span<uint8_t>(Buffer + position, bytes));
    if (error != WinError::Success) {
      std::wstring text = ErrorString(error);
      Report(Data, NtfsLevel::Warning, nullptr, L"Error while reading disk: %s", text);
      return false;
    }
  }
}

// ---------------------------------------------------------------------------
// Attributes.

// The header fields of one attribute, all checked to lie inside it.
struct Attribute {
  const uint8_t* Base;
  uint32_t Length;
  uint32_t Type;
  bool NonResident;
  uint32_t Instance;
  const uint8_t* Name;  // NameLength UTF-16 characters
  uint32_t NameLength;
};

enum class AttributeCheck { Valid, End, Broken };

void ReportBrokenAttribute(EngineContext* Data, const InodeInfo& Info, const wchar_t* Text,
                           const uint8_t* Attributes, uint64_t Length, uint64_t Position,
                           uint32_t AttributeLength) {
  Report(Data, NtfsLevel::Warning, nullptr, Text, Info.Inode);
  Report(Data, NtfsLevel::Warning, nullptr,
         L"  BufLength=%I64u, AttributeOffset=%lu, AttributeLength=%u(%X)", Length,
         static_cast<uint32_t>(Position), AttributeLength, AttributeLength);
  ShowHex(Data, Attributes, Length);
}

// Checks the attribute at Position of Length bytes of attributes and reads
// its header. End at the end marker; Broken (reported) when the attribute
// does not fit in the data, or its header and name do not fit in it.
AttributeCheck ReadAttribute(EngineContext* Data, const InodeInfo& Info, const uint8_t* Attributes,
                             uint64_t Length, uint64_t Position, Attribute& Found) {
  const uint8_t* base = Attributes + Position;
  uint64_t room = Length - Position;
  if (room >= 4 && LoadLe32(base + offsetof(AttributeHeader, Type)) == EndOfAttributes)
    return AttributeCheck::End;
  // A header cut off before its length field shows the length as 0.
  uint32_t length =
      room >= AttributeStepSize ? LoadLe32(base + offsetof(AttributeHeader, Length)) : 0;
  if (room < AttributeStepSize || length < MinimumAttributeLength || length > room) {
    ReportBrokenAttribute(Data, Info,
                          L"Error: attribute in Inode %I64u is bigger than the data, the MFT may "
                          L"be corrupt.",
                          Attributes, Length, Position, length);
    return AttributeCheck::Broken;
  }
  constexpr size_t flagAt = offsetof(AttributeHeader, NonResident);
  constexpr size_t nameLengthAt = offsetof(AttributeHeader, NameLength);
  bool nonResident = length > flagAt && base[flagAt] != 0;
  uint64_t headerSize = nonResident ? NonResidentHeaderSize : ResidentHeaderSize;
  uint32_t nameLength = length > nameLengthAt ? base[nameLengthAt] : 0;
  uint64_t nameOffset =
      length >= headerSize ? LoadLe16(base + offsetof(AttributeHeader, NameOffset)) : 0;
  if (length < headerSize || (nameLength > 0 && nameOffset + 2 * nameLength > length)) {
    ReportBrokenAttribute(Data, Info,
                          L"Error: attribute in Inode %I64u does not hold its header and name, "
                          L"the MFT may be corrupt.",
                          Attributes, Length, Position, length);
    return AttributeCheck::Broken;
  }
  Found = {base,
           length,
           LoadLe32(base + offsetof(AttributeHeader, Type)),
           nonResident,
           LoadLe16(base + offsetof(AttributeHeader, Instance)),
           base + nameOffset,
           nameLength};
  return AttributeCheck::Valid;
}

// The value of a resident attribute; false (reported) when it does not lie
// inside the attribute or is shorter than MinimumLength.
bool ResidentValue(EngineContext* Data, const InodeInfo& Info, const Attribute& Source,
                   uint64_t MinimumLength, const uint8_t*& Value, uint64_t& ValueLength) {
  uint64_t offset = LoadLe16(Source.Base + offsetof(ResidentAttributeHeader, ValueOffset));
  ValueLength = LoadLe32(Source.Base + offsetof(ResidentAttributeHeader, ValueLength));
  if (offset <= Source.Length && ValueLength <= Source.Length - offset &&
      ValueLength >= MinimumLength) {
    Value = Source.Base + offset;
    return true;
  }
  Report(Data, NtfsLevel::Warning, nullptr,
         L"Error: the value of attribute %u in Inode %I64u lies outside the attribute, the MFT may "
         L"be corrupt.",
         Source.Instance, Info.Inode);
  return false;
}

// The run list of a non-resident attribute; empty when its offset lies
// beyond the attribute, which the run-list decoder reports as corrupt.
void RunListOf(const Attribute& Source, const uint8_t*& RunList, uint64_t& RunListLength) {
  uint64_t offset = LoadLe16(Source.Base + offsetof(NonResidentAttributeHeader, RunListOffset));
  if (offset > Source.Length) offset = Source.Length;
  RunList = Source.Base + offset;
  RunListLength = Source.Length - offset;
}

// Takes the parent reference and the name of a $FILE_NAME value. The first
// name of each kind (DOS 8.3 or long) is kept; the last parent wins.
void TakeFileName(EngineContext* Data, InodeInfo& Info, const Attribute& Source) {
  const uint8_t* value = nullptr;
  uint64_t valueLength = 0;
  constexpr uint64_t charsAt = sizeof(FileNameAttribute);
  if (!ResidentValue(Data, Info, Source, charsAt, value, valueLength)) return;
  const FileNameAttribute fileName = LoadStruct<FileNameAttribute>(value);
  Info.ParentInode = RecordOf(fileName.ParentDirectory);
  uint64_t count = fileName.NameLength;
  if (count == 0) return;
  if (charsAt + 2 * count > valueLength) {
    Report(Data, NtfsLevel::Warning, nullptr,
           L"Error: the value of attribute %u in Inode %I64u lies outside the attribute, the MFT "
           L"may be corrupt.",
           Source.Instance, Info.Inode);
    return;
  }
  bool dos = fileName.NameSpace == NameSpaceDos;
  wchar_t*& target = dos ? Info.ShortFilename : Info.LongFilename;
  if (target != nullptr) return;
  std::wstring name = WideFromUtf16Le(value + charsAt, count);
  target = DuplicateString(name.c_str());
  if (target == nullptr) {
    ReportNoMemory(Data);
    return;
  }
  Report(Data, NtfsLevel::Trace, nullptr,
         dos ? L"    Short filename = '%s'" : L"    Long filename = '%s'", target);
}

void TakeStandardInformation(EngineContext* Data, InodeInfo& Info, const Attribute& Source) {
  const uint8_t* value = nullptr;
  uint64_t valueLength = 0;
  if (!ResidentValue(Data, Info, Source, StandardInformationSize, value, valueLength)) return;
  Info.CreationTime = LoadLe64(value + offsetof(StandardInformation, CreationTime));
  Info.ChangeTime = LoadLe64(value + offsetof(StandardInformation, MftChangeTime));
  Info.LastAccessTime = LoadLe64(value + offsetof(StandardInformation, LastAccessTime));
}

void TakeResident(EngineContext* Data, InodeInfo& Info, const Attribute& Source) {
  if (Source.Type == AttributeType::FileName) TakeFileName(Data, Info, Source);
  if (Source.Type == AttributeType::StandardInformation)
    TakeStandardInformation(Data, Info, Source);
  if (Source.Type == AttributeType::Data)
    Info.Bytes = LoadLe32(Source.Base + offsetof(ResidentAttributeHeader, ValueLength));
}

// Adds the runs of a non-resident attribute to its stream. For inode 0 the
// first $DATA and $BITMAP streams are the MFT's own extents.
void TakeNonResident(EngineContext* Data, InodeInfo& Info, const Attribute& Source) {
  uint64_t dataSize = LoadLe64(Source.Base + offsetof(NonResidentAttributeHeader, DataSize));
  if (Source.Type == AttributeType::Data && Info.Bytes == 0) Info.Bytes = dataSize;
  std::wstring name = WideFromUtf16Le(Source.Name, Source.NameLength);
  const uint8_t* runList = nullptr;
  uint64_t runListLength = 0;
  RunListOf(Source, runList, runListLength);
  AddRunList(name.c_str(), Data, Info, Source.Type, runList, runListLength,
             LoadLe64(Source.Base + offsetof(NonResidentAttributeHeader, LowestVcn)), dataSize);
  if (Info.Inode != MftRecord) return;
  NtfsStream* stream = FindStream(Info, Source.Type, name.c_str());
  if (stream == nullptr) return;
  if (Source.Type == AttributeType::Data && Info.MftDataExtents == nullptr) {
    Info.MftDataExtents = stream->Fragments;
    Info.MftDataBytes = dataSize;
  }
  if (Source.Type == AttributeType::Bitmap && Info.MftBitmapExtents == nullptr) {
    Info.MftBitmapExtents = stream->Fragments;
    Info.MftBitmapBytes = dataSize;
  }
}

// Every attribute but the attribute lists, or only the one with the given
// instance number. False when an attribute does not fit.
bool TakeAttributes(EngineContext* Data, InodeInfo& Info, const uint8_t* Attributes,
                    uint64_t Length, uint32_t Instance) {
  for (uint64_t position = 0; position < Length;) {
    Attribute found{};
    AttributeCheck check = ReadAttribute(Data, Info, Attributes, Length, position, found);
    if (check == AttributeCheck::End) return true;
    if (check == AttributeCheck::Broken) return false;
    position += found.Length;
    if (found.Type == AttributeType::AttributeList) continue;
    if (Instance != AllInstances && found.Instance != Instance) continue;
    Report(Data, NtfsLevel::Trace, nullptr, L"  Attribute %u: %s", found.Instance,
           AttributeTypeName(found.Type));
    if (found.NonResident)
      TakeNonResident(Data, Info, found);
    else
      TakeResident(Data, Info, found);
  }
  return true;
}

void FollowAttributeList(EngineContext* Data, const NtfsGeometry& Geometry, InodeInfo& Info,
                         const Attribute& List, uint32_t Depth) {
  Report(Data, NtfsLevel::Trace, nullptr, L"  Attribute %u: %s", List.Instance,
         AttributeTypeName(List.Type));
  if (!List.NonResident) {
    const uint8_t* value = nullptr;
    uint64_t valueLength = 0;
    if (ResidentValue(Data, Info, List, 0, value, valueLength))
      WalkAttributeList(Data, value, Geometry, Info, valueLength, Depth);
    return;
  }
  uint64_t dataSize = LoadLe64(List.Base + offsetof(NonResidentAttributeHeader, DataSize));
  const uint8_t* runList = nullptr;
  uint64_t runListLength = 0;
  RunListOf(List, runList, runListLength);
  std::unique_ptr<uint8_t[]> value =
      ReadRunListData(Data, Geometry, runList, runListLength, dataSize);
  if (value != nullptr) WalkAttributeList(Data, value.get(), Geometry, Info, dataSize, Depth);
}

// The attribute lists, after every other attribute. The first pass has
// checked every attribute up to the end marker.
void FollowAttributeLists(EngineContext* Data, const NtfsGeometry& Geometry, InodeInfo& Info,
                          const uint8_t* Attributes, uint64_t Length, uint32_t Depth) {
  for (uint64_t position = 0; position < Length;) {
    Attribute found{};
    if (ReadAttribute(Data, Info, Attributes, Length, position, found) != AttributeCheck::Valid)
      return;
    position += found.Length;
    if (found.Type == AttributeType::AttributeList)
      FollowAttributeList(Data, Geometry, Info, found, Depth);
  }
}

// ---------------------------------------------------------------------------
// Attribute lists.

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
  uint64_t vcn = 0;
  uint64_t realVcn = 0;
  for (const Fragment* fragment = Info.MftDataExtents; fragment != nullptr;
       fragment = fragment->Next) {
    uint64_t length = fragment->NextVcn - vcn;
    vcn = fragment->NextVcn;
    if (fragment->Lcn == VirtualLcn) continue;
    if (cluster - realVcn < length) {
      Offset = (fragment->Lcn - realVcn) * clusterBytes + Inode * recordSize;
      return true;
    }
    realVcn += length;
  }
  return false;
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
    std::wstring text = ErrorString(error);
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

// ---------------------------------------------------------------------------
// Items.

// The item name of a stream, false when it has none: the plain name for the
// unnamed $DATA stream and the directory index, otherwise
// "name:stream:type".
bool ComposeStreamName(const wchar_t* FileName, const NtfsStream* Stream,
                       const wchar_t* OtherFileName, std::wstring& Name) {
  const wchar_t* base = HasText(FileName) ? FileName : OtherFileName;
  bool hasBase = HasText(base);
  const wchar_t* streamName =
      Stream != nullptr && HasText(Stream->StreamName) ? Stream->StreamName : nullptr;
  uint32_t type = Stream != nullptr ? Stream->StreamType : 0;
  const wchar_t* typeName = AttributeTypeName(type);
  bool plain = Stream == nullptr ||
               (streamName == nullptr && (type == AttributeType::Data || typeName[0] == 0)) ||
               (streamName != nullptr && type == AttributeType::IndexAllocation &&
                wcscmp(streamName, DirectoryIndexName) == 0);
  if (plain) {
    Name = hasBase ? base : L"";
    return hasBase;
  }
  Name = std::wstring(hasBase ? base : L"") + L":" + (streamName != nullptr ? streamName : L"") +
         L":" + typeName;
  return hasBase || streamName != nullptr || typeName[0] != 0;
}

// A malloc'd copy of the stream's item name in Target; false when memory ran
// out (a stream without a name leaves Target null).
bool SetStreamName(wchar_t*& Target, const wchar_t* FileName, const NtfsStream* Stream,
                   const wchar_t* OtherFileName) {
  std::wstring name;
  if (!ComposeStreamName(FileName, Stream, OtherFileName, name)) return true;
  Target = DuplicateString(name.c_str());
  return Target != nullptr;
}

// The item of one stream (or of an inode without streams), which takes over
// the stream's fragments. Null when memory ran out.
Item* MakeStreamItem(const InodeInfo& Info, NtfsStream* Stream) {
  auto* target = static_cast<Item*>(calloc(1, sizeof(Item)));
  if (target == nullptr) return nullptr;
  if (!SetStreamName(target->LongFilename, Info.LongFilename, Stream, Info.ShortFilename) ||
      !SetStreamName(target->ShortFilename, Info.ShortFilename, Stream, Info.LongFilename)) {
    FreeItem(target);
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
  if (Target->Directory == 1) Data->DirectoryCount++;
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
  if (Data->ReportAnalyze != nullptr) Data->ReportAnalyze(Data, Target);
  if (Data->RepaintRequest == nullptr || LoadWord(Data->RepaintRequest) == 0) {
    ColorizeItem(Data, Target, 0, 0, 0);
  } else {
    ShowDiskmap(Data);
  }
}

// One item per stream, the newest stream first; an inode without streams
// gives one item. False when memory ran out.
bool MakeItems(EngineContext* Data, InodeInfo& Info, Item** InodeTable, uint64_t InodeCount) {
  NtfsStream* stream = Info.Streams;
  do {
    Item* target = MakeStreamItem(Info, stream);
    if (target == nullptr) {
      ReportNoMemory(Data);
      return false;
    }
    CountItem(Data, Info, stream, target);
    TreeInsert(Data, target);
    RecordInode(InodeTable, Info.Inode, InodeCount, target);
    ShowItem(Data, target);
    if (stream != nullptr) stream = stream->Next;
  } while (stream != nullptr);
  return true;
}

void FreeFragmentList(Fragment* List) {
  while (List != nullptr) {
    Fragment* next = List->Next;
    free(List);
    List = next;
  }
}

// Releases the names and the streams, with the fragment lists no item took.
void ReleaseInodeInfo(InodeInfo& Info) {
  free(Info.LongFilename);
  free(Info.ShortFilename);
  Info.LongFilename = nullptr;
  Info.ShortFilename = nullptr;
  while (Info.Streams != nullptr) {
    NtfsStream* next = Info.Streams->Next;
    FreeFragmentList(Info.Streams->Fragments);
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
  wchar_t* name = nullptr;
  try {
    SetStreamName(name, FileName, Stream, OtherFileName);
  } catch (const std::bad_alloc&) {
  }
  return name;
}

int32_t AddRunList(const wchar_t* StreamName, EngineContext* Data, InodeInfo& Info,
                   uint32_t StreamType, const uint8_t* RunList, uint64_t RunListLength,
                   uint64_t StartingVcn, uint64_t Bytes) {
  NtfsStream* stream = StreamToAppend(StreamName, Data, Info, StreamType, StartingVcn, Bytes);
  if (stream == nullptr) return 0;
  if (RunList == nullptr || (RunListLength > 0 && RunList[0] == 0)) return 1;
  RunCursor cursor{RunList, RunListLength};
  Fragment* tail = LastFragment(stream->Fragments);
  uint64_t vcn = StartingVcn;
  for (Run run{};; vcn += run.Clusters) {
    RunRead read = NextRun(cursor, run);
    if (read == RunRead::End) return 1;
    if (read == RunRead::Corrupt) {
      ReportCorruptRunList(Data);
      return 0;
    }
    ReportRun(Data, run, vcn, vcn + run.Clusters);
    if (!AppendRun(stream, tail, run.Lcn, vcn + run.Clusters)) {
      ReportNoMemory(Data);
      return 0;
    }
    if (run.Lcn != VirtualLcn) stream->Clusters += run.Clusters;
  }
}

std::unique_ptr<uint8_t[]> ReadRunListData(EngineContext* Data, const NtfsGeometry& Geometry,
                                           const uint8_t* RunList, uint64_t RunListLength,
                                           uint64_t WantedLength) {
  Report(Data, NtfsLevel::Trace, nullptr, L"    Reading %I64u bytes from offset %I64u",
         WantedLength, uint64_t{0});
  if (RunList == nullptr || RunListLength == 0) return nullptr;
  if (WantedLength >= MaxRunListDataBytes) {
    Report(Data, NtfsLevel::Warning, nullptr, L"    Cannot read %I64u bytes, maximum is %lu.",
           WantedLength, static_cast<uint32_t>(MaxRunListDataBytes));
    return nullptr;
  }
  // A corrupt size must not make the scan allocate more than the volume
  // could hold.
  const uint64_t volumeBytes = Geometry.TotalSectors * Geometry.BytesPerSector;
  if (WantedLength > volumeBytes) {
    Report(Data, NtfsLevel::Warning, nullptr,
           L"    Cannot read %I64u bytes, the volume holds only %I64u.", WantedLength,
           volumeBytes);
    return nullptr;
  }
  uint64_t sector = Geometry.BytesPerSector;
  uint64_t size = (WantedLength + sector - 1) / sector * sector;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (buffer == nullptr) {
    ReportNoMemory(Data);
    return nullptr;
  }
  std::memset(buffer.get(), 0, size);
  if (!ReadRuns(Data, Geometry, RunList, RunListLength, buffer.get(), size)) return nullptr;
  return buffer;
}

int32_t WalkAttributes(EngineContext* Data, const NtfsGeometry& Geometry, InodeInfo& Info,
                       const uint8_t* Attributes, uint64_t Length, uint32_t Instance,
                       uint32_t Depth) {
  if (Attributes == nullptr) return 0;
  if (!TakeAttributes(Data, Info, Attributes, Length, Instance)) return 0;
  FollowAttributeLists(Data, Geometry, Info, Attributes, Length, Depth);
  return 1;
}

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

int32_t ParseFileRecord(EngineContext* Data, const uint8_t* Record, const NtfsGeometry& Geometry,
                        Item** InodeTable, uint64_t Inode, uint64_t InodeCount,
                        Fragment*& MftDataExtents, uint64_t& MftDataBytes,
                        Fragment*& MftBitmapExtents, uint64_t& MftBitmapBytes,
                        uint64_t RecordLength) {
  if (Data == nullptr || Record == nullptr) return 0;
  RecordKind kind = CheckRecord(Data, Record, Inode, RecordLength);
  if (kind != RecordKind::Base) return kind == RecordKind::Extension ? 1 : 0;
  InodeInfo info;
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
      made = MakeItems(Data, info, InodeTable, InodeCount);
    }
  } catch (const std::bad_alloc&) {
    ReportNoMemory(Data);
  }
  ReleaseInodeInfo(info);
  return made ? 1 : 0;
}
