// Item paths over whole runs on real volumes: the offline scanners' items
// keep no path after the analysis, the path asked for is the one the names
// make (long and short), the masks still see both paths, and every item
// handed to a callback comes with its path.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/korvane_run.h"
#include "platform/linux/linux_platform.h"
#include "platform/offline/fat/fat_backend.h"
#include "platform/offline/ntfs/ntfs_backend.h"
#include "tests/support/fat_fixture.h"
#include "tests/support/ntfs_fixture.h"
#include "tests/support/test_support.h"

namespace {

// One item as the end of a run found it, and what asking for its paths gave.
struct Seen {
  bool UnbuiltAtEnd = false;  // LongPath and ShortPath both null before the first question
  std::wstring Long, Short;
  bool ShortSharesLong = false;  // ItemShortPath answered the very string of ItemLongPath
  bool Kept = false;             // the paths stayed in the item, asked again they are the same
  bool Exclude = false, SpaceHog = false;
};

// What a run showed through its callbacks (the user pointer of each).
struct Observed {
  std::map<std::wstring, Seen> Items;  // by long path
  int HandedOut = 0;                   // items handed to ReportMove and ReportMessage
  std::vector<std::wstring> Unnamed;   // what those callbacks got without a path, or wrong
};

void AtFinish(void* User, EngineContext* Data) {
  if (PhaseOf(*Data) != RunPhase::Finished) return;
  auto& observed = *static_cast<Observed*>(User);
  for (Item* item = TreeSmallest(Data->ItemTree); item != nullptr; item = TreeNext(item)) {
    Seen seen;
    seen.UnbuiltAtEnd = item->LongPath == nullptr && item->ShortPath == nullptr;
    const wchar_t* longPath = ItemLongPath(Data, item);
    const wchar_t* shortPath = ItemShortPath(Data, item);
    ASSERT_NE(longPath, nullptr);
    ASSERT_NE(shortPath, nullptr);
    seen.Long = longPath;
    seen.Short = shortPath;
    seen.ShortSharesLong = shortPath == longPath;
    seen.Kept = item->LongPath == longPath && item->ShortPath == shortPath &&
                ItemLongPath(Data, item) == longPath && ItemShortPath(Data, item) == shortPath;
    seen.Exclude = item->Exclude == 1;
    seen.SpaceHog = item->SpaceHog == 1;
    observed.Items[seen.Long] = seen;
  }
}

// An item handed out must carry the path its names make.
void CheckHandedOut(Observed& Observed, EngineContext* Data, Item* About) {
  Observed.HandedOut++;
  wchar_t* built = GetLongPath(Data, About);
  if (About->LongPath == nullptr || built == nullptr || std::wstring(About->LongPath) != built)
    Observed.Unnamed.push_back(About->LongFilename != nullptr ? About->LongFilename : L"?");
  free(built);
}

struct RunRecord {
  Observed Seen;
  EngineContext* Data = nullptr;  // while the run goes on
};

std::vector<VolumeResult> RunOn(Platform& System, const wchar_t* Drive, RunMode Mode, RunRecord& Into,
                                std::vector<std::wstring> Excludes = {},
                                std::vector<std::wstring> SpaceHogs = {}) {
  RunContext context;
  context.System = &System;
  EngineCallbacks& callbacks = context.Callbacks;
  callbacks.ShowStatus = [](void* User, EngineContext* Data) {
    static_cast<RunRecord*>(User)->Data = Data;
    AtFinish(&static_cast<RunRecord*>(User)->Seen, Data);
  };
  callbacks.ReportMove = [](void* User, Item* Moved, uint64_t, uint64_t, uint64_t, uint64_t) {
    auto& run = *static_cast<RunRecord*>(User);
    CheckHandedOut(run.Seen, run.Data, Moved);
  };
  callbacks.ReportMessage = [](void* User, int32_t, Item* About, const wchar_t*,
                               const FormatArg*, int32_t) {
    auto& run = *static_cast<RunRecord*>(User);
    if (About != nullptr) CheckHandedOut(run.Seen, run.Data, About);
  };
  callbacks.ShowStatusUser = callbacks.ReportMoveUser = callbacks.ReportMessageUser = &Into;
  RunSettings settings;
  settings.Path = Drive;
  settings.Mode = Mode;
  settings.Excludes = std::move(Excludes);
  settings.SpaceHogs = std::move(SpaceHogs);
  return RunVoldex(context, settings);
}

// A row of the path tables: the long and the short path of an item, and
// whether the short one is the long one's very string.
struct PathCase {
  const wchar_t* Long;
  const wchar_t* Short;
  bool Shared;
};

void ExpectPaths(const Observed& Observed, const std::vector<PathCase>& Cases) {
  for (const PathCase& c : Cases) {
    SCOPED_TRACE(Narrow(c.Long));
    auto found = Observed.Items.find(c.Long);
    ASSERT_NE(found, Observed.Items.end());
    const Seen& seen = found->second;
    EXPECT_TRUE(seen.UnbuiltAtEnd);
    EXPECT_EQ(seen.Short, c.Short);
    EXPECT_EQ(seen.ShortSharesLong, c.Shared);
    EXPECT_TRUE(seen.Kept);
  }
}

class ItemPathsFat : public ::testing::Test {
 protected:
  // A FAT16 volume with an 8.3 name only, long names at two levels, a
  // folder with an 8.3 name below a long one, and a lower-case 8.3 name.
  static void SetUpTestSuite() {
    s_dir = new ScratchDir;
    const std::string image = MakeFatImage(*s_dir, "paths.img", 16, 16384, 4);
    const std::string local = s_dir->File("content");
    WriteFile(local, PatternContent(1, 5000));
    const bool ok = !image.empty() && McopyIn(image, local, "/PLAIN.TXT") &&
                    Mmd(image, "/Long Folder") &&
                    McopyIn(image, local, "/Long Folder/Deep name.txt") &&
                    Mmd(image, "/Long Folder/SUB") && McopyIn(image, local, "/Long Folder/SUB/x.bin") &&
                    McopyIn(image, local, "/archive.zip");
    s_image = ok ? new std::string(image) : nullptr;
  }
  static void TearDownTestSuite() {
    delete s_image;
    s_image = nullptr;
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(s_image, nullptr) << "the FAT image could not be made";
    platform.AddBackend(std::make_unique<FatBackend>());
    wchar_t letter = 0;
    ASSERT_EQ(
        platform.Drives().Add(*s_image, SourceKind::ImageFile, DriveType::Fixed, L'F', letter),
        WinError::Success);
  }
  static ScratchDir* s_dir;
  static std::string* s_image;
  LinuxPlatform platform;
};

ScratchDir* ItemPathsFat::s_dir = nullptr;
std::string* ItemPathsFat::s_image = nullptr;

TEST_F(ItemPathsFat, TheAnalysisKeepsNoPathAndBuildsEachWhenAsked) {
  RunRecord run;
  const std::vector<VolumeResult> results = RunOn(platform, L"F:", RunMode::Analyze, run);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Outcome, VolumeOutcome::Processed);
  ExpectPaths(run.Seen, {
                            {L"F:\\PLAIN.TXT", L"F:\\PLAIN.TXT", true},  // no long name
                            {L"F:\\Long Folder", L"F:\\LONGFO~1", false},
                            {L"F:\\Long Folder\\Deep name.txt", L"F:\\LONGFO~1\\DEEPNA~1.TXT", false},
                            {L"F:\\Long Folder\\SUB", L"F:\\LONGFO~1\\SUB", false},
                            {L"F:\\Long Folder\\SUB\\x.bin", L"F:\\LONGFO~1\\SUB\\x.bin", false},
                            {L"F:\\archive.zip", L"F:\\archive.zip", true},
                        });
  for (const auto& [path, seen] : run.Seen.Items) EXPECT_TRUE(seen.UnbuiltAtEnd) << Narrow(path);
}

