// The analysis: fills the item tree with the first scanner that takes the
// volume, decides for every item whether it is excluded, a space hog or
// unmovable, and computes the three zones the optimising strategies use.
#include <algorithm>
#include <cwchar>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "base/wildcard.h"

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

// The masks of an analysis, each measured once for every path.
using Masks = std::vector<WildcardPattern>;

const WildcardRules MaskRules{.Fold = UpperAscii, .StarMeetsStarAsCharacter = true};

void AddMask(Masks& masks, const wchar_t* text) {
  if (text != nullptr) masks.emplace_back(text, MaskRules);
}

// An item's two paths with their lengths, measured once for all masks.
struct ItemPaths {
  std::wstring_view Long;
  std::wstring_view Short;
  bool HasLong;
  bool HasShort;  // and it is not the long one
};

// MatchMask's answer on either path; a missing path matches nothing.
bool PathMatches(const ItemPaths& paths, const WildcardPattern& mask) {
  return (paths.HasLong && mask.Matches(paths.Long)) ||
         (paths.HasShort && mask.Matches(paths.Short));
}

// The fewest characters a path that the mask matches can have: every
// character of the mask but a star stands for exactly one of the path's, a
// star for any number. A mask without a probe ("?:\*\Installshield ...\*")
// is thus tried only on paths long enough for it.
size_t MinimumMatchLength(std::wstring_view pattern) {
  size_t length = 0;
  for (wchar_t character : pattern)
    if (character != L'*') length++;
  return length;
}

// A list of masks that answers whether any of them matches a path, asking
// only the masks that can. Each mask has a probe where it can: a character
// that every path it matches holds at a known place, the last character of
// its literal end ("*.zip": P) or a literal of its head (the first after the
// head's first backslash, "?:\WINDOWS\*": W third from the start, as
// every path shares the drive's "?:\"). The masks are grouped by the
// probe's place, then by its character: a path meets the masks whose
// character it has there, and those without a probe. The fifty default
// space hogs leave about two masks to try for an ordinary path.
class MaskSet {
 public:
  void Add(const wchar_t* text) {
    if (text == nullptr) return;
    const std::wstring_view pattern(text);
    const size_t index = m_Masks.size();
    m_Masks.emplace_back(pattern, MaskRules);
    m_MinimumLengths.push_back(MinimumMatchLength(pattern));
    const size_t head = std::min(pattern.find(L'*'), pattern.size());
    const size_t wildcard = pattern.find_last_of(L"*?");
    if (wildcard == std::wstring_view::npos || wildcard + 1 < pattern.size()) {
      GroupAt(0, true).ByCharacter[UpperAscii(pattern.back())].push_back(index);
      return;
    }
    const size_t separator = pattern.substr(0, head).find(L'\\');
    for (size_t at = separator == std::wstring_view::npos ? 0 : separator + 1; at < head; at++)
      if (pattern[at] != L'?') {
        GroupAt(at, false).ByCharacter[UpperAscii(pattern[at])].push_back(index);
        return;
      }
    m_Unprobed.push_back(index);
  }

  bool Matches(const ItemPaths& paths) const {
    return (paths.HasLong && Matches(paths.Long)) || (paths.HasShort && Matches(paths.Short));
  }

 private:
  struct Group {
    size_t Position;  // from the start, or from the end
    bool FromEnd;
    std::unordered_map<wchar_t, std::vector<size_t>> ByCharacter;
  };

  Group& GroupAt(size_t position, bool fromEnd) {
    for (Group& group : m_Groups)
      if (group.Position == position && group.FromEnd == fromEnd) return group;
    return m_Groups.emplace_back(Group{position, fromEnd, {}});
  }

  bool MatchesMask(size_t index, std::wstring_view path) const {
    return path.size() >= m_MinimumLengths[index] && m_Masks[index].Matches(path);
  }

