// What the NTFS backend keeps in memory of the volume's bytes, so that they
// are not read again through the library: the MFT records the check at
// opening read, until the scanner has read them, and a copy of $Bitmap.
// Both hold exactly what the source holds: every write the library makes
// passes through Written (the device, ntfs_mount.cpp), which keeps the
// $Bitmap copy in step and forgets the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/linux/sector_io.h"
#include "platform/offline/ntfs/ntfs_lib.h"

namespace NtfsDisk {

// MFT records as stored (before their update sequence is applied), by
// their offset on the source. Each is handed out once, then forgotten; the
// memory goes when the last one has been handed out or at the first write.
class KeptRecords {
 public:
  // Records larger than this are not kept: at most about 1 KiB a record.
  static constexpr uint32_t MostRecordBytes = 1024;

  // Starts keeping records of RecordBytes (none when larger than
  // MostRecordBytes); Expected sizes the memory up front.
  void Start(uint32_t RecordBytes, uint64_t Expected);
  bool Keeping() const { return m_RecordBytes != 0; }
  // A record read from the source at Offset. Keeping is only a saving: when
  // memory runs out, nothing is kept any more.
  void Keep(uint64_t Offset, std::span<const uint8_t> Record);
  // Ends the keeping: the records are looked up by offset from now on.
  void Seal();
  // Fills Buffer from Offset: each kept record that lies whole inside it
  // from memory (and forgets it), the rest from Io in as few reads as the
  // gaps allow. Io's answer when a read fails.
  uint32_t Read(SectorIo& Io, uint64_t Offset, std::span<uint8_t> Buffer);
  // Forgets every record and frees the memory.
  void Clear();
  // The records still kept.
  size_t Count() const { return m_Left; }

 private:
  struct Entry {
    uint64_t Offset;
    uint32_t Slot;   // of the record's bytes in m_Bytes
    bool Taken;      // handed out already
  };
  uint32_t m_RecordBytes = 0;
  bool m_Sealed = false;
  size_t m_Left = 0;
  std::vector<Entry> m_Entries;  // by offset once sealed
  std::vector<uint8_t> m_Bytes;
};

// $Bitmap in memory, read once and then kept in step with every write that
// reaches its clusters. Held only when $Bitmap is a plain non-resident
// attribute (no holes, not compressed, initialized in full); a write that
// fails drops it, since what reached the source is then unknown.
class BitmapCopy {
 public:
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
