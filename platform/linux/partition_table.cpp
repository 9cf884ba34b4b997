/*
 * Works out which sectors of a disk hold its partition table, so a caller gets their ranges, plus
 * a text on whatever is damaged. FindTableSectors checks the geometry, then walks either the MBR
 * with its extended chains or the two GPT headers with their entry arrays. Both walks read through
 * the caller's callback into one shared sector buffer, so anything needed after the next read must
 * be copied out first. Damage does not discard what was already found: ranges gathered up to that
 * point stay in the result.
 */
#include "platform/linux/partition_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

namespace {

// The four entries fill bytes 446 to 509 (446 + 4 * 16 = 510), ending right where the boot
// signature begins.
constexpr size_t MbrEntries = 446;
constexpr size_t MbrEntrySize = 16;
constexpr size_t GptHeaderMinimum = 92;
constexpr uint8_t GptSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};

uint32_t Le32(const uint8_t* Bytes) {
  // Each byte is widened before the shift; as a plain int, a high byte of 0x80 or more shifted by
  // 24 would not fit.
  return static_cast<uint32_t>(Bytes[0]) | static_cast<uint32_t>(Bytes[1]) << 8 |
         static_cast<uint32_t>(Bytes[2]) << 16 | static_cast<uint32_t>(Bytes[3]) << 24;
}

uint64_t Le64(const uint8_t* Bytes) {
  return static_cast<uint64_t>(Le32(Bytes)) | static_cast<uint64_t>(Le32(Bytes + 4)) << 32;
}

bool IsExtendedType(uint8_t Type) { return Type == 0x05 || Type == 0x0f || Type == 0x85; }

// Needs at least 512 bytes, which FindTableSectors ensures. The signature sits at offset 510 even
// when sectors are larger.
bool HasBootSignature(std::span<const uint8_t> Sector) {
  return Sector[510] == 0x55 && Sector[511] == 0xAA;
}

// Start has no fixed origin: the caller adds the base that applies to the entry. Both numbers are
// 32 bits on disk and held in 64, so such sums cannot wrap.
struct MbrEntry {
  uint8_t Type;
  uint64_t Start;
  uint64_t Sectors;
};

MbrEntry EntryAt(std::span<const uint8_t> Sector, int Slot) {
  const uint8_t* entry = Sector.data() + MbrEntries + MbrEntrySize * Slot;
  return {entry[4], Le32(entry + 8), Le32(entry + 12)};
}

std::string SectorText(uint64_t Sector) { return "sector " + std::to_string(Sector); }

// Collects the ranges, each cut to the disk.
class Collector {
 public:
  Collector(uint64_t SectorCount, TableSectors& Out) : m_Count(SectorCount), m_Out(Out) {}

  // On a disk of 1000 sectors, 33 sectors from 990 are kept as 10. The count is compared with the
  // room left instead of adding it to First, which could overflow for values read from disk.
  // Describes is passed on unchecked.
  void Keep(TableSectorKind Kind, uint64_t First, uint64_t Count, uint64_t Describes = 0) {
    if (First >= m_Count || Count == 0) return;
    m_Out.Ranges.push_back({Kind, First, std::min(Count, m_Count - First), Describes});
  }
  void Damage(const std::string& What) {
    m_Out.Damage += (m_Out.Damage.empty() ? "" : "; ") + What;
  }

 private:
  uint64_t m_Count;
  TableSectors& m_Out;
};

