// Whole-disk images: partition tables laid out by sfdisk, each FAT or NTFS
// partition a volume of its own. Analysis through a partition agrees with
// The Sleuth Kit at the partition's offset, a defragmentation leaves the
// partition checker-clean with every file as it was, and no byte outside
// the partition changes.
#include "platform/linux/partitions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>

#include "platform/default/default_platform.h"
#include "platform/linux/partition_table.h"
#include "platform/linux/volume_settings.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/ntfs_fixture.h"
#include "tests/support/partition_table_writer.h"
#include "tests/support/run_checks.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t MiB = 1024 * 1024;

// -- A window onto a source ---------------------------------------------------

class MemoryIo final : public SectorIo {
 public:
  explicit MemoryIo(size_t Size) : Bytes(Size, 0xAA) {}
  uint64_t Size() const override { return Bytes.size(); }
  bool Writable() const override { return true; }
  uint32_t Read(uint64_t Offset, std::span<uint8_t> Buffer) override {
    if (Offset > Bytes.size() || Buffer.size() > Bytes.size() - Offset) return WinError::HandleEof;
    std::copy_n(Bytes.begin() + static_cast<ptrdiff_t>(Offset), Buffer.size(), Buffer.begin());
    return WinError::Success;
  }
  uint32_t Write(uint64_t Offset, std::span<const uint8_t> Buffer) override {
    if (Offset > Bytes.size() || Buffer.size() > Bytes.size() - Offset) return WinError::HandleEof;
    std::copy(Buffer.begin(), Buffer.end(), Bytes.begin() + static_cast<ptrdiff_t>(Offset));
    return WinError::Success;
  }
  uint32_t Flush() override { return WinError::Success; }
  std::vector<uint8_t> Bytes;
};

TEST(PartitionIo, ReachesOnlyTheBytesOfItsPartition) {
  auto whole = std::make_unique<MemoryIo>(64);
  MemoryIo& disk = *whole;
  PartitionIo window(std::move(whole), 16, 32);
  EXPECT_EQ(window.Size(), 32u);
  struct Case {
    uint64_t Offset;
    size_t Length;
    uint32_t Expected;
  };
  const Case cases[] = {
      {0, 32, WinError::Success},     {31, 1, WinError::Success},
      {32, 0, WinError::Success},     {31, 2, WinError::HandleEof},
      {32, 1, WinError::HandleEof},   {UINT64_MAX, 1, WinError::HandleEof},
      {1, SIZE_MAX, WinError::HandleEof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Offset) + "+" + std::to_string(c.Length));
    const size_t length = c.Length == SIZE_MAX ? 48 : c.Length;
    std::vector<uint8_t> buffer(length, 0x55);
    EXPECT_EQ(window.Write(c.Offset, buffer), c.Expected);
    EXPECT_EQ(window.Read(c.Offset, buffer), c.Expected);
  }
  // Only bytes 16 to 47 of the disk were written, all of them.
  for (size_t i = 0; i < disk.Bytes.size(); i++)
    EXPECT_EQ(disk.Bytes[i], i >= 16 && i < 48 ? 0x55 : 0xAA) << i;
}

// -- Names of partition volumes ----------------------------------------------

