// The item tree: ordering, ties, rebalancing, detaching and freeing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// The most levels a tree of Count nodes may have: depth log base 4/3 of
// Count, plus the root's level.
int HeightLimit(uint64_t count) {
  return count < 2 ? 1
                   : static_cast<int>(std::floor(std::log(double(count)) / std::log(4.0 / 3.0))) + 1;
}

std::vector<Item*> StableByLcn(std::vector<Item*> items) {
  std::stable_sort(items.begin(), items.end(),
                   [](Item* a, Item* b) { return GetItemLcn(a) < GetItemLcn(b); });
  return items;
}

// Orders that make a chain of a plain search tree: ascending and descending
// keys, and one key for all (resident files all sit at LCN 0).
TEST(ItemTree, ChainingInsertOrdersStayShallowAndInOrder) {
  struct Case {
    const char* Name;
    uint64_t Count;
    uint64_t (*Lcn)(uint64_t Index, uint64_t Count);
  };
  const Case cases[] = {
      {"ascending", 999, [](uint64_t i, uint64_t) { return 10 + i * 3; }},
      {"ascending", 20000, [](uint64_t i, uint64_t) { return 10 + i * 3; }},
      {"descending", 20000, [](uint64_t i, uint64_t n) { return 10 + (n - i) * 3; }},
      {"all equal", 20000, [](uint64_t, uint64_t) { return uint64_t{0}; }},
      {"equal runs then ascending", 20000,
       [](uint64_t i, uint64_t) { return i % 2 == 0 ? 0 : 10 + i; }},
      {"three", 3, [](uint64_t i, uint64_t) { return 10 + i; }},
  };
  for (const Case& c : cases) {
    TestContext context;
    std::vector<uint64_t> lcns;
    for (uint64_t i = 0; i < c.Count; i++) lcns.push_back(c.Lcn(i, c.Count));
    std::vector<Item*> items = InsertLcns(context, lcns);
    EXPECT_LE(Height(context.Data.ItemTree), HeightLimit(c.Count)) << c.Name << " " << c.Count;
    EXPECT_EQ(CheckLinks(context.Data.ItemTree, nullptr), c.Count) << c.Name;
    EXPECT_EQ(InOrder(context.Data), StableByLcn(items)) << c.Name << " " << c.Count;
    EXPECT_EQ(context.Data.TreeNodes, c.Count) << c.Name;
  }
}

// A defragmentation detaches an item and inserts it again at its new LCN,
// over and over; the tree must stay in order and shallow.
TEST(ItemTree, MovingItemsOverAndOverKeepsTheTreeShallowAndInOrder) {
  TestContext context;
  std::mt19937_64 random(5);
  std::vector<uint64_t> lcns;
  for (int i = 0; i < 4000; i++) lcns.push_back(random() % 500);
  std::vector<Item*> items = InsertLcns(context, lcns);
  std::vector<Item*> expected = StableByLcn(items);
  uint64_t next = 1000;
  for (int move = 0; move < 20000; move++) {
    Item* item = expected[random() % expected.size()];
    TreeDetach(&context.Data, item);
    item->Fragments->Lcn = next++;  // always to the end, as a sort packs them
    TreeInsert(&context.Data, item);
    expected.erase(std::find(expected.begin(), expected.end(), item));
    expected.push_back(item);
  }
  EXPECT_EQ(InOrder(context.Data), expected);
  EXPECT_EQ(CheckLinks(context.Data.ItemTree, nullptr), items.size());
  EXPECT_LE(Height(context.Data.ItemTree), HeightLimit(items.size()));
}

