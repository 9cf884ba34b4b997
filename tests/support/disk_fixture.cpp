/*
 * Builds partitioned disk images as sparse files. Each Make function gets its volume images from
 * the FAT and NTFS fixtures, describes the layout in MiB or sectors and hands both to one of two
 * assemblers. AssembleDisk lets sfdisk write the table before the volumes are copied in, while
 * AssembleWrittenDisk writes a prepared table after them. Both set Path only when every step has
 * worked, so a caller tests Path and not Volumes, which may already be partly filled. The last two
 * functions read ranges of a finished disk.
 */
#include "tests/support/disk_fixture.h"

#include "tests/support/ntfs_fixture.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t SectorsPerMiB = MiB / 512;

// sfdisk reads plain numbers as sectors: 5 MiB becomes "10240".
std::string Sectors(uint64_t MiBs) { return std::to_string(MiBs * SectorsPerMiB); }

// Copies each fill's image into the disk at its volume's offset and lists
// the volume in Disk; false at the first that fails.
bool CopyVolumes(const std::string& Path, const std::vector<DiskFill>& Fills, TestDisk& Disk) {
  for (const DiskFill& fill : Fills) {
    // An empty image name means that its fixture failed. The seek counts whole MiB, so a remainder
    // in the offset would be dropped. notrunc keeps the disk behind the volume, and sparse skips
    // blocks of zeros, which relies on the target reading as zero there, as a file extended by
    // truncate does.
    if (fill.Image.empty() ||
        RunCommand("dd if=" + ShellQuote(fill.Image) + " of=" + ShellQuote(Path) +
                   " bs=1M seek=" + std::to_string(fill.Volume.Offset / MiB) +
                   " conv=notrunc,sparse status=none") != 0)
      return false;
    Disk.Volumes.push_back(fill.Volume);
  }
  return true;
}

}  // namespace

std::string SfdiskEntry(uint64_t StartMiB, uint64_t SizeMiB, const std::string& Type) {
  // SfdiskEntry(1, 4, "6") gives "start=2048, size=8192, type=6". The newline at the end lets
  // callers join entries into a script.
  return "start=" + Sectors(StartMiB) + ", size=" + Sectors(SizeMiB) + ", type=" + Type + "\n";
}

DiskVolume VolumeAt(uint32_t Number, uint64_t StartMiB, uint64_t SizeMiB,
                    const std::string& FileSystem, std::vector<std::string> Files) {
  return {Number, StartMiB * MiB, SizeMiB * MiB, FileSystem, std::move(Files)};
}

TestDisk AssembleDisk(const ScratchDir& Dir, const std::string& Name, uint64_t SizeMiB,
                      const std::string& Script, const std::vector<DiskFill>& Fills) {
  TestDisk disk;
  const std::string path = Dir.File(Name);
  const std::string script = Dir.File(Name + ".sfdisk");
  WriteFile(script, Script);
  // The file needs its full size before sfdisk runs, since the partitions are laid out within it.
  if (RunCommand("truncate -s " + std::to_string(SizeMiB) + "M " + ShellQuote(path) +
                 " && sfdisk -q " + ShellQuote(path) + " < " + ShellQuote(script)) != 0)
    return disk;
  if (!CopyVolumes(path, Fills, disk)) return disk;
  disk.Path = path;
  return disk;
}

TestDisk AssembleWrittenDisk(const ScratchDir& Dir, const std::string& Name, uint64_t SizeMiB,
                             const TableWriter& Table, const std::vector<DiskFill>& Fills) {
  TestDisk disk;
  const std::string path = Dir.File(Name);
  if (RunCommand("truncate -s " + std::to_string(SizeMiB) + "M " + ShellQuote(path)) != 0)
    return disk;
  if (!CopyVolumes(path, Fills, disk)) return disk;
  if (!Table.WriteInto(path)) return disk;
  disk.Path = path;
  return disk;
}

