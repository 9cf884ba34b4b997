/*
 * Lets the NTFS library work on a SectorIo by giving it a table of device callbacks in place of
 * its own file access. MountOn hands the library that table together with a DeviceState, and every
 * callback gets back to this state through d_private, so it must outlive the mounted volume. Reads
 * and writes end in the positional callbacks, which check ranges, turn a SectorIo failure into
 * errno and keep the bitmap copy in step. Library messages go to a per-thread buffer that is
 * cleared at the start of each mount and unmount.
 */
#include "platform/offline/ntfs/ntfs_mount.h"

#include <fcntl.h>
#include <linux/fs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>

#include "base/win_errors.h"

namespace NtfsDisk {

namespace {

constexpr u32 KeptLevels =
    NTFS_LOG_LEVEL_ERROR | NTFS_LOG_LEVEL_PERROR | NTFS_LOG_LEVEL_CRITICAL | NTFS_LOG_LEVEL_WARNING;
// The library reports a failure in several messages; the first names the cause.
thread_local char t_FirstError[512];

int KeepFirstError(const char*, const char*, int, u32 Level, void*, const char* Format,
                   va_list Args) {
  // Formatting may change errno, which the library's caller still needs and the PERROR suffix
  // below describes.
  const int saved = errno;
  if ((Level & KeptLevels) && t_FirstError[0] == '\0') {
    int length = std::vsnprintf(t_FirstError, sizeof t_FirstError, Format, Args);
    // vsnprintf returns the untruncated length, or a negative value on error. A 700-character
    // message gives 700, clamped to 511, the index of the terminator.
    length = std::clamp(length, 0, static_cast<int>(sizeof t_FirstError) - 1);
    if ((Level & NTFS_LOG_LEVEL_PERROR) && length > 0) {
      while (length > 0 && t_FirstError[length - 1] == '\n') t_FirstError[--length] = '\0';
      std::snprintf(t_FirstError + length, sizeof t_FirstError - length, ": %s",
                    std::strerror(saved));
    }
  }
  errno = saved;
  return 0;
}

DeviceState& StateOf(ntfs_device* Device) { return *static_cast<DeviceState*>(Device->d_private); }

int DeviceOpen(ntfs_device* Device, int Flags) {
  if (NDevOpen(Device)) {
    errno = EBUSY;
    return -1;
  }
  DeviceState& state = StateOf(Device);
  // A state already marked read-only stays so whatever the flags ask; flags can only restrict it
  // further.
  const bool readOnly = state.ReadOnly || (Flags & O_ACCMODE) == O_RDONLY;
  if (!readOnly && !state.Io->Writable()) {
    errno = EROFS;
    return -1;
  }
  state.ReadOnly = readOnly;
  state.Position = 0;
  NDevSetOpen(Device);
  if (readOnly) NDevSetReadOnly(Device);
  return 0;
}

int DeviceSync(ntfs_device* Device) {
  DeviceState& state = StateOf(Device);
  if (state.ReadOnly) return 0;
  if (state.Io->Flush() != WinError::Success) {
    errno = EIO;
    return -1;
  }
  // Cleared only after a successful flush, so after a failure DeviceClose still sees the flag and
  // tries again.
  NDevClearDirty(Device);
  return 0;
}

int DeviceClose(ntfs_device* Device) {
  if (!NDevOpen(Device)) {
    errno = EBADF;
    return -1;
  }
  const int result = NDevDirty(Device) ? DeviceSync(Device) : 0;
  // The device counts as closed even when the flush failed; the result alone carries the error.
  NDevClearOpen(Device);
  return result;
}

s64 DevicePread(ntfs_device* Device, void* Buffer, s64 Count, s64 Offset) {
  DeviceState& state = StateOf(Device);
  const uint64_t size = state.Io->Size();
  if (Count < 0 || Offset < 0) {
    errno = EINVAL;
    return -1;
  }
  if (static_cast<uint64_t>(Offset) >= size || Count == 0) return 0;
  // A read across the end is shortened: with size 1000, offset 900 and count 200 it returns 100.
  const uint64_t length = std::min<uint64_t>(static_cast<uint64_t>(Count), size - Offset);
  if (state.Io->Read(Offset, std::span(static_cast<uint8_t*>(Buffer), length)) !=
      WinError::Success) {
    errno = EIO;
    return -1;
  }
  return static_cast<s64>(length);
}

s64 DevicePwrite(ntfs_device* Device, const void* Buffer, s64 Count, s64 Offset) {
  DeviceState& state = StateOf(Device);
  if (state.ReadOnly) {
    errno = EROFS;
    return -1;
  }
  if (Count < 0 || Offset < 0) {
    errno = EINVAL;
    return -1;
  }
  const uint64_t size = state.Io->Size();
  // Writes are never shortened, unlike reads. The first test keeps size - Offset from wrapping:
  // with size 4096 and offset 4000, a count of 200 exceeds 96 and fails.
  if (static_cast<uint64_t>(Offset) > size || static_cast<uint64_t>(Count) > size - Offset) {
    errno = ENOSPC;
    return -1;
  }
  // Set before the write, since a failed one may still have changed sectors that need a flush.
  NDevSetDirty(Device);
  const std::span bytes(static_cast<const uint8_t*>(Buffer), static_cast<size_t>(Count));
  if (state.Io->Write(Offset, bytes) != WinError::Success) {
    // What reached the source is unknown: $Bitmap is read again when asked.
    state.Bitmap.Drop();
    errno = EIO;
    return -1;
  }
  state.Bitmap.Written(static_cast<uint64_t>(Offset), bytes);
  return Count;
}

s64 DeviceSeek(ntfs_device* Device, s64 Offset, int Whence) {
  DeviceState& state = StateOf(Device);
  s64 base = 0;
  if (Whence == SEEK_CUR)
    base = state.Position;
  else if (Whence == SEEK_END)
    base = static_cast<s64>(state.Io->Size());
  else if (Whence != SEEK_SET)
    base = -1;
  // An unknown Whence arrives here as base -1. From base 100, an offset of -100 gives 0, while
  // -101 is refused.
  if (base < 0 || (Offset < 0 && -Offset > base)) {
    errno = EINVAL;
    return -1;
  }
  state.Position = base + Offset;
  return state.Position;
}

s64 DeviceRead(ntfs_device* Device, void* Buffer, s64 Count) {
  const s64 done = DevicePread(Device, Buffer, Count, StateOf(Device).Position);
  if (done > 0) StateOf(Device).Position += done;
  return done;
}

s64 DeviceWrite(ntfs_device* Device, const void* Buffer, s64 Count) {
  const s64 done = DevicePwrite(Device, Buffer, Count, StateOf(Device).Position);
  if (done > 0) StateOf(Device).Position += done;
  return done;
}

int DeviceStat(ntfs_device* Device, struct stat* Status) {
  std::memset(Status, 0, sizeof *Status);
  Status->st_mode = S_IFREG | (StateOf(Device).ReadOnly ? 0400 : 0600);
  Status->st_size = static_cast<off_t>(StateOf(Device).Io->Size());
  Status->st_blksize = 4096;
  return 0;
}

// Only the size is answered; the library falls back on defaults otherwise.
int DeviceIoctl(ntfs_device* Device, unsigned long Request, void* Argument) {
  if (Request == BLKGETSIZE64 && Argument) {
    const uint64_t size = StateOf(Device).Io->Size();
    std::memcpy(Argument, &size, sizeof size);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

// The initializers are positional, so their order must match the library's struct.
ntfs_device_operations g_SectorIoOps = {
    DeviceOpen,  DeviceClose,  DeviceSeek, DeviceRead, DeviceWrite,
    DevicePread, DevicePwrite, DeviceSync, DeviceStat, DeviceIoctl,
};

}  // namespace

void CaptureLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    ntfs_log_set_handler(KeepFirstError);
    ntfs_log_set_levels(KeptLevels);
  });
}

void ClearLibraryError() { t_FirstError[0] = '\0'; }

std::string LibraryError() {
  std::string text(t_FirstError);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

ntfs_volume* MountOn(DeviceState& State, const std::string& Name, bool ReadOnly) {
  CaptureLibraryLog();
  ClearLibraryError();
  // Set before the mount call, because DeviceOpen reads it to decide on access.
  State.ReadOnly = ReadOnly;
  State.Position = 0;
  ntfs_device* device = ntfs_device_alloc(Name.c_str(), 0, &g_SectorIoOps, &State);
  if (!device) return nullptr;
  ntfs_volume* volume = ntfs_device_mount(device, ReadOnly ? NTFS_MNT_RDONLY : NTFS_MNT_NONE);
  if (!volume) {
    // A failed mount leaves the device to this function; closing and freeing it may overwrite the
    // errno that tells the cause.
    const int saved = errno;
    if (NDevOpen(device)) DeviceClose(device);
    ntfs_device_free(device);
    errno = saved;
  }
  return volume;
}

bool Unmount(ntfs_volume* Volume) {
  if (!Volume) return true;
  ClearLibraryError();
  return ntfs_umount(Volume, FALSE) == 0;
}

}  // namespace NtfsDisk
