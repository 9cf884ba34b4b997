// The item tree: a plain binary search tree with parent links, keyed by the
// item's LCN. Equal keys go right, so an in-order walk keeps insertion order
// among them. Nodes carry no balance data. An insertion that lands deeper
// than log base 4/3 of the node count rebuilds a subtree above it into a
// complete tree (tree to vine, then vine to tree): the lowest ancestor whose
// subtree is deeper than log base 4/3 of its own size. Rebuilding costs
// O(log n) an insertion over time and the height stays within 2.41 log2 n,
// so that filling the tree in ascending or equal key order (resident files
// all sit at LCN 0) costs O(n log n), not O(n^2). A looser bound than 3/2
// halves the rebuilding; the walks of such runs of keys start at the node
// the previous insertion made (InsertHints), so the depth costs them little.
#include <cmath>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/korvane_engine.h"
#include "engine/lcn_index.h"

namespace {

// A tree of n nodes may be log base 1 / Balance (4/3) of n deep; the whole
// tree is rebuilt when detaching has taken its count below Balance times
// its largest count.
constexpr uint64_t BalanceNumerator = 3;
constexpr uint64_t BalanceDenominator = 4;

// Puts Child in the place of Node under Node's parent (or as root).
void ReplaceInParent(EngineContext* data, Item* node, Item* child) {
  Item* parent = node->Parent;
  if (parent == nullptr)
    data->ItemTree = child;
  else if (parent->Left == node)
    parent->Left = child;
  else
    parent->Right = child;
  if (child != nullptr) child->Parent = parent;
}

// Left rotation at Node: its right child takes its place.
Item* RotateLeft(EngineContext* data, Item* node) {
  Item* child = node->Right;
  ReplaceInParent(data, node, child);
  node->Right = child->Left;
  if (node->Right != nullptr) node->Right->Parent = node;
  child->Left = node;
  node->Parent = child;
  return child;
}

// Right rotation at Node: its left child takes its place.
Item* RotateRight(EngineContext* data, Item* node) {
  Item* child = node->Left;
  ReplaceInParent(data, node, child);
  node->Left = child->Right;
  if (node->Left != nullptr) node->Left->Parent = node;
  child->Right = node;
  node->Parent = child;
  return child;
}

// Turns the subtree at Top into a chain of Left links, biggest key on top.
// Answers the number of nodes and the smallest node.
uint64_t TreeToVine(EngineContext* data, Item* top, Item*& smallest) {
  uint64_t count = 0;
  smallest = nullptr;
  Item* cursor = top;
  while (cursor != nullptr) {
    if (cursor->Right == nullptr) {
      count++;
      smallest = cursor;
      cursor = cursor->Left;
    } else {
      cursor = RotateLeft(data, cursor);
    }
  }
  return count;
}

// Folds the vine hanging under Above (null: the vine is the whole tree) into
// a balanced tree from its bottom up. The first pass rotates away the nodes
// that do not fit a complete tree; every later pass starts one level higher
// and halves the chain above it.
void VineToTree(EngineContext* data, uint64_t count, Item* smallest, Item* above) {
  uint64_t power = 1;
  while (power < count + 2) power *= 2;
  int64_t remaining = static_cast<int64_t>(count) - static_cast<int64_t>(power / 2) + 1;
  Item* start = smallest;
  for (;;) {
    if (remaining < 1) start = start->Parent;
    if (start == above) break;
    Item* cursor = start;
    while (cursor->Parent != above) {
      RotateRight(data, cursor->Parent);
      remaining--;
      cursor = cursor->Parent;
      if (remaining == 0 || cursor == above) break;
    }
  }
}

void ForgetHints(EngineContext* data) {
  for (InsertHint& hint : data->InsertHints) hint = InsertHint{};
}

// The hint of a node in the tree, found by climbing to the root.
InsertHint HintFor(Item* node) {
  InsertHint hint{node, nullptr, nullptr, 0};
  for (Item* child = node; child->Parent != nullptr; child = child->Parent) {
    hint.Depth++;
    Item*& bound = child->Parent->Right == child ? hint.Lower : hint.Upper;
    if (bound == nullptr) bound = child->Parent;
  }
  return hint;
}

// After the tree's shape changed: each hint's node is placed anew, and a
// node that left the tree (Gone) is forgotten.
void RefreshHints(EngineContext* data, const Item* gone) {
  for (InsertHint& hint : data->InsertHints)
    hint = hint.Node == nullptr || hint.Node == gone ? InsertHint{} : HintFor(hint.Node);
}

// Where the walk for Key may start: at a remembered node whose bounds hold
// Key (the walk from the root would pass through it), else at the root.
// Inserting leaves changes no node's ancestors, so a hint stays true until
// a subtree is rebuilt or a node is detached, which place the hints anew.
// Used is the hint taken, or -1.
InsertHint StartOfWalk(const EngineContext* data, uint64_t key, int& used) {
  for (used = 0; used < 2; used++) {
    const InsertHint& hint = data->InsertHints[used];
    if (hint.Node != nullptr && (hint.Lower == nullptr || GetItemLcn(hint.Lower) <= key) &&
        (hint.Upper == nullptr || GetItemLcn(hint.Upper) > key))
      return hint;
  }
  used = -1;
  return {data->ItemTree, nullptr, nullptr, 0};
}

// Keeps the newest insertion first. It replaces the hint its walk started
// from, so that two interleaved runs of keys (resident files at LCN 0
// between files in ascending order) keep a hint each.
void RememberHint(EngineContext* data, const InsertHint& newest, int used) {
  if (used != 0) data->InsertHints[1] = data->InsertHints[0];
  data->InsertHints[0] = newest;
}

// Takes Node out of the tree: without a Right child its Left child takes
// its place; otherwise its in-order successor does, with Node's subtrees.
void Unlink(EngineContext* data, Item* node) {
  if (node->Right == nullptr) {
    ReplaceInParent(data, node, node->Left);
    return;
  }
  Item* successor = node->Right;
  if (successor->Left == nullptr) {
    ReplaceInParent(data, node, successor);
    successor->Left = node->Left;
    if (successor->Left != nullptr) successor->Left->Parent = successor;
    return;
  }
  successor = TreeSmallest(successor);
  ReplaceInParent(data, successor, successor->Right);
  ReplaceInParent(data, node, successor);
  successor->Left = node->Left;
  if (successor->Left != nullptr) successor->Left->Parent = successor;
  successor->Right = node->Right;
  if (successor->Right != nullptr) successor->Right->Parent = successor;
}

// Rebuilds the subtree at Top into a complete tree in place.
void Rebalance(EngineContext* data, Item* top) {
  if (top == nullptr) return;
  Item* above = top->Parent;
  Item* smallest = nullptr;
  uint64_t count = TreeToVine(data, top, smallest);
  if (count > 0) VineToTree(data, count, smallest, above);
  data->InsertsSinceBalance = 0;
  RefreshHints(data, nullptr);
}

uint64_t SubtreeSize(Item* top) {
  if (top == nullptr) return 0;
  Item* last = TreeBiggest(top);
  uint64_t count = 1;
  for (Item* here = TreeSmallest(top); here != last; here = TreeNext(here)) count++;
  return count;
}

// The deepest depth (root 0) a tree of Nodes nodes may have without a
// rebuild: log base 1 / Balance (4/3) of Nodes.
uint64_t DepthLimit(uint64_t nodes) {
  if (nodes < 2) return 0;
  const double base = static_cast<double>(BalanceDenominator) / BalanceNumerator;
  return static_cast<uint64_t>(std::floor(std::log(static_cast<double>(nodes)) / std::log(base)));
}

// After an insertion that landed too deep: climbs from the new node,
// counting subtree sizes, to the first ancestor whose subtree is deeper
// than its own size allows, and rebuilds that subtree. The root qualifies
// when nothing lower does, as the new node is too deep for the whole tree.
void RebuildAboveDeepNode(EngineContext* data, Item* node) {
  uint64_t size = 1;
  uint64_t height = 0;
  while (node->Parent != nullptr) {
    Item* parent = node->Parent;
    Item* sibling = parent->Left == node ? parent->Right : parent->Left;
    size += 1 + SubtreeSize(sibling);
    height++;
    if (height > DepthLimit(size)) {
      Rebalance(data, parent);
      return;
    }
    node = parent;
  }
  Rebalance(data, data->ItemTree);
}

// Links Nodes[First, Last) into a complete tree under Parent; answers its
// top. Depth is log2 of the count, so recursion is safe.
Item* LinkComplete(Item* const* nodes, size_t first, size_t last, Item* parent) {
  if (first == last) return nullptr;
  const size_t middle = first + (last - first) / 2;
  Item* top = nodes[middle];
  top->Parent = parent;
  top->Left = LinkComplete(nodes, first, middle, top);
  top->Right = LinkComplete(nodes, middle + 1, last, top);
  return top;
}

// Links the next Count items of Take (in key order) into a complete tree
// and answers its top: the left half, the middle item, the right half, as
// LinkComplete splits a list. Depth is log2 of the count.
template <class Source>
Item* LinkInOrder(uint64_t count, Source& take) {
  if (count == 0) return nullptr;
  Item* left = LinkInOrder(count / 2, take);
  Item* top = take();
  top->Left = left;
  if (left != nullptr) left->Parent = top;
  Item* right = LinkInOrder(count - count / 2 - 1, take);
  top->Right = right;
  if (right != nullptr) right->Parent = top;
  return top;
}

}  // namespace

