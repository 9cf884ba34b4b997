/*
 * Keeps $Bitmap in memory along with a map from source offsets to bitmap bytes. Load builds both
 * from the run list, CopyOut answers from the bytes, and Written uses the map to patch them. The
 * map stays as Load found it until Drop.
 */
#include "platform/offline/ntfs/ntfs_bitmap.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace NtfsDisk {

bool BitmapCopy::Load(ntfs_volume* Volume) {
  if (m_Loaded) return true;
  if (m_Refused || !Volume) return false;
  // Set before the checks so that every early return below leaves it standing; only full success
  // clears it again.
  m_Refused = true;
  ntfs_attr* bitmap = Volume->lcnbmp_na;
  if (!bitmap || !NAttrNonResident(bitmap) || NAttrCompressed(bitmap) ||
      NAttrEncrypted(bitmap) || NAttrSparse(bitmap) || bitmap->data_size <= 0 ||
      bitmap->initialized_size != bitmap->data_size ||
      bitmap->data_size > bitmap->allocated_size ||
      static_cast<uint64_t>(bitmap->data_size) > MostBytes || ntfs_attr_map_whole_runlist(bitmap))
    return false;
  const auto size = static_cast<uint64_t>(bitmap->data_size);
  const uint32_t bits = Volume->cluster_size_bits;
  try {
    std::vector<Place> places;
    uint64_t covered = 0;
    for (const runlist_element* run = bitmap->rl; run && run->length > 0 && covered < size;
         run++) {
      const auto first = static_cast<uint64_t>(run->vcn) << bits;
      if (run->lcn < 0 || first != covered) return false;  // a hole or a gap: not plain
      // The last run is cut at the data size. With 4096-byte clusters and 5000 bytes, a run of 2
      // clusters at LCN 100 gives source 409600, length 5000, first 0.
      const uint64_t length = std::min(static_cast<uint64_t>(run->length) << bits, size - first);
      places.push_back({static_cast<uint64_t>(run->lcn) << bits, length, first});
      covered += length;
    }
    if (covered != size) return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (ntfs_attr_pread(bitmap, 0, static_cast<s64>(size), bytes.data()) !=
        static_cast<s64>(size))
      return false;
    // Members change only once the whole read has succeeded, so a failure leaves no half-built
    // copy.
    m_Places = std::move(places);
    m_Bytes = std::move(bytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_Loaded = true;
  m_Refused = false;
  return true;
}

void BitmapCopy::CopyOut(uint64_t FirstByte, std::span<uint8_t> Bytes) const {
  std::fill(Bytes.begin(), Bytes.end(), uint8_t{0});
  // With nothing loaded this also returns zeros, so callers must check Loaded first.
  if (FirstByte >= m_Bytes.size()) return;
  const size_t count = std::min<uint64_t>(Bytes.size(), m_Bytes.size() - FirstByte);
  std::memcpy(Bytes.data(), m_Bytes.data() + FirstByte, count);
}

void BitmapCopy::Written(uint64_t Offset, std::span<const uint8_t> Bytes) {
  if (!m_Loaded) return;
  const uint64_t end = Offset + Bytes.size();
  for (const Place& place : m_Places) {
    // Copies only the overlap: 1000 bytes written at 409000 against a place at 409600 skip 600 and
    // patch 400.
    const uint64_t first = std::max(Offset, place.Source);
    const uint64_t last = std::min(end, place.Source + place.Length);
    if (first >= last) continue;
    std::memcpy(m_Bytes.data() + place.First + (first - place.Source),
                Bytes.data() + (first - Offset), last - first);
  }
}

void BitmapCopy::Drop() {
  m_Loaded = false;
  m_Refused = false;
  // Swapping with an empty vector releases the memory, which clear() need not do.
  std::vector<Place>().swap(m_Places);
  std::vector<uint8_t>().swap(m_Bytes);
}

}  // namespace NtfsDisk
