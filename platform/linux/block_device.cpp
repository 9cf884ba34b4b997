#include "platform/linux/block_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "base/win_errors.h"
#include "platform/linux/drive_detect.h"

namespace {

namespace fs = std::filesystem;

// Sysfs attributes such as "dev" and "loop/backing_file" fit in a page.
constexpr size_t SysfsValueLimit = 4096;
// O_NONBLOCK keeps the open of a FIFO or of a drive without a medium from
// waiting; it is cleared once the file is known to be a source.
constexpr int CommonOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// /proc/locks and a descriptor's fdinfo are small; a machine with very many
// locks still fits.
constexpr size_t LocksLimit = 16 * 1024 * 1024;
constexpr size_t ProcValueLimit = 4096;
// The device number of /dev/fuse.
constexpr unsigned FuseMajor = 10;
constexpr unsigned FuseMinor = 229;
// How many holders a sentence names.
constexpr size_t NamedHolders = 3;

class UniqueFd {
 public:
  explicit UniqueFd(int Fd = -1) : m_Fd(Fd) {}
  ~UniqueFd() {
    if (m_Fd >= 0) close(m_Fd);
  }
  UniqueFd(UniqueFd&& Other) noexcept : m_Fd(std::exchange(Other.m_Fd, -1)) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&& Other) noexcept {
    if (this != &Other) {
      if (m_Fd >= 0) close(m_Fd);
      m_Fd = std::exchange(Other.m_Fd, -1);
    }
    return *this;
  }
  int Get() const { return m_Fd; }

 private:
  int m_Fd;
};

// The checks of OpenSource before writing a source (an image or a block
// device), on its open descriptor; loop devices claimed on the way join
// Claims (those already there are kept).
uint32_t CheckForWriting(const std::string& Path, int Fd, const struct stat& Info,
                         std::vector<UniqueFd>& Claims, std::string& Why);

// An image file or a block device opened by OpenSource. The descriptor holds
// the O_EXCL claim of a block device or the flock of an image while it lives.
// Read and Write loop over short transfers and EINTR. Flush syncs only when
// something was written since the last flush, and a source closed with
// writes not yet flushed is flushed first.
class FdSource final : public SectorIo {
 public:
  FdSource(std::string Path, UniqueFd Fd, uint64_t Bytes, bool CanWrite, bool BlockDevice,
           std::vector<UniqueFd> Claims)
      : m_Path(std::move(Path)),
        m_Fd(std::move(Fd)),
        m_Claims(std::move(Claims)),
        m_Size(Bytes),
        m_Writable(CanWrite),
        m_BlockDevice(BlockDevice) {}
  ~FdSource() override {
    if (m_Unflushed) Flush();
  }

  uint64_t Size() const override { return m_Size; }
  bool Writable() const override { return m_Writable; }
  uint32_t Read(uint64_t Offset, std::span<uint8_t> Buffer) override;
  uint32_t Write(uint64_t Offset, std::span<const uint8_t> Buffer) override;
  uint32_t Flush() override;
  bool WrittenElsewhere() const override;

 private:
  bool InRange(uint64_t Offset, size_t Length) const {
    return Offset <= m_Size && Length <= m_Size - Offset;
  }

  uint32_t CheckBeforeFirstWrite();

  std::string m_Path;
  UniqueFd m_Fd;
  // O_EXCL claims on the loop devices of a written image.
  std::vector<UniqueFd> m_Claims;
  uint64_t m_Size;
  bool m_Writable;
  bool m_BlockDevice;
  bool m_CheckedForWriting = false;
  bool m_Unflushed = false;  // written since the last successful flush
};

// The source was checked when it was opened, which may be long before the
// first write (an analysis comes first): whatever took it since (a mount, a
// program that opened it) is looked for once more before anything is written.
uint32_t FdSource::CheckBeforeFirstWrite() {
  if (m_CheckedForWriting) return WinError::Success;
  struct stat info {};
  if (fstat(m_Fd.Get(), &info) != 0) return WinErrorFromErrno(errno);
  std::string why;
  if (const uint32_t result = CheckForWriting(m_Path, m_Fd.Get(), info, m_Claims, why))
    return result;
  m_CheckedForWriting = true;
  return WinError::Success;
}

