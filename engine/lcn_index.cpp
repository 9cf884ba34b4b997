// The items sit in a treap keyed by (LCN, sequence), the sequence numbering
// insertions so that equal LCNs keep the tree's insertion order. Each node
// carries, for each zone, the smallest size and the total clusters of the
// movable items below it, which lets a search pass over whole subtrees that
// hold nothing that fits. The extents of movable items sit in an ordered
// set by (LCN, the owner's key), built when the first extent search comes.
#include "engine/lcn_index.h"

#include <algorithm>
#include <limits>
#include <new>
#include <set>
#include <unordered_map>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/gap_memo.h"

namespace {

constexpr uint32_t Nil = std::numeric_limits<uint32_t>::max();
constexpr uint64_t NoFit = std::numeric_limits<uint64_t>::max();
constexpr int ZoneCount = 3;

struct Key {
  uint64_t Lcn = 0;
  uint64_t Seq = 0;
  friend bool operator<(const Key& a, const Key& b) {
    return a.Lcn != b.Lcn ? a.Lcn < b.Lcn : a.Seq < b.Seq;
  }
  friend bool operator==(const Key& a, const Key& b) { return a.Lcn == b.Lcn && a.Seq == b.Seq; }
};

// The smallest key above every LCN up to Lcn, for exclusive upper bounds.
Key After(uint64_t lcn) {
  return lcn == std::numeric_limits<uint64_t>::max()
             ? Key{lcn, std::numeric_limits<uint64_t>::max()}
             : Key{lcn + 1, 0};
}

struct Node {
  Key At;
  Item* Owner = nullptr;
  uint64_t Clusters = 0;
  uint64_t MinFit[ZoneCount];  // smallest movable item of each zone in the subtree
  uint64_t MaxFit[ZoneCount];  // biggest, 0 when none
  uint64_t Sum[ZoneCount];     // clusters of the movable items of each zone in the subtree
  uint64_t Count = 1;          // items in the subtree, movable or not
  uint32_t Left = Nil;
  uint32_t Right = Nil;
  uint32_t Priority = 0;
  int8_t Zone = 0;
  bool Free = false;  // neither unmovable nor excluded
};

struct ExtentEntry {
  uint64_t Lcn;
  Key OwnerKey;
  uint32_t Index;  // of the extent among the owner's real extents
  uint64_t Length;
  uint64_t RealBefore;
  Item* Owner;
  friend bool operator<(const ExtentEntry& a, const ExtentEntry& b) {
    if (a.Lcn != b.Lcn) return a.Lcn < b.Lcn;
    if (!(a.OwnerKey == b.OwnerKey)) return a.OwnerKey < b.OwnerKey;
    return a.Index < b.Index;
  }
};

struct Placed {
  Key At;
  uint32_t Node = Nil;
  bool ExtentsListed = false;
};

uint32_t Mix(uint64_t value) {
  value += 0x9E3779B97F4A7C15ull;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint32_t>(value ^ (value >> 31));
}

bool IsFree(const Item* item) { return item->Unmovable == 0 && item->Exclude == 0; }

}  // namespace

struct LcnIndex {
  std::vector<Node> Nodes;
  std::vector<uint32_t> Unused;
  uint32_t Root = Nil;
  uint64_t NextSeq = 0;
  uint64_t Items = 0;  // insertions followed, items without clusters included
  std::unordered_map<const Item*, Placed> Where;
  bool ExtentsBuilt = false;
  std::set<ExtentEntry> Extents;
  GapMemo Memo;  // what gap searches learned, told of every item moved

  // -- The treap ------------------------------------------------------------

