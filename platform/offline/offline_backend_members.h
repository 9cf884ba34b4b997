// The members of OfflineBackend (offline_backend.h). Included only by the
// source file of a backend, which then instantiates them for its traits.
#pragma once

#include "platform/offline/offline_backend.h"

// One open source: its volume and how it was opened. Lock serializes every
// call on the volume.
template <class Traits>
struct OfflineBackend<Traits>::SharedVolume {
  // Guards Volume. A caller that needs both takes this lock first and the backend's m_Mutex
  // second, as MoveFile does through Remember; nothing locks this one while holding m_Mutex.
  std::mutex Lock;
  std::unique_ptr<typename Traits::Volume> Volume;
  std::string Source;
  // Set in Acquire before the volume is shared and not changed afterwards, so MoveFile may read it
  // without Lock.
  bool ReadOnlySource = false;
  std::string SourceRefusal;  // why the source could not be opened for writing
  bool InMotion = false;      // another Korvane writes the source
};

// A volume handle (IsVolume) or an item handle with what names its item.
template <class Traits>
struct OfflineBackend<Traits>::Handle final : BackendFile {
  Handle(VolumeBackend& Owner, std::shared_ptr<SharedVolume> Shared, bool Volume)
      : BackendFile(Owner), Shared(std::move(Shared)), IsVolume(Volume) {}
  // Keeps the volume alive as long as the handle exists. MoveFile also compares this pointer to
  // tell whether two handles belong to the same open volume.
  std::shared_ptr<SharedVolume> Shared;
  bool IsVolume;
  // Filled by OpenFile; it stays at its default in a volume handle, so a call that uses it must
  // ask for Takes::ItemHandle.
  typename Traits::Item Item{};
};

template <class Traits>
OfflineBackend<Traits>::OfflineBackend() : OfflineBackend(OpenVolumeSource) {}
template <class Traits>
OfflineBackend<Traits>::OfflineBackend(SourceOpener Opener) : m_Opener(std::move(Opener)) {}
template <class Traits>
OfflineBackend<Traits>::~OfflineBackend() = default;

// -- Sources ---------------------------------------------------------------

template <class Traits>
bool OfflineBackend<Traits>::Serves(const DriveEntry& Entry) const {
  return GuardedAnswer(false, [&] {
    // Tested first, so a mounted directory is turned away even when its file system name is one of
    // ours.
    if (Entry.Kind == SourceKind::MountedDirectory) return false;
    if (Traits::IsFileSystemName(Entry.FileSystem)) return true;
    // The source is probed only when its file system is not known; any other name is refused
    // without opening the source.
    return Entry.FileSystem.empty() && LooksLikeOurs(Entry.Source);
  });
}

// A source held open already, or whose boot sector is one of ours (possibly
// damaged, so that opening it explains what is wrong).
template <class Traits>
bool OfflineBackend<Traits>::LooksLikeOurs(const std::string& Source) const {
  {
    // The lock ends with this block, before the opener runs, so probing a slow source does not
    // hold up calls on other volumes.
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Volumes.Find(Source)) return true;
  }
  std::unique_ptr<SectorIo> io;
  std::string why;
  // A source that cannot be opened counts as not ours, and the reason is dropped because this
  // question has only yes or no for an answer.
  if (m_Opener(Source, SourceAccess::ReadOnly, io, why) != WinError::Success || !io) return false;
  return Traits::HasBootSector(*io);
}

