/*
 * Serves reads of MFT records and $Bitmap from memory, falling back to the source for whatever is
 * not held. Records pass through a fixed order: Start reserves the memory, Keep appends, Seal
 * sorts by offset, and Read then hands records out until none is left. The bitmap copy pairs its
 * bytes with a map of where they lie on the source, so that a write given by source offset can be
 * carried over into it.
 */
#include "platform/offline/ntfs/ntfs_kept.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/win_errors.h"

namespace NtfsDisk {

// -- KeptRecords -------------------------------------------------------------

void KeptRecords::Start(uint32_t RecordBytes, uint64_t Expected) {
  Clear();
  if (RecordBytes == 0 || RecordBytes > MostRecordBytes) return;
  try {
    m_Entries.reserve(static_cast<size_t>(Expected));
    m_Bytes.reserve(static_cast<size_t>(Expected) * RecordBytes);
  } catch (const std::bad_alloc&) {
    Clear();
    return;
  } catch (const std::length_error&) {
    Clear();
    return;
  }
  // Set last: a nonzero size is what lets Keep accept records, so a failed reservation leaves
  // keeping off.
  m_RecordBytes = RecordBytes;
}

void KeptRecords::Keep(uint64_t Offset, std::span<const uint8_t> Record) {
  if (m_RecordBytes == 0 || m_Sealed || Record.size() != m_RecordBytes) return;
  try {
    // The slot ties an entry to its bytes, since Seal reorders the entries but leaves the bytes
    // where they are.
    const auto slot = static_cast<uint32_t>(m_Entries.size());
    m_Bytes.insert(m_Bytes.end(), Record.begin(), Record.end());
    m_Entries.push_back({Offset, slot, false});
    m_Left++;
  } catch (const std::bad_alloc&) {
    Clear();
  }
}

void KeptRecords::Seal() {
  if (m_Sealed) return;
  m_Sealed = true;
  if (m_Entries.empty()) {
    Clear();
    return;
  }
  std::sort(m_Entries.begin(), m_Entries.end(),
            [](const Entry& A, const Entry& B) { return A.Offset < B.Offset; });
}

uint32_t KeptRecords::Read(SectorIo& Io, uint64_t Offset, std::span<uint8_t> Buffer) {
  // Before Seal the entries may be out of order, and the binary search below needs them sorted.
  if (m_Left == 0 || !m_Sealed) return Io.Read(Offset, Buffer);
  const uint64_t end = Offset + Buffer.size();
  uint64_t at = Offset;  // the first byte not filled yet
  auto fill = [&](uint64_t Until) {
    if (Until <= at) return WinError::Success;
    const uint32_t error = Io.Read(at, Buffer.subspan(at - Offset, Until - at));
    at = Until;
    return error;
  };
  // A record that starts before Offset is passed over here, so its tail comes from Io.
  auto entry = std::lower_bound(m_Entries.begin(), m_Entries.end(), Offset,
                                [](const Entry& E, uint64_t O) { return E.Offset < O; });
  for (; entry != m_Entries.end() && entry->Offset < end; ++entry) {
    // Only a record whole inside the request, after what is filled (records
    // never overlap on a sound volume), is served from memory.
    if (entry->Taken || entry->Offset < at || end - entry->Offset < m_RecordBytes) continue;
    // With 1024-byte records kept at 1024 and 2048, a read of 4096 bytes from 0 takes 0 to 1023
    // from Io, copies both records, and leaves 3072 to 4095 to the last fill.
    if (const uint32_t error = fill(entry->Offset); error != WinError::Success) return error;
    std::memcpy(Buffer.data() + (entry->Offset - Offset),
                m_Bytes.data() + size_t{entry->Slot} * m_RecordBytes, m_RecordBytes);
    entry->Taken = true;
    m_Left--;
    at = entry->Offset + m_RecordBytes;
  }
  const uint32_t error = fill(end);
  if (m_Left == 0) Clear();
  return error;
}

void KeptRecords::Clear() {
  m_RecordBytes = 0;
  m_Sealed = false;
  m_Left = 0;
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<Entry>().swap(m_Entries);
  std::vector<uint8_t>().swap(m_Bytes);
}

// -- BitmapCopy --------------------------------------------------------------

bool BitmapCopy::Load(ntfs_volume* Volume) {
  if (m_Loaded) return true;
  if (m_Refused || !Volume) return false;
  // Set ahead of the checks so that every early return leaves the refusal standing; only success
  // or Drop lifts it.
  m_Refused = true;
  ntfs_attr* bitmap = Volume->lcnbmp_na;
  if (!bitmap || !NAttrNonResident(bitmap) || NAttrCompressed(bitmap) ||
      NAttrEncrypted(bitmap) || NAttrSparse(bitmap) || bitmap->data_size <= 0 ||
      bitmap->initialized_size != bitmap->data_size ||
      bitmap->data_size > bitmap->allocated_size || ntfs_attr_map_whole_runlist(bitmap))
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
      // The last run may reach past the data: with 4096-byte clusters and 5000 bytes of $Bitmap, a
      // run of two clusters counts for 5000, not 8192.
      const uint64_t length = std::min(static_cast<uint64_t>(run->length) << bits, size - first);
      places.push_back({static_cast<uint64_t>(run->lcn) << bits, length, first});
      covered += length;
    }
    if (covered != size) return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (ntfs_attr_pread(bitmap, 0, static_cast<s64>(size), bytes.data()) !=
        static_cast<s64>(size))
      return false;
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
  // Also keeps the subtraction below from wrapping around.
  if (FirstByte >= m_Bytes.size()) return;
  const size_t count = std::min<uint64_t>(Bytes.size(), m_Bytes.size() - FirstByte);
  std::memcpy(Bytes.data(), m_Bytes.data() + FirstByte, count);
}

void BitmapCopy::Written(uint64_t Offset, std::span<const uint8_t> Bytes) {
  if (!m_Loaded) return;
  const uint64_t end = Offset + Bytes.size();
  for (const Place& place : m_Places) {
    // Only the overlap is copied: for a place at source 8192, length 4096, First 4096, a write of
    // 8192 bytes at 4096 puts its second half at byte 4096 of the copy.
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
  std::vector<Place>().swap(m_Places);
  std::vector<uint8_t>().swap(m_Bytes);
}

}  // namespace NtfsDisk
