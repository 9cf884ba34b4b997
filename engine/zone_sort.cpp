// The sort modes rewrite each zone from its start as one sequence of items
// in the chosen order. Room for the next item is made by Vacate, which pushes
// whatever lies at the placement point out to higher LCNs.
#include <algorithm>
#include <cwctype>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/lcn_index.h"

namespace {

constexpr uint64_t VacateMarginDivisor = 200;  // the margin is 0.5 % of the volume
constexpr uint64_t PlacementSlack = 16;        // clusters a gap must hold beyond the item
constexpr uint64_t PartAlignment = 8;          // partial placements in multiples of 8 clusters

// The system's case-insensitive comparison of wide strings.
int ComparePaths(const wchar_t* a, const wchar_t* b) {
  for (;; a++, b++) {
    wint_t x = towlower(static_cast<wint_t>(*a));
    wint_t y = towlower(static_cast<wint_t>(*b));
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

template <class T>
int Order(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

int ByField(SortField field, const Item* a, const Item* b) {
  switch (field) {
    case SortField::Name:
      if (a->LongPath == nullptr) return b->LongPath == nullptr ? 0 : -1;
      if (b->LongPath == nullptr) return 1;
      return ComparePaths(a->LongPath, b->LongPath);
    case SortField::Size: return Order(a->Bytes, b->Bytes);
    case SortField::LastAccess: return Order(b->LastAccessTime, a->LastAccessTime);  // newest first
    case SortField::LastChange: return Order(a->ChangeTime, b->ChangeTime);
    case SortField::Creation: return Order(a->CreationTime, b->CreationTime);
    default: return 0;
  }
}

}  // namespace

namespace {

// The order by everything but the place: the field, the path, the size and
// the times, none of which a move changes.
int CompareBeforePlace(SortField field, const Item* a, const Item* b) {
  if (int result = ByField(field, a, b); result != 0) return result;
  if (a->LongPath != nullptr && b->LongPath != nullptr)
    if (int result = ComparePaths(a->LongPath, b->LongPath); result != 0) return result;
  if (int result = Order(a->Bytes, b->Bytes); result != 0) return result;
  if (int result = Order(a->LastAccessTime, b->LastAccessTime); result != 0) return result;
  if (int result = Order(a->ChangeTime, b->ChangeTime); result != 0) return result;
  return Order(a->CreationTime, b->CreationTime);
}

}  // namespace

int CompareForSort(SortField Field, Item* A, Item* B) {
  if (A == nullptr) return -1;
  if (B == nullptr) return 1;
  if (A == B) return 0;
  if (int result = CompareBeforePlace(Field, A, B); result != 0) return result;
  return Order(GetItemLcn(A), GetItemLcn(B));
}

namespace {

// The lowest real fragment of a movable item at or above a point.
struct LowData {
  Item* Owner = nullptr;
  uint64_t Begin = 0;
  uint64_t End = 0;
  uint64_t RealBefore = 0;
};

LowData FindLowestData(EngineContext* data, uint64_t from) {
  IndexedExtent extent = IndexLowestExtent(data, from);
  if (extent.Owner == nullptr) return {};
  return LowData{extent.Owner, extent.Lcn, extent.Lcn + extent.Length, extent.RealBefore};
}

// The lowest LCN vacated data may go to, by the zone being sorted.
uint64_t VacateTarget(const EngineContext* data, uint64_t lcn, uint64_t clusters) {
  uint64_t moveTo;
  switch (data->Zone) {
    case 0: moveTo = data->Zones[1]; break;
    case 1: moveTo = data->Zones[2]; break;
    case 2:
      moveTo = data->TotalClusters - data->FreeClusters +
               static_cast<uint64_t>(static_cast<double>(data->TotalClusters) * 2 *
                                     data->FreeSpacePercent / 100);
      break;
    default: moveTo = lcn + clusters; break;
  }
  return moveTo < lcn + clusters ? lcn + clusters : moveTo;
}

struct Span {
  uint64_t Begin = 0;
  uint64_t End = 0;
  uint64_t Size() const { return End - Begin; }
};

// A new place for Size clusters of vacated data: above MoveTo, else the
// highest gap above the data.
bool FindMoveGap(EngineContext* data, uint64_t moveTo, uint64_t biggerEnd, uint64_t size,
                 Span& gap) {
  if (moveTo < data->TotalClusters && moveTo >= biggerEnd) {
    Report(data, Level::Trace, nullptr, L"Finding gap above MoveTo=%I64u", moveTo);
    if (SeekGap(data, moveTo, 0, size, GapFit::MustFit, GapPick::Lowest, &gap.Begin, &gap.End) == 1)
      return true;
  }
  Report(data, Level::Trace, nullptr, L"Finding gap from end of disk above BiggerEnd=%I64u",
         biggerEnd);
  if (SeekGap(data, biggerEnd, 0, size, GapFit::MustFit, GapPick::Highest, &gap.Begin, &gap.End) ==
      1)
    return true;
  Report(data, Level::Trace, nullptr, L"No gap found.");
  return false;
}

// Whether the gap at Lcn is final: it cannot grow or is big enough.
bool VacateDone(EngineContext* data, const Span& gap, const LowData& low, uint64_t clusters) {
  if (gap.End < low.Begin) {
    Report(data, Level::Trace, nullptr,
           L"Cannot enlarge the gap from %I64u to %I64u (%I64u clusters) any further.", gap.Begin,
           gap.End, gap.Size());
    return true;
  }
  if (gap.End == low.Begin && gap.Size() >= clusters) {
    Report(data, Level::Trace, nullptr,
           L"Finished vacating, the gap from %I64u to %I64u (%I64u clusters) is now bigger than "
           L"%I64u clusters.",
           gap.Begin, gap.End, gap.Size(), clusters);
    return true;
  }
  return false;
}

}  // namespace

void Vacate(EngineContext* Data, uint64_t Lcn, uint64_t Clusters) {
  Report(Data, Level::Trace, nullptr, Message(Data, Msg::Vacating), Clusters, Lcn);
  if (Lcn >= Data->TotalClusters) {
    Report(Data, Level::Error, nullptr,
           L"Error: trying to vacate an area beyond the end of the disk.");
    return;
  }
  uint64_t moveTo = VacateTarget(Data, Lcn, Clusters);
  Report(Data, Level::Trace, nullptr, L"MoveTo = %I64u", moveTo);
  Span moveGap;
  for (uint64_t searchPoint = Lcn; IsRunning(Data);) {
    LowData low = FindLowestData(Data, searchPoint);
    if (low.Owner == nullptr) {
      Report(Data, Level::Trace, nullptr, L"No data found above LCN=%I64u", Lcn);
      return;
    }
    Report(Data, Level::Trace, nullptr, L"Data found at LCN=%I64u, %s", low.Begin,
           ItemLongPath(Data, low.Owner) != nullptr ? low.Owner->LongPath : L"");
    Span gap;
    if (SeekGap(Data, Lcn, 0, 0, GapFit::MustFit, GapPick::Lowest, &gap.Begin, &gap.End) == 0) {
      Report(Data, Level::Trace, nullptr, L"No gaps found above LCN=%I64u", Lcn);
      return;
    }
    if (VacateDone(Data, gap, low, Clusters)) return;
    if (Lcn >= moveTo) {
      Report(Data, Level::Trace, nullptr, L"Stopping vacate because of possible worm.");
      return;
    }
    uint64_t size = low.End - low.Begin;
    if (size >= moveGap.Size() && !FindMoveGap(Data, moveTo, low.End, size, moveGap)) return;
    if (RelocateItem(Data, low.Owner, moveGap.Begin, low.RealBefore, size,
                     MoveDirection::TowardStart) == 1) {
      if (moveGap.Begin < moveTo) moveTo = moveGap.Begin;
      moveGap.Begin += size;
    } else {
      moveGap.End = moveGap.Begin;
    }
    searchPoint = low.End;
  }
}

namespace {

// The movable item of the zone that sorts first after Previous, and the
// clusters of all that sort after it, by a walk of the whole tree.
Item* ChooseNextByWalk(const EngineContext* data, SortField field, int zone, Item* previous,
                       uint64_t& remaining) {
  Item* best = nullptr;
  remaining = 0;
  for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item)) {
    if (!IsMovable(item) || ItemZone(item) != zone) continue;
    if (previous != nullptr && CompareForSort(field, previous, item) >= 0) continue;
    remaining += item->Clusters;
    if (best == nullptr || CompareForSort(field, item, best) < 0) best = item;
  }
  return best;
}

// The items of a zone in the order they are placed, found once instead of
// by a walk of the whole tree for every item. The order holds for the whole
// zone when the items' order does not rest on their places, which moves
// change: no two of them are equal in everything else, and none has all
// three times 0 (reading the extents after a move fills those in). Where
// it does not hold, each choice is made by the walk.
struct ZoneOrder {
  std::vector<Item*> Items;
  std::vector<uint64_t> ClustersFrom;  // of Items[i] and every later one, at the start
  size_t Next = 0;
  bool Holds = false;
};

bool TimesKnown(const Item* item) {
  return item->CreationTime != 0 || item->LastAccessTime != 0 || item->ChangeTime != 0;
}

ZoneOrder OrderOfZone(const EngineContext* data, SortField field, int zone) {
  ZoneOrder order;
  for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item)) {
    if (!IsMovable(item) || ItemZone(item) != zone) continue;
    if (!TimesKnown(item)) return order;
    order.Items.push_back(item);
  }
  std::stable_sort(order.Items.begin(), order.Items.end(),
                   [field](Item* a, Item* b) { return CompareBeforePlace(field, a, b) < 0; });
  for (size_t i = 1; i < order.Items.size(); i++)
    if (CompareBeforePlace(field, order.Items[i - 1], order.Items[i]) == 0) return order;
  order.ClustersFrom.assign(order.Items.size() + 1, 0);
  for (size_t i = order.Items.size(); i-- > 0;)
    order.ClustersFrom[i] = order.ClustersFrom[i + 1] + order.Items[i]->Clusters;
  order.Holds = true;
  return order;
}