void TreeInsertSortedFrom(EngineContext* Data, uint64_t Count,
                          const std::function<std::pair<Item*, uint64_t>()>& Next) {
  if (Data == nullptr || Count == 0) return;
  // The tree's items were inserted before these, so among equal keys they
  // come first. They are listed before the tree is taken apart.
  std::vector<Item*> old;
  old.reserve(Data->ItemTree != nullptr ? Data->TreeNodes : 0);
  for (Item* item = TreeSmallest(Data->ItemTree); item != nullptr; item = TreeNext(item))
    old.push_back(item);
  std::vector<Item*> added;  // only for an index that must learn them
  if (Data->Index != nullptr) added.reserve(Count);
  size_t oldAt = 0;
  uint64_t remaining = Count;
  std::pair<Item*, uint64_t> waiting{nullptr, 0};
  auto take = [&]() -> Item* {
    if (waiting.first == nullptr && remaining > 0) {
      waiting = Next();
      remaining--;
    }
    if (oldAt < old.size() &&
        (waiting.first == nullptr || GetItemLcn(old[oldAt]) <= waiting.second))
      return old[oldAt++];
    Item* item = waiting.first;
    waiting.first = nullptr;
    if (Data->Index != nullptr) added.push_back(item);
    return item;
  };
  const uint64_t total = old.size() + Count;
  Item* top = LinkInOrder(total, take);
  top->Parent = nullptr;
  Data->ItemTree = top;
  Data->TreeNodes = Data->TreeMaxNodes = total;
  Data->InsertsSinceBalance = 0;
  ForgetHints(Data);
  for (Item* item : added) LcnIndexItemInserted(Data, item);
}

