// The analysis over scripted volumes: the directory walk, the masks and
// thresholds that flag items, and the zone calculation.
#include <gtest/gtest.h>

#include <map>

#include "engine/scanners/directory_scanner.h"
#include "tests/support/scripted_platform.h"
#include "tests/support/test_support.h"

namespace {

// What the tree held when the volume was finished.
struct Seen {
  bool Directory, Exclude, SpaceHog, Unmovable;
  uint64_t Clusters;
};
std::map<std::wstring, Seen> g_items;
uint64_t g_zones[4];
std::vector<std::wstring> g_analyzed;  // LongPath of each ReportAnalyze item, in order
std::vector<std::wstring> g_kept;      // LongPath of each item as it enters the tree

void RecordKept(int32_t level, Item* item, const wchar_t* format, const FormatArg* args,
                int32_t count) {
  RecordReportMessage(level, item, format, args, count);
  if (item != nullptr && std::wstring(format) == L"%I64d clusters at %I64d, %I64d bytes")
    g_kept.push_back(item->LongPath);
}

void InspectAtFinish(EngineContext* data) {
  RecordShowStatus(data);
  if (data->Phase != 7) return;
  g_items.clear();
  for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item))
    g_items[item->LongPath] = {item->Directory == 1, item->Exclude == 1, item->SpaceHog == 1,
                               item->Unmovable == 1, item->Clusters};
  for (int i = 0; i < 4; i++) g_zones[i] = data->Zones[i];
}

void RecordAnalyzed(EngineContext* data, Item* item) {
  RecordReportAnalyze(data, item);
  if (item != nullptr) g_analyzed.push_back(item->LongPath);
}

constexpr uint64_t Day = 864000000000;  // 100 ns units

class AnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorded().Clear();
    g_items.clear();
    g_analyzed.clear();
    g_kept.clear();
    volume = &platform.AddVolume(ScriptedVolume{});
    volume->TotalClusters = 10000;
  }
  void TearDown() override { EXPECT_EQ(platform.OpenHandles(), 0); }
  // Adds a file or folder with one extent per {Lcn, length}.
  ScriptedFile& Add(const std::wstring& path, std::vector<TestExtent> extents, uint64_t bytes = 0,
                    uint32_t attributes = FileAttribute::Archive) {
    ScriptedFile file;
    file.Path = path;
    file.Attributes = attributes;
    uint64_t vcn = 0;
    for (const TestExtent& extent : extents) file.Extents.push_back({vcn += extent.Length, extent.Lcn});
    file.Bytes = bytes != 0 ? bytes : vcn * 4096;
    file.Times = {platform.FileTime - Day, platform.FileTime - Day, platform.FileTime - Day};
    volume->Files.push_back(file);
    return volume->Files.back();
  }
  void Run(const wchar_t* path = L"C:", double freeSpace = 1.0, wchar_t** excludes = nullptr,
           wchar_t** spaceHogs = nullptr) {
    RunVoldexOn(platform, path, 0, 100, freeSpace, excludes, spaceHogs, nullptr, nullptr,
                InspectAtFinish, nullptr, RecordAnalyzed, RecordKept, RecordPaintClusters,
                RecordResetDisplay, nullptr);
  }
  int ZoneMessages() const {
    int count = 0;
    for (const auto& message : Recorded().Messages)
      count += message.second.starts_with(L"Zone calculation, iteration ");
    return count;
  }
  ScriptedPlatform platform;
  ScriptedVolume* volume = nullptr;
};

