// Queries on fragment lists, and reading an item's extents from the volume.
#include <gtest/gtest.h>

#include "engine/lcn_index.h"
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

// An item of the run's arena (an NTFS scan's) whose extents are read anew
// after a move: its arena list is dropped, not freed, and the new list from
// malloc is freed with the arena's items.
TEST_F(ReadFragmentListTest, AnArenaItemReadsANewListAndReleasesIt) {
  AddFile(L"C:\\moved.bin", {{3, 40}, {5, 90}});
  ItemArena* arena = ArenaOf(&context.Data);
  ASSERT_NE(arena, nullptr);
  Item* item = arena->NewItem();
  ASSERT_NE(item, nullptr);
  item->LongFilename = arena->CopyString(L"moved.bin");
  item->Fragments = arena->NewFragment();
  item->Fragments->Lcn = 7;
  item->Fragments->NextVcn = 3;
  TreeInsert(&context.Data, item);
  ASSERT_EQ(Read(item, L"C:\\moved.bin"), 1);
  ASSERT_NE(item->Fragments, nullptr);
  EXPECT_FALSE(arena->Holds(item->Fragments));
  EXPECT_EQ(item->Fragments->Lcn, 40u);
  EXPECT_EQ(item->Clusters, 5u);
}

// Everything an arena hands out lies in it; nothing from malloc does. The
// release frees what its items got from malloc (paths, a list read anew)
// once, and neither the arena's names and lists nor a discarded item: the
// sanitizer of the test build finds a leak, a double or a wrong free.
TEST(ItemArenaTest, HoldsItsOwnBlocksAndReleasesWhatItemsGotFromMalloc) {
  TestContext context;
  context.Data.MountPoint = DuplicateString(L"C:");
  ItemArena* arena = ArenaOf(&context.Data);
  ASSERT_NE(arena, nullptr);
  EXPECT_EQ(ArenaOf(&context.Data), arena);
  std::vector<Item*> items;
  // More items than one block holds, and names that fill byte blocks.
  for (int i = 0; i < 9000; i++) {
    Item* item = arena->NewItem();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->LongFilename, nullptr);
    EXPECT_EQ(item->Fragments, nullptr);
    const std::wstring name = FormatText(L"file %d with a name long enough", i);
    item->LongFilename = item->ShortFilename = arena->CopyString(name.c_str());
    ASSERT_NE(item->LongFilename, nullptr);
    EXPECT_EQ(std::wstring(item->LongFilename), name);
    item->Fragments = arena->NewFragment();
    item->Fragments->Lcn = 100 + i;
    item->Fragments->NextVcn = 1;
    items.push_back(item);
  }
  EXPECT_EQ(arena->ItemCount(), 9000u);
  EXPECT_EQ(arena->ItemAt(4097), items[4097]);
  // A block larger than a quarter of a byte block gets one of its own.
  void* large = arena->Allocate(600000);
  ASSERT_NE(large, nullptr);
  EXPECT_TRUE(arena->Holds(large));
  EXPECT_TRUE(arena->Holds(static_cast<char*>(large) + 599999));
  EXPECT_EQ(arena->CopyString(nullptr), nullptr);
  for (Item* item : {items[0], items[4095], items[4096], items[8999]}) {
    EXPECT_TRUE(arena->Holds(item));
    EXPECT_TRUE(arena->Holds(item->LongFilename));
    EXPECT_TRUE(arena->Holds(item->Fragments));
  }
  Item* loose = MakeItem({{1, 1}}, L"loose");
  EXPECT_FALSE(arena->Holds(loose));
  EXPECT_FALSE(arena->Holds(loose->LongFilename));
  EXPECT_FALSE(arena->Holds(nullptr));
  FreeItem(loose);
  for (size_t i = 0; i < items.size(); i += 2) TreeInsert(&context.Data, items[i]);
  // Paths asked for, in the tree and out of it; a short path of its own.
  EXPECT_STREQ(ItemLongPath(&context.Data, items[0]), L"C:\\file 0 with a name long enough");
  ItemLongPath(&context.Data, items[1]);
  items[2]->ShortPath = DuplicateString(L"C:\\FILE0~1");
  ItemLongPath(&context.Data, items[2]);
  // A list of its own from malloc in place of the arena's.
  FreeFragments(items[4], arena);
  EXPECT_EQ(items[4]->Fragments, nullptr);
  items[4]->Fragments = static_cast<Fragment*>(calloc(1, sizeof(Fragment)));
  items[4]->Fragments->Next = static_cast<Fragment*>(calloc(1, sizeof(Fragment)));
  ItemArena::Discard(items[3]);
  EXPECT_TRUE(ItemArena::IsDiscarded(items[3]));
  EXPECT_FALSE(ItemArena::IsDiscarded(items[5]));
  DropLcnIndex(&context.Data);
  ReleaseItems(&context.Data);
  EXPECT_EQ(context.Data.Arena, nullptr);
  EXPECT_EQ(context.Data.ItemTree, nullptr);
  EXPECT_EQ(context.Data.TreeNodes, 0u);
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
