// Defragment joins every fragmented item, Fixup moves items that are
// fragmented or out of their zone into the first fitting gap of their zone,
// and ForcedFill packs the data toward the start of the disk.
#include <algorithm>
#include <memory>

#include "engine/engine_internal.h"
#include "engine/lcn_index.h"
#include "platform/platform.h"

namespace {

constexpr int32_t NoZone = -1;
constexpr uint64_t RecentWrite = 9000000000;  // 15 minutes in 100 ns units

bool IsWhollyFragmented(Item* item) { return IsFragmented(item, 0, item->Clusters) == 1; }

struct GapRange {
  uint64_t Begin = 0;
  uint64_t End = 0;
  uint64_t Size() const { return End - Begin; }
};

// A gap for Clusters from the item's zone on, the biggest when none is big
// enough; false when the volume has none at all.
bool FindGapFor(EngineContext* data, const Item* item, uint64_t clusters, GapRange& gap) {
  if (SeekGap(data, data->Zones[ItemZone(item)], 0, clusters, GapFit::BiggestIfNone,
              GapPick::Lowest, &gap.Begin, &gap.End) == 1)
    return true;
  return SeekGap(data, 0, 0, clusters, GapFit::BiggestIfNone, GapPick::Lowest, &gap.Begin,
                 &gap.End) == 1;
}

// Skips the leading runs that are already at least PartSize long, counting
// them as done.
uint64_t SkipLongRuns(EngineContext* data, const Item* item, uint64_t done, uint64_t partSize) {
  ForEachRealExtent(item, [&](const RealExtent& extent) {
    if (extent.RealBefore < done) return true;
    if (extent.Length < partSize) return false;
    data->WorkDone += extent.Length;
    done = extent.RealBefore + extent.Length;
    return true;
  });
  return done;
}

// Joins an item bigger than every gap part by part, each part into the gap
// found for what remains.
void DefragmentInParts(EngineContext* data, Item* item, GapRange gap) {
  PlatformFile* file = OpenItem(data, item);
  if (file == nullptr) {
    item->Unmovable = 1;
    LcnIndexItemChanged(data, item);
    ColorizeItem(data, item, 0, 0, 0);
    return;
  }
  for (uint64_t done = 0;;) {
    uint64_t part = std::min(gap.Size(), item->Clusters - done);
    done = SkipLongRuns(data, item, done, part);
    if (done >= item->Clusters) break;
    part = std::min(part, item->Clusters - done);
    MoveChunk(data, item, file, gap.Begin, done, part, MoveDirection::TowardStart);
    done += part;
    if (done < item->Clusters &&
        SeekGap(data, data->Zones[ItemZone(item)], 0, item->Clusters - done, GapFit::BiggestIfNone,
                GapPick::Lowest, &gap.Begin, &gap.End) == 0)
      break;
    if (done >= item->Clusters || !IsRunning(data)) break;
  }
  data->System->FlushFileBuffers(*file);
  CloseItem(file);
}

// The last-write time of an item, read without reporting a failure.
bool ReadLastWrite(EngineContext* data, Item* item, uint64_t& lastWrite) {
  const wchar_t* path = ItemLongPath(data, item);
  if (path == nullptr) return false;
  std::unique_ptr<PlatformFile> file;
  Platform& platform = *data->System;
  if (platform.OpenFile(std::wstring(L"\\\\?\\") + path, OpenKind::File, file) !=
      WinError::Success)
    return false;
  FileTimes times{};
  if (platform.GetFileTimes(*file, times) != WinError::Success) return false;
  lastWrite = times.LastWriteTime;
  return true;
}

bool InMftRange(const EngineContext* data, uint64_t lcn) {
  for (const LcnRange& range : data->MftExcludes)
    if (lcn >= range.Start && lcn < range.End) return true;
  return false;
}

// Why Fixup moves an item, reported once; false when it stays.
bool FixupWants(EngineContext* data, Item* item) {
  int zone = ItemZone(item);
  uint64_t lcn = GetItemLcn(item);
  if (IsWhollyFragmented(item)) {
    Report(data, Level::ItemDetail, item, Message(data, Msg::I_AmFragmented));
    return true;
  }
  // The path only of an item in the MFT's reserved ranges: few lie there.
  if (InMftRange(data, lcn) &&
      !(data->FileSystemKind == 1 && MatchMask(ItemLongPath(data, item), L"?:\\$MFT") == 1)) {
    Report(data, Level::ItemDetail, item, Message(data, Msg::I_AmInMftReserved));
    return true;
  }
  if (zone == 1 && lcn < data->Zones[1]) {
    Report(data, Level::ItemDetail, item, Message(data, Msg::I_AmRegular));
    return true;
  }
  if (zone == 2 && lcn < data->Zones[2]) {
    Report(data, Level::ItemDetail, item, Message(data, Msg::I_AmSpaceHog));
    return true;
  }
  return false;
}

bool WrittenRecently(EngineContext* data, Item* item, uint64_t now) {
  uint64_t lastWrite = 0;
  return item->Directory == 0 && ReadLastWrite(data, item, lastWrite) &&
         lastWrite + RecentWrite > now;
}

uint64_t MovableClusters(const EngineContext* data, bool fragmentedOnly) {
  uint64_t total = 0;
  for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item))
    if (IsMovable(item) && (!fragmentedOnly || IsWhollyFragmented(item))) total += item->Clusters;
  return total;
}