  uint64_t MinOf(uint32_t n, int32_t zone) const {
    if (n == Nil) return NoFit;
    const Node& node = Nodes[n];
    if (zone != IndexEveryZone) return node.MinFit[zone];
    return std::min({node.MinFit[0], node.MinFit[1], node.MinFit[2]});
  }
  uint64_t MaxOf(uint32_t n, int32_t zone) const {
    if (n == Nil) return 0;
    const Node& node = Nodes[n];
    if (zone != IndexEveryZone) return node.MaxFit[zone];
    return std::max({node.MaxFit[0], node.MaxFit[1], node.MaxFit[2]});
  }
  // Whether the subtree may hold an item of a size in [Min, Max].
  bool MayHold(uint32_t n, int32_t zone, uint64_t min, uint64_t max) const {
    return n != Nil && MinOf(n, zone) <= max && MaxOf(n, zone) >= min;
  }
  uint64_t SumOf(uint32_t n, int32_t zone) const {
    if (n == Nil) return 0;
    const Node& node = Nodes[n];
    if (zone != IndexEveryZone) return node.Sum[zone];
    return node.Sum[0] + node.Sum[1] + node.Sum[2];
  }
  bool Fits(const Node& node, int32_t zone, uint64_t min, uint64_t max) const {
    return node.Free && (zone == IndexEveryZone || node.Zone == zone) && node.Clusters >= min &&
           node.Clusters <= max;
  }

  void Pull(uint32_t n) {
    Node& node = Nodes[n];
    node.Count = 1 + (node.Left != Nil ? Nodes[node.Left].Count : 0) +
                 (node.Right != Nil ? Nodes[node.Right].Count : 0);
    for (int z = 0; z < ZoneCount; z++) {
      uint64_t min = node.Free && node.Zone == z ? node.Clusters : NoFit;
      uint64_t sum = node.Free && node.Zone == z ? node.Clusters : 0;
      uint64_t max = sum;
      for (uint32_t child : {node.Left, node.Right}) {
        if (child == Nil) continue;
        min = std::min(min, Nodes[child].MinFit[z]);
        max = std::max(max, Nodes[child].MaxFit[z]);
        sum += Nodes[child].Sum[z];
      }
      node.MinFit[z] = min;
      node.MaxFit[z] = max;
      node.Sum[z] = sum;
    }
  }

  // Splits the subtree at N into the keys below At and those at or above.
  void Split(uint32_t n, const Key& at, uint32_t& below, uint32_t& above) {
    if (n == Nil) {
      below = above = Nil;
      return;
    }
    if (Nodes[n].At < at) {
      Split(Nodes[n].Right, at, Nodes[n].Right, above);
      below = n;
    } else {
      Split(Nodes[n].Left, at, below, Nodes[n].Left);
      above = n;
    }
    Pull(n);
  }

  uint32_t Merge(uint32_t a, uint32_t b) {
    if (a == Nil) return b;
    if (b == Nil) return a;
    if (Nodes[a].Priority > Nodes[b].Priority) {
      Nodes[a].Right = Merge(Nodes[a].Right, b);
      Pull(a);
      return a;
    }
    Nodes[b].Left = Merge(a, Nodes[b].Left);
    Pull(b);
    return b;
  }

  uint32_t NewNode(const Key& at, Item* item) {
    uint32_t n;
    if (!Unused.empty()) {
      n = Unused.back();
      Unused.pop_back();
    } else {
      n = static_cast<uint32_t>(Nodes.size());
      Nodes.emplace_back();
    }
    Node& node = Nodes[n];
    node = Node{};
    node.At = at;
    node.Owner = item;
    node.Clusters = item->Clusters;
    node.Priority = Mix(at.Seq);
    node.Zone = static_cast<int8_t>(ItemZone(item));
    node.Free = IsFree(item);
    Pull(n);
    return n;
  }

  void InsertNode(uint32_t n) {
    uint32_t below, above;
    Split(Root, Nodes[n].At, below, above);
    Root = Merge(Merge(below, n), above);
  }

  void EraseNode(const Key& at) {
    uint32_t below, rest, middle, above;
    Split(Root, at, below, rest);
    Split(rest, Key{at.Lcn, at.Seq + 1}, middle, above);
    if (middle != Nil) Unused.push_back(middle);
    Root = Merge(below, above);
  }

  // Refreshes the node of Key after its item's flags changed: every node
  // on the way from the root is pulled again.
  void Refresh(uint32_t n, const Key& at) {
    if (n == Nil) return;
    if (at < Nodes[n].At)
      Refresh(Nodes[n].Left, at);
    else if (Nodes[n].At < at)
      Refresh(Nodes[n].Right, at);
    Pull(n);
  }

