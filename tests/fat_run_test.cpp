// Whole runs of the engine over real FAT images through the Linux platform:
// analysis figures checked against the FAT and mtools, and every mode of the
// mode table checked for its promise, for file contents and for fsck.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "platform/linux/linux_platform.h"
#include "platform/offline/fat_backend.h"
#include "tests/fat_fixture.h"
#include "engine/scanners/directory_scanner.h"
#include "engine/scanners/fat_scanner.h"
#include "tests/test_support.h"

namespace {

// The figures and items of the last finished volume.
struct Finished {
  uint64_t TotalClusters = 0, FreeClusters = 0, GapCount = 0, BiggestGap = 0;
  uint64_t FileCount = 0, DirectoryCount = 0, FragmentedItemCount = 0, FragmentedClusters = 0;
  struct Seen {
    uint64_t Lcn;
    uint64_t Clusters;
    int Runs;
    bool Directory, Movable, SpaceHog;
    uint64_t Bytes;
  };
  std::map<std::wstring, Seen> Items;  // by long path
  uint64_t Zones[4] = {};
};
Finished g_finished;

void KeepFigures(EngineContext* data) {
  RecordShowStatus(data);
  if (data->Phase != 7) return;
  Finished f;
  f.TotalClusters = data->TotalClusters;
  f.FreeClusters = data->FreeClusters;
  f.GapCount = data->GapCount;
  f.BiggestGap = data->BiggestGap;
  f.FileCount = data->FileCount;
  f.DirectoryCount = data->DirectoryCount;
  f.FragmentedItemCount = data->FragmentedItemCount;
  f.FragmentedClusters = data->FragmentedClusters;
  for (int i = 0; i < 4; i++) f.Zones[i] = data->Zones[i];
  for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item))
    f.Items[item->LongPath] = {GetItemLcn(item),
                               item->Clusters,
                               FragmentCount(item),
                               item->Directory == 1,
                               item->Unmovable == 0 && item->Exclude == 0,
                               item->SpaceHog == 1,
                               item->Bytes};
  g_finished = f;
}

// The FAT's own view of free space, read from the image independently of
// the engine: free runs of data clusters (cluster 2 is LCN 0).
struct FreeRuns {
  uint64_t Clusters = 0, Count = 0, Biggest = 0;
};

FreeRuns ReadFreeRuns(const std::string& image, int bits) {
  std::vector<uint8_t> b = ReadWholeFile(image);
  auto u16 = [&](size_t at) { return static_cast<uint64_t>(b[at] | b[at + 1] << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  uint64_t bytesPerSector = u16(11), perCluster = b[13], reserved = u16(14), fats = b[16];
  uint64_t rootSectors = (u16(17) * 32 + bytesPerSector - 1) / bytesPerSector;
  uint64_t total = u16(19) != 0 ? u16(19) : u32(32);
  uint64_t fatSize = u16(22) != 0 ? u16(22) : u32(36);
  uint64_t clusters = (total - reserved - fats * fatSize - rootSectors) / perCluster;
  size_t fat = reserved * bytesPerSector;
  FreeRuns runs;
  uint64_t run = 0;
  for (uint64_t n = 2; n < clusters + 2; n++) {
    uint64_t entry = bits == 12 ? (u16(fat + n + n / 2) >> (n % 2 ? 4 : 0)) & 0xFFF
                     : bits == 16 ? u16(fat + 2 * n)
                                  : u32(fat + 4 * n) & 0x0FFFFFFF;
    if (entry == 0) {
      run++;
      continue;
    }
    if (run != 0) {
      runs.Count++;
      runs.Clusters += run;
      runs.Biggest = std::max(runs.Biggest, run);
    }
    run = 0;
  }
  if (run != 0) {
    runs.Count++;
    runs.Clusters += run;
    runs.Biggest = std::max(runs.Biggest, run);
  }
  return runs;
}

class FatRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.AddBackend(std::make_unique<FatBackend>());
    SetPlatform(&platform);
  }
  void TearDown() override { SetPlatform(nullptr); }
  void AddImage(const std::string& image) {
    wchar_t letter = 0;
    ASSERT_EQ(platform.Drives().Add(image, SourceKind::ImageFile, DriveType::Fixed, L'F', letter),
              WinError::Success);
    ASSERT_EQ(letter, L'F');
  }
  void Run(int32_t mode, int32_t* running = nullptr) {
    Recorded().Clear();
    RunVoldex(L"F:", mode, 100, 1.0, nullptr, nullptr, running, nullptr, KeepFigures, nullptr,
              nullptr, RecordReportMessage, RecordPaintClusters, RecordResetDisplay, nullptr);
  }
  ScratchDir dir;
  LinuxPlatform platform;
};