TEST_F(AnalysisTest, WalksTheTreeAndKeepsItemsWithClusters) {
  Add(L"C:\\Dir", {{10, 1}}, 0, FileAttribute::Directory);
  Add(L"C:\\Dir\\a.txt", {{20, 3}, {40, 2}});
  Add(L"C:\\Dir\\Sub", {}, 0, FileAttribute::Directory);  // no clusters of its own
  Add(L"C:\\Dir\\Sub\\deep.bin", {{60, 4}});
  Add(L"C:\\empty.txt", {}, 0);
  Add(L"C:\\..dots", {{70, 1}});
  Add(L"C:\\Link", {{80, 1}}, 0, FileAttribute::Directory | FileAttribute::ReparsePoint);
  Add(L"C:\\Link\\hidden.txt", {{90, 1}});
  Add(L"C:\\locked.sys", {{95, 1}}).OpenError = WinError::SharingViolation;
  Run();
  EXPECT_TRUE(Recorded().HasMessage(L"This is not a FAT or NTFS disk, using the slow scanner."));
  std::vector<std::wstring> kept;
  for (const auto& [path, seen] : g_items) kept.push_back(path);
  // Paths start with the walk's mask, c:\* for the whole of C:.
  EXPECT_EQ(kept, (std::vector<std::wstring>{L"c:\\..dots", L"c:\\Dir", L"c:\\Dir\\Sub\\deep.bin",
                                             L"c:\\Dir\\a.txt"}));
  // Every item found is reported as it is found; a directory enters the tree
  // after its contents.
  EXPECT_EQ(g_analyzed, (std::vector<std::wstring>{L"c:\\Dir", L"c:\\Dir\\a.txt", L"c:\\Dir\\Sub",
                                                   L"c:\\Dir\\Sub\\deep.bin", L"c:\\empty.txt",
                                                   L"c:\\..dots"}));
  EXPECT_EQ(g_kept, (std::vector<std::wstring>{L"c:\\Dir\\a.txt", L"c:\\Dir\\Sub\\deep.bin",
                                               L"c:\\Dir", L"c:\\..dots"}));
  EXPECT_EQ(Recorded().LevelOf(L"Analyzing: c:\\Dir\\Sub\\*"), 3);
}

TEST_F(AnalysisTest, TheAnalysisCallsBackInOrder) {
  Add(L"C:\\a.txt", {{20, 3}});
  Run();
  std::vector<std::wstring> calls;
  for (const std::wstring& line : Recorded().Lines)
    if (line.starts_with(L"ReportAnalyze") || line.starts_with(L"ShowStatus") ||
        line == L"Paint 0 0 0")
      calls.push_back(line);
  EXPECT_EQ(calls, (std::vector<std::wstring>{L"ShowStatus 1 -1", L"ReportAnalyze 1 1",
                                              L"Paint 0 0 0", L"ReportAnalyze 0 0", L"Paint 0 0 0",
                                              L"ReportAnalyze 1 0", L"ShowStatus 7 -1"}));
}

TEST_F(AnalysisTest, NamesAndAliases) {
  // Scripted aliases: none, one that differs, one equal but for case.
  Add(L"C:\\Long file name.txt", {{20, 1}}).ShortName = L"LONGFI~1.TXT";
  Add(L"C:\\readme.txt", {{30, 1}}).ShortName = L"README.TXT";
  Add(L"C:\\plain", {{40, 1}});
  struct Capture {
    static void At(EngineContext* data) {
      if (data->Phase != 7) return;
      for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item)) {
        std::wstring shared = item->ShortFilename == item->LongFilename ? L"=" : L"";
        Names().push_back({item->LongFilename, shared + item->ShortFilename + L"|" +
                                                   (item->ShortPath == item->LongPath ? L"=" : L"") +
                                                   item->ShortPath});
      }
    }
    static std::vector<std::pair<std::wstring, std::wstring>>& Names() {
      static std::vector<std::pair<std::wstring, std::wstring>> names;
      return names;
    }
  };
  Capture::Names().clear();
  RunVoldexOn(platform, L"C:", 0, 100, 1.0, nullptr, nullptr, nullptr, nullptr, Capture::At,
              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(Capture::Names(),
            (std::vector<std::pair<std::wstring, std::wstring>>{
                {L"Long file name.txt", L"LONGFI~1.TXT|c:\\LONGFI~1.TXT"},
                {L"readme.txt", L"=readme.txt|=c:\\readme.txt"},
                {L"plain", L"|c:\\"}}));
}

