/*
 * Checks how drives are found on Linux, mostly against text and files made in scratch folders.
 * Mount information goes from ParseMountInfo into lists that give a folder its file system and its
 * noatime option; block devices go from a fake /sys/class/block through DetectBlockVolumes into
 * BlockVolume records. Both paths meet in DriveTable, which AddMountedFolder and FillDriveTable
 * fill and from which LinuxPlatform answers for a letter. Two tests look at the real devices of
 * the machine, and one of them needs root to attach a loop device.
 */
#include "platform/linux/drive_detect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/volume_settings.h"
#include "platform/offline/fat/fat_backend.h"
#include "platform/offline/ntfs/ntfs_backend.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/fat_fixture.h"
#include "tests/support/ntfs_fixture.h"

namespace {

namespace fs = std::filesystem;

// Every kind of line mountinfo has: optional fields before the "-", escaped
// blanks and tabs, FUSE, network and pseudo file systems, a line without
// super options, and malformed lines.
constexpr const char* MountInfoFixture =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
    "23 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "24 22 0:22 / /sys rw,nosuid shared:2 - sysfs sysfs rw\n"
    "25 24 0:26 / /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw,nsdelegate\n"
    "26 22 0:5 / /dev rw,nosuid shared:3 - devtmpfs udev rw,size=8000k\n"
    "27 22 0:25 / /run rw,nosuid,nodev shared:5 - tmpfs tmpfs rw,size=1600k,mode=755\n"
    "28 22 8:17 / /media/ann/USB\\040STICK rw,nosuid,nodev shared:80 master:7 - vfat "
    "/dev/sdb1 rw,fmask=0022\n"
    "29 22 0:50 / /mnt/win rw,relatime shared:90 - fuseblk /dev/sda3 rw,user_id=0\n"
    "30 22 0:51 /export /mnt/nfs\\011share rw shared:91 - nfs4 server:/export rw,vers=4.2\n"
    "31 22 0:52 / /home/ann/remote rw,nosuid - fuse.sshfs ann@host:/home rw\n"
    "32 22 0:53 / /mnt/smb rw - cifs //server/share rw\n"
    "33 22 0:54 / /mnt/overlay rw - overlay overlay rw,lowerdir=/a\n"
    "34 22 254:0 / /mnt/zram rw - ext4 /dev/zram0 rw\n"
    "35 22 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
    "36 22 0:60 / /mnt/old rw - ext2 /dev/sdc1\n"
    "this line is not mountinfo\n"
    "37 22 8:33 / /mnt/broken rw shared:1\n"
    "38 22 0:31 / /proc/sys/fs/binfmt_misc rw - binfmt_misc binfmt_misc rw";

TEST(DriveDetect, ParseMountInfoReadsEveryField) {
  const std::vector<MountInfoEntry> entries = ParseMountInfo(MountInfoFixture);
  // The fixture has 18 lines; the one that is no mountinfo line and the one without a "-" are
  // dropped, which leaves 16. The last line has no newline at its end and still counts.
  ASSERT_EQ(entries.size(), 16u);
  // Indexes follow the lines that parsed: entry 6 is the line with ID 28. Its two optional fields,
  // shared:80 and master:7, must be skipped up to the "-", or the type and source would be read
  // from the wrong place.
  const MountInfoEntry& usb = entries[6];
  EXPECT_EQ(usb.Major, 8u);
  EXPECT_EQ(usb.Minor, 17u);
  EXPECT_EQ(usb.Root, "/");
  EXPECT_EQ(usb.MountPoint, "/media/ann/USB STICK");
  EXPECT_EQ(usb.Options, "rw,nosuid,nodev");
  EXPECT_EQ(usb.FsType, "vfat");
  EXPECT_EQ(usb.Source, "/dev/sdb1");
  EXPECT_EQ(usb.SuperOptions, "rw,fmask=0022");

  const MountInfoEntry& nfs = entries[8];
  EXPECT_EQ(nfs.Root, "/export");
  // The kernel writes blanks in a path as octal escapes, \040 for a space and \011 for a tab,
  // because a blank separates the fields.
  EXPECT_EQ(nfs.MountPoint, "/mnt/nfs\tshare");
  EXPECT_EQ(nfs.Source, "server:/export");
  EXPECT_EQ(entries[14].MountPoint, "/mnt/old");
  EXPECT_EQ(entries[14].SuperOptions, "");
}

TEST(DriveDetect, ParseMountInfoSurvivesGarbage) {
  const char* inputs[] = {"",
                          "\n\n",
                          "- - - - - - - - -",
                          "1 2 x:y / / rw - ext4 /dev/a rw",
                          "1 2 3:4 / / rw -",
                          "1 2 3:4 / / rw a b c"};
  // The inputs fail in different ways: no text at all, fields that are no numbers, a device number
  // x:y, nothing after the "-", or no "-".
  for (const char* input : inputs) EXPECT_TRUE(ParseMountInfo(input).empty()) << input;
  // An escape needs three octal digits: \04 has two and stays as written. The mount point that
  // ends in a lone backslash must not cost the line its entry.
  EXPECT_EQ(ParseMountInfo("1 2 3:4 /a\\04 /b\\ rw - t s o\n")[0].Root, "/a\\04");
}

TEST(DriveDetect, MountedFileSystemsLeavePseudoOnesOutAndGetTheirTypes) {
  struct Expected {
    const char* MountPoint;
    const char* FsType;
    DriveType Type;
  };
  // Five of the 16 parsed entries are pseudo file systems (proc, sysfs, cgroup2, devtmpfs and
  // binfmt_misc), so 11 remain, in the order of the fixture. The type does not hang on the file
  // system name alone: ext4 on /dev/zram0 is a RAM disk, ext4 on /dev/sda2 is fixed.
  const Expected expected[] = {
      {"/", "ext4", DriveType::Fixed},
      {"/run", "tmpfs", DriveType::RamDisk},
      {"/media/ann/USB STICK", "vfat", DriveType::Fixed},
      {"/mnt/win", "fuseblk", DriveType::Fixed},
      {"/mnt/nfs\tshare", "nfs4", DriveType::Remote},
      {"/home/ann/remote", "fuse.sshfs", DriveType::Remote},
      {"/mnt/smb", "cifs", DriveType::Remote},
      {"/mnt/overlay", "overlay", DriveType::Fixed},
      {"/mnt/zram", "ext4", DriveType::RamDisk},
      {"/media/cdrom", "iso9660", DriveType::CdRom},
      {"/mnt/old", "ext2", DriveType::Fixed},
  };
  const std::vector<MountedFileSystem> found =
      ListMountedFileSystems(ParseMountInfo(MountInfoFixture));
  ASSERT_EQ(found.size(), std::size(expected));
  for (size_t i = 0; i < found.size(); i++) {
    EXPECT_EQ(found[i].MountPoint, expected[i].MountPoint);
    EXPECT_EQ(found[i].FsType, expected[i].FsType);
    EXPECT_EQ(found[i].Type, expected[i].Type) << found[i].MountPoint;
  }
  EXPECT_EQ(found[4].Source, "server:/export");
}

// Mounts over mounts, as a machine has them: the deepest mount point that
// holds a path names its file system, a later mount at the same point hides
// the earlier one, and "/data" does not hold "/database".
constexpr const char* NestedMounts =
    "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "40 22 8:1 / /data rw,noatime - xfs /dev/sdb1 rw\n"
    "41 40 0:45 /@photos /data/photos rw,relatime - btrfs /dev/sdc1 rw,subvol=/@photos\n"
    "42 22 8:2 / /srv rw,relatime - ext4 /dev/sdd1 rw\n"
    "43 22 0:46 / /srv rw,nosuid,noatime - tmpfs tmpfs rw\n"
    "44 22 8:3 / /mnt/my\\040disk rw,strictatime - ext4 /dev/sde1 rw\n";

TEST(DriveDetect, AFolderGetsTheFileSystemAndOptionsOfTheMountThatHoldsIt) {
  const std::vector<MountInfoEntry> mounts = ParseMountInfo(NestedMounts);
  ASSERT_EQ(mounts.size(), 6u);
  struct Case {
    const char* Path;
    const char* FsType;
    bool NoAtime;
  };
  // Options come from the holding mount alone: /data/photos is relatime though /data above it is
  // noatime. /data/photosets shares the letters of /data/photos but not the folder, so /data holds
  // it. /srv/www gets the later tmpfs, and strictatime does not count as noatime.
  const Case cases[] = {
      {"/", "ext4", false},
      {"/home/ann", "ext4", false},
      {"/data", "xfs", true},
      {"/data/raw/2024", "xfs", true},
      {"/database", "ext4", false},
      {"/data/photos", "btrfs", false},
      {"/data/photos/trip", "btrfs", false},
      {"/data/photosets", "xfs", true},
      {"/srv/www", "tmpfs", true},
      {"/mnt/my disk/x", "ext4", false},
  };
  for (const Case& c : cases) {
    const MountInfoEntry* mount = FindMountOf(mounts, c.Path);
    ASSERT_NE(mount, nullptr) << c.Path;
    EXPECT_EQ(mount->FsType, c.FsType) << c.Path;
    EXPECT_EQ(HasMountOption(mount->Options, "noatime"), c.NoAtime) << c.Path;
  }
  EXPECT_EQ(FindMountOf(ParseMountInfo("40 22 8:1 / /data rw - xfs /dev/sdb1 rw"), "/home"),
            nullptr);
  EXPECT_EQ(FindMountOf({}, "/"), nullptr);

  // An option counts as a whole item between commas, not as a piece of text: nodiratime and
  // noatimes must not pass for noatime, and the empty items of "," match nothing.
  const std::pair<const char*, bool> options[] = {{"noatime", true},
                                                  {"rw,noatime", true},
                                                  {"rw,noatime,nosuid", true},
                                                  {"rw,relatime", false},
                                                  {"rw,nodiratime", false},
                                                  {"rw,noatimes", false},
                                                  {"", false},
                                                  {",", false}};
  for (const auto& [list, has] : options) EXPECT_EQ(HasMountOption(list, "noatime"), has) << list;
}

TEST(DriveDetect, AMountedFolderJoinsTheTableWithItsFileSystem) {
  const std::vector<MountInfoEntry> mounts = ParseMountInfo(NestedMounts);
  DriveTable table;
  wchar_t letter = 0;
  // letter is an output: the table chooses it. The slash at the end of the path is gone from the
  // stored source, which lets the second call below, made without it, meet the same entry.
  ASSERT_EQ(AddMountedFolder(table, "/data/photos/trip/", mounts, letter), WinError::Success);
  const DriveEntry* entry = table.FindByLetter(letter);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Source, "/data/photos/trip");
  EXPECT_EQ(entry->Kind, SourceKind::MountedDirectory);
  EXPECT_EQ(entry->Type, DriveType::Fixed);
  EXPECT_EQ(entry->FileSystem, "btrfs");
  EXPECT_EQ(entry->Label, "");
  // Again: the same entry. Without a mount that holds it: no name.
  wchar_t again = 0;
  ASSERT_EQ(AddMountedFolder(table, "/data/photos/trip", mounts, again), WinError::Success);
  EXPECT_EQ(again, letter);
  ASSERT_EQ(AddMountedFolder(table, "/data/raw", {}, again), WinError::Success);
  EXPECT_EQ(table.FindByLetter(again)->FileSystem, "");
  // Three calls succeeded but two of them named the same folder, so the table holds
  // /data/photos/trip and /data/raw.
  EXPECT_EQ(table.Entries().size(), 2u);
}