TestDisk MakeEbrOnFirstPartitionDisk(const ScratchDir& Dir) {
  TableWriter table(512, 12 * SectorsPerMiB);
  // Partition 1 covers sectors 2048 to 10239 (2048 + 8192 - 1), and the extended partition begins
  // on that last sector and takes the rest of the disk.
  table.Mbr(0, {{0x06, 2048, 8192}, {0x05, 10239, 12 * SectorsPerMiB - 10239}});
  // The start of a logical partition counts from its own extended boot record: 10239 + 2049 =
  // 12288, which is 6 MiB.
  table.Mbr(10239, {{0x06, 12288 - 10239, 8192}});
  return AssembleWrittenDisk(Dir, "ebr-on-first.img", 12, table,
                             {{VolumeAt(1, 1, 4, "vfat"), MakeFragmentedFatImage(Dir, 16)},
                              {VolumeAt(5, 6, 4, "vfat"), MakeFatImage(Dir, "logical.img", 16, 4096, 1)}});
}

TestDisk MakeLogicalOverNextEbrDisk(const ScratchDir& Dir) {
  TableWriter table(512, 12 * SectorsPerMiB);
  table.Mbr(0, {{0x05, 2048, 12 * SectorsPerMiB - 2048}});
  // Both starts are relative to sector 2048. The logical partition begins at 4096 and ends at
  // 12287, and the link leads to the next boot record at 12287. Its length of 8193 is that record
  // plus the 8192 sectors of partition 6.
  table.Mbr(2048, {{0x06, 2048, 8192}, {0x05, 12287 - 2048, 8193}});
  // One sector behind this record, at 12288, partition 6 begins.
  table.Mbr(12287, {{0x06, 1, 8192}});
  return AssembleWrittenDisk(Dir, "logical-over-ebr.img", 12, table,
                             {{VolumeAt(5, 2, 4, "vfat"), MakeFragmentedFatImage(Dir, 16)},
                              {VolumeAt(6, 6, 4, "vfat"), MakeFatImage(Dir, "next.img", 16, 4096, 1)}});
}

TestDisk MakeGptToTheLastSectorDisk(const ScratchDir& Dir) {
  // 12 MiB are 24576 sectors, so the last one is 24575.
  const uint64_t last = 12 * SectorsPerMiB - 1;
  TableWriter table(512, last + 1);
  const std::string data = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
  // Partition 2 runs from 10240 to 24575, which is 14336 sectors or 7 MiB, the size its FAT image
  // is made with below. LastUsable has to be raised along with it.
  table.Gpt({.Partitions = {{data, 2048, 10239}, {data, 10240, last}}, .LastUsable = last});
  // CopyVolumes keeps the order of the fills, so partition 2 comes first here to become
  // Volumes[0].
  return AssembleWrittenDisk(
      Dir, "gpt-to-the-end.img", 12, table,
      {{VolumeAt(2, 5, 7, "vfat"), MakeFragmentedFatImage(Dir, 16, 7 * 1024, "tail.img")},
       {VolumeAt(1, 1, 4, "vfat"), MakeFatImage(Dir, "head.img", 16, 4096, 1)}});
}

TestDisk MakeCardDisk(const ScratchDir& Dir) {
  // This image is 34 MiB by default, the size given to the partition; change both together.
  const std::string fat = MakeFragmentedFatImage(Dir, 32);
  return AssembleDisk(Dir, "card.img", 36, "label: dos\n" + SfdiskEntry(1, 34, "c"),
                  {{VolumeAt(1, 1, 34, "vfat"), fat}});
}

TestDisk MakeDualBootDisk(const ScratchDir& Dir) {
  const std::string fat = MakeFragmentedFatImage(Dir, 16);
  const std::string ntfs = MakeFragmentedNtfsImage(Dir, "dualboot-ntfs.img");
  // The extended partition starts at 6 MiB; its logical partition a MiB
  // later, behind the extended boot record.
  const std::string script =
      "label: dos\n" + SfdiskEntry(1, 4, "6") + SfdiskEntry(6, 65, "5") + SfdiskEntry(7, 64, "7");
  return AssembleDisk(Dir, "dualboot.img", 72, script,
                  {{VolumeAt(1, 1, 4, "vfat"), fat},
                   {VolumeAt(5, 7, 64, "ntfs", FragmentedNtfsFiles()), ntfs}});
}