TEST(PartitionSource, NamesReadBackAndAPathThatExistsIsNeverAPartition) {
  ScratchDir dir;
  WriteFile(dir.File("disk.img"), "");
  WriteFile(dir.File("odd.img:2"), "");
  struct Case {
    std::string Source;
    bool Split;
    std::string Path;
    uint32_t Number;
  };
  const Case cases[] = {
      {dir.File("disk.img:2"), true, dir.File("disk.img"), 2},
      {dir.File("disk.img:15"), true, dir.File("disk.img"), 15},
      {dir.File("gone.img:1"), true, dir.File("gone.img"), 1},
      {dir.File("odd.img:2"), false, "", 0},  // a file of that name
      {dir.File("disk.img:02"), false, "", 0},
      {dir.File("disk.img:0x2"), false, "", 0},
      {dir.File("disk.img:"), false, "", 0},
      {dir.File("disk.img"), false, "", 0},
      {":3", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string path;
    uint32_t number = 0;
    EXPECT_EQ(SplitPartitionSource(c.Source, path, number), c.Split) << c.Source;
    if (!c.Split) continue;
    EXPECT_EQ(path, c.Path);
    EXPECT_EQ(number, c.Number);
    EXPECT_EQ(PartitionSourceName(path, number), c.Source);
  }
  // The disk's path is made canonical, the number kept.
  EXPECT_EQ(NormalizeSourcePath(dir.Path() + "/./sub/../disk.img:3"), dir.File("disk.img:3"));
  fs::create_symlink(dir.File("disk.img"), dir.File("link.img"));
  EXPECT_EQ(NormalizeSourcePath(dir.File("link.img:3")), dir.File("disk.img:3"));
}

// -- Tables as sfdisk lays them out ------------------------------------------

struct ExpectedPartition {
  uint32_t Number;
  uint64_t StartMiB, SizeMiB;
  const char* FileSystem;
  const char* TypeName;
  bool Volume;
};

void ExpectLayout(const std::string& Disk, const std::string& Scheme,
                  const std::vector<ExpectedPartition>& Expected) {
  PartitionLayout layout;
  ASSERT_EQ(ReadPartitionLayout(Disk, layout), WinError::Success);
  EXPECT_EQ(layout.Scheme, Scheme);
  ASSERT_EQ(layout.Partitions.size(), Expected.size());
  for (size_t i = 0; i < Expected.size(); i++) {
    const DiskPartition& found = layout.Partitions[i];
    const ExpectedPartition& wanted = Expected[i];
    SCOPED_TRACE("partition " + std::to_string(wanted.Number));
    EXPECT_EQ(found.Number, wanted.Number);
    EXPECT_EQ(found.Offset, wanted.StartMiB * MiB);
    EXPECT_EQ(found.Length, wanted.SizeMiB * MiB);
    EXPECT_EQ(found.FileSystem, wanted.FileSystem);
    EXPECT_EQ(found.TypeName, wanted.TypeName);
    EXPECT_EQ(IsDefragmentablePartition(found), wanted.Volume);
    EXPECT_FALSE(found.PastEnd);
  }
}

// Writes an MBR entry (slot 0 to 3) straight into a disk image, as a damaged
// or hand-made table may hold it: sfdisk lays out no such table.
void PatchMbrEntry(const std::string& Disk, int Slot, uint8_t Type, uint32_t Start,
                   uint32_t Sectors) {
  std::vector<uint8_t> bytes = ReadWholeFile(Disk);
  uint8_t* entry = bytes.data() + 446 + 16 * Slot;
  std::fill_n(entry, 16, 0);
  entry[4] = Type;
  for (int i = 0; i < 4; i++) {
    entry[8 + i] = static_cast<uint8_t>(Start >> (8 * i));
    entry[12 + i] = static_cast<uint8_t>(Sectors >> (8 * i));
  }
  WriteFile(Disk, std::string(bytes.begin(), bytes.end()));
}

// Entries that reach past the end of the image or share bytes with the table
// or another partition name no volume: each is refused with its reason when
// it is named, and nothing is written.
TEST(DamagedTable, EntriesPastTheEndOrOverlappingAreRefusedAndNothingIsWritten) {
  ScratchDir dir;
  const std::string fat = MakeFatImage(dir, "fat.img", 16, 4096, 1);
  ASSERT_FALSE(fat.empty());
  const TestDisk disk = AssembleDisk(dir, "damaged.img", 12, "label: dos\n" + SfdiskEntry(1, 4, "6"),
                                     {{VolumeAt(1, 1, 4, "vfat"), fat}});
  ASSERT_FALSE(disk.Path.empty());
  PatchMbrEntry(disk.Path, 1, 0x83, 3 * 2048, 4 * 2048);  // overlaps partition 1
  PatchMbrEntry(disk.Path, 2, 0x0c, 0, 8);                // covers the table
  PatchMbrEntry(disk.Path, 3, 0x07, 10 * 2048, 4 * 2048);  // ends 2 MiB past the end

  PartitionLayout layout;
  ASSERT_EQ(ReadPartitionLayout(disk.Path, layout), WinError::Success);
  ASSERT_EQ(layout.Partitions.size(), 4u);
  EXPECT_EQ(layout.Partitions[0].FileSystem, "vfat");
  EXPECT_EQ(layout.Partitions[0].Overlap, "partition 2");
  EXPECT_EQ(layout.Partitions[2].Overlap, "the partition table");
  EXPECT_TRUE(layout.Partitions[3].PastEnd);
  for (const DiskPartition& partition : layout.Partitions)
    EXPECT_FALSE(IsDefragmentablePartition(partition)) << partition.Number;

  const std::vector<uint8_t> before = ReadWholeFile(disk.Path);
  struct Case {
    uint32_t Number;
    std::string Says;
  };
  const Case cases[] = {
      {1, "Partition 1 of " + disk.Path + " overlaps partition 2 (a damaged or hand-made table)"},
      {3, "Partition 3 of " + disk.Path + " overlaps the partition table"},
      {4, "Partition 4 of " + disk.Path +
              " reaches past the end of the disk: its table entry ends at byte 14680064, the disk "
              "has 12582912 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Number);
    std::unique_ptr<SectorIo> io;
    std::string why;
    EXPECT_EQ(OpenPartition(disk.Path, c.Number, SourceAccess::ReadWrite, io, why),
              WinError::InvalidParameter);
    EXPECT_EQ(io, nullptr);
    EXPECT_EQ(why.rfind(c.Says, 0), 0u) << why;
    DriveTable table;
    std::vector<wchar_t> letters;
    EXPECT_NE(AddUserImage(table, PartitionSourceName(disk.Path, c.Number), 0, letters, why),
              WinError::Success);
    EXPECT_EQ(why.rfind(c.Says, 0), 0u) << why;
    EXPECT_TRUE(table.Entries().empty());
  }
  DriveTable table;
  std::vector<wchar_t> letters;
  std::string why;
  EXPECT_EQ(AddUserImage(table, disk.Path, 0, letters, why), WinError::UnrecognizedVolume);
  EXPECT_NE(why.find(":1 vfat, 4.0 MiB, overlaps partition 2"), std::string::npos) << why;
  EXPECT_EQ(ReadWholeFile(disk.Path), before);
}

// A chain of extended boot records longer than the reader follows: where
// the records past its bound lie is not known, so every logical partition
// is refused; the primary ones are not. libblkid lists all 276 logical
// partitions of this disk (sfdisk stops at 60).
TEST(DamagedTable, LogicalPartitionsOfAChainTooLongToFollowAreRefused) {
  ScratchDir dir;
  const std::string disk = dir.File("long-chain.img");
  ASSERT_EQ(RunCommand("truncate -s 2M " + ShellQuote(disk)), 0);
  TableWriter table(512, 4096);
  table.Mbr(0, {{0x83, 8, 8}, {0x05, 2048, 2048}});
  const uint64_t records = MaxExtendedBootRecords + 20;
  for (uint64_t i = 0; i < records; i++)
    table.Mbr(2048 + 2 * i, i + 1 < records
                                ? std::vector<MbrSlot>{{0x83, 1, 1}, {0x05, 2 * (i + 1), 2}}
                                : std::vector<MbrSlot>{{0x83, 1, 1}});
  ASSERT_TRUE(table.WriteInto(disk));

  PartitionLayout layout;
  ASSERT_EQ(ReadPartitionLayout(disk, layout, NoPartition), WinError::Success);
  ASSERT_GT(layout.Partitions.size(), MaxExtendedBootRecords);
  for (const DiskPartition& partition : layout.Partitions) {
    SCOPED_TRACE(partition.Number);
    if (partition.Number < 5) {
      EXPECT_EQ(partition.Overlap, "");
      continue;
    }
    EXPECT_EQ(partition.Overlap.rfind("the partition table's chain of extended boot records, "
                                      "which could not be followed to its end (more than 256",
                                      0),
              0u)
        << partition.Overlap;
  }
}

// -- Runs on the volumes of a disk -------------------------------------------

std::string SectorOffset(const DiskVolume& Volume) { return std::to_string(Volume.Offset / 512); }

struct TskFile {
  bool Directory = false;
  std::string Inode;
};

// The allocated files and folders fls lists in the partition, by path; on
// NTFS without the system files and named streams.
std::map<std::string, TskFile> FlsFiles(const std::string& Disk, const DiskVolume& Volume) {
  std::string output;
  EXPECT_EQ(RunCommand("fls -o " + SectorOffset(Volume) + " -r -p " + ShellQuote(Disk), &output),
            0)
      << output;
  std::map<std::string, TskFile> files;
  const std::regex line(R"(^([rd])/[rd-] (\d+)(?:-\d+-\d+)?:\t(.*)$)");
  std::istringstream in(output);
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) continue;  // deleted, virtual
    const std::string path = match[3];
    if (path.find("(Volume Label Entry)") != std::string::npos || path.starts_with("$") ||
        path.find(':') != std::string::npos)
      continue;
    files[path] = {match[1] == "d", match[2]};
  }
  return files;
}