// NtfsDisableLastAccessUpdate as the mounted folders of the table make it:
// missing without one, 1 when one lies on a noatime mount, else 0.
TEST(DriveDetect, TheLastAccessValueFollowsTheNoatimeOptionOfMountedFolders) {
  const std::vector<MountInfoEntry> mounts = ParseMountInfo(NestedMounts);
  struct Case {
    std::vector<std::string> Folders;
    uint32_t Result;
    uint32_t Value;
  };
  // The 7 in the first case is what value starts with below: on FileNotFound it must be left as it
  // was. The last case shows that one noatime folder among others is enough for 1, and
  // /data/photos gives 0 because the noatime of /data does not carry down to it.
  const Case cases[] = {
      {{}, WinError::FileNotFound, 7},
      {{"/home/ann"}, WinError::Success, 0},
      {{"/data/raw"}, WinError::Success, 1},
      {{"/srv/www"}, WinError::Success, 1},
      {{"/data/photos"}, WinError::Success, 0},
      {{"/mnt/my disk"}, WinError::Success, 0},
      {{"/home/ann", "/data/raw"}, WinError::Success, 1},
  };
  ScratchDir dir;
  const std::string image = MakeFatImage(dir, "fat.img", 12, 1024, 1);
  ASSERT_FALSE(image.empty());
  for (const Case& c : cases) {
    DriveTable table;
    wchar_t letter = 0;
    // Images are read offline: they never count.
    ASSERT_EQ(table.Add(image, SourceKind::ImageFile, DriveType::Fixed, 0, letter),
              WinError::Success);
    for (const std::string& folder : c.Folders)
      ASSERT_EQ(AddMountedFolder(table, folder, mounts, letter), WinError::Success);
    uint32_t value = 7;
    EXPECT_EQ(LastAccessUpdateValue(table, mounts, value), c.Result) << c.Folders.size();
    EXPECT_EQ(value, c.Value) << (c.Folders.empty() ? "" : c.Folders.back());
  }
  // A folder that no mount of the list holds: missing as well.
  DriveTable table;
  wchar_t letter = 0;
  ASSERT_EQ(AddMountedFolder(table, "/home/ann", {}, letter), WinError::Success);
  uint32_t value = 7;
  EXPECT_EQ(LastAccessUpdateValue(table, {}, value), WinError::FileNotFound);
  EXPECT_EQ(value, 7u);
}