// The masks see the paths they saw when every item kept them: the long
// one, and the short one where it differs.
TEST_F(ItemPathsFat, MasksMatchTheLongAndTheShortPath) {
  RunRecord run;
  RunOn(platform, L"F:", RunMode::Analyze, run, {L"*\\LONGFO~1\\SUB\\*", L"?:\\PLAIN.*"},
        {L"DisableDefaults", L"*\\Deep name.txt", L"*.ZIP"});
  struct Flags {
    const wchar_t* Path;
    bool Exclude, SpaceHog;
  };
  const Flags expected[] = {
      {L"F:\\PLAIN.TXT", true, false},
      {L"F:\\Long Folder", false, false},
      {L"F:\\Long Folder\\Deep name.txt", false, true},  // its long path
      {L"F:\\Long Folder\\SUB", false, false},
      {L"F:\\Long Folder\\SUB\\x.bin", true, false},  // its short path
      {L"F:\\archive.zip", false, true},              // in either case
  };
  for (const Flags& e : expected) {
    SCOPED_TRACE(Narrow(e.Path));
    ASSERT_EQ(run.Seen.Items.count(e.Path), 1u);
    const Seen& seen = run.Seen.Items.at(e.Path);
    EXPECT_EQ(seen.Exclude, e.Exclude);
    EXPECT_EQ(seen.SpaceHog, e.SpaceHog);
    EXPECT_TRUE(seen.UnbuiltAtEnd);
  }
}