// The chains of extended boot records behind the MBR's extended entries,
// followed as Linux follows them: in each record the first entry of an
// extended type links to the next record, relative to the extended
// partition's start; a data entry is relative to the record itself.
void FindMbrSectors(uint64_t SectorCount, const ReadTableSector& Read,
                    std::vector<uint8_t>& Sector, Collector& Keep, TableSectors& Out) {
  // Recorded before the read, so sector 0 is listed even when it is unreadable or unsigned.
  Keep.Keep(TableSectorKind::MasterBootRecord, 0, 1);
  if (!Read(0, Sector)) {
    Keep.Damage("sector 0 cannot be read");
    return;
  }
  if (!HasBootSignature(Sector)) {
    Keep.Damage("sector 0 has no boot signature");
    return;
  }
  // All four entries are copied now, because following the first chain overwrites Sector.
  std::array<MbrEntry, 4> primary{};
  for (int slot = 0; slot < 4; slot++) primary[slot] = EntryAt(Sector, slot);
  // Shared by all chains. Holding 0 from the start makes a link back to the MBR count as a loop,
  // and means current is never 0 past the check.
  std::set<uint64_t> seen{0};
  size_t followed = 0;
  for (const MbrEntry& container : primary) {
    if (!IsExtendedType(container.Type) || container.Sectors == 0) continue;
    const uint64_t base = container.Start;
    const uint64_t end = base + container.Sectors;
    uint64_t current = base;
    for (;;) {
      if (current >= SectorCount) {
        Keep.Damage("an extended boot record at " + SectorText(current) +
                    " lies past the end of the disk");
        break;
      }
      if (!seen.insert(current).second) {
        Keep.Damage("the chain of extended boot records comes back to " + SectorText(current));
        break;
      }
      // The count runs across all extended partitions and is tested before the read, which bounds
      // the total number of reads on a long hostile or garbled chain.
      if (followed == MaxExtendedBootRecords) {
        Keep.Damage("more than " + std::to_string(MaxExtendedBootRecords) +
                    " extended boot records");
        Out.ChainCut = true;
        return;
      }
      followed++;
      // Without this record the next link is unknown, so the result is marked as cut, and the
      // search ends here, other extended entries included.
      if (!Read(current, Sector)) {
        Keep.Keep(TableSectorKind::ExtendedBootRecord, current, 1);
        Keep.Damage("the extended boot record at " + SectorText(current) + " cannot be read");
        Out.ChainCut = true;
        return;
      }
      // Linux ends the chain at a record without the boot signature; the
      // sector is still where the table says a record lies.
      if (!HasBootSignature(Sector)) {
        Keep.Keep(TableSectorKind::ExtendedBootRecord, current, 1);
        if (current != base)
          Keep.Damage("the extended boot record at " + SectorText(current) +
                      " has no boot signature");
        break;
      }
      // Absolute start of the first data entry, or 0 for none. With base 2048 and a record at
      // 10240, a data entry starting at 63 gives 10303, while a link of 20000 leads to 2048 +
      // 20000 = 22048.
      uint64_t describes = 0;
      const MbrEntry* link = nullptr;
      std::array<MbrEntry, 4> entries{};
      for (int slot = 0; slot < 4; slot++) entries[slot] = EntryAt(Sector, slot);
      for (const MbrEntry& entry : entries) {
        if (entry.Sectors == 0) continue;
        if (IsExtendedType(entry.Type)) {
          if (link == nullptr) link = &entry;
        } else if (describes == 0) {
          describes = current + entry.Start;
        }
      }
      Keep.Keep(TableSectorKind::ExtendedBootRecord, current, 1, describes);
      if (link == nullptr) break;
      const uint64_t next = base + link->Start;
      // Linux follows a link that leaves the extended partition too, so its
      // record is kept all the same.
      if (next < base || next >= end)
        Keep.Damage("the extended boot record at " + SectorText(current) +
                    " links to " + SectorText(next) + ", outside its extended partition");
      current = next;
    }
  }
}

// A GPT header as far as it can be trusted.
struct GptHeader {
  // Set once signature, size, CRC and own sector number all agree. Damage may still be filled
  // then, for an oversized entry array, so the two must be tested separately.
  bool Sound = false;
  uint64_t Alternate = 0;
  uint64_t EntryLba = 0;
  uint64_t EntrySectors = 0;
  std::string Damage;
};