void TreeInsertSorted(EngineContext* Data, std::span<Item* const> Items) {
  if (Data == nullptr || Items.empty()) return;
  if (Data->ItemTree == nullptr) {
    // Nothing to merge with (a scanner's batch): the items are the tree.
    Data->ItemTree = LinkComplete(Items.data(), 0, Items.size(), nullptr);
    Data->TreeNodes = Data->TreeMaxNodes = Items.size();
    Data->InsertsSinceBalance = 0;
    ForgetHints(Data);
    for (Item* added : Items) LcnIndexItemInserted(Data, added);
    return;
  }
  // The tree's items were inserted before these, so among equal keys they
  // come first: the merge takes a tree item while its key is not above the
  // new item's.
  std::vector<Item*> nodes;
  nodes.reserve(Data->TreeNodes + Items.size());
  Item* old = TreeSmallest(Data->ItemTree);
  for (Item* added : Items) {
    const uint64_t key = GetItemLcn(added);
    for (; old != nullptr && GetItemLcn(old) <= key; old = TreeNext(old)) nodes.push_back(old);
    nodes.push_back(added);
  }
  for (; old != nullptr; old = TreeNext(old)) nodes.push_back(old);
  Data->ItemTree = LinkComplete(nodes.data(), 0, nodes.size(), nullptr);
  Data->TreeNodes = Data->TreeMaxNodes = nodes.size();
  Data->InsertsSinceBalance = 0;
  ForgetHints(Data);
  for (Item* added : Items) LcnIndexItemInserted(Data, added);
}