TEST(ItemPathsNtfs, TheAnalysisKeepsNoPathAndBuildsEachWhenAsked) {
  ScratchDir dir;
  const std::string image = MakeNtfsImage(dir, "paths.img", 16);
  ASSERT_FALSE(image.empty());
  const std::string local = dir.File("content");
  WriteFile(local, PatternContent(2, 9000));
  ASSERT_TRUE(NtfsTool(image, "mkdir /Docs") && NtfsTool(image, "mkdir '/Docs/Deep Folder'") &&
              NtfsTool(image, "put '/Docs/Deep Folder/notes.txt' " + ShellQuote(local)) &&
              NtfsTool(image, "put /top.bin " + ShellQuote(local)));
  LinuxPlatform platform;
  platform.AddBackend(std::make_unique<NtfsBackend>());
  wchar_t letter = 0;
  ASSERT_EQ(platform.Drives().Add(image, SourceKind::ImageFile, DriveType::Fixed, L'N', letter),
            WinError::Success);
  RunRecord run;
  RunOn(platform, L"N:", RunMode::Analyze, run, {L"*\\Deep Folder\\*"});
  ExpectPaths(run.Seen, {
                            {L"N:\\.", L"N:\\.", true},  // the root folder
                            {L"N:\\$MFT", L"N:\\$MFT", true},
                            {L"N:\\top.bin", L"N:\\top.bin", true},
                            {L"N:\\Docs\\Deep Folder\\notes.txt",
                             L"N:\\Docs\\Deep Folder\\notes.txt", true},
                        });
  for (const auto& [path, seen] : run.Seen.Items) EXPECT_TRUE(seen.UnbuiltAtEnd) << Narrow(path);
  EXPECT_TRUE(run.Seen.Items.at(L"N:\\Docs\\Deep Folder\\notes.txt").Exclude);
  EXPECT_FALSE(run.Seen.Items.at(L"N:\\top.bin").Exclude);
}

// The C form's callbacks take no user pointer.
RunRecord* g_cRun = nullptr;

// The moves and the messages about an item hand it out with its path, for
// a front end (the C++ callbacks) or a C caller (RunVoldex's callbacks) that
// reads Item::LongPath.
TEST(ItemPathsHandedOut, MovesAndMessagesCarryThePath) {
  for (const bool cCallbacks : {false, true}) {
    SCOPED_TRACE(cCallbacks ? "C callbacks" : "C++ callbacks");
    ScratchDir dir;
    const std::string image = MakeFragmentedFatImage(dir, 16);
    ASSERT_FALSE(image.empty());
    LinuxPlatform platform;
    platform.AddBackend(std::make_unique<FatBackend>());
    wchar_t letter = 0;
    ASSERT_EQ(platform.Drives().Add(image, SourceKind::ImageFile, DriveType::Fixed, L'F', letter),
              WinError::Success);
    RunRecord run;
    if (cCallbacks) {
      g_cRun = &run;
      RunVoldexOn(
          platform, L"F:", static_cast<int32_t>(RunMode::DefragmentOptimize), 100, 1.0, nullptr,
          nullptr, nullptr, nullptr, [](EngineContext* Data) { g_cRun->Data = Data; },
          [](Item* Moved, uint64_t, uint64_t, uint64_t, uint64_t) {
            CheckHandedOut(g_cRun->Seen, g_cRun->Data, Moved);
          },
          nullptr,
          [](int32_t, Item* About, const wchar_t*, const FormatArg*, int32_t) {
            if (About != nullptr) CheckHandedOut(g_cRun->Seen, g_cRun->Data, About);
          },
          nullptr, nullptr, nullptr);
      g_cRun = nullptr;
    } else {
      RunOn(platform, L"F:", RunMode::DefragmentOptimize, run);
    }
    EXPECT_GT(run.Seen.HandedOut, 10);
    EXPECT_EQ(run.Seen.Unnamed, std::vector<std::wstring>{});
  }
}

}  // namespace
