// Finding the volumes of the machine for the drive table: block devices that
// hold FAT or NTFS (probed with libblkid), the mounted file systems listed in
// /proc/self/mountinfo, and the image files the user added.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/drive_table.h"

struct VolumeSettings;

// One line of /proc/self/mountinfo; paths with their octal escapes (\040 for
// a blank, ...) decoded.
struct MountInfoEntry {
  unsigned Major = 0;  // device number of the mounted file system
  unsigned Minor = 0;
  std::string Root;  // the folder of the file system that is mounted
  std::string MountPoint;
  std::string Options;       // per-mount options, such as "rw,relatime"
  std::string FsType;        // such as "ext4", "vfat", "fuse.sshfs"
  std::string Source;        // such as "/dev/sda1", "server:/export", "tmpfs"
  std::string SuperOptions;  // the file system's own options
};

// Parses mountinfo text. Malformed lines are skipped; never throws (out of
// memory answers what was parsed so far).
std::vector<MountInfoEntry> ParseMountInfo(const std::string& Text);
// The mounts of this process (/proc/self/mountinfo); empty when unreadable.
std::vector<MountInfoEntry> ReadMountInfo();

// A mounted file system that a volume backend could serve.
struct MountedFileSystem {
  std::string MountPoint;
  std::string Source;
  std::string FsType;
  DriveType Type;  // Fixed, Remote (network), RamDisk (tmpfs, ramfs, zram), CdRom (sr*)
};

// The drive type of a mounted file system, or DriveType::Unknown for a
// pseudo file system (proc, sysfs, cgroup, devpts, ...) that is no volume.
DriveType MountDriveType(const std::string& FsType, const std::string& Source);
// The mounts that are volumes, pseudo file systems left out, in their order.
// Never throws.
std::vector<MountedFileSystem> ListMountedFileSystems(const std::vector<MountInfoEntry>& Mounts);

// The mount that holds Path (absolute, as NormalizeSourcePath makes it): the
// one whose mount point is the longest leading part of Path, component by
// component; of two at the same point the later one, which hides the other.
// Null when none holds it.
const MountInfoEntry* FindMountOf(const std::vector<MountInfoEntry>& Mounts,
                                  const std::string& Path);
// Whether a comma-separated option list ("rw,nosuid,noatime") holds Option.
bool HasMountOption(const std::string& Options, const std::string& Option);

// Adds a folder of a mounted file system to the table as a fixed drive whose
// FileSystem is the type of the mount that holds it ("ext4", "xfs", ...;
// empty when no mount of Mounts holds it). Answers DriveTable::Add's codes.
uint32_t AddMountedFolder(DriveTable& Table, const std::string& Folder,
                          const std::vector<MountInfoEntry>& Mounts, wchar_t& Letter);

// What Windows keeps as the registry value NtfsDisableLastAccessUpdate, for
// the volumes of the table: Linux decides it per mount. The engine asks once
// for a run, before it knows the volume, so the answer covers the mounted
// folders of the table (a run of the command line holds only its own):
// Value 1 (access times not kept) when one of them lies on a noatime mount,
// else 0 (relatime, strictatime and the default keep them). FileNotFound
// ("value missing") when the table holds no mounted folder that Mounts
// holds: images and devices are read offline, where no driver updates
// access times.
uint32_t LastAccessUpdateValue(const DriveTable& Table, const std::vector<MountInfoEntry>& Mounts,
                               uint32_t& Value);

// Probes the file system of a block device or an image file with libblkid's
// superblock probing. Success with Type ("vfat", "ntfs", "ext4", ...) and
// Label (empty when it has none); UnrecognizedVolume when no file system (or
// more than one) is found; the open's error otherwise.
uint32_t ProbeFileSystem(const std::string& Path, std::string& Type, std::string& Label);
// The same with the file system's version as libblkid names it ("FAT12",
// "FAT16", "FAT32" for vfat; empty when it names none).
uint32_t ProbeFileSystem(const std::string& Path, std::string& Type, std::string& Label,
                         std::string& Version);
// Whether Korvane can defragment a file system of this libblkid type.
bool IsDefragmentableType(const std::string& Type);
// Why an image file or block device is no volume Korvane reads, from its
// bytes as they are now (a drive table entry keeps what was found at its
// detection): "PATH holds no FAT or NTFS file system.", "PATH holds ext4,
// which Korvane does not defragment." or "Cannot read PATH.". Empty when it
// holds FAT or NTFS.
std::string WhyNoVolume(const std::string& Source);

// A block device that holds a file system Korvane can defragment, or a
// partition of a whole disk that has no device of its own.
struct BlockVolume {
  std::string Name;        // kernel name, such as "sdb1"; "loop0:1" for a partition
  std::string Device;      // device node, such as "/dev/sdb1"; "/dev/loop0:1" for a partition
  DriveType Type;          // Removable, CdRom, RamDisk or Fixed
  uint64_t Size;           // bytes
  std::string FileSystem;  // "vfat" or "ntfs"
  std::string Label;
  uint32_t Partition = 0;        // N of "DEVICE:N"; 0 for a device of its own
  uint64_t PartitionOffset = 0;  // where that partition starts on the disk, in bytes
};

// The block devices (whole disks and partitions) listed in SysClassBlock that
// hold FAT or NTFS, probed through their nodes in DevFolder. A whole disk
// with a partition table adds the partitions that hold FAT or NTFS and that
// the kernel lists as no device with a node (a loop device bound without
// partition scanning, partition nodes that no udev made). Loop devices
// without a backing file and devices of size 0 are skipped. In name order;
// never throws.
std::vector<BlockVolume> DetectBlockVolumes(const std::string& SysClassBlock = "/sys/class/block",
                                            const std::string& DevFolder = "/dev");

// Fills the drive table for a start: the saved letters first, then the image
// files among the saved sources (regular files that exist; an absent one
// keeps its letter for when it is back), then the detected block volumes,
// in the order of their device paths. A detected volume is listed for the
// session (DriveEntry::Session) at the first letter no saved source uses,
// unless a saved line names it (an older Korvane stored detected devices):
// that line is the user's, and the device is kept at its letter.
// Entries get their file system and label.
// Mounted folders are not listed at a start; a front end adds the folder it
// is given.
void FillDriveTable(DriveTable& Table, const VolumeSettings& Saved,
                    const std::vector<BlockVolume>& Detected);
// The same with the block volumes of this machine.
void FillDriveTable(DriveTable& Table, const VolumeSettings& Saved);
// Fills the table anew from Saved (the settings as they are now, which
// another Korvane may have changed) and lists again the devices and folders
// the table held, each at the letter it had while that letter is free.
// Images the table held that Saved does not name leave it.
void RefillDriveTable(DriveTable& Table, const VolumeSettings& Saved);