TEST_F(FatRunTest, AnalysisFiguresAgreeWithTheFat) {
  for (int bits : {12, 16, 32}) {
    SCOPED_TRACE("FAT" + std::to_string(bits));
    std::string image = MakeFragmentedFatImage(dir, bits);
    ASSERT_FALSE(image.empty());
    platform.Drives().Remove(L'F');
    AddImage(image);
    Run(0);
    EXPECT_EQ(Recorded().LevelOf(L"This is a FAT" + std::to_wstring(bits) + L" disk."), 0);
    FreeRuns free = ReadFreeRuns(image, bits);
    EXPECT_EQ(g_finished.FreeClusters, free.Clusters);
    EXPECT_EQ(g_finished.GapCount, free.Count);
    EXPECT_EQ(g_finished.BiggestGap, free.Biggest);
    // 200 fill files are left, BIG.BIN, the long-named file, 48 entries in
    // DIRA and DIRB; FILL, DIRA and DIRB are the directories.
    EXPECT_EQ(g_finished.FileCount, 200u + 2 + 48);
    EXPECT_EQ(g_finished.DirectoryCount, 3u);
    const auto& big = g_finished.Items.at(L"F:\\BIG.BIN");
    EXPECT_GT(big.Runs, 50);
    EXPECT_GE(g_finished.FragmentedItemCount, 3u);  // BIG.BIN, DIRA, DIRB
    EXPECT_GE(g_finished.FragmentedClusters, big.Clusters);
    // The full repaint paints every cluster once before the items.
    std::vector<std::wstring>& lines = Recorded().Lines;
    auto clear = std::find(lines.begin(), lines.end(), L"ResetDisplay <clear>");
    ASSERT_NE(clear, lines.end());
    uint64_t covered = 0;
    for (auto line = clear + 1; line != lines.end(); ++line) {
      unsigned long long first, end;
      int colour;
      if (swscanf(line->c_str(), L"Paint %llu %llu %d", &first, &end, &colour) != 3) break;
      if (first != covered) break;
      covered = end;
    }
    EXPECT_EQ(covered, g_finished.TotalClusters);
    EXPECT_TRUE(FsckClean(image));
  }
}

}  // namespace

namespace {

// Every file of the image, copied out with one mcopy, by relative path.
std::map<std::string, std::string> Contents(const ScratchDir& dir, const std::string& image,
                                            const std::string& name) {
  std::string out = dir.File(name);
  RunCommand("rm -rf " + ShellQuote(out) + " && mkdir -p " + ShellQuote(out) + " && mcopy -s -n -i " +
             ShellQuote(image) + " ::/ " + ShellQuote(out));
  std::string listing;
  RunCommand("cd " + ShellQuote(out) + " && find . -type f | sort", &listing);
  std::map<std::string, std::string> files;
  std::istringstream lines(listing);
  std::string path;
  while (std::getline(lines, path)) {
    std::vector<uint8_t> bytes = ReadWholeFile(out + "/" + path);
    files[path] = std::string(bytes.begin(), bytes.end());
  }
  return files;
}

int g_sortField = -1;
bool g_sorted = true;
int32_t* g_stopWord = nullptr;
int g_movesBeforeStop = -1;

// Checks at the end of a sort that each zone's movable items lie in order.
void CheckSortOrder(EngineContext* data) {
  KeepFigures(data);
  if (data->Phase != 7 || g_sortField < 0) return;
  Item* previous[3] = {nullptr, nullptr, nullptr};
  for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item)) {
    if (item->Unmovable == 1 || item->Exclude == 1 || item->Clusters == 0) continue;
    int zone = item->Directory == 1 ? 0 : (item->SpaceHog == 1 ? 2 : 1);
    if (previous[zone] != nullptr && CompareForSort(g_sortField, previous[zone], item) > 0)
      g_sorted = false;
    previous[zone] = item;
  }
}

