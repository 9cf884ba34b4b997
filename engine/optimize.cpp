// Fast optimisation closes the gaps inside each zone with items from higher
// up in the same zone; Move Up fills the highest gaps with items from lower
// down. Both prefer combinations of items that fill a gap exactly.
#include <algorithm>
#include <functional>
#include <unordered_set>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/lcn_index.h"
#include "platform/platform.h"

namespace {

constexpr int64_t PerfectFitTimeLimit = 500;  // milliseconds
constexpr int MaxRetries = 5;
constexpr uint64_t LastLcn = UINT64_MAX;

struct Gap {
  uint64_t Begin = 0;
  uint64_t End = 0;
  uint64_t Size() const { return End - Begin; }
};

// The items a search for a gap may take, by their LCN: from the end of the
// volume down to the gap's end, or from the start up to the gap. Items at
// LCN 0 are never taken.
struct Candidates {
  uint64_t From;
  uint64_t To;
};

// The next candidate of the walk's direction after Cursor (empty: from the
// first) that is movable, of the zone and at most MaxClusters big.
IndexCursor NextCandidate(EngineContext* data, const Candidates& range, SearchFrom from,
                          int32_t zone, uint64_t maxClusters, const IndexCursor& cursor) {
  return from == SearchFrom::VolumeEnd
             ? IndexLastFit(data, range.From, range.To, maxClusters, zone, cursor)
             : IndexFirstFit(data, range.From, range.To, maxClusters, zone, cursor);
}

// The clusters of the candidates smaller than the gap after a pass's start,
// counted only as far as needed to know whether they reach the gap's size.
// Passes start further on each time, so the count moves with them and each
// candidate is counted once.
class SmallerItems {
 public:
  SmallerItems(EngineContext* data, const Candidates& range, SearchFrom from, int32_t zone,
               uint64_t gapSize, const IndexCursor& start = {})
      : m_data(data),
        m_range(range),
        m_from(from),
        m_zone(zone),
        m_gapSize(gapSize),
        m_frontier(start) {}

  bool ReachTheGap() {
    while (m_total < m_gapSize && !m_exhausted) {
      IndexCursor next = NextCandidate(m_data, m_range, m_from, m_zone, m_gapSize - 1, m_frontier);
      if (next.Owner == nullptr) {
        m_exhausted = true;
        break;
      }
      m_total += next.Owner->Clusters;
      m_frontier = next;
    }
    return m_total >= m_gapSize;
  }

  // The next pass starts after Start, the first item the last pass took.
  void PassStartsAfter(const Item* start) {
    if (start->Clusters < m_gapSize) m_total -= start->Clusters;
  }

 private:
  EngineContext* m_data;
  Candidates m_range;
  SearchFrom m_from;
  int32_t m_zone;
  uint64_t m_gapSize;
  IndexCursor m_frontier;
  uint64_t m_total = 0;
  bool m_exhausted = false;
};

// The candidates after Start in the walk's order, of MinClusters to
// MaxClusters clusters, up to Bound when it has an owner; the first of them,
// or with Last the last.
IndexCursor FindCandidate(EngineContext* data, const Candidates& range, SearchFrom from,
                          int32_t zone, const IndexCursor& start, const IndexCursor& bound,
                          uint64_t minClusters, uint64_t maxClusters, bool last) {
  const bool down = from == SearchFrom::VolumeEnd;
  IndexQuery query{range.From, range.To, minClusters, maxClusters, zone, {}, {}, down != last};
  (down ? query.Before : query.After) = start;
  (down ? query.After : query.Before) = bound;
  return IndexFind(data, query);
}

bool EarlierInWalk(const IndexCursor& a, const IndexCursor& b, SearchFrom from) {
  bool below = a.Lcn != b.Lcn ? a.Lcn < b.Lcn : a.Seq < b.Seq;
  return from == SearchFrom::VolumeEnd ? !below : below;
}

// A pass whose first item leaves less room than the smallest candidate after
// it takes nothing more and fails at once. Passes over the run of such
// passes from PassStart on in one step, to the one before the next pass
// that may end otherwise; as the passes go, the smaller items after their
// start only decrease, so only the last pass passed over is checked for
// them. False when that check ends the search.
bool SkipHopelessPasses(EngineContext* data, const Candidates& range, SearchFrom from, int32_t zone,
                        uint64_t gapSize, IndexCursor& passStart) {
  IndexQuery after{range.From, range.To, 0, gapSize, zone, {}, {}, false};
  (from == SearchFrom::VolumeEnd ? after.Before : after.After) = passStart;
  const uint64_t smallest = IndexSmallest(data, after);
  if (smallest < 2 || smallest >= gapSize) return true;
  // The next pass worth running begins with an item that leaves room for
  // the smallest, or with one that fills the gap.
  IndexCursor leaving =
      FindCandidate(data, range, from, zone, passStart, {}, 0, gapSize - smallest, false);
  IndexCursor filling =
      FindCandidate(data, range, from, zone, passStart, {}, gapSize, gapSize, false);
  IndexCursor target = leaving;
  if (target.Owner == nullptr || (filling.Owner != nullptr && EarlierInWalk(filling, target, from)))
    target = filling;
  IndexCursor lastHopeless =
      FindCandidate(data, range, from, zone, passStart, target, 0, gapSize, true);
  if (lastHopeless.Owner == nullptr) return true;
  IndexCursor before =
      FindCandidate(data, range, from, zone, passStart, lastHopeless, 0, gapSize, true);
  if (before.Owner == nullptr) before = passStart;
  SmallerItems smaller(data, range, from, zone, gapSize, before);
  if (!smaller.ReachTheGap()) return false;
  passStart = lastHopeless;
  return true;
}

// Whether some of the candidates after Start could add up to the gap (one
// of the gap's size alone included). Every pass takes a set of candidates
// after its start, and starts only move on, so when no set of them fills
// the gap no pass will and the search may end at once. The sums the
// candidates reach are kept as a bitset; candidates of a size already seen
// often enough to reach every multiple of it up to the gap add nothing and
// are passed over by searching only the other sizes. True also when the gap
// is too big to check or the check would take too long: the passes decide.
class GapSums {
 public:
  static constexpr uint64_t GapLimit = 4096;  // clusters
  static constexpr int StepLimit = 2048;      // searches of the index
  static constexpr size_t RangeLimit = 4;     // size ranges searched at once

