// The item tree: a plain binary search tree with parent links, keyed by the
// item's LCN. Equal keys go right, so an in-order walk keeps insertion order
// among them. It is not self-balancing; every 1000 insertions it is rebuilt
// whole (tree to vine, then vine to a complete tree).
#include <cstdlib>

#include "engine/engine_internal.h"
#include "engine/korvane_engine.h"

namespace {

constexpr int32_t InsertsBetweenBalances = 1000;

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

// Turns the tree into a chain of Left links, biggest key at the root.
// Answers the number of nodes and the smallest node.
uint64_t TreeToVine(EngineContext* data, Item*& smallest) {
  uint64_t count = 0;
  smallest = nullptr;
  Item* cursor = data->ItemTree;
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

// Folds the vine into a balanced tree from its bottom up. The first pass
// rotates away the nodes that do not fit a complete tree; every later pass
// starts one level higher and halves the chain above it.
void VineToTree(EngineContext* data, uint64_t count, Item* smallest) {
  uint64_t power = 1;
  while (power < count + 2) power *= 2;
  int64_t remaining = static_cast<int64_t>(count) - static_cast<int64_t>(power / 2) + 1;
  Item* start = smallest;
  for (;;) {
    if (remaining < 1) start = start->Parent;
    if (start == nullptr) break;
    Item* cursor = start;
    while (cursor->Parent != nullptr) {
      RotateRight(data, cursor->Parent);
      remaining--;
      cursor = cursor->Parent;
      if (remaining == 0 || cursor == nullptr) break;
    }
  }
}

void Rebalance(EngineContext* data) {
  Item* smallest = nullptr;
  uint64_t count = TreeToVine(data, smallest);
  if (count > 0) VineToTree(data, count, smallest);
}

}  // namespace

extern "C" {

void TreeInsert(EngineContext* Data, Item* NewItem) {
  if (Data == nullptr || NewItem == nullptr) return;
  uint64_t key = GetItemLcn(NewItem);
  Item* last = nullptr;
  bool goLeft = false;
  for (Item* here = Data->ItemTree; here != nullptr;) {
    last = here;
    goLeft = GetItemLcn(here) > key;
    here = goLeft ? here->Left : here->Right;
  }
  NewItem->Parent = last;
  NewItem->Left = nullptr;
  NewItem->Right = nullptr;
  if (last == nullptr)
    Data->ItemTree = NewItem;
  else if (goLeft)
    last->Left = NewItem;
  else
    last->Right = NewItem;
  if (++Data->InsertsSinceBalance >= InsertsBetweenBalances) {
    Data->InsertsSinceBalance = 0;
    Rebalance(Data);
  }
}

void TreeDetach(EngineContext* Data, Item* OldItem) {
  if (Data == nullptr || Data->ItemTree == nullptr || OldItem == nullptr) return;
  if (OldItem->Right == nullptr) {
    ReplaceInParent(Data, OldItem, OldItem->Left);
    return;
  }
  Item* successor = OldItem->Right;
  if (successor->Left == nullptr) {
    ReplaceInParent(Data, OldItem, successor);
    successor->Left = OldItem->Left;
    if (successor->Left != nullptr) successor->Left->Parent = successor;
    return;
  }
  successor = TreeSmallest(successor);
  ReplaceInParent(Data, successor, successor->Right);
  ReplaceInParent(Data, OldItem, successor);
  successor->Left = OldItem->Left;
  if (successor->Left != nullptr) successor->Left->Parent = successor;
  successor->Right = OldItem->Right;
  if (successor->Right != nullptr) successor->Right->Parent = successor;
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

// Frees a subtree. Iterative, so that a degenerate tree (a chain of up to 999
// nodes between two rebalancings, or longer after detaches) cannot exhaust
// the stack; the order is left subtree, right subtree, node, as a recursive
// walk would do it.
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