uint32_t FdSource::Read(uint64_t Offset, std::span<uint8_t> Buffer) {
  if (!InRange(Offset, Buffer.size())) return WinError::HandleEof;
  size_t done = 0;
  while (done < Buffer.size()) {
    const ssize_t got = pread(m_Fd.Get(), Buffer.data() + done, Buffer.size() - done,
                              static_cast<off_t>(Offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return WinErrorFromErrno(errno);
    }
    // The file shrank under us since it was opened.
    if (got == 0) return WinError::HandleEof;
    done += static_cast<size_t>(got);
  }
  return WinError::Success;
}

// A write past the end is refused as a read is: it would grow an image.
uint32_t FdSource::Write(uint64_t Offset, std::span<const uint8_t> Buffer) {
  if (!m_Writable) return WinError::WriteProtect;
  if (!InRange(Offset, Buffer.size())) return WinError::HandleEof;
  if (const uint32_t result = CheckBeforeFirstWrite()) return result;
  m_Unflushed = true;
  size_t done = 0;
  while (done < Buffer.size()) {
    const ssize_t put = pwrite(m_Fd.Get(), Buffer.data() + done, Buffer.size() - done,
                               static_cast<off_t>(Offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return WinErrorFromErrno(errno);
    }
    if (put == 0) return WinError::DiskFull;
    done += static_cast<size_t>(put);
  }
  return WinError::Success;
}

uint32_t FdSource::Flush() {
  if (!m_Unflushed) return WinError::Success;
  int result;
  do {
    result = m_BlockDevice ? fsync(m_Fd.Get()) : fdatasync(m_Fd.Get());
  } while (result != 0 && errno == EINTR);
  if (result != 0) return WinErrorFromErrno(errno);
  m_Unflushed = false;
  return WinError::Success;
}

bool FdSource::WrittenElsewhere() const {
  if (m_Writable) return false;
  struct stat info {};
  std::string locks;
  return fstat(m_Fd.Get(), &info) == 0 &&
         ReadFileText("/proc/locks", locks, LocksLimit) == WinError::Success &&
         HasWriteFlock(locks, info.st_dev, info.st_ino);
}

// -- Helpers ------------------------------------------------------------------

std::string LowerFirst(std::string Text) {
  if (!Text.empty() && Text[0] >= 'A' && Text[0] <= 'Z') Text[0] = Text[0] - 'A' + 'a';
  return Text;
}

bool ParseDeviceNumber(const std::string& Text, dev_t& Device) {
  unsigned major = 0, minor = 0;
  char tail = 0;
  if (sscanf(Text.c_str(), "%u:%u%c", &major, &minor, &tail) < 2) return false;
  if (tail != 0 && tail != '\n') return false;
  Device = makedev(major, minor);
  return true;
}

std::string TrimNewline(std::string Text) {
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) Text.pop_back();
  return Text;
}

// A block device that belongs to a source: its node in /dev and its number.
struct NamedDevice {
  std::string Node;
  dev_t Device;
  std::string Disk;  // the node of the whole device a partition belongs to; else Node
};

// The device of a sysfs block folder (its "dev" attribute) and of each
// partition folder below it.
std::vector<NamedDevice> DevicesOfFolder(const fs::path& Folder) {
  std::vector<NamedDevice> devices;
  std::string text;
  dev_t device = 0;
  if (ReadFileText(Folder / "dev", text, SysfsValueLimit) == WinError::Success &&
      ParseDeviceNumber(TrimNewline(text), device))
    devices.push_back({"/dev/" + Folder.filename().string(), device,
                       "/dev/" + Folder.filename().string()});
  std::error_code error;
  for (fs::directory_iterator it(Folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (!fs::exists(it->path() / "partition", ignored)) continue;
    if (ReadFileText(it->path() / "dev", text, SysfsValueLimit) == WinError::Success &&
        ParseDeviceNumber(TrimNewline(text), device))
      devices.push_back({"/dev/" + it->path().filename().string(), device,
                         "/dev/" + Folder.filename().string()});
  }
  return devices;
}

// Adds the device number of a sysfs block folder and of its partitions.
void AddDeviceNumbers(const fs::path& Folder, std::vector<dev_t>& Devices) {
  for (const NamedDevice& device : DevicesOfFolder(Folder)) Devices.push_back(device.Device);
}

void AddUnique(std::vector<std::string>& List, const std::string& Text) {
  if (std::find(List.begin(), List.end(), Text) == List.end()) List.push_back(Text);
}

// The mount points of the mounts that use one of these block devices.
void AddMountsOfDevices(const std::vector<MountInfoEntry>& Mounts,
                        const std::vector<dev_t>& Devices, std::vector<std::string>& Found) {
  auto listed = [&](dev_t device) {
    return std::find(Devices.begin(), Devices.end(), device) != Devices.end();
  };
  for (const MountInfoEntry& mount : Mounts) {
    bool uses = listed(makedev(mount.Major, mount.Minor));
    // btrfs and others report an anonymous device number; their source names
    // the device node.
    struct stat node {};
    if (!uses && mount.Source.starts_with('/') && stat(mount.Source.c_str(), &node) == 0)
      uses = S_ISBLK(node.st_mode) && listed(node.st_rdev);
    if (uses) AddUnique(Found, mount.MountPoint);
  }
}

std::string CanonicalPath(const std::string& Path) {
  std::error_code error;
  const fs::path canonical = fs::canonical(Path, error);
  return error ? Path : canonical.string();
}

// Whether the loop device with this node is backed by the file of Image: its
// backing file seen through another path (a link or a bind mount) is found
// by device and inode number.
bool LoopBacksInode(const std::string& Node, const struct stat& Image) {
  UniqueFd fd(open(Node.c_str(), O_RDONLY | CommonOpenFlags));
  loop_info64 info{};
  return fd.Get() >= 0 && ioctl(fd.Get(), LOOP_GET_STATUS64, &info) == 0 &&
         info.lo_device == Image.st_dev && info.lo_inode == Image.st_ino;
}

// The loop devices under SysBlock whose backing file is this one.
std::vector<fs::path> LoopDevicesOf(const std::string& CanonicalImage, const struct stat& Image,
                                    const std::string& SysBlock) {
  std::vector<fs::path> loops;
  std::error_code error;
  for (fs::directory_iterator it(SysBlock, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::string backing;
    if (!name.starts_with("loop") ||
        ReadFileText(it->path() / "loop" / "backing_file", backing, SysfsValueLimit) !=
            WinError::Success)
      continue;
    if (TrimNewline(backing) == CanonicalImage || LoopBacksInode("/dev/" + name, Image))
      loops.push_back(it->path());
  }
  return loops;
}

// -- Other processes --------------------------------------------------------------

bool IsNumber(const std::string& Text) {
  return !Text.empty() &&
         std::all_of(Text.begin(), Text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The file behind a path, a descriptor link of /proc among them, as the
// kernel has it: AT_STATX_DONT_SYNC keeps FUSE and network file systems from
// being asked, so that a hung one cannot stall the caller.
bool CachedStat(const std::string& Path, struct statx& File) {
  return statx(AT_FDCWD, Path.c_str(), AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO,
               &File) == 0;
}

bool IsWantedFile(const HeldSource& Wanted, const struct statx& File) {
  if (!S_ISREG(File.stx_mode)) return false;
  const dev_t device = makedev(File.stx_dev_major, File.stx_dev_minor);
  return std::find(Wanted.Files.begin(), Wanted.Files.end(),
                   std::pair<dev_t, ino_t>{device, File.stx_ino}) != Wanted.Files.end();
}

// The FUSE connection of a /dev/fuse descriptor, which is the minor number
// of the mount it serves (fdinfo's "fuse_connection:", where the kernel
// gives it).
bool FuseConnection(const fs::path& FdInfo, unsigned& Connection) {
  std::string text;
  if (ReadFileText(FdInfo.string(), text, ProcValueLimit) != WinError::Success) return false;
  constexpr std::string_view Key = "fuse_connection:";
  const size_t at = text.find(Key);
  return at != std::string::npos && sscanf(text.c_str() + at + Key.size(), "%u", &Connection) == 1;
}

bool IsFuseMount(const MountInfoEntry& Mount) {
  return Mount.FsType == "fuse" || Mount.FsType == "fuseblk" || Mount.FsType.starts_with("fuse.");
}

// Whether a FUSE mount names one of the wanted files as its source, resolved
// from the daemon's root or current folder (a relative name, or a path in
// another mount namespace).
bool FuseSourceIsWanted(const HeldSource& Wanted, const MountInfoEntry& Mount,
                        const fs::path& Process) {
  if (Mount.Source.empty()) return false;
  const std::string path = Mount.Source.starts_with('/')
                               ? (Process / "root").string() + Mount.Source
                               : (Process / "cwd" / Mount.Source).string();
  struct statx file {};
  return CachedStat(path, file) && IsWantedFile(Wanted, file);
}

// What one process holds of Wanted; false when it holds none of it.
bool ExamineProcess(const HeldSource& Wanted, const std::vector<MountInfoEntry>& Mounts,
                    const fs::path& Process, SourceHolder& Holder) {
  bool holds = false;
  std::vector<unsigned> connections;
  std::error_code error;
  for (fs::directory_iterator it(Process / "fd", error), end; !error && it != end;
       it.increment(error)) {
    struct statx file {};
    if (!CachedStat(it->path().string(), file)) continue;
    const dev_t device = makedev(file.stx_rdev_major, file.stx_rdev_minor);
    if (IsWantedFile(Wanted, file)) {
      holds = true;
    } else if (S_ISBLK(file.stx_mode) && std::find(Wanted.Devices.begin(), Wanted.Devices.end(),
                                                   device) != Wanted.Devices.end()) {
      holds = true;
      if (Holder.Device == 0) Holder.Device = device;
    } else if (S_ISCHR(file.stx_mode) && device == makedev(FuseMajor, FuseMinor)) {
      Holder.Fuse = true;
      unsigned connection = 0;
      if (FuseConnection(Process / "fdinfo" / it->path().filename(), connection))
        connections.push_back(connection);
    }
  }
  for (const MountInfoEntry& mount : Mounts) {
    const bool served =
        IsFuseMount(mount) && mount.Major == 0 &&
        std::find(connections.begin(), connections.end(), mount.Minor) != connections.end();
    if (!served) continue;
    AddUnique(Holder.FuseMountPoints, mount.MountPoint);
    holds = holds || FuseSourceIsWanted(Wanted, mount, Process);
  }
  return holds;
}

std::string HolderName(const SourceHolder& Holder) {
  return "process " + std::to_string(Holder.Pid) +
         (Holder.Command.empty() ? "" : " (" + Holder.Command + ")");
}

// "process 12 (a)", "processes 12 (a), 14 (b)", "... and 2 others".
std::string HolderNames(const std::vector<const SourceHolder*>& Holders) {
  std::string names;
  for (size_t i = 0; i < Holders.size() && i < NamedHolders; i++) {
    std::string name = HolderName(*Holders[i]);
    if (i > 0) name.erase(0, std::string("process ").size());
    names += (i > 0 ? ", " : "") + name;
  }
  if (Holders.size() > 1) names.insert(std::string("process").size(), "es");
  if (Holders.size() > NamedHolders)
    names += " and " + std::to_string(Holders.size() - NamedHolders) + " others";
  return names;
}

// The node of a device of Devices, and of the whole device it belongs to
// (what losetup -d detaches); major:minor when it is not among them.
std::string NodeOf(const std::vector<NamedDevice>& Devices, dev_t Device, bool Disk = false) {
  for (const NamedDevice& device : Devices)
    if (device.Device == Device) return Disk ? device.Disk : device.Node;
  return std::to_string(major(Device)) + ":" + std::to_string(minor(Device));
}

// The sentence that refuses writing Path, which Holders have open. A FUSE
// daemon comes first (the file system is in use), then the holders of the
// source itself, then those of a device of Devices (a loop device bound to
// an image, a partition of a disk), then those of a loop device's backing
// file. SourceDevice is the number of the block device Path is, 0 for an
// image file.
std::string HoldersSentence(const std::string& Path, const std::vector<SourceHolder>& Holders,
                            const std::vector<NamedDevice>& Devices, dev_t SourceDevice,
                            const std::string& BackingFile) {
  for (const SourceHolder& holder : Holders) {
    if (!holder.Fuse) continue;
    std::string where;
    for (const std::string& point : holder.FuseMountPoints)
      where += (where.empty() ? "" : ", ") + point;
    return Path + " is in use (mounted " + (where.empty() ? "through FUSE" : "on " + where) +
           " by " + HolderName(holder) + "); unmount it first.";
  }
  std::vector<const SourceHolder*> own, through, backing;
  for (const SourceHolder& holder : Holders) {
    if (holder.Device == SourceDevice)
      own.push_back(&holder);
    else if (holder.Device == 0)
      backing.push_back(&holder);
    else
      through.push_back(&holder);
  }
  if (!own.empty()) return Path + " is open in " + HolderNames(own) + "; close it there first.";
  if (!through.empty()) {
    const std::string node = NodeOf(Devices, through.front()->Device);
    std::vector<const SourceHolder*> same;
    for (const SourceHolder* holder : through)
      if (holder->Device == through.front()->Device) same.push_back(holder);
    return Path + " is in use through " + node + ", which is open in " + HolderNames(same) +
           (SourceDevice == 0 ? "; close it there and detach " +
                                    NodeOf(Devices, through.front()->Device, true) + " first."
                              : "; close it there first.");
  }
  return Path + " is in use: its backing file " + BackingFile + " is open in " +
         HolderNames(backing) + "; close it there first.";
}

// Refuses writing Path while another process holds what Wanted lists. Some
// programs open a device only to look at it (losetup searching for a free
// loop device, a probe of a new device), so a holder must still be there
// after a few looks over about a third of a second.
uint32_t CheckHolders(const std::string& Path, const HeldSource& Wanted,
                      const std::vector<MountInfoEntry>& Mounts,
                      const std::vector<NamedDevice>& Devices, dev_t SourceDevice,
                      const std::string& BackingFile, std::string& Why) {
  constexpr int Looks = 6;
  constexpr auto Pause = std::chrono::milliseconds(60);
  std::vector<SourceHolder> holders;
  for (int look = 0; look < Looks; look++) {
    if (look > 0) std::this_thread::sleep_for(Pause);
    holders.clear();
    if (const uint32_t result = FindSourceHolders(Wanted, Mounts, holders)) {
      Why = "Cannot check which programs have " + Path + " open.";
      return result;
    }
    if (holders.empty()) return WinError::Success;
  }
  Why = HoldersSentence(Path, holders, Devices, SourceDevice, BackingFile);
  return WinError::SharingViolation;
}

// Refuses a source without any write permission bit: someone marked it
// read-only, which root could otherwise ignore.
uint32_t CheckWriteBits(const std::string& Path, const struct stat& Info, std::string& Why) {
  if ((Info.st_mode & 0222) != 0) return WinError::Success;
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(Info.st_mode & 07777));
  Why = Path + " is marked read-only (mode " + mode +
        ", no write permission); give it write permission (chmod u+w) first.";
  return WinError::AccessDenied;
}

// Whether another Korvane holds the file with this stat for writing.
bool LockedByAnotherKorvane(const struct stat& Info) {
  std::string locks;
  return ReadFileText("/proc/locks", locks, LocksLimit) == WinError::Success &&
         HasWriteFlock(locks, Info.st_dev, Info.st_ino);
}

std::string AnotherKorvaneSentence(const std::string& Path) {
  return Path + " is in use by another Korvane; close it there first.";
}

// -- Opening --------------------------------------------------------------------

std::string InUseSentence(const std::string& Path, const std::vector<std::string>& MountPoints) {
  if (MountPoints.empty())
    return Path + " is in use (mounted or held by another program); unmount it first.";
  std::string where;
  for (const std::string& point : MountPoints) where += (where.empty() ? "" : ", ") + point;
  return Path + " is in use (mounted on " + where + "); unmount it first.";
}

uint32_t OpenFailure(const std::string& Path, SourceAccess Access, int Error, std::string& Why) {
  const std::string purpose = Access == SourceAccess::ReadWrite ? " for writing" : "";
  if (Error == EACCES || Error == EPERM) {
    Why = "Cannot open " + Path + purpose +
          ": permission denied; run Korvane as root or get access to it.";
  } else if (Error == EROFS) {
    Why = "Cannot open " + Path + purpose + ": it is on a read-only file system.";
  } else {
    Why = "Cannot open " + Path + purpose + ": " + LowerFirst(ErrnoText(Error)) + ".";
  }
  return WinErrorFromErrno(Error);
}

// A block device that refuses O_RDWR may be write-protected (an SD card with
// its switch set), which the kernel reports as a permission error.
bool BlockDeviceIsReadOnly(const std::string& Path) {
  UniqueFd fd(open(Path.c_str(), O_RDONLY | CommonOpenFlags));
  int readOnly = 0;
  return fd.Get() >= 0 && ioctl(fd.Get(), BLKROGET, &readOnly) == 0 && readOnly != 0;
}

uint32_t OpenDescriptor(const std::string& Path, SourceAccess Access, bool BlockDevice,
                        UniqueFd& Fd, std::string& Why) {
  const bool write = Access == SourceAccess::ReadWrite;
  // O_EXCL on a block device: the kernel refuses it while the device (or a
  // partition of it) is mounted or claimed by another program.
  const int flags = (write ? O_RDWR : O_RDONLY) | (write && BlockDevice ? O_EXCL : 0);
  int fd;
  do {
    fd = open(Path.c_str(), flags | CommonOpenFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    Fd = UniqueFd(fd);
    return WinError::Success;
  }
  const int error = errno;
  if (BlockDevice && write && error == EBUSY) {
    struct stat node {};
    std::vector<std::string> mountPoints;
    const bool found = stat(Path.c_str(), &node) == 0;
    if (found) MountPointsOfDevice(ReadMountInfo(), node.st_rdev, mountPoints);
    // Another Korvane holds its claim and its lock on the node.
    Why = found && mountPoints.empty() && LockedByAnotherKorvane(node)
              ? AnotherKorvaneSentence(Path)
              : InUseSentence(Path, mountPoints);
    return WinError::SharingViolation;
  }
  if (BlockDevice && write && (error == EACCES || error == EROFS) && BlockDeviceIsReadOnly(Path)) {
    Why = Path + " is write-protected; open it read-only or remove the write protection.";
    return WinError::WriteProtect;
  }
  return OpenFailure(Path, Access, error, Why);
}

uint32_t SourceSize(int Fd, const struct stat& Info, uint64_t& Bytes) {
  if (S_ISREG(Info.st_mode)) {
    Bytes = static_cast<uint64_t>(Info.st_size);
    return WinError::Success;
  }
  uint64_t size = 0;
  if (ioctl(Fd, BLKGETSIZE64, &size) != 0) return WinErrorFromErrno(errno);
  Bytes = size;
  return WinError::Success;
}

bool Claimed(const std::vector<UniqueFd>& Claims, dev_t Device) {
  return std::any_of(Claims.begin(), Claims.end(), [&](const UniqueFd& claim) {
    struct stat info {};
    return fstat(claim.Get(), &info) == 0 && info.st_rdev == Device;
  });
}

// Claims the loop devices backed by an image with O_EXCL, so that nobody
// writes the same bytes through them while Korvane writes the file. One that
// is mounted or held by another program refuses the image.
uint32_t ClaimLoopDevices(const std::string& Path, const struct stat& Info,
                          std::vector<UniqueFd>& Claims, std::string& Why) {
  for (const fs::path& loop : LoopDevicesOf(CanonicalPath(Path), Info, "/sys/block")) {
    const std::string node = "/dev/" + loop.filename().string();
    struct stat device {};
    if (stat(node.c_str(), &device) == 0 && Claimed(Claims, device.st_rdev)) continue;
    UniqueFd claim(open(node.c_str(), O_RDONLY | O_EXCL | CommonOpenFlags));
    if (claim.Get() >= 0) {
      Claims.push_back(std::move(claim));
    } else if (errno == EBUSY) {
      Why = Path + " is in use through " + node +
            " (mounted or held by another program); unmount it and detach " + node + " first.";
      return WinError::SharingViolation;
    }
  }
  return WinError::Success;
}

// Refuses writing an image that another Korvane has locked, that is marked
// read-only, mounted, or open in another process (itself or through a loop
// device bound to it). The lock stays with the descriptor, the loop claims
// in Claims.
uint32_t CheckImageForWriting(const std::string& Path, int Fd, const struct stat& Info,
                              std::vector<UniqueFd>& Claims, std::string& Why) {
  if (flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      Why = AnotherKorvaneSentence(Path);
      return WinError::SharingViolation;
    }
    Why = "Cannot lock " + Path + ": " + LowerFirst(ErrnoText(error)) + ".";
    return WinErrorFromErrno(error);
  }
  if (const uint32_t result = CheckWriteBits(Path, Info, Why)) return result;
  const std::vector<MountInfoEntry> mounts = ReadMountInfo();
  std::vector<std::string> mountPoints;
  if (const uint32_t result = MountPointsOfImage(mounts, Path, Info, mountPoints)) {
    Why = "Cannot check whether " + Path + " is mounted.";
    return result;
  }
  if (!mountPoints.empty()) {
    Why = InUseSentence(Path, mountPoints);
    return WinError::SharingViolation;
  }
  if (const uint32_t result = ClaimLoopDevices(Path, Info, Claims, Why)) return result;
  // O_EXCL keeps other claims off the loop devices, not plain opens.
  HeldSource wanted;
  wanted.Files.emplace_back(Info.st_dev, Info.st_ino);
  std::vector<NamedDevice> devices;
  for (const fs::path& loop : LoopDevicesOf(CanonicalPath(Path), Info, "/sys/block"))
    for (const NamedDevice& device : DevicesOfFolder(loop)) {
      devices.push_back(device);
      wanted.Devices.push_back(device.Device);
    }
  return CheckHolders(Path, wanted, mounts, devices, 0, "", Why);
}

// The backing file of a loop device: its path and its device and inode
// number. False for a device that is no bound loop device.
bool LoopBackingFile(int Fd, const fs::path& Folder, std::string& Name,
                     std::pair<dev_t, ino_t>& File) {
  loop_info64 info{};
  if (ioctl(Fd, LOOP_GET_STATUS64, &info) != 0 || info.lo_inode == 0) return false;
  File = {static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode)};
  std::string backing;
  if (ReadFileText((Folder / "loop" / "backing_file").string(), backing, SysfsValueLimit) ==
      WinError::Success)
    Name = TrimNewline(backing);
  if (Name.empty())
    Name = std::string(
        reinterpret_cast<const char*>(info.lo_file_name),
        strnlen(reinterpret_cast<const char*>(info.lo_file_name), sizeof info.lo_file_name));
  return true;
}

// Refuses writing a device that is marked read-only, mounted, or open in
// another process (itself, a partition of it, or the backing file of a loop
// device). O_EXCL already refuses a mounted device; mountinfo is asked as
// well, for a file system that holds its device without claiming it. The
// lock taken here tells another Korvane that this one writes the device.
uint32_t CheckDeviceForWriting(const std::string& Path, int Fd, const struct stat& Info,
                               std::string& Why) {
  if (const uint32_t result = CheckWriteBits(Path, Info, Why)) return result;
  const std::vector<MountInfoEntry> mounts = ReadMountInfo();
  std::vector<std::string> mountPoints;
  if (const uint32_t result = MountPointsOfDevice(mounts, Info.st_rdev, mountPoints)) {
    Why = "Cannot check whether " + Path + " is mounted.";
    return result;
  }
  if (!mountPoints.empty()) {
    Why = InUseSentence(Path, mountPoints);
    return WinError::SharingViolation;
  }
  // udev holds a shared lock on a device while it probes it, and skips a
  // device that another holds exclusively.
  if (flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK)
      Why = "Cannot lock " + Path + ": " + LowerFirst(ErrnoText(error)) + ".";
    else if (LockedByAnotherKorvane(Info))
      Why = AnotherKorvaneSentence(Path);
    else
      Why = Path + " is locked by another program; try again when it is done.";
    return WinErrorFromErrno(error);
  }
  std::error_code error;
  fs::path folder = fs::canonical("/sys/dev/block/" + std::to_string(major(Info.st_rdev)) + ":" +
                                      std::to_string(minor(Info.st_rdev)),
                                  error);
  HeldSource wanted;
  std::vector<NamedDevice> devices;
  if (!error) devices = DevicesOfFolder(folder);
  if (devices.empty()) devices.push_back({Path, Info.st_rdev, Path});
  for (const NamedDevice& device : devices) wanted.Devices.push_back(device.Device);
  std::string backing;
  std::pair<dev_t, ino_t> file;
  if (LoopBackingFile(Fd, folder, backing, file)) wanted.Files.push_back(file);
  return CheckHolders(Path, wanted, mounts, devices, Info.st_rdev, backing, Why);
}

uint32_t CheckForWriting(const std::string& Path, int Fd, const struct stat& Info,
                         std::vector<UniqueFd>& Claims, std::string& Why) {
  return S_ISBLK(Info.st_mode) ? CheckDeviceForWriting(Path, Fd, Info, Why)
                               : CheckImageForWriting(Path, Fd, Info, Claims, Why);
}

uint32_t CheckKind(const std::string& Path, const struct stat& Info, std::string& Why) {
  if (S_ISREG(Info.st_mode) || S_ISBLK(Info.st_mode)) return WinError::Success;
  Why = Path + (S_ISDIR(Info.st_mode) ? " is a folder" : " is not a regular file") +
        "; give an image file or a block device.";
  return WinError::InvalidParameter;
}

uint32_t OpenChecked(const std::string& Path, SourceAccess Access, std::unique_ptr<SectorIo>& Io,
                     std::string& Why) {
  if (Path.empty()) {
    Why = "No image file or block device was given.";
    return WinError::InvalidParameter;
  }
  // The kind is checked before the open, which could have effects on a
  // character device (a tape rewinds) and would wait on a FIFO.
  struct stat before {};
  if (stat(Path.c_str(), &before) != 0) return OpenFailure(Path, Access, errno, Why);
  if (const uint32_t result = CheckKind(Path, before, Why)) return result;
  const bool blockDevice = S_ISBLK(before.st_mode);

  UniqueFd fd;
  if (const uint32_t result = OpenDescriptor(Path, Access, blockDevice, fd, Why)) return result;
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0) return OpenFailure(Path, Access, errno, Why);
  if (const uint32_t result = CheckKind(Path, info, Why)) return result;
  const int flags = fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return OpenFailure(Path, Access, errno, Why);

  uint64_t size = 0;
  if (const uint32_t result = SourceSize(fd.Get(), info, size)) {
    Why = "Cannot read the size of " + Path + ".";
    return result;
  }
  std::vector<UniqueFd> claims;
  if (Access == SourceAccess::ReadWrite) {
    if (const uint32_t result = CheckForWriting(Path, fd.Get(), info, claims, Why)) return result;
  }
  Io = std::make_unique<FdSource>(Path, std::move(fd), size, Access == SourceAccess::ReadWrite,
                                  blockDevice, std::move(claims));
  return WinError::Success;
}

}  // namespace