TestDisk MakeWindowsDisk(const ScratchDir& Dir) {
  const std::string efi = MakeFragmentedFatImage(Dir, 32, 100 * 1024, "efi.img");
  const std::string system = MakeFragmentedNtfsImage(Dir, "windows-ntfs.img");
  std::string recovery = MakeNtfsImage(Dir, "recovery.img", 8);
  const std::string tool = Dir.File("winre.wim");
  WriteFile(tool, PatternContent(77, 300000));
  // Clearing the name makes CopyVolumes reject the fill, so a failed copy ends in a disk without a
  // Path.
  if (!recovery.empty() && !NtfsCopyIn(recovery, tool, "/winre.wim")) recovery.clear();
  // The entries follow each other without gaps: 1 + 100 = 101, then 117, 181 and 189. The last MiB
  // of the 190 stays free for the backup table.
  const std::string script = "label: gpt\n" +
                             SfdiskEntry(1, 100, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B") +
                             SfdiskEntry(101, 16, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE") +
                             SfdiskEntry(117, 64, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7") +
                             SfdiskEntry(181, 8, "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC");
  // The reserved partition gets no fill, so the volume numbers go from 1 to 3.
  return AssembleDisk(Dir, "windows.img", 190, script,
                  {{VolumeAt(1, 1, 100, "vfat"), efi},
                   {VolumeAt(3, 117, 64, "ntfs", FragmentedNtfsFiles()), system},
                   {VolumeAt(4, 181, 8, "ntfs", {"/winre.wim"}), recovery}});
}

TestDisk MakeMixedDisk(const ScratchDir& Dir) {
  const std::string fat16 = MakeFragmentedFatImage(Dir, 16);
  const std::string fat12 = MakeFragmentedFatImage(Dir, 12);
  const std::string ext4 = Dir.File("linux.img");
  // -F lets mkfs.ext4 work on a regular file instead of a block device.
  if (RunCommand("truncate -s 4M " + ShellQuote(ext4) + " && mkfs.ext4 -q -F " + ShellQuote(ext4)) !=
      0)
    return {};
  const std::string script = "label: dos\n" + SfdiskEntry(1, 4, "6") + SfdiskEntry(5, 4, "83") +
                             SfdiskEntry(9, 1, "1");
  TestDisk disk = AssembleDisk(Dir, "mixed.img", 11, script,
                               {{VolumeAt(1, 1, 4, "vfat"), fat16},
                                {VolumeAt(2, 5, 4, "ext4"), ext4},
                                {VolumeAt(3, 9, 1, "vfat"), fat12}});
  // The ext4 image had to be a fill to get onto the disk, and each fill is listed, so it is taken
  // off the list afterwards.
  std::erase_if(disk.Volumes, [](const DiskVolume& volume) { return volume.FileSystem == "ext4"; });
  return disk;
}

std::string DigestOutside(const std::string& Path, uint64_t Offset, uint64_t Length) {
  std::string head, tail;
  RunCommand("head -c " + std::to_string(Offset) + " " + ShellQuote(Path) + " | sha256sum", &head);
  // tail counts bytes from 1, hence the + 1: for 4 MiB at 1 MiB it starts with byte 5242881, the
  // first one behind the range.
  RunCommand("tail -c +" + std::to_string(Offset + Length + 1) + " " + ShellQuote(Path) +
                 " | sha256sum",
             &tail);
  return head + tail;
}

bool ExtractRange(const std::string& Disk, uint64_t Offset, uint64_t Length,
                  const std::string& To) {
  // dd counts in 512-byte blocks here, so Offset and Length must be multiples of 512; a remainder
  // would be cut off.
  return RunCommand("dd if=" + ShellQuote(Disk) + " of=" + ShellQuote(To) +
                    " bs=512 skip=" + std::to_string(Offset / 512) +
                    " count=" + std::to_string(Length / 512) + " status=none") == 0;
}
