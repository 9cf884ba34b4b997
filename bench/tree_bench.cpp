// Times the item tree on the insertion orders analysis and defragmentation
// produce: ascending LCNs, one LCN for all (resident files at LCN 0), runs of
// both as an MFT gives them, random LCNs, and detach-and-insert cycles as
// moves make them. Prints CPU seconds and the height reached.
//
//   korvane-bench-tree [ITEMS]   (default 200000)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <vector>

#include "engine/korvane_engine.h"

namespace {

// Processor time of the whole process, so time spent waiting or preempted does not count.
double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// calloc leaves all other fields zero, the tree links included. The item has one fragment of one
// cluster, hence NextVcn 1 beside Clusters 1.
Item* NewItem(uint64_t lcn) {
  auto* item = static_cast<Item*>(calloc(1, sizeof(Item)));
  auto* fragment = static_cast<Fragment*>(calloc(1, sizeof(Fragment)));
  if (item == nullptr || fragment == nullptr) std::abort();
  fragment->Lcn = lcn;
  fragment->NextVcn = 1;
  item->Fragments = fragment;
  item->Clusters = 1;
  return item;
}

// Walks with its own stack instead of recursion, so even a tree as deep as its item count cannot
// overflow the call stack. An empty tree has height 0, a lone node 1.
int Height(const Item* top) {
  int deepest = 0;
  std::vector<std::pair<const Item*, int>> stack{{top, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (node == nullptr) continue;
    deepest = std::max(deepest, depth);
    stack.push_back({node->Left, depth + 1});
    stack.push_back({node->Right, depth + 1});
  }
  return deepest;
}

// Times insertion, moves and a full walk separately. The items are made before the clock starts,
// so allocation is not measured; lcnOf is called once per index, in ascending order.
void Run(const char* name, uint64_t count, const std::function<uint64_t(uint64_t)>& lcnOf,
         uint64_t moves) {
  EngineContext data{};
  std::vector<Item*> items;
  items.reserve(count);
  for (uint64_t i = 0; i < count; i++) items.push_back(NewItem(lcnOf(i)));
  const double start = CpuSeconds();
  for (Item* item : items) TreeInsert(&data, item);
  const double inserted = CpuSeconds();
  // The fixed seed picks the same items to move in every run, which keeps results comparable.
  std::mt19937_64 random(1);
  // With 200000 ascending items the highest LCN is 400098 and the new ones start at 800000, so
  // each moved item goes behind all others.
  uint64_t next = count * 4;
  for (uint64_t m = 0; m < moves; m++) {
    Item* item = items[random() % count];
    // The LCN changes only while the item is out of the tree, so the tree never holds an item
    // whose key no longer fits its place.
    TreeDetach(&data, item);
    item->Fragments->Lcn = next++;
    TreeInsert(&data, item);
  }
  const double moved = CpuSeconds();
  uint64_t walked = 0;
  for (Item* item = TreeSmallest(data.ItemTree); item != nullptr; item = TreeNext(item)) walked++;
  const double end = CpuSeconds();
  std::printf("%-22s %8llu items: insert %.3f s, %llu moves %.3f s, walk %.3f s, height %d\n",
              name, static_cast<unsigned long long>(count), inserted - start,
              static_cast<unsigned long long>(moves), moved - inserted, end - moved,
              Height(data.ItemTree));
  // A different count means that the inserts or moves lost items or broke the links the walk
  // follows.
  if (walked != count) std::printf("  walked %llu items!\n", static_cast<unsigned long long>(walked));
  DeleteItemTree(data.ItemTree);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  // Captured by reference below, so each call draws the next number; a copy would leave this
  // generator where it was.
  std::mt19937_64 random(7);
  Run("ascending", count, [](uint64_t i) { return 100 + i * 2; }, 0);
  Run("all at LCN 0", count, [](uint64_t) { return 0; }, 0);
  // In each 5000 items the first 2000 get LCN 0 and the other 3000 ascend: items 2000 to 4999 get
  // 2100 to 5099, then zeros follow again.
  Run("runs of 1000 zero/asc", count, [](uint64_t i) { return (i / 1000) % 5 < 2 ? 0 : 100 + i; },
      0);
  Run("random", count, [&](uint64_t) { return random() % (count * 4); }, 0);
  Run("ascending + moves", count, [](uint64_t i) { return 100 + i * 2; }, count);
  return 0;
}
