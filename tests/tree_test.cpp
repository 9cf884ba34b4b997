// The item tree: ordering, ties, rebalancing, detaching and freeing.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/support/test_support.h"

namespace {

int Height(const Item* top) {
  if (top == nullptr) return 0;
  return 1 + std::max(Height(top->Left), Height(top->Right));
}

// Checks every parent link below top and answers the number of nodes.
size_t CheckLinks(const Item* top, const Item* parent) {
  if (top == nullptr) return 0;
  EXPECT_EQ(top->Parent, parent);
  return 1 + CheckLinks(top->Left, top) + CheckLinks(top->Right, top);
}

std::vector<Item*> InOrder(EngineContext& data) {
  std::vector<Item*> items;
  for (Item* item = TreeFirst(data.ItemTree, 0); item != nullptr; item = TreeNextPrev(item, 0))
    items.push_back(item);
  return items;
}

std::vector<Item*> InsertLcns(TestContext& context, const std::vector<uint64_t>& lcns) {
  std::vector<Item*> items;
  for (uint64_t lcn : lcns) {
    items.push_back(MakeItem({{lcn, 1}}));
    TreeInsert(&context.Data, items.back());
  }
  return items;
}

std::vector<uint64_t> Ascending(uint64_t count) {
  std::vector<uint64_t> lcns;
  for (uint64_t i = 0; i < count; i++) lcns.push_back(10 + i * 3);
  return lcns;
}

TEST(ItemTree, AscendingInsertsChainUntilTheThousandthRebalances) {
  struct Case {
    uint64_t Count;
    int Height;
  };
  for (Case c : {Case{999, 999}, Case{1000, 10}, Case{2000, 11}, Case{3, 3}}) {
    TestContext context;
    std::vector<Item*> items = InsertLcns(context, Ascending(c.Count));
    EXPECT_EQ(Height(context.Data.ItemTree), c.Height) << c.Count << " inserts";
    EXPECT_EQ(CheckLinks(context.Data.ItemTree, nullptr), c.Count);
    EXPECT_EQ(InOrder(context.Data), items) << c.Count << " inserts";
    EXPECT_EQ(context.Data.InsertsSinceBalance, static_cast<int32_t>(c.Count % 1000));
  }
}

TEST(ItemTree, RebalancingKeepsTheOrderOfRandomKeysAndTies) {
  TestContext context;
  std::mt19937_64 random(7);
  std::vector<uint64_t> lcns;
  for (int i = 0; i < 2500; i++) lcns.push_back(random() % 300);  // many ties
  std::vector<Item*> items = InsertLcns(context, lcns);
  std::vector<Item*> expected = items;
  std::stable_sort(expected.begin(), expected.end(),
                   [](Item* a, Item* b) { return GetItemLcn(a) < GetItemLcn(b); });
  EXPECT_EQ(InOrder(context.Data), expected);
  EXPECT_EQ(CheckLinks(context.Data.ItemTree, nullptr), items.size());
  std::vector<Item*> backward;
  for (Item* item = TreeFirst(context.Data.ItemTree, 1); item != nullptr; item = TreePrev(item))
    backward.push_back(item);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, expected);
}

TEST(ItemTree, EqualLcnsComeOutInInsertionOrder) {
  TestContext context;
  std::vector<Item*> items = InsertLcns(context, {50, 50, 20, 50, 20});
  EXPECT_EQ(InOrder(context.Data),
            (std::vector<Item*>{items[2], items[4], items[0], items[1], items[3]}));
}

TEST(ItemTree, ItemsWithoutClustersHaveKeyZero) {
  TestContext context;
  Item* real = MakeItem({{5, 2}});
  Item* holes = MakeItem({{VirtualLcn, 8}, {VirtualLcn, 4}});
  Item* empty = MakeItem({});
  TreeInsert(&context.Data, real);
  TreeInsert(&context.Data, holes);
  TreeInsert(&context.Data, empty);
  EXPECT_EQ(InOrder(context.Data), (std::vector<Item*>{holes, empty, real}));
}

TEST(ItemTree, DetachKeepsTheRestInOrder) {
  // Each removal order exercises the three shapes: no right child, a right
  // child without a left child, and a successor deep in the right subtree.
  std::mt19937_64 random(11);
  for (int round = 0; round < 20; round++) {
    TestContext context;
    std::vector<uint64_t> lcns;
    for (int i = 0; i < 300; i++) lcns.push_back(random() % 120);
    std::vector<Item*> items = InsertLcns(context, lcns);
    std::vector<Item*> expected = items;
    std::stable_sort(expected.begin(), expected.end(),
                     [](Item* a, Item* b) { return GetItemLcn(a) < GetItemLcn(b); });
    std::vector<Item*> doomed = items;
    std::shuffle(doomed.begin(), doomed.end(), random);
    doomed.resize(150);
    for (Item* item : doomed) {
      TreeDetach(&context.Data, item);
      expected.erase(std::find(expected.begin(), expected.end(), item));
      FreeItem(item);
    }
    ASSERT_EQ(InOrder(context.Data), expected) << "round " << round;
    ASSERT_EQ(CheckLinks(context.Data.ItemTree, nullptr), expected.size());
  }
}

TEST(ItemTree, DetachAndReinsertMovesAnItem) {
  TestContext context;
  std::vector<Item*> items = InsertLcns(context, {10, 20, 30});
  TreeDetach(&context.Data, items[0]);
  items[0]->Fragments->Lcn = 40;
  TreeInsert(&context.Data, items[0]);
  EXPECT_EQ(InOrder(context.Data), (std::vector<Item*>{items[1], items[2], items[0]}));
}

TEST(ItemTree, NullArgumentsAreHarmless) {
  TestContext context;
  TreeInsert(&context.Data, nullptr);
  TreeDetach(&context.Data, nullptr);
  Item* loose = MakeItem({{1, 1}});
  TreeDetach(&context.Data, loose);  // empty tree: nothing happens
  EXPECT_EQ(context.Data.ItemTree, nullptr);
  EXPECT_EQ(TreeSmallest(nullptr), nullptr);
  EXPECT_EQ(TreeBiggest(nullptr), nullptr);
  EXPECT_EQ(TreeFirst(nullptr, 1), nullptr);
  EXPECT_EQ(TreeNext(nullptr), nullptr);
  EXPECT_EQ(TreePrev(nullptr), nullptr);
  EXPECT_EQ(TreeNextPrev(nullptr, 0), nullptr);
  DeleteItemTree(nullptr);
  FreeItem(loose);
}

TEST(ItemTree, DeleteFreesSharedNamesOnce) {
  // Run under AddressSanitizer: a shared string freed twice, or a string not
  // freed, fails the test binary.
  TestContext context;
  for (int i = 0; i < 1500; i++) {
    Item* item = MakeItem({{static_cast<uint64_t>(i), 1}, {VirtualLcn, 2}}, L"name");
    item->ShortFilename = item->LongFilename;
    item->LongPath = DuplicateString(L"C:\\name");
    item->ShortPath = i % 2 == 0 ? item->LongPath : DuplicateString(L"C:\\NAME");
    TreeInsert(&context.Data, item);
  }
  DeleteItemTree(context.Data.ItemTree);
  context.Data.ItemTree = nullptr;
}

}  // namespace