uint32_t WinErrorFromErrno(int Error) {
  struct Pair {
    int Errno;
    uint32_t Code;
  };
  static constexpr Pair Table[] = {
      {ENOENT, WinError::FileNotFound},
      {ENOTDIR, WinError::PathNotFound},
      {EACCES, WinError::AccessDenied},
      {EPERM, WinError::AccessDenied},
      {EBADF, WinError::InvalidHandle},
      {ENOMEM, WinError::NotEnoughMemory},
      {EMFILE, WinError::NotEnoughMemory},
      {ENFILE, WinError::NotEnoughMemory},
      {EROFS, WinError::WriteProtect},
      {EIO, WinError::NotReady},
      {ENXIO, WinError::NotReady},
      {ENODEV, WinError::NotReady},
      {ENOMEDIUM, WinError::NotReady},
      {EBUSY, WinError::SharingViolation},
      {ETXTBSY, WinError::SharingViolation},
      {EWOULDBLOCK, WinError::SharingViolation},
      {ENOSYS, WinError::NotSupported},
      {EOPNOTSUPP, WinError::NotSupported},
      {ENOTTY, WinError::NotSupported},
      {EINVAL, WinError::InvalidParameter},
      {EISDIR, WinError::InvalidParameter},
      {ENOSPC, WinError::DiskFull},
      {EDQUOT, WinError::DiskFull},
      {EFBIG, WinError::DiskFull},
      {ENAMETOOLONG, WinError::InvalidName},
      {ELOOP, WinError::InvalidName},
      {EEXIST, WinError::InvalidParameter},
  };
  for (const Pair& pair : Table)
    if (pair.Errno == Error) return pair.Code;
  // Also for 0, a failure that set no errno. FIXME: the code list has no
  // general failure (ERROR_GEN_FAILURE); the Why text carries errno's words.
  return WinError::InvalidParameter;
}