struct TskRuns {
  uint64_t FirstLcn = 0;
  uint64_t Clusters = 0;
  int Runs = 0;
};

TskRuns RunsOf(const std::vector<uint64_t>& Lcns) {
  TskRuns runs;
  for (size_t i = 0; i < Lcns.size(); i++)
    if (i == 0 || Lcns[i] != Lcns[i - 1] + 1) runs.Runs++;
  runs.FirstLcn = Lcns.empty() ? 0 : Lcns.front();
  runs.Clusters = Lcns.size();
  return runs;
}

// Where istat -o finds a file's clusters: on FAT from its sector list (the
// fixtures' clusters are one sector; cluster 2 starts the cluster area), on
// NTFS from the run list of its data.
TskRuns IstatRuns(const std::string& Disk, const DiskVolume& Volume, const std::string& Inode) {
  const std::string offset = SectorOffset(Volume);
  std::string output;
  std::vector<uint64_t> lcns;
  if (Volume.FileSystem == "vfat") {
    std::string stat;
    RunCommand("fsstat -o " + offset + " " + ShellQuote(Disk), &stat);
    std::smatch area;
    EXPECT_TRUE(std::regex_search(stat, area, std::regex(R"(Cluster Area: (\d+) - )")));
    const uint64_t first = area.empty() ? 0 : std::stoull(area[1]);
    EXPECT_EQ(RunCommand("istat -o " + offset + " " + ShellQuote(Disk) + " " + Inode, &output), 0);
    std::istringstream in(output.substr(output.find("Sectors:") + 8));
    for (uint64_t sector; in >> sector;) lcns.push_back(sector - first);
    return RunsOf(lcns);
  }
  EXPECT_EQ(RunCommand("istat -r -o " + offset + " " + ShellQuote(Disk) + " " + Inode, &output), 0);
  const std::regex run(R"(^\s+Starting address: (\d+), length: (\d+))");
  std::istringstream in(output.substr(output.find("Type: $DATA")));
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    if (text.starts_with("Type: ") && !lcns.empty()) break;
    if (!std::regex_search(text, match, run)) continue;
    for (uint64_t i = 0; i < std::stoull(match[2]); i++) lcns.push_back(std::stoull(match[1]) + i);
  }
  return RunsOf(lcns);
}

