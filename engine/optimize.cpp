// Fast optimisation closes the gaps inside each zone with items from higher
// up in the same zone; Move Up fills the highest gaps with items from lower
// down. Both prefer combinations of items that fill a gap exactly.
#include "engine/engine_internal.h"
#include "platform/platform.h"

namespace {

constexpr int64_t PerfectFitTimeLimit = 500;  // milliseconds
constexpr int MaxRetries = 5;

// Whether a search may take the item: movable and of the zone asked for.
bool Acceptable(const Item* item, int32_t zone) {
  return item->Unmovable == 0 && item->Exclude == 0 &&
         (zone == EveryZone || ItemZone(item) == zone);
}

// The tree's own direction word: 1 walks from the biggest key down.
int32_t TreeDirection(SearchFrom from) { return from == SearchFrom::VolumeEnd ? 1 : 0; }

Item* First(const EngineContext* data, SearchFrom from) {
  return TreeFirst(data->ItemTree, TreeDirection(from));
}

Item* Next(Item* item, SearchFrom from) { return TreeNextPrev(item, TreeDirection(from)); }

struct Gap {
  uint64_t Begin = 0;
  uint64_t End = 0;
  uint64_t Size() const { return End - Begin; }
};

}  // namespace

Item* FindHighestFit(EngineContext* Data, uint64_t GapBegin, uint64_t GapEnd, SearchFrom From,
                     int32_t Zone) {
  Report(Data, Level::Trace, nullptr, L"Looking for highest-fit %I64d[%I64d]", GapBegin,
         GapEnd - GapBegin);
  for (Item* item = First(Data, From); item != nullptr; item = Next(item, From)) {
    uint64_t lcn = GetItemLcn(item);
    if (lcn == 0) continue;
    if (From == SearchFrom::VolumeEnd ? lcn < GapEnd : lcn > GapBegin) return nullptr;
    if (!Acceptable(item, Zone)) continue;
    if (item->Clusters <= GapEnd - GapBegin) return item;
  }
  return nullptr;
}

Item* FindPerfectFit(EngineContext* Data, uint64_t GapBegin, uint64_t GapEnd, SearchFrom From,
                     int32_t Zone) {
  const uint64_t gapSize = GapEnd - GapBegin;
  Report(Data, Level::Trace, nullptr, L"Looking for perfect fit %I64d[%I64d]", GapBegin, gapSize);
  int64_t deadline = Data->System->MillisecondClock() + PerfectFitTimeLimit;
  Item* first = nullptr;
  uint64_t left = gapSize;
  uint64_t total = 0;
  for (Item* item = First(Data, From); item != nullptr;) {
    uint64_t lcn = GetItemLcn(item);
    if (lcn == 0) {
      item = Next(item, From);
      continue;
    }
    bool candidate = From == SearchFrom::VolumeEnd ? lcn >= GapEnd : lcn <= GapEnd;
    if (candidate) {
      if (Acceptable(item, Zone)) {
        if (item->Clusters < gapSize) total += item->Clusters;
        if (item->Clusters == left) {
          Report(Data, Level::Trace, nullptr, L"Perfect fit found.");
          return first != nullptr ? first : item;
        }
        if (item->Clusters < left) {
          left -= item->Clusters;
          if (first == nullptr) first = item;
        }
      }
      item = Next(item, From);
      continue;
    }
    if (first == nullptr) {
      Report(Data, Level::Trace, nullptr,
             L"No perfect fit found, all items above the gap are bigger than the gap.");
      return nullptr;
    }
    if (total < gapSize) {
      Report(Data, Level::Trace, nullptr,
             L"No perfect fit found, the total size of all the items above the gap is less than "
             L"the size of the gap.");
      return nullptr;
    }
    if (Data->System->MillisecondClock() > deadline) {
      Report(Data, Level::Trace, nullptr, L"No perfect fit found, out of time.");
      return nullptr;
    }
    item = Next(first, From);
    first = nullptr;
    left = gapSize;
    total = 0;
  }
  Report(Data, Level::Trace, nullptr,
         L"No perfect fit found, all items above the gap are bigger than the gap.");
  return nullptr;
}

namespace {

// The movable clusters of this zone above the gap; every item below the
// gap's end stops the count, movable or not.
uint64_t WorkAbove(const EngineContext* data, const Gap& gap, int32_t zone) {
  uint64_t sum = 0;
  for (Item* item = TreeBiggest(data->ItemTree); item != nullptr; item = TreePrev(item)) {
    if (GetItemLcn(item) < gap.End) break;
    if (item->Unmovable == 0 && item->Exclude == 0 && ItemZone(item) == zone) sum += item->Clusters;
  }
  return sum;
}

// The movable clusters below the gap; only a movable item at or beyond the
// gap's end stops the count.
uint64_t WorkBelow(const EngineContext* data, const Gap& gap) {
  uint64_t sum = 0;
  for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item)) {
    if (item->Unmovable == 1 || item->Exclude == 1) continue;
    if (GetItemLcn(item) >= gap.End) break;
    sum += item->Clusters;
  }
  return sum;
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
