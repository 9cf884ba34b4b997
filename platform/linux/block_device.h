// Opening the sources of offline volumes (image files and block devices) for
// the sector access of platform/offline/sector_io.h, with the checks that keep
// Korvane from writing a volume that someone else is using.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/sector_io.h"

struct MountInfoEntry;

// The Windows error code for an errno value; the one table every part of the
// Linux layer uses. Never Success: 0 (a failure that set no errno) and codes
// without a closer match answer InvalidParameter.
uint32_t WinErrorFromErrno(int Error);
// strerror's text for an errno value, thread-safe.
std::string ErrnoText(int Error);

// Reads a whole file of at most Limit bytes into Text (sysfs attributes and
// /proc files report no size, so this reads to the end). InvalidParameter
// when the file is longer than Limit or not a regular file; else Success or
// the code of the failure.
uint32_t ReadFileText(const std::string& Path, std::string& Text, size_t Limit);

// The mount points that use the block device with this device number, or one
// of its partitions (listed under SysDevBlock/MAJOR:MINOR). A mount matches by
// its device number or by a source that is the device node.
// Success, or NotEnoughMemory (MountPoints then empty: not an answer).
uint32_t MountPointsOfDevice(const std::vector<MountInfoEntry>& Mounts, dev_t Device,
                             std::vector<std::string>& MountPoints,
                             const std::string& SysDevBlock = "/sys/dev/block");

// The mount points that use an image file: a mount of a loop device (or one
// of its partitions) whose backing file it is, found under SysBlock, or a
// mount whose source is the file itself (FUSE mounts such as ntfs-3g on an
// image). A loop device matches by its backing file's path or, where its node
// in /dev can be opened, by device and inode number (the file under another
// name). Image is the file's stat, ImagePath its path (made canonical here).
// Success, or NotEnoughMemory (MountPoints then empty: not an answer).
uint32_t MountPointsOfImage(const std::vector<MountInfoEntry>& Mounts, const std::string& ImagePath,
                            const struct stat& Image, std::vector<std::string>& MountPoints,
                            const std::string& SysBlock = "/sys/block");

// What a search for the holders of a source looks for: regular files by
// device and inode number, block devices by device number.
struct HeldSource {
  std::vector<std::pair<dev_t, ino_t>> Files;
  std::vector<dev_t> Devices;
};

// A process that holds a source open.
struct SourceHolder {
  int Pid = 0;
  std::string Command;                       // its name, from /proc/PID/comm
  dev_t Device = 0;                          // the block device it holds; 0 when it holds a file
  bool Fuse = false;                         // a FUSE daemon (it has /dev/fuse open)
  std::vector<std::string> FuseMountPoints;  // the mounts of Mounts it serves, where known
};

// The processes listed under Proc, this one left out, that have one of the
// files or devices of Wanted open, or serve a FUSE mount whose source,
// resolved from that process's folders, is one of the files. A process whose
// entries cannot be read (another user's) is skipped. The descriptors are
// looked at without asking their file systems, so that a hung FUSE or
// network mount cannot stall the search. Success, or the error of listing
// Proc (Holders then empty: not an answer).
uint32_t FindSourceHolders(const HeldSource& Wanted, const std::vector<MountInfoEntry>& Mounts,
                           std::vector<SourceHolder>& Holders, const std::string& Proc = "/proc");

// Whether LocksText (the text of /proc/locks) shows a granted flock for
// writing on the file with this device and inode number: how Korvane tells
// that another Korvane writes a source.
bool HasWriteFlock(const std::string& LocksText, dev_t Device, ino_t Inode);