std::wstring ItemPathOf(wchar_t Letter, const std::string& TskPath) {
  std::wstring path{Letter, L':', L'\\'};
  for (const wchar_t c : Widen(TskPath)) path += c == L'/' ? L'\\' : c;
  return path;
}

std::string TskPathOf(const std::wstring& ItemPath) {
  std::string path = Narrow(ItemPath.substr(3));
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The items of the last run and what fls finds agree: on FAT every file and
// folder is an item and the other way round; on NTFS (where a file whose
// data is resident in its record is no item) every item of a file or folder
// is one fls finds. Folders are folders for both. The fragmented files lie
// where istat finds them.
void ExpectAnalysisAgreesWithSleuthKit(const std::string& Disk, const DiskVolume& Volume,
                                       wchar_t Letter, const std::vector<std::string>& Compared) {
  const std::map<std::string, TskFile> files = FlsFiles(Disk, Volume);
  ASSERT_FALSE(files.empty());
  const auto& items = LastRun().Items;
  size_t matched = 0;
  for (const auto& [itemPath, item] : items) {
    const std::string path = TskPathOf(itemPath);
    if (path.empty() || path == "." || path.starts_with("$") || path.find(':') != std::string::npos) continue;
    const auto file = files.find(path);
    ASSERT_NE(file, files.end()) << path;
    EXPECT_EQ(item.Directory, file->second.Directory) << path;
    matched++;
  }
  if (Volume.FileSystem == "vfat") {
    EXPECT_EQ(matched, files.size());
  }
  EXPECT_GT(matched, 0u);
  for (const std::string& path : Compared) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(files.count(path));
    const TskRuns runs = IstatRuns(Disk, Volume, files.at(path).Inode);
    const auto& item = items.at(ItemPathOf(Letter, path));
    EXPECT_EQ(item.Lcn, runs.FirstLcn);
    EXPECT_EQ(item.Clusters, runs.Clusters);
    EXPECT_EQ(item.Runs, runs.Runs);
  }
}

