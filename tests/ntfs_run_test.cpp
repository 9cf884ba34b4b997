// Whole runs of the engine over real NTFS images through the Linux platform:
// the analysis checked against the volume's own $Bitmap and the ntfs-3g
// tools, every mode checked for its promise, for ntfsresize's consistency
// check and for the contents of every file and stream; refusals and damaged
// volumes leave the image untouched.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/linux/linux_platform.h"
#include "platform/offline/ntfs/ntfs_backend.h"
#include "tests/support/ntfs_fixture.h"
#include "tests/support/run_checks.h"
#include "tests/support/test_support.h"

namespace {

// The volume's $Bitmap (inode 6), read with ntfscat.
std::vector<uint8_t> ReadClusterBitmap(const std::string& image) {
  std::string bytes;
  RunCommand("ntfscat -i 6 " + ShellQuote(image), &bytes);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The cluster list that istat prints for an inode's unnamed $DATA.
std::string DataClusters(const std::string& image, int inode) {
  std::string text;
  RunCommand("istat " + ShellQuote(image) + " " + std::to_string(inode), &text);
  const size_t data = text.find("Type: $DATA (128-");
  if (data == std::string::npos) return "";
  const size_t start = text.find('\n', data);
  const size_t end = text.find("Type:", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void CopyImage(const std::string& from, const std::string& to) {
  ASSERT_EQ(RunCommand("cp --sparse=always " + ShellQuote(from) + " " + ShellQuote(to)), 0);
}

class NtfsRunTest : public ::testing::Test {
 protected:
  // One fragmented volume for the whole suite; each test works on a copy.
  static void SetUpTestSuite() {
    s_dir = new ScratchDir;
    s_base = MakeFragmentedNtfsImage(*s_dir, "base.img");
    if (!s_base.empty()) s_contents = NtfsSnapshot(s_base, FragmentedNtfsFiles());
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(s_base.empty()) << "the fragmented NTFS image could not be made";
    image = dir.File("work.img");
    CopyImage(s_base, image);
    platform.AddBackend(std::make_unique<NtfsBackend>());
    wchar_t letter = 0;
    ASSERT_EQ(platform.Drives().Add(image, SourceKind::ImageFile, DriveType::Fixed, L'N', letter),
              WinError::Success);
  }

  void Run(int32_t mode, int32_t* running = nullptr) {
    Recorded().Clear();
    RunVoldexOn(platform, L"N:", mode, 100, 1.0, nullptr, nullptr, running, nullptr, CheckSortOrder,
                StopAfterMoves, nullptr, RecordReportMessage, RecordPaintClusters,
                RecordResetDisplay, nullptr);
  }

  // Free runs by the volume's own $Bitmap, with the ranges the engine keeps
  // free for the MFT counted as in use.
  FreeRuns VolumeFreeRuns() {
    return CountFreeRuns(ReadClusterBitmap(image), LastRun().TotalClusters,
                         LastRun().MftExcludes);
  }

  static ScratchDir* s_dir;
  static std::string s_base;
  static std::map<std::string, std::string> s_contents;
  ScratchDir dir;
  std::string image;
  LinuxPlatform platform;
};

ScratchDir* NtfsRunTest::s_dir = nullptr;
std::string NtfsRunTest::s_base;
std::map<std::string, std::string> NtfsRunTest::s_contents;

TEST_F(NtfsRunTest, AnalysisReadsTheMasterFileTableAndWritesNothing) {
  const std::vector<uint8_t> before = ReadWholeFile(image);
  Run(0);
  EXPECT_EQ(Recorded().LevelOf(L"This is an NTFS disk."), 0);
  EXPECT_EQ(ReadWholeFile(image), before) << "an analysis writes nothing";

  const FinishedRun& run = LastRun();
  // Free space by the volume's $Bitmap, less the ranges kept for the MFT.
  const FreeRuns free = VolumeFreeRuns();
  EXPECT_EQ(run.FreeClusters, free.Clusters);
  EXPECT_EQ(run.GapCount, free.Count);
  EXPECT_EQ(run.BiggestGap, free.Biggest);
  // The interleaved files lie in hundreds of pieces; the sparse file's hole
  // is not a fragment of its own on the map.
  for (const wchar_t* path : {L"N:\\Big\\a.bin", L"N:\\Big\\b.bin", L"N:\\Big\\c.bin"}) {
    SCOPED_TRACE(std::string(path, path + wcslen(path)));
    ASSERT_TRUE(run.Items.count(path));
    EXPECT_GT(run.Items.at(path).Runs, 300);
    EXPECT_EQ(run.Items.at(path).Bytes, 400u * 8192);
  }
  EXPECT_GT(run.Items.at(L"N:\\frag1.bin").Runs, 10);
  EXPECT_TRUE(run.Items.count(L"N:\\Docs\\notes.txt:summary:$DATA"));
  EXPECT_TRUE(run.Items.at(L"N:\\Many").Directory);
  EXPECT_GE(run.FileCount, 150u + 8);
  EXPECT_GE(run.FragmentedItemCount, 5u);

  // The full repaint paints every cluster once before the items.
  EXPECT_EQ(RepaintedClusters(Recorded().Lines), run.TotalClusters);
}

class NtfsModeTest : public NtfsRunTest, public ::testing::WithParamInterface<int> {};

TEST_P(NtfsModeTest, KeepsTheVolumeAndItsFilesAndKeepsItsPromise) {
  const ModeCase& c = AllModes[GetParam()];
  SCOPED_TRACE(std::string("mode ") + std::to_string(c.Mode) + " " + c.Name);
  const std::string mftBefore = DataClusters(image, 0);
  ASSERT_FALSE(mftBefore.empty());
  ExpectSortOrder(c.Mode >= 6 ? c.Mode - 6 : -1);
  Run(c.Mode);
  ExpectSortOrder(-1);
  std::string check;
  EXPECT_TRUE(NtfsConsistent(image, &check)) << check;
  EXPECT_EQ(NtfsSnapshot(image, FragmentedNtfsFiles()), s_contents);
  EXPECT_EQ(DataClusters(image, 0), mftBefore) << "the MFT itself stays where it is";
  CheckPromise(c.Mode, VolumeFreeRuns(), Recorded().Messages);
}

INSTANTIATE_TEST_SUITE_P(Modes, NtfsModeTest, ::testing::Range(1, 11));

TEST_F(NtfsRunTest, AStopInTheMiddleLeavesAConsistentVolume) {
  for (int32_t mode : {1, 3, 5, 6}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    CopyImage(s_base, image);
    int32_t running = 0;
    ArmStop(&running, 3);
    Run(mode, &running);
    ArmStop(nullptr, -1);
    EXPECT_EQ(running, RunStateStopped);
    std::string check;
    EXPECT_TRUE(NtfsConsistent(image, &check)) << check;
    EXPECT_EQ(NtfsSnapshot(image, FragmentedNtfsFiles()), s_contents);
  }
}

// A run killed after any number of its writes (its later writes never reach
// the image) leaves every file whole and a volume that opens writable, tells
// the clusters the cut move left in use (as many as ntfsresize counts), and
// is defragmented by the next run, which takes none of those clusters.
TEST_F(NtfsRunTest, AKilledRunLeavesAVolumeTheNextRunDefragments) {
  // Runs mode 3 on the image with the writes after Limit dropped; answers
  // the number of writes the run asked for.
  auto killedRun = [this](int64_t Limit) {
    auto writes = std::make_shared<int64_t>(0);
    LinuxPlatform killed;
    killed.AddBackend(std::make_unique<NtfsBackend>(
        [writes, Limit](const std::string& Source, SourceAccess Access,
                        std::unique_ptr<SectorIo>& Io, std::string& Why) {
          const uint32_t error = OpenSource(Source, Access, Io, Why);
          if (error == WinError::Success)
            Io = std::make_unique<PowerCutIo>(std::move(Io), writes, Limit);
          return error;
        }));
    wchar_t letter = 0;
    EXPECT_EQ(killed.Drives().Add(image, SourceKind::ImageFile, DriveType::Fixed, L'K', letter),
              WinError::Success);
    RunVoldexOn(killed, L"K:", 3, 100, 1.0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, nullptr);
    return *writes;
  };
  const int64_t writes = killedRun(INT64_MAX);
  ASSERT_GT(writes, 20);
  for (const int64_t limit : {int64_t{1}, int64_t{2}, writes / 5, writes / 2, writes - 2}) {
    SCOPED_TRACE("killed after write " + std::to_string(limit) + " of " + std::to_string(writes));
    CopyImage(s_base, image);
    killedRun(limit);
    EXPECT_EQ(NtfsSnapshot(image, FragmentedNtfsFiles()), s_contents);
    EXPECT_EQ(NtfsDamageBesidesLeaks(image), "");
    const int64_t leaked = NtfsLeakedClusters(image);
    ASSERT_GE(leaked, 0);
    Run(3);
    const VolumeStatus status = platform.VolumeStatusOf(L'N');
    EXPECT_EQ(status.Condition, VolumeCondition::Writable) << status.Notice;
    if (leaked == 0) {
      EXPECT_TRUE(status.Remarks.empty()) << status.Remarks.front();
    } else {
      ASSERT_EQ(status.Remarks.size(), 1u);
      EXPECT_EQ(status.Remarks[0].rfind(std::to_string(leaked) + " cluster", 0), 0u)
          << status.Remarks[0];
    }
    CheckPromise(3, VolumeFreeRuns(), Recorded().Messages);
    EXPECT_EQ(NtfsSnapshot(image, FragmentedNtfsFiles()), s_contents);
    EXPECT_EQ(NtfsDamageBesidesLeaks(image), "");
    EXPECT_EQ(NtfsLeakedClusters(image), leaked) << "leaked clusters were taken or freed";
  }
}

}  // namespace

namespace {

// Volumes that must not be written: the run reports why and the image keeps
// every byte.
class NtfsRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image = MakeNtfsImage(dir, "refuse.img");
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(NtfsTool(image, "interleave 20 8192 1 /x.bin /y.bin"));
    platform.AddBackend(std::make_unique<NtfsBackend>());
  }
  void AddDrive() {
    wchar_t letter = 0;
    ASSERT_EQ(platform.Drives().Add(image, SourceKind::ImageFile, DriveType::Fixed, L'N', letter),
              WinError::Success);
  }
  void RunDefragment() {
    Recorded().Clear();
    RunVoldexOn(platform, L"N:", 1, 100, 1.0, nullptr, nullptr, nullptr, nullptr, KeepFigures,
                nullptr, nullptr, RecordReportMessage, nullptr, nullptr, nullptr);
  }
  void Patch(uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  ScratchDir dir;
  std::string image;
  LinuxPlatform platform;
};

TEST_F(NtfsRefusalTest, AHibernatedVolumeIsNotWritten) {
  const std::string hiber = dir.File("hiberfil.sys");
  WriteFile(hiber, "hibr" + PatternContent(9, 8188));
  ASSERT_TRUE(NtfsCopyIn(image, hiber, "/hiberfil.sys"));
  AddDrive();
  const std::vector<uint8_t> before = ReadWholeFile(image);
  RunDefragment();
  EXPECT_EQ(ReadWholeFile(image), before);
}

TEST_F(NtfsRefusalTest, AVolumeMarkedDirtyIsNotWritten) {
  ASSERT_TRUE(NtfsTool(image, "dirty"));
  AddDrive();
  const std::vector<uint8_t> before = ReadWholeFile(image);
  RunDefragment();
  EXPECT_EQ(ReadWholeFile(image), before);
  EXPECT_FALSE(platform.VolumeStatusOf(L'N').Notice.empty());
}

TEST_F(NtfsRefusalTest, ACorruptBootSectorIsReportedAndNothingIsWritten) {
  Patch(0x0B, {0, 0});  // 0 bytes per sector
  AddDrive();
  const std::vector<uint8_t> before = ReadWholeFile(image);
  RunDefragment();
  EXPECT_EQ(ReadWholeFile(image), before);
  EXPECT_FALSE(Recorded().Lines.empty());
}

// A boot sector that gives the volume more sectors than the image holds
// ends the run at once with the reason, whatever the run's mode; the image
// keeps every byte. 0xFFFFFFFFFF sectors used to make the analysis spin.
TEST_F(NtfsRefusalTest, AVolumeLargerThanItsImageIsRefused) {
  struct Case {
    const char* What;
    std::vector<uint8_t> TotalSectors;  // at 0x28; empty: left as made
    uint64_t ImageBytes;                // 0: left as made
  };
  const Case cases[] = {
      {"total sectors 0xFFFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}, 0},
      {"sector count multiplied", {0xFC, 0xFF, 0x07, 0, 0, 0, 0, 0}, 0},
      {"truncated image", {}, 48 << 20},
  };
  const std::string made = dir.File("made.img"), before = dir.File("before.img");
  CopyImage(image, made);
  AddDrive();
  for (const Case& c : cases) {
    for (int32_t mode : {0, 3}) {
      SCOPED_TRACE(std::string(c.What) + ", mode " + std::to_string(mode));
      CopyImage(made, image);
      if (!c.TotalSectors.empty()) Patch(0x28, c.TotalSectors);
      if (c.ImageBytes != 0) std::filesystem::resize_file(image, c.ImageBytes);
      CopyImage(image, before);
      Recorded().Clear();
      RunVoldexOn(platform, L"N:", mode, 100, 1.0, nullptr, nullptr, nullptr, nullptr, KeepFigures,
                  nullptr, nullptr, RecordReportMessage, nullptr, nullptr, nullptr);
      EXPECT_EQ(RunCommand("cmp -s " + ShellQuote(image) + " " + ShellQuote(before)), 0)
          << "the image was written";
      const VolumeStatus status = platform.VolumeStatusOf(L'N');
      EXPECT_EQ(status.Condition, VolumeCondition::Unreadable);
      EXPECT_NE(status.Notice.find("but the source holds only " +
                                   std::to_string(std::filesystem::file_size(image)) +
                                   " bytes (a truncated image or a damaged boot sector)."),
                std::string::npos)
          << status.Notice;
    }
  }
}

// A record of a file whose update sequence no longer matches: the file is
// left out, the run goes on, and the volume is not written.
TEST_F(NtfsRefusalTest, ARecordWithABadUpdateSequenceIsSkippedAndNothingIsWritten) {
  // The MFT starts at the LCN in the boot sector; record 64 is /x.bin.
  std::vector<uint8_t> boot = ReadWholeFile(image);
  uint64_t mftLcn = 0;
  for (int i = 7; i >= 0; i--) mftLcn = mftLcn << 8 | boot[0x30 + i];
  const uint64_t record = mftLcn * 4096 + 64 * 1024;
  Patch(record + 510, {0xEE, 0xEE});  // the protected word of the first sector
  AddDrive();
  const std::vector<uint8_t> before = ReadWholeFile(image);
  RunDefragment();
  EXPECT_EQ(ReadWholeFile(image), before);
  EXPECT_TRUE(Recorded().HasMessage(
      L"Error: USA fixup word is not equal to the Update Sequence Number, the MFT may be "
      L"corrupt."));
}

}  // namespace
