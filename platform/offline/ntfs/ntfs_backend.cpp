#include "platform/offline/ntfs/ntfs_backend.h"

#include <algorithm>
#include <cctype>

#include "platform/offline/ntfs/ntfs_volume.h"

using namespace NtfsDisk;

// One open source: its volume and how it was opened. Lock serializes every
// call on the volume.
struct NtfsBackend::SharedVolume {
  std::mutex Lock;
  std::unique_ptr<NtfsVolume> Volume;
  bool ReadOnlySource = false;
  std::string SourceRefusal;  // why the source could not be opened for writing
};

// A volume handle (IsVolume) or an item handle with the attribute it names.
struct NtfsBackend::Handle final : BackendFile {
  Handle(VolumeBackend& Owner, std::shared_ptr<SharedVolume> Shared, bool Volume)
      : BackendFile(Owner), Shared(std::move(Shared)), IsVolume(Volume) {}
  std::shared_ptr<SharedVolume> Shared;
  bool IsVolume;
  NtfsItem Item;
};

NtfsBackend::NtfsBackend() : NtfsBackend(OpenSource) {}
NtfsBackend::NtfsBackend(SourceOpener Opener) : m_Opener(std::move(Opener)) {}
NtfsBackend::~NtfsBackend() = default;

// -- Sources ---------------------------------------------------------------

bool NtfsBackend::Serves(const DriveEntry& Entry) const {
  if (Entry.Kind == SourceKind::MountedDirectory) return false;
  try {
    if (SameFileSystemName(Entry.FileSystem, "ntfs")) return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return Entry.FileSystem.empty() && LooksLikeNtfs(Entry.Source);
}

bool NtfsBackend::LooksLikeNtfs(const std::string& Source) const {
  try {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      if (m_Volumes.Find(Source)) return true;
    }
    std::unique_ptr<SectorIo> io;
    std::string why;
    if (m_Opener(Source, SourceAccess::ReadOnly, io, why) != WinError::Success || !io) return false;
    return HasNtfsBootSector(*io);
  } catch (const std::exception&) {
    return false;
  }
}

uint32_t NtfsBackend::Acquire(const DriveEntry& Entry, std::shared_ptr<SharedVolume>& Volume) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if ((Volume = m_Volumes.Find(Entry.Source))) return WinError::Success;
  OpenedSource source;
  std::string why;
  uint32_t error = OpenPreferringWrite(m_Opener, Entry.Source, source, why);
  if (error != WinError::Success) {
    m_Notices[Entry.Source] = why;
    return error;
  }
  auto shared = std::make_shared<SharedVolume>();
  shared->ReadOnlySource = source.ReadOnly;
  shared->SourceRefusal = source.Refusal;
  error = NtfsVolume::Open(std::move(source.Io), Entry.Source, shared->Volume, why);
  m_Notices[Entry.Source] = source.ReadOnly && error == WinError::Success ? source.Refusal : why;
  if (error != WinError::Success) return error;
  m_Volumes.Keep(Entry.Source, shared);
  Volume = std::move(shared);
  return WinError::Success;
}

std::string NtfsBackend::Notice(const DriveEntry& Entry) const {
  try {
    std::shared_ptr<SharedVolume> shared;
    std::string notice;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      shared = m_Volumes.Find(Entry.Source);
      auto found = m_Notices.find(Entry.Source);
      if (found != m_Notices.end()) notice = found->second;
    }
    if (!shared) return notice;
    // The volume may have been refused writing since it was opened.
    std::lock_guard<std::mutex> lock(shared->Lock);
    return shared->ReadOnlySource ? shared->SourceRefusal : shared->Volume->WriteRefusal();
  } catch (const std::exception&) {
    return std::string();
  }
}

NtfsBackend::Handle* NtfsBackend::AsHandle(PlatformFile& File) {
  auto* handle = dynamic_cast<Handle*>(&File);
  return handle && &handle->Backend == this ? handle : nullptr;
}

// -- Volume queries --------------------------------------------------------

uint32_t NtfsBackend::GetVolumeInformation(const DriveEntry& Entry, uint32_t& Flags) {
  return Guarded([&] {
    std::shared_ptr<SharedVolume> shared;
    const uint32_t error = Acquire(Entry, shared);
    if (error != WinError::Success) return error;
    std::lock_guard<std::mutex> lock(shared->Lock);
    Flags = shared->ReadOnlySource || !shared->Volume->Writable() ? FileReadOnlyVolume : 0;
    return WinError::Success;
  });
}

