// The analysis: fills the item tree with the first scanner that takes the
// volume, decides for every item whether it is excluded, a space hog or
// unmovable, and computes the three zones the optimising strategies use.
#include <cwchar>

#include "engine/engine_internal.h"
#include "engine/scanners/directory_scanner.h"
#include "engine/scanners/fat_scanner.h"
#include "engine/scanners/ntfs_scanner.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t SpaceHogBytes = 52428800;      // 50 MiB
constexpr uint64_t SpaceHogAge = 25920000000000;  // 30 days in 100 ns units
constexpr uint64_t ItemsPerProgressTick = 10000;
constexpr int32_t DirectoryMoveFailureLimit = 20;
constexpr int ZoneIterations = 10;

// Korvane's own logs: their clusters change while the run goes on.
const wchar_t* const LogNames[] = {L"voldex.log", L"voldexcmd.log", L"voldexscreensaver.log"};
// Files of boot managers and disk encryption that must stay where they are.
const wchar_t* const BootManagerMasks[] = {L"*\\safeboot.fs", L"?:\\bootwiz.sys", L"*\\BOOTWIZ\\*",
                                           L"?:\\BootAuth?.sys", L"*\\Gobackio.bin"};
const wchar_t* const BadClusterNames[] = {L"$BadClus", L"$BadClus:$Bad:$DATA"};

template <size_t N>
bool IsOneOf(const wchar_t* name, const wchar_t* const (&names)[N]) {
  if (name == nullptr) return false;
  for (const wchar_t* candidate : names)
    if (EqualsIgnoringCase(name, candidate)) return true;
  return false;
}

void ProgressTick(EngineContext* data) { PaintRange(data, 0, 0, ColourEmpty); }

uint64_t Subtract(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

bool PathMatches(const Item* item, const wchar_t* mask) {
  return MatchMask(item->LongPath, mask) == 1 ||
         (item->ShortPath != item->LongPath && MatchMask(item->ShortPath, mask) == 1);
}

// The item's paths, built from the parent chain where the scanner left
// them out, with the short path sharing the long one's string when equal.
void FillPaths(EngineContext* data, Item* item) {
  if (item->LongPath == nullptr) item->LongPath = GetLongPath(data, item);
  if (item->ShortPath == nullptr) item->ShortPath = GetShortPath(data, item);
  if (item->LongPath != nullptr && item->ShortPath != nullptr &&
      item->LongPath != item->ShortPath && EqualsIgnoringCase(item->LongPath, item->ShortPath)) {
    free(item->ShortPath);
    item->ShortPath = item->LongPath;
  } else if (item->LongPath == nullptr) {
    item->LongPath = item->ShortPath;
  } else if (item->ShortPath == nullptr) {
    item->ShortPath = item->LongPath;
  }
}

void MarkExcluded(EngineContext* data, Item* item) {
  item->Exclude = 1;
  ColorizeItem(data, item, 0, 0, 0);
}

bool IsSpaceHog(const EngineContext* data, const Item* item, uint64_t now) {
  if (data->UseDefaultSpaceHogs == 1) {
    if (item->Bytes > SpaceHogBytes) return true;
    if (data->UseLastAccessTime == 1 && item->LastAccessTime + SpaceHogAge < now) return true;
  }
  for (size_t i = 0; data->SpaceHogs != nullptr && data->SpaceHogs[i] != nullptr; i++)
    if (PathMatches(item, data->SpaceHogs[i])) return true;
  return false;
}

void ClassifyItem(EngineContext* data, Item* item, uint64_t now) {
  FillPaths(data, item);
  if (!PathMatches(item, data->InputMask)) MarkExcluded(data, item);
  for (size_t i = 0;
       item->Exclude == 0 && data->Excludes != nullptr && data->Excludes[i] != nullptr; i++)
    if (PathMatches(item, data->Excludes[i])) MarkExcluded(data, item);
  if (item->Exclude == 0 && IsOneOf(item->LongFilename, LogNames)) MarkExcluded(data, item);
  if (item->Exclude == 0 && item->Directory == 0 && IsSpaceHog(data, item, now)) {
    item->SpaceHog = 1;
    ColorizeItem(data, item, 0, 0, 0);
  }
  for (const wchar_t* mask : BootManagerMasks)
    if (MatchMask(item->LongPath, mask) == 1) item->Unmovable = 1;
  if (IsOneOf(item->LongFilename, BadClusterNames)) item->Unmovable = 1;
}

// The scanners in order: NTFS, FAT, and the directory walk as the last resort.
void RunScanners(EngineContext* data) {
  if (ScanNtfsVolume(data) == 1 || !IsRunning(data)) return;
  if (ScanFatVolume(data) == 1 || !IsRunning(data)) return;
  Report(data, Level::Volume, nullptr, L"This is not a FAT or NTFS disk, using the slow scanner.");
  uint64_t reserved = 0;
  for (const LcnRange& range : data->MftExcludes) reserved += Subtract(range.End, range.Start);
  data->WorkTotal = Subtract(Subtract(data->TotalClusters, data->FreeClusters), reserved);
  WalkDirectory(data, data->InputMask, nullptr);
}

uint64_t CountItems(const EngineContext* data) {
  uint64_t count = 0;
  for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item)) count++;
  return count;
}