  // The last node with a key in [Lo, Hi) that fits.
  uint32_t Last(uint32_t n, const Key& lo, const Key& hi, int32_t zone, uint64_t min,
                uint64_t max) const {
    while (MayHold(n, zone, min, max)) {
      const Node& node = Nodes[n];
      if (!(node.At < hi)) {
        n = node.Left;
        continue;
      }
      if (node.At < lo) {
        n = node.Right;
        continue;
      }
      uint32_t found = Last(node.Right, lo, hi, zone, min, max);
      if (found != Nil) return found;
      if (Fits(node, zone, min, max)) return n;
      n = node.Left;
    }
    return Nil;
  }

  // The first node with a key in [Lo, Hi) that fits.
  uint32_t First(uint32_t n, const Key& lo, const Key& hi, int32_t zone, uint64_t min,
                 uint64_t max) const {
    while (MayHold(n, zone, min, max)) {
      const Node& node = Nodes[n];
      if (node.At < lo) {
        n = node.Right;
        continue;
      }
      if (!(node.At < hi)) {
        n = node.Left;
        continue;
      }
      uint32_t found = First(node.Left, lo, hi, zone, min, max);
      if (found != Nil) return found;
      if (Fits(node, zone, min, max)) return n;
      n = node.Right;
    }
    return Nil;
  }

  // The smallest movable item of the zone with a key in [Lo, Hi); the
  // flags say that a bound holds for the whole subtree.
  uint64_t MinIn(uint32_t n, const Key& lo, const Key& hi, int32_t zone, bool aboveLo,
                 bool belowHi) const {
    if (n == Nil) return NoFit;
    if (aboveLo && belowHi) return MinOf(n, zone);
    const Node& node = Nodes[n];
    if (!aboveLo && node.At < lo) return MinIn(node.Right, lo, hi, zone, false, belowHi);
    if (!belowHi && !(node.At < hi)) return MinIn(node.Left, lo, hi, zone, aboveLo, false);
    uint64_t min = Fits(node, zone, 0, NoFit) ? node.Clusters : NoFit;
    min = std::min(min, MinIn(node.Left, lo, hi, zone, aboveLo, true));
    return std::min(min, MinIn(node.Right, lo, hi, zone, true, belowHi));
  }

  // The clusters of the movable items of the zone with keys at or above Lo.
  uint64_t SumFrom(uint32_t n, const Key& lo, int32_t zone) const {
    uint64_t sum = 0;
    while (n != Nil) {
      const Node& node = Nodes[n];
      if (node.At < lo) {
        n = node.Right;
        continue;
      }
      sum += SumOf(node.Right, zone);
      if (node.Free && (zone == IndexEveryZone || node.Zone == zone)) sum += node.Clusters;
      n = node.Left;
    }
    return sum;
  }

  // The items, movable or not, with keys at or above Lo.
  uint64_t CountFrom(uint32_t n, const Key& lo) const {
    uint64_t count = 0;
    while (n != Nil) {
      const Node& node = Nodes[n];
      if (node.At < lo) {
        n = node.Right;
        continue;
      }
      count += 1 + (node.Right != Nil ? Nodes[node.Right].Count : 0);
      n = node.Left;
    }
    return count;
  }

  // -- The items ------------------------------------------------------------

  void Insert(Item* item) {
    Items++;
    if (!Memo.Empty())
      ForEachRealExtent(item, [&](const RealExtent& extent) {
        Memo.Taken(extent.Lcn, extent.Length);
        return true;
      });
    if (item->Clusters == 0) return;  // never found by a search, adds nothing to a sum
    Key at{GetItemLcn(item), NextSeq++};
    uint32_t n = NewNode(at, item);
    InsertNode(n);
    Placed& placed = Where[item];
    placed = Placed{at, n, false};
    if (ExtentsBuilt) ListExtents(item, placed);
  }

  void Detach(Item* item) {
    if (Items > 0) Items--;
    if (!Memo.Empty())
      ForEachRealExtent(item, [&](const RealExtent& extent) {
        Memo.Freed(extent.Lcn, extent.Length);
        return true;
      });
    auto found = Where.find(item);
    if (found == Where.end()) return;
    UnlistExtents(item, found->second);
    EraseNode(found->second.At);
    Where.erase(found);
  }