std::string ErrnoText(int Error) {
  char buffer[256];
  return strerror_r(Error, buffer, sizeof buffer);
}

uint32_t ReadFileText(const std::string& Path, std::string& Text, size_t Limit) {
  Text.clear();
  try {
    UniqueFd fd(open(Path.c_str(), O_RDONLY | CommonOpenFlags));
    if (fd.Get() < 0) return WinErrorFromErrno(errno);
    struct stat info {};
    if (fstat(fd.Get(), &info) != 0) return WinErrorFromErrno(errno);
    if (!S_ISREG(info.st_mode)) return WinError::InvalidParameter;
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(fd.Get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return WinErrorFromErrno(errno);
      if (got == 0) return WinError::Success;
      if (Text.size() + static_cast<size_t>(got) > Limit) {
        Text.clear();
        return WinError::InvalidParameter;
      }
      Text.append(buffer, static_cast<size_t>(got));
    }
  } catch (const std::bad_alloc&) {
    Text.clear();
    return WinError::NotEnoughMemory;
  }
}

uint32_t MountPointsOfDevice(const std::vector<MountInfoEntry>& Mounts, dev_t Device,
                             std::vector<std::string>& MountPoints,
                             const std::string& SysDevBlock) {
  MountPoints.clear();
  try {
    std::vector<dev_t> devices{Device};
    AddDeviceNumbers(fs::path(SysDevBlock) /
                         (std::to_string(major(Device)) + ":" + std::to_string(minor(Device))),
                     devices);
    AddMountsOfDevices(Mounts, devices, MountPoints);
    return WinError::Success;
  } catch (const std::bad_alloc&) {
    MountPoints.clear();
    return WinError::NotEnoughMemory;
  }
}