// A file's size and a hash of its bytes: enough to tell a change, short
// enough to show when a comparison fails.
std::string Digest(const std::string& Bytes) {
  return std::to_string(Bytes.size()) + " bytes, hash " +
         std::to_string(std::hash<std::string>()(Bytes));
}

// The files of a volume with digests of their bytes, read from its partition
// copied out of the disk: on FAT every file (mcopy -s), on NTFS the
// volume's list.
std::map<std::string, std::string> VolumeFiles(const ScratchDir& Dir, const std::string& Disk,
                                               const DiskVolume& Volume) {
  const std::string bare = Dir.File("bare.img");
  EXPECT_TRUE(ExtractRange(Disk, Volume.Offset, Volume.Length, bare));
  std::map<std::string, std::string> files;
  if (Volume.FileSystem == "ntfs") {
    for (const auto& [path, bytes] : NtfsSnapshot(bare, Volume.Files)) files[path] = Digest(bytes);
    return files;
  }
  const std::string copy = Dir.File("copied");
  fs::remove_all(copy);
  fs::create_directories(copy);
  EXPECT_EQ(RunCommand("mcopy -s -n -i " + ShellQuote(bare) + " '::/*' " + ShellQuote(copy)), 0);
  for (const auto& entry : fs::recursive_directory_iterator(copy)) {
    if (!entry.is_regular_file()) continue;
    const std::vector<uint8_t> bytes = ReadWholeFile(entry.path().string());
    files[fs::relative(entry.path(), copy).string()] = Digest(std::string(bytes.begin(), bytes.end()));
  }
  return files;
}

