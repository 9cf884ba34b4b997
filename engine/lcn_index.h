// An index of the items and of their real extents by place, kept in step
// with the item tree, so that the strategies' searches of "the highest item
// above a gap that fits it", "the movable clusters above a point" and "the
// lowest data above a point" cost O(log n) instead of a walk of the tree.
//
// The items are ordered exactly as the tree orders them: by the LCN of their
// first real extent, equal LCNs in insertion order. The index is built from
// the tree when a strategy first asks and follows every TreeInsert and
// TreeDetach from then on; a flag a strategy changes (an item that could
// not be moved becomes unmovable) is told with LcnIndexItemChanged.
#pragma once

#include <cstdint>

#include "engine/korvane_engine.h"

// Which items a search takes: the movable items of one zone (0 to 2), or
// of every zone.
constexpr int32_t IndexEveryZone = 3;

// Keeping the index in step; each does nothing while no index is built.
void LcnIndexItemInserted(EngineContext* Data, Item* Inserted);
void LcnIndexItemDetached(EngineContext* Data, Item* Detached);
void LcnIndexItemChanged(EngineContext* Data, Item* Changed);
// Drops the index (the tree is deleted or rebuilt by an analysis).
void DropLcnIndex(EngineContext* Data);

// The memo of the gap searches, kept with the index because the index
// hears of every item that moves (engine/gap_memo.h); null when memory ran
// out.
class GapMemo;
GapMemo* IndexGapMemo(EngineContext* Data);

// An item of the index with its place in the tree's order, so that a walk
// may go on from it.
struct IndexCursor {
  Item* Owner = nullptr;  // null: before the first (or after the last) item
  uint64_t Lcn = 0;
  uint64_t Seq = 0;
};
// The cursor of an item of the tree (Owner null when it has no clusters).
IndexCursor IndexCursorOf(EngineContext* Data, Item* Target);

// The last item, in the tree's order, whose LCN lies in [FromLcn, ToLcn]
// and that is neither unmovable nor excluded, belongs to Zone and holds at
// most MaxClusters clusters; a Before cursor with an owner limits the
// answer to items that come before it. An empty cursor when there is none.
IndexCursor IndexLastFit(EngineContext* Data, uint64_t FromLcn, uint64_t ToLcn,
                         uint64_t MaxClusters, int32_t Zone, const IndexCursor& Before);
// The first such item, after After when it has an owner.
IndexCursor IndexFirstFit(EngineContext* Data, uint64_t FromLcn, uint64_t ToLcn,
                          uint64_t MaxClusters, int32_t Zone, const IndexCursor& After);
// Any search of the items: the first (or, with Last, the last) in the
// tree's order whose LCN lies in [FromLcn, ToLcn], that is neither
// unmovable nor excluded, belongs to Zone, holds from MinClusters to
// MaxClusters clusters and comes after After and before Before (each when
// it has an owner).
struct IndexQuery {
  uint64_t FromLcn = 0;
  uint64_t ToLcn = 0;
  uint64_t MinClusters = 0;
  uint64_t MaxClusters = 0;
  int32_t Zone = IndexEveryZone;
  IndexCursor After;
  IndexCursor Before;
  bool Last = false;
};
IndexCursor IndexFind(EngineContext* Data, const IndexQuery& Query);
// The size of the smallest item the query's range, zone and cursors take
// (its sizes and Last aside); 0 when there is none.
uint64_t IndexSmallest(EngineContext* Data, const IndexQuery& Query);

// The clusters of the items whose LCN lies in [FromLcn, ToLcn) and that are
// neither unmovable nor excluded, of Zone.
uint64_t IndexClusters(EngineContext* Data, uint64_t FromLcn, uint64_t ToLcn, int32_t Zone);

// Whether any item with clusters, movable or not, has its LCN in
// [FromLcn, ToLcn].
bool IndexHoldsItems(EngineContext* Data, uint64_t FromLcn, uint64_t ToLcn);

// One real extent of a movable item.
struct IndexedExtent {
  Item* Owner = nullptr;  // null: none found
  uint64_t Lcn = 0;
  uint64_t Length = 0;
  uint64_t RealBefore = 0;  // real clusters of the item before the extent
};
// The lowest real extent of a movable item at or above Lcn; among extents
// at one LCN, the one of the item first in the tree's order.
IndexedExtent IndexLowestExtent(EngineContext* Data, uint64_t Lcn);
// The highest real extent of a movable item below Ceiling whose LCN is not
// 0, ties broken as above.
IndexedExtent IndexHighestExtentBelow(EngineContext* Data, uint64_t Ceiling);
