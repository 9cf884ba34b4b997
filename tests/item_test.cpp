// Queries on fragment lists, and reading an item's extents from the volume.
#include <gtest/gtest.h>

#include "tests/support/scripted_platform.h"
#include "tests/support/test_support.h"

namespace {

struct ItemDeleter {
  void operator()(Item* item) const { FreeItem(item); }
};
using ItemPtr = std::unique_ptr<Item, ItemDeleter>;

struct FragmentCase {
  const char* Name;
  std::initializer_list<TestExtent> Extents;
  uint64_t Lcn;
  int32_t Runs;
  bool Fragmented;
};

TEST(ItemQueries, LcnRunsAndFragmentationOfWholeItems) {
  const FragmentCase cases[] = {
      {"no extents", {}, 0, 0, false},
      {"all virtual", {{VirtualLcn, 5}, {VirtualLcn, 3}}, 0, 0, false},
      {"one extent", {{100, 8}}, 100, 1, false},
      {"adjacent extents form one run", {{100, 8}, {108, 4}}, 100, 1, false},
      {"two runs", {{100, 8}, {300, 4}}, 100, 2, true},
      {"hole before the data", {{VirtualLcn, 16}, {40, 16}}, 40, 1, false},
      {"hole between adjacent extents", {{40, 16}, {VirtualLcn, 16}, {56, 4}}, 40, 1, false},
      {"hole between distant extents", {{40, 16}, {VirtualLcn, 16}, {90, 4}}, 40, 2, true},
      {"backwards", {{500, 2}, {100, 2}, {498, 2}}, 500, 3, true},
      {"starts at LCN 0", {{0, 4}, {4, 4}}, 0, 1, false},
  };
  for (const FragmentCase& c : cases) {
    ItemPtr item(MakeItem(c.Extents));
    EXPECT_EQ(GetItemLcn(item.get()), c.Lcn) << c.Name;
    EXPECT_EQ(FragmentCount(item.get()), c.Runs) << c.Name;
    EXPECT_EQ(IsFragmented(item.get(), 0, item->Clusters), c.Fragmented ? 1 : 0) << c.Name;
  }
  EXPECT_EQ(GetItemLcn(nullptr), 0u);
  EXPECT_EQ(FragmentCount(nullptr), 0);
  EXPECT_EQ(IsFragmented(nullptr, 0, 10), 0);
}

TEST(ItemQueries, BlocksInsideOneRunAreNotFragmented) {
  // Runs in real clusters: [0,10) at 100, [10,20) at 500, [20,30) at 900;
  // the hole between the first two does not count.
  ItemPtr item(MakeItem({{100, 10}, {VirtualLcn, 7}, {500, 10}, {900, 10}}));
  struct Block {
    uint64_t Offset;
    uint64_t Size;
    bool Fragmented;
  };
  const Block blocks[] = {
      {0, 10, false}, {2, 5, false},   {10, 10, false}, {12, 8, false}, {20, 10, false},
      {25, 5, false}, {0, 11, true},   {9, 2, true},    {5, 20, true},  {19, 2, true},
      {0, 30, true},  {29, 1, false},  {0, 1, false},
  };
  for (const Block& block : blocks)
    EXPECT_EQ(IsFragmented(item.get(), block.Offset, block.Size), block.Fragmented ? 1 : 0)
        << block.Offset << "+" << block.Size;
}

class ReadFragmentListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedVolume volume;
    volume.TotalClusters = 100000;
    platform.AddVolume(volume);
    context.Data.System = &platform;
    context.Data.MountPoint = DuplicateString(L"C:");
  }
  void TearDown() override { EXPECT_EQ(platform.OpenHandles(), 0); }
  ScriptedFile& AddFile(const std::wstring& path, std::vector<RetrievalExtent> extents) {
    ScriptedFile file;
    file.Path = path;
    file.Extents = std::move(extents);
    file.Times = {111, 222, 333};
    ScriptedVolume* volume = platform.FindVolume(L"C:\\");
    volume->Files.push_back(file);
    return volume->Files.back();
  }
  // Opens and reads the item at path as the scanners do; -1 when it does not open.
  int32_t Read(Item* item, const wchar_t* path) {
    item->LongPath = DuplicateString(path);
    PlatformFile* file = OpenItem(&context.Data, item);
    if (file == nullptr) return -1;
    int32_t result = ReadFragmentList(&context.Data, item, file);
    CloseItem(file);
    return result;
  }
  ScriptedPlatform platform;
  TestContext context;
};