TEST(DriveDetect, ProbeFileSystemFindsFatAndNothingInZeros) {
  ScratchDir dir;
  const std::string fat = MakeFatImage(dir, "fat.img", 12, 1024, 1);
  ASSERT_FALSE(fat.empty());
  const std::string zeros = dir.File("zeros.img");
  WriteFile(zeros, std::string(1024 * 1024, '\0'));
  const std::string empty = dir.File("empty.img");
  WriteFile(empty, "");

  std::string type = "x", label = "x";
  EXPECT_EQ(ProbeFileSystem(fat, type, label), WinError::Success);
  EXPECT_EQ(type, "vfat");
  EXPECT_EQ(label, "KORVANE");

  struct Case {
    std::string Path;
    uint32_t Expected;
  };
  // Three failures are kept apart: a file that can be read but holds nothing known, a path that is
  // missing, and a folder.
  const Case failures[] = {
      {zeros, WinError::UnrecognizedVolume},
      {dir.File("missing.img"), WinError::FileNotFound},
      {dir.Path(), WinError::InvalidParameter},
  };
  for (const Case& c : failures) {
    // At the first failure both strings still hold vfat and KORVANE from the call above, so
    // finding them empty shows that a failed probe clears them.
    EXPECT_EQ(ProbeFileSystem(c.Path, type, label), c.Expected) << c.Path;
    EXPECT_EQ(type, "");
    EXPECT_EQ(label, "");
  }
  // For an empty file just a failure is asked for; which code it gives is left open.
  EXPECT_NE(ProbeFileSystem(empty, type, label), WinError::Success);
}