bool CountsAsUnmovable(const EngineContext* data, const Item* item) {
  return item->Unmovable == 1 || item->Exclude == 1 ||
         (item->Directory == 1 && data->DirectoryMoveFailures > DirectoryMoveFailureLimit);
}

// The zone an LCN lies in by the three ends, or -1 beyond the last.
int ZoneAt(uint64_t lcn, const uint64_t (&ends)[3]) {
  for (int zone = 0; zone < 3; zone++)
    if (lcn < ends[zone]) return zone;
  return -1;
}

void CountUnmovable(const EngineContext* data, const uint64_t (&ends)[3],
                    uint64_t (&unmovable)[3]) {
  for (uint64_t& count : unmovable) count = 0;
  for (const LcnRange& range : data->MftExcludes) {
    int zone = ZoneAt(range.Start, ends);
    if (zone >= 0) unmovable[zone] += Subtract(range.End, range.Start);
  }
  for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item)) {
    if (!CountsAsUnmovable(data, item)) continue;
    ForEachRealExtent(item, [&](const RealExtent& extent) {
      bool inMft = false;
      for (const LcnRange& range : data->MftExcludes)
        inMft = inMft || (extent.Lcn >= range.Start && extent.Lcn < range.End);
      int zone = inMft ? -1 : ZoneAt(extent.Lcn, ends);
      if (zone >= 0) unmovable[zone] += extent.Length;
      return true;
    });
  }
}

}  // namespace

void CalculateZones(EngineContext* Data) {
  uint64_t movable[3] = {0, 0, 0};
  for (Item* item = TreeSmallest(Data->ItemTree); item != nullptr; item = TreeNext(item))
    if (!CountsAsUnmovable(Data, item)) movable[ItemZone(item)] += item->Clusters;
  auto reserve = static_cast<uint64_t>(static_cast<double>(Data->TotalClusters) *
                                       Data->FreeSpacePercent / 100);
  uint64_t unmovable[3] = {0, 0, 0};
  uint64_t previous[3] = {0, 0, 0};
  uint64_t ends[3] = {0, 0, 0};
  for (uint32_t iteration = 1; iteration <= ZoneIterations; iteration++) {
    ends[0] = movable[0] + unmovable[0] + reserve;
    ends[1] = ends[0] + movable[1] + unmovable[1] + reserve;
    ends[2] = ends[1] + movable[2] + unmovable[2];
    if (ends[0] == previous[0] && ends[1] == previous[1] && ends[2] == previous[2]) break;
    Report(Data, Level::ItemDetail, nullptr,
           L"Zone calculation, iteration %u: 0 - %I64d - %I64d - %I64d", iteration, ends[0],
           ends[1], ends[2]);
    CountUnmovable(Data, ends, unmovable);
    for (int zone = 0; zone < 3; zone++) previous[zone] = ends[zone];
  }
  Data->Zones[0] = 0;
  for (int zone = 0; zone < 3; zone++) Data->Zones[zone + 1] = ends[zone];
}

void AnalyzeVolume(EngineContext* Data) {
  CallShowStatus(Data, RunPhase::Analyze, -1);
  uint64_t now = Data->System->SystemTimeAsFileTime();
  RunScanners(Data);
  Data->WorkDone = Data->WorkTotal;
  ProgressTick(Data);
  Data->WorkDone = 0;
  Data->WorkTotal = CountItems(Data);
  ReportAnalyzed(Data, nullptr, nullptr);
  for (Item* item = TreeSmallest(Data->ItemTree); item != nullptr && IsRunning(Data);
       item = TreeNext(item)) {
    if (LoadWord(Data->RepaintRequest) == 1) ShowDiskmap(Data);
    ClassifyItem(Data, item, now);
    if (++Data->WorkDone % ItemsPerProgressTick == 0) ProgressTick(Data);
  }
  Data->WorkDone = Data->WorkTotal;
  ProgressTick(Data);
  CalculateZones(Data);
  ReportAnalyzed(Data, Data, nullptr);
}