// ChooseNextByWalk's answer from the order: the next item that is still
// movable (a failed move makes an item unmovable for good). The clusters
// after it are counted as they were at the start of the zone.
Item* ChooseNext(const EngineContext* data, SortField field, int zone, Item* previous,
                 ZoneOrder& order, uint64_t& remaining) {
  if (!order.Holds) return ChooseNextByWalk(data, field, zone, previous, remaining);
  while (order.Next < order.Items.size() && !IsMovable(order.Items[order.Next])) order.Next++;
  remaining = order.ClustersFrom[order.Next];
  return order.Next < order.Items.size() ? order.Items[order.Next++] : nullptr;
}

// Places one item at the placement point, in parts where the gaps are small.
// False when no gap is left and the sort ends.
bool PlaceItem(EngineContext* data, Item* item, uint64_t& point, Span& gap, uint64_t margin) {
  for (uint64_t done = 0; IsRunning(data) && done < item->Clusters && item->Unmovable == 0;) {
    uint64_t left = item->Clusters - done;
    if (done > 0)
      Report(data, Level::Trace, nullptr, L"Item partially placed, %I64u clusters more to do",
             left);
    if (gap.Begin + left + PlacementSlack > gap.End) {
      Vacate(data, point, left + margin);
      if (SeekGap(data, point, 0, 0, GapFit::MustFit, GapPick::Lowest, &gap.Begin, &gap.End) == 0)
        return false;
    }
    uint64_t part = left;
    if (part > gap.Size()) {
      part = gap.Size() / PartAlignment * PartAlignment;
      if (part == 0) {
        point = gap.End;
        gap.Begin = gap.End;
        continue;
      }
    }
    if (RelocateItem(data, item, gap.Begin, done, part, MoveDirection::TowardStart) == 1) {
      gap.Begin += part;
    } else if (SeekGap(data, gap.Begin, 0, 0, GapFit::MustFit, GapPick::Lowest, &gap.Begin,
                       &gap.End) == 0) {
      return false;
    }
    point = gap.Begin;
    done += part;
  }
  return true;
}