// What the checker of the file system says of the partition copied out of
// the disk: "" when it is clean.
std::string CheckerFindings(const ScratchDir& Dir, const std::string& Disk,
                            const DiskVolume& Volume) {
  const std::string bare = Dir.File("checked.img");
  if (!ExtractRange(Disk, Volume.Offset, Volume.Length, bare)) return "cannot copy it out";
  std::string output;
  if (Volume.FileSystem == "ntfs") return NtfsConsistent(bare, &output) ? "" : output;
  return RunCommand("fsck.fat -n " + ShellQuote(bare), &output) == 0 ? "" : output;
}

// A digest of a partition's bytes: whether a run wrote it.
std::string VolumeDigest(const ScratchDir& Dir, const TestDisk& Disk, const DiskVolume& Volume) {
  const std::string bare = Dir.File("digested.img");
  if (!ExtractRange(Disk.Path, Volume.Offset, Volume.Length, bare)) return "";
  const std::vector<uint8_t> bytes = ReadWholeFile(bare);
  return Digest(std::string(bytes.begin(), bytes.end()));
}

constexpr int32_t AnalyzeOnly = 0;
constexpr int32_t DefragmentAndOptimize = 2;

void Run(Platform& System, wchar_t Letter, int32_t Mode) {
  Recorded().Clear();
  const std::wstring path{Letter, L':'};
  RunVoldexOn(System, path.c_str(), Mode, 100, 1.0, nullptr, nullptr, nullptr, nullptr,
              KeepFigures, nullptr, nullptr, RecordReportMessage, nullptr, nullptr, nullptr);
}

// Adds the disk as a user would and runs every volume of it: analysis
// (checked against The Sleuth Kit), then a defragmentation (checked by the
// file system's checker, file by file, and byte by byte outside the
// partition).
void DefragmentEveryVolume(const ScratchDir& Dir, const TestDisk& Disk,
                           const std::map<uint32_t, std::vector<std::string>>& Compared) {
  ASSERT_FALSE(Disk.Path.empty());
  std::unique_ptr<LinuxPlatform> system = CreateLinuxPlatform();
  std::vector<wchar_t> letters;
  std::string why;
  ASSERT_EQ(AddUserImage(system->Drives(), Disk.Path, 0, letters, why), WinError::Success) << why;
  ASSERT_EQ(letters.size(), Disk.Volumes.size());
  for (size_t i = 0; i < letters.size(); i++) {
    const DiskVolume& volume = Disk.Volumes[i];
    SCOPED_TRACE("partition " + std::to_string(volume.Number));
    const DriveEntry* entry = system->Drives().FindByLetter(letters[i]);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Source, PartitionSourceName(Disk.Path, volume.Number));
    EXPECT_EQ(entry->FileSystem, volume.FileSystem);
    EXPECT_EQ(entry->PartitionOffset, volume.Offset);
    EXPECT_EQ(entry->PartitionLength, volume.Length);

    const std::string outside = DigestOutside(Disk.Path, volume.Offset, volume.Length);
    const std::map<std::string, std::string> files = VolumeFiles(Dir, Disk.Path, volume);
    ASSERT_FALSE(files.empty());

    Run(*system, letters[i], AnalyzeOnly);
    ASSERT_FALSE(LastRun().Items.empty());
    ExpectAnalysisAgreesWithSleuthKit(Disk.Path, volume, letters[i],
                                      Compared.count(volume.Number) ? Compared.at(volume.Number)
                                                                    : std::vector<std::string>{});
    const uint64_t fragmented = LastRun().FragmentedItemCount;
    EXPECT_EQ(DigestOutside(Disk.Path, volume.Offset, volume.Length), outside);

    Run(*system, letters[i], DefragmentAndOptimize);
    EXPECT_EQ(CheckerFindings(Dir, Disk.Path, volume), "");
    EXPECT_EQ(VolumeFiles(Dir, Disk.Path, volume), files);
    EXPECT_EQ(DigestOutside(Disk.Path, volume.Offset, volume.Length), outside);
    if (fragmented > 0) {
      EXPECT_LT(LastRun().FragmentedItemCount, fragmented);
    }
  }
}