uint32_t MountPointsOfImage(const std::vector<MountInfoEntry>& Mounts, const std::string& ImagePath,
                            const struct stat& Image, std::vector<std::string>& MountPoints,
                            const std::string& SysBlock) {
  MountPoints.clear();
  try {
    const std::string canonical = CanonicalPath(ImagePath);
    for (const MountInfoEntry& mount : Mounts) {
      struct stat source {};
      const bool isImage = mount.Source == canonical ||
                           (mount.Source.starts_with('/') &&
                            stat(mount.Source.c_str(), &source) == 0 && S_ISREG(source.st_mode) &&
                            source.st_dev == Image.st_dev && source.st_ino == Image.st_ino);
      if (isImage) AddUnique(MountPoints, mount.MountPoint);
    }
    std::vector<dev_t> devices;
    for (const fs::path& loop : LoopDevicesOf(canonical, Image, SysBlock))
      AddDeviceNumbers(loop, devices);
    AddMountsOfDevices(Mounts, devices, MountPoints);
    return WinError::Success;
  } catch (const std::bad_alloc&) {
    MountPoints.clear();
    return WinError::NotEnoughMemory;
  }
}

uint32_t OpenSource(const std::string& Path, SourceAccess Access, std::unique_ptr<SectorIo>& Io,
                    std::string& Why) {
  Io.reset();
  Why.clear();
  try {
    const uint32_t result = OpenChecked(Path, Access, Io, Why);
    if (result != WinError::Success) Io.reset();
    return result;
  } catch (const std::bad_alloc&) {
    Io.reset();
    try {
      Why = "Not enough memory to open the source.";
    } catch (const std::bad_alloc&) {
      Why.clear();
    }
    return WinError::NotEnoughMemory;
  }
}

