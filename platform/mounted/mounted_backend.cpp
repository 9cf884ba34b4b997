#include "platform/mounted/mounted_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/fsmap.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/wildcard.h"
#include "platform/linux/block_device.h"

namespace {

constexpr uint32_t FiemapBatch = 512;     // extents asked for per FIEMAP call
constexpr uint32_t FsmapBatch = 4096;     // records asked for per GETFSMAP call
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
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  int get() const { return m_value; }
  bool valid() const { return m_value >= 0; }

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

uint32_t ReadGeometry(const std::string& root, Geometry& geometry) {
  struct statvfs info {};
  if (statvfs(root.c_str(), &info) != 0) return LastError();
  geometry.BlockSize = info.f_bsize != 0 ? info.f_bsize : 4096;
  uint64_t fragment = info.f_frsize != 0 ? info.f_frsize : geometry.BlockSize;
  geometry.TotalClusters = info.f_blocks * fragment / geometry.BlockSize;
  geometry.ReadOnly = (info.f_flag & ST_RDONLY) != 0;
  geometry.FreeBytes = info.f_bavail * fragment;
  return WinError::Success;
}

std::string JoinPath(const std::string& root, const VolumeBackend::Components& path,
                     size_t count) {
  std::string joined = root;
  for (size_t i = 0; i < count; i++) joined += "/" + WideToUtf8(path[i]);
  return joined;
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

// The volume: its folder, geometry and, once asked for, its bitmap.
struct MountedVolume : BackendFile {
  MountedVolume(VolumeBackend& Owner, std::string RootPath, Geometry Shape)
      : BackendFile(Owner), Root(std::move(RootPath)), Shape(Shape) {}
  std::string Root;
  Geometry Shape;
  std::vector<uint8_t> Bitmap;  // one bit per cluster, 1 = in use
  bool BitmapBuilt = false;
};

struct MountedItem : BackendFile {
  MountedItem(VolumeBackend& Owner, Fd Handle, uint64_t BlockSize)
      : BackendFile(Owner), Handle(std::move(Handle)), BlockSize(BlockSize) {}
  Fd Handle;
  uint64_t BlockSize;
  std::vector<RetrievalExtent> Runs;  // read on first use
  bool RunsRead = false;
};

struct MountedFind : BackendFind {
  using BackendFind::BackendFind;
  std::vector<FindData> Entries;
  size_t Next = 0;
};

void MarkUsed(std::vector<uint8_t>& bitmap, uint64_t total, uint64_t first, uint64_t count) {
  uint64_t end = std::min(total, first + count);
  for (uint64_t lcn = first; lcn < end; lcn++) bitmap[lcn / 8] |= static_cast<uint8_t>(1u << (lcn % 8));
}

// The used space of the whole file system from GETFSMAP; false where the file
// system or the caller's rights do not allow it.
bool BitmapFromFsmap(MountedVolume& volume) {
  Fd root(open(volume.Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return false;
  std::vector<uint8_t> buffer(fsmap_sizeof(FsmapBatch));
  auto* head = reinterpret_cast<fsmap_head*>(buffer.data());
  head->fmh_count = FsmapBatch;
  head->fmh_keys[1].fmr_device = UINT32_MAX;
  head->fmh_keys[1].fmr_flags = UINT32_MAX;
  head->fmh_keys[1].fmr_physical = UINT64_MAX;
  head->fmh_keys[1].fmr_owner = UINT64_MAX;
  head->fmh_keys[1].fmr_offset = UINT64_MAX;
  const uint64_t blockSize = volume.Shape.BlockSize;
  for (;;) {
    if (ioctl(root.get(), FS_IOC_GETFSMAP, head) != 0) return false;
    if (head->fmh_entries == 0) return true;
    for (uint32_t i = 0; i < head->fmh_entries; i++) {
      const fsmap& record = head->fmh_recs[i];
      if (record.fmr_owner != FMR_OWN_FREE)
        MarkUsed(volume.Bitmap, volume.Shape.TotalClusters, record.fmr_physical / blockSize,
                 (record.fmr_length + blockSize - 1) / blockSize);
    }
    if (head->fmh_recs[head->fmh_entries - 1].fmr_flags & FMR_OF_LAST) return true;
    fsmap_advance(head);
  }
}

// The used space as far as the items below the folder show it: what a
// file system without GETFSMAP (or a caller without the right) allows.
void MarkTree(MountedVolume& volume, const std::string& folder, dev_t device, int depth) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + "/" + name;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || info.st_dev != device) continue;
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) continue;
    Fd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::vector<RetrievalExtent> runs;
    if (file.valid() && ReadFileExtents(file.get(), volume.Shape.BlockSize, runs) == 0) {
      uint64_t vcn = 0;
      for (const RetrievalExtent& run : runs) {
        if (run.Lcn != VirtualLcn)
          MarkUsed(volume.Bitmap, volume.Shape.TotalClusters, run.Lcn, run.NextVcn - vcn);
        vcn = run.NextVcn;
      }
    }
    if (S_ISDIR(info.st_mode) && depth < MaxWalkDepth) MarkTree(volume, path, device, depth + 1);
  }
  closedir(listing);
}