// A /sys/class/block as the kernel lays it out: links to device folders,
// partitions inside their disk's folder, "size" in 512-byte units. The device
// nodes are files in a scratch /dev.
class FakeSysBlock {
 public:
  explicit FakeSysBlock(const ScratchDir& Dir)
      : m_Class(Dir.File("class-block")), m_Devices(Dir.File("devices")), m_Dev(Dir.File("dev")) {
    // devices/ is not made here; it appears with the first Add, which creates the whole path below
    // it.
    fs::create_directories(m_Class);
    fs::create_directories(m_Dev);
  }
  // Adds a device folder under Parent (a path below devices/) with a class link.
  std::string Add(const std::string& Parent, const std::string& Name, uint64_t Sectors,
                  const std::string& Node = "") {
    // Parent gives the place in the device tree: "pci0/ata1/sda" with the name sda1 puts the
    // partition inside the folder of its disk.
    const std::string folder = m_Devices + "/" + Parent + "/" + Name;
    fs::create_directories(folder);
    WriteFile(folder + "/size", std::to_string(Sectors) + "\n");
    // Each device gets the same numbers and DEVTYPE=disk, partitions too. What sets a partition
    // apart here is its place and the partition file the tests add.
    WriteFile(folder + "/uevent", "MAJOR=8\nMINOR=0\nDEVNAME=" + Name + "\nDEVTYPE=disk\n");
    fs::create_directory_symlink(folder, m_Class + "/" + Name);
    // The node is a copy of an image file under the device's name; without Node the device has no
    // file in dev. The link above and this copy throw when the name exists, so a name can be added
    // once per object.
    if (!Node.empty()) fs::copy_file(Node, m_Dev + "/" + Name);
    // The folder is returned so that the caller can add attribute files such as removable,
    // partition or loop/backing_file.
    return folder;
  }
  const std::string& Class() const { return m_Class; }
  const std::string& Dev() const { return m_Dev; }

