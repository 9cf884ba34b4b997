// libntfs-3g on Korvane's own I/O: a device whose every read and write goes
// to a SectorIo (so OpenSource's safety checks hold and the source is opened
// once), mounting and unmounting on it, the library's messages kept away
// from the terminal, and owners that close inodes and attributes.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/sector_io.h"
#include "platform/offline/ntfs/ntfs_bitmap.h"
#include "platform/offline/ntfs/ntfs_lib.h"

namespace NtfsDisk {

// Installs (once per process) a log handler that prints nothing and keeps
// the library's first error message of the calling thread.
void CaptureLibraryLog();
void ClearLibraryError();
// The message kept since the last ClearLibraryError; empty when none.
std::string LibraryError();

// What the device operations keep for one mount, and the copy of $Bitmap
// that every write through the device reaches.
struct DeviceState {
  SectorIo* Io = nullptr;
  int64_t Position = 0;
  bool ReadOnly = true;  // writes refused at the device
  BitmapCopy Bitmap;
};

// Mounts the volume on State.Io; ReadOnly mounts with NTFS_MNT_RDONLY and
// makes the device refuse writes. Null on failure, with errno and the
// library's message in LibraryError.
ntfs_volume* MountOn(DeviceState& State, const std::string& Name, bool ReadOnly);
// Unmounts and frees the device; answers false when the library reported an
// error while writing back.
bool Unmount(ntfs_volume* Volume);

struct InodeCloser {
  void operator()(ntfs_inode* Inode) const { ntfs_inode_close(Inode); }
};
using InodePtr = std::unique_ptr<ntfs_inode, InodeCloser>;
struct AttrCloser {
  void operator()(ntfs_attr* Attr) const { ntfs_attr_close(Attr); }
};
using AttrPtr = std::unique_ptr<ntfs_attr, AttrCloser>;
struct SearchCloser {
  void operator()(ntfs_attr_search_ctx* Context) const { ntfs_attr_put_search_ctx(Context); }
};
using SearchPtr = std::unique_ptr<ntfs_attr_search_ctx, SearchCloser>;

}  // namespace NtfsDisk