// The size is checked before the CRC because it sets how many bytes the CRC covers, and the
// locations are taken only after the CRC matches. Sector is left altered.
GptHeader ReadGptHeader(uint64_t Lba, uint32_t SectorSize, uint64_t SectorCount,
                        const ReadTableSector& Read, std::vector<uint8_t>& Sector,
                        const char* Which) {
  GptHeader header;
  const std::string name = std::string("the ") + Which + " GPT header at " + SectorText(Lba);
  if (Lba >= SectorCount || !Read(Lba, Sector)) {
    header.Damage = name + " cannot be read";
    return header;
  }
  if (std::memcmp(Sector.data(), GptSignature, sizeof GptSignature) != 0) {
    header.Damage = name + " has no GPT signature";
    return header;
  }
  const uint32_t size = Le32(Sector.data() + 12);
  if (size < GptHeaderMinimum || size > SectorSize) {
    header.Damage = name + " states a size of " + std::to_string(size) + " bytes";
    return header;
  }
  const uint32_t stated = Le32(Sector.data() + 16);
  // The header's CRC is computed with its own field as zero, so the stated value is saved first.
  std::fill_n(Sector.begin() + 16, 4, 0);
  if (GptCrc32(std::span<const uint8_t>(Sector.data(), size)) != stated) {
    header.Damage = name + " fails its CRC";
    return header;
  }
  if (Le64(Sector.data() + 24) != Lba) {
    header.Damage = name + " names another sector as its own";
    return header;
  }
  header.Alternate = Le64(Sector.data() + 32);
  header.EntryLba = Le64(Sector.data() + 72);
  // 128 entries of 128 bytes make 16384 bytes: 32 sectors of 512, or 4 of 4096.
  const uint64_t bytes =
      static_cast<uint64_t>(Le32(Sector.data() + 80)) * Le32(Sector.data() + 84);
  // At most 2^64 - 1 bytes over a sector of at least 512: no overflow.
  header.EntrySectors = bytes / SectorSize + (bytes % SectorSize != 0 ? 1 : 0);
  if (bytes > MaxGptEntryBytes)
    header.Damage = name + " states an entry array of " + std::to_string(bytes) + " bytes";
  header.Sound = true;
  return header;
}

// Both headers and both entry arrays: where the sound headers say they lie,
// and where the other header or the usual layout puts them when one is
// damaged (the backup array just before the backup header, the primary
// array from sector 2).
void FindGptSectors(uint32_t SectorSize, uint64_t SectorCount, const ReadTableSector& Read,
                    std::vector<uint8_t>& Sector, Collector& Keep) {
  // Relies on FindTableSectors having turned away a disk of zero sectors.
  const uint64_t last = SectorCount - 1;
  Keep.Keep(TableSectorKind::MasterBootRecord, 0, 1);
  Keep.Keep(TableSectorKind::PrimaryGptHeader, 1, 1);
  // A disk of fewer than three sectors has no place for a backup header.
  if (last >= 2) Keep.Keep(TableSectorKind::BackupGptHeader, last, 1);
  const GptHeader primary = ReadGptHeader(1, SectorSize, SectorCount, Read, Sector, "primary");
  if (!primary.Damage.empty()) Keep.Damage(primary.Damage);
  if (primary.Sound) {
    Keep.Keep(TableSectorKind::PrimaryGptEntries, primary.EntryLba, primary.EntrySectors);
    // The last sector is the fallback when the primary header names sector 0 or 1, or one past the
    // end.
    uint64_t backupLba = last;
    if (primary.Alternate < 2 || primary.Alternate >= SectorCount)
      Keep.Damage("the primary GPT header puts the backup header at " +
                  SectorText(primary.Alternate) + ", outside the disk");
    else
      backupLba = primary.Alternate;
    // When the stated place is not the last sector, both are kept as backup header positions.
    if (backupLba != last) Keep.Keep(TableSectorKind::BackupGptHeader, backupLba, 1);
    const GptHeader backup = ReadGptHeader(backupLba, SectorSize, SectorCount, Read, Sector, "backup");
    if (!backup.Damage.empty()) Keep.Damage(backup.Damage);
    // A damaged backup borrows the primary's array size: with the header at 999 and 32 sectors of
    // entries, the array is taken as 967 to 998. The comparison keeps that subtraction from
    // wrapping.
    if (backup.Sound)
      Keep.Keep(TableSectorKind::BackupGptEntries, backup.EntryLba, backup.EntrySectors);
    else if (primary.EntrySectors <= backupLba)
      Keep.Keep(TableSectorKind::BackupGptEntries, backupLba - primary.EntrySectors,
                primary.EntrySectors);
    return;
  }
  if (last < 2) return;
  // With no usable primary, the backup is looked for only in the last sector.
  const GptHeader backup = ReadGptHeader(last, SectorSize, SectorCount, Read, Sector, "backup");
  if (!backup.Damage.empty()) Keep.Damage(backup.Damage);
  if (!backup.Sound) return;
  Keep.Keep(TableSectorKind::BackupGptEntries, backup.EntryLba, backup.EntrySectors);
  Keep.Keep(TableSectorKind::PrimaryGptEntries, 2, backup.EntrySectors);
}