void StopAfterMoves(Item*, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (g_movesBeforeStop >= 0 && g_movesBeforeStop-- == 0) StopVoldex(g_stopWord, -1);
}

struct ModeCase {
  int32_t Mode;
  const char* Name;
};
const ModeCase Modes[] = {{0, "analyze"},     {1, "defrag-only"},   {2, "defrag-optimize"},
                          {3, "defrag-optimize"}, {4, "forced-fill"}, {5, "move-to-end"},
                          {6, "sort-name"},   {7, "sort-size"},     {8, "sort-access"},
                          {9, "sort-change"}, {10, "sort-creation"}};

void CheckPromise(int32_t mode, const FreeRuns& free, uint64_t total) {
  bool fragmented = false;
  uint64_t lastEnd = 0;
  for (const auto& [path, item] : g_finished.Items) {
    if (item.Movable && item.Runs > 1) fragmented = true;
    lastEnd = std::max(lastEnd, item.Lcn + item.Clusters);
  }
  if (mode >= 1 && mode <= 3) {
    EXPECT_FALSE(fragmented) << "no movable item is fragmented";
  } else if (mode == 4) {
    EXPECT_EQ(free.Count, 1u) << "one gap, at the end";
  } else if (mode == 5) {
    EXPECT_EQ(lastEnd, total) << "data ends at the end of the volume";
  } else if (mode >= 6) {
    EXPECT_TRUE(g_sorted) << "each zone in sort order";
  }
}

class FatModeTest : public FatRunTest, public ::testing::WithParamInterface<int> {};

TEST_P(FatModeTest, EveryModeKeepsTheVolumeAndItsFilesAndKeepsItsPromise) {
  const int bits = GetParam();
  for (const ModeCase& c : Modes) {
    SCOPED_TRACE(std::string("FAT") + std::to_string(bits) + " mode " + std::to_string(c.Mode) +
                 " " + c.Name);
    std::string image = MakeFragmentedFatImage(dir, bits);
    ASSERT_FALSE(image.empty());
    auto before = Contents(dir, image, "before");
    ASSERT_EQ(before.size(), 250u);
    platform.Drives().Remove(L'F');
    AddImage(image);
    g_sortField = c.Mode >= 6 ? c.Mode - 6 : -1;
    g_sorted = true;
    Recorded().Clear();
    RunVoldex(L"F:", c.Mode, 100, 1.0, nullptr, nullptr, nullptr, nullptr, CheckSortOrder,
              nullptr, nullptr, RecordReportMessage, nullptr, nullptr, nullptr);
    EXPECT_TRUE(FsckClean(image));
    EXPECT_EQ(Contents(dir, image, "after"), before);
    CheckPromise(c.Mode, ReadFreeRuns(image, bits), g_finished.TotalClusters);
    std::remove(image.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(FatTypes, FatModeTest, ::testing::Values(12, 16, 32));

TEST_F(FatRunTest, AStopInTheMiddleOfEveryModeLeavesAConsistentVolume) {
  for (const ModeCase& c : Modes) {
    if (c.Mode == 0) continue;
    SCOPED_TRACE(std::string("mode ") + std::to_string(c.Mode));
    std::string image = MakeFragmentedFatImage(dir, 16);
    ASSERT_FALSE(image.empty());
    auto before = Contents(dir, image, "before");
    platform.Drives().Remove(L'F');
    AddImage(image);
    int32_t running = 0;
    g_stopWord = &running;
    g_movesBeforeStop = 3;
    RunVoldex(L"F:", c.Mode, 100, 1.0, nullptr, nullptr, &running, nullptr, KeepFigures,
              StopAfterMoves, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_movesBeforeStop = -1;
    EXPECT_EQ(running, RunStateStopped);
    EXPECT_TRUE(FsckClean(image));
    EXPECT_EQ(Contents(dir, image, "after"), before);
    std::remove(image.c_str());
  }
}

}  // namespace

namespace {

// A loop device attached to an image for the life of the guard.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image) {
    std::string output;
    if (RunCommand("losetup -f --show " + ShellQuote(image), &output) == 0) {
      while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
      m_device = output;
    }
  }
  ~LoopDevice() {
    if (!m_device.empty()) RunCommand("losetup -d " + ShellQuote(m_device));
  }
  const std::string& Device() const { return m_device; }

 private:
  std::string m_device;
};

TEST_F(FatRunTest, ALoopDeviceIsAnalysedAndRefusedWhileHeldByAnother) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for losetup";
  std::string image = MakeFragmentedFatImage(dir, 16);
  ASSERT_FALSE(image.empty());
  LoopDevice loop(image);
  if (loop.Device().empty()) GTEST_SKIP() << "no loop device available";
  wchar_t letter = 0;
  ASSERT_EQ(platform.Drives().Add(loop.Device(), SourceKind::BlockDevice, DriveType::Fixed, L'L',
                                  letter),
            WinError::Success);
  Recorded().Clear();
  RunVoldex(L"L:", 0, 100, 1.0, nullptr, nullptr, nullptr, nullptr, KeepFigures, nullptr,
            nullptr, RecordReportMessage, nullptr, nullptr, nullptr);
  EXPECT_EQ(g_finished.FileCount, 250u);
  EXPECT_GT(g_finished.Items.at(L"L:\\BIG.BIN").Runs, 50);

  // Held open exclusively by someone else: read-only, so a defragmentation
  // moves nothing and the volume stays byte for byte the same.
  int holder = open(loop.Device().c_str(), O_RDONLY | O_EXCL);
  ASSERT_GE(holder, 0);
  std::vector<uint8_t> bytes = ReadWholeFile(image);
  uint32_t flags = 0;
  EXPECT_EQ(platform.GetVolumeInformation(platform.Drives().FindByLetter(L'L')->DeviceName, flags),
            WinError::Success);
  EXPECT_NE(flags & FileReadOnlyVolume, 0u);
  RunVoldex(L"L:", 1, 100, 1.0, nullptr, nullptr, nullptr, nullptr, KeepFigures, nullptr, nullptr,
            RecordReportMessage, nullptr, nullptr, nullptr);
  close(holder);
  EXPECT_EQ(ReadWholeFile(image), bytes);
  EXPECT_TRUE(Recorded().HasMessage(L"[19] The media is write protected."));
}

}  // namespace