TEST_F(AnalysisTest, SpaceHogsBySizeAgeAndMask) {
  Add(L"C:\\exact.bin", {{100, 1}}, 52428800);
  Add(L"C:\\over.bin", {{200, 1}}, 52428801);
  Add(L"C:\\never-read.txt", {{300, 1}}).Times.LastAccessTime = 0;
  Add(L"C:\\old.txt", {{400, 1}}).Times.LastAccessTime = platform.FileTime - 31 * Day;
  Add(L"C:\\recent.txt", {{500, 1}}).Times.LastAccessTime = platform.FileTime - 29 * Day;
  Add(L"C:\\archive.zip", {{600, 1}});
  Add(L"C:\\Big.zip", {{700, 1}}, 99999999999, FileAttribute::Directory).Times.LastAccessTime = 0;
  Run();
  std::map<std::wstring, bool> expected = {
      {L"c:\\exact.bin", false},     {L"c:\\over.bin", true},    {L"c:\\never-read.txt", true},
      {L"c:\\old.txt", true},        {L"c:\\recent.txt", false}, {L"c:\\archive.zip", true},
      {L"c:\\Big.zip", false},  // a directory never is one
  };
  for (const auto& [path, hog] : expected) EXPECT_EQ(g_items.at(path).SpaceHog, hog) << path;

  // With the system not keeping access times, age no longer counts.
  platform.LastAccessRegistryValue = 1;
  Run();
  EXPECT_FALSE(g_items.at(L"c:\\never-read.txt").SpaceHog);
  EXPECT_TRUE(g_items.at(L"c:\\over.bin").SpaceHog);

  // Without the defaults only the caller's masks count.
  StringList masks({L"DisableDefaults", L"*.txt"});
  Run(L"C:", 1.0, nullptr, masks.get());
  EXPECT_FALSE(g_items.at(L"c:\\over.bin").SpaceHog);
  EXPECT_FALSE(g_items.at(L"c:\\archive.zip").SpaceHog);
  EXPECT_TRUE(g_items.at(L"c:\\recent.txt").SpaceHog);
}

TEST_F(AnalysisTest, IncludeExcludeLogAndBootManagerRules) {
  // Items already in the tree (as the FAT or NTFS scanner leaves them) are
  // flagged by the analysis; the directory walk of c:\dir\* adds nothing.
  TestContext context;
  context.Data.System = &platform;
  context.Data.MountPoint = DuplicateString(L"C:");
  context.Data.InputMask = DuplicateString(L"c:\\dir\\*");
  StringList excludes({L"*.tmp", L"*\\bootwiz\\*"});
  context.Data.Excludes = excludes.get();
  context.Data.UseDefaultSpaceHogs = 0;
  std::unique_ptr<PlatformFile> handle;
  ASSERT_EQ(platform.OpenVolume(volume->DeviceName.substr(0, 48), handle), WinError::Success);
  context.Data.VolumeHandle = handle.get();
  struct Case {
    const wchar_t* Path;
    const wchar_t* Name;
    bool Exclude, Unmovable;
  };
  const Case cases[] = {
      {L"C:\\Dir", L"Dir", true, false},  // the folder itself lies outside c:\dir\*
      {L"C:\\Dir\\in.txt", L"in.txt", false, false},
      {L"C:\\out.txt", L"out.txt", true, false},
      {L"C:\\Dir\\Logs\\VOLDEX.LOG", L"VOLDEX.LOG", true, false},
      {L"C:\\Dir\\VoldexCmd.Log", L"VoldexCmd.Log", true, false},
      {L"C:\\Dir\\skip.tmp", L"skip.tmp", true, false},
      {L"C:\\Dir\\BOOTWIZ", L"BOOTWIZ", false, false},
      {L"C:\\Dir\\BOOTWIZ\\x.bin", L"x.bin", true, true},  // excluded and unmovable
      {L"C:\\bootwiz.sys", L"bootwiz.sys", true, true},
      {L"C:\\Dir\\$BadClus", L"$BadClus", false, true},
  };
  std::vector<Item*> items;
  uint64_t lcn = 10;
  for (const Case& c : cases) {
    Item* item = MakeItem({{lcn += 10, 2}}, c.Name);
    item->LongPath = DuplicateString(c.Path);
    TreeInsert(&context.Data, item);
    items.push_back(item);
  }
  AnalyzeVolume(&context.Data);
  context.Data.VolumeHandle = nullptr;
  for (size_t i = 0; i < items.size(); i++) {
    EXPECT_EQ(items[i]->Exclude == 1, cases[i].Exclude) << cases[i].Path;
    EXPECT_EQ(items[i]->Unmovable == 1, cases[i].Unmovable) << cases[i].Path;
  }
  // Excluded items are repainted in the unmovable colour.
  EXPECT_NE(std::find(Recorded().Lines.begin(), Recorded().Lines.end(), L"Paint 40 42 3"),
            Recorded().Lines.end());
}