  bool Matches(std::wstring_view path) const {
    for (size_t index : m_Unprobed)
      if (MatchesMask(index, path)) return true;
    for (const Group& group : m_Groups) {
      if (group.Position >= path.size()) continue;
      const wchar_t probe =
          path[group.FromEnd ? path.size() - 1 - group.Position : group.Position];
      const auto found = group.ByCharacter.find(UpperAscii(probe));
      if (found == group.ByCharacter.end()) continue;
      for (size_t index : found->second)
        if (MatchesMask(index, path)) return true;
    }
    return false;
  }

  std::vector<WildcardPattern> m_Masks;
  std::vector<size_t> m_MinimumLengths;  // of a path each mask can match
  std::vector<size_t> m_Unprobed;
  std::vector<Group> m_Groups;
};

struct MaskLists {
  Masks Input;
  MaskSet Excludes, SpaceHogs, BootManager;
};

// The masks of a null-ended array.
void AddMasks(MaskSet& masks, wchar_t** array) {
  for (size_t i = 0; array != nullptr && array[i] != nullptr; i++) masks.Add(array[i]);
}

MaskLists MakeMaskLists(const EngineContext* data) {
  MaskLists lists;
  AddMask(lists.Input, data->InputMask);
  AddMasks(lists.Excludes, data->Excludes);
  AddMasks(lists.SpaceHogs, data->SpaceHogs);
  for (const wchar_t* mask : BootManagerMasks) lists.BootManager.Add(mask);
  return lists;
}

bool SameButForCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}

// A parent folder's long path, kept for the items in it.
struct KeptParent {
  const Item* Parent = nullptr;
  std::wstring Long;
  bool Usable = false;       // Long holds the parent's long path
  bool ShortIsLong = false;  // ShortPathIsLongPath of the parent
};

// The two buffers an analysis builds every item's paths into, kept from
// item to item: the paths are matched against the masks and not kept. The
// long paths of the parent folders met last are kept too, one per slot by
// the folder's address: items in LCN order come mostly folder by folder, or
// from a few folders in turn, and an item's path is its parent's with its
// own name added.
struct PathBuffers {
  static constexpr size_t ParentSlots = 64;
  std::wstring Long;
  std::wstring Short;
  std::vector<KeptParent> Parents = std::vector<KeptParent>(ParentSlots);
};

// Parent chains up to this deep take the kept parent path; deeper ones (far
// below the limit BuildItemPath sets for a loop) are built whole.
constexpr size_t KeptParentDepth = 1024;

// The name an item adds to a path, as BuildItemPath takes it.
const wchar_t* LongPathName(const Item* node) {
  const wchar_t* name = node->LongFilename != nullptr ? node->LongFilename : node->ShortFilename;
  return name != nullptr ? name : L"";
}

bool NamesAlike(const Item* node) {
  const wchar_t* longName = node->LongFilename;
  const wchar_t* shortName = node->ShortFilename;
  return longName == nullptr || shortName == nullptr || longName == shortName ||
         wcscmp(longName, shortName) == 0;
}

// The kept path of the item's parent, made on first use; null when it
// cannot be kept.
const KeptParent* KeepParent(const EngineContext* data, const Item* parent, PathBuffers& buffers) {
  const auto address = reinterpret_cast<uintptr_t>(parent);
  const size_t slot = static_cast<size_t>((address >> 3) * 0x9E3779B97F4A7C15ull >> 58) %
                      PathBuffers::ParentSlots;
  KeptParent& kept = buffers.Parents[slot];
  if (kept.Parent != parent) {
    kept.Parent = parent;
    size_t depth = 0;
    for (const Item* node = parent; node != nullptr && depth < KeptParentDepth;
         node = node->ParentDirectory)
      depth++;
    const bool shallow = depth < KeptParentDepth;
    kept.Usable = shallow && BuildItemPath(data, parent, true, kept.Long);
    kept.ShortIsLong = kept.Usable && ShortPathIsLongPath(parent);
  }
  return kept.Usable ? &kept : nullptr;
}