// Sorts one zone; false when the whole phase must end.
bool SortZone(EngineContext* data, SortField field, int32_t zone, uint64_t margin) {
  CallShowStatus(data, RunPhase::ZoneSort, zone);
  uint64_t point = data->Zones[zone];
  Item* previous = nullptr;
  Span gap;
  ZoneOrder order = OrderOfZone(data, field, zone);
  while (IsRunning(data)) {
    uint64_t remaining = 0;
    Item* item = ChooseNext(data, field, zone, previous, order, remaining);
    if (item == nullptr) {
      Report(data, Level::Result, nullptr, L"Finished sorting zone %u.",
             static_cast<uint32_t>(zone + 1));
      return true;
    }
    data->WorkTotal = data->WorkDone + remaining;
    previous = item;
    if (GetItemLcn(item) == point) {
      point += item->Clusters;
      continue;
    }
    if (!PlaceItem(data, item, point, gap, margin)) return false;
  }
  return true;
}

}  // namespace

void SortVolume(EngineContext* Data, SortField Field) {
  if (Data->ItemTree == nullptr) return;
  // Every order breaks ties by the path (the name order sorts by it), so
  // every item's path is filled before the first comparison.
  for (Item* item = TreeSmallest(Data->ItemTree); item != nullptr; item = TreeNext(item))
    ItemLongPath(Data, item);
  uint64_t margin = Data->TotalClusters / VacateMarginDivisor;
  for (int32_t zone = 0; zone < 3 && IsRunning(Data); zone++)
    if (!SortZone(Data, Field, zone, margin)) return;
}