template <class Traits>
uint32_t OfflineBackend<Traits>::Acquire(const DriveEntry& Entry,
                                         std::shared_ptr<SharedVolume>& Volume) {
  // Held during the whole opening, so two callers asking for the same source cannot both open it:
  // the second waits and then finds the first one's volume. Openings of other sources wait as
  // well.
  std::lock_guard<std::mutex> lock(m_Mutex);
  if ((Volume = m_Volumes.Find(Entry.Source))) return WinError::Success;
  OpenedSource source;
  std::string why;
  // Inserting into a std::map leaves references to its elements valid, so this one can be written
  // at each exit below. A source opened for the first time gets a default status here.
  VolumeStatus& status = m_Statuses[Entry.Source];
  uint32_t error = OpenPreferringWrite(m_Opener, Entry.Source, source, why);
  if (error != WinError::Success) {
    status = VolumeStatus{VolumeCondition::Unreadable, why, false, {}};
    return error;
  }
  auto shared = std::make_shared<SharedVolume>();
  shared->Source = Entry.Source;
  shared->ReadOnlySource = source.ReadOnly;
  shared->SourceRefusal = source.Refusal;
  shared->InMotion = source.InMotion;
  error = Traits::Open(std::move(source.Io), Entry.Source, shared->Volume, why);
  if (error != WinError::Success) {
    // The source itself did open, so unlike the failure above this one can say whether another
    // Korvane is writing it. Moving source.Io away left InMotion untouched.
    status = VolumeStatus{VolumeCondition::Unreadable, why, source.InMotion, {}};
    return error;
  }
  // No volume lock is needed, as no other thread can reach shared yet. Remember would not do here:
  // it locks m_Mutex, which this thread already holds.
  status = StatusOf(*shared);
  // Must come before the move below, which leaves shared empty. A volume that failed to open never
  // gets here, so the next call tries the source afresh.
  m_Volumes.Keep(Entry.Source, shared);
  Volume = std::move(shared);
  return WinError::Success;
}

// What the volume says of itself; a source that could only be read makes a
// volume that is otherwise sound (or says only that) read-only, with the
// reason the source gave.
template <class Traits>
VolumeStatus OfflineBackend<Traits>::StatusOf(const SharedVolume& Shared) {
  VolumeStatus status = Traits::Status(*Shared.Volume);
  // For example, a volume that is Writable on a source opened read-only becomes ReadOnly with the
  // source's refusal as its notice. A volume in another condition keeps its own notice, which the
  // refusal would otherwise hide.
  const bool sound = status.Condition == VolumeCondition::Writable ||
                     status.Condition == VolumeCondition::ReadOnly;
  if (Shared.ReadOnlySource && sound) {
    status.Condition = VolumeCondition::ReadOnly;
    status.Notice = Shared.SourceRefusal;
  }
  status.InMotion = Shared.InMotion;
  return status;
}

// Keeps the status of an open volume for when it is closed. Called with the
// volume's lock held; takes the backend's.
template <class Traits>
void OfflineBackend<Traits>::Remember(const SharedVolume& Shared) {
  VolumeStatus status = StatusOf(Shared);
  std::lock_guard<std::mutex> lock(m_Mutex);
  // Replaces what Acquire recorded at opening, so Status gives the later answer once the volume is
  // no longer open.
  m_Statuses[Shared.Source] = std::move(status);
}

template <class Traits>
VolumeStatus OfflineBackend<Traits>::Status(const DriveEntry& Entry) const {
  return GuardedAnswer(VolumeStatus{}, [&] {
    std::shared_ptr<SharedVolume> shared;
    VolumeStatus recorded;
    {
      // The volume and the recorded status are looked up under one lock, and the status is copied
      // because another thread may overwrite the entry after the lock is released.
      std::lock_guard<std::mutex> lock(m_Mutex);
      shared = m_Volumes.Find(Entry.Source);
      auto found = m_Statuses.find(Entry.Source);
      if (found != m_Statuses.end()) recorded = found->second;
    }
    if (!shared) return recorded;
    // Taken only after m_Mutex is released. MoveFile holds this lock when Remember takes m_Mutex,
    // so holding both here in the opposite order could deadlock.
    std::lock_guard<std::mutex> lock(shared->Lock);
    return StatusOf(*shared);
  });
}

template <class Traits>
template <class Call>
uint32_t OfflineBackend<Traits>::OnVolume(const DriveEntry& Entry, Call&& Run) {
  // Declared before the lock guard so that it is destroyed after it: this may be the last
  // reference, and the mutex inside must be unlocked before it goes away.
  std::shared_ptr<SharedVolume> shared;
  const uint32_t error = Acquire(Entry, shared);
  if (error != WinError::Success) return error;
  std::lock_guard<std::mutex> lock(shared->Lock);
  return Run(*shared);
}