// The analysis asks a mask only when a character of the path at the mask's
// probe (its literal end's last character, or a literal of its head) lets
// it match. Whatever the probe passes over, every mask must answer as
// MatchMask does: the default space hogs and masks whose probes fall on a
// '?', on a path too short to hold them, on either path, in either case.
TEST_F(AnalysisTest, MasksFlagAsMatchMaskDoesWhateverTheirProbes) {
  std::vector<const wchar_t*> hogs;
  for (size_t i = 0; DefaultSpaceHogs[i] != nullptr; i++) hogs.push_back(DefaultSpaceHogs[i]);
  for (const wchar_t* mask : {L"*\\keep?.dat", L"?:\\a?c\\*", L"c:\\Z*", L"notes*",
                              L"*.", L"?:\\D*\\*.TXT", L"C:\\*\\x?"})
    hogs.push_back(mask);
  hogs.push_back(nullptr);
  const wchar_t* excludeMasks[] = {L"?:\\Temp\\*", L"*.tmp", L"?:\\PROGRA~1\\*", nullptr};
  struct Case {
    const wchar_t* LongPath;
    const wchar_t* ShortPath;  // null: the long one
  };
  const Case cases[] = {
      {L"C:\\WINDOWS\\Fonts\\arial.ttf", nullptr},
      {L"c:\\windows\\fonts\\arial.ttf", nullptr},
      {L"C:\\windows.old\\x", nullptr},
      {L"C:\\WINDOWS", nullptr},
      {L"C:\\$RECYCLE.BIN\\S-1\\file", nullptr},
      {L"C:\\Music\\song.MP3", nullptr},
      {L"C:\\a.Z", nullptr},
      {L"C:\\abc\\d", nullptr},
      {L"C:\\aXc\\d", nullptr},
      {L"C:\\ab", nullptr},
      {L"C:", nullptr},
      {L"C:\\zeta", nullptr},
      {L"C:\\Dir\\keep1.dat", nullptr},
      {L"C:\\Dir\\keep.dat", nullptr},
      {L"C:\\Dir\\read me.txt", nullptr},
      {L"C:\\Dir\\x1", nullptr},
      {L"C:\\Program Files\\app.exe", L"C:\\PROGRA~1\\app.exe"},
      {L"C:\\Temp\\a.bin", nullptr},
      {L"C:\\Dir\\b.TMP", nullptr},
      {L"C:\\Long Folder\\archive.zip", L"C:\\LONGFO~1\\ARCHIVE.ZIP"},
      {L"C:\\Some Name\\x", L"C:\\SOMENA~1\\notes.7z"},
      // A mask without a probe is tried on paths as short as it can match
      // (both stars empty), and not on one a character shorter.
      {L"C:\\x\\Installshield Installation Information\\a", nullptr},
      {L"C:\\\\Installshield Installation Information\\", nullptr},
      {L"C:\\Installshield Installation Information\\", nullptr},
  };
  TestContext context;
  context.Data.System = &platform;
  context.Data.MountPoint = DuplicateString(L"C:");
  context.Data.InputMask = DuplicateString(L"*");
  context.Data.Excludes = const_cast<wchar_t**>(excludeMasks);
  context.Data.SpaceHogs = const_cast<wchar_t**>(hogs.data());
  context.Data.UseDefaultSpaceHogs = 0;
  std::unique_ptr<PlatformFile> handle;
  ASSERT_EQ(platform.OpenVolume(volume->DeviceName.substr(0, 48), handle), WinError::Success);
  context.Data.VolumeHandle = handle.get();
  std::vector<Item*> items;
  uint64_t lcn = 10;
  for (const Case& c : cases) {
    Item* item = MakeItem({{lcn += 10, 2}}, L"name");
    item->LongPath = DuplicateString(c.LongPath);
    if (c.ShortPath != nullptr) item->ShortPath = DuplicateString(c.ShortPath);
    TreeInsert(&context.Data, item);
    items.push_back(item);
  }
  AnalyzeVolume(&context.Data);
  context.Data.VolumeHandle = nullptr;
  context.Data.Excludes = nullptr;
  context.Data.SpaceHogs = nullptr;
  auto anyMatches = [](const Case& c, const wchar_t* const* masks) {
    for (size_t i = 0; masks[i] != nullptr; i++)
      if (MatchMask(c.LongPath, masks[i]) == 1 ||
          (c.ShortPath != nullptr && MatchMask(c.ShortPath, masks[i]) == 1))
        return true;
    return false;
  };
  int hogCount = 0;
  for (size_t i = 0; i < items.size(); i++) {
    const bool excluded = anyMatches(cases[i], excludeMasks);
    EXPECT_EQ(items[i]->Exclude == 1, excluded) << cases[i].LongPath;
    const bool hog = !excluded && anyMatches(cases[i], hogs.data());
    EXPECT_EQ(items[i]->SpaceHog == 1, hog) << cases[i].LongPath;
    hogCount += hog;
  }
  // The table holds both answers for the masks to give.
  EXPECT_GT(hogCount, 8);
  EXPECT_LT(hogCount, static_cast<int>(items.size()) - 3);
}

