// Moving items: every strategy puts a block of an item's clusters at a given
// LCN through RelocateItem. Big blocks go in chunks; each chunk is tried in
// one request and, when the volume left it fragmented, again through a
// temporary gap one fragment at a time. After every request the item's
// fragment list is read back, which is the only judge of what happened.
#include <algorithm>

#include "engine/engine_internal.h"
#include "engine/lcn_index.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t ChunkBytes = 1073741824;  // one gigabyte of data per chunk
constexpr uint64_t DefaultChunkClusters = 262144;
constexpr int32_t DirectoryMoveFailureLimit = 20;

// Where a block of real clusters begins: the real extent holding real
// cluster Offset (its LCN, start VCN and the real clusters before it).
struct BlockStart {
  uint64_t Lcn = 0;
  uint64_t Vcn = 0;
  uint64_t RealBefore = 0;
  bool Found = false;
};

BlockStart FindBlockStart(const Item* item, uint64_t offset) {
  BlockStart start;
  ForEachRealExtent(item, [&](const RealExtent& extent) {
    if (extent.RealBefore + extent.Length - 1 < offset) return true;
    start = BlockStart{extent.Lcn, extent.Vcn, extent.RealBefore, true};
    return false;
  });
  return start;
}

// How a request shows the part being moved: always in the busy colour, or
// by a full repaint instead when one was asked for.
enum class BusyPaint { Always, UnlessRepaintAsked };

// One move request with its announcements: the busy colours of source and
// destination, WorkDone, and ReportMove once the volume has made the move (a
// request the volume refuses, such as one for a metadata file, moved
// nothing and is not told as a move).
uint32_t Request(EngineContext* data, Item* item, PlatformFile* file, uint64_t vcn,
                 uint64_t sourceLcn, uint64_t newLcn, uint64_t count, BusyPaint busy) {
  if (busy == BusyPaint::Always || LoadWord(data->RepaintRequest) == 0)
    ColorizeItem(data, item, vcn, count, 0);
  else
    ShowDiskmap(data);
  PaintRange(data, newLcn, newLcn + count, ColourBusy);
  uint32_t error =
      data->System->MoveFile(*data->VolumeHandle, *file, vcn, newLcn, static_cast<uint32_t>(count));
  data->WorkDone += count;
  PaintRange(data, newLcn, newLcn + count, ColourEmpty);
  if (error == WinError::Success) ReportMoving(data, item, count, sourceLcn, newLcn, vcn);
  return error;
}

// Method 0: the whole block in one request.
uint32_t MoveWhole(EngineContext* data, Item* item, PlatformFile* file, uint64_t newLcn,
                   uint64_t offset, uint64_t size) {
  BlockStart start = FindBlockStart(item, offset);
  uint64_t vcn = 0;
  uint64_t source = 0;
  if (start.Found) {
    vcn = start.Vcn + offset - start.RealBefore;
    source = start.Lcn + offset - start.RealBefore;
  }
  return Request(data, item, file, vcn, source, newLcn, size, BusyPaint::Always);
}

// Method 1: one request per fragment that overlaps the block, each part to
// its own place relative to NewLcn, so that the block ends up contiguous.
uint32_t MoveByFragments(EngineContext* data, Item* item, PlatformFile* file, uint64_t newLcn,
                         uint64_t offset, uint64_t size) {
  uint32_t error = WinError::Success;
  ForEachRealExtent(item, [&](const RealExtent& extent) {
    if (!IsRunning(data)) return false;
    const uint64_t real = extent.RealBefore;
    const uint64_t length = extent.Length;
    if (real >= offset + size) return false;
    if (real + length - 1 >= offset) {
      uint64_t skip = real >= offset ? 0 : offset - real;
      uint64_t destination = real >= offset ? newLcn + real - offset : newLcn;
      uint64_t count =
          real >= offset ? std::min(length, offset + size - real) : std::min(length - skip, size);
      error = Request(data, item, file, extent.Vcn + skip, extent.Lcn + skip, destination, count,
                      BusyPaint::UnlessRepaintAsked);
      if (error != WinError::Success) return false;
    }
    return true;
  });
  return error;
}

}  // namespace