template <class Traits>
auto OfflineBackend<Traits>::AsHandle(PlatformFile& File, Takes Kind) -> Handle* {
  // Gives null for a handle of another class, which callers turn into InvalidHandle.
  auto* handle = dynamic_cast<Handle*>(&File);
  // The class alone is not enough: another instance of the same backend makes handles of this type
  // too, but keeps its volumes in its own maps.
  if (!handle || &handle->Backend != this) return nullptr;
  if (Kind == Takes::VolumeHandle && !handle->IsVolume) return nullptr;
  if (Kind == Takes::ItemHandle && handle->IsVolume) return nullptr;
  return handle;
}

template <class Traits>
template <class Call>
uint32_t OfflineBackend<Traits>::OnHandle(PlatformFile& File, Takes Kind, Call&& Run) {
  Handle* handle = AsHandle(File, Kind);
  if (!handle) return WinError::InvalidHandle;
  std::lock_guard<std::mutex> lock(handle->Shared->Lock);
  return Run(*handle);
}

// -- Volume queries --------------------------------------------------------

template <class Traits>
uint32_t OfflineBackend<Traits>::GetVolumeInformation(const DriveEntry& Entry, uint32_t& Flags) {
  return Guarded([&] {
    return OnVolume(Entry, [&](SharedVolume& shared) {
      // The condition takes in both tests: the flag is set when either the source or the volume
      // itself rules out writing.
      Flags = shared.ReadOnlySource || !shared.Volume->Writable() ? FileReadOnlyVolume : 0;
      return WinError::Success;
    });
  });
}

template <class Traits>
uint32_t OfflineBackend<Traits>::GetDiskFreeSpace(const DriveEntry& Entry, uint64_t& TotalBytes,
                                                  uint64_t& FreeBytes) {
  return Guarded([&] {
    return OnVolume(Entry, [&](SharedVolume& shared) {
      auto& volume = *shared.Volume;
      uint64_t freeClusters = 0;
      const uint32_t error = Traits::FreeClusters(volume, freeClusters);
      if (error != WinError::Success) return error;
      // Written only after the free count succeeded, so a failure leaves both results as they
      // were. With 1000 clusters of 4096 bytes, 250 of them free, the totals are 4096000 and
      // 1024000.
      TotalBytes = volume.ClusterCount() * volume.BytesPerCluster();
      FreeBytes = freeClusters * volume.BytesPerCluster();
      return WinError::Success;
    });
  });
}

template <class Traits>
uint32_t OfflineBackend<Traits>::OpenVolume(const DriveEntry& Entry,
                                            std::unique_ptr<PlatformFile>& Volume) {
  return Guarded([&] {
    Volume.reset();
    std::shared_ptr<SharedVolume> shared;
    // Acquire is enough here: the volume itself is not asked anything, so its lock is not taken.
    const uint32_t error = Acquire(Entry, shared);
    if (error != WinError::Success) return error;
    Volume = std::make_unique<Handle>(*this, std::move(shared), true);
    return WinError::Success;
  });
}

template <class Traits>
uint32_t OfflineBackend<Traits>::OpenFile(const DriveEntry& Entry, const Components& Path,
                                          OpenKind Kind, std::unique_ptr<PlatformFile>& File) {
  return Guarded([&] {
    File.reset();
    std::shared_ptr<SharedVolume> shared;
    uint32_t error = Acquire(Entry, shared);
    if (error != WinError::Success) return error;
    std::lock_guard<std::mutex> lock(shared->Lock);
    // The handle gets a copy of shared, not the pointer itself. When OpenItem fails, the handle is
    // destroyed while the lock is still held, and shared must then keep the mutex alive.
    auto handle = std::make_unique<Handle>(*this, shared, false);
    error = Traits::OpenItem(*shared->Volume, Path, Kind, handle->Item);
    if (error != WinError::Success) return error;
    File = std::move(handle);
    return WinError::Success;
  });
}

