// A copy of the NTFS volume's $Bitmap in memory, so that the cluster bitmap
// is not read through the library at every question. It holds exactly what
// the source holds: every write the library makes passes through Written
// (the device, ntfs_mount.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/offline/ntfs/ntfs_lib.h"

namespace NtfsDisk {

// $Bitmap in memory, read once and then kept in step with every write that
// reaches its clusters. Held only when $Bitmap is a plain non-resident
// attribute (no holes, not compressed, initialized in full) of at most
// MostBytes; a write that fails drops it, since what reached the source is
// then unknown.
class BitmapCopy {
 public:
  // 8 TiB of 4 KiB clusters; a larger $Bitmap is read at every question.
  static constexpr uint64_t MostBytes = uint64_t{256} << 20;

  // Reads $Bitmap of the mounted volume unless held already; false (nothing
  // held) when it is not plain, cannot be read or memory runs out, and then
  // no more tries until Drop.
  bool Load(ntfs_volume* Volume);
  bool Loaded() const { return m_Loaded; }
  // Bytes of $Bitmap from FirstByte on; zeros past its end.
  void CopyOut(uint64_t FirstByte, std::span<uint8_t> Bytes) const;
  // Bytes written to the source at Offset.
  void Written(uint64_t Offset, std::span<const uint8_t> Bytes);
  // Forgets the copy; the next Load reads $Bitmap again.
  void Drop();

 private:
  // Where bytes of $Bitmap lie on the source.
  struct Place {
    uint64_t Source;  // offset on the source
    uint64_t Length;
    uint64_t First;   // the first byte of $Bitmap there
  };
  bool m_Loaded = false;
  bool m_Refused = false;
  std::vector<Place> m_Places;
  std::vector<uint8_t> m_Bytes;
};

}  // namespace NtfsDisk
