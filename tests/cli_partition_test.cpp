// korvane-cli on disks with a partition table: a disk with one FAT or NTFS
// partition is that volume, one with several names them and acts on none,
// "DISK:N" is partition N, add keeps every partition, list shows the others
// with their type, and a table entry that reaches past the end of the image
// is refused with nothing written, as is one that covers a sector of the
// table (an extended boot record, a GPT header or entry array).
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/disk_fixture.h"
#include "tests/support/portable_cli.h"

namespace {

bool Contains(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

// Whether Settings.ini keeps Letter for Source (lines end in CR LF or LF).
bool Keeps(const std::string& Settings, char Letter, const std::string& Source) {
  const std::string line = std::string(1, Letter) + "=" + Source;
  return Contains(Settings + "\n", line + "\n") || Contains(Settings, line + "\r\n");
}

TEST(CliPartitions, ADiskWithSeveralVolumesIsNamedPartByPart) {
  PortableCli cli;
  ASSERT_TRUE(cli.Ready());
  const TestDisk disk = MakeMixedDisk(cli.Dir());
  ASSERT_FALSE(disk.Path.empty());
  const std::string& path = disk.Path;
  const std::vector<uint8_t> before = ReadWholeFile(path);
  const std::string original = cli.Dir().File("original.img");
  ASSERT_EQ(RunCommand("cp --sparse=always " + ShellQuote(path) + " " + ShellQuote(original)), 0);

  struct Refusal {
    std::string Command;
    std::string Says;
  };
  const Refusal refusals[] = {
      {"defrag " + ShellQuote(path),
       "holds 2 FAT or NTFS partitions; name one, such as " + path + ":3"},
      {"analyze " + ShellQuote(path), path + ":1 vfat, 4.0 MiB; " + path + ":2 ext4, 4.0 MiB; "},
      {"defrag " + ShellQuote(path + ":2"), path + ":2 holds ext4, which Korvane does not"},
      {"analyze " + ShellQuote(path + ":9"), path + " has no partition 9."},
      {"analyze " + ShellQuote(path + ":0"), "partition N of " + path + " is " + path + ":N, N from 1"},
      {"add " + ShellQuote(path) + " K:", "a letter names one of them, such as " + path + ":1"},
  };
  for (const Refusal& refusal : refusals) {
    std::string output;
    EXPECT_EQ(cli.Run(refusal.Command, &output), 1) << refusal.Command << "\n" << output;
    EXPECT_TRUE(Contains(output, refusal.Says)) << refusal.Command << "\n" << output;
  }
  EXPECT_EQ(ReadWholeFile(path), before);

  // One partition by its number.
  std::string output;
  ASSERT_EQ(cli.Run("analyze " + ShellQuote(path + ":3"), &output), 0) << output;
  EXPECT_TRUE(Contains(output, "Finished")) << output;

  // add keeps every FAT and NTFS partition; list shows the ext4 one too.
  ASSERT_EQ(cli.Run("add " + ShellQuote(path), &output), 0) << output;
  EXPECT_TRUE(Contains(output, "C: " + path + ":1 (vfat KORVANE) added")) << output;
  EXPECT_TRUE(Contains(output, "D: " + path + ":3 (vfat KORVANE) added")) << output;
  const std::string settings = cli.SettingsText();
  EXPECT_TRUE(Keeps(settings, 'C', path + ":1")) << settings;
  EXPECT_TRUE(Keeps(settings, 'D', path + ":3")) << settings;
  ASSERT_EQ(cli.Run("list", &output), 0) << output;
  EXPECT_TRUE(Contains(output, "unsupported")) << output;
  EXPECT_TRUE(Contains(output, path + ":2 (ext4, 4.0 MiB)")) << output;
  ASSERT_EQ(cli.Run("list --json", &output), 0) << output;
  EXPECT_TRUE(Contains(output, "\"source\":\"" + path + ":3\",\"label\":\"KORVANE\"")) << output;
  EXPECT_TRUE(Contains(output, "\"partition\":3,\"offset\":9437184}")) << output;
  EXPECT_TRUE(Contains(output, "\"other_partitions\":[{\"source\":\"" + path +
                                   ":2\",\"partition\":2,\"offset\":5242880,\"size\":4194304,"
                                   "\"type\":\"0x83\",\"type_name\":\"Linux\","
                                   "\"file_system\":\"ext4\""))
      << output;

  // A later start finds the kept partitions again; a run by letter works.
  ASSERT_EQ(cli.Run("defrag --quiet D:", &output), 0) << output;
  const std::string fat12 = cli.Dir().File("fat12.img");
  ASSERT_TRUE(ExtractRange(path, disk.Volumes[1].Offset, disk.Volumes[1].Length, fat12));
  EXPECT_TRUE(FsckClean(fat12));
  EXPECT_EQ(DigestOutside(path, disk.Volumes[1].Offset, disk.Volumes[1].Length),
            DigestOutside(original, disk.Volumes[1].Offset, disk.Volumes[1].Length));
  ASSERT_EQ(cli.Run("remove D:", &output), 0) << output;
  EXPECT_FALSE(Keeps(cli.SettingsText(), 'D', path + ":3"));
  EXPECT_TRUE(Keeps(cli.SettingsText(), 'C', path + ":1"));
}

TEST(CliPartitions, ADiskWithOneVolumeIsThatVolume) {
  PortableCli cli;
  ASSERT_TRUE(cli.Ready());
  const std::string fat = MakeFragmentedFatImage(cli.Dir(), 16);
  ASSERT_FALSE(fat.empty());
  // A card as dd copies it: one FAT16 partition at 1 MiB and room after it.
  const TestDisk disk = AssembleDisk(cli.Dir(), "card.img", 8,
                                     "label: dos\n" + SfdiskEntry(1, 4, "e"),
                                     {{VolumeAt(1, 1, 4, "vfat"), fat}});
  ASSERT_FALSE(disk.Path.empty());
  const DiskVolume& volume = disk.Volumes[0];
  const std::string outside = DigestOutside(disk.Path, volume.Offset, volume.Length);
  std::string output;
  ASSERT_EQ(cli.Run("defrag " + ShellQuote(disk.Path), &output), 0) << output;
  EXPECT_TRUE(Contains(output, "Finished")) << output;
  EXPECT_EQ(DigestOutside(disk.Path, volume.Offset, volume.Length), outside);
  const std::string bare = cli.Dir().File("bare.img");
  ASSERT_TRUE(ExtractRange(disk.Path, volume.Offset, volume.Length, bare));
  EXPECT_TRUE(FsckClean(bare));
  EXPECT_EQ(Mtype(bare, "/A long file name.txt"), "Korvane test volume\n");
}

TEST(CliPartitions, AnEntryPastTheEndOfTheImageIsRefusedAndNothingIsWritten) {
  PortableCli cli;
  ASSERT_TRUE(cli.Ready());
  const std::string fat = MakeFragmentedFatImage(cli.Dir(), 16);
  ASSERT_FALSE(fat.empty());
  TestDisk disk = AssembleDisk(cli.Dir(), "cut.img", 8, "label: dos\n" + SfdiskEntry(1, 4, "6"),
                               {{VolumeAt(1, 1, 4, "vfat"), fat}});
  ASSERT_FALSE(disk.Path.empty());
  // A copy that stopped short: the partition's last MiB is missing.
  ASSERT_EQ(RunCommand("truncate -s 4M " + ShellQuote(disk.Path)), 0);
  const std::vector<uint8_t> before = ReadWholeFile(disk.Path);
  const std::string says = "Partition 1 of " + disk.Path +
                           " reaches past the end of the disk: its table entry ends at byte "
                           "5242880, the disk has 4194304 bytes";
  for (const std::string& command :
       {"defrag " + ShellQuote(disk.Path + ":1"), "analyze " + ShellQuote(disk.Path + ":1"),
        "add " + ShellQuote(disk.Path + ":1")}) {
    std::string output;
    EXPECT_EQ(cli.Run(command, &output), 1) << command << "\n" << output;
    EXPECT_TRUE(Contains(output, says)) << command << "\n" << output;
  }
  for (const std::string& command :
       {"defrag " + ShellQuote(disk.Path), "add " + ShellQuote(disk.Path)}) {
    std::string output;
    EXPECT_EQ(cli.Run(command, &output), 1) << command << "\n" << output;
    EXPECT_TRUE(Contains(output, disk.Path + ":1 vfat, 4.0 MiB, reaches past the end of the disk"))
        << command << "\n" << output;
  }
  EXPECT_EQ(ReadWholeFile(disk.Path), before);
  EXPECT_FALSE(Contains(cli.SettingsText(), "cut.img"));
}

// The partitions sfdisk reads from a disk, by their first sectors: whether
// Linux reads a hand-made table as it was meant.
std::vector<uint64_t> SfdiskStarts(const std::string& Disk) {
  std::string output;
  if (RunCommand("sfdisk --json " + ShellQuote(Disk) + " 2>&1", &output) != 0) return {};
  std::vector<uint64_t> starts;
  const std::regex start(R"("start":\s*(\d+))");
  for (auto match = std::sregex_iterator(output.begin(), output.end(), start);
       match != std::sregex_iterator(); ++match)
    starts.push_back(std::stoull((*match)[1]));
  return starts;
}

// A damaged table Linux still reads, whose partition Refused covers a sector
// of the table.
struct CoveredTableCase {
  const char* Name;
  TestDisk (*Make)(const ScratchDir&);
  std::vector<uint64_t> Starts;  // as sfdisk reads them
  uint32_t Refused;
  std::string Covers;
  std::string Description;  // what list says of it before the reason
  uint32_t Written;  // a partition beside it, written as usual
};

void PrintTo(const CoveredTableCase& Case, std::ostream* Out) { *Out << Case.Name; }

const CoveredTableCase CoveredTableCases[] = {
    {"ExtendedPartitionStartingOnPartition1sLastSector", MakeEbrOnFirstPartitionDisk,
     {2048, 10239, 12288}, 1,
     "the partition table's extended boot record of partition 5 at sector 10239", "vfat, 4.0 MiB", 5},
    {"LogicalPartitionOverTheNextExtendedBootRecord", MakeLogicalOverNextEbrDisk,
     {2048, 4096, 12288}, 5,
     "the partition table's extended boot record of partition 6 at sector 12287", "vfat, 4.0 MiB", 6},
    {"GptPartitionOverTheBackupHeaderAndEntries", MakeGptToTheLastSectorDisk, {2048, 10240}, 2,
     "the partition table's backup GPT header at sector 24575", "vfat \"part2\", 7.0 MiB", 1},
};

class CoveredTable : public ::testing::TestWithParam<CoveredTableCase> {};

// A partition whose range covers a sector of the table is refused whole
// when it is named, listed with the reason, and never written; the
// partition beside it is defragmented, and the table stays as it was.
TEST_P(CoveredTable, APartitionOverASectorOfTheTableIsRefusedAndNothingIsWritten) {
  const CoveredTableCase& c = GetParam();
  PortableCli cli;
  ASSERT_TRUE(cli.Ready());
  const TestDisk disk = c.Make(cli.Dir());
  ASSERT_FALSE(disk.Path.empty());
  ASSERT_EQ(SfdiskStarts(disk.Path), c.Starts);
  const std::vector<uint8_t> before = ReadWholeFile(disk.Path);
  const std::string refused = disk.Path + ":" + std::to_string(c.Refused);
  const std::string says = "Partition " + std::to_string(c.Refused) + " of " + disk.Path +
                           " overlaps " + c.Covers + " (a damaged or hand-made table)";
  for (const std::string& command : {"defrag " + ShellQuote(refused) + " --mode move-to-end",
                                     "analyze " + ShellQuote(refused)}) {
    std::string output;
    EXPECT_EQ(cli.Run(command, &output), 1) << command << "\n" << output;
    EXPECT_TRUE(Contains(output, says)) << command << "\n" << output;
  }
  // Kept in Settings.ini before the table was damaged: the same refusal.
  WriteFile(cli.Settings(), "[Volumes]\r\nK=" + refused + "\r\n");
  for (const std::string& command : {std::string("defrag K: --mode move-to-end"),
                                     "add " + ShellQuote(refused)}) {
    std::string output;
    EXPECT_EQ(cli.Run(command, &output), 1) << command << "\n" << output;
    EXPECT_TRUE(Contains(output, says)) << command << "\n" << output;
  }
  std::remove(cli.Settings().c_str());
  std::string output;
  EXPECT_EQ(cli.Run("list " + ShellQuote(disk.Path), &output), 0) << output;
  EXPECT_TRUE(Contains(output, refused + " (" + c.Description + ", overlaps " + c.Covers + ")"))
      << output;
  EXPECT_TRUE(ReadWholeFile(disk.Path) == before) << "the refused runs wrote to the disk";

  // The partition beside it: its run writes only inside it.
  const DiskVolume& written = disk.Volumes[1];
  ASSERT_EQ(written.Number, c.Written);
  const std::string outside = DigestOutside(disk.Path, written.Offset, written.Length);
  EXPECT_EQ(cli.Run("defrag " + ShellQuote(disk.Path + ":" + std::to_string(c.Written)) +
                        " --mode move-to-end",
                    &output),
            0)
      << output;
  EXPECT_EQ(DigestOutside(disk.Path, written.Offset, written.Length), outside);
  EXPECT_EQ(SfdiskStarts(disk.Path), c.Starts);
}

INSTANTIATE_TEST_SUITE_P(Disks, CoveredTable, ::testing::ValuesIn(CoveredTableCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