template <class Traits>
uint32_t OfflineBackend<Traits>::ReadFileHead(const DriveEntry& Entry, const Components& Path,
                                              std::span<uint8_t> Buffer, uint32_t& BytesRead) {
  // Cleared outside the guard, so the count is 0 also when the volume cannot be acquired.
  BytesRead = 0;
  return Guarded([&] {
    return OnVolume(Entry, [&](SharedVolume& shared) {
      return Traits::ReadHead(*shared.Volume, Path, Buffer, BytesRead);
    });
  });
}

// -- Enumeration -----------------------------------------------------------

// The entries of the mask's folder that match its last component; "." and
// ".." first outside the root, as Windows lists them.
template <class Traits>
uint32_t OfflineBackend<Traits>::CollectMatches(SharedVolume& Shared, const Components& Mask,
                                                std::vector<FindData>& Found) {
  // Mask must not be empty; FindFirstFile makes sure of that before it calls.
  const std::wstring& pattern = Mask.back();
  typename Traits::Folder folder;
  // The mask Games, Saves, *.sav opens the folder Games, Saves and matches *.sav in it. A mask of
  // one component passes an empty path.
  uint32_t error =
      Traits::OpenFolder(*Shared.Volume, Components(Mask.begin(), Mask.end() - 1), folder);
  if (error != WinError::Success) return error;
  if (!folder.IsRoot) {
    FileTimes times{};
    // Both dot entries get the times of the listed folder itself; the parent is not looked up for
    // "..".
    error = Traits::FolderTimes(*Shared.Volume, folder, times);
    if (error != WinError::Success) return error;
    AddDotEntries(pattern, times, Found);
  }
  return Traits::ListMatches(*Shared.Volume, folder, pattern, Found);
}

template <class Traits>
uint32_t OfflineBackend<Traits>::FindFirstFile(const DriveEntry& Entry, const Components& Mask,
                                               std::unique_ptr<PlatformFind>& Find,
                                               FindData& Data) {
  return Guarded([&] {
    Find.reset();
    if (Mask.empty()) return WinError::FileNotFound;  // no pattern: "D:\"
    std::vector<FindData> entries;
    // The whole listing is gathered under one hold of the volume's lock. FindNextFile then reads
    // from that list, so it needs neither the volume nor its lock.
    const uint32_t error = OnVolume(
        Entry, [&](SharedVolume& shared) { return CollectMatches(shared, Mask, entries); });
    if (error != WinError::Success) return error;
    return BeginListing(*this, std::move(entries), Find, Data);
  });
}

template <class Traits>
uint32_t OfflineBackend<Traits>::FindNextFile(PlatformFind& Find, FindData& Data) {
  return Guarded([&] { return ContinueListing(*this, Find, Data); });
}

// -- Volume controls -------------------------------------------------------

template <class Traits>
uint32_t OfflineBackend<Traits>::IsVolumeMounted(PlatformFile& Volume) {
  return Guarded([&] {
    // Checks the handle only and does not ask the volume, so it does not wait for a call that
    // holds the lock.
    return AsHandle(Volume, Takes::AnyHandle) ? WinError::Success : WinError::InvalidHandle;
  });
}

template <class Traits>
uint32_t OfflineBackend<Traits>::ReadVolume(PlatformFile& Volume, uint64_t Offset,
                                            std::span<uint8_t> Buffer, uint32_t& BytesRead) {
  BytesRead = 0;
  return Guarded([&] {
    return OnHandle(Volume, Takes::VolumeHandle, [&](Handle& handle) {
      return handle.Shared->Volume->ReadRaw(Offset, Buffer, BytesRead);
    });
  });
}

