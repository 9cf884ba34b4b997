// The gap search, the free-space statistics and the full repaint of the disk
// map over scripted volume bitmaps.
#include <gtest/gtest.h>

#include <random>

#include "tests/support/scripted_platform.h"
#include "tests/support/test_support.h"

namespace {

// Runs the gap search, the statistics and the painting on small volumes whose free ranges each
// test spells out, and compares the results with numbers worked out by hand. MakeVolume has to
// come first in a test: it turns the free ranges into a scripted volume and leaves the open handle
// and the size in context.Data, from which the engine's calls then work. What they log and paint
// is read back through Recorded and PaintedRanges. The last test checks the average distance
// against a plain sum over every pair instead of a fixed number.
constexpr GapFit Must = GapFit::MustFit;
constexpr GapFit Biggest = GapFit::BiggestIfNone;
constexpr GapPick Low = GapPick::Lowest;
constexpr GapPick High = GapPick::Highest;

class FreeSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override { context.Data.System = &platform; }
  // MakeVolume released the handle from its unique_ptr, so it is deleted here.
  void TearDown() override {
    delete context.Data.VolumeHandle;
    context.Data.VolumeHandle = nullptr;
  }
  // A volume of Total clusters in which only the Free ranges are free.
  void MakeVolume(uint64_t total, std::vector<LcnRange> free) {
    // The script wants the used ranges, so the loop collects what lies between the free ones. They
    // must come in ascending order without overlap: with a total of 100, {10,15} and {20,40} give
    // used [0,10), [15,20) and [40,100).
    ScriptedVolume volume;
    volume.TotalClusters = total;
    uint64_t at = 0;
    for (const LcnRange& range : free) {
      if (range.Start > at) volume.SystemUsed.push_back({at, range.Start});
      at = range.End;
    }
    // An empty list makes the whole volume used; a free range that ends at the total leaves no
    // used tail.
    if (at < total) volume.SystemUsed.push_back({at, total});
    ScriptedVolume& added = platform.AddVolume(volume);
    std::wstring device = added.DeviceName.substr(0, added.DeviceName.size() - 1);
    std::unique_ptr<PlatformFile> handle;
    ASSERT_EQ(platform.OpenVolume(device, handle), WinError::Success);
    context.Data.VolumeHandle = handle.release();
    context.Data.TotalClusters = total;
  }
  struct Found {
    int32_t Answer;
    uint64_t Begin, End;
    // Compares all three fields, so one EXPECT_EQ checks the answer together with both borders.
    bool operator==(const Found&) const = default;
  };
  Found Seek(uint64_t minimum, uint64_t maximum, uint64_t size, GapFit fit, GapPick pick) {
    // Zeroed first, so that a search that writes no borders compares equal to {0, 0, 0}.
    Found found{0, 0, 0};
    found.Answer =
        SeekGap(&context.Data, minimum, maximum, size, fit, pick, &found.Begin, &found.End);
    return found;
  }
  // Declared before context, which holds a pointer to it, and so destroyed after it.
  ScriptedPlatform platform;
  TestContext context;
};

