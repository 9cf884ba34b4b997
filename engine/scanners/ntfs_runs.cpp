// Run lists of NTFS attributes: decoding them run by run, the streams of an
// inode that collect the runs of its non-resident attributes, and reading an
// attribute's data through its runs.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>

#include "base/win_errors.h"
#include "engine/engine_internal.h"
#include "engine/scanners/ntfs_internal.h"
#include "engine/scanners/ntfs_scanner.h"

using namespace NtfsLayout;
using namespace NtfsScanner;

namespace {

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
bool AppendRun(ItemArena* Arena, NtfsStream* Stream, Fragment*& Tail, uint64_t Lcn,
               uint64_t NextVcn) {
  Fragment* fragment = Arena != nullptr ? Arena->NewFragment() : nullptr;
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
      std::wstring text = ErrorString(Data, error);
      Report(Data, NtfsLevel::Warning, nullptr, L"Error while reading disk: %s", text);
      return false;
    }
  }
}

}  // namespace

NtfsStream* NtfsScanner::FindStream(InodeInfo& Info, uint32_t Type, const wchar_t* Name) {
  for (NtfsStream* stream = Info.Streams; stream != nullptr; stream = stream->Next) {
    if (stream->StreamType != Type) continue;
    bool named = HasText(stream->StreamName);
    if (!named && !HasText(Name)) return stream;
    if (named && HasText(Name) && wcscmp(stream->StreamName, Name) == 0) return stream;
  }
  return nullptr;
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
    if (!AppendRun(Info.Arena, stream, tail, run.Lcn, vcn + run.Clusters)) {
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
           L"    Cannot read %I64u bytes, the volume holds only %I64u.", WantedLength, volumeBytes);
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
