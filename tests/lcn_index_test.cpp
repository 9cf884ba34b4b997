// The index of items and extents by place answers every search exactly as a
// walk of the item tree does, while items are inserted, detached, moved and
// made unmovable in any order.
#include "engine/lcn_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/support/test_support.h"

namespace {

constexpr uint64_t Top = UINT64_MAX;

bool Takes(const Item* item, int32_t zone, uint64_t max) {
  return item->Clusters != 0 && item->Unmovable == 0 && item->Exclude == 0 &&
         (zone == IndexEveryZone || ItemZone(item) == zone) && item->Clusters <= max;
}

std::vector<Item*> InOrder(const EngineContext& data) {
  std::vector<Item*> items;
  for (Item* item = TreeSmallest(data.ItemTree); item != nullptr; item = TreeNext(item))
    items.push_back(item);
  return items;
}

// The answers of the walk the index replaces.
Item* WalkFit(const EngineContext& data, uint64_t from, uint64_t to, uint64_t max, int32_t zone,
              Item* cursor, bool last) {
  std::vector<Item*> items = InOrder(data);
  if (last) std::reverse(items.begin(), items.end());
  auto at = items.begin();
  if (cursor != nullptr) at = std::find(items.begin(), items.end(), cursor) + 1;
  for (; at != items.end(); ++at) {
    uint64_t lcn = GetItemLcn(*at);
    if (lcn >= from && lcn <= to && Takes(*at, zone, max)) return *at;
  }
  return nullptr;
}

uint64_t WalkClusters(const EngineContext& data, uint64_t from, uint64_t to, int32_t zone) {
  uint64_t sum = 0;
  for (Item* item : InOrder(data)) {
    uint64_t lcn = GetItemLcn(item);
    if (lcn >= from && lcn < to && Takes(item, zone, Top)) sum += item->Clusters;
  }
  return sum;
}

IndexedExtent WalkExtent(const EngineContext& data, uint64_t from, uint64_t ceiling) {
  IndexedExtent best;
  bool highest = ceiling != 0;
  for (Item* item : InOrder(data)) {
    if (!IsMovable(item)) continue;
    ForEachRealExtent(item, [&](const RealExtent& extent) {
      bool better = highest
                        ? extent.Lcn < ceiling && extent.Lcn > best.Lcn
                        : extent.Lcn >= from && (best.Owner == nullptr || extent.Lcn < best.Lcn);
      if (better) best = IndexedExtent{item, extent.Lcn, extent.Length, extent.RealBefore};
      return true;
    });
  }
  return best;
}

void ExpectSameExtent(const IndexedExtent& index, const IndexedExtent& walk) {
  EXPECT_EQ(index.Owner, walk.Owner);
  if (index.Owner == nullptr || walk.Owner == nullptr) return;
  EXPECT_EQ(index.Lcn, walk.Lcn);
  EXPECT_EQ(index.Length, walk.Length);
  EXPECT_EQ(index.RealBefore, walk.RealBefore);
}

// A random item: one to three extents (a hole among them at times) placed
// on a small volume so that LCNs repeat, in a random zone, some of them
// unmovable, excluded or without clusters.
Item* RandomItem(std::mt19937& random) {
  auto pick = [&](uint32_t n) { return static_cast<uint64_t>(random() % n); };
  Item* item = nullptr;
  switch (pick(6)) {
    case 0: item = MakeItem({}); break;
    case 1:
      item = MakeItem({{pick(400), 1 + pick(8)}, {VirtualLcn, 2}, {pick(400), 1 + pick(4)}});
      break;
    case 2: item = MakeItem({{pick(400), 1 + pick(8)}, {pick(400), 1 + pick(8)}}); break;
    default: item = MakeItem({{pick(400), 1 + pick(20)}}); break;
  }
  item->Directory = pick(5) == 0 ? 1 : 0;
  item->SpaceHog = pick(4) == 0 ? 1 : 0;
  item->Unmovable = pick(8) == 0 ? 1 : 0;
  item->Exclude = pick(10) == 0 ? 1 : 0;
  return item;
}

void CheckEveryQuery(EngineContext& data, std::mt19937& random) {
  std::vector<Item*> items = InOrder(data);
  for (int q = 0; q < 40; q++) {
    uint64_t a = random() % 420, b = a + random() % 200;
    uint64_t max = random() % 4 == 0 ? Top : random() % 24;
    int32_t zone = static_cast<int32_t>(random() % 4);
    Item* cursor = !items.empty() && random() % 3 == 0 ? items[random() % items.size()] : nullptr;
    if (cursor != nullptr && cursor->Clusters == 0) cursor = nullptr;  // never a search's cursor
    uint64_t to = random() % 5 == 0 ? Top : b;
    IndexCursor at = cursor != nullptr ? IndexCursorOf(&data, cursor) : IndexCursor{};
    EXPECT_EQ(IndexLastFit(&data, a, to, max, zone, at).Owner,
              WalkFit(data, a, to, max, zone, cursor, true));
    EXPECT_EQ(IndexFirstFit(&data, a, to, max, zone, at).Owner,
              WalkFit(data, a, to, max, zone, cursor, false));
    EXPECT_EQ(IndexClusters(&data, a, to, zone), WalkClusters(data, a, to, zone));
    ExpectSameExtent(IndexLowestExtent(&data, a), WalkExtent(data, a, 0));
    ExpectSameExtent(IndexHighestExtentBelow(&data, b), WalkExtent(data, 0, b));
  }
}

}  // namespace