uint32_t NtfsBackend::GetDiskFreeSpace(const DriveEntry& Entry, uint64_t& TotalBytes,
                                       uint64_t& FreeBytes) {
  return Guarded([&] {
    std::shared_ptr<SharedVolume> shared;
    uint32_t error = Acquire(Entry, shared);
    if (error != WinError::Success) return error;
    std::lock_guard<std::mutex> lock(shared->Lock);
    NtfsVolume& volume = *shared->Volume;
    uint64_t freeClusters = 0;
    error = volume.FreeClusters(freeClusters);
    if (error != WinError::Success) return error;
    TotalBytes = volume.ClusterCount() * volume.BytesPerCluster();
    FreeBytes = freeClusters * volume.BytesPerCluster();
    return WinError::Success;
  });
}

uint32_t NtfsBackend::OpenVolume(const DriveEntry& Entry, std::unique_ptr<PlatformFile>& Volume) {
  return Guarded([&] {
    Volume.reset();
    std::shared_ptr<SharedVolume> shared;
    const uint32_t error = Acquire(Entry, shared);
    if (error != WinError::Success) return error;
    Volume = std::make_unique<Handle>(*this, std::move(shared), true);
    return WinError::Success;
  });
}

uint32_t NtfsBackend::OpenFile(const DriveEntry& Entry, const Components& Path, OpenKind Kind,
                               std::unique_ptr<PlatformFile>& File) {
  return Guarded([&] {
    File.reset();
    std::shared_ptr<SharedVolume> shared;
    uint32_t error = Acquire(Entry, shared);
    if (error != WinError::Success) return error;
    std::lock_guard<std::mutex> lock(shared->Lock);
    NtfsItem item;
    error = shared->Volume->Lookup(Path, Kind, item);
    if (error != WinError::Success) return error;
    auto handle = std::make_unique<Handle>(*this, shared, false);
    handle->Item = std::move(item);
    File = std::move(handle);
    return WinError::Success;
  });
}

uint32_t NtfsBackend::ReadFileHead(const DriveEntry& Entry, const Components& Path,
                                   std::span<uint8_t> Buffer, uint32_t& BytesRead) {
  BytesRead = 0;
  return Guarded([&] {
    std::shared_ptr<SharedVolume> shared;
    uint32_t error = Acquire(Entry, shared);
    if (error != WinError::Success) return error;
    std::lock_guard<std::mutex> lock(shared->Lock);
    NtfsItem item;
    error = shared->Volume->Lookup(Path, OpenKind::File, item);
    if (error != WinError::Success) return error;
    return shared->Volume->ReadHead(item, Buffer, BytesRead);
  });
}

// -- Enumeration -----------------------------------------------------------

// The entries of the mask's folder that match its last component; "." and
// ".." first outside the root, as Windows lists them.
uint32_t NtfsBackend::CollectMatches(SharedVolume& Shared, const Components& Mask,
                                     std::vector<FindData>& Found) {
  const std::wstring& pattern = Mask.back();
  const Components folderPath(Mask.begin(), Mask.end() - 1);
  NtfsItem folder;
  uint32_t error = Shared.Volume->Lookup(folderPath, OpenKind::Directory, folder);
  if (error == WinError::FileNotFound ||
      (error == WinError::Success && (!folder.IsDirectory || folder.NamedStream)))
    return WinError::PathNotFound;
  if (error != WinError::Success) return error;
  if (!folder.IsRoot) {
    FileTimes times{};
    error = Shared.Volume->Times(folder, times);
    if (error != WinError::Success) return error;
    AddDotEntries(pattern, times, Found);
  }
  return Shared.Volume->List(folder, pattern, Found);
}

uint32_t NtfsBackend::FindFirstFile(const DriveEntry& Entry, const Components& Mask,
                                    std::unique_ptr<PlatformFind>& Find, FindData& Data) {
  return Guarded([&] {
    Find.reset();
    if (Mask.empty()) return WinError::FileNotFound;  // no pattern: "D:\"
    std::shared_ptr<SharedVolume> shared;
    uint32_t error = Acquire(Entry, shared);
    if (error != WinError::Success) return error;
    std::vector<FindData> entries;
    {
      std::lock_guard<std::mutex> lock(shared->Lock);
      error = CollectMatches(*shared, Mask, entries);
    }
    if (error != WinError::Success) return error;
    return BeginListing(*this, std::move(entries), Find, Data);
  });
}

