// Whole runs of the engine over real FAT images through the Linux platform:
// analysis figures checked against the FAT and mtools, and every mode of the
// mode table checked for its promise, for file contents and for fsck.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "engine/scanners/directory_scanner.h"
#include "engine/scanners/fat_scanner.h"
#include "platform/linux/linux_platform.h"
#include "platform/offline/fat/fat_backend.h"
#include "tests/support/fat_fixture.h"
#include "tests/support/run_checks.h"
#include "tests/support/test_support.h"

namespace {

// The FAT's own view of free space, read from the image independently of
// the engine: free runs of data clusters (cluster 2 is LCN 0).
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
  std::vector<uint8_t> used((clusters + 7) / 8);
  for (uint64_t n = 2; n < clusters + 2; n++) {
    uint64_t entry = bits == 12 ? (u16(fat + n + n / 2) >> (n % 2 ? 4 : 0)) & 0xFFF
                     : bits == 16 ? u16(fat + 2 * n)
                                  : u32(fat + 4 * n) & 0x0FFFFFFF;
    if (entry != 0) used[(n - 2) / 8] |= static_cast<uint8_t>(1 << ((n - 2) % 8));
  }
  return CountFreeRuns(used, clusters);
}

class FatRunTest : public ::testing::Test {
 protected:
  void SetUp() override { platform.AddBackend(std::make_unique<FatBackend>()); }
  void AddImage(const std::string& image) {
    wchar_t letter = 0;
    ASSERT_EQ(platform.Drives().Add(image, SourceKind::ImageFile, DriveType::Fixed, L'F', letter),
              WinError::Success);
    ASSERT_EQ(letter, L'F');
  }
  void Run(int32_t mode, int32_t* running = nullptr) {
    Recorded().Clear();
    RunVoldexOn(platform, L"F:", mode, 100, 1.0, nullptr, nullptr, running, nullptr, KeepFigures,
                nullptr, nullptr, RecordReportMessage, RecordPaintClusters, RecordResetDisplay,
                nullptr);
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
    EXPECT_EQ(LastRun().FreeClusters, free.Clusters);
    EXPECT_EQ(LastRun().GapCount, free.Count);
    EXPECT_EQ(LastRun().BiggestGap, free.Biggest);
    // 200 fill files are left, BIG.BIN, the long-named file, 48 entries in
    // DIRA and DIRB; FILL, DIRA and DIRB are the directories.
    EXPECT_EQ(LastRun().FileCount, 200u + 2 + 48);
    EXPECT_EQ(LastRun().DirectoryCount, 3u);
    const auto& big = LastRun().Items.at(L"F:\\BIG.BIN");
    EXPECT_GT(big.Runs, 50);
    EXPECT_GE(LastRun().FragmentedItemCount, 3u);  // BIG.BIN, DIRA, DIRB
    EXPECT_GE(LastRun().FragmentedClusters, big.Clusters);
    // The full repaint paints every cluster once before the items.
    EXPECT_EQ(RepaintedClusters(Recorded().Lines), LastRun().TotalClusters);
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

class FatModeTest : public FatRunTest, public ::testing::WithParamInterface<int> {};

TEST_P(FatModeTest, EveryModeKeepsTheVolumeAndItsFilesAndKeepsItsPromise) {
  const int bits = GetParam();
  for (const ModeCase& c : AllModes) {
    SCOPED_TRACE(std::string("FAT") + std::to_string(bits) + " mode " + std::to_string(c.Mode) +
                 " " + c.Name);
    std::string image = MakeFragmentedFatImage(dir, bits);
    ASSERT_FALSE(image.empty());
    auto before = Contents(dir, image, "before");
    ASSERT_EQ(before.size(), 250u);
    platform.Drives().Remove(L'F');
    AddImage(image);
    ExpectSortOrder(c.Mode >= 6 ? c.Mode - 6 : -1);
    Recorded().Clear();
    RunVoldexOn(platform, L"F:", c.Mode, 100, 1.0, nullptr, nullptr, nullptr, nullptr,
                CheckSortOrder, nullptr, nullptr, RecordReportMessage, nullptr, nullptr, nullptr);
    EXPECT_TRUE(FsckClean(image));
    EXPECT_EQ(Contents(dir, image, "after"), before);
    const FreeRuns free = ReadFreeRuns(image, bits);
    CheckPromise(c.Mode, free, Recorded().Messages);
    // Nothing on FAT is unmovable: ForcedFill leaves one gap, at the end.
    if (c.Mode == 4) {
      EXPECT_EQ(free.Count, 1u);
    }
    std::remove(image.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(FatTypes, FatModeTest, ::testing::Values(12, 16, 32));

// A volume marked as not cleanly unmounted is analysed but never written
// until fsck.fat has checked it: the dirty flag of the boot sector (byte
// 0x25 of FAT12/16, 0x41 of FAT32), or in FAT entry 1 of every copy the
// clean-shutdown or the no-error bit cleared (FAT16 and FAT32). Volumes
// fresh from mkfs.fat, with those bits in their clean state, are written.
TEST_F(FatRunTest, DirtyFlagsRefuseWritesButNotAnalysis) {
  const std::string unmounted = "The volume was not cleanly unmounted";
  const std::string check = ": run fsck.fat on it first; until then it is only analysed.";
  const std::string bootFlag = unmounted + " (the dirty flag of its boot sector is set)" + check;
  const std::string shutdown =
      unmounted + " (the clean-shutdown bit of FAT entry 1 is cleared)" + check;
  const std::string diskError =
      "The volume met a disk error when it was last used (the no-error bit of FAT entry 1 is "
      "cleared): let Windows check its surface (chkdsk /r) first, fsck.fat does not clear this "
      "bit; until then it is only analysed.";
  const std::string noFlags;
  struct Case {
    int Bits;
    uint64_t Offset;  // of the byte changed: in the boot sector, or in FAT entry 1 of each copy
    bool InFat;
    uint8_t Clear, Set;
    const std::string& Notice;  // empty: the volume is written
  };
  const Case cases[] = {
      {12, 0x25, false, 0, 0x01, bootFlag}, {16, 0x25, false, 0, 0x01, bootFlag},
      {32, 0x41, false, 0, 0x01, bootFlag}, {16, 3, true, 0x80, 0, shutdown},
      {16, 3, true, 0x40, 0, diskError},    {32, 7, true, 0x08, 0, shutdown},
      {32, 7, true, 0x04, 0, diskError},
      // fusefat leaves 0x8000 there on FAT16: no end-of-chain mark, so no flags.
      {16, 2, true, 0xFF, 0, noFlags},     {16, 3, true, 0x7F, 0x80, noFlags},
  };
  std::map<int, std::string> clean;
  for (int bits : {12, 16, 32}) {
    SCOPED_TRACE("clean FAT" + std::to_string(bits));
    clean[bits] = MakeFragmentedFatImage(dir, bits);
    ASSERT_FALSE(clean[bits].empty());
    ASSERT_TRUE(FsckClean(clean[bits]));
    platform.Drives().Remove(L'F');
    AddImage(clean[bits]);
    uint32_t flags = 0;
    ASSERT_EQ(
        platform.GetVolumeInformation(platform.Drives().FindByLetter(L'F')->DeviceName, flags),
        WinError::Success);
    EXPECT_EQ(platform.VolumeStatusOf(L'F').Condition, VolumeCondition::Writable);
  }
  const std::string image = dir.File("dirty.img");
  for (const Case& c : cases) {
    SCOPED_TRACE("FAT" + std::to_string(c.Bits) + " " + c.Notice);
    ASSERT_EQ(RunCommand("cp " + ShellQuote(clean[c.Bits]) + " " + ShellQuote(image)), 0);
    std::vector<uint8_t> bytes = ReadWholeFile(image);
    const uint64_t fatCopies = bytes[16];
    const uint64_t fatBytes = 512 * (c.Bits == 32 ? bytes[36] | bytes[37] << 8 | bytes[38] << 16
                                                  : bytes[22] | bytes[23] << 8);
    const uint64_t fat = 512 * (bytes[14] | bytes[15] << 8);
    for (uint64_t copy = 0; copy < (c.InFat ? fatCopies : 1); copy++) {
      uint8_t& changed = bytes[c.InFat ? fat + copy * fatBytes + c.Offset : c.Offset];
      changed = static_cast<uint8_t>((changed & ~c.Clear) | c.Set);
    }
    WriteFile(image, std::string(bytes.begin(), bytes.end()));
    const auto before = Contents(dir, image, "before");
    platform.Drives().Remove(L'F');
    AddImage(image);
    Run(0);
    EXPECT_EQ(LastRun().FileCount, 200u + 2 + 48);
    const VolumeStatus status = platform.VolumeStatusOf(L'F');
    if (c.Notice.empty()) {
      EXPECT_EQ(status.Condition, VolumeCondition::Writable);
      continue;
    }
    EXPECT_EQ(status.Condition, VolumeCondition::NeedsCheck);
    EXPECT_EQ(status.Notice, c.Notice);
    Run(2);
    EXPECT_EQ(ReadWholeFile(image), bytes);
    EXPECT_EQ(Contents(dir, image, "after"), before);
  }
}

TEST_F(FatRunTest, AStopInTheMiddleOfEveryModeLeavesAConsistentVolume) {
  for (const ModeCase& c : AllModes) {
    if (c.Mode == 0) continue;
    SCOPED_TRACE(std::string("mode ") + std::to_string(c.Mode));
    std::string image = MakeFragmentedFatImage(dir, 16);
    ASSERT_FALSE(image.empty());
    auto before = Contents(dir, image, "before");
    platform.Drives().Remove(L'F');
    AddImage(image);
    int32_t running = 0;
    ArmStop(&running, 3);
    RunVoldexOn(platform, L"F:", c.Mode, 100, 1.0, nullptr, nullptr, &running, nullptr, KeepFigures,
                StopAfterMoves, nullptr, nullptr, nullptr, nullptr, nullptr);
    ArmStop(nullptr, -1);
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
  RunVoldexOn(platform, L"L:", 0, 100, 1.0, nullptr, nullptr, nullptr, nullptr, KeepFigures,
              nullptr, nullptr, RecordReportMessage, nullptr, nullptr, nullptr);
  EXPECT_EQ(LastRun().FileCount, 250u);
  EXPECT_GT(LastRun().Items.at(L"L:\\BIG.BIN").Runs, 50);

  // Held open exclusively by someone else: read-only, so a defragmentation
  // moves nothing and the volume stays byte for byte the same.
  int holder = open(loop.Device().c_str(), O_RDONLY | O_EXCL);
  ASSERT_GE(holder, 0);
  std::vector<uint8_t> bytes = ReadWholeFile(image);
  uint32_t flags = 0;
  EXPECT_EQ(platform.GetVolumeInformation(platform.Drives().FindByLetter(L'L')->DeviceName, flags),
            WinError::Success);
  EXPECT_NE(flags & FileReadOnlyVolume, 0u);
  RunVoldexOn(platform, L"L:", 1, 100, 1.0, nullptr, nullptr, nullptr, nullptr, KeepFigures,
              nullptr, nullptr, RecordReportMessage, nullptr, nullptr, nullptr);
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
    context->Data.System = &platform;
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