// Built at compile time, one entry per byte value, for the bit-reflected CRC-32.
constexpr std::array<uint32_t, 256> CrcTable = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; bit++) value = value & 1 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
    table[i] = value;
  }
  return table;
}();

}  // namespace

// Inverting on entry and exit lets a checksum be continued: pass the result for the earlier bytes
// as Crc. An empty span returns Crc unchanged.
uint32_t GptCrc32(std::span<const uint8_t> Bytes, uint32_t Crc) {
  Crc = ~Crc;
  for (const uint8_t byte : Bytes) Crc = CrcTable[(Crc ^ byte) & 0xFF] ^ (Crc >> 8);
  return ~Crc;
}

TableSectors FindTableSectors(TableScheme Scheme, uint32_t SectorSize, uint64_t SectorCount,
                              const ReadTableSector& Read) {
  TableSectors out;
  Collector keep(SectorCount, out);
  if (SectorCount == 0) {
    keep.Damage("the disk is empty");
    return out;
  }
  // A power of two from 512 up guarantees that the fixed offsets used by both walks lie inside the
  // buffer. Otherwise sector 0 is still reported, but nothing is read.
  if (SectorSize < 512 || SectorSize > 65536 || (SectorSize & (SectorSize - 1)) != 0) {
    keep.Keep(TableSectorKind::MasterBootRecord, 0, 1);
    keep.Damage("a sector size of " + std::to_string(SectorSize) + " bytes");
    return out;
  }
  std::vector<uint8_t> sector(SectorSize);
  if (Scheme == TableScheme::Mbr)
    FindMbrSectors(SectorCount, Read, sector, keep, out);
  else
    FindGptSectors(SectorSize, SectorCount, Read, sector, keep);
  return out;
}

// The end is inclusive: First 2 with Count 32 reads "sectors 2 to 33".
std::string DescribeTableRange(const TableSectorRange& Range) {
  const char* what = "";
  switch (Range.Kind) {
    case TableSectorKind::MasterBootRecord: what = "master boot record"; break;
    case TableSectorKind::ExtendedBootRecord: what = "extended boot record"; break;
    case TableSectorKind::PrimaryGptHeader: what = "primary GPT header"; break;
    case TableSectorKind::PrimaryGptEntries: what = "primary GPT entries"; break;
    case TableSectorKind::BackupGptHeader: what = "backup GPT header"; break;
    case TableSectorKind::BackupGptEntries: what = "backup GPT entries"; break;
  }
  if (Range.Count <= 1) return std::string(what) + " at " + SectorText(Range.First);
  return std::string(what) + " at sectors " + std::to_string(Range.First) + " to " +
         std::to_string(Range.First + Range.Count - 1);
}
