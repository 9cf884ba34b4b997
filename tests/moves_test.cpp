// Moving items and the defragment strategies over scripted volumes, where a
// move onto used clusters fails as it does on Windows.
#include <gtest/gtest.h>

#include "tests/support/scripted_platform.h"
#include "tests/support/test_support.h"

namespace {

class MoveTest : public ScriptedVolumeTest {
 protected:
  MoveTest() : ScriptedVolumeTest(2000) {}
  std::vector<ScriptedMove> Moves() const { return platform.Moves; }
};

TEST_F(MoveTest, AWholeItemMovesInOneRequest) {
  Item* item = Add(L"C:\\a.bin", {{100, 10}, {300, 10}});
  EXPECT_EQ(RelocateItem(&context.Data, item, 500, 0, 20, MoveDirection::TowardStart), 1);
  EXPECT_EQ(FragmentCount(item), 1);
  EXPECT_EQ(GetItemLcn(item), 500u);
  EXPECT_EQ(Moves(), (std::vector<ScriptedMove>{{L"C:\\a.bin", 0, 500, 20, 0}}));
  EXPECT_EQ(context.Data.WorkDone, 20u);
  EXPECT_EQ(TreeSmallest(context.Data.ItemTree), item);
}

TEST_F(MoveTest, ChunksOfAGigabyte) {
  struct Case {
    uint64_t BytesPerCluster;
    uint64_t Size;
    std::vector<uint32_t> Chunks;
  };
  const Case cases[] = {
      {4096, 600000, {262144, 262144, 75712}},
      {0, 600000, {262144, 262144, 75712}},
      {65536, 40000, {16384, 16384, 7232}},
  };
  for (const Case& c : cases) {
    ScriptedVolume big;
    big.MountPoint = L"D:\\";
    big.TotalClusters = 2000000;
    ScriptedVolume& d = platform.AddVolume(big);
    ScriptedFile file{L"D:\\huge.bin"};
    file.Extents = {{c.Size, 10}};
    d.Files.push_back(file);
    TestContext local;
    local.Data.System = &platform;
    std::unique_ptr<PlatformFile> handle;
    ASSERT_EQ(platform.OpenVolume(d.DeviceName.substr(0, 48), handle), WinError::Success);
    local.Data.VolumeHandle = handle.get();
    local.Data.BytesPerCluster = c.BytesPerCluster;
    local.Data.TotalClusters = big.TotalClusters;
    Item* item = MakeItem({{10, c.Size}});
    item->LongPath = DuplicateString(L"D:\\huge.bin");
    TreeInsert(&local.Data, item);
    platform.Moves.clear();
    EXPECT_EQ(RelocateItem(&local.Data, item, 1000000, 0, c.Size, MoveDirection::TowardStart), 1);
    std::vector<uint32_t> chunks;
    for (const ScriptedMove& move : platform.Moves) chunks.push_back(move.Count);
    EXPECT_EQ(chunks, c.Chunks) << c.BytesPerCluster;
    local.Data.VolumeHandle = nullptr;
    platform.Volumes.pop_back();
  }
}

TEST_F(MoveTest, MethodOneSendsARequestPerFragment) {
  Item* item = Add(L"C:\\f.bin", {{100, 10}, {VirtualLcn, 5}, {300, 10}, {600, 10}});
  PlatformFile* file = OpenItem(&context.Data, item);
  ASSERT_NE(file, nullptr);
  // Real clusters 4..24: the end of the first extent, all of the second, the
  // start of the third. VCNs skip the hole.
  EXPECT_EQ(MoveStep(&context.Data, item, file, 1000, 4, 20, MoveMethod::PerFragment), 1);
  EXPECT_EQ(Moves(), (std::vector<ScriptedMove>{{L"C:\\f.bin", 4, 1000, 6, 0},
                                                {L"C:\\f.bin", 15, 1006, 10, 0},
                                                {L"C:\\f.bin", 25, 1016, 4, 0}}));
  EXPECT_EQ(IsFragmented(item, 4, 20), 0);
  // A block inside one fragment: one request from inside it.
  platform.Moves.clear();
  EXPECT_EQ(MoveStep(&context.Data, item, file, 1500, 1, 2, MoveMethod::PerFragment), 1);
  EXPECT_EQ(Moves(), (std::vector<ScriptedMove>{{L"C:\\f.bin", 1, 1500, 2, 0}}));
  CloseItem(file);
}

TEST_F(MoveTest, ZeroClustersMoveNothingAndResetDirectoryFailures) {
  Item* dir = Add(L"C:\\Dir", {{100, 2}}, true);
  context.Data.DirectoryMoveFailures = 7;
  EXPECT_EQ(RelocateItem(&context.Data, dir, 500, 0, 0, MoveDirection::TowardStart), 1);
  EXPECT_TRUE(Moves().empty());
  EXPECT_EQ(context.Data.DirectoryMoveFailures, 0);
}

TEST_F(MoveTest, TwentyOneFailingDirectoriesStopDirectoryMoves) {
  Add(L"C:\\blocker", {{500, 50}});
  std::vector<Item*> dirs;
  for (int i = 0; i < 22; i++)
    dirs.push_back(Add(L"C:\\D" + std::to_wstring(i), {{100u + i, 1}}, true));
  for (int i = 0; i < 21; i++) {
    EXPECT_EQ(RelocateItem(&context.Data, dirs[i], 500, 0, 1, MoveDirection::TowardStart),
              0);  // onto used clusters
    EXPECT_EQ(dirs[i]->Unmovable, 1);
  }
  EXPECT_EQ(context.Data.DirectoryMoveFailures, 21);
  size_t requests = Moves().size();
  EXPECT_EQ(RelocateItem(&context.Data, dirs[21], 1000, 0, 1, MoveDirection::TowardStart), 0);
  EXPECT_EQ(Moves().size(), requests);  // no request for the 22nd
  EXPECT_EQ(dirs[21]->Unmovable, 1);
}

// ReportMove (the log's "Moving" line) tells a move the volume made; a
// request it refuses, as for a metadata file, is no move and is not told.
TEST_F(MoveTest, OnlyAMoveTheVolumeMadeIsReported) {
  Item* refused = Add(L"C:\\$MFT", {{100, 10}});
  volume->Files.back().MoveError = WinError::AccessDenied;
  Item* moved = Add(L"C:\\a.bin", {{300, 10}});
  auto reported = [] {
    std::vector<std::wstring> moves;
    for (const std::wstring& line : Recorded().Lines)
      if (line.rfind(L"ReportMove", 0) == 0) moves.push_back(line);
    return moves;
  };
  Recorded().Clear();
  EXPECT_EQ(RelocateItem(&context.Data, refused, 500, 0, 10, MoveDirection::TowardStart), 0);
  EXPECT_EQ(Moves().size(), 1u);  // asked for, and refused
  EXPECT_TRUE(reported().empty());
  EXPECT_EQ(RelocateItem(&context.Data, moved, 700, 0, 10, MoveDirection::TowardStart), 1);
  EXPECT_EQ(reported(), std::vector<std::wstring>{L"ReportMove 10 300 700 0"});
}

TEST_F(MoveTest, AFailedMoveMarksTheItemUnmovableAndRecomputesZones) {
  Add(L"C:\\blocker", {{500, 50}});
  Item* item = Add(L"C:\\a.bin", {{100, 10}});
  context.Data.FreeSpacePercent = 10;
  EXPECT_EQ(RelocateItem(&context.Data, item, 505, 0, 10, MoveDirection::TowardStart), 0);
  EXPECT_EQ(item->Unmovable, 1);
  EXPECT_EQ(GetItemLcn(item), 100u);
  EXPECT_EQ(context.Data.Zones[1], 200u + 10);  // the reserve plus its now unmovable clusters
  EXPECT_TRUE(Recorded().HasMessage(L"[87] The parameter is incorrect."));
  EXPECT_EQ(RelocateItem(&context.Data, item, 700, 0, 10, MoveDirection::TowardStart),
            0);  // never tried again
}

// A volume on which a stop is asked for whenever a moved file is flushed,
// which happens between two chunks.
class StopAtFlushPlatform : public ScriptedPlatform {
 public:
  uint32_t FlushFileBuffers(PlatformFile& File) override {
    if (Word != nullptr) StopVoldex(Word, -1);
    return ScriptedPlatform::FlushFileBuffers(File);
  }
  int32_t* Word = nullptr;
};

TEST(MoveStop, AStopBetweenChunksLeavesThePartMovedAndSucceeds) {
  StopAtFlushPlatform platform;
  OneFileVolume setup(platform, 3000, L"C:\\a.bin", 100, 300);
  ASSERT_TRUE(setup.Opened());
  EngineContext& data = setup.Context.Data;
  data.BytesPerCluster = 1073741824 / 100;  // chunks of 100 clusters
  platform.Word = data.Running;
  EXPECT_EQ(RelocateItem(&data, setup.File, 1000, 0, 300, MoveDirection::TowardStart), 1);
  EXPECT_EQ(platform.Moves.size(), 1u);
  EXPECT_EQ(FragmentCount(setup.File), 2);
  EXPECT_EQ(setup.File->Unmovable, 0);
}

// Windows may answer a move with success and still leave the block in
// pieces; this volume splits every multi-cluster request it is sent whole.
class SplittingPlatform : public ScriptedPlatform {
 public:
  uint32_t MoveFile(PlatformFile& Volume, PlatformFile& File, uint64_t Vcn, uint64_t Lcn,
                    uint32_t Count) override {
    if (Count < 2 || !SplitNext) {
      return ScriptedPlatform::MoveFile(Volume, File, Vcn, Lcn, Count);
    }
    SplitNext = false;
    uint32_t half = Count / 2;
    uint32_t error = ScriptedPlatform::MoveFile(Volume, File, Vcn, Lcn, half);
    return error != 0 ? error
                      : ScriptedPlatform::MoveFile(Volume, File, Vcn + half, Lcn + half + 50,
                                                   Count - half);
  }
  bool SplitNext = true;
};

TEST(MoveFallback, ALeftFragmentedBlockGoesThroughATemporaryGap) {
  SplittingPlatform platform;
  OneFileVolume setup(platform, 3000, L"C:\\a.bin", 100, 20);
  ASSERT_TRUE(setup.Opened());
  EngineContext& data = setup.Context.Data;
  EXPECT_EQ(RelocateItem(&data, setup.File, 1000, 0, 20, MoveDirection::TowardStart), 1);
  EXPECT_EQ(FragmentCount(setup.File), 1);
  EXPECT_EQ(GetItemLcn(setup.File), 1000u);
  EXPECT_TRUE(
      Recorded().HasMessage(L"Windows could not move the file, trying alternative method."));
  EXPECT_EQ(data.WorkTotal, 40u);  // the block twice more
}

TEST_F(MoveTest, DefragmentJoinsFragmentedItemsInTheirZone) {
  Item* joined = Add(L"C:\\two.bin", {{100, 10}, {300, 10}});
  Item* adjacent = Add(L"C:\\adjacent.bin", {{400, 10}, {410, 10}});
  Item* fixed = Add(L"C:\\fixed.bin", {{500, 5}, {700, 5}});
  fixed->Unmovable = 1;
  context.Data.Zones[1] = 1000;
  Defragment(&context.Data);
  EXPECT_EQ(FragmentCount(joined), 1);
  EXPECT_EQ(GetItemLcn(joined), 1000u);
  EXPECT_EQ(GetItemLcn(adjacent), 400u);  // not fragmented by the rule
  EXPECT_EQ(FragmentCount(fixed), 2);
  EXPECT_EQ(Moves().size(), 1u);
}

TEST_F(MoveTest, DefragmentJoinsAnItemBiggerThanEveryGapInParts) {
  // Free space: only [1000,1030) and the end of the volume are usable; the
  // first run of the item (40 clusters) is already as big as the gap.
  volume->SystemUsed = {{0, 100}, {140, 200}, {220, 400}, {420, 1000}, {1030, 2000}};
  Item* item = Add(L"C:\\big.bin", {{100, 40}, {200, 20}, {400, 20}});
  context.Data.Zones[1] = 1000;
  Defragment(&context.Data);
  // The first run stays; the next 30 clusters fill the gap; no gap is left
  // in the zone for the last 10.
  EXPECT_EQ(Moves(), (std::vector<ScriptedMove>{{L"C:\\big.bin", 40, 1000, 30, 0}}));
  EXPECT_EQ(GetItemLcn(item), 100u);
  EXPECT_EQ(context.Data.WorkDone, 40u + 30);
}

TEST_F(MoveTest, ForcedFillPacksDataToTheStart) {
  Add(L"C:\\a.bin", {{500, 10}});
  Add(L"C:\\b.bin", {{900, 30}});
  ForcedFill(&context.Data);
  ComputeFreeSpaceStatistics(&context.Data);
  EXPECT_EQ(context.Data.GapCount, 1u);
  EXPECT_EQ(context.Data.BiggestGap, 2000u - 40);
}

TEST_F(MoveTest, ForcedFillStopsAtOnceOnAPackedVolume) {
  Add(L"C:\\a.bin", {{0, 10}});
  ForcedFill(&context.Data);
  EXPECT_TRUE(Moves().empty());
}

TEST_F(MoveTest, FixupMovesItemsOutOfTheWrongZone) {
  Item* regular = Add(L"C:\\regular.txt", {{50, 5}});         // a file in the directory zone
  Item* recent = Add(L"C:\\recent.txt", {{60, 5}});           // same, but just written
  platform.FindFile(L"C:\\recent.txt")->Times.LastWriteTime = platform.FileTime - 1;
  Item* dir = Add(L"C:\\Dir", {{70, 5}}, true);                // directories belong there
  context.Data.Zones[1] = 100;
  context.Data.Zones[2] = 1500;
  Fixup(&context.Data);
  EXPECT_EQ(GetItemLcn(regular), 100u);
  EXPECT_EQ(GetItemLcn(recent), 60u);
  EXPECT_EQ(GetItemLcn(dir), 70u);
  EXPECT_EQ(Recorded().LevelOf(L"I am a regular file in zone 1."), 4);
}

// What Fixup leaves alone because it was written in the last 15 minutes is
// counted, and so are the unmovable and excluded items at the next phase.
TEST_F(MoveTest, ItemsLeftAloneAreCountedByWhy) {
  Add(L"C:\\recent1.txt", {{50, 5}});
  platform.FindFile(L"C:\\recent1.txt")->Times.LastWriteTime = platform.FileTime - 1;
  Add(L"C:\\recent2.txt", {{60, 5}});
  platform.FindFile(L"C:\\recent2.txt")->Times.LastWriteTime = platform.FileTime - 10;
  Item* old = Add(L"C:\\old.txt", {{40, 5}});
  Add(L"C:\\fixed.sys", {{80, 5}})->Unmovable = 1;
  Add(L"C:\\masked.txt", {{90, 5}})->Exclude = 1;
  context.Data.Zones[1] = 100;
  context.Data.Zones[2] = 1500;
  Fixup(&context.Data);
  EXPECT_EQ(context.Data.RecentlyWrittenItems, 2u);
  EXPECT_GE(GetItemLcn(old), 100u);
  CallShowStatus(&context.Data, RunPhase::Finished, -1);
  EXPECT_EQ(context.Data.UnmovableItems, 1u);
  EXPECT_EQ(context.Data.ExcludedItems, 1u);
  EXPECT_EQ(context.Data.RecentlyWrittenItems, 2u);  // kept to the end
}

}  // namespace