int32_t MoveStep(EngineContext* Data, Item* Target, PlatformFile* File, uint64_t NewLcn,
                 uint64_t Offset, uint64_t Size, MoveMethod Method) {
  SlowDown(Data);
  uint32_t error = Method == MoveMethod::WholeBlock
                       ? MoveWhole(Data, Target, File, NewLcn, Offset, Size)
                       : MoveByFragments(Data, Target, File, NewLcn, Offset, Size);
  std::wstring text = error != WinError::Success ? ErrorString(Data, error) : std::wstring();
  ColorizeItem(Data, Target, 0, 0, 1);
  TreeDetach(Data, Target);
  int32_t reread = ReadFragmentList(Data, Target, File);
  TreeInsert(Data, Target);
  if (LoadWord(Data->RepaintRequest) == 0)
    ColorizeItem(Data, Target, 0, 0, 0);
  else
    ShowDiskmap(Data);
  if (error != WinError::Success) {
    Report(Data, Level::Detail, Target, L"%s", text);
    return 0;
  }
  return reread;
}

int32_t MoveChunk(EngineContext* Data, Item* Target, PlatformFile* File, uint64_t NewLcn,
                  uint64_t Offset, uint64_t Size, MoveDirection Direction) {
  uint64_t oldLcn = GetItemLcn(Target);
  if (MoveStep(Data, Target, File, NewLcn, Offset, Size, MoveMethod::WholeBlock) == 0 ||
      !IsRunning(Data))
    return 0;
  if (IsFragmented(Target, Offset, Size) == 0) return 1;
  Report(Data, Level::Detail, Target, Message(Data, Msg::MoveFailedTryingAlternative));
  uint64_t gapBegin = 0;
  uint64_t gapEnd = 0;
  int32_t found;
  if (Direction == MoveDirection::TowardStart) {
    uint64_t from = oldLcn + Target->Clusters;
    if (NewLcn <= oldLcn + 2 * Target->Clusters && NewLcn + Target->Clusters > from)
      from = NewLcn + Target->Clusters;
    found = SeekGap(Data, from, 0, Size, GapFit::MustFit, GapPick::Lowest, &gapBegin, &gapEnd);
  } else {
    found = SeekGap(Data, Data->Zones[1], oldLcn, Size, GapFit::MustFit, GapPick::Highest,
                    &gapBegin, &gapEnd);
  }
  if (found == 0) return 0;
  Data->WorkTotal += Size;
  uint64_t temporary = Direction == MoveDirection::TowardStart ? gapBegin : gapEnd - Size;
  if (MoveStep(Data, Target, File, temporary, Offset, Size, MoveMethod::PerFragment) == 0) return 0;
  if (IsFragmented(Target, Offset, Size) != 1) {
    Data->WorkTotal += Size;
    return MoveStep(Data, Target, File, NewLcn, Offset, Size, MoveMethod::PerFragment);
  }
  Report(Data, Level::Detail, Target, Message(Data, Msg::AlternativeFailed));
  return 0;
}

namespace {

int32_t FailRelocation(EngineContext* data, Item* item) {
  item->Unmovable = 1;
  LcnIndexItemChanged(data, item);
  if (item->Directory == 1) data->DirectoryMoveFailures++;
  ColorizeItem(data, item, 0, 0, 0);
  CalculateZones(data);
  return 0;
}

uint64_t ChunkLimit(const EngineContext* data) {
  return data->BytesPerCluster != 0 ? ChunkBytes / data->BytesPerCluster : DefaultChunkClusters;
}

}  // namespace

int32_t RelocateItem(EngineContext* Data, Item* Target, uint64_t NewLcn, uint64_t Offset,
                     uint64_t Size, MoveDirection Direction) {
  if (Target->Unmovable == 1 || Target->Exclude == 1 || Target->Clusters == 0) return 0;
  if (Target->Directory == 1 && Data->DirectoryMoveFailures > DirectoryMoveFailureLimit) {
    Target->Unmovable = 1;
    LcnIndexItemChanged(Data, Target);
    ColorizeItem(Data, Target, 0, 0, 0);
    return 0;
  }
  for (uint64_t done = 0; Size != 0 && done < Size && IsRunning(Data);) {
    uint64_t chunk = std::min(Size - done, ChunkLimit(Data));
    PlatformFile* file = OpenItem(Data, Target);
    if (file == nullptr) return FailRelocation(Data, Target);
    if (MoveChunk(Data, Target, file, NewLcn + done, Offset + done, chunk, Direction) == 0) {
      CloseItem(file);
      return FailRelocation(Data, Target);
    }
    Data->System->FlushFileBuffers(*file);
    CloseItem(file);
    done += chunk;
  }
  if (Target->Directory == 1) Data->DirectoryMoveFailures = 0;
  return 1;
}
