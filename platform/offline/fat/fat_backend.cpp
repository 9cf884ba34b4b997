#include "platform/offline/fat/fat_backend.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <new>
#include <stdexcept>
#include <string_view>

#include "platform/offline/fat/fat_volume.h"
#include "platform/offline/offline_common.h"

using namespace FatDisk;

namespace {

constexpr std::array<std::string_view, 5> FatFileSystemNames = {"vfat", "fat12", "fat16", "fat32",
                                                                "msdos"};

bool IsFatName(const std::string& FileSystem) {
  return std::any_of(FatFileSystemNames.begin(), FatFileSystemNames.end(),
                     [&](std::string_view name) { return SameFileSystemName(FileSystem, name); });
}

bool MatchesPattern(std::wstring_view Name, std::wstring_view Pattern) {
  return MatchesWildcard(Name, Pattern, FoldCase);
}

FindData FindDataOf(const FatNode& Node) {
  FindData data;
  data.Attributes = Node.Entry.Attributes;
  data.Size = Node.IsDirectory() ? 0 : Node.Entry.Size;
  data.Times = Node.Entry.Times;
  data.FileName = Node.Entry.Name;
  data.AlternateFileName = Node.Alias();
  return data;
}

}  // namespace

// One open source: its volume and how it was opened. Lock serializes every
// call on the volume.
struct FatBackend::SharedVolume {
  std::mutex Lock;
  std::unique_ptr<FatVolume> Volume;
  bool ReadOnlySource = false;
};

// A volume handle (IsVolume) or an item handle with the item's path.
struct FatBackend::Handle final : BackendFile {
  Handle(VolumeBackend& Owner, std::shared_ptr<SharedVolume> Shared, bool Volume)
      : BackendFile(Owner), Shared(std::move(Shared)), IsVolume(Volume) {}
  std::shared_ptr<SharedVolume> Shared;
  bool IsVolume;
  std::vector<std::wstring> Path;
};

FatBackend::FatBackend() : FatBackend(OpenSource) {}
FatBackend::FatBackend(SourceOpener Opener) : m_Opener(std::move(Opener)) {}
FatBackend::~FatBackend() = default;

// -- Sources ---------------------------------------------------------------

bool FatBackend::Serves(const DriveEntry& Entry) const {
  if (Entry.Kind == SourceKind::MountedDirectory) return false;
  try {
    if (IsFatName(Entry.FileSystem)) return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return Entry.FileSystem.empty() && LooksLikeFat(Entry.Source);
}

// A boot sector that is FAT, possibly damaged (so that opening it explains
// what is wrong).
bool FatBackend::LooksLikeFat(const std::string& Source) const {
  try {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      if (m_Volumes.Find(Source)) return true;
    }
    std::unique_ptr<SectorIo> io;
    std::string why;
    if (m_Opener(Source, SourceAccess::ReadOnly, io, why) != WinError::Success || !io) return false;
    std::vector<uint8_t> boot(
        static_cast<size_t>(std::min<uint64_t>(io->Size(), Boot::SectorBytes)));
    if (io->Read(0, boot) != WinError::Success) return false;
    Geometry geometry;
    const uint32_t error = ParseBootSector(boot, io->Size(), geometry, why);
    return error == WinError::Success || error == WinError::DiskCorrupt;
  } catch (const std::exception&) {
    return false;
  }
}

uint32_t FatBackend::Acquire(const DriveEntry& Entry, std::shared_ptr<SharedVolume>& Volume) {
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
  error = FatVolume::Open(std::move(source.Io), shared->Volume, why);
  // Read-only: say why writing was refused; else what the volume says.
  m_Notices[Entry.Source] = source.ReadOnly && error == WinError::Success ? source.Refusal : why;
  if (error != WinError::Success) return error;
  shared->ReadOnlySource = source.ReadOnly;
  m_Volumes.Keep(Entry.Source, shared);
  Volume = std::move(shared);
  return WinError::Success;
}

