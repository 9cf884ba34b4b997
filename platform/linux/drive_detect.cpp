#include "platform/linux/drive_detect.h"

#include <blkid/blkid.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>

#include "base/win_errors.h"
#include "platform/linux/blkid_probe.h"
#include "platform/linux/block_device.h"
#include "platform/linux/partitions.h"
#include "platform/linux/volume_settings.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t MountInfoLimit = 16 * 1024 * 1024;
constexpr size_t SysfsValueLimit = 4096;
// Sysfs reports block device sizes in 512-byte units whatever the sector size.
constexpr uint64_t SysfsSectorBytes = 512;
// Fields of a mountinfo line before its optional fields.
constexpr size_t MountInfoFixedFields = 6;

// File systems that are no volume: kernel interfaces and helpers.
constexpr std::string_view PseudoFileSystems[] = {
    "proc", "sysfs", "cgroup", "cgroup2", "devtmpfs", "autofs", "mqueue", "tracefs", "debugfs",
    "securityfs", "pstore", "bpf", "configfs", "fusectl", "hugetlbfs", "devpts", "binfmt_misc",
    "nsfs", "efivarfs", "rpc_pipefs", "selinuxfs", "sockfs", "pipefs", "cpuset",
    "fuse.gvfsd-fuse", "fuse.portal", "fuse.lxcfs", "fuse.xdg-document-portal"};
// File systems whose data lives on another machine.
constexpr std::string_view NetworkFileSystems[] = {
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph", "afs", "glusterfs", "lustre", "davfs",
    "ncpfs", "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "fuse.gcsfuse", "fuse.curlftpfs"};

template <size_t N>
bool Listed(const std::string_view (&List)[N], std::string_view Name) {
  return std::find(std::begin(List), std::end(List), Name) != std::end(List);
}

// Decodes the octal escapes (\040 blank, \011 tab, \012 line feed, \134
// backslash) that mountinfo uses in paths.
std::string Unescape(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); i++) {
    const auto octal = [&](size_t at) { return Text[at] >= '0' && Text[at] <= '7'; };
    if (Text[i] == '\\' && i + 3 < Text.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>(((Text[i + 1] - '0') << 6) | ((Text[i + 2] - '0') << 3) |
                               (Text[i + 3] - '0'));
      i += 3;
    } else {
      out += Text[i];
    }
  }
  return out;
}

std::vector<std::string_view> SplitBlanks(std::string_view Line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start < Line.size()) {
    const size_t end = Line.find(' ', start);
    const size_t stop = end == std::string_view::npos ? Line.size() : end;
    if (stop > start) fields.push_back(Line.substr(start, stop - start));
    start = stop + 1;
  }
  return fields;
}

bool ParseMountLine(std::string_view Line, MountInfoEntry& Entry) {
  const std::vector<std::string_view> fields = SplitBlanks(Line);
  if (fields.size() < MountInfoFixedFields + 3) return false;
  const auto separator = std::find(fields.begin() + MountInfoFixedFields, fields.end(), "-");
  // The file system type and the source follow the separator; the options of
  // the super block may be missing.
  if (fields.end() - separator < 3) return false;
  const std::string number(fields[2]);
  char tail = 0;
  if (sscanf(number.c_str(), "%u:%u%c", &Entry.Major, &Entry.Minor, &tail) != 2) return false;
  Entry.Root = Unescape(fields[3]);
  Entry.MountPoint = Unescape(fields[4]);
  Entry.Options = std::string(fields[5]);
  Entry.FsType = Unescape(separator[1]);
  Entry.Source = Unescape(separator[2]);
  Entry.SuperOptions = fields.end() - separator > 3 ? std::string(separator[3]) : std::string();
  return true;
}

bool StartsWithAny(std::string_view Text, std::initializer_list<std::string_view> Prefixes) {
  for (std::string_view prefix : Prefixes)
    if (Text.starts_with(prefix)) return true;
  return false;
}