 private:
  std::string m_Class, m_Devices, m_Dev;
};

TEST(DriveDetect, DetectBlockVolumesKeepsFatVolumesWithTheirDriveTypes) {
  ScratchDir dir;
  const std::string fat = MakeFatImage(dir, "fat.img", 12, 1024, 1);
  ASSERT_FALSE(fat.empty());
  const std::string zeros = dir.File("zeros.img");
  WriteFile(zeros, std::string(256 * 1024, '\0'));
  // 2048 sectors of 512 bytes are 1 MiB, the size of the FAT image that most of the nodes are
  // copied from.
  constexpr uint64_t Sectors = 2048;

  FakeSysBlock sys(dir);
  // sda holds zeros and must not be listed, while sda1 inside it must be, as Fixed; sda1 has no
  // removable file of its own.
  WriteFile(sys.Add("pci0/ata1", "sda", Sectors, zeros) + "/removable", "0\n");
  const std::string sda1 = sys.Add("pci0/ata1/sda", "sda1", Sectors, fat);
  WriteFile(sda1 + "/partition", "1\n");
  // sdb says removable 0 but hangs below usb1, and still has to come out as Removable; sdc gets
  // there by its flag.
  WriteFile(sys.Add("pci0/usb1/1-1", "sdb", Sectors, fat) + "/removable", "0\n");
  WriteFile(sys.Add("pci0/ata2", "sdc", Sectors, fat) + "/removable", "1\n");
  WriteFile(sys.Add("pci0/ata3", "sdd", 0, fat) + "/removable", "0\n");  // size 0
  // sr0, zram0 and ram0 sit in the same folder without attribute files, so their names are what
  // tells them apart. ram0 holds zeros and drops out.
  sys.Add("virtual", "sr0", Sectors, fat);
  sys.Add("virtual", "zram0", Sectors, fat);
  sys.Add("virtual", "ram0", Sectors, zeros);
  fs::create_directories(sys.Add("virtual", "loop0", Sectors, fat) + "/loop");  // detached
  // loop1 differs from loop0 by its backing_file, the mark of an attached image.
  const std::string loop1 = sys.Add("virtual", "loop1", Sectors, fat);
  fs::create_directories(loop1 + "/loop");
  WriteFile(loop1 + "/loop/backing_file", fat + "\n");

  struct Expected {
    const char* Name;
    DriveType Type;
  };
  // Ordered by name, not by the order of the Add calls. Four devices are absent: sda and ram0 hold
  // zeros, sdd has size 0 and loop0 is detached.
  const Expected expected[] = {{"loop1", DriveType::Fixed},   {"sda1", DriveType::Fixed},
                               {"sdb", DriveType::Removable}, {"sdc", DriveType::Removable},
                               {"sr0", DriveType::CdRom},     {"zram0", DriveType::RamDisk}};
  const std::vector<BlockVolume> found = DetectBlockVolumes(sys.Class(), sys.Dev());
  ASSERT_EQ(found.size(), std::size(expected));
  for (size_t i = 0; i < found.size(); i++) {
    EXPECT_EQ(found[i].Name, expected[i].Name);
    EXPECT_EQ(found[i].Device, sys.Dev() + "/" + expected[i].Name);
    EXPECT_EQ(found[i].Type, expected[i].Type) << found[i].Name;
    EXPECT_EQ(found[i].FileSystem, "vfat");
    EXPECT_EQ(found[i].Label, "KORVANE");
    EXPECT_EQ(found[i].Size, Sectors * 512);
  }
  // A class folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(DetectBlockVolumes(dir.File("no such folder"), sys.Dev()).empty());
}