extern "C" {

void TreeInsert(EngineContext* Data, Item* NewItem) {
  if (Data == nullptr || NewItem == nullptr) return;
  if (Data->ItemTree == nullptr) {
    Data->TreeNodes = Data->TreeMaxNodes = 0;
    ForgetHints(Data);
  }
  uint64_t key = GetItemLcn(NewItem);
  int used = -1;
  InsertHint walk = StartOfWalk(Data, key, used);
  Item* last = nullptr;
  bool goLeft = false;
  for (Item* here = walk.Node; here != nullptr; walk.Depth++) {
    last = here;
    goLeft = GetItemLcn(here) > key;
    (goLeft ? walk.Upper : walk.Lower) = here;
    here = goLeft ? here->Left : here->Right;
  }
  const uint64_t depth = walk.Depth;
  RememberHint(Data, {NewItem, walk.Lower, walk.Upper, depth}, used);
  NewItem->Parent = last;
  NewItem->Left = nullptr;
  NewItem->Right = nullptr;
  if (last == nullptr)
    Data->ItemTree = NewItem;
  else if (goLeft)
    last->Left = NewItem;
  else
    last->Right = NewItem;
  Data->InsertsSinceBalance++;
  Data->TreeNodes++;
  if (Data->TreeNodes > Data->TreeMaxNodes) Data->TreeMaxNodes = Data->TreeNodes;
  if (depth > DepthLimit(Data->TreeNodes)) RebuildAboveDeepNode(Data, NewItem);
  LcnIndexItemInserted(Data, NewItem);
}

void TreeDetach(EngineContext* Data, Item* OldItem) {
  if (Data == nullptr || Data->ItemTree == nullptr || OldItem == nullptr) return;
  Unlink(Data, OldItem);
  LcnIndexItemDetached(Data, OldItem);
  RefreshHints(Data, OldItem);
  if (Data->TreeNodes > 0) Data->TreeNodes--;
  // Detaching never deepens the tree, but the depth limit shrinks with the
  // count: when a third of the nodes have gone, the whole tree is rebuilt.
  if (Data->TreeNodes * BalanceDenominator < Data->TreeMaxNodes * BalanceNumerator) {
    Rebalance(Data, Data->ItemTree);
    Data->TreeMaxNodes = Data->TreeNodes;
  }
}


Item* TreeSmallest(Item* Top) {
  if (Top == nullptr) return nullptr;
  while (Top->Left != nullptr) Top = Top->Left;
  return Top;
}

Item* TreeBiggest(Item* Top) {
  if (Top == nullptr) return nullptr;
  while (Top->Right != nullptr) Top = Top->Right;
  return Top;
}

Item* TreeFirst(Item* Top, int32_t Direction) {
  return Direction == 0 ? TreeSmallest(Top) : TreeBiggest(Top);
}

Item* TreeNext(Item* Here) {
  if (Here == nullptr) return nullptr;
  if (Here->Right != nullptr) return TreeSmallest(Here->Right);
  while (Here->Parent != nullptr && Here->Parent->Right == Here) Here = Here->Parent;
  return Here->Parent;
}

Item* TreePrev(Item* Here) {
  if (Here == nullptr) return nullptr;
  if (Here->Left != nullptr) return TreeBiggest(Here->Left);
  while (Here->Parent != nullptr && Here->Parent->Left == Here) Here = Here->Parent;
  return Here->Parent;
}

Item* TreeNextPrev(Item* Here, int32_t Direction) {
  return Direction == 0 ? TreeNext(Here) : TreePrev(Here);
}

// Frees a subtree. Iterative, so that a tree linked by hand into a long
// chain cannot exhaust the stack; the order is left subtree, right subtree,
// node, as a recursive walk would do it.
void DeleteItemTree(Item* Top) {
  Item* here = Top;
  Item* stop = Top != nullptr ? Top->Parent : nullptr;
  while (here != nullptr && here != stop) {
    if (here->Left != nullptr) {
      here = here->Left;
      continue;
    }
    if (here->Right != nullptr) {
      here = here->Right;
      continue;
    }
    Item* parent = here == Top ? nullptr : here->Parent;
    if (parent != nullptr) {
      if (parent->Left == here)
        parent->Left = nullptr;
      else
        parent->Right = nullptr;
    }
    FreeItem(here);
    here = parent;
  }
}

}  // extern "C"