TEST_F(FreeSpaceTest, SeekGapFindsTheGapTheSwitchesAskFor) {
  // Free: [10,15) 5, [20,40) 20, [50,58) 8, [90,100) 10 (the last cluster is free).
  MakeVolume(100, {{10, 15}, {20, 40}, {50, 58}, {90, 100}});
  // A Maximum of 0 sets no upper end: the highest gap, [90,100), is found with it.
  struct Case {
    const char* Name;
    uint64_t Minimum, Maximum, Size;
    GapFit Fit;
    GapPick Pick;
    Found Expected;
  };
  // Gaps are cut to the range before they are measured. With a maximum of 25, [20,40) shrinks to
  // [20,25); its 5 clusters only equal those of [10,15), and the first of equals is the answer.
  // With a minimum of 25 the same gap still has 15 clusters, enough for 10.
  const Case cases[] = {
      {"first that fits", 0, 0, 6, Must, Low, {1, 20, 40}},
      {"size 0 takes the first gap", 0, 0, 0, Must, Low, {1, 10, 15}},
      {"none fits, must fit", 0, 0, 30, Must, Low, {0, 0, 0}},
      {"none fits, biggest instead", 0, 0, 30, Biggest, Low, {1, 20, 40}},
      {"highest that fits", 0, 0, 6, Must, High, {1, 90, 100}},
      {"highest below a maximum", 0, 60, 6, Must, High, {1, 50, 58}},
      {"run begun below the minimum starts at it", 25, 0, 10, Must, Low, {1, 25, 40}},
      {"run cut at the maximum", 0, 30, 6, Must, Low, {1, 20, 30}},
      {"maximum inside a run, biggest", 0, 25, 50, Biggest, Low, {1, 10, 15}},
      {"last free cluster ends a gap", 60, 0, 1, Must, Low, {1, 90, 100}},
      {"minimum past the end", 100, 0, 1, Must, Low, {0, 0, 0}},
      {"nothing free in range", 40, 50, 1, Biggest, Low, {0, 0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Seek(c.Minimum, c.Maximum, c.Size, c.Fit, c.Pick), c.Expected) << c.Name;
}

TEST_F(FreeSpaceTest, MftRangesSplitGapsAndCountAsUsed) {
  MakeVolume(200, {{0, 200}});
  context.Data.MftExcludes[0] = {50, 60};
  context.Data.MftExcludes[1] = {120, 130};
  EXPECT_EQ(Seek(1, 0, 1, Must, Low), (Found{1, 1, 50}));
  // LCN 55 lies inside the first excluded range, so the gap can begin only at its end, 60.
  EXPECT_EQ(Seek(55, 0, 1, Must, Low), (Found{1, 60, 120}));
  EXPECT_EQ(Seek(0, 0, 70, Must, High), (Found{1, 130, 200}));
  ComputeFreeSpaceStatistics(&context.Data);
  // The gaps are [0,50), [60,120) and [130,200): 50 + 60 + 70 = 180 clusters.
  EXPECT_EQ(context.Data.GapCount, 3u);
  EXPECT_EQ(context.Data.FreeClusters, 180u);
  EXPECT_EQ(context.Data.BiggestGap, 70u);
}

TEST_F(FreeSpaceTest, GapsAreReportedAtLevelSix) {
  MakeVolume(100, {{10, 15}, {20, 40}});
  // Neither gap holds 100 clusters, so the search has to pass, and report, both.
  Seek(0, 0, 100, Must, Low);
  EXPECT_EQ(Recorded().LevelOf(L"Gap found: LCN=10, Size=5"), 6);
  EXPECT_EQ(Recorded().LevelOf(L"Gap found: LCN=20, Size=20"), 6);
}

TEST_F(FreeSpaceTest, StatisticsCountSmallAndBigGaps) {
  // Gaps of 15 (small), 16 (big), 1 (small) and the 3 last clusters of a
  // volume whose size is not a multiple of eight.
  MakeVolume(1003, {{100, 115}, {200, 216}, {500, 501}, {1000, 1003}});
  ComputeFreeSpaceStatistics(&context.Data);
  EXPECT_EQ(context.Data.GapCount, 4u);
  EXPECT_EQ(context.Data.FreeClusters, 15u + 16 + 1 + 3);
  EXPECT_EQ(context.Data.BiggestGap, 16u);
  EXPECT_EQ(context.Data.SmallGapCount, 3u);
  EXPECT_EQ(context.Data.SmallGapClusters, 15u + 1 + 3);
}

TEST_F(FreeSpaceTest, WalksSpanSeveralBitmapAnswers) {
  // One answer holds 524288 clusters; these gaps straddle the first border.
  const uint64_t border = 524288;
  MakeVolume(3 * border + 77, {{border - 10, border + 30}, {2 * border + 5, 3 * border + 77}});
  // Size 40 is exactly the length of the first gap, so it fits only if the parts on both sides of
  // the border are joined.
  EXPECT_EQ(Seek(0, 0, 40, Must, Low), (Found{1, border - 10, border + 30}));
  // From the border on, the first gap has only 30 clusters left, too few for 41. The second runs
  // across the next border too and is border + 72 long.
  EXPECT_EQ(Seek(border, 0, 41, Must, Low), (Found{1, 2 * border + 5, 3 * border + 77}));
  ComputeFreeSpaceStatistics(&context.Data);
  EXPECT_EQ(context.Data.GapCount, 2u);
  EXPECT_EQ(context.Data.FreeClusters, 40u + border + 72);
}

TEST_F(FreeSpaceTest, ABitmapErrorIsReported) {
  MakeVolume(100, {{10, 20}});
  // Set after MakeVolume has opened the volume, so the reading of the bitmap fails and not the
  // opening.
  platform.Volumes.back().BitmapError = WinError::NotReady;
  EXPECT_EQ(Seek(0, 0, 1, Must, Low), (Found{0, 0, 0}));
  EXPECT_EQ(Recorded().LevelOf(
                L"ERROR: could not get volume bitmap: [21] The device is not ready."),
            1);
  ComputeFreeSpaceStatistics(&context.Data);
  EXPECT_EQ(context.Data.GapCount, 0u);
}

TEST_F(FreeSpaceTest, FullRepaintPaintsEveryClusterOnce) {
  MakeVolume(1003, {{0, 7}, {100, 115}, {500, 900}, {1000, 1003}});
  ShowDiskmap(&context.Data);
  // Each entry is a first LCN, the LCN after the last, and a colour: here 0 for free and 1 for
  // used. After the empty first entry, each range starts where the one before it ended, up to
  // 1003.
  std::vector<Painted> expected = {{0, 0, 3},     {0, 7, 0},     {7, 100, 1},   {100, 115, 0},
                                   {115, 500, 1}, {500, 900, 0}, {900, 1000, 1}, {1000, 1003, 0}};
  EXPECT_EQ(PaintedRanges(), expected);
  EXPECT_EQ(Recorded().Displays, std::vector<std::wstring>{L"<clear>"});
  EXPECT_EQ(context.Repaint, 0);
}

TEST_F(FreeSpaceTest, FullRepaintMarksTheMftRanges) {
  MakeVolume(100, {{0, 100}});
  context.Data.MftExcludes[0] = {10, 20};
  context.Data.MftExcludes[1] = {40, 50};
  ShowDiskmap(&context.Data);
  // The third range is empty and at LCN 0: it closes an empty run there.
  std::vector<Painted> expected = {{0, 0, 3},   {0, 10, 0},   {10, 20, 3}, {20, 40, 0},
                                   {40, 50, 3}, {50, 100, 0}, {10, 20, 6}, {40, 50, 6}};
  EXPECT_EQ(PaintedRanges(), expected);
}

TEST_F(FreeSpaceTest, RepaintPaintsItemsInTheirColours) {
  MakeVolume(100, {});
  Item* plain = MakeItem({{10, 5}});
  Item* fragmented = MakeItem({{20, 5}, {40, 5}});
  Item* excludedAndFragmented = MakeItem({{60, 2}, {70, 2}});
  excludedAndFragmented->Exclude = 1;
  Item* hog = MakeItem({{80, 4}});
  hog->SpaceHog = 1;
  Item* bad = MakeItem({{90, 1}}, L"$BADCLUS");
  for (Item* item : {plain, fragmented, excludedAndFragmented, hog, bad})
    TreeInsert(&context.Data, item);
  ShowDiskmap(&context.Data);
  std::vector<Painted> painted = PaintedRanges();
  // On a full volume the bitmap pass paints two entries, the empty one at LCN 0 and one used
  // range.
  std::vector<Painted> items(painted.begin() + 2, painted.end());  // after the bitmap pass
  // Exclusion wins over fragmentation, so the item at 60 and 70 gets 3 and not 4. The bad-cluster
  // item at 90 is not painted at all.
  std::vector<Painted> expected = {{10, 15, 2}, {20, 25, 4}, {40, 45, 4}, {60, 62, 3},
                                   {70, 72, 3}, {80, 84, 7}};
  EXPECT_EQ(items, expected);
}

TEST_F(FreeSpaceTest, ColorizeSplitsAtTheBusyRangeAndUndrawsMftAsMft) {
  MakeVolume(100, {});
  // The virtual extent takes up VCNs 4 and 5 but no place on the disk, so VCN 6 is LCN 30 and the
  // busy range starts exactly there.
  Item* item = MakeItem({{10, 4}, {VirtualLcn, 2}, {30, 4}});
  context.Data.MftExcludes[0] = {32, 40};
  ColorizeItem(&context.Data, item, 6, 10, 0);  // busy: its second half (VCNs 6..)
  ColorizeItem(&context.Data, item, 0, 0, 1);   // undraw
  std::vector<Painted> expected = {{10, 14, 4}, {30, 34, 5},               // draw
                                   {10, 14, 0}, {30, 32, 0}, {32, 34, 6}};  // undraw
  EXPECT_EQ(PaintedRanges(), expected);
  // The item was never put into the tree, so the test frees it itself.
  FreeItem(item);
}

TEST_F(FreeSpaceTest, ShowStatusCarriesTheStatistics) {
  MakeVolume(100, {{10, 20}});
  TreeInsert(&context.Data, MakeItem({{0, 10}}));
  TreeInsert(&context.Data, MakeItem({{100, 10}}));
  CallShowStatus(&context.Data, 2, -1);
  // Nothing here calls ComputeFreeSpaceStatistics: showing the status brings the figures up to
  // date.
  EXPECT_EQ(context.Data.FreeClusters, 10u);
  EXPECT_EQ(context.Data.FileCount, 2u);
  // The middles are 5 and 105, which are 100 apart.
  EXPECT_DOUBLE_EQ(context.Data.AverageDistance, 100.0);
  EXPECT_EQ(Recorded().Statuses, (std::vector<std::pair<int32_t, int32_t>>{{2, -1}}));
}

// The average distance is the mean, over every pair of items that hold
// clusters (in disk order, the earlier one first), of how far the later
// one's middle lies beyond the earlier one's, counted twice: checked pair by
// pair on items with ties, empty items and a bad-cluster item left out.
TEST_F(FreeSpaceTest, AverageDistanceIsTheMeanOverEveryPair) {
  MakeVolume(100000, {});
  std::mt19937 random(9);
  std::vector<Item*> items;
  for (int i = 0; i < 300; i++) {
    const uint64_t clusters = 1 + random() % 40;
    // Starts are multiples of 40 and lengths at most 40, so items overlap only when they share a
    // start, which makes the ties. Six of the 300 are empty.
    items.push_back(i % 50 == 7 ? MakeItem({}) : MakeItem({{random() % 2000 * 40, clusters}}));
    TreeInsert(&context.Data, items.back());
  }
  Item* bad = MakeItem({{5, 1000}});
  bad->LongFilename = DuplicateString(L"$BadClus");
  TreeInsert(&context.Data, bad);
  std::vector<double> middles;  // twice the middle of each item, in disk order
  for (Item* item = TreeSmallest(context.Data.ItemTree); item != nullptr; item = TreeNext(item))
    if (item->Clusters != 0 && item != bad)
      middles.push_back(2.0 * static_cast<double>(GetItemLcn(item)) + item->Clusters);
  // Of two items with the same start the earlier may be the longer; that difference is negative
  // and is added with its sign.
  double total = 0;
  for (size_t i = 0; i < middles.size(); i++)
    for (size_t j = i + 1; j < middles.size(); j++) total += middles[j] - middles[i];
  const double n = static_cast<double>(middles.size());
  CallShowStatus(&context.Data, 2, -1);
  // There are n * (n - 1) / 2 pairs and each difference is doubled, so the two factors of 2
  // cancel. Doubled middles of 10 and 210 give 200 / (2 * 1) = 100.
  EXPECT_DOUBLE_EQ(context.Data.AverageDistance, total / (n * (n - 1)));
  // The empty items count as files although they have no part in the distance; the bad-cluster
  // item does not count.
  EXPECT_EQ(context.Data.FileCount, 300u);
}

}  // namespace