  GapSums(EngineContext* data, const Candidates& range, SearchFrom from, int32_t zone,
          uint64_t gapSize)
      : m_data(data), m_range(range), m_from(from), m_zone(zone), m_gapSize(gapSize) {}

  bool MayFill(const IndexCursor& start) {
    if (m_gapSize > GapLimit) return true;
    m_reach.assign(m_gapSize / 64 + 1, 0);
    m_reach[0] = 1;
    m_seen.assign(m_gapSize + 1, 0);
    FindOpenSizes();
    IndexCursor at = start;
    for (int steps = 0; steps < StepLimit;) {
      IndexCursor next;
      for (const SizeRange& sizes : m_open) {
        IndexCursor found = FindCandidate(m_data, m_range, m_from, m_zone, at, {}, sizes.Min,
                                          sizes.Max, false);
        steps++;
        if (found.Owner != nullptr && (next.Owner == nullptr || EarlierInWalk(found, next, m_from)))
          next = found;
      }
      if (next.Owner == nullptr) return false;  // every candidate counted
      if (Add(next.Owner->Clusters)) return true;
      at = next;
    }
    return true;
  }

 private:
  struct SizeRange {
    uint64_t Min;
    uint64_t Max;
  };

  // Adds a candidate's size to the sums; true once the gap is reached.
  bool Add(uint64_t size) {
    const size_t words = m_reach.size();
    const size_t wordShift = size / 64;
    const unsigned bitShift = size % 64;
    for (size_t i = words; i-- > wordShift;) {
      uint64_t moved = m_reach[i - wordShift] << bitShift;
      if (bitShift != 0 && i > wordShift) moved |= m_reach[i - wordShift - 1] >> (64 - bitShift);
      m_reach[i] |= moved;
    }
    m_seen[size]++;
    if (!Open(size)) FindOpenSizes();
    return (m_reach[m_gapSize / 64] >> (m_gapSize % 64)) & 1;
  }

  // A size is open while more candidates of it could still reach new sums.
  bool Open(uint64_t size) const { return m_seen[size] < m_gapSize / size; }

  // The ranges of open sizes; a single range of every size when they are
  // too many, the closed sizes then found and counted again harmlessly.
  void FindOpenSizes() {
    m_open.clear();
    for (uint64_t size = 1; size <= m_gapSize; size++) {
      if (!Open(size)) continue;
      if (!m_open.empty() && m_open.back().Max == size - 1)
        m_open.back().Max = size;
      else
        m_open.push_back({size, size});
    }
    if (m_open.size() > RangeLimit) m_open = {{1, m_gapSize}};
  }