uint32_t BuildBitmap(MountedVolume& volume) {
  if (volume.BitmapBuilt) return WinError::Success;
  try {
    volume.Bitmap.assign((volume.Shape.TotalClusters + 7) / 8, 0);
    if (!BitmapFromFsmap(volume)) {
      std::fill(volume.Bitmap.begin(), volume.Bitmap.end(), 0);
      struct stat root {};
      if (stat(volume.Root.c_str(), &root) != 0) return LastError();
      MarkTree(volume, volume.Root, root.st_dev, 0);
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
bool DescribeEntry(int folder, const std::string& name, dev_t device, FindData& entry) {
  struct stat info {};
  // Relative to the open folder: no walk of the whole path for each entry.
  if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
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

uint32_t ListFolder(const std::string& folder, const std::wstring& pattern, bool isRoot,
                    MountedFind& find) {
  struct stat self {};
  if (stat(folder.c_str(), &self) != 0 || !S_ISDIR(self.st_mode))
    return WinError::PathNotFound;
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return LastError();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, closedir);
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) names.push_back(entry->d_name);
  std::sort(names.begin(), names.end());  // "." and ".." first
  for (const std::string& name : names) {
    if (isRoot && (name == "." || name == "..")) continue;
    FindData entry;
    if (!DescribeEntry(dirfd(listing), name, self.st_dev, entry)) continue;
    if (MatchWildcard(
            entry.FileName, pattern,
            {.Fold = UpperAscii, .StarDotStarIsStar = true, .StarMeetsStarAsCharacter = true}))
      find.Entries.push_back(std::move(entry));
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
  std::vector<uint8_t> buffer(sizeof(fiemap) + FiemapBatch * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  uint64_t start = 0;
  uint64_t vcn = 0;
  for (;;) {
    std::fill(buffer.begin(), buffer.end(), 0);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = FiemapBatch;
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
  }
}

bool MountedBackend::Serves(const DriveEntry& Entry) const {
  return Entry.Kind == SourceKind::MountedDirectory;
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
  Geometry shape;
  uint32_t error = ReadGeometry(Entry.Source, shape);
  if (error != WinError::Success) return error;
  try {
    Volume = std::make_unique<MountedVolume>(*this, Entry.Source, shape);
  } catch (const std::bad_alloc&) {
    return WinError::NotEnoughMemory;
  }
  return WinError::Success;
}

uint32_t MountedBackend::OpenFile(const DriveEntry& Entry, const Components& Path, OpenKind Kind,
                                  std::unique_ptr<PlatformFile>& File) {
  std::string path = JoinPath(Entry.Source, Path, Path.size());
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return LastError();
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return WinError::AccessDenied;
  if (S_ISDIR(info.st_mode) && Kind == OpenKind::File) return WinError::AccessDenied;
  Fd handle(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!handle.valid()) return LastError();
  // The block size of the file's own file system, asked of the open file
  // rather than of the folder's path, which the system would walk again.
  struct statfs system {};
  if (fstatfs(handle.get(), &system) != 0) return LastError();
  const uint64_t blockSize = system.f_bsize != 0 ? static_cast<uint64_t>(system.f_bsize) : 4096;
  try {
    File = std::make_unique<MountedItem>(*this, std::move(handle), blockSize);
  } catch (const std::bad_alloc&) {
    return WinError::NotEnoughMemory;
  }
  return WinError::Success;
}

uint32_t MountedBackend::FindFirstFile(const DriveEntry& Entry, const Components& Mask,
                                       std::unique_ptr<PlatformFind>& Find, FindData& First) {
  if (Mask.empty()) return WinError::FileNotFound;
  try {
    auto find = std::make_unique<MountedFind>(*this);
    std::string folder = JoinPath(Entry.Source, Mask, Mask.size() - 1);
    uint32_t error = ListFolder(folder, Mask.back(), Mask.size() == 1, *find);
    if (error != WinError::Success) return error;
    First = find->Entries[find->Next++];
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
  Entry = find->Entries[find->Next++];
  return WinError::Success;
}

uint32_t MountedBackend::ReadFileHead(const DriveEntry& Entry, const Components& Path,
                                      std::span<uint8_t> Buffer, uint32_t& BytesRead) {
  BytesRead = 0;
  Fd file(open(JoinPath(Entry.Source, Path, Path.size()).c_str(),
               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return LastError();
  ssize_t got = pread(file.get(), Buffer.data(), Buffer.size(), 0);
  if (got < 0) return LastError();
  BytesRead = static_cast<uint32_t>(got);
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
    if (!item->RunsRead) {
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
  struct stat info {};
  if (fstat(item->Handle.get(), &info) != 0) return LastError();
  Times = TimesOf(info);
  return WinError::Success;
}

uint32_t MountedBackend::FlushFileBuffers(PlatformFile& File) {
  return dynamic_cast<BackendFile*>(&File) != nullptr ? WinError::Success
                                                      : WinError::InvalidHandle;
}