std::string FatBackend::Notice(const DriveEntry& Entry) const {
  try {
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto found = m_Notices.find(Entry.Source);
    return found == m_Notices.end() ? std::string() : found->second;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

FatBackend::Handle* FatBackend::AsHandle(PlatformFile& File) {
  auto* handle = dynamic_cast<Handle*>(&File);
  return handle && &handle->Backend == this ? handle : nullptr;
}

// -- Volume queries --------------------------------------------------------

uint32_t FatBackend::GetVolumeInformation(const DriveEntry& Entry, uint32_t& Flags) {
  return Guarded([&] {
    std::shared_ptr<SharedVolume> shared;
    const uint32_t error = Acquire(Entry, shared);
    if (error != WinError::Success) return error;
    std::lock_guard<std::mutex> lock(shared->Lock);
    Flags = shared->ReadOnlySource || !shared->Volume->Writable() ? FileReadOnlyVolume : 0;
    return WinError::Success;
  });
}

uint32_t FatBackend::GetDiskFreeSpace(const DriveEntry& Entry, uint64_t& TotalBytes,
                                      uint64_t& FreeBytes) {
  return Guarded([&] {
    std::shared_ptr<SharedVolume> shared;
    const uint32_t error = Acquire(Entry, shared);
    if (error != WinError::Success) return error;
    std::lock_guard<std::mutex> lock(shared->Lock);
    const FatVolume& volume = *shared->Volume;
    TotalBytes = volume.ClusterCount() * volume.BytesPerCluster();
    FreeBytes = volume.FreeClusters() * volume.BytesPerCluster();
    return WinError::Success;
  });
}

uint32_t FatBackend::OpenVolume(const DriveEntry& Entry, std::unique_ptr<PlatformFile>& Volume) {
  return Guarded([&] {
    Volume.reset();
    std::shared_ptr<SharedVolume> shared;
    const uint32_t error = Acquire(Entry, shared);
    if (error != WinError::Success) return error;
    Volume = std::make_unique<Handle>(*this, std::move(shared), true);
    return WinError::Success;
  });
}

uint32_t FatBackend::OpenFile(const DriveEntry& Entry, const Components& Path, OpenKind Kind,
                              std::unique_ptr<PlatformFile>& File) {
  return Guarded([&] {
    File.reset();
    std::shared_ptr<SharedVolume> shared;
    uint32_t error = Acquire(Entry, shared);
    if (error != WinError::Success) return error;
    std::lock_guard<std::mutex> lock(shared->Lock);
    FatNode node;
    error = shared->Volume->Lookup(Path, node);
    if (error != WinError::Success) return error;
    // Without backup semantics Windows refuses to open a directory.
    if (node.IsDirectory() && Kind == OpenKind::File) return WinError::AccessDenied;
    auto handle = std::make_unique<Handle>(*this, shared, false);
    handle->Path = node.Path;
    File = std::move(handle);
    return WinError::Success;
  });
}

uint32_t FatBackend::ReadFileHead(const DriveEntry& Entry, const Components& Path,
                                  std::span<uint8_t> Buffer, uint32_t& BytesRead) {
  BytesRead = 0;
  return Guarded([&] {
    std::shared_ptr<SharedVolume> shared;
    uint32_t error = Acquire(Entry, shared);
    if (error != WinError::Success) return error;
    std::lock_guard<std::mutex> lock(shared->Lock);
    FatNode node;
    error = shared->Volume->Lookup(Path, node);
    if (error != WinError::Success) return error;
    if (node.IsDirectory()) return WinError::AccessDenied;
    return shared->Volume->ReadContent(node, 0, Buffer, BytesRead);
  });
}

// -- Enumeration -----------------------------------------------------------

// The entries of the mask's folder that match its last component; "." and
// ".." first outside the root, as Windows lists them.
uint32_t FatBackend::CollectMatches(SharedVolume& Shared, const Components& Mask,
                                    std::vector<FindData>& Found) {
  const std::wstring& pattern = Mask.back();
  const Components folderPath(Mask.begin(), Mask.end() - 1);
  FatNode folder;
  uint32_t error = Shared.Volume->Lookup(folderPath, folder);
  if (error == WinError::FileNotFound || (error == WinError::Success && !folder.IsDirectory()))
    return WinError::PathNotFound;
  std::vector<FatNode> children;
  if (error == WinError::Success) error = Shared.Volume->List(folder, children);
  if (error != WinError::Success) return error;
  if (!folder.IsRoot) AddDotEntries(pattern, folder.Entry.Times, Found);
  for (const FatNode& child : children)
    if (MatchesPattern(child.Entry.Name, pattern) || MatchesPattern(child.Entry.ShortName, pattern))
      Found.push_back(FindDataOf(child));
  return WinError::Success;
}

uint32_t FatBackend::FindFirstFile(const DriveEntry& Entry, const Components& Mask,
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

uint32_t FatBackend::FindNextFile(PlatformFind& Find, FindData& Data) {
  return Guarded([&] { return ContinueListing(*this, Find, Data); });
}

// -- Volume controls -------------------------------------------------------

uint32_t FatBackend::IsVolumeMounted(PlatformFile& Volume) {
  return AsHandle(Volume) ? WinError::Success : WinError::InvalidHandle;
}

uint32_t FatBackend::ReadVolume(PlatformFile& Volume, uint64_t Offset, std::span<uint8_t> Buffer,
                                uint32_t& BytesRead) {
  BytesRead = 0;
  Handle* handle = AsHandle(Volume);
  if (!handle || !handle->IsVolume) return WinError::InvalidHandle;
  std::lock_guard<std::mutex> lock(handle->Shared->Lock);
  return handle->Shared->Volume->ReadRaw(Offset, Buffer, BytesRead);
}

uint32_t FatBackend::GetVolumeBitmap(PlatformFile& Volume, uint64_t StartingLcn,
                                     VolumeBitmapHead& Head, std::span<uint8_t> Bits) {
  Handle* handle = AsHandle(Volume);
  if (!handle || !handle->IsVolume) return WinError::InvalidHandle;
  std::lock_guard<std::mutex> lock(handle->Shared->Lock);
  const FatVolume& volume = *handle->Shared->Volume;
  uint64_t count = 0;
  const uint32_t error = PageBitmap(volume.ClusterCount(), StartingLcn, Bits.size(), Head, count);
  if (error != WinError::Success) return error;
  volume.Bitmap(Head.StartingLcn, count, Bits);
  return BitmapPageResult(Head, count);
}

uint32_t FatBackend::GetRetrievalPointers(PlatformFile& File, uint64_t StartingVcn,
                                          uint64_t& FirstVcn, std::vector<RetrievalExtent>& Extents,
                                          uint32_t MaxExtents) {
  return Guarded([&] {
    Extents.clear();
    Handle* handle = AsHandle(File);
    if (!handle || handle->IsVolume) return WinError::InvalidHandle;
    std::lock_guard<std::mutex> lock(handle->Shared->Lock);
    FatNode node;
    std::vector<RetrievalExtent> all;
    uint32_t error = handle->Shared->Volume->Lookup(handle->Path, node);
    if (error == WinError::Success) error = handle->Shared->Volume->Extents(node, all);
    if (error != WinError::Success) return error;
    return PageExtents(all, StartingVcn, MaxExtents, FirstVcn, Extents);
  });
}

uint32_t FatBackend::MoveFile(PlatformFile& Volume, PlatformFile& File, uint64_t StartingVcn,
                              uint64_t StartingLcn, uint32_t ClusterCount) {
  return Guarded([&] {
    Handle* volume = AsHandle(Volume);
    Handle* file = AsHandle(File);
    if (!volume || !file || !volume->IsVolume || file->IsVolume) return WinError::InvalidHandle;
    if (volume->Shared != file->Shared) return WinError::InvalidParameter;
    if (volume->Shared->ReadOnlySource) return WinError::WriteProtect;
    std::lock_guard<std::mutex> lock(volume->Shared->Lock);
    FatNode node;
    const uint32_t error = volume->Shared->Volume->Lookup(file->Path, node);
    if (error != WinError::Success) return error;
    return volume->Shared->Volume->MoveClusters(node, StartingVcn, StartingLcn, ClusterCount);
  });
}

uint32_t FatBackend::GetNtfsVolumeData(PlatformFile& Volume, NtfsVolumeData&) {
  return AsHandle(Volume) ? WinError::NotSupported : WinError::InvalidHandle;
}

uint32_t FatBackend::GetFileTimes(PlatformFile& File, FileTimes& Times) {
  return Guarded([&] {
    Handle* handle = AsHandle(File);
    if (!handle || handle->IsVolume) return WinError::InvalidHandle;
    std::lock_guard<std::mutex> lock(handle->Shared->Lock);
    FatNode node;
    const uint32_t error = handle->Shared->Volume->Lookup(handle->Path, node);
    if (error == WinError::Success) Times = node.Entry.Times;
    return error;
  });
}

uint32_t FatBackend::FlushFileBuffers(PlatformFile& File) {
  Handle* handle = AsHandle(File);
  if (!handle) return WinError::InvalidHandle;
  std::lock_guard<std::mutex> lock(handle->Shared->Lock);
  return handle->Shared->Volume->Flush();
}