  void Changed(Item* item) {
    auto found = Where.find(item);
    if (found == Where.end()) return;
    Placed& placed = found->second;
    Node& node = Nodes[placed.Node];
    node.Free = IsFree(item);
    node.Zone = static_cast<int8_t>(ItemZone(item));
    Refresh(Root, placed.At);
    if (ExtentsBuilt) {
      UnlistExtents(item, placed);
      ListExtents(item, placed);
    }
  }

  void ListExtents(Item* item, Placed& placed) {
    if (!IsMovable(item)) return;
    uint32_t index = 0;
    ForEachRealExtent(item, [&](const RealExtent& extent) {
      Extents.insert(
          ExtentEntry{extent.Lcn, placed.At, index++, extent.Length, extent.RealBefore, item});
      return true;
    });
    placed.ExtentsListed = true;
  }

  void UnlistExtents(Item* item, Placed& placed) {
    if (!placed.ExtentsListed) return;
    uint32_t index = 0;
    ForEachRealExtent(item, [&](const RealExtent& extent) {
      Extents.erase(ExtentEntry{extent.Lcn, placed.At, index++, 0, 0, nullptr});
      return true;
    });
    placed.ExtentsListed = false;
  }

  void BuildExtents() {
    for (auto& [item, placed] : Where) ListExtents(const_cast<Item*>(item), placed);
    ExtentsBuilt = true;
  }

  IndexedExtent Answer(std::set<ExtentEntry>::const_iterator at) const {
    if (at == Extents.end()) return {};
    return IndexedExtent{at->Owner, at->Lcn, at->Length, at->RealBefore};
  }
};

namespace {

// The index of the run, built from the tree when absent or when the tree
// changed behind its back (its count of items differs).
LcnIndex* IndexFor(EngineContext* data) {
  if (data->Index != nullptr && data->Index->Items == data->TreeNodes) return data->Index;
  DropLcnIndex(data);
  auto* index = new (std::nothrow) LcnIndex;
  if (index == nullptr) return nullptr;
  for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item))
    index->Insert(item);
  index->Items = data->TreeNodes;
  data->Index = index;
  return index;
}

// The key bounds of the items placed from FromLcn to ToLcn, narrowed by a
// cursor the answer must come before or after.
struct Bounds {
  Key Lo;
  Key Hi;
};

Bounds RangeOf(uint64_t fromLcn, uint64_t toLcn, const IndexCursor* before,
               const IndexCursor* after) {
  Bounds bounds{Key{fromLcn, 0}, After(toLcn)};
  if (before != nullptr && before->Owner != nullptr)
    bounds.Hi = std::min(bounds.Hi, Key{before->Lcn, before->Seq});
  if (after != nullptr && after->Owner != nullptr)
    bounds.Lo = std::max(bounds.Lo, Key{after->Lcn, after->Seq + 1});
  return bounds;
}

IndexCursor CursorAt(const LcnIndex* index, uint32_t n) {
  if (n == Nil) return {};
  const Node& node = index->Nodes[n];
  return IndexCursor{node.Owner, node.At.Lcn, node.At.Seq};
}

}  // namespace

void LcnIndexItemInserted(EngineContext* Data, Item* Inserted) {
  if (Data->Index != nullptr) Data->Index->Insert(Inserted);
}

void LcnIndexItemDetached(EngineContext* Data, Item* Detached) {
  if (Data->Index != nullptr) Data->Index->Detach(Detached);
}

void LcnIndexItemChanged(EngineContext* Data, Item* Changed) {
  if (Data->Index != nullptr) Data->Index->Changed(Changed);
}

void DropLcnIndex(EngineContext* Data) {
  delete Data->Index;
  Data->Index = nullptr;
}

GapMemo* IndexGapMemo(EngineContext* Data) {
  LcnIndex* index = IndexFor(Data);
  return index != nullptr ? &index->Memo : nullptr;
}

