#include "cli/targets.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "base/win_errors.h"
#include "platform/linux/drive_detect.h"
#include "platform/linux/partitions.h"
#include "platform/linux/volume_settings.h"

namespace {

bool IsDriveLetter(const std::string& text) {
  return (text.size() == 2 || (text.size() == 3 && (text[2] == '\\' || text[2] == '/'))) &&
         text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]));
}

const char* const TableFull =
    "every letter from C: to Z: is taken; free one with korvane-cli remove LETTER "
    "(korvane-cli list shows them)";

// Adds a target to the table of this run only: nothing is saved.
bool AddSource(DriveTable& table, const std::string& path, SourceKind kind, wchar_t& letter,
               std::string& why) {
  uint32_t result = WinError::Success;
  if (kind == SourceKind::ImageFile) {
    result = AddUserImage(table, path, 0, letter, why);
  } else if (kind == SourceKind::MountedDirectory) {
    result = AddMountedFolder(table, path, ReadMountInfo(), letter);
  } else {
    std::string type, label;
    if (ProbeFileSystem(path, type, label) != 0) {
      why = path + " holds neither a FAT nor an NTFS file system";
      return false;
    }
    result = table.AddSession(path, kind, DriveType::Fixed, 0, letter);
    if (result == WinError::Success) table.SetDescription(letter, type, label);
  }
  if (result == WinError::DiskFull) why = TableFull;
  if (result != WinError::Success && why.empty()) why = "cannot give " + path + " a drive letter";
  return result == WinError::Success;
}

// Whether a source of the table (a path, or "PATH:N") is there to be used.
bool SourceExists(const std::string& source) {
  std::string disk = source;
  uint32_t number = 0;
  SplitPartitionSource(source, disk, number);
  struct stat info {};
  return stat(disk.c_str(), &info) == 0;
}

// Partition number of the image or device at disk, added to the table for
// this run when it is not there yet.
bool ResolvePartition(DriveTable& table, const std::string& disk, uint32_t number, wchar_t& letter,
                      std::string& why) {
  const std::string source = PartitionSourceName(NormalizeSourcePath(disk), number);
  if (const DriveEntry* entry = table.FindBySource(source)) {
    letter = entry->Letter;
    return true;
  }
  struct stat info {};
  if (stat(disk.c_str(), &info) != 0) {
    why = disk + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISREG(info.st_mode)) return AddUserImage(table, source, 0, letter, why) == 0;
  if (!S_ISBLK(info.st_mode)) {
    why = disk + " is not an image file or a block device";
    return false;
  }
  DiskPartition partition;
  if (FindPartitionVolume(disk, number, partition, why) != WinError::Success) return false;
  const uint32_t result =
      table.AddSession(source, SourceKind::BlockDevice, DriveType::Fixed, 0, letter);
  if (result != WinError::Success) {
    why = result == WinError::DiskFull ? TableFull : "cannot give " + source + " a drive letter";
    return false;
  }
  SetPartitionEntry(table, letter, partition);
  return true;
}

// A disk named as a whole: its one FAT or NTFS partition. With several the
// choice is the user's, so they are named and none is taken.
bool ResolveDisk(DriveTable& table, const std::string& path, const PartitionLayout& layout,
                 wchar_t& letter, std::string& why) {
  std::vector<const DiskPartition*> volumes;
  for (const DiskPartition& partition : layout.Partitions)
    if (IsDefragmentablePartition(partition)) volumes.push_back(&partition);
  if (volumes.size() == 1) return ResolvePartition(table, path, volumes[0]->Number, letter, why);
  const std::string list = ListPartitions(path, layout);
  if (volumes.empty()) {
    why = "holds no FAT or NTFS partition (" + (list.empty() ? "an empty partition table" : list) +
          ")";
    return false;
  }
  why = "holds " + std::to_string(volumes.size()) +
        " FAT or NTFS partitions; name one, such as " +
        PartitionSourceName(path, volumes.back()->Number) + " (" + list + ")";
  return false;
}

// Whether Target is an image or device, not in the table as it stands, with
// a partition table rather than a file system of its own.
bool IsPartitionedDisk(const DriveTable& table, const std::string& target,
                       PartitionLayout& layout) {
  struct stat info {};
  if (stat(target.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) ||
      table.FindBySource(NormalizeSourcePath(target)) != nullptr)
    return false;
  // A file system at its first byte makes it no partitioned disk.
  return ReadPartitionLayout(target, layout) == WinError::Success;
}

}  // namespace