// A whole disk whose partitions have no device of their own (a loop device
// bound without partition scanning, no udev to make the nodes) lists each
// FAT partition as DEVICE:N; a partition with a device is listed as that.
TEST(DriveDetect, DetectBlockVolumesListsThePartitionsOfAWholeDiskWithoutDevices) {
  ScratchDir dir;
  const TestDisk disk = MakeMixedDisk(dir);
  ASSERT_FALSE(disk.Path.empty());
  const std::string fat = MakeFatImage(dir, "fat.img", 12, 1024, 1);
  ASSERT_FALSE(fat.empty());
  constexpr uint64_t Sectors = 11 * 2048;

  FakeSysBlock sys(dir);
  const std::string loop2 = sys.Add("virtual", "loop2", Sectors, disk.Path);
  fs::create_directories(loop2 + "/loop");
  WriteFile(loop2 + "/loop/backing_file", disk.Path + "\n");
  // sdb's first partition has a device with a node, its third none.
  WriteFile(sys.Add("pci0/ata1", "sdb", Sectors, disk.Path) + "/removable", "1\n");
  WriteFile(sys.Add("pci0/ata1/sdb", "sdb1", 8192, fat) + "/partition", "1\n");
  // No Node is given, so sdb3 is known to sysfs but has no file in dev; that is why its partition
  // must be listed through the disk, as sdb:3.
  WriteFile(sys.Add("pci0/ata1/sdb", "sdb3", 2048) + "/partition", "3\n");

  struct Expected {
    const char* Name;
    uint32_t Partition;
  };
  // sdb:1 is absent because sdb1 has a node and stands for it, with Partition 0. sdb:3 comes
  // before sdb1 although a byte comparison would put the digit 1 before the colon, so the order is
  // not that of the plain names.
  const Expected expected[] = {{"loop2:1", 1}, {"loop2:3", 3}, {"sdb:3", 3}, {"sdb1", 0}};
  const std::vector<BlockVolume> found = DetectBlockVolumes(sys.Class(), sys.Dev());
  ASSERT_EQ(found.size(), std::size(expected));
  for (size_t i = 0; i < found.size(); i++) {
    SCOPED_TRACE(expected[i].Name);
    EXPECT_EQ(found[i].Name, expected[i].Name);
    EXPECT_EQ(found[i].FileSystem, "vfat");
    EXPECT_EQ(found[i].Partition, expected[i].Partition);
    if (expected[i].Partition == 0) continue;
    // disk.Volumes is indexed by position, not by partition number: 0 is partition 1 and 1 is
    // partition 3.
    const DiskVolume& volume = disk.Volumes[expected[i].Partition == 1 ? 0 : 1];
    // Cuts loop2:3 down to loop2, the disk whose drive type the partition must share.
    const std::string device = found[i].Name.substr(0, found[i].Name.find(':'));
    EXPECT_EQ(found[i].Device, PartitionSourceName(sys.Dev() + "/" + device, volume.Number));
    EXPECT_EQ(found[i].Size, volume.Length);
    EXPECT_EQ(found[i].PartitionOffset, volume.Offset);
    EXPECT_EQ(found[i].Type, device == "sdb" ? DriveType::Removable : DriveType::Fixed);
  }

  // In the table they are block devices with their place on the disk.
  DriveTable table;
  // With empty settings no letter is known beforehand, so the entry is looked up by its source,
  // the DEVICE:N name.
  FillDriveTable(table, VolumeSettings{}, found);
  const DriveEntry* entry = table.FindBySource(sys.Dev() + "/loop2:3");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Kind, SourceKind::BlockDevice);
  EXPECT_EQ(entry->Partition, 3u);
  EXPECT_EQ(entry->PartitionOffset, disk.Volumes[1].Offset);
  EXPECT_EQ(entry->PartitionLength, disk.Volumes[1].Length);
}

TEST(DriveDetect, DetectBlockVolumesOnThisMachine) {
  // What this machine has is unknown, so the test checks agreement alone: each listed volume must
  // probe again to the same type, and a defragmentable one. With no volumes it passes.
  for (const BlockVolume& volume : DetectBlockVolumes()) {
    std::string type, label;
    EXPECT_EQ(ProbeFileSystem(volume.Device, type, label), WinError::Success) << volume.Device;
    EXPECT_TRUE(IsDefragmentableType(type)) << volume.Device << " " << type;
    EXPECT_EQ(type, volume.FileSystem);
  }
}