namespace {

// Extents of every item by path, as a scanner left them in a tree.
std::map<std::wstring, std::vector<std::pair<uint64_t, uint64_t>>> ExtentsByPath(
    EngineContext& data) {
  std::map<std::wstring, std::vector<std::pair<uint64_t, uint64_t>>> extents;
  for (Item* item = TreeSmallest(data.ItemTree); item != nullptr; item = TreeNext(item)) {
    wchar_t* path = item->LongPath != nullptr ? nullptr : GetLongPath(&data, item);
    std::wstring key = item->LongPath != nullptr ? item->LongPath : path;
    free(path);
    for (wchar_t& c : key) c = towlower(c);
    for (Fragment* f = item->Fragments; f != nullptr; f = f->Next)
      extents[key].push_back({f->Lcn, f->NextVcn});
  }
  return extents;
}

TEST_F(FatRunTest, TheDirectoryWalkFindsWhatTheFatScannerFinds) {
  std::string image = MakeFragmentedFatImage(dir, 16);
  ASSERT_FALSE(image.empty());
  AddImage(image);
  std::wstring device = platform.Drives().FindByLetter(L'F')->DeviceName;
  std::unique_ptr<PlatformFile> volume;
  ASSERT_EQ(platform.OpenVolume(device.substr(0, device.size() - 1), volume), WinError::Success);
  TestContext byFat, byWalk;
  for (TestContext* context : {&byFat, &byWalk}) {
    context->Data.VolumeHandle = volume.get();
    context->Data.MountPoint = DuplicateString(L"F:");
  }
  ASSERT_EQ(ScanFatVolume(&byFat.Data), 1);
  WalkDirectory(&byWalk.Data, L"F:\\*", nullptr);
  auto expected = ExtentsByPath(byFat.Data);
  EXPECT_EQ(expected.size(), 253u);
  EXPECT_EQ(ExtentsByPath(byWalk.Data), expected);
  byFat.Data.VolumeHandle = byWalk.Data.VolumeHandle = nullptr;
}

}  // namespace