// Paths built during the analysis from the parent links: an item's path is
// its parent's with its name added, so a folder's path is kept from item to
// item. The masks must see every item's whole path, long and short, as
// BuildItemPath writes it, whatever folder came before, for aliases on the
// way up, and for chains deeper than the kept parents go.
TEST_F(AnalysisTest, PathsFromAKeptParentFolderMatchAsWholePathsDo) {
  const wchar_t* excludeMasks[] = {L"?:\\Docs\\Sub\\*.txt", L"?:\\DOCUME~1\\*\\c*",
                                   L"*\\d1100\\leaf", L"?:\\Other\\F1?0\\x.txt", nullptr};
  TestContext context;
  context.Data.System = &platform;
  context.Data.MountPoint = DuplicateString(L"C:");
  context.Data.InputMask = DuplicateString(L"*");
  context.Data.Excludes = const_cast<wchar_t**>(excludeMasks);
  context.Data.UseDefaultSpaceHogs = 0;
  std::unique_ptr<PlatformFile> handle;
  ASSERT_EQ(platform.OpenVolume(volume->DeviceName.substr(0, 48), handle), WinError::Success);
  context.Data.VolumeHandle = handle.get();
  std::vector<Item*> items;
  uint64_t lcn = 10;
  auto add = [&](const wchar_t* name, Item* parent, const wchar_t* shortName = nullptr) {
    Item* item = MakeItem({{lcn += 10, 1}}, name);
    item->ShortFilename = shortName != nullptr ? DuplicateString(shortName) : item->LongFilename;
    item->ParentDirectory = parent;
    TreeInsert(&context.Data, item);
    items.push_back(item);
    return item;
  };
  Item* docs = add(L"Docs", nullptr, L"DOCUME~1");
  Item* sub = add(L"Sub", docs);
  Item* other = add(L"Other", nullptr);
  // Folders alternate from item to item, in LCN order as the walk meets them.
  for (const wchar_t* name : {L"a.txt", L"b.txt", L"c.bin"}) {
    add(name, sub);
    add(name, other);
    add(name, docs);
  }
  // More folders than the analysis keeps paths of, each with a file.
  std::vector<Item*> folders;
  for (int i = 0; i < 200; i++) folders.push_back(add(FormatText(L"F%d", i).c_str(), other));
  for (Item* folder : folders) add(L"x.txt", folder);
  Item* deep = other;
  for (int level = 0; level < 1100; level++)
    deep = add(FormatText(L"d%d", level + 1).c_str(), deep);
  add(L"leaf", deep);
  add(L"b2", deep);
  AnalyzeVolume(&context.Data);
  context.Data.VolumeHandle = nullptr;
  context.Data.Excludes = nullptr;
  int excludedCount = 0;
  for (Item* item : items) {
    std::wstring longPath;
    std::wstring shortPath;
    ASSERT_TRUE(BuildItemPath(&context.Data, item, true, longPath));
    ASSERT_TRUE(BuildItemPath(&context.Data, item, false, shortPath));
    bool excluded = false;
    for (size_t i = 0; excludeMasks[i] != nullptr; i++)
      excluded = excluded || MatchMask(longPath.c_str(), excludeMasks[i]) == 1 ||
                 MatchMask(shortPath.c_str(), excludeMasks[i]) == 1;
    EXPECT_EQ(item->Exclude == 1, excluded) << longPath;
    excludedCount += excluded;
  }
  // Sub's two text files, its c.bin by Docs' alias only, the deep leaf, and
  // the files of F100, F110, ... F190.
  EXPECT_EQ(excludedCount, 14);
}