TEST(DriveDetect, LoopDeviceOfAFatImageIsDetected) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for losetup";
  ScratchDir dir;
  const std::string fat = MakeFatImage(dir, "fat.img", 12, 1024, 1);
  ASSERT_FALSE(fat.empty());
  std::string device;
  // -f takes the first free loop device and --show prints its name, with a newline that must go
  // before the name is used.
  if (RunCommand("losetup -f --show " + ShellQuote(fat), &device) != 0)
    GTEST_SKIP() << "losetup cannot attach an image here: " << device;
  while (!device.empty() && device.back() == '\n') device.pop_back();
  // The destructor detaches the loop device however the test ends, a failed assertion included. It
  // keeps a copy of the name, so it has to be made after the newline is gone.
  struct Detach {
    std::string Device;
    ~Detach() { RunCommand("losetup -d " + ShellQuote(Device)); }
  } detach{device};

  bool seen = false;
  for (const BlockVolume& volume : DetectBlockVolumes()) {
    // The machine's other volumes are passed over; seen then catches the case where the loop
    // device was not listed at all.
    if (volume.Device != device) continue;
    seen = true;
    EXPECT_EQ(volume.FileSystem, "vfat");
    EXPECT_EQ(volume.Label, "KORVANE");
    EXPECT_EQ(volume.Type, DriveType::Fixed);
    EXPECT_EQ(volume.Size, 1024u * 1024);
  }
  EXPECT_TRUE(seen) << device;
}

// Saved letters come first; saved images that exist join as images with
// their file system, an absent one keeps its letter, detected volumes get
// theirs (the saved one, else the first free).
TEST(DriveDetect, FillDriveTableRestoresLettersAndAddsImagesAndDevices) {
  ScratchDir dir;
  const std::string fat = MakeFatImage(dir, "fat.img", 12, 1024, 1);
  ASSERT_FALSE(fat.empty());
  const std::string zeros = dir.File("zeros.img");
  WriteFile(zeros, std::string(64 * 1024, '\0'));
  VolumeSettings saved;
  // E belongs to a detected device, G and K to images that exist, H to a missing file and M to a
  // folder. E, G and K become entries, and the detected sdy1 makes the fourth; H and M do not.
  saved.Volumes = {{L'E', "/dev/sdz1"},
                   {L'G', fat},
                   {L'H', dir.File("gone.img")},
                   {L'K', zeros},
                   {L'M', dir.Path()}};
  // sdy1 comes first and has no saved letter; it must not take E, which is kept for sdz1, and ends
  // up with C.
  const std::vector<BlockVolume> detected = {
      {"sdy1", "/dev/sdy1", DriveType::Removable, 1 << 20, "ntfs", "DATA"},
      {"sdz1", "/dev/sdz1", DriveType::Fixed, 1 << 20, "vfat", "CARD"}};

  DriveTable table;
  FillDriveTable(table, saved, detected);
  ASSERT_EQ(table.Entries().size(), 4u);
  const DriveEntry* image = table.FindByLetter(L'G');
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->Source, fat);
  EXPECT_EQ(image->Kind, SourceKind::ImageFile);
  EXPECT_EQ(image->Type, DriveType::Fixed);
  EXPECT_EQ(image->FileSystem, "vfat");
  EXPECT_EQ(image->Label, "KORVANE");
  const DriveEntry* blank = table.FindByLetter(L'K');
  ASSERT_NE(blank, nullptr);
  // An image that holds nothing known still joins the table; its file system is just empty.
  EXPECT_EQ(blank->FileSystem, "");

  const DriveEntry* saved1 = table.FindByLetter(L'E');
  ASSERT_NE(saved1, nullptr);
  EXPECT_EQ(saved1->Source, "/dev/sdz1");
  EXPECT_EQ(saved1->Kind, SourceKind::BlockDevice);
  EXPECT_EQ(saved1->Label, "CARD");
  const DriveEntry* fresh = table.FindByLetter(L'C');
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->Source, "/dev/sdy1");
  EXPECT_EQ(fresh->Type, DriveType::Removable);
  EXPECT_EQ(fresh->FileSystem, "ntfs");

  // The absent image and the folder keep their letters in the saved text.
  const std::string text = table.SaveAssignments();
  // The newline in the searched text pins the end of the path, so a longer path would not match.
  EXPECT_NE(text.find("H=" + dir.File("gone.img") + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("M=" + dir.Path() + "\n"), std::string::npos) << text;
}