TEST(ItemTree, RebalancingKeepsTheOrderOfRandomKeysAndTies) {
  TestContext context;
  std::mt19937_64 random(7);
  std::vector<uint64_t> lcns;
  for (int i = 0; i < 2500; i++) lcns.push_back(random() % 300);  // many ties
  std::vector<Item*> items = InsertLcns(context, lcns);
  std::vector<Item*> expected = StableByLcn(items);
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

// TreeInsertSorted takes a batch sorted by key (ties in the order made) into
// a tree that may hold items already: the in-order sequence must be the one
// that TreeInsert of every batch item in turn gives, the tree items first
// among equal keys, and later insertions and detaches must work on it.
TEST(ItemTree, SortedBatchGivesTheOrderOfInsertingOneByOne) {
  struct Case {
    const char* Name;
    std::vector<uint64_t> Before;  // inserted one by one first
    std::vector<uint64_t> Batch;   // in the order made
  };
  std::vector<uint64_t> many;
  std::mt19937_64 random(3);
  for (int i = 0; i < 3000; i++) many.push_back(random() % 400);
  const Case cases[] = {
      {"empty tree", {}, {5, 0, 5, 3, 0, 9}},
      {"ties with the tree", {5, 0, 9, 5}, {5, 0, 9, 1, 5, 10}},
      {"all at zero", {0, 0}, {0, 0, 0}},
      {"batch only below", {50, 60}, {1, 2, 1}},
      {"random with ties", {7, 300, 7, 0}, many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestContext byOne;
    TestContext batched;
    std::vector<Item*> expectedItems = InsertLcns(byOne, c.Before);
    std::vector<Item*> before = InsertLcns(batched, c.Before);
    std::vector<Item*> batch;
    for (uint64_t lcn : c.Batch) {
      batch.push_back(MakeItem({{lcn, 1}}));
      Item* twin = MakeItem({{lcn, 1}});
      TreeInsert(&byOne.Data, twin);
      expectedItems.push_back(twin);
    }
    std::vector<Item*> sorted = StableByLcn(batch);
    TreeInsertSorted(&batched.Data, sorted);
    // The same keys in the same places, and each item where its twin is.
    std::vector<Item*> expected = InOrder(byOne.Data);
    std::vector<Item*> got = InOrder(batched.Data);
    ASSERT_EQ(got.size(), expected.size());
    std::vector<Item*> all = before;
    all.insert(all.end(), batch.begin(), batch.end());
    for (size_t i = 0; i < got.size(); i++) {
      const size_t twin = std::find(expectedItems.begin(), expectedItems.end(), expected[i]) -
                          expectedItems.begin();
      EXPECT_EQ(got[i], all[twin]) << "place " << i;
    }
    EXPECT_EQ(CheckLinks(batched.Data.ItemTree, nullptr), got.size());
    EXPECT_EQ(batched.Data.TreeNodes, got.size());
    EXPECT_LE(Height(batched.Data.ItemTree), HeightLimit(got.size()));
    // The tree goes on working: an insertion lands after its equal keys,
    // a detach leaves the rest in order.
    Item* late = MakeItem({{5, 1}});
    TreeInsert(&batched.Data, late);
    std::vector<Item*> after = InOrder(batched.Data);
    EXPECT_EQ(after, StableByLcn(after));
    const auto at = std::find(after.begin(), after.end(), late);
    ASSERT_NE(at, after.end());
    if (at + 1 != after.end()) {
      EXPECT_GT(GetItemLcn(*(at + 1)), 5u);
    }
    TreeDetach(&batched.Data, got.front());
    FreeItem(got.front());
    after.erase(std::find(after.begin(), after.end(), got.front()));
    EXPECT_EQ(InOrder(batched.Data), after);
  }
}

// Whether two trees have the same shape, each node of A at the place of
// its twin in B.
bool SameShape(const Item* a, const Item* b, const std::vector<Item*>& itemsA,
               const std::vector<Item*>& itemsB) {
  if (a == nullptr || b == nullptr) return a == b;
  const size_t at = std::find(itemsA.begin(), itemsA.end(), a) - itemsA.begin();
  return at < itemsB.size() && itemsB[at] == b && SameShape(a->Left, b->Left, itemsA, itemsB) &&
         SameShape(a->Right, b->Right, itemsA, itemsB);
}

// TreeInsertSortedFrom takes the batch one item at a time, with its key,
// and must build the very tree TreeInsertSorted builds from the whole list:
// the same in-order sequence and the same shape, the tree's own items first
// among equal keys.
TEST(ItemTree, StreamedBatchBuildsTheTreeOfTheListedBatch) {
  struct Case {
    const char* Name;
    std::vector<uint64_t> Before;
    std::vector<uint64_t> Batch;
  };
  std::vector<uint64_t> many;
  std::mt19937_64 random(5);
  for (int i = 0; i < 5000; i++) many.push_back(random() % 700);
  const Case cases[] = {
      {"empty tree", {}, {5, 0, 5, 3, 0, 9}},
      {"one item", {}, {4}},
      {"ties with the tree", {5, 0, 9, 5}, {5, 0, 9, 1, 5, 10}},
      {"all at zero", {0, 0}, {0, 0, 0}},
      {"batch only above", {1, 2}, {50, 60, 50}},
      {"random with ties", {7, 300, 7, 0, 699}, many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestContext listed;
    TestContext streamed;
    std::vector<Item*> itemsA = InsertLcns(listed, c.Before);
    std::vector<Item*> itemsB = InsertLcns(streamed, c.Before);
    std::vector<Item*> batchA;
    std::vector<Item*> batchB;
    for (uint64_t lcn : c.Batch) {
      batchA.push_back(MakeItem({{lcn, 1}}));
      batchB.push_back(MakeItem({{lcn, 1}}));
    }
    itemsA.insert(itemsA.end(), batchA.begin(), batchA.end());
    itemsB.insert(itemsB.end(), batchB.begin(), batchB.end());
    TreeInsertSorted(&listed.Data, StableByLcn(batchA));
    const std::vector<Item*> sorted = StableByLcn(batchB);
    size_t next = 0;
    TreeInsertSortedFrom(&streamed.Data, sorted.size(), [&] {
      Item* item = sorted[next++];
      return std::pair<Item*, uint64_t>{item, GetItemLcn(item)};
    });
    EXPECT_EQ(next, sorted.size());
    EXPECT_TRUE(SameShape(listed.Data.ItemTree, streamed.Data.ItemTree, itemsA, itemsB));
    EXPECT_EQ(CheckLinks(streamed.Data.ItemTree, nullptr), itemsB.size());
    EXPECT_EQ(streamed.Data.TreeNodes, itemsB.size());
    EXPECT_EQ(InOrder(streamed.Data), StableByLcn(InOrder(streamed.Data)));
    // Later insertions and detaches work on it.
    TreeInsert(&streamed.Data, MakeItem({{5, 1}}));
    Item* first = TreeSmallest(streamed.Data.ItemTree);
    TreeDetach(&streamed.Data, first);
    FreeItem(first);
    EXPECT_EQ(CheckLinks(streamed.Data.ItemTree, nullptr), itemsB.size());
  }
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
    std::vector<Item*> expected = StableByLcn(items);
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
    // Insertions after freed items: nothing may lead a walk to them.
    std::vector<uint64_t> more;
    for (int i = 0; i < 100; i++) more.push_back(random() % 120);
    for (Item* item : InsertLcns(context, more)) expected.push_back(item);
    ASSERT_EQ(InOrder(context.Data), StableByLcn(expected)) << "round " << round;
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