TEST(LcnIndex, AnswersAsTheTreeWalkThroughInsertsMovesAndFlagChanges) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    TestContext context;
    EngineContext& data = context.Data;
    for (int i = 0; i < 150; i++) TreeInsert(&data, RandomItem(random));
    CheckEveryQuery(data, random);  // builds the index from the tree
    for (int step = 0; step < 300; step++) {
      std::vector<Item*> items = InOrder(data);
      Item* item = items[random() % items.size()];
      switch (random() % 4) {
        case 0: {  // a move: detached, new extents, inserted again
          TreeDetach(&data, item);
          Item* fresh = RandomItem(random);
          std::swap(item->Fragments, fresh->Fragments);
          std::swap(item->Clusters, fresh->Clusters);
          FreeItem(fresh);
          TreeInsert(&data, item);
          break;
        }
        case 1:  // a failed move
          item->Unmovable = 1;
          LcnIndexItemChanged(&data, item);
          break;
        case 2:  // an item leaves for good
          TreeDetach(&data, item);
          FreeItem(item);
          break;
        default: TreeInsert(&data, RandomItem(random)); break;
      }
      if (step % 20 == 0) CheckEveryQuery(data, random);
    }
    CheckEveryQuery(data, random);
    DropLcnIndex(&data);
  }
}

TEST(LcnIndex, ItemsAtOneLcnKeepTheTreesInsertionOrder) {
  TestContext context;
  EngineContext& data = context.Data;
  Item* first = MakeItem({{50, 4}});
  Item* second = MakeItem({{50, 4}});
  Item* third = MakeItem({{50, 4}});
  for (Item* item : {first, second, third}) TreeInsert(&data, item);
  EXPECT_EQ(IndexFirstFit(&data, 1, Top, 4, IndexEveryZone, {}).Owner, first);
  EXPECT_EQ(IndexLastFit(&data, 1, Top, 4, IndexEveryZone, {}).Owner, third);
  EXPECT_EQ(IndexLastFit(&data, 1, Top, 4, IndexEveryZone, IndexCursorOf(&data, third)).Owner,
            second);
  EXPECT_EQ(IndexLowestExtent(&data, 50).Owner, first);
  // Moved away and back, the first goes last, as in the tree.
  TreeDetach(&data, first);
  TreeInsert(&data, first);
  EXPECT_EQ(IndexLastFit(&data, 1, Top, 4, IndexEveryZone, {}).Owner, first);
  EXPECT_EQ(IndexHighestExtentBelow(&data, 51).Owner, second);
  DropLcnIndex(&data);
}