// What a source holds is read from its bytes as they are at the question.
TEST(DriveDetect, WhyNoVolumeSaysWhatTheBytesHoldNow) {
  ScratchDir dir;
  const std::string fat = MakeFatImage(dir, "fat.img", 12, 1024, 1);
  ASSERT_FALSE(fat.empty());
  const std::string zeros = dir.File("zeros.img");
  WriteFile(zeros, std::string(1024 * 1024, '\0'));
  struct Case {
    std::string Source;
    std::string Expected;
  };
  // An empty answer means there is nothing to explain: the source holds a file system that Korvane
  // handles.
  std::vector<Case> cases = {
      {fat, ""},
      {zeros, zeros + " holds no FAT or NTFS file system."},
      {dir.File("gone.img"), "Cannot read " + dir.File("gone.img") + "."},
      {dir.Path(), "Cannot read " + dir.Path() + "."},
  };
  const std::string ext = dir.File("ext.img");
  WriteFile(ext, std::string(1024 * 1024, '\0'));
  // The ext2 case is added when mkfs.ext2 is there and works; -F lets it format a plain file.
  // Without the tool the other four cases still run.
  if (RunCommand("mkfs.ext2 -q -F " + ShellQuote(ext) + " >/dev/null 2>&1") == 0)
    cases.push_back({ext, ext + " holds ext2, which Korvane does not defragment."});
  for (const Case& c : cases) EXPECT_EQ(WhyNoVolume(c.Source), c.Expected) << c.Source;

  // The same path emptied: the answer follows the bytes.
  WriteFile(fat, std::string(1024 * 1024, '\0'));
  EXPECT_EQ(WhyNoVolume(fat), fat + " holds no FAT or NTFS file system.");
}

// A kept image that held NTFS when it was added and holds zeros now: it
// keeps its letter, no backend serves it, and its status says what it holds
// instead of answering as a volume nobody can read.
TEST(DriveDetect, KeptImageEmptiedSinceItWasAddedIsUnreadableAndSaysWhy) {
  ScratchDir dir;
  const std::string image = MakeNtfsImage(dir, "ntfs.img", 8);
  ASSERT_FALSE(image.empty());
  VolumeSettings saved;
  saved.Volumes = {{L'K', image}};
  {
    // This table shows that the image counts as ntfs while its bytes are intact; it is gone before
    // they change.
    DriveTable table;
    FillDriveTable(table, saved, {});
    ASSERT_NE(table.FindByLetter(L'K'), nullptr);
    EXPECT_EQ(table.FindByLetter(L'K')->FileSystem, "ntfs");
  }
  WriteFile(image, std::string(8 * 1024 * 1024, '\0'));

  LinuxPlatform platform;
  platform.AddBackend(std::make_unique<FatBackend>());
  platform.AddBackend(std::make_unique<NtfsBackend>());
  // The same saved settings as before, now with zeros behind them: K stays, but the file system is
  // found anew while filling and comes out empty.
  FillDriveTable(platform.Drives(), saved, {});
  const DriveEntry* entry = platform.Drives().FindByLetter(L'K');
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->FileSystem, "");
  const VolumeStatus status = platform.VolumeStatusOf(L'K');
  // Both backends are present, so Unreadable comes from the bytes and not from a backend that was
  // left out; the notice is the same text WhyNoVolume gives for zeros.
  EXPECT_EQ(status.Condition, VolumeCondition::Unreadable);
  EXPECT_EQ(status.Notice, image + " holds no FAT or NTFS file system.");

  // A mounted folder that no backend serves has nothing to say.
  wchar_t letter = 0;
  ASSERT_EQ(AddMountedFolder(platform.Drives(), dir.Path(), {}, letter), WinError::Success);
  EXPECT_EQ(platform.VolumeStatusOf(letter).Condition, VolumeCondition::Writable);
  EXPECT_TRUE(platform.VolumeStatusOf(letter).Notice.empty());
}

}  // namespace