// The item's long path into buffers.Long, from its parent's kept path where
// it can; false when the path cannot be built.
bool BuildLongPath(const EngineContext* data, const Item* item, PathBuffers& buffers) {
  const Item* parent = item->ParentDirectory;
  const KeptParent* kept = parent != nullptr ? KeepParent(data, parent, buffers) : nullptr;
  if (kept == nullptr) return BuildItemPath(data, item, true, buffers.Long);
  buffers.Long.assign(kept->Long);
  buffers.Long += L'\\';
  buffers.Long += LongPathName(item);
  return true;
}

// ShortPathIsLongPath of an item whose long path was built.
bool ShortIsLong(const EngineContext* data, const Item* item, PathBuffers& buffers) {
  const Item* parent = item->ParentDirectory;
  const KeptParent* kept = parent != nullptr ? KeepParent(data, parent, buffers) : nullptr;
  if (kept == nullptr) return ShortPathIsLongPath(item);
  return NamesAlike(item) && kept->ShortIsLong;
}

// The item's paths as the masks see them: the ones a scanner set, the
// others built from the parent chain into the buffers. The short path
// counts only where it differs from the long one beyond ASCII case (the
// masks fold that alike).
ItemPaths PathsOf(const EngineContext* data, const Item* item, PathBuffers& buffers) {
  ItemPaths paths{{}, {}, false, false};
  if (item->LongPath != nullptr) {
    paths.Long = item->LongPath;
    paths.HasLong = true;
  } else if (BuildLongPath(data, item, buffers)) {
    paths.Long = buffers.Long;
    paths.HasLong = true;
  }
  if (item->ShortPath != nullptr) {
    if (item->ShortPath == item->LongPath) return paths;
    paths.Short = item->ShortPath;
  } else if (paths.HasLong && ShortIsLong(data, item, buffers)) {
    return paths;
  } else if (BuildItemPath(data, item, false, buffers.Short)) {
    paths.Short = buffers.Short;
  } else {
    return paths;
  }
  if (!paths.HasLong) {
    paths.Long = paths.Short;
    paths.HasLong = true;
    return paths;
  }
  paths.HasShort = !SameButForCase(paths.Long, paths.Short);
  return paths;
}

void MarkExcluded(EngineContext* data, Item* item) {
  item->Exclude = 1;
  ColorizeItem(data, item, 0, 0, 0);
}

bool IsSpaceHog(const EngineContext* data, const Item* item, const ItemPaths& paths,
                const MaskLists& masks, uint64_t now) {
  if (data->UseDefaultSpaceHogs == 1) {
    if (item->Bytes > SpaceHogBytes) return true;
    if (data->UseLastAccessTime == 1 && item->LastAccessTime + SpaceHogAge < now) return true;
  }
  return masks.SpaceHogs.Matches(paths);
}