  EngineContext* m_data;
  Candidates m_range;
  SearchFrom m_from;
  int32_t m_zone;
  uint64_t m_gapSize;
  std::vector<uint64_t> m_reach;  // bit s: some candidates add up to s
  std::vector<uint64_t> m_seen;   // candidates counted, by size
  std::vector<SizeRange> m_open;  // the sizes searched for
};

// The places a pass of the perfect-fit search has been, each an item taken
// and the clusters then left: a pass that comes where a failed one was
// fails the same way.
struct PassState {
  uint64_t Seq;
  uint64_t Left;
  bool operator==(const PassState& other) const = default;
};
struct PassStateHash {
  size_t operator()(const PassState& state) const {
    return std::hash<uint64_t>()(state.Seq * 0x9E3779B97F4A7C15ull ^ state.Left);
  }
};

}  // namespace

Item* FindHighestFit(EngineContext* Data, uint64_t GapBegin, uint64_t GapEnd, SearchFrom From,
                     int32_t Zone) {
  Report(Data, Level::Trace, nullptr, L"Looking for highest-fit %I64d[%I64d]", GapBegin,
         GapEnd - GapBegin);
  const uint64_t size = GapEnd - GapBegin;
  if (From == SearchFrom::VolumeEnd)
    return IndexLastFit(Data, std::max<uint64_t>(GapEnd, 1), LastLcn, size, Zone, {}).Owner;
  return IndexFirstFit(Data, 1, GapBegin, size, Zone, {}).Owner;
}

// Looks for items that fill the gap exactly, taken in the walk's order: a
// pass takes each item that still fits until one fills what is left; a pass
// that ends at the first item beyond the candidates starts again after its
// first item, until the time limit.
Item* FindPerfectFit(EngineContext* Data, uint64_t GapBegin, uint64_t GapEnd, SearchFrom From,
                     int32_t Zone) {
  const uint64_t gapSize = GapEnd - GapBegin;
  Report(Data, Level::Trace, nullptr, L"Looking for perfect fit %I64d[%I64d]", GapBegin, gapSize);
  int64_t deadline = Data->System->MillisecondClock() + PerfectFitTimeLimit;
  const bool down = From == SearchFrom::VolumeEnd;
  const Candidates range =
      down ? Candidates{std::max<uint64_t>(GapEnd, 1), LastLcn} : Candidates{1, GapEnd};
  // A pass ends at an item beyond the candidates; without one, it ends at
  // the end of the tree and the search fails.
  const bool bounded = down ? GapEnd > 1 && IndexHoldsItems(Data, 1, GapEnd - 1)
                            : GapEnd < LastLcn && IndexHoldsItems(Data, GapEnd + 1, LastLcn);
  SmallerItems smaller(Data, range, From, Zone, gapSize);
  std::unordered_set<PassState, PassStateHash> failed;
  // Whether the candidates can fill the gap at all is checked after the
  // first failed pass and then ever more rarely, as passes pass items by.
  GapSums sums(Data, range, From, Zone, gapSize);
  uint64_t failedPasses = 0;
  uint64_t nextSumsCheck = 1;
  IndexCursor passStart;
  for (;;) {
    const Item* start = passStart.Owner;
    if (bounded && !SkipHopelessPasses(Data, range, From, Zone, gapSize, passStart)) {
      Report(Data, Level::Trace, nullptr,
             L"No perfect fit found, the total size of all the items above the gap is less than "
             L"the size of the gap.");
      return nullptr;
    }
    if (passStart.Owner != start)
      smaller = SmallerItems(Data, range, From, Zone, gapSize, passStart);
    IndexCursor first;
    uint64_t left = gapSize;
    for (IndexCursor at = passStart;;) {
      at = NextCandidate(Data, range, From, Zone, left, at);
      if (at.Owner == nullptr) break;
      if (at.Owner->Clusters == left) {
        Report(Data, Level::Trace, nullptr, L"Perfect fit found.");
        return first.Owner != nullptr ? first.Owner : at.Owner;
      }
      left -= at.Owner->Clusters;
      if (first.Owner == nullptr) first = at;
      if (!failed.insert(PassState{at.Seq, left}).second) break;
    }
    if (first.Owner == nullptr || !bounded) {
      Report(Data, Level::Trace, nullptr,
             L"No perfect fit found, all items above the gap are bigger than the gap.");
      return nullptr;
    }
    if (!smaller.ReachTheGap()) {
      Report(Data, Level::Trace, nullptr,
             L"No perfect fit found, the total size of all the items above the gap is less than "
             L"the size of the gap.");
      return nullptr;
    }
    if (++failedPasses == nextSumsCheck) {
      nextSumsCheck *= 8;
      if (!sums.MayFill(first)) {
        Report(Data, Level::Trace, nullptr,
               L"No perfect fit found, no items above the gap add up to the size of the gap.");
        return nullptr;
      }
    }
    if (Data->System->MillisecondClock() > deadline) {
      Report(Data, Level::Trace, nullptr, L"No perfect fit found, out of time.");
      return nullptr;
    }
    passStart = first;
    smaller.PassStartsAfter(first.Owner);
  }
}