const std::vector<std::string> FatCompared = {"BIG.BIN", "DIRA", "A long file name.txt"};
const std::vector<std::string> NtfsCompared = {"Big/a.bin", "frag1.bin"};

// A disk as a user holds it: how it is made, the table it must show, and
// the files whose places are compared with istat, by partition.
struct DiskCase {
  const char* Name;
  TestDisk (*Make)(const ScratchDir&);
  const char* Scheme;
  std::vector<ExpectedPartition> Table;
  std::map<uint32_t, std::vector<std::string>> Compared;
};

const DiskCase DiskCases[] = {
    {"CardWithOneFat32Partition", MakeCardDisk, "dos", {{1, 1, 34, "vfat", "FAT32", true}},
     {{1, FatCompared}}},
    {"DualBootDiskWithALogicalNtfsPartition",
     MakeDualBootDisk,
     "dos",
     {{1, 1, 4, "vfat", "FAT16", true},
      {2, 6, 65, "", "extended", false},
      {5, 7, 64, "ntfs", "NTFS or exFAT", true}},
     {{1, FatCompared}, {5, NtfsCompared}}},
    {"WindowsDiskWithEfiReservedSystemAndRecoveryPartitions",
     MakeWindowsDisk,
     "gpt",
     {{1, 1, 100, "vfat", "EFI system", true},
      {2, 101, 16, "", "Microsoft reserved", false},
      {3, 117, 64, "ntfs", "Microsoft basic data", true},
      {4, 181, 8, "ntfs", "Windows recovery", true}},
     {{1, FatCompared}, {3, NtfsCompared}}},
};

void PrintTo(const DiskCase& Case, std::ostream* Out) { *Out << Case.Name; }

class PartitionedDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(PartitionedDisk, EveryVolumeIsReadAndDefragmentedInsideItsPartition) {
  ScratchDir dir;
  const TestDisk disk = GetParam().Make(dir);
  ASSERT_FALSE(disk.Path.empty());
  ExpectLayout(disk.Path, GetParam().Scheme, GetParam().Table);
  DefragmentEveryVolume(dir, disk, GetParam().Compared);
}

INSTANTIATE_TEST_SUITE_P(Disks, PartitionedDisk, ::testing::ValuesIn(DiskCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A run over every fixed volume takes the partitions of one disk one after
// another, each written in turn.
TEST(PartitionedDiskRun, EveryPartitionOfADiskIsWrittenInOneRun) {
  ScratchDir dir;
  const TestDisk disk = MakeMixedDisk(dir);
  ASSERT_FALSE(disk.Path.empty());
  std::unique_ptr<LinuxPlatform> system = CreateLinuxPlatform();
  std::vector<wchar_t> letters;
  std::string why;
  ASSERT_EQ(AddUserImage(system->Drives(), disk.Path, 0, letters, why), WinError::Success) << why;
  std::vector<std::string> before;
  for (const DiskVolume& volume : disk.Volumes) before.push_back(VolumeDigest(dir, disk, volume));
  Recorded().Clear();
  const std::vector<VolumeResult> results =
      RunVoldexOn(*system, L"", DefragmentAndOptimize, 100, 1.0, nullptr, nullptr, nullptr,
                  nullptr, KeepFigures, nullptr, nullptr, RecordReportMessage, nullptr, nullptr,
                  nullptr);
  ASSERT_EQ(results.size(), letters.size());
  for (size_t i = 0; i < results.size(); i++) {
    SCOPED_TRACE(Narrow(results[i].Path));
    EXPECT_EQ(results[i].Outcome, VolumeOutcome::Processed) << Narrow(results[i].Message);
    EXPECT_NE(VolumeDigest(dir, disk, disk.Volumes[i]), before[i]);
    EXPECT_EQ(CheckerFindings(dir, disk.Path, disk.Volumes[i]), "");
  }
}

}  // namespace