template <class Traits>
uint32_t OfflineBackend<Traits>::GetVolumeBitmap(PlatformFile& Volume, uint64_t StartingLcn,
                                                 VolumeBitmapHead& Head, std::span<uint8_t> Bits) {
  return Guarded([&] {
    return OnHandle(Volume, Takes::VolumeHandle, [&](Handle& handle) {
      auto& volume = *handle.Shared->Volume;
      uint64_t count = 0;
      uint32_t error = PageBitmap(volume.ClusterCount(), StartingLcn, Bits.size(), Head, count);
      // Reads from Head.StartingLcn, which PageBitmap rounded down to a multiple of 8, because the
      // traits' bitmap works in whole bytes from there.
      if (error == WinError::Success) error = Traits::Bitmap(volume, Head.StartingLcn, count, Bits);
      return error != WinError::Success ? error : BitmapPageResult(Head, count);
    });
  });
}

template <class Traits>
uint32_t OfflineBackend<Traits>::GetRetrievalPointers(PlatformFile& File, uint64_t StartingVcn,
                                                      uint64_t& FirstVcn,
                                                      std::vector<RetrievalExtent>& Extents,
                                                      uint32_t MaxExtents) {
  return Guarded([&] {
    Extents.clear();
    return OnHandle(File, Takes::ItemHandle, [&](Handle& handle) {
      std::vector<RetrievalExtent> all;
      // Each call fetches the full extent list and cuts the requested page from it, so no position
      // is kept in the handle between calls.
      const uint32_t error = Traits::Extents(*handle.Shared->Volume, handle.Item, all);
      if (error != WinError::Success) return error;
      return PageExtents(all, StartingVcn, MaxExtents, FirstVcn, Extents);
    });
  });
}

template <class Traits>
uint32_t OfflineBackend<Traits>::MoveFile(PlatformFile& Volume, PlatformFile& File,
                                          uint64_t StartingVcn, uint64_t StartingLcn,
                                          uint32_t ClusterCount) {
  return Guarded([&] {
    Handle* volume = AsHandle(Volume, Takes::VolumeHandle);
    Handle* file = AsHandle(File, Takes::ItemHandle);
    if (!volume || !file) return WinError::InvalidHandle;
    // Past this test both handles share one mutex, so the single lock below covers them; locking
    // once for each handle would lock the same mutex twice.
    if (volume->Shared != file->Shared) return WinError::InvalidParameter;
    if (volume->Shared->ReadOnlySource) return WinError::WriteProtect;
    std::lock_guard<std::mutex> lock(volume->Shared->Lock);
    const uint32_t error = Traits::Move(*volume->Shared->Volume, file->Item, StartingVcn,
                                        StartingLcn, ClusterCount);
    // A move may have made the volume refuse writing (damage found, a write
    // failed) or have something to tell: that stays known once it is closed.
    Remember(*volume->Shared);
    // The move's own result is returned only after the status was recorded, so a failed move
    // updates the status too.
    return error;
  });
}

template <class Traits>
uint32_t OfflineBackend<Traits>::GetNtfsVolumeData(PlatformFile& Volume, NtfsVolumeData& Data) {
  return Guarded([&] {
    // Decided at compile time, so traits without NTFS volume data need no VolumeData function: the
    // other branch is not instantiated for them.
    if constexpr (!Traits::HasNtfsVolumeData)
      return AsHandle(Volume, Takes::AnyHandle) ? WinError::NotSupported : WinError::InvalidHandle;
    else
      return OnHandle(Volume, Takes::VolumeHandle, [&](Handle& handle) {
        return Traits::VolumeData(*handle.Shared->Volume, Data);
      });
  });
}

template <class Traits>
uint32_t OfflineBackend<Traits>::GetFileTimes(PlatformFile& File, FileTimes& Times) {
  return Guarded([&] {
    return OnHandle(File, Takes::ItemHandle, [&](Handle& handle) {
      return Traits::Times(*handle.Shared->Volume, handle.Item, Times);
    });
  });
}

template <class Traits>
uint32_t OfflineBackend<Traits>::FlushFileBuffers(PlatformFile& File) {
  return Guarded([&] {
    // Either kind of handle will do, since the flush covers the whole volume and not just the
    // item.
    return OnHandle(File, Takes::AnyHandle,
                    [&](Handle& handle) { return handle.Shared->Volume->Flush(); });
  });
}
