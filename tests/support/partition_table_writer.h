// Partition tables written byte by byte, for tables no partitioning tool
// lays out: MBR entries, chains of extended boot records and GPT headers
// with their entry arrays (with their CRCs), damaged exactly where a test
// wants. The sectors are kept in memory, read back by a reader under test
// or written into a sparse image.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

// One entry of an MBR or extended boot record: start and size in sectors,
// the start relative as the record's kind wants it.
struct MbrSlot {
  uint8_t Type = 0;
  uint64_t Start = 0;
  uint64_t Sectors = 0;
};

// A GPT partition: a type GUID as text ("C12A7328-F81F-11D2-BA4B-00A0C93EC93B")
// and its first and last sector.
struct GptSlot {
  std::string Type;
  uint64_t First = 0;
  uint64_t Last = 0;
};

// A GPT as a disk holds it; the usable range is 34 sectors in from both ends
// unless set.
struct GptTable {
  std::vector<GptSlot> Partitions;
  uint32_t EntryCount = 128;
  uint64_t FirstUsable = 0;  // 0: 2 + the array's sectors
  uint64_t LastUsable = 0;   // 0: the sector before the backup array
};

class TableWriter {
 public:
  TableWriter(uint32_t SectorSize, uint64_t SectorCount)
      : m_SectorSize(SectorSize), m_SectorCount(SectorCount) {}
  uint32_t SectorSize() const { return m_SectorSize; }
  uint64_t SectorCount() const { return m_SectorCount; }

  // An MBR (Lba 0) or an extended boot record: up to four entries in slot
  // order and the boot signature.
  void Mbr(uint64_t Lba, const std::vector<MbrSlot>& Slots);
  // A protective MBR, both headers and both entry arrays (the primary array
  // from sector 2, the backup one just before the backup header at the last
  // sector).
  void Gpt(const GptTable& Table);
  // The sector's bytes, made zero when it was not written yet: for damage.
  std::vector<uint8_t>& Sector(uint64_t Lba);
  // Writes Bytes little-endian at Offset of sector Lba.
  void Put(uint64_t Lba, size_t Offset, uint64_t Value, size_t Bytes);
  // Computes the CRC of the GPT header at Lba again after a change.
  void SealGptHeader(uint64_t Lba);
  // Where the array of the table Gpt wrote lies: its first sector and count.
  uint64_t GptEntrySectors(const GptTable& Table) const;

  // Reads a sector as a disk of these sectors would: zeros where none was
  // written; false past the end.
  bool Read(uint64_t Lba, std::span<uint8_t> Buffer) const;
  // Writes every sector into Image (which must exist and be large enough);
  // false on failure.
  bool WriteInto(const std::string& Image) const;
  // The sectors written, by number.
  const std::map<uint64_t, std::vector<uint8_t>>& Sectors() const { return m_Sectors; }

 private:
  uint32_t m_SectorSize;
  uint64_t m_SectorCount;
  std::map<uint64_t, std::vector<uint8_t>> m_Sectors;
};

// CRC-32 of zlib and GPT, written here so that the tests do not take the
// reader's own.
uint32_t TestCrc32(std::span<const uint8_t> Bytes);