uint32_t FindSourceHolders(const HeldSource& Wanted, const std::vector<MountInfoEntry>& Mounts,
                           std::vector<SourceHolder>& Holders, const std::string& Proc) {
  Holders.clear();
  try {
    const std::string self = std::to_string(getpid());
    std::error_code error;
    fs::directory_iterator it(Proc, error);
    if (error) return WinErrorFromErrno(error.value());
    for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
      const std::string pid = it->path().filename().string();
      if (!IsNumber(pid) || pid == self) continue;
      SourceHolder holder;
      if (!ExamineProcess(Wanted, Mounts, it->path(), holder)) continue;
      holder.Pid = std::stoi(pid);
      std::string command;
      if (ReadFileText((it->path() / "comm").string(), command, ProcValueLimit) ==
          WinError::Success)
        holder.Command = TrimNewline(command);
      Holders.push_back(std::move(holder));
    }
    return WinError::Success;
  } catch (const std::bad_alloc&) {
    Holders.clear();
    return WinError::NotEnoughMemory;
  }
}

bool HasWriteFlock(const std::string& LocksText, dev_t Device, ino_t Inode) {
  size_t start = 0;
  while (start < LocksText.size()) {
    size_t end = LocksText.find('\n', start);
    if (end == std::string::npos) end = LocksText.size();
    const std::string line = LocksText.substr(start, end - start);
    start = end + 1;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiting request
    // carries "->" after the number and holds nothing.
    char type[16] = {}, kind[16] = {}, access[16] = {};
    unsigned lockMajor = 0, lockMinor = 0;
    unsigned long long inode = 0;
    int pid = 0;
    if (sscanf(line.c_str(), "%*u: %15s %15s %15s %d %x:%x:%llu", type, kind, access, &pid,
               &lockMajor, &lockMinor, &inode) != 7)
      continue;
    if (std::strcmp(type, "FLOCK") == 0 && std::strcmp(access, "WRITE") == 0 &&
        makedev(lockMajor, lockMinor) == Device && inode == Inode)
      return true;
  }
  return false;
}