bool ResolveTargets(LinuxPlatform& Platform, const std::string& Target,
                    std::vector<wchar_t>& Letters, std::string& Why) {
  Letters.clear();
  PartitionLayout layout;
  if (!IsDriveLetter(Target) && IsPartitionedDisk(Platform.Drives(), Target, layout)) {
    for (const DiskPartition& partition : layout.Partitions) {
      if (!IsDefragmentablePartition(partition)) continue;
      wchar_t letter = 0;
      if (!ResolvePartition(Platform.Drives(), Target, partition.Number, letter, Why)) return false;
      Letters.push_back(letter);
    }
    if (!Letters.empty()) return true;
  }
  wchar_t letter = 0;
  if (!ResolveTarget(Platform, Target, letter, Why)) return false;
  Letters.push_back(letter);
  return true;
}

bool ResolveTarget(LinuxPlatform& Platform, const std::string& Target, wchar_t& Letter,
                   std::string& Why) {
  DriveTable& table = Platform.Drives();
  if (IsDriveLetter(Target)) {
    const wchar_t wanted =
        static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(Target[0])));
    if (const DriveEntry* entry = table.FindByLetter(wanted)) {
      Letter = entry->Letter;
      return true;
    }
    if (const auto twice = table.Duplicates().find(wanted); twice != table.Duplicates().end()) {
      // A further letter of a source kept twice serves nothing: one volume
      // has one letter.
      const DriveEntry* served = table.FindBySource(twice->second);
      Why = "drive " + Target.substr(0, 2) + " is " + twice->second + ", which is kept under " +
            (served != nullptr ? std::string{static_cast<char>(served->Letter), ':'}
                               : std::string("another letter")) +
            " too (korvane-cli remove " + Target.substr(0, 2) + " forgets this letter)";
      return false;
    }
    const auto kept = table.Remembered().find(wanted);
    if (kept == table.Remembered().end()) {
      Why = "there is no drive " + Target.substr(0, 2) + " (see korvane-cli list)";
      return false;
    }
    // A letter kept for a source that was not found at the start: the
    // source itself, where it is now, gets it for this run.
    if (!SourceExists(kept->second)) {
      Why = "drive " + Target.substr(0, 2) + " is " + kept->second +
            ", which is missing (korvane-cli remove " + Target.substr(0, 2) + " forgets it)";
      return false;
    }
    return ResolveTarget(Platform, kept->second, Letter, Why);
  }
  std::string disk;
  uint32_t number = 0;
  if (SplitPartitionSource(Target, disk, number))
    return ResolvePartition(table, disk, number, Letter, Why);
  PartitionLayout layout;
  if (IsPartitionedDisk(table, Target, layout))
    return ResolveDisk(table, Target, layout, Letter, Why);
  struct stat info {};
  if (stat(Target.c_str(), &info) != 0) {
    Why = std::strerror(errno);
    // A mistyped partition number: "disk.img:0", "disk.img:first".
    const size_t colon = Target.rfind(':');
    struct stat disk {};
    if (colon != std::string::npos && colon > 0 &&
        stat(Target.substr(0, colon).c_str(), &disk) == 0 &&
        (S_ISREG(disk.st_mode) || S_ISBLK(disk.st_mode)))
      Why = "no such file, and no partition name: partition N of " + Target.substr(0, colon) +
            " is " + Target.substr(0, colon) + ":N, N from 1 (korvane-cli list " +
            Target.substr(0, colon) + " shows them)";
    return false;
  }
  if (const DriveEntry* entry = table.FindBySource(NormalizeSourcePath(Target))) {
    Letter = entry->Letter;
    return true;
  }
  if (S_ISREG(info.st_mode)) return AddSource(table, Target, SourceKind::ImageFile, Letter, Why);
  if (S_ISBLK(info.st_mode)) return AddSource(table, Target, SourceKind::BlockDevice, Letter, Why);
  if (S_ISDIR(info.st_mode))
    return AddSource(table, Target, SourceKind::MountedDirectory, Letter, Why);
  Why = "not an image file, a block device or a folder";
  return false;
}

std::wstring RunPath(wchar_t Letter, const std::string& Folder) {
  std::wstring path{Letter, L':'};
  if (Folder.empty()) return path;
  std::wstring folder = Utf8ToWide(Folder);
  for (wchar_t& c : folder)
    if (c == L'/') c = L'\\';
  while (!folder.empty() && folder.front() == L'\\') folder.erase(folder.begin());
  while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  return folder.empty() ? path : path + L"\\" + folder;
}