std::string ReadValue(const fs::path& Path) {
  std::string text;
  if (ReadFileText(Path.string(), text, SysfsValueLimit) != WinError::Success) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The device node of a sysfs block folder: DEVNAME of its uevent, else the
// kernel name with '!' standing for '/' (as in "cciss!c0d0").
std::string DeviceNode(const fs::path& Folder, std::string Name, const std::string& DevFolder) {
  const std::string uevent = ReadValue(Folder / "uevent");
  constexpr std::string_view Key = "DEVNAME=";
  size_t start = 0;
  while (start < uevent.size()) {
    size_t end = uevent.find('\n', start);
    if (end == std::string::npos) end = uevent.size();
    const std::string_view line = std::string_view(uevent).substr(start, end - start);
    if (line.starts_with(Key) && line.size() > Key.size()) Name = line.substr(Key.size());
    start = end + 1;
  }
  std::replace(Name.begin(), Name.end(), '!', '/');
  return (fs::path(DevFolder) / Name).string();
}

DriveType BlockDriveType(const std::string& Name, const fs::path& Folder) {
  if (Name.starts_with("sr")) return DriveType::CdRom;
  if (StartsWithAny(Name, {"zram", "ram"})) return DriveType::RamDisk;
  std::error_code error;
  fs::path device = fs::canonical(Folder, error);
  if (error) device = Folder;
  // A partition's folder lies in its disk's folder, which tells removable.
  const fs::path disk = fs::exists(device / "partition", error) ? device.parent_path() : device;
  const std::string where = device.string();
  if (ReadValue(disk / "removable") == "1" || where.find("/usb") != std::string::npos ||
      where.find("/mmc") != std::string::npos || Name.starts_with("mmcblk"))
    return DriveType::Removable;
  return DriveType::Fixed;
}

// Whether the kernel lists partition Number of the disk in Folder as a
// device of its own whose node exists: then that device is the volume.
bool KernelHasPartition(const fs::path& Folder, uint32_t Number, const std::string& DevFolder) {
  std::error_code error;
  const fs::path disk = fs::canonical(Folder, error);
  if (error) return false;
  for (fs::directory_iterator it(disk, error), end; !error && it != end; it.increment(error)) {
    const std::string value = ReadValue(it->path() / "partition");
    if (value.empty() || strtoul(value.c_str(), nullptr, 10) != Number) continue;
    const std::string node = DeviceNode(it->path(), it->path().filename().string(), DevFolder);
    struct stat info {};
    return stat(node.c_str(), &info) == 0;
  }
  return false;
}

// The partitions of a whole disk that hold FAT or NTFS and have no device of
// their own (a loop device bound without partition scanning, a machine
// without udev to make the nodes): each is a volume "DEVICE:N".
void AddDiskPartitions(const fs::path& Folder, const BlockVolume& Disk,
                       const std::string& DevFolder, std::vector<BlockVolume>& Found) {
  PartitionLayout layout;
  if (ReadPartitionLayout(Disk.Device, layout) != WinError::Success) return;
  for (const DiskPartition& partition : layout.Partitions) {
    if (!IsDefragmentablePartition(partition) ||
        KernelHasPartition(Folder, partition.Number, DevFolder))
      continue;
    BlockVolume volume = Disk;
    volume.Name = Disk.Name + ":" + std::to_string(partition.Number);
    volume.Device = PartitionSourceName(Disk.Device, partition.Number);
    volume.Size = partition.Length;
    volume.FileSystem = partition.FileSystem;
    volume.Label = partition.Label;
    volume.Partition = partition.Number;
    volume.PartitionOffset = partition.Offset;
    Found.push_back(std::move(volume));
  }
}

// One entry of /sys/class/block: kept when it holds FAT or NTFS; a whole
// disk with a partition table adds its partitions that have no device.
void DetectOne(const fs::path& Folder, const std::string& DevFolder,
               std::vector<BlockVolume>& Found) {
  const std::string name = Folder.filename().string();
  // A loop device without a backing file has nothing in it.
  if (name.starts_with("loop") && ReadValue(Folder / "loop" / "backing_file").empty()) return;
  const std::string sectors = ReadValue(Folder / "size");
  const uint64_t size = sectors.empty() ? 0 : strtoull(sectors.c_str(), nullptr, 10);
  if (size == 0) return;

  BlockVolume volume{};
  volume.Name = name;
  volume.Device = DeviceNode(Folder, name, DevFolder);
  volume.Size = size * SysfsSectorBytes;
  const uint32_t probed = ProbeFileSystem(volume.Device, volume.FileSystem, volume.Label);
  const bool kept = probed == WinError::Success && IsDefragmentableType(volume.FileSystem);
  std::error_code error;
  // A whole disk without a file system of its own may hold a partition table.
  const bool disk = probed == WinError::UnrecognizedVolume && !fs::exists(Folder / "partition", error);
  if (!kept && !disk) return;
  volume.Type = BlockDriveType(name, Folder);
  if (kept)
    Found.push_back(std::move(volume));
  else
    AddDiskPartitions(Folder, volume, DevFolder, Found);
}

// What partition Number of the disk at Path holds: FileNotFound when the
// disk has no table or no such partition, UnrecognizedVolume when it holds
// no file system (an extended partition holds none).
uint32_t ProbePartition(const std::string& Path, uint32_t Number, std::string& Type,
                        std::string& Label, std::string& Version) {
  PartitionLayout layout;
  const uint32_t read = ReadPartitionLayout(Path, layout, Number);
  if (read == WinError::UnrecognizedVolume) return WinError::FileNotFound;
  if (read != WinError::Success) return read;
  const DiskPartition* partition = layout.Find(Number);
  if (partition == nullptr) return WinError::FileNotFound;
  if (partition->FileSystem.empty()) return WinError::UnrecognizedVolume;
  Type = partition->FileSystem;
  Label = partition->Label;
  Version = partition->Version;
  return WinError::Success;
}

// An image the user added, or a partition of one ("PATH:N"), back in the
// table when its file exists. One that no longer probes keeps its letter;
// opening it tells why.
void AddSavedImage(DriveTable& Table, const std::string& Source) {
  std::string disk = Source;
  uint32_t number = 0;
  const bool partition = SplitPartitionSource(Source, disk, number);
  struct stat info {};
  if (stat(disk.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  wchar_t letter = 0;
  if (Table.Add(Source, SourceKind::ImageFile, DriveType::Fixed, 0, letter) != WinError::Success)
    return;
  if (!partition) {
    std::string type, label;
    if (ProbeFileSystem(Source, type, label) == WinError::Success)
      Table.SetDescription(letter, type, label);
    return;
  }
  PartitionLayout layout;
  const DiskPartition* found = ReadPartitionLayout(disk, layout, number) == WinError::Success
                                   ? layout.Find(number)
                                   : nullptr;
  if (found != nullptr) SetPartitionEntry(Table, letter, *found);
}

}  // namespace

std::vector<MountInfoEntry> ParseMountInfo(const std::string& Text) {
  std::vector<MountInfoEntry> entries;
  try {
    std::string_view rest = Text;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      MountInfoEntry entry;
      if (ParseMountLine(line, entry)) entries.push_back(std::move(entry));
    }
  } catch (const std::bad_alloc&) {
    // Keep what was parsed.
  }
  return entries;
}

std::vector<MountInfoEntry> ReadMountInfo() {
  std::string text;
  if (ReadFileText("/proc/self/mountinfo", text, MountInfoLimit) != WinError::Success) return {};
  return ParseMountInfo(text);
}

DriveType MountDriveType(const std::string& FsType, const std::string& Source) {
  if (Listed(PseudoFileSystems, FsType)) return DriveType::Unknown;
  if (Listed(NetworkFileSystems, FsType)) return DriveType::Remote;
  if (FsType == "tmpfs" || FsType == "ramfs") return DriveType::RamDisk;
  if (StartsWithAny(Source, {"/dev/zram", "/dev/ram"})) return DriveType::RamDisk;
  if (Source.starts_with("/dev/sr")) return DriveType::CdRom;
  return DriveType::Fixed;
}

std::vector<MountedFileSystem> ListMountedFileSystems(const std::vector<MountInfoEntry>& Mounts) {
  std::vector<MountedFileSystem> found;
  try {
    for (const MountInfoEntry& mount : Mounts) {
      const DriveType type = MountDriveType(mount.FsType, mount.Source);
      if (type != DriveType::Unknown)
        found.push_back({mount.MountPoint, mount.Source, mount.FsType, type});
    }
  } catch (const std::bad_alloc&) {
    // Keep what was listed.
  }
  return found;
}

const MountInfoEntry* FindMountOf(const std::vector<MountInfoEntry>& Mounts,
                                  const std::string& Path) {
  const MountInfoEntry* found = nullptr;
  size_t foundLength = 0;
  for (const MountInfoEntry& mount : Mounts) {
    std::string_view point = mount.MountPoint;
    while (point.size() > 1 && point.back() == '/') point.remove_suffix(1);
    const bool holds = !point.empty() && Path.starts_with(point) &&
                       (Path.size() == point.size() || point == "/" || Path[point.size()] == '/');
    if (holds && (found == nullptr || point.size() >= foundLength)) {
      found = &mount;
      foundLength = point.size();
    }
  }
  return found;
}

bool HasMountOption(const std::string& Options, const std::string& Option) {
  std::string_view rest = Options;
  while (!rest.empty()) {
    const size_t end = rest.find(',');
    if (rest.substr(0, end) == Option) return true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return false;
}

uint32_t AddMountedFolder(DriveTable& Table, const std::string& Folder,
                          const std::vector<MountInfoEntry>& Mounts, wchar_t& Letter) {
  const std::string folder = NormalizeSourcePath(Folder);
  const uint32_t result =
      Table.AddSession(folder, SourceKind::MountedDirectory, DriveType::Fixed, 0, Letter);
  if (result != WinError::Success) return result;
  const MountInfoEntry* mount = FindMountOf(Mounts, folder);
  const DriveEntry* entry = Table.FindByLetter(Letter);
  if (mount != nullptr && entry != nullptr && entry->Kind == SourceKind::MountedDirectory)
    Table.SetDescription(Letter, mount->FsType, "");
  return WinError::Success;
}

uint32_t LastAccessUpdateValue(const DriveTable& Table, const std::vector<MountInfoEntry>& Mounts,
                               uint32_t& Value) {
  bool mounted = false;
  bool noatime = false;
  for (const DriveEntry& entry : Table.Entries()) {
    if (entry.Kind != SourceKind::MountedDirectory) continue;
    const MountInfoEntry* mount = FindMountOf(Mounts, entry.Source);
    if (mount == nullptr) continue;
    mounted = true;
    // Stale access times would make every file look unused: one such
    // volume is enough to leave them out.
    noatime = noatime || HasMountOption(mount->Options, "noatime");
  }
  if (!mounted) return WinError::FileNotFound;
  Value = noatime ? 1 : 0;
  return WinError::Success;
}

uint32_t ProbeFileSystem(const std::string& Path, std::string& Type, std::string& Label) {
  std::string version;
  return ProbeFileSystem(Path, Type, Label, version);
}

uint32_t ProbeFileSystem(const std::string& Path, std::string& Type, std::string& Label,
                         std::string& Version) {
  Type.clear();
  Label.clear();
  Version.clear();
  try {
    struct stat info {};
    std::string disk;
    uint32_t number = 0;
    if (SplitPartitionSource(Path, disk, number))
      return ProbePartition(disk, number, Type, Label, Version);
    if (stat(Path.c_str(), &info) != 0) return WinErrorFromErrno(errno);
    if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) return WinError::InvalidParameter;
    errno = 0;
    UniqueProbe probe(blkid_new_probe_from_filename(Path.c_str()));
    if (!probe) return errno != 0 ? WinErrorFromErrno(errno) : WinError::NotReady;
    return ProbeSuperblock(probe.get(), Type, Label, Version);
  } catch (const std::bad_alloc&) {
    Type.clear();
    Label.clear();
    Version.clear();
    return WinError::NotEnoughMemory;
  }
}

std::string ProbeValue(blkid_probe Probe, const char* Name) {
  const char* data = nullptr;
  size_t length = 0;
  if (blkid_probe_lookup_value(Probe, Name, &data, &length) != 0 || data == nullptr) return {};
  // The length counts the terminating NUL.
  return std::string(data, strnlen(data, length));
}

uint32_t ProbeSuperblock(blkid_probe Probe, std::string& Type, std::string& Label,
                         std::string& Version) {
  blkid_probe_enable_partitions(Probe, 0);
  blkid_probe_enable_superblocks(Probe, 1);
  blkid_probe_set_superblocks_flags(Probe,
                                    BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_VERSION);
  // 0: found one; 1: nothing; -2: more than one (ambiguous); -1: error.
  const int result = blkid_do_safeprobe(Probe);
  if (result == -1) return WinError::NotReady;
  if (result != 0) return WinError::UnrecognizedVolume;
  Type = ProbeValue(Probe, "TYPE");
  Label = ProbeValue(Probe, "LABEL");
  Version = ProbeValue(Probe, "VERSION");
  return Type.empty() ? WinError::UnrecognizedVolume : WinError::Success;
}

bool IsDefragmentableType(const std::string& Type) { return Type == "vfat" || Type == "ntfs"; }

std::string WhyNoVolume(const std::string& Source) {
  try {
    std::string disk;
    uint32_t number = 0;
    if (SplitPartitionSource(Source, disk, number)) return WhyNoPartitionVolume(disk, number);
    std::string type, label;
    const uint32_t probed = ProbeFileSystem(Source, type, label);
    if (probed == WinError::Success && IsDefragmentableType(type)) return {};
    if (probed == WinError::Success)
      return Source + " holds " + type + ", which Korvane does not defragment.";
    if (probed == WinError::UnrecognizedVolume)
      return Source + " holds no FAT or NTFS file system.";
    return "Cannot read " + Source + ".";
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::vector<BlockVolume> DetectBlockVolumes(const std::string& SysClassBlock,
                                            const std::string& DevFolder) {
  std::vector<BlockVolume> found;
  try {
    std::vector<fs::path> folders;
    std::error_code error;
    for (fs::directory_iterator it(SysClassBlock, error), end; !error && it != end;
         it.increment(error))
      folders.push_back(it->path());
    std::sort(folders.begin(), folders.end());
    for (const fs::path& folder : folders) DetectOne(folder, DevFolder, found);
  } catch (const std::bad_alloc&) {
    // Keep what was found.
  }
  return found;
}

void FillDriveTable(DriveTable& Table, const VolumeSettings& Saved,
                    const std::vector<BlockVolume>& Detected) {
  try {
    Table.LoadAssignments(Saved.AssignmentText());
    for (const SavedVolume& volume : Saved.Volumes) AddSavedImage(Table, volume.Source);
    // Devices are listed, never kept: each gets a free letter for the
    // session, in the order of their paths so that the letters stay put
    // while the machine's devices do.
    std::vector<const BlockVolume*> devices;
    for (const BlockVolume& volume : Detected) devices.push_back(&volume);
    std::stable_sort(
        devices.begin(), devices.end(),
        [](const BlockVolume* a, const BlockVolume* b) { return a->Device < b->Device; });
    for (const BlockVolume* device : devices) {
      const BlockVolume& volume = *device;
      wchar_t letter = 0;
      if (Table.AddSession(volume.Device, SourceKind::BlockDevice, volume.Type, 0, letter) !=
          WinError::Success)
        continue;
      Table.SetDescription(letter, volume.FileSystem, volume.Label);
      if (volume.Partition != 0)
        Table.SetPartitionPlace(letter, volume.PartitionOffset, volume.Size);
    }
  } catch (const std::bad_alloc&) {
    // The table keeps what was added; the rest is missing, not wrong.
  }
}

void RefillDriveTable(DriveTable& Table, const VolumeSettings& Saved) {
  try {
    DriveTable refilled;
    FillDriveTable(refilled, Saved, {});
    for (const DriveEntry& entry : Table.Entries()) {
      // Images are the settings' own; devices and folders stay listed.
      if (entry.Kind == SourceKind::ImageFile) continue;
      wchar_t letter = 0;
      if (refilled.AddSession(entry.Source, entry.Kind, entry.Type, entry.Letter, letter) !=
          WinError::Success)
        continue;
      refilled.SetDescription(letter, entry.FileSystem, entry.Label);
      if (entry.Partition != 0)
        refilled.SetPartitionPlace(letter, entry.PartitionOffset, entry.PartitionLength);
    }
    Table = std::move(refilled);
  } catch (const std::bad_alloc&) {
    // The table stays as it was.
  }
}

void FillDriveTable(DriveTable& Table, const VolumeSettings& Saved) {
  FillDriveTable(Table, Saved, DetectBlockVolumes());
}