void ClassifyItem(EngineContext* data, Item* item, const MaskLists& masks, uint64_t now,
                  PathBuffers& buffers) {
  const ItemPaths paths = PathsOf(data, item, buffers);
  if (masks.Input.empty() || !PathMatches(paths, masks.Input[0])) MarkExcluded(data, item);
  if (item->Exclude == 0 && masks.Excludes.Matches(paths)) MarkExcluded(data, item);
  if (item->Exclude == 0 && IsOneOf(item->LongFilename, LogNames)) MarkExcluded(data, item);
  if (item->Exclude == 0 && item->Directory == 0 && IsSpaceHog(data, item, paths, masks, now)) {
    item->SpaceHog = 1;
    ColorizeItem(data, item, 0, 0, 0);
  }
  if (paths.HasLong && masks.BootManager.Matches(ItemPaths{paths.Long, {}, true, false}))
    item->Unmovable = 1;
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

// A run of clusters that an unmovable item holds outside the MFT's
// reserved ranges.
struct FixedRun {
  uint64_t Lcn;
  uint64_t Length;
};

// Adds an unmovable item's runs, gathered once: the zone iterations count
// them against moving zone ends, and the items stay the same.
void AddFixedRuns(const EngineContext* data, const Item* item, std::vector<FixedRun>& runs) {
  ForEachRealExtent(item, [&](const RealExtent& extent) {
    bool inMft = false;
    for (const LcnRange& range : data->MftExcludes)
      inMft = inMft || (extent.Lcn >= range.Start && extent.Lcn < range.End);
    if (!inMft) runs.push_back({extent.Lcn, extent.Length});
    return true;
  });
}

void CountUnmovable(const EngineContext* data, const std::vector<FixedRun>& runs,
                    const uint64_t (&ends)[3], uint64_t (&unmovable)[3]) {
  for (uint64_t& count : unmovable) count = 0;
  for (const LcnRange& range : data->MftExcludes) {
    int zone = ZoneAt(range.Start, ends);
    if (zone >= 0) unmovable[zone] += Subtract(range.End, range.Start);
  }
  for (const FixedRun& run : runs) {
    int zone = ZoneAt(run.Lcn, ends);
    if (zone >= 0) unmovable[zone] += run.Length;
  }
}

// What the zone calculation needs of the items: the clusters each zone's
// movable items hold, and the runs of the items that stay.
struct ZoneItems {
  uint64_t Movable[3] = {0, 0, 0};
  std::vector<FixedRun> Fixed;

  void Add(const EngineContext* data, const Item* item) {
    if (CountsAsUnmovable(data, item))
      AddFixedRuns(data, item, Fixed);
    else
      Movable[ItemZone(item)] += item->Clusters;
  }
};

void SetZones(EngineContext* Data, const ZoneItems& items) {
  const uint64_t(&movable)[3] = items.Movable;
  const std::vector<FixedRun>& fixed = items.Fixed;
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
    CountUnmovable(Data, fixed, ends, unmovable);
    for (int zone = 0; zone < 3; zone++) previous[zone] = ends[zone];
  }
  Data->Zones[0] = 0;
  for (int zone = 0; zone < 3; zone++) Data->Zones[zone + 1] = ends[zone];
}

}  // namespace

void CalculateZones(EngineContext* Data) {
  ZoneItems items;
  for (Item* item = TreeSmallest(Data->ItemTree); item != nullptr; item = TreeNext(item))
    items.Add(Data, item);
  SetZones(Data, items);
}

void AnalyzeVolume(EngineContext* Data) {
  CallShowStatus(Data, RunPhase::Analyze, -1);
  uint64_t now = Data->System->SystemTimeAsFileTime();
  RunScanners(Data);
  Data->WorkDone = Data->WorkTotal;
  ProgressTick(Data);
  Data->WorkDone = 0;
  Data->WorkTotal = Data->ItemTree != nullptr ? Data->TreeNodes : 0;
  ReportAnalyzed(Data, nullptr, nullptr);
  const MaskLists masks = MakeMaskLists(Data);
  // The zones are gathered in the same walk: an item's class depends on
  // itself alone, so the walk after would find the same.
  ZoneItems zoneItems;
  PathBuffers buffers;
  Item* item = TreeSmallest(Data->ItemTree);
  for (; item != nullptr && IsRunning(Data); item = TreeNext(item)) {
    if (LoadWord(Data->RepaintRequest) == 1) ShowDiskmap(Data);
    ClassifyItem(Data, item, masks, now, buffers);
    zoneItems.Add(Data, item);
    if (++Data->WorkDone % ItemsPerProgressTick == 0) ProgressTick(Data);
  }
  Data->WorkDone = Data->WorkTotal;
  ProgressTick(Data);
  if (item == nullptr)
    SetZones(Data, zoneItems);
  else
    CalculateZones(Data);
  ReportAnalyzed(Data, Data, nullptr);
}
