#include "platform/mounted/mounted_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/fsmap.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/wildcard.h"
#include "platform/linux/block_device.h"

namespace {

constexpr uint32_t FiemapFirst = 32;      // extents of the first FIEMAP call: most files' all
constexpr uint32_t FiemapBatch = 512;     // extents asked for per later FIEMAP call
constexpr uint32_t FsmapBatch = 16384;    // records asked for per GETFSMAP call
constexpr int MaxWalkDepth = 4096;        // folders deep, for the bitmap made from extents
constexpr int64_t FileTimeEpochOffsetSeconds = 11644473600;  // 1601-01-01 to 1970-01-01
constexpr uint64_t FileTimeUnitsPerSecond = 10000000;

// An open descriptor, closed once.
class Fd {
 public:
  explicit Fd(int Value = -1) : m_value(Value) {}
  ~Fd() {
    if (m_value >= 0) close(m_value);
  }
  Fd(Fd&& Other) noexcept : m_value(Other.m_value) { Other.m_value = -1; }
  Fd& operator=(Fd&& Other) noexcept {
    if (this != &Other) {
      if (m_value >= 0) close(m_value);
      m_value = Other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  int get() const { return m_value; }
  bool valid() const { return m_value >= 0; }
  int release() {
    int value = m_value;
    m_value = -1;
    return value;
  }

 private:
  int m_value;
};

uint32_t LastError() { return WinErrorFromErrno(errno); }

// The file system's geometry as the engine sees it: clusters of the block
// size FIEMAP and GETFSMAP count in.
struct Geometry {
  uint64_t BlockSize = 0;
  uint64_t TotalClusters = 0;
  bool ReadOnly = false;
  uint64_t FreeBytes = 0;
};

void GeometryOf(const struct statvfs& info, Geometry& geometry) {
  geometry.BlockSize = info.f_bsize != 0 ? info.f_bsize : 4096;
  uint64_t fragment = info.f_frsize != 0 ? info.f_frsize : geometry.BlockSize;
  geometry.TotalClusters = info.f_blocks * fragment / geometry.BlockSize;
  geometry.ReadOnly = (info.f_flag & ST_RDONLY) != 0;
  geometry.FreeBytes = info.f_bavail * fragment;
}

uint32_t ReadGeometry(const std::string& root, Geometry& geometry) {
  struct statvfs info {};
  if (statvfs(root.c_str(), &info) != 0) return LastError();
  GeometryOf(info, geometry);
  return WinError::Success;
}

// The first Count components as a path relative to the folder ("." for
// none). A component that could leave the folder or name more than one
// level is refused.
uint32_t RelativePath(const VolumeBackend::Components& path, size_t count, std::string& relative) {
  relative.clear();
  for (size_t i = 0; i < count; i++) {
    const std::wstring& component = path[i];
    if (component.empty() || component == L"." || component == L".." ||
        component.find_first_of(std::wstring_view(L"/\0", 2)) != std::wstring::npos)
      return WinError::InvalidName;
    if (i != 0) relative += '/';
    relative += WideToUtf8(component);
  }
  if (relative.empty()) relative.push_back('.');
  return WinError::Success;
}

// A symbolic link on the way (or a way out of the folder) refuses access,
// as a link named itself does.
uint32_t OpenError(int error) {
  return error == ELOOP || error == EXDEV ? WinError::AccessDenied : WinErrorFromErrno(error);
}

// Opens a path relative to the folder without following any symbolic link
// and without leaving the folder, in one call where the system has openat2;
// otherwise component by component.
uint32_t OpenBeneath(int folder, const std::string& relative, int flags, Fd& opened) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
  if (fd >= 0) {
    opened = Fd(static_cast<int>(fd));
    return WinError::Success;
  }
  if (errno != ENOSYS) return OpenError(errno);
  Fd at(fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!at.valid()) return LastError();
  size_t begin = 0;
  for (;;) {
    size_t end = relative.find('/', begin);
    std::string component = relative.substr(begin, end - begin);
    bool last = end == std::string::npos;
    Fd next(openat(at.get(), component.c_str(),
                   last ? flags | O_NOFOLLOW | O_CLOEXEC
                        : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return OpenError(errno);
    if (last) {
      opened = Fd(next.release());
      return WinError::Success;
    }
    at = Fd(next.release());
    begin = end + 1;
  }
}

uint64_t ToFileTime(const timespec& time) {
  int64_t seconds = static_cast<int64_t>(time.tv_sec) + FileTimeEpochOffsetSeconds;
  if (seconds < 0) return 0;
  return static_cast<uint64_t>(seconds) * FileTimeUnitsPerSecond +
         static_cast<uint64_t>(time.tv_nsec) / 100;
}

FileTimes TimesOf(const struct stat& info) {
  // Linux keeps no creation time in struct stat; the last change stands in.
  return FileTimes{ToFileTime(info.st_mtim), ToFileTime(info.st_atim), ToFileTime(info.st_mtim)};
}

}  // namespace

struct MountedBackend::Folder {
  std::string Source;  // the drive's folder as its entry names it
  Fd Handle;           // the folder, open for reading
  dev_t Device = 0;
  Geometry Shape;  // of the folder's file system when it was opened
};

namespace {

using Folder = MountedBackend::Folder;

uint32_t OpenFolder(const std::string& source, std::shared_ptr<const Folder>& opened) {
  auto folder = std::make_shared<Folder>();
  folder->Source = source;
  folder->Handle = Fd(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder->Handle.valid()) return LastError();
  struct stat info {};
  struct statvfs system {};
  if (fstat(folder->Handle.get(), &info) != 0 || fstatvfs(folder->Handle.get(), &system) != 0)
    return LastError();
  folder->Device = info.st_dev;
  GeometryOf(system, folder->Shape);
  opened = std::move(folder);
  return WinError::Success;
}

// The volume: its folder, geometry and, once asked for, its bitmap.
struct MountedVolume : BackendFile {
  MountedVolume(VolumeBackend& Owner, std::shared_ptr<const Folder> Root)
      : BackendFile(Owner), Root(std::move(Root)), Shape(this->Root->Shape) {}
  std::shared_ptr<const Folder> Root;
  Geometry Shape;
  std::vector<uint8_t> Bitmap;  // one bit per cluster, 1 = in use
  bool BitmapBuilt = false;
};

struct MountedItem : BackendFile {
  MountedItem(VolumeBackend& Owner, Fd Handle, uint64_t BlockSize, const FileTimes& Times)
      : BackendFile(Owner), Handle(std::move(Handle)), BlockSize(BlockSize), Times(Times) {}
  Fd Handle;  // none for an empty file, whose runs are known without it
  uint64_t BlockSize;
  FileTimes Times;
  std::vector<RetrievalExtent> Runs;  // read on first use
  bool RunsRead = false;
};

}  // namespace

struct MountedBackend::Listing {
  struct Entry {
    std::string Name;
    mode_t Mode = 0;
    dev_t Device = 0;
    FileTimes Times{};
    bool Empty = false;  // a file of no bytes and no blocks, which has no extents
  };
  std::string Source;           // the drive's folder
  std::string Relative;         // the folder listed, relative to the drive's folder
  std::vector<Entry> Entries;   // sorted by name

  const Entry* Find(std::string_view Name) const {
    auto at = std::lower_bound(Entries.begin(), Entries.end(), Name,
                               [](const Entry& entry, std::string_view name) {
                                 return std::string_view(entry.Name) < name;
                               });
    return at != Entries.end() && at->Name == Name ? &*at : nullptr;
  }
};

namespace {

using Listing = MountedBackend::Listing;

struct MountedFind : BackendFind {
  using BackendFind::BackendFind;
  std::vector<FindData> Entries;
  size_t Next = 0;
  std::shared_ptr<Listing> Found;  // what the backend knows of the entries while this is open
};

// Sets the bits of Count clusters from First on, as far as they fall within
// the Size clusters that Bits describes; whole bytes at a time.
void MarkUsed(std::span<uint8_t> bits, uint64_t size, uint64_t first, uint64_t count) {
  uint64_t end = std::min(size, first + std::min(count, UINT64_MAX - first));
  uint64_t lcn = first;
  for (; lcn < end && lcn % 8 != 0; lcn++) bits[lcn / 8] |= static_cast<uint8_t>(1u << (lcn % 8));
  if (end - std::min(end, lcn) >= 8) {
    uint64_t whole = (end - lcn) / 8;
    std::fill_n(bits.begin() + static_cast<ptrdiff_t>(lcn / 8), whole, uint8_t{0xff});
    lcn += whole * 8;
  }
  for (; lcn < end; lcn++) bits[lcn / 8] |= static_cast<uint8_t>(1u << (lcn % 8));
}

// The used space of the whole file system from GETFSMAP, in one pass: on
// ext4 a call asked for part of the volume costs about as much as one asked
// for all of it. False where the file system or the caller's rights do not
// allow it.
bool BitmapFromFsmap(MountedVolume& volume) {
  const uint64_t blockSize = volume.Shape.BlockSize;
  const uint64_t total = volume.Shape.TotalClusters;
  std::vector<uint8_t> buffer(fsmap_sizeof(FsmapBatch));
  auto* head = reinterpret_cast<fsmap_head*>(buffer.data());
  head->fmh_count = FsmapBatch;
  head->fmh_keys[1].fmr_device = UINT32_MAX;
  head->fmh_keys[1].fmr_flags = UINT32_MAX;
  head->fmh_keys[1].fmr_physical = UINT64_MAX;
  head->fmh_keys[1].fmr_owner = UINT64_MAX;
  head->fmh_keys[1].fmr_offset = UINT64_MAX;
  for (;;) {
    if (ioctl(volume.Root->Handle.get(), FS_IOC_GETFSMAP, head) != 0) return false;
    if (head->fmh_entries == 0) return true;
    for (uint32_t i = 0; i < head->fmh_entries; i++) {
      const fsmap& record = head->fmh_recs[i];
      if (record.fmr_owner != FMR_OWN_FREE)
        MarkUsed(volume.Bitmap, total, record.fmr_physical / blockSize,
                 (record.fmr_length + blockSize - 1) / blockSize);
    }
    if (head->fmh_recs[head->fmh_entries - 1].fmr_flags & FMR_OF_LAST) return true;
    fsmap_advance(head);
  }
}

// The used space as far as the items below the folder show it: what a
// file system without GETFSMAP (or a caller without the right) allows.
// Every entry is taken relative to its open folder, links are not followed.
void MarkTree(MountedVolume& volume, Fd folder, dev_t device, int depth) {
  DIR* listing = fdopendir(folder.get());
  if (listing == nullptr) return;
  folder.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, closedir);
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (fstatat(dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        info.st_dev != device)
      continue;
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) continue;
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (S_ISDIR(info.st_mode)) flags |= O_DIRECTORY;
    Fd file(openat(dirfd(listing), name.c_str(), flags));
    if (!file.valid()) continue;
    std::vector<RetrievalExtent> runs;
    if (ReadFileExtents(file.get(), volume.Shape.BlockSize, runs) == 0) {
      uint64_t vcn = 0;
      for (const RetrievalExtent& run : runs) {
        if (run.Lcn != VirtualLcn)
          MarkUsed(volume.Bitmap, volume.Shape.TotalClusters, run.Lcn, run.NextVcn - vcn);
        vcn = run.NextVcn;
      }
    }
    if (S_ISDIR(info.st_mode) && depth < MaxWalkDepth)
      MarkTree(volume, std::move(file), device, depth + 1);
  }
}

uint32_t BuildBitmap(MountedVolume& volume) {
  if (volume.BitmapBuilt) return WinError::Success;
  try {
    volume.Bitmap.assign((volume.Shape.TotalClusters + 7) / 8, 0);
    if (!BitmapFromFsmap(volume)) {
      std::fill(volume.Bitmap.begin(), volume.Bitmap.end(), 0);
      Fd root(openat(volume.Root->Handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!root.valid()) return LastError();
      MarkTree(volume, std::move(root), volume.Root->Device, 0);
    }
  } catch (const std::bad_alloc&) {
    return WinError::NotEnoughMemory;
  }
  volume.BitmapBuilt = true;
  return WinError::Success;
}

// A directory entry as FindFirstFile reports it. Symbolic links and folders
// where another file system is mounted are reparse points; files that are
// neither regular files nor folders (devices, sockets, pipes) are left out.
bool DescribeEntry(const struct stat& info, const std::string& name, dev_t device,
                   FindData& entry) {
  entry = FindData{};
  entry.FileName = Utf8ToWide(name);
  entry.Times = TimesOf(info);
  if (S_ISLNK(info.st_mode)) {
    entry.Attributes = FileAttribute::ReparsePoint;
  } else if (S_ISDIR(info.st_mode)) {
    entry.Attributes = FileAttribute::Directory;
    if (info.st_dev != device && name != "..") entry.Attributes |= FileAttribute::ReparsePoint;
  } else if (S_ISREG(info.st_mode)) {
    entry.Attributes = FileAttribute::Archive;
    entry.Size = static_cast<uint64_t>(info.st_size);
  } else {
    return false;
  }
  if ((info.st_mode & 0222) == 0) entry.Attributes |= FileAttribute::ReadOnly;
  return true;
}

uint32_t ListFolder(const Folder& root, const std::string& relative, const std::wstring& pattern,
                    bool isRoot, MountedFind& find) {
  Fd folder;
  uint32_t error = OpenBeneath(root.Handle.get(), relative, O_RDONLY | O_DIRECTORY, folder);
  if (error != WinError::Success)
    return error == WinError::FileNotFound ? WinError::PathNotFound : error;
  struct stat self {};
  if (fstat(folder.get(), &self) != 0) return LastError();
  DIR* listing = fdopendir(folder.get());
  if (listing == nullptr) return LastError();
  folder.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, closedir);
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) names.push_back(entry->d_name);
  std::sort(names.begin(), names.end());  // "." and ".." first
  const WildcardRules rules{
      .Fold = UpperAscii, .StarDotStarIsStar = true, .StarMeetsStarAsCharacter = true};
  const WildcardPattern matcher(pattern, rules);
  const bool everything = pattern == L"*";
  find.Found = std::make_shared<Listing>();
  find.Found->Source = root.Source;
  find.Found->Relative = relative;
  find.Found->Entries.reserve(names.size());
  find.Entries.reserve(names.size());
  for (std::string& name : names) {
    if (isRoot && (name == "." || name == "..")) continue;
    struct stat info {};
    // Relative to the open folder: no walk of the whole path for each entry.
    if (fstatat(dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FindData entry;
    if (!DescribeEntry(info, name, self.st_dev, entry)) continue;
    if (name != "." && name != "..")
      find.Found->Entries.push_back({std::move(name), info.st_mode, info.st_dev, entry.Times,
                                     S_ISREG(info.st_mode) && info.st_size == 0 &&
                                         info.st_blocks == 0});
    if (everything || matcher.Matches(entry.FileName)) find.Entries.push_back(std::move(entry));
  }
  return find.Entries.empty() ? WinError::FileNotFound : WinError::Success;
}

// One page of the runs from StartingVcn on, as FSCTL_GET_RETRIEVAL_POINTERS
// answers it.
uint32_t PageOfRuns(const std::vector<RetrievalExtent>& runs, uint64_t startingVcn,
                    uint64_t& firstVcn, std::vector<RetrievalExtent>& page, uint32_t maxExtents) {
  page.clear();
  if (maxExtents == 0) return WinError::InsufficientBuffer;
  uint64_t vcn = 0;
  size_t i = 0;
  while (i < runs.size() && runs[i].NextVcn <= startingVcn) vcn = runs[i++].NextVcn;
  if (i == runs.size()) return WinError::HandleEof;
  firstVcn = vcn;
  for (; i < runs.size() && page.size() < maxExtents; i++) page.push_back(runs[i]);
  return i < runs.size() ? WinError::MoreData : WinError::Success;
}

}  // namespace

uint32_t ReadFileExtents(int Fd, uint64_t BlockSize, std::vector<RetrievalExtent>& Runs) {
  Runs.clear();
  // The first call's answer fits on the stack and holds most files' extents;
  // a file with more goes on with a larger buffer.
  alignas(fiemap) uint8_t onStack[sizeof(fiemap) + FiemapFirst * sizeof(fiemap_extent)];
  std::unique_ptr<uint8_t[]> larger;
  auto* map = reinterpret_cast<fiemap*>(onStack);
  uint32_t capacity = FiemapFirst;
  uint64_t start = 0;
  uint64_t vcn = 0;
  for (;;) {
    *map = fiemap{};
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = capacity;
    if (ioctl(Fd, FS_IOC_FIEMAP, map) != 0) return WinErrorFromErrno(errno);
    if (map->fm_mapped_extents == 0) return WinError::Success;
    for (uint32_t i = 0; i < map->fm_mapped_extents; i++) {
      const fiemap_extent& extent = map->fm_extents[i];
      uint64_t first = extent.fe_logical / BlockSize;
      uint64_t next = (extent.fe_logical + extent.fe_length + BlockSize - 1) / BlockSize;
      if (first > vcn) Runs.push_back({first, VirtualLcn});  // a hole
      if (next > std::max(first, vcn)) {
        // Data kept inline in the inode, or not aligned to blocks, has no
        // clusters of its own.
        bool own = (extent.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DATA_INLINE |
                                       FIEMAP_EXTENT_NOT_ALIGNED)) == 0;
        Runs.push_back({next, own ? extent.fe_physical / BlockSize : VirtualLcn});
        vcn = next;
      }
      start = extent.fe_logical + extent.fe_length;
      if (extent.fe_flags & FIEMAP_EXTENT_LAST) return WinError::Success;
    }
    if (larger == nullptr) {
      larger.reset(new uint8_t[sizeof(fiemap) + FiemapBatch * sizeof(fiemap_extent)]);
      map = reinterpret_cast<fiemap*>(larger.get());
      capacity = FiemapBatch;
    }
  }
}

bool MountedBackend::Serves(const DriveEntry& Entry) const {
  return Entry.Kind == SourceKind::MountedDirectory;
}

uint32_t MountedBackend::FolderOf(const DriveEntry& Entry, std::shared_ptr<const Folder>& Found) {
  {
    std::lock_guard<std::mutex> hold(m_Lock);
    for (auto at = m_Folders.begin(); at != m_Folders.end();) {
      std::shared_ptr<const Folder> folder = at->lock();
      if (folder == nullptr) {
        at = m_Folders.erase(at);
        continue;
      }
      if (folder->Source == Entry.Source) {
        Found = std::move(folder);
        return WinError::Success;
      }
      ++at;
    }
  }
  return OpenFolder(Entry.Source, Found);
}

std::shared_ptr<const Listing> MountedBackend::ListingOf(const std::string& Source,
                                                         std::string_view Relative) {
  std::lock_guard<std::mutex> hold(m_Lock);
  std::shared_ptr<const Listing> found;
  // The newest first: the folder walked now.
  for (size_t i = m_Listings.size(); i-- > 0;) {
    std::shared_ptr<const Listing> listing = m_Listings[i].lock();
    if (listing == nullptr) {
      m_Listings.erase(m_Listings.begin() + static_cast<ptrdiff_t>(i));
    } else if (found == nullptr && listing->Relative == Relative && listing->Source == Source) {
      found = std::move(listing);
    }
  }
  return found;
}

uint32_t MountedBackend::GetVolumeInformation(const DriveEntry& Entry, uint32_t& Flags) {
  Geometry shape;
  uint32_t error = ReadGeometry(Entry.Source, shape);
  if (error == WinError::Success) Flags = shape.ReadOnly ? FileReadOnlyVolume : 0;
  return error;
}

uint32_t MountedBackend::GetDiskFreeSpace(const DriveEntry& Entry, uint64_t& TotalBytes,
                                          uint64_t& FreeBytes) {
  Geometry shape;
  uint32_t error = ReadGeometry(Entry.Source, shape);
  if (error != WinError::Success) return error;
  TotalBytes = shape.TotalClusters * shape.BlockSize;
  FreeBytes = shape.FreeBytes;
  return WinError::Success;
}

uint32_t MountedBackend::OpenVolume(const DriveEntry& Entry,
                                    std::unique_ptr<PlatformFile>& Volume) {
  try {
    std::shared_ptr<const Folder> folder;
    uint32_t error = OpenFolder(Entry.Source, folder);
    if (error != WinError::Success) return error;
    Volume = std::make_unique<MountedVolume>(*this, folder);
    // Items of this drive are opened relative to this folder while the
    // volume is open.
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Folders.push_back(folder);
  } catch (const std::bad_alloc&) {
    return WinError::NotEnoughMemory;
  }
  return WinError::Success;
}

uint32_t MountedBackend::OpenFile(const DriveEntry& Entry, const Components& Path, OpenKind Kind,
                                  std::unique_ptr<PlatformFile>& File) {
  try {
    std::string relative;
    uint32_t error = RelativePath(Path, Path.size(), relative);
    if (error != WinError::Success) return error;
    std::shared_ptr<const Folder> folder;
    error = FolderOf(Entry, folder);
    if (error != WinError::Success) return error;
    // The kind of item is known before it is opened, from the open
    // enumeration of its folder or else asked: a device is never opened, a
    // link is refused.
    Listing::Entry known;
    std::shared_ptr<const Listing> listing;
    const std::string_view path(relative);
    const size_t cut = path.rfind('/');
    if (!Path.empty()) listing = ListingOf(Entry.Source, cut == path.npos ? "." : path.substr(0, cut));
    const Listing::Entry* listed =
        listing != nullptr ? listing->Find(path.substr(cut == path.npos ? 0 : cut + 1)) : nullptr;
    if (listed != nullptr) {
      known = *listed;
    } else {
      struct stat info {};
      if (fstatat(folder->Handle.get(), relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return LastError();
      known = {{}, info.st_mode, info.st_dev, TimesOf(info), false};
    }
    if (!S_ISREG(known.Mode) && !S_ISDIR(known.Mode)) return WinError::AccessDenied;
    if (S_ISDIR(known.Mode) && Kind == OpenKind::File) return WinError::AccessDenied;
    // An empty file as just listed has no extents to read: it is not opened.
    if (known.Empty) {
      File = std::make_unique<MountedItem>(*this, Fd(), folder->Shape.BlockSize, known.Times);
      return WinError::Success;
    }
    Fd handle;
    error = OpenBeneath(folder->Handle.get(), relative, O_RDONLY | O_NONBLOCK, handle);
    if (error != WinError::Success) return error;
    // FIEMAP counts in the block size of the item's own file system: the
    // folder's unless another one is mounted on the way.
    uint64_t blockSize = folder->Shape.BlockSize;
    if (known.Device != folder->Device) {
      struct statfs system {};
      if (fstatfs(handle.get(), &system) != 0) return LastError();
      blockSize = system.f_bsize != 0 ? static_cast<uint64_t>(system.f_bsize) : 4096;
    }
    File = std::make_unique<MountedItem>(*this, std::move(handle), blockSize, known.Times);
  } catch (const std::bad_alloc&) {
    return WinError::NotEnoughMemory;
  }
  return WinError::Success;
}

uint32_t MountedBackend::FindFirstFile(const DriveEntry& Entry, const Components& Mask,
                                       std::unique_ptr<PlatformFind>& Find, FindData& First) {
  if (Mask.empty()) return WinError::FileNotFound;
  try {
    std::string relative;
    uint32_t error = RelativePath(Mask, Mask.size() - 1, relative);
    if (error != WinError::Success) return error;
    std::shared_ptr<const Folder> folder;
    error = FolderOf(Entry, folder);
    if (error != WinError::Success) return error;
    auto find = std::make_unique<MountedFind>(*this);
    error = ListFolder(*folder, relative, Mask.back(), Mask.size() == 1, *find);
    if (error != WinError::Success) return error;
    {
      std::lock_guard<std::mutex> hold(m_Lock);
      m_Listings.push_back(find->Found);
    }
    First = std::move(find->Entries[find->Next++]);
    Find = std::move(find);
  } catch (const std::bad_alloc&) {
    return WinError::NotEnoughMemory;
  }
  return WinError::Success;
}

uint32_t MountedBackend::FindNextFile(PlatformFind& Find, FindData& Entry) {
  auto* find = dynamic_cast<MountedFind*>(&Find);
  if (find == nullptr) return WinError::InvalidHandle;
  if (find->Next >= find->Entries.size()) return WinError::NoMoreFiles;
  // Each entry is handed out once.
  Entry = std::move(find->Entries[find->Next++]);
  return WinError::Success;
}

uint32_t MountedBackend::ReadFileHead(const DriveEntry& Entry, const Components& Path,
                                      std::span<uint8_t> Buffer, uint32_t& BytesRead) {
  BytesRead = 0;
  try {
    std::string relative;
    uint32_t error = RelativePath(Path, Path.size(), relative);
    if (error != WinError::Success) return error;
    std::shared_ptr<const Folder> folder;
    error = FolderOf(Entry, folder);
    if (error != WinError::Success) return error;
    Fd file;
    error = OpenBeneath(folder->Handle.get(), relative, O_RDONLY | O_NONBLOCK, file);
    if (error != WinError::Success) return error;
    ssize_t got = pread(file.get(), Buffer.data(), Buffer.size(), 0);
    if (got < 0) return LastError();
    BytesRead = static_cast<uint32_t>(got);
  } catch (const std::bad_alloc&) {
    return WinError::NotEnoughMemory;
  }
  return WinError::Success;
}

uint32_t MountedBackend::IsVolumeMounted(PlatformFile& Volume) {
  return dynamic_cast<MountedVolume*>(&Volume) != nullptr ? WinError::Success
                                                           : WinError::InvalidHandle;
}

uint32_t MountedBackend::GetVolumeBitmap(PlatformFile& Volume, uint64_t StartingLcn,
                                         VolumeBitmapHead& Head, std::span<uint8_t> Bits) {
  auto* volume = dynamic_cast<MountedVolume*>(&Volume);
  if (volume == nullptr) return WinError::InvalidHandle;
  const uint64_t total = volume->Shape.TotalClusters;
  if (StartingLcn >= total) return WinError::InvalidParameter;
  uint32_t error = BuildBitmap(*volume);
  if (error != WinError::Success) return error;
  Head.StartingLcn = StartingLcn & ~uint64_t{7};
  Head.BitmapSize = total - Head.StartingLcn;
  uint64_t bytes = std::min<uint64_t>(Bits.size(), (Head.BitmapSize + 7) / 8);
  std::copy_n(volume->Bitmap.begin() + static_cast<ptrdiff_t>(Head.StartingLcn / 8), bytes,
              Bits.begin());
  return Head.BitmapSize > static_cast<uint64_t>(Bits.size()) * 8 ? WinError::MoreData
                                                                  : WinError::Success;
}

uint32_t MountedBackend::GetRetrievalPointers(PlatformFile& File, uint64_t StartingVcn,
                                              uint64_t& FirstVcn,
                                              std::vector<RetrievalExtent>& Extents,
                                              uint32_t MaxExtents) {
  auto* item = dynamic_cast<MountedItem*>(&File);
  if (item == nullptr) return WinError::InvalidHandle;
  try {
    if (!item->RunsRead && item->Handle.valid()) {
      uint32_t error = ReadFileExtents(item->Handle.get(), item->BlockSize, item->Runs);
      if (error != WinError::Success) return error;
      item->RunsRead = true;
    }
    return PageOfRuns(item->Runs, StartingVcn, FirstVcn, Extents, MaxExtents);
  } catch (const std::bad_alloc&) {
    return WinError::NotEnoughMemory;
  }
}

uint32_t MountedBackend::MoveFile(PlatformFile&, PlatformFile&, uint64_t, uint64_t, uint32_t) {
  return WinError::NotSupported;
}

uint32_t MountedBackend::GetFileTimes(PlatformFile& File, FileTimes& Times) {
  auto* item = dynamic_cast<MountedItem*>(&File);
  if (item == nullptr) return WinError::InvalidHandle;
  Times = item->Times;
  return WinError::Success;
}

uint32_t MountedBackend::FlushFileBuffers(PlatformFile& File) {
  return dynamic_cast<BackendFile*>(&File) != nullptr ? WinError::Success
                                                      : WinError::InvalidHandle;
}
