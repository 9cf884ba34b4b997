// Fast optimisation, Move Up, the zone sort and Vacate over scripted volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/support/scripted_platform.h"
#include "tests/support/test_support.h"

namespace {

class OptimizeTest : public ScriptedVolumeTest {
 protected:
  // The volume has 1000 clusters, so the cluster numbers in these tests all lie below 1000.
  OptimizeTest() : ScriptedVolumeTest(1000) {}
};

// The three items total 60 + 30 + 10 = 100 clusters, exactly the gap. Taken from the end of the
// volume down, 60 leaves 40, 30 leaves 10, and 10 leaves nothing.
TEST_F(OptimizeTest, PerfectFitFillsAGapExactly) {
  volume->SystemUsed = {{0, 100}, {200, 300}};  // the gap is [100,200)
  Item* sixty = Add(L"C:\\60", {{900, 60}});
  Item* thirty = Add(L"C:\\30", {{800, 30}});
  Item* ten = Add(L"C:\\10", {{700, 10}});
  // The search returns the first item of the combination, not the whole set. OptimizeVolume below
  // has to place all three: 60 at 100, 30 at 100 + 60 = 160 and 10 at 160 + 30 = 190.
  EXPECT_EQ(FindPerfectFit(&context.Data, 100, 200, SearchFrom::VolumeEnd, 1), sixty);
  EXPECT_TRUE(Recorded().HasMessage(L"Perfect fit found."));
  OptimizeVolume(&context.Data);
  EXPECT_EQ(GetItemLcn(sixty), 100u);
  EXPECT_EQ(GetItemLcn(thirty), 160u);
  EXPECT_EQ(GetItemLcn(ten), 190u);
}

// No combination makes 100: 60 leaves 40, too little for 50, and 50 alone leaves 50. The highest
// fit needs no exact sum, so it takes the item at 900, the highest one that fits.
TEST_F(OptimizeTest, AGreedyFailureFallsBackToTheHighestFit) {
  volume->SystemUsed = {{0, 100}, {200, 300}};
  Item* sixty = Add(L"C:\\60", {{900, 60}});
  Add(L"C:\\50", {{800, 50}});
  Add(L"C:\\low", {{10, 5}});  // below the gap: where each pass of the walk ends
  EXPECT_EQ(FindPerfectFit(&context.Data, 100, 200, SearchFrom::VolumeEnd, 1), nullptr);
  EXPECT_EQ(Recorded().LevelOf(L"No perfect fit found, the total size of all the items above the "
                               L"gap is less than the size of the gap."),
            5);
  EXPECT_EQ(FindHighestFit(&context.Data, 100, 200, SearchFrom::VolumeEnd, 1), sixty);
}

// The searches are given [100,150), 50 clusters. The item at 900 needs 100, and the 10-cluster
// item would fit but lies below the gap, so neither search may return it.
TEST_F(OptimizeTest, NoCandidatesAboveTheGap) {
  volume->SystemUsed = {{0, 100}, {200, 300}};
  Add(L"C:\\big", {{900, 100}});
  Add(L"C:\\below", {{50, 10}});
  EXPECT_EQ(FindPerfectFit(&context.Data, 100, 150, SearchFrom::VolumeEnd, 1), nullptr);
  EXPECT_EQ(Recorded().LevelOf(
                L"No perfect fit found, all items above the gap are bigger than the gap."),
            5);
  EXPECT_EQ(FindHighestFit(&context.Data, 100, 150, SearchFrom::VolumeEnd, 1), nullptr);
}

// A volume that refuses every move.
class RefusingPlatform : public ScriptedPlatform {
 public:
  // Answers without calling the base version, so the data stays where it was and the base class
  // gets no chance to record the move.
  uint32_t MoveFile(PlatformFile&, PlatformFile&, uint64_t, uint64_t, uint32_t) override {
    return WinError::AccessDenied;
  }
};

// Six files of 5 clusters could each go into the 10-cluster gap at [100,110). That is one more
// than the five failures that end the attempt, so the gap is skipped while a candidate remains.
TEST(OptimizeFailures, FiveFailedMovesSkipTheGap) {
  RefusingPlatform platform;
  ScriptedVolume v;
  v.TotalClusters = 1000;
  v.SystemUsed = {{0, 100}, {110, 300}};
  for (int i = 0; i < 6; i++) {
    v.Files.push_back(ScriptedFile{L"C:\\f" + std::to_wstring(i)});
    // Extents here give the length first and then the cluster, while MakeItem below takes the
    // cluster first. Both must describe the same place, such as 5 clusters at 890 for i = 1.
    v.Files.back().Extents = {{5, 900u - 10 * i}};
  }
  ScriptedVolume& volume = platform.AddVolume(v);
  {
    TestContext context;
    context.Data.System = &platform;
    std::unique_ptr<PlatformFile> handle;
    ASSERT_EQ(platform.OpenVolume(volume.DeviceName.substr(0, 48), handle), WinError::Success);
    context.Data.VolumeHandle = handle.get();
    context.Data.TotalClusters = 1000;
    for (int i = 0; i < 6; i++) {
      Item* item = MakeItem({{900u - 10 * i, 5}});
      item->LongPath = DuplicateString((L"C:\\f" + std::to_wstring(i)).c_str());
      TreeInsert(&context.Data, item);
    }
    OptimizeVolume(&context.Data);
    EXPECT_EQ(platform.Moves.size(), 0u);  // the refusing volume records nothing
    EXPECT_EQ(Recorded().LevelOf(L"Skipping gap, cannot fill: 100[10]"), 5);
    // The context holds a plain pointer, and the handle is declared after the context and so
    // destroyed before it. Clearing the pointer keeps the context from outliving what it points
    // to.
    context.Data.VolumeHandle = nullptr;
  }
}

TEST_F(OptimizeTest, MoveUpPutsTheDataAtTheEnd) {
  Add(L"C:\\a", {{10, 30}});
  Add(L"C:\\b", {{100, 20}, {200, 5}});
  MoveUpVolume(&context.Data);
  // The gap count is read below, so the statistics have to be computed again after the moves.
  ComputeFreeSpaceStatistics(&context.Data);
  uint64_t lowest = context.Data.TotalClusters;
  for (Item* item = TreeSmallest(context.Data.ItemTree); item != nullptr; item = TreeNext(item))
    lowest = std::min(lowest, GetItemLcn(item));
  // The items hold 30 + 20 + 5 = 55 clusters. Packed against the end of 1000 they begin at 945,
  // which leaves a single gap below them.
  EXPECT_EQ(lowest, 1000u - 55);
  EXPECT_EQ(context.Data.GapCount, 1u);
}

TEST(CompareForSort, OrdersAndTieBreaks) {
  // These items never enter a tree, so the test frees them itself at the end. Their clusters rise
  // from a to c while the expected orders put b before a and c before b, so position cannot be
  // what decides.
  auto make = [](const wchar_t* path, uint64_t bytes, uint64_t access, uint64_t lcn) {
    Item* item = MakeItem({{lcn, 1}});
    item->LongPath = DuplicateString(path);
    item->Bytes = bytes;
    item->LastAccessTime = access;
    return item;
  };
  Item* a = make(L"C:\\b.txt", 10, 5, 100);
  Item* b = make(L"C:\\A.txt", 10, 7, 200);
  Item* c = make(L"c:\\a.TXT", 10, 3, 300);
  struct Case {
    SortField Field;
    Item *X, *Y;
    int Sign;
  };
  const Case cases[] = {
      {SortField::Name, b, a, -1},        // names ignoring case
      {SortField::Size, b, a, -1},        // equal sizes: by name
      {SortField::Size, c, b, -1},        // equal sizes and names: the earlier last access first
      {SortField::LastAccess, b, a, -1},  // last access: the newest first
      {SortField::LastAccess, c, a, 1},  {SortField::Name, nullptr, a, -1},
      {SortField::Name, a, nullptr, 1},  {SortField::Name, a, a, 0},
  };
  for (const Case& t : cases) {
    int result = CompareForSort(t.Field, t.X, t.Y);
    // Only the sign of the result is compared: any negative value becomes -1 and any positive one
    // 1, so the size of the result is not part of the rule.
    EXPECT_EQ((result > 0) - (result < 0), t.Sign) << static_cast<int>(t.Field);
  }
  for (Item* item : {a, b, c}) FreeItem(item);
}

// By size the order is small, middle, big, which differs from the order on the volume. Each item
// starts where the one before it ends: 0, then 0 + 10 = 10, then 10 + 20 = 30.
TEST_F(OptimizeTest, SortBySizePlacesTheZoneInOrder) {
  context.Data.Zones[1] = 0;
  context.Data.Zones[2] = 1000;
  context.Data.Zones[3] = 1000;
  Item* big = Add(L"C:\\big", {{100, 30}}, false, 3000);
  Item* small = Add(L"C:\\small", {{300, 10}}, false, 1000);
  Item* middle = Add(L"C:\\middle", {{500, 20}}, false, 2000);
  SortVolume(&context.Data, SortField::Size);
  EXPECT_EQ(GetItemLcn(small), 0u);
  EXPECT_EQ(GetItemLcn(middle), 10u);
  EXPECT_EQ(GetItemLcn(big), 30u);
  EXPECT_TRUE(Recorded().HasMessage(L"Finished sorting zone 2."));
}

// The first item ends at cluster 10, where the second begins, and their sizes 1 and 2 are already
// in order. Each item is therefore at its placement point when its turn comes.
TEST_F(OptimizeTest, AnItemAtThePlacementPointIsNotMoved) {
  context.Data.Zones[2] = context.Data.Zones[3] = 1000;
  Add(L"C:\\first", {{0, 10}}, false, 1);
  Add(L"C:\\second", {{10, 10}}, false, 2);
  SortVolume(&context.Data, SortField::Size);
  EXPECT_TRUE(platform.Moves.empty());
}

// The item needs 30 clusters and the gap has 20. Rounded down to a multiple of eight, 20 gives a
// part of 16, which leaves 30 - 16 = 14 to place elsewhere.
TEST_F(OptimizeTest, PartialPlacementInMultiplesOfEight) {
  // Unmovable data at [20,100) keeps the first gap at 20 clusters.
  context.Data.Zones[2] = context.Data.Zones[3] = 1000;
  volume->SystemUsed = {{20, 100}};
  Item* item = Add(L"C:\\item", {{500, 30}}, false, 1);
  SortVolume(&context.Data, SortField::Size);
  ASSERT_FALSE(platform.Moves.empty());
  EXPECT_EQ(platform.Moves[0], (ScriptedMove{L"C:\\item", 0, 0, 16, 0}));
  EXPECT_TRUE(Recorded().HasMessage(L"Item partially placed, 14 clusters more to do"));
  // The 14 remaining clusters cannot follow the first 16 directly, since only [16,20) is free
  // there, so the item ends in at least two fragments.
  EXPECT_GE(FragmentCount(item), 2);
}

// A gap of 5 clusters rounds down to zero multiples of eight, so no part can go there. Placement
// goes on at 100, after the unmovable data, where all 30 clusters fit.
TEST_F(OptimizeTest, AGapTooSmallForAPartIsSkipped) {
  context.Data.Zones[2] = context.Data.Zones[3] = 1000;
  volume->SystemUsed = {{5, 100}};
  Item* item = Add(L"C:\\item", {{500, 30}}, false, 1);
  SortVolume(&context.Data, SortField::Size);
  // Stops the test before the first move is read from an empty list.
  ASSERT_FALSE(platform.Moves.empty());
  EXPECT_EQ(platform.Moves[0].Lcn, 100u);  // nothing went into [0,5)
  EXPECT_EQ(GetItemLcn(item), 100u);
}

// The range to vacate is [100,110), and its data begins on the very first cluster. That item moves
// to 600, the value of Zones[2], while the item at 300 lies outside the range.
TEST_F(OptimizeTest, VacateStopsItsSearchAtDataStartingExactlyThere) {
  context.Data.Zone = 1;
  context.Data.Zones[2] = 600;
  Add(L"C:\\at", {{100, 10}});
  Add(L"C:\\later", {{300, 10}});
  Vacate(&context.Data, 100, 10);
  EXPECT_TRUE(Recorded().HasMessage(L"Data found at LCN=100, C:\\at"));
  EXPECT_EQ(platform.Moves.front(), (ScriptedMove{L"C:\\at", 0, 600, 10, 0}));
}

// A zone sorted by size, with ties in size broken by the path and one file
// whose moves fail, ends in sort order whether the order is found once
// (every item's times known) or by a walk for each item (no times known:
// reading the extents after a move may fill them in).
class SortOrderTest : public ScriptedVolumeTest, public ::testing::WithParamInterface<bool> {
 protected:
  SortOrderTest() : ScriptedVolumeTest(4000) {}
};

TEST_P(SortOrderTest, PlacesTheZoneInSortOrder) {
  const bool timesKnown = GetParam();
  context.Data.Zones[1] = 0;
  context.Data.Zones[2] = context.Data.Zones[3] = 4000;
  // The fixed seed, used without a distribution, gives the same sizes on each run and platform.
  std::mt19937 random(21);
  std::vector<Item*> items;
  Item* stuck = nullptr;
  // Multiplying by 7 modulo 30 gives each i its own number from 10 to 39, so no two paths are
  // equal and their order differs from the order of creation: i = 1 gives 17 and i = 5 gives 15.
  // Two digits throughout make text order match number order.
  for (int i = 0; i < 30; i++) {
    const std::wstring path = L"C:\f" + std::to_wstring((i * 7) % 30 + 10);
    // Items of 4 to 8 clusters start 40 apart from 2000, so none overlap and the space below 2000
    // is free. Thirty items share at most ten sizes, 0 to 900, so ties are certain.
    Item* item = Add(path, {{2000 + uint64_t(i) * 40, 4 + uint64_t(i) % 5}}, false,
                     100 * (random() % 10));
    if (timesKnown) item->ChangeTime = item->CreationTime = item->LastAccessTime = 1 + i;
    if (i == 7) {
      // The file added last belongs to the item just made. It cannot be moved, so it is left out
      // of the list whose order is checked.
      volume->Files.back().MoveError = WinError::AccessDenied;
      stuck = item;
    } else {
      items.push_back(item);
    }
  }
  SortVolume(&context.Data, SortField::Size);
  // The expected order comes from CompareForSort itself, so this test checks placement alone; the
  // comparison rules have their own test above.
  std::sort(items.begin(), items.end(), [](Item* a, Item* b) {
    return CompareForSort(SortField::Size, a, b) < 0;
  });
  // Neighbours need only rising clusters, not touching ones, so gaps between them are allowed.
  // Checking each pair in turn proves the order of the whole list.
  for (size_t i = 1; i < items.size(); i++)
    EXPECT_LT(GetItemLcn(items[i - 1]), GetItemLcn(items[i]))
        << ItemPath(items[i - 1]) << " and " << ItemPath(items[i]);
  EXPECT_EQ(GetItemLcn(items.front()), 0u);
  // The refused move must have marked the item as unmovable, and the zone must still be finished.
  EXPECT_EQ(stuck->Unmovable, 1);
  EXPECT_TRUE(Recorded().HasMessage(L"Finished sorting zone 2."));
}

// Bool runs the test once with false and once with true, and the lambda turns the value into the
// readable end of the test's name.
INSTANTIATE_TEST_SUITE_P(Times, SortOrderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Known" : "Unknown";
                         });

TEST(SortMargin, IsHalfAPercentOfTheVolume) {
  // 1000000 clusters give a margin of 5000: an item needing 10 clusters asks
  // Vacate for 5010.
  ScriptedPlatform platform;
  // The file starts at 500000, away from cluster 0, because an item already at its placement point
  // would not need to be moved.
  OneFileVolume setup(platform, 1000000, L"C:\\x", 500000, 10);
  ASSERT_TRUE(setup.Opened());
  EngineContext& data = setup.Context.Data;
  data.Zones[2] = data.Zones[3] = 1000000;
  SortVolume(&data, SortField::Name);
  EXPECT_TRUE(Recorded().HasMessage(L"Vacating 5010 clusters starting at LCN=0"));
}

}  // namespace