TEST_F(ReadFragmentListTest, ReadsEveryExtentAcrossManyAnswers) {
  std::vector<RetrievalExtent> extents;
  for (uint64_t i = 0; i < 2500; i++)
    extents.push_back({(i + 1) * 2, i % 7 == 3 ? VirtualLcn : 10 + i * 3});
  AddFile(L"C:\\big.bin", extents);
  ItemPtr item(MakeItem({{1, 1}}));  // a stale list is replaced
  ASSERT_EQ(Read(item.get(), L"C:\\big.bin"), 1);
  uint64_t count = 0;
  uint64_t clusters = 0;
  for (Fragment* f = item->Fragments; f != nullptr; f = f->Next, count++) {
    EXPECT_EQ(f->Lcn, extents[count].Lcn);
    EXPECT_EQ(f->NextVcn, extents[count].NextVcn);
    if (f->Lcn != VirtualLcn) clusters += 2;
  }
  EXPECT_EQ(count, extents.size());
  EXPECT_EQ(item->Clusters, clusters);
  EXPECT_EQ(item->CreationTime, 111u);
  EXPECT_EQ(item->LastAccessTime, 222u);
  EXPECT_EQ(item->ChangeTime, 333u);
  EXPECT_TRUE(Recorded().HasMessage(L"Getting cluster bitmap: C:\\big.bin"));
  EXPECT_TRUE(Recorded().HasMessage(L"Extent: Lcn=10, Vcn=0, NextVcn=2"));
  EXPECT_TRUE(Recorded().HasMessage(L"Extent (virtual): Vcn=6, NextVcn=8"));
  EXPECT_EQ(Recorded().LevelOf(L"Extent: Lcn=10, Vcn=0, NextVcn=2"), 4);
}

TEST_F(ReadFragmentListTest, AnItemWithoutClustersSucceedsEmpty) {
  AddFile(L"C:\\empty.txt", {});
  ItemPtr item(MakeItem({}));
  item->LastAccessTime = 5;  // times already known are kept
  EXPECT_EQ(Read(item.get(), L"C:\\empty.txt"), 1);
  EXPECT_EQ(item->Fragments, nullptr);
  EXPECT_EQ(item->Clusters, 0u);
  EXPECT_EQ(item->CreationTime, 0u);
  EXPECT_EQ(item->LastAccessTime, 5u);
}

TEST_F(ReadFragmentListTest, AnItemThatCannotBeOpenedIsReported) {
  AddFile(L"C:\\locked.sys", {{4, 100}}).OpenError = WinError::SharingViolation;
  ItemPtr item(MakeItem({}));
  EXPECT_EQ(Read(item.get(), L"C:\\locked.sys"), -1);
  std::wstring expected =
      L"Could not open 'C:\\locked.sys': [32] The process cannot access the file because it is "
      L"being used by another process.";
  EXPECT_EQ(Recorded().LevelOf(expected), 4);
}

// A backend that never stops answering "more data".
class EndlessExtents : public ScriptedPlatform {
 public:
  uint32_t GetRetrievalPointers(PlatformFile&, uint64_t StartingVcn, uint64_t& FirstVcn,
                                std::vector<RetrievalExtent>& Extents, uint32_t) override {
    FirstVcn = StartingVcn;
    Extents.assign(1, RetrievalExtent{StartingVcn + 1, StartingVcn + 10});
    return Result;
  }
  uint32_t Result = WinError::MoreData;
};

TEST(ReadFragmentListFailures, EndlessAnswersAndErrorsFail) {
  struct Case {
    uint32_t Result;
    std::wstring Message;
    int Level;
  };
  const Case cases[] = {
      {WinError::MoreData, L"FSCTL_GET_RETRIEVAL_POINTERS error: Infinite loop", 2},
      {WinError::AccessDenied, L"Cannot process clustermap of 'C:\\x': [5] Access is denied.", 3},
  };
  for (const Case& c : cases) {
    EndlessExtents platform;
    platform.Result = c.Result;
    ScriptedVolume volume;
    volume.TotalClusters = 100;
    volume.Files.push_back(ScriptedFile{L"C:\\x"});
    platform.AddVolume(volume);
    {
      TestContext context;
      context.Data.System = &platform;
      ItemPtr item(MakeItem({}));
      item->LongPath = DuplicateString(L"C:\\x");
      PlatformFile* file = OpenItem(&context.Data, item.get());
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(ReadFragmentList(&context.Data, item.get(), file), 0);
      CloseItem(file);
      EXPECT_EQ(Recorded().LevelOf(c.Message), c.Level) << c.Result;
    }
  }
}

}  // namespace
