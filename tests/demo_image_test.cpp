// The demo volume generator against the reference tools: fsck.fat must find
// nothing to say, fls and mtools must see every planned file and folder
// with its long name, chain and contents, and Korvane's own FAT scanner must
// find the fragmentation the summary promises.
#include "demo/demo_image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/win_errors.h"
#include "engine/scanners/fat_scanner.h"
#include "tests/support/fat_fixture.h"
#include "tests/support/scripted_platform.h"
#include "tests/support/test_support.h"

namespace {

// The FSInfo sector is sector 1, so it starts at byte 512, and its next-free-cluster field lies
// 0x1EC bytes into it: 512 + 492 = byte 1004 of the image.
constexpr size_t FsInfoNextFreeOffset = 512 + 0x1EC;
constexpr size_t FatOffset = 32 * 512;  // the first FAT follows 32 reserved sectors

// Small enough for the tools to go through in well under a second, big
// enough (about 72000 clusters of 512 bytes) to be FAT32.
DemoImageOptions SmallOptions() {
  // 36 MiB is 73728 sectors; the reserved sectors and the FATs take some of them, which leaves a
  // thin margin above the 65525 clusters FAT32 needs. The bad-option cases below lean on these
  // figures: 230 empty files with 30 fragmented ones pass 240, and 13 fragmented folders pass 12,
  // so change them together.
  DemoImageOptions options;
  options.TotalBytes = 36ull << 20;
  options.Seed = 7;
  options.FileCount = 240;
  options.FragmentedFileCount = 30;
  options.EmptyFileCount = 10;
  options.DirectoryCount = 12;
  options.FragmentedDirectoryCount = 3;
  return options;
}

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
  // Least significant byte first: 78 56 34 12 gives 0x12345678. The top byte is made unsigned
  // before its shift, because a promoted int shifted by 24 would reach the sign bit from 0x80 on.
  // There is no range check, so at + 3 must lie inside the vector.
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// mtools takes '[', '*' and '?' in a name as a pattern; a backslash
// makes them plain characters.
std::string MtoolsPath(const std::string& path) {
  // "::" is the mtools name for the image given with -i, and the slash starts at its root. A path
  // a[1].txt becomes ::/a\[1].txt; the closing bracket needs no escape once the opening one is
  // plain.
  std::string escaped = "::/";
  for (char c : path) {
    if (c == '[' || c == '*' || c == '?' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

// One small image shared by the checks below, made once.
class DemoImageVolume : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The image and the plan come from two separate calls
  // with the same options, so the tests that compare them rely on both calls laying out the same
  // tree. Nothing is asserted here; the two codes are kept for SetUp to check.
  static void SetUpTestSuite() {
    s_dir = new ScratchDir();
    s_image = s_dir->File("demo.img");
    std::string why;
    s_code = WriteDemoImage(s_image, SmallOptions(), s_summary, why);
    s_planCode = PlanDemoItems(SmallOptions(), s_plan, why);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so no test reads an image or a
    // plan that was not made.
    ASSERT_EQ(s_code, WinError::Success);
    ASSERT_EQ(s_planCode, WinError::Success);
  }

  static ScratchDir* s_dir;
  static std::string s_image;
  static DemoImageSummary s_summary;
  static std::vector<DemoItemPlan> s_plan;
  static uint32_t s_code;
  static uint32_t s_planCode;
};

ScratchDir* DemoImageVolume::s_dir = nullptr;
std::string DemoImageVolume::s_image;
DemoImageSummary DemoImageVolume::s_summary;
std::vector<DemoItemPlan> DemoImageVolume::s_plan;
uint32_t DemoImageVolume::s_code = 1;
uint32_t DemoImageVolume::s_planCode = 1;

// fsck.fat's whole report on a clean volume is its version line and
// "IMG: N files, USED/TOTAL clusters"; anything else is a complaint (boot
// sector and backup differ, FSInfo free count wrong, bad long names...).
void ExpectFsckSilent(const std::string& image, const DemoImageSummary& summary) {
  std::string output;
  // -n keeps fsck.fat from changing the image that later tests read. A failed ASSERT in this
  // helper returns from the helper alone; the calling test goes on.
  ASSERT_EQ(RunCommand("fsck.fat -n " + ShellQuote(image), &output), 0) << output;
  std::istringstream in(output);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << output;
  EXPECT_EQ(lines[0].rfind("fsck.fat ", 0), 0u) << output;
  // The leading blank pins the start of the number: without it 500/72000 would also be found
  // inside 1500/72000.
  const std::string clusters = " " + std::to_string(summary.UsedClusters) + "/" +
                               std::to_string(summary.TotalClusters) + " clusters";
  EXPECT_NE(lines[1].find(clusters), std::string::npos) << output;
}

TEST_F(DemoImageVolume, FsckFindsNothingAndFsInfoHintPointsPastTheData) {
  ExpectFsckSilent(s_image, s_summary);
  EXPECT_EQ(s_summary.UsedClusters + s_summary.FreeClusters, s_summary.TotalClusters);
  // The next-free hint is a free cluster after which every cluster is free.
  std::vector<uint8_t> bytes = ReadWholeFile(s_image);
  const uint32_t hint = Le32(bytes, FsInfoNextFreeOffset);
  // Cluster numbers start at 2, so a hint above 2 has a data cluster before it, and the last valid
  // number is TotalClusters + 1; hence both bounds.
  ASSERT_GT(hint, 2u);
  ASSERT_LT(hint, s_summary.TotalClusters + 2);
  // A FAT32 entry takes four bytes and zero marks a free cluster: for hint 100 this reads entry 99
  // at 16384 + 396. It must be in use, which makes the hint the first cluster of the free tail
  // rather than some later one.
  EXPECT_NE(Le32(bytes, FatOffset + 4 * (hint - 1)), 0u);
  for (uint64_t cluster = hint; cluster < s_summary.TotalClusters + 2; cluster++)
    ASSERT_EQ(Le32(bytes, FatOffset + 4 * cluster), 0u) << cluster;
}

// Every planned item, by path, and the allocated items fls lists.
TEST_F(DemoImageVolume, FlsListsThePlannedTreeWithLongNames) {
  std::string output;
  ASSERT_EQ(RunCommand("fls -r -p " + ShellQuote(s_image), &output), 0) << output;
  std::map<std::string, bool> listed;  // path -> directory
  // Matches lines such as "r/r 5: DIR/FILE.TXT" with a tab after the colon. Virtual entries start
  // with v and deleted ones carry a * before the number, so neither matches.
  std::regex line(R"(^([rd])/[rd] \d+:\t(.*)$)");
  std::istringstream in(output);
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) continue;  // $MBR, $FAT1...
    // fls shows the volume label as a regular file, and the plan has no item for it.
    if (match[2].str().find("(Volume Label Entry)") != std::string::npos) continue;
    listed[match[2].str()] = match[1] == "d";
  }
  std::map<std::string, bool> planned;
  uint64_t files = 0;
  uint32_t deepest = 0;
  for (const DemoItemPlan& item : s_plan) {
    planned[item.Path] = item.Directory;
    files += !item.Directory;
    deepest = std::max<uint32_t>(deepest, std::count(item.Path.begin(), item.Path.end(), '/'));
  }
  EXPECT_EQ(listed, planned);
  EXPECT_EQ(files, s_summary.Files);
  EXPECT_EQ(s_plan.size() - files, s_summary.Directories);
  EXPECT_EQ(files, SmallOptions().FileCount);
  EXPECT_GE(deepest, 4u);  // files four folders down, at least
}

// mshowfat prints "::/PATH <a-b> <c>": one group per run of clusters.
TEST_F(DemoImageVolume, MshowfatShowsPiecesOnlyForFragmentedItems) {
  std::string command = "mshowfat -i " + ShellQuote(s_image);
  for (const DemoItemPlan& item : s_plan) command += " " + ShellQuote(MtoolsPath(item.Path));
  std::string output;
  ASSERT_EQ(RunCommand(command, &output), 0) << output;
  std::map<std::string, std::pair<size_t, uint64_t>> runs;  // path -> runs, clusters
  std::regex run(R"(<(\d+)(?:-(\d+))?>)");
  std::istringstream in(output);
  for (std::string text; std::getline(in, text);) {
    const size_t end = text.find(" <");
    if (end == std::string::npos) continue;  // an empty file
    // Cuts off the leading ::/ so that the key equals the plan's path. For ::/A.TXT with the runs
    // 5-9 and 20, end is 8 and the key is A.TXT; the new map entry starts at zero, and the loop
    // brings it to 2 runs and 5 + 1 = 6 clusters.
    auto& [count, clusters] = runs[text.substr(3, end - 3)];
    for (std::sregex_iterator i(text.begin(), text.end(), run), last; i != last; ++i) {
      count++;
      // Both ends of a run are included, so 5-9 is 9 - 5 + 1 = 5; a single cluster has no second
      // group, stands as its own end and gives 1.
      clusters += ((*i)[2].matched ? std::stoull((*i)[2]) : std::stoull((*i)[1])) -
                  std::stoull((*i)[1]) + 1;
    }
  }
  DemoImageSummary seen;
  for (const DemoItemPlan& item : s_plan) {
    SCOPED_TRACE(item.Path);
    // An item mshowfat gave no runs for gets a zero entry here, which is right for an empty file
    // and fails the checks for the others.
    const auto [count, clusters] = runs[item.Path];
    if (!item.Directory && item.Bytes == 0) {
      EXPECT_EQ(count, 0u);
    } else if (item.Fragmented) {
      EXPECT_GT(count, 1u);
    } else {
      EXPECT_EQ(count, 1u);
    }
    // Items in one piece stay out of the totals. A fragmented one adds all its clusters, not just
    // those of its later pieces: the 6 clusters of the example above count in full.
    if (count < 2) continue;
    (item.Directory ? seen.FragmentedDirectories : seen.FragmentedFiles)++;
    (item.Directory ? seen.FragmentedDirectoryClusters : seen.FragmentedFileClusters) += clusters;
  }
  EXPECT_EQ(seen.FragmentedFiles, SmallOptions().FragmentedFileCount);
  EXPECT_EQ(seen.FragmentedFiles, s_summary.FragmentedFiles);
  EXPECT_EQ(seen.FragmentedFileClusters, s_summary.FragmentedFileClusters);
  EXPECT_EQ(seen.FragmentedDirectories, SmallOptions().FragmentedDirectoryCount);
  EXPECT_EQ(seen.FragmentedDirectories, s_summary.FragmentedDirectories);
  EXPECT_EQ(seen.FragmentedDirectoryClusters, s_summary.FragmentedDirectoryClusters);
}

TEST_F(DemoImageVolume, McopyExtractsTheContentsTheSeedGives) {
  const std::string out = s_dir->File("extracted");
  std::filesystem::create_directory(out);
  std::string output;
  ASSERT_EQ(
      RunCommand("mcopy -s -n -i " + ShellQuote(s_image) + " ::/ " + ShellQuote(out), &output), 0)
      << output;
  uint64_t extracted = 0;
  // Counts what really came out, so a file on the volume that the plan lacks is noticed too; the
  // loop below looks up planned paths and would miss it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out))
    extracted += entry.is_regular_file();
  EXPECT_EQ(extracted, s_summary.Files);
  uint64_t empty = 0;
  for (const DemoItemPlan& item : s_plan) {
    SCOPED_TRACE(item.Path);
    if (item.Directory) {
      EXPECT_TRUE(std::filesystem::is_directory(out + "/" + item.Path));
      continue;
    }
    // A file's bytes follow from the seed, its number and its length, so they can be made again
    // here; the seed has to be the one the image was written with.
    const std::string expected = DemoFileContent(SmallOptions().Seed, item.Number, item.Bytes);
    const std::vector<uint8_t> actual = ReadWholeFile(out + "/" + item.Path);
    EXPECT_EQ(std::string(actual.begin(), actual.end()), expected);
    empty += item.Bytes == 0;
  }
  EXPECT_EQ(empty, SmallOptions().EmptyFileCount);
}

TEST_F(DemoImageVolume, KorvaneScannerFindsTheFragmentation) {
  ScriptedPlatform platform;
  ScriptedVolume volume;
  volume.MountPoint = L"C:\\";
  volume.RawBytes = ReadWholeFile(s_image);
  // This is the whole image in 512-byte units, 73728, and so more than the data clusters. The scan
  // must end with the summary's smaller count, which therefore has to come from the image itself.
  volume.TotalClusters = volume.RawBytes.size() / 512;
  ScriptedVolume& added = platform.AddVolume(std::move(volume));
  std::unique_ptr<PlatformFile> handle;
  std::wstring device = added.DeviceName.substr(0, added.DeviceName.size() - 1);
  {
    // The inner block ends the context before handle is reset, because the context holds a raw
    // pointer to the opened volume.
    TestContext context;
    ASSERT_EQ(platform.OpenVolume(device, handle), WinError::Success);
    context.Data.System = &platform;
    context.Data.VolumeHandle = handle.get();
    context.Data.MountPoint = DuplicateString(L"C:");
    ASSERT_EQ(ScanFatVolume(&context.Data), 1);
    const EngineContext& data = context.Data;
    EXPECT_EQ(data.FileSystemKind, 32);
    EXPECT_EQ(data.TotalClusters, s_summary.TotalClusters);
    EXPECT_EQ(data.FileCount, s_summary.Files);  // folders apart
    EXPECT_EQ(data.DirectoryCount, s_summary.Directories);
    EXPECT_EQ(data.FragmentedItemCount,
              s_summary.FragmentedFiles + s_summary.FragmentedDirectories);
    EXPECT_EQ(data.FragmentedClusters,
              s_summary.FragmentedFileClusters + s_summary.FragmentedDirectoryClusters);
    // The volume belongs to the unique_ptr outside this block; clearing the borrowed pointer
    // leaves the context without a handle when it is destroyed.
    context.Data.VolumeHandle = nullptr;
  }
  handle.reset();
}

// The defaults are what "korvane-cli demo" writes: 64 MiB, 3000 files.
TEST(DemoImage, DefaultVolumeIsCleanAndHasWhatItPromises) {
  ScratchDir dir;
  DemoImageSummary summary;
  std::string why;
  ASSERT_EQ(WriteDemoImage(dir.File("demo.img"), DemoImageOptions{}, summary, why),
            WinError::Success)
      << why;
  ExpectFsckSilent(dir.File("demo.img"), summary);
  const DemoImageOptions defaults;
  EXPECT_EQ(std::filesystem::file_size(dir.File("demo.img")), defaults.TotalBytes);
  EXPECT_EQ(summary.Files, defaults.FileCount);
  EXPECT_EQ(summary.Directories, defaults.DirectoryCount);
  EXPECT_EQ(summary.FragmentedFiles, defaults.FragmentedFileCount);
  EXPECT_EQ(summary.FragmentedDirectories, defaults.FragmentedDirectoryCount);
  EXPECT_GE(summary.TotalClusters, 65525u);
}

TEST(DemoImage, SameOptionsGiveTheSameBytesAndAnotherSeedOthers) {
  ScratchDir dir;
  DemoImageSummary summary;
  std::string why;
  DemoImageOptions options = SmallOptions();
  ASSERT_EQ(WriteDemoImage(dir.File("a.img"), options, summary, why), WinError::Success) << why;
  ASSERT_EQ(WriteDemoImage(dir.File("b.img"), options, summary, why), WinError::Success) << why;
  options.Seed++;
  ASSERT_EQ(WriteDemoImage(dir.File("c.img"), options, summary, why), WinError::Success) << why;
  const std::vector<uint8_t> a = ReadWholeFile(dir.File("a.img"));
  // Comparing inside EXPECT_TRUE keeps the image bytes out of a failure message.
  EXPECT_TRUE(a == ReadWholeFile(dir.File("b.img")));
  EXPECT_FALSE(a == ReadWholeFile(dir.File("c.img")));
}

// The sample's exact bytes, pinned: the layout and the writer may be
// reorganised, but the same options must keep giving the same image.
TEST(DemoImage, KnownOptionsGiveKnownBytes) {
  struct Case {
    const char* Name;
    DemoImageOptions Options;
    const char* Sha256;
  };
  DemoImageOptions reseeded = SmallOptions();
  reseeded.Seed = 12345;
  reseeded.FragmentedFileCount = 120;
  reseeded.DirectoryCount = 30;
  reseeded.FragmentedDirectoryCount = 10;
  const Case cases[] = {
      {"small", SmallOptions(), "7b0b9e3ad8d10fcef73b87b3aed9ca8e035f526adbab02ba83dd08ddd1c58c87"},
      {"small, another seed", reseeded,
       "910f42e0e49cc21234583ce07baf28b3c2260538fee81d116b0830f23918661e"},
      {"what korvane-cli demo writes", DemoImageOptions{},
       "865c83d24983f070945628d054ed2a0c9adc3fb33ff44a484c60229ab2458248"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    DemoImageSummary summary;
    std::string why;
    const std::string image = dir.File("pinned.img");
    DemoImageOptions options = c.Options;
    // The cases share one path, so from the second on the image of the case before is in the way
    // and has to be replaced.
    options.Overwrite = true;
    ASSERT_EQ(WriteDemoImage(image, options, summary, why), WinError::Success) << why;
    std::string output;
    ASSERT_EQ(RunCommand("sha256sum " + ShellQuote(image), &output), 0) << output;
    EXPECT_EQ(output.substr(0, output.find(' ')), c.Sha256);
  }
}

// Bad options are refused before any file is made.
TEST(DemoImage, BadOptionsAreRefusedAndNothingIsWritten) {
  struct Case {
    const char* Name;
    void (*Change)(DemoImageOptions&);
    uint32_t Code;
    const char* WhyPart;
  };
  // The figures: 16 MiB holds 32768 clusters of 512 bytes and 36 MiB holds 9216 of 4096, both
  // short of 65525; 65536 is a power of two but over the accepted cluster size.
  const Case cases[] = {
      {"cluster not a power of two", [](DemoImageOptions& o) { o.BytesPerCluster = 1000; },
       WinError::InvalidParameter, "power of two"},
      {"cluster too big", [](DemoImageOptions& o) { o.BytesPerCluster = 65536; },
       WinError::InvalidParameter, "power of two"},
      {"size not in sectors", [](DemoImageOptions& o) { o.TotalBytes += 100; },
       WinError::InvalidParameter, "multiple of 512"},
      {"too few clusters for FAT32", [](DemoImageOptions& o) { o.TotalBytes = 16ull << 20; },
       WinError::InvalidParameter, "65525"},
      {"4 KiB clusters in 36 MiB", [](DemoImageOptions& o) { o.BytesPerCluster = 4096; },
       WinError::InvalidParameter, "65525"},
      {"more special files than files", [](DemoImageOptions& o) { o.EmptyFileCount = 230; },
       WinError::InvalidParameter, "fragmented and empty"},
      {"more fragmented folders than folders",
       [](DemoImageOptions& o) { o.FragmentedDirectoryCount = 13; }, WinError::InvalidParameter,
       "fragmented folders"},
      {"a root too full",
       [](DemoImageOptions& o) {
         // With no folders all 30000 files land in the root. The fragmented folders go to zero as
         // well, since 3 of 0 would already be wrong for the reason of the case before.
         o.DirectoryCount = 0, o.FragmentedDirectoryCount = 0, o.FileCount = 30000;
       },
       WinError::InvalidParameter, "65536"},
      {"files that do not fit", [](DemoImageOptions& o) { o.FileCount = 20000; },
       WinError::DiskFull, "do not fit"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    DemoImageOptions options = SmallOptions();
    c.Change(options);
    DemoImageSummary summary;
    std::string why;
    EXPECT_EQ(WriteDemoImage(dir.File("x.img"), options, summary, why), c.Code);
    EXPECT_NE(why.find(c.WhyPart), std::string::npos) << why;
    // The cases share this folder, so it must be empty after each one; a leftover temporary file
    // would show here as well as an image.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
  }
}

TEST(DemoImage, TargetsThatCannotBeWrittenAreRefusedAndLeftAlone) {
  ScratchDir dir;
  WriteFile(dir.File("full.img"), "precious");
  WriteFile(dir.File("empty.img"), "");
  std::filesystem::create_directory(dir.File("folder"));
  struct Case {
    std::string Path;
    bool Overwrite;
    uint32_t Code;
    const char* WhyPart;
  };
  const Case cases[] = {
      {dir.File("missing/demo.img"), false, WinError::PathNotFound, "does not exist"},
      {"", false, WinError::InvalidName, "no image"},
      {dir.File("folder"), true, WinError::AccessDenied, "is a folder"},
      {dir.File("full.img"), false, WinError::AccessDenied, "already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    DemoImageOptions options = SmallOptions();
    options.Overwrite = c.Overwrite;
    DemoImageSummary summary;
    std::string why;
    EXPECT_EQ(WriteDemoImage(c.Path, options, summary, why), c.Code);
    EXPECT_NE(why.find(c.WhyPart), std::string::npos) << why;
  }
  const std::vector<uint8_t> kept = ReadWholeFile(dir.File("full.img"));
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("folder")));
  // An empty file is taken over; a full one with Overwrite is replaced.
  for (const char* name : {"empty.img", "full.img"}) {
    DemoImageOptions options = SmallOptions();
    // empty.img is written without Overwrite, as it has nothing to lose; full.img is the file
    // refused above, now with the option set.
    options.Overwrite = std::string(name) == "full.img";
    DemoImageSummary summary;
    std::string why;
    ASSERT_EQ(WriteDemoImage(dir.File(name), options, summary, why), WinError::Success) << why;
    EXPECT_EQ(std::filesystem::file_size(dir.File(name)), options.TotalBytes);
  }
  size_t entries = 0;
  // An entry's path is not empty, so this adds one for each: full.img, empty.img and folder.
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    entries += !entry.path().empty();
  EXPECT_EQ(entries, 3u);  // no temporary file left behind
}

}  // namespace