namespace {

// The movable clusters of this zone from the gap's end up.
uint64_t WorkAbove(EngineContext* data, const Gap& gap, int32_t zone) {
  return IndexClusters(data, gap.End, LastLcn, zone);
}

// The movable clusters below the gap's end.
uint64_t WorkBelow(EngineContext* data, const Gap& gap) {
  return IndexClusters(data, 0, gap.End, EveryZone);
}

// The next item for a gap: a perfect fit while those are tried, else the
// highest that fits.
Item* NextFill(EngineContext* data, const Gap& gap, SearchFrom from, int32_t zone,
               bool& tryPerfect) {
  if (tryPerfect) {
    if (Item* item = FindPerfectFit(data, gap.Begin, gap.End, from, zone)) return item;
    tryPerfect = false;
  }
  return FindHighestFit(data, gap.Begin, gap.End, from, zone);
}

// Fills gaps of one zone from its start. Answers when the zone is done.
void OptimizeZone(EngineContext* data, int32_t zone) {
  CallShowStatus(data, RunPhase::FastOptimize, zone);
  uint64_t searchPoint = data->Zones[zone];
  int retries = 0;
  while (IsRunning(data)) {
    Gap gap;
    if (SeekGap(data, searchPoint, 0, 0, GapFit::MustFit, GapPick::Lowest, &gap.Begin, &gap.End) ==
        0)
      return;
    uint64_t above = WorkAbove(data, gap, zone);
    data->WorkTotal = data->WorkDone + above;
    if (above == 0) return;
    bool tryPerfect = gap.Size() <= above;
    while (gap.Size() != 0 && retries < MaxRetries && IsRunning(data)) {
      Item* item = NextFill(data, gap, SearchFrom::VolumeEnd, zone, tryPerfect);
      if (item == nullptr) break;
      if (RelocateItem(data, item, gap.Begin, 0, item->Clusters, MoveDirection::TowardStart) == 1) {
        gap.Begin += item->Clusters;
        retries = 0;
      } else {
        retries++;
        gap.End = gap.Begin;
      }
    }
    if (gap.Size() != 0) {
      Report(data, Level::Trace, nullptr, Message(data, Msg::SkippingGap), gap.Begin, gap.Size());
      searchPoint = gap.End;
      retries = 0;
    } else {
      searchPoint = gap.Begin;
    }
  }
}

}  // namespace

void OptimizeVolume(EngineContext* Data) {
  for (int32_t zone = 0; zone < 3 && IsRunning(Data); zone++) OptimizeZone(Data, zone);
}

void MoveUpVolume(EngineContext* Data) {
  CallShowStatus(Data, RunPhase::MoveUp, -1);
  Data->WorkTotal = 0;
  for (Item* item = TreeSmallest(Data->ItemTree); item != nullptr; item = TreeNext(item))
    Data->WorkTotal += item->Clusters;
  if (Data->ItemTree == nullptr) return;
  uint64_t ceiling = Data->TotalClusters;
  int retries = 0;
  while (IsRunning(Data)) {
    Gap gap;
    if (SeekGap(Data, Data->Zones[1], ceiling, 0, GapFit::MustFit, GapPick::Highest, &gap.Begin,
                &gap.End) == 0)
      return;
    uint64_t below = WorkBelow(Data, gap);
    Data->WorkTotal = Data->WorkDone + below;
    if (below == 0) return;
    bool tryPerfect = gap.Size() <= below;
    bool failed = false;
    while (gap.Size() != 0 && retries < MaxRetries && IsRunning(Data)) {
      Item* item = NextFill(Data, gap, SearchFrom::VolumeStart, EveryZone, tryPerfect);
      if (item == nullptr) break;
      if (RelocateItem(Data, item, gap.End - item->Clusters, 0, item->Clusters,
                       MoveDirection::TowardEnd) == 1) {
        gap.End -= item->Clusters;
        retries = 0;
      } else {
        retries++;
        gap.Begin = gap.End;
        failed = true;
        break;
      }
    }
    if (failed) continue;
    if (gap.Size() != 0) {
      Report(Data, Level::Trace, nullptr, Message(Data, Msg::SkippingGap), gap.Begin, gap.Size());
      gap.End = gap.Begin;
      retries = 0;
    }
    ceiling = gap.End;
  }
}