IndexCursor IndexCursorOf(EngineContext* Data, Item* Target) {
  LcnIndex* index = IndexFor(Data);
  if (index == nullptr) return {};
  auto found = index->Where.find(Target);
  if (found == index->Where.end()) return {};
  return IndexCursor{Target, found->second.At.Lcn, found->second.At.Seq};
}

IndexCursor IndexFind(EngineContext* Data, const IndexQuery& Query) {
  LcnIndex* index = IndexFor(Data);
  if (index == nullptr || Query.FromLcn > Query.ToLcn) return {};
  Bounds bounds = RangeOf(Query.FromLcn, Query.ToLcn, &Query.Before, &Query.After);
  if (!(bounds.Lo < bounds.Hi)) return {};
  uint32_t n = Query.Last ? index->Last(index->Root, bounds.Lo, bounds.Hi, Query.Zone,
                                        Query.MinClusters, Query.MaxClusters)
                          : index->First(index->Root, bounds.Lo, bounds.Hi, Query.Zone,
                                         Query.MinClusters, Query.MaxClusters);
  return CursorAt(index, n);
}

uint64_t IndexSmallest(EngineContext* Data, const IndexQuery& Query) {
  LcnIndex* index = IndexFor(Data);
  if (index == nullptr || Query.FromLcn > Query.ToLcn) return 0;
  Bounds bounds = RangeOf(Query.FromLcn, Query.ToLcn, &Query.Before, &Query.After);
  if (!(bounds.Lo < bounds.Hi)) return 0;
  uint64_t min = index->MinIn(index->Root, bounds.Lo, bounds.Hi, Query.Zone, false, false);
  return min == NoFit ? 0 : min;
}

IndexCursor IndexLastFit(EngineContext* Data, uint64_t FromLcn, uint64_t ToLcn,
                         uint64_t MaxClusters, int32_t Zone, const IndexCursor& Before) {
  return IndexFind(Data, IndexQuery{FromLcn, ToLcn, 0, MaxClusters, Zone, {}, Before, true});
}

IndexCursor IndexFirstFit(EngineContext* Data, uint64_t FromLcn, uint64_t ToLcn,
                          uint64_t MaxClusters, int32_t Zone, const IndexCursor& After) {
  return IndexFind(Data, IndexQuery{FromLcn, ToLcn, 0, MaxClusters, Zone, After, {}, false});
}

uint64_t IndexClusters(EngineContext* Data, uint64_t FromLcn, uint64_t ToLcn, int32_t Zone) {
  LcnIndex* index = IndexFor(Data);
  if (index == nullptr || FromLcn >= ToLcn) return 0;
  return index->SumFrom(index->Root, Key{FromLcn, 0}, Zone) -
         index->SumFrom(index->Root, Key{ToLcn, 0}, Zone);
}

bool IndexHoldsItems(EngineContext* Data, uint64_t FromLcn, uint64_t ToLcn) {
  LcnIndex* index = IndexFor(Data);
  if (index == nullptr || FromLcn > ToLcn) return false;
  return index->CountFrom(index->Root, Key{FromLcn, 0}) >
         index->CountFrom(index->Root, After(ToLcn));
}

IndexedExtent IndexLowestExtent(EngineContext* Data, uint64_t Lcn) {
  LcnIndex* index = IndexFor(Data);
  if (index == nullptr) return {};
  if (!index->ExtentsBuilt) index->BuildExtents();
  return index->Answer(index->Extents.lower_bound(ExtentEntry{Lcn, Key{}, 0, 0, 0, nullptr}));
}

IndexedExtent IndexHighestExtentBelow(EngineContext* Data, uint64_t Ceiling) {
  LcnIndex* index = IndexFor(Data);
  if (index == nullptr) return {};
  if (!index->ExtentsBuilt) index->BuildExtents();
  auto at = index->Extents.lower_bound(ExtentEntry{Ceiling, Key{}, 0, 0, 0, nullptr});
  if (at == index->Extents.begin()) return {};
  uint64_t lcn = std::prev(at)->Lcn;
  if (lcn == 0) return {};
  return index->Answer(index->Extents.lower_bound(ExtentEntry{lcn, Key{}, 0, 0, 0, nullptr}));
}
