// Helpers shared by the parts of NtfsVolume: opening inodes and attributes
// of an item and reading the volume's $Bitmap.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/offline/ntfs/ntfs_mount.h"
#include "platform/offline/ntfs/ntfs_volume.h"

namespace NtfsDisk {

// The inode of a record; FileNotFound when the record is not in use or
// holds another file now, FileCorrupt when it cannot be read.
uint32_t OpenInode(ntfs_volume* Volume, uint64_t Reference, InodePtr& Inode);
// The item's attribute; FileNotFound when the inode has none such.
uint32_t OpenAttr(ntfs_inode* Inode, uint32_t Type, const std::u16string& Name, AttrPtr& Attr);
bool IsDirectory(const ntfs_inode* Inode);
uint64_t ReferenceOf(const ntfs_inode* Inode);
// The library's name buffers (UTF-16 little-endian, the host order here).
inline ntfschar* LibraryName(const std::u16string& Name) {
  static_assert(sizeof(ntfschar) == sizeof(char16_t));
  return Name.empty() ? AT_UNNAMED
                      : reinterpret_cast<ntfschar*>(const_cast<char16_t*>(Name.data()));
}
// Bytes of $Bitmap from byte FirstByte on; zeros past its end.
uint32_t ReadBitmapBytes(ntfs_volume* Volume, uint64_t FirstByte, std::span<uint8_t> Bytes);
// Whether every cluster of [Lcn, Lcn + Count) is free.
uint32_t ClustersFree(ntfs_volume* Volume, int64_t Lcn, int64_t Count, bool& Free);

}  // namespace NtfsDisk