TEST(LcnIndex, ATreeDeletedBehindItsBackIsIndexedAnew) {
  TestContext context;
  EngineContext& data = context.Data;
  TreeInsert(&data, MakeItem({{10, 2}}));
  EXPECT_EQ(IndexClusters(&data, 0, Top, IndexEveryZone), 2u);
  DeleteItemTree(data.ItemTree);
  data.ItemTree = nullptr;
  Item* fresh = MakeItem({{30, 5}});
  TreeInsert(&data, fresh);
  EXPECT_EQ(IndexClusters(&data, 0, Top, IndexEveryZone), 5u);
  EXPECT_EQ(IndexFirstFit(&data, 1, Top, 5, IndexEveryZone, {}).Owner, fresh);
  DropLcnIndex(&data);
}

namespace {

// The perfect-fit search as a walk of the tree, pass after pass, without a
// time limit: what the indexed search must answer.
Item* WalkPerfectFit(const EngineContext& data, uint64_t gapBegin, uint64_t gapEnd, bool down,
                     int32_t zone) {
  std::vector<Item*> items = InOrder(data);
  if (down) std::reverse(items.begin(), items.end());
  const uint64_t gapSize = gapEnd - gapBegin;
  size_t start = 0;
  for (;;) {
    Item* first = nullptr;
    size_t firstAt = 0;
    uint64_t left = gapSize, total = 0;
    size_t i = start;
    for (; i < items.size(); i++) {
      Item* item = items[i];
      uint64_t lcn = GetItemLcn(item);
      if (lcn == 0) continue;
      if (down ? lcn < gapEnd : lcn > gapEnd) break;
      if (item->Unmovable != 0 || item->Exclude != 0) continue;
      if (zone != IndexEveryZone && ItemZone(item) != zone) continue;
      if (item->Clusters < gapSize) total += item->Clusters;
      if (item->Clusters == left) return first != nullptr ? first : item;
      if (item->Clusters < left) {
        left -= item->Clusters;
        if (first == nullptr) first = item, firstAt = i;
      }
    }
    if (i == items.size() || first == nullptr || total < gapSize) return nullptr;
    start = firstAt + 1;
  }
}

class PerfectFitTest : public ScriptedVolumeTest {
 protected:
  PerfectFitTest() : ScriptedVolumeTest(100000) {}
};

}  // namespace

TEST_F(PerfectFitTest, AnswersAsTheWalkOfEveryPass) {
  // Small items of a few sizes, so that many passes run and meet again;
  // sets without small items make runs of passes that fail at once; sets
  // whose sizes cannot add up to many gaps (all of one size, even sizes
  // only, a rare size that only a few of may fill) end without every pass.
  const std::vector<std::vector<uint64_t>> sizeSets = {
      {1, 2, 3, 4, 5, 6},  {3, 4, 9}, {3, 5}, {2, 7, 7, 7, 12}, {3}, {4, 6, 10},
      {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 1},
      {5, 7, 64, 65, 130}};
  std::mt19937 random(7);
  EngineContext& data = context.Data;
  int found = 0;
  for (const std::vector<uint64_t>& sizes : sizeSets) {
    DropLcnIndex(&data);
    DeleteItemTree(data.ItemTree);
    data.ItemTree = nullptr;
    for (int i = 0; i < 400; i++) {
      Item* item = MakeItem({{1 + random() % 3000, sizes[random() % sizes.size()]}});
      item->Unmovable = random() % 12 == 0 ? 1 : 0;
      item->SpaceHog = random() % 5 == 0 ? 1 : 0;
      TreeInsert(&data, item);
    }
    for (int q = 0; q < 300; q++) {
      uint64_t begin = random() % 3000, size = 1 + random() % 40;
      bool down = random() % 2 == 0;
      int32_t zone = static_cast<int32_t>(random() % 4);
      Item* expected = WalkPerfectFit(data, begin, begin + size, down, zone);
      found += expected != nullptr;
      EXPECT_EQ(FindPerfectFit(&data, begin, begin + size,
                               down ? SearchFrom::VolumeEnd : SearchFrom::VolumeStart, zone),
                expected)
          << begin << "+" << size << (down ? " down" : " up") << " zone " << zone;
    }
  }
  EXPECT_GT(found, 200);  // the case of a fit is tried, not only failures
}