TEST_F(AnalysisTest, ZonesOfAnEmptyVolume) {
  Run(L"C:", 1.0);
  EXPECT_EQ(std::vector<uint64_t>(g_zones, g_zones + 4), (std::vector<uint64_t>{0, 100, 200, 200}));
  EXPECT_EQ(ZoneMessages(), 1);
}

TEST_F(AnalysisTest, ZonesCountMovableAndUnmovableData) {
  Add(L"C:\\Dir", {{5000, 10}}, 0, FileAttribute::Directory);
  Add(L"C:\\file.txt", {{6000, 300}});
  Add(L"C:\\big.iso", {{7000, 500}}, 60000000);
  Add(L"C:\\voldex.log", {{50, 40}});  // excluded, lies in zone 0
  Run(L"C:", 1.0);
  // Reserve 100; zone 0: 10 movable + 40 unmovable; zone 1: 300; zone 2: 500.
  EXPECT_EQ(std::vector<uint64_t>(g_zones, g_zones + 4),
            (std::vector<uint64_t>{0, 150, 550, 1050}));
}

TEST_F(AnalysisTest, ZoneCalculationStopsAfterTenIterations) {
  // Each iteration moves the end of zone 1 past one more unmovable cluster.
  Add(L"C:\\movable.txt", {{5000, 100}});
  for (uint64_t lcn = 99; lcn < 130; lcn++)
    Add(L"C:\\fixed" + std::to_wstring(lcn) + L".log", {{lcn, 1}});
  StringList excludes({L"*.log"});
  Run(L"C:", 0.0, excludes.get());
  EXPECT_EQ(ZoneMessages(), 10);
  EXPECT_EQ(Recorded().LevelOf(L"Zone calculation, iteration 10: 0 - 0 - 109 - 109"), 4);
}

TEST_F(AnalysisTest, AStopDuringTheWalkEndsEveryLevel) {
  Add(L"C:\\A", {{10, 1}}, 0, FileAttribute::Directory);
  Add(L"C:\\A\\B", {{11, 1}}, 0, FileAttribute::Directory);
  for (int i = 0; i < 5; i++) Add(L"C:\\A\\B\\f" + std::to_wstring(i), {{20u + i, 1}});
  Add(L"C:\\z.txt", {{40, 1}});
  struct Stopper {
    static void At(EngineContext* data, Item* item) {
      if (item != nullptr && std::wstring(item->LongPath) == L"c:\\A\\B\\f1")
        StopVoldex(data->Running, -1);
      RecordAnalyzed(data, item);
    }
  };
  RunVoldexOn(platform, L"C:", 0, 100, 1.0, nullptr, nullptr, nullptr, nullptr, InspectAtFinish,
              nullptr, Stopper::At, nullptr, nullptr, nullptr, nullptr);
  // The stop came during the walk: the analysis ends and the volume is
  // finished.
  EXPECT_EQ(g_analyzed, (std::vector<std::wstring>{L"c:\\A", L"c:\\A\\B", L"c:\\A\\B\\f0",
                                                   L"c:\\A\\B\\f1"}));
  EXPECT_EQ(Recorded().Statuses.back(), (std::pair<int32_t, int32_t>{7, -1}));
}

TEST_F(AnalysisTest, AnEmptyFolderGivesOneAnalyzingLine) {
  Add(L"C:\\Empty", {{10, 1}}, 0, FileAttribute::Directory);
  TestContext context;
  context.Data.System = &platform;
  context.Data.MountPoint = DuplicateString(L"C:");
  WalkDirectory(&context.Data, L"C:\\Empty\\*", nullptr);
  EXPECT_EQ(context.Data.ItemTree, nullptr);
  int analyzing = 0;
  for (const auto& message : Recorded().Messages)
    analyzing += message.second.starts_with(L"Analyzing: ");
  EXPECT_EQ(analyzing, 1);
}

}  // namespace