uint32_t NtfsBackend::FindNextFile(PlatformFind& Find, FindData& Data) {
  return Guarded([&] { return ContinueListing(*this, Find, Data); });
}

// -- Volume controls -------------------------------------------------------

uint32_t NtfsBackend::IsVolumeMounted(PlatformFile& Volume) {
  return AsHandle(Volume) ? WinError::Success : WinError::InvalidHandle;
}

uint32_t NtfsBackend::ReadVolume(PlatformFile& Volume, uint64_t Offset, std::span<uint8_t> Buffer,
                                 uint32_t& BytesRead) {
  BytesRead = 0;
  return Guarded([&] {
    Handle* handle = AsHandle(Volume);
    if (!handle || !handle->IsVolume) return WinError::InvalidHandle;
    std::lock_guard<std::mutex> lock(handle->Shared->Lock);
    return handle->Shared->Volume->ReadRaw(Offset, Buffer, BytesRead);
  });
}

uint32_t NtfsBackend::GetVolumeBitmap(PlatformFile& Volume, uint64_t StartingLcn,
                                      VolumeBitmapHead& Head, std::span<uint8_t> Bits) {
  return Guarded([&] {
    Handle* handle = AsHandle(Volume);
    if (!handle || !handle->IsVolume) return WinError::InvalidHandle;
    std::lock_guard<std::mutex> lock(handle->Shared->Lock);
    NtfsVolume& volume = *handle->Shared->Volume;
    uint64_t count = 0;
    uint32_t error = PageBitmap(volume.ClusterCount(), StartingLcn, Bits.size(), Head, count);
    if (error == WinError::Success) error = volume.Bitmap(Head.StartingLcn, count, Bits);
    return error != WinError::Success ? error : BitmapPageResult(Head, count);
  });
}

uint32_t NtfsBackend::GetRetrievalPointers(PlatformFile& File, uint64_t StartingVcn,
                                           uint64_t& FirstVcn,
                                           std::vector<RetrievalExtent>& Extents,
                                           uint32_t MaxExtents) {
  return Guarded([&] {
    Extents.clear();
    Handle* handle = AsHandle(File);
    if (!handle || handle->IsVolume) return WinError::InvalidHandle;
    std::lock_guard<std::mutex> lock(handle->Shared->Lock);
    std::vector<RetrievalExtent> all;
    const uint32_t error = handle->Shared->Volume->Extents(handle->Item, all);
    if (error != WinError::Success) return error;
    return PageExtents(all, StartingVcn, MaxExtents, FirstVcn, Extents);
  });
}

uint32_t NtfsBackend::MoveFile(PlatformFile& Volume, PlatformFile& File, uint64_t StartingVcn,
                               uint64_t StartingLcn, uint32_t ClusterCount) {
  return Guarded([&] {
    Handle* volume = AsHandle(Volume);
    Handle* file = AsHandle(File);
    if (!volume || !file || !volume->IsVolume || file->IsVolume) return WinError::InvalidHandle;
    if (volume->Shared != file->Shared) return WinError::InvalidParameter;
    if (volume->Shared->ReadOnlySource) return WinError::WriteProtect;
    std::lock_guard<std::mutex> lock(volume->Shared->Lock);
    return volume->Shared->Volume->Move(file->Item, StartingVcn, StartingLcn, ClusterCount);
  });
}

uint32_t NtfsBackend::GetNtfsVolumeData(PlatformFile& Volume, NtfsVolumeData& Data) {
  return Guarded([&] {
    Handle* handle = AsHandle(Volume);
    if (!handle || !handle->IsVolume) return WinError::InvalidHandle;
    std::lock_guard<std::mutex> lock(handle->Shared->Lock);
    return handle->Shared->Volume->VolumeData(Data);
  });
}

uint32_t NtfsBackend::GetFileTimes(PlatformFile& File, FileTimes& Times) {
  return Guarded([&] {
    Handle* handle = AsHandle(File);
    if (!handle || handle->IsVolume) return WinError::InvalidHandle;
    std::lock_guard<std::mutex> lock(handle->Shared->Lock);
    return handle->Shared->Volume->Times(handle->Item, Times);
  });
}

uint32_t NtfsBackend::FlushFileBuffers(PlatformFile& File) {
  return Guarded([&] {
    Handle* handle = AsHandle(File);
    if (!handle) return WinError::InvalidHandle;
    std::lock_guard<std::mutex> lock(handle->Shared->Lock);
    return handle->Shared->Volume->Flush();
  });
}