// Moves one item Fixup wants into its zone's current gap.
void FixupItem(EngineContext* data, Item* item, GapRange (&gaps)[3]) {
  GapRange& gap = gaps[ItemZone(item)];
  if (gap.Size() < item->Clusters &&
      SeekGap(data, data->Zones[ItemZone(item)], 0, item->Clusters, GapFit::MustFit,
              GapPick::Lowest, &gap.Begin, &gap.End) == 0) {
    Report(data, Level::Result, item, Message(data, Msg::NoGapBigEnough), GetItemLcn(item),
           item->Clusters);
    gap.End = gap.Begin;
    data->WorkDone += item->Clusters;
    return;
  }
  if (RelocateItem(data, item, gap.Begin, 0, item->Clusters, MoveDirection::TowardStart) == 1)
    gap.Begin += item->Clusters;
  else
    gap.End = gap.Begin;
}

// The highest real fragment of a movable item below the ceiling.
struct HighFragment {
  Item* Owner = nullptr;
  uint64_t Lcn = 0;
  uint64_t RealBefore = 0;
  uint64_t Length = 0;
};

HighFragment FindHighestFragment(EngineContext* data, uint64_t ceiling) {
  IndexedExtent extent = IndexHighestExtentBelow(data, ceiling);
  if (extent.Owner == nullptr) return {};
  return HighFragment{extent.Owner, extent.Lcn, extent.RealBefore, extent.Length};
}

}  // namespace

void Defragment(EngineContext* Data) {
  CallShowStatus(Data, RunPhase::Defragment, NoZone);
  Data->WorkTotal = MovableClusters(Data, true);
  if (Data->WorkTotal == 0) return;
  Item* next = nullptr;
  for (Item* item = TreeSmallest(Data->ItemTree); item != nullptr && IsRunning(Data); item = next) {
    next = TreeNext(item);
    if (!IsMovable(item) || !IsWhollyFragmented(item)) continue;
    GapRange gap;
    if (!FindGapFor(Data, item, item->Clusters, gap)) {
      Report(Data, Level::Result, item, Message(Data, Msg::DiskFull));
      return;
    }
    if (gap.Size() >= item->Clusters)
      RelocateItem(Data, item, gap.Begin, 0, item->Clusters, MoveDirection::TowardStart);
    else
      DefragmentInParts(Data, item, gap);
  }
}

void Fixup(EngineContext* Data) {
  CallShowStatus(Data, RunPhase::Fixup, NoZone);
  uint64_t now = Data->System->SystemTimeAsFileTime();
  Data->RecentlyWrittenItems = 0;
  Data->WorkTotal = MovableClusters(Data, false);
  if (Data->WorkTotal == 0) return;
  GapRange gaps[3];
  Item* next = nullptr;
  for (Item* item = TreeSmallest(Data->ItemTree); item != nullptr && IsRunning(Data); item = next) {
    next = TreeNext(item);
    if (!IsMovable(item)) continue;
    if (!FixupWants(Data, item)) {
      Data->WorkDone += item->Clusters;
      continue;
    }
    if (WrittenRecently(Data, item, now)) {
      Data->RecentlyWrittenItems++;
      Data->WorkDone += item->Clusters;
      continue;
    }
    FixupItem(Data, item, gaps);
    now = Data->System->SystemTimeAsFileTime();
  }
}

void ForcedFill(EngineContext* Data) {
  CallShowStatus(Data, RunPhase::ForcedFill, NoZone);
  uint64_t ceiling = Data->TotalClusters;
  uint64_t fillPoint = 0;
  while (IsRunning(Data)) {
    GapRange gap;
    if (SeekGap(Data, fillPoint, 0, 0, GapFit::MustFit, GapPick::Lowest, &gap.Begin, &gap.End) == 0)
      break;
    fillPoint = gap.Begin;
    HighFragment high = FindHighestFragment(Data, ceiling);
    if (high.Owner == nullptr || high.Lcn <= fillPoint) break;
    uint64_t part = std::min(gap.Size(), high.Length);
    RelocateItem(Data, high.Owner, fillPoint, high.RealBefore + high.Length - part, part,
                 MoveDirection::TowardStart);
    fillPoint += part;
    ceiling = high.Lcn + high.Length - part;
  }
}
