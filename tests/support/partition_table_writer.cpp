/*
 * Lays out MBR and GPT structures in a map of sectors keyed by number, which Read serves like a
 * disk and WriteInto copies to an image. Sector creates entries on demand, and Put, Mbr, Gpt and
 * SealGptHeader all write through it. A test usually calls Gpt or Mbr first and then alters bytes;
 * after a change to a GPT header, SealGptHeader has to run last, or the header's CRC no longer
 * matches.
 */
#include "tests/support/partition_table_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr size_t EntrySize = 128;

// A GUID's bytes as GPT stores them: the first three groups little-endian.
std::vector<uint8_t> GuidBytes(const std::string& Text) {
  // "C12A7328-F81F-11D2-..." becomes 28 73 2A C1, 1F F8, D2 11: the three reversals below turn the
  // first groups around, and the last eight bytes keep their written order. Text that is too short
  // leaves zeros at the end.
  std::string hex;
  for (const char c : Text)
    if (c != '-') hex += c;
  std::vector<uint8_t> bytes(16, 0);
  for (size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); i++)
    bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  std::reverse(bytes.begin(), bytes.begin() + 4);
  std::reverse(bytes.begin() + 4, bytes.begin() + 6);
  std::reverse(bytes.begin() + 6, bytes.begin() + 8);
  return bytes;
}

// Lowest byte first: 0x1234 in 2 bytes is stored as 34 12. Bits above the given width are dropped.
void PutLe(uint8_t* At, uint64_t Value, size_t Bytes) {
  for (size_t i = 0; i < Bytes; i++) At[i] = static_cast<uint8_t>(Value >> (8 * i));
}

}  // namespace

uint32_t TestCrc32(std::span<const uint8_t> Bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (const uint8_t byte : Bytes) {
    crc ^= byte;
    // 0u - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied only for a set bit, without a branch. The text "123456789" gives 0xCBF43926.
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

// The reference stays valid while other sectors are added, since a std::map does not move its
// elements; Gpt and SealGptHeader rely on that. Asking for a sector also makes it one that
// WriteInto writes.
std::vector<uint8_t>& TableWriter::Sector(uint64_t Lba) {
  std::vector<uint8_t>& sector = m_Sectors[Lba];
  sector.resize(m_SectorSize, 0);
  return sector;
}

// The caller keeps Offset + Bytes within the sector.
void TableWriter::Put(uint64_t Lba, size_t Offset, uint64_t Value, size_t Bytes) {
  PutLe(Sector(Lba).data() + Offset, Value, Bytes);
}

void TableWriter::Mbr(uint64_t Lba, const std::vector<MbrSlot>& Slots) {
  std::vector<uint8_t>& sector = Sector(Lba);
  // Clears just the four 16-byte entries, so stale slots vanish while boot code below byte 446
  // survives. Slots beyond the fourth are ignored.
  std::fill(sector.begin() + 446, sector.begin() + 510, 0);
  for (size_t slot = 0; slot < Slots.size() && slot < 4; slot++) {
    uint8_t* entry = sector.data() + 446 + 16 * slot;
    entry[4] = Slots[slot].Type;
    PutLe(entry + 8, Slots[slot].Start, 4);
    PutLe(entry + 12, Slots[slot].Sectors, 4);
  }
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

uint64_t TableWriter::GptEntrySectors(const GptTable& Table) const {
  // Rounds up to whole sectors: 128 entries take 16384 bytes, which is 32 sectors of 512 bytes or
  // 4 of 4096.
  return (uint64_t{Table.EntryCount} * EntrySize + m_SectorSize - 1) / m_SectorSize;
}

void TableWriter::SealGptHeader(uint64_t Lba) {
  std::vector<uint8_t>& sector = Sector(Lba);
  // The CRC covers its own field as zero, so the field is cleared before the sum is taken. The
  // length comes from the header's size field, capped so that a damaged size cannot read past the
  // sector.
  PutLe(sector.data() + 16, 0, 4);
  const uint32_t size = sector[12] | sector[13] << 8;
  PutLe(sector.data() + 16, TestCrc32(std::span<const uint8_t>(sector.data(), std::min<size_t>(size, m_SectorSize))), 4);
}

void TableWriter::Gpt(const GptTable& Table) {
  const uint64_t last = m_SectorCount - 1;
  const uint64_t arraySectors = GptEntrySectors(Table);
  Mbr(0, {{0xEE, 1, std::min<uint64_t>(last, 0xFFFFFFFF)}});
  std::vector<uint8_t> entries(arraySectors * m_SectorSize, 0);
  // Entry i gets a GUID ending in i as two hex digits, so entry 17 ends in 11. The name is
  // UTF-16LE: each ASCII character fills the low byte and the high one stays zero.
  for (size_t i = 0; i < Table.Partitions.size() && i < Table.EntryCount; i++) {
    uint8_t* entry = entries.data() + EntrySize * i;
    const std::vector<uint8_t> type = GuidBytes(Table.Partitions[i].Type);
    std::copy(type.begin(), type.end(), entry);
    // A unique GUID of its own for each entry.
    const std::vector<uint8_t> unique =
        GuidBytes("6b6f7276-616e-4500-8000-0000000000" + std::string(1, "0123456789abcdef"[i / 16]) +
                  std::string(1, "0123456789abcdef"[i % 16]));
    std::copy(unique.begin(), unique.end(), entry + 16);
    PutLe(entry + 32, Table.Partitions[i].First, 8);
    PutLe(entry + 40, Table.Partitions[i].Last, 8);
    const std::string name = "part" + std::to_string(i + 1);
    for (size_t c = 0; c < name.size(); c++) entry[56 + 2 * c] = static_cast<uint8_t>(name[c]);
  }
  // Covers exactly the entries, not the padding of the last sector: 5 entries are 640 bytes
  // although they occupy two 512-byte sectors.
  const uint32_t entriesCrc = TestCrc32(std::span<const uint8_t>(entries.data(), Table.EntryCount * EntrySize));
  // With 2048 sectors of 512 bytes and 128 entries, the backup header is at 2047, its array at
  // 2015 to 2046, and the default last usable sector is 2014.
  const uint64_t backupArray = last - arraySectors;
  for (const bool backup : {false, true}) {
    const uint64_t lba = backup ? last : 1;
    const uint64_t array = backup ? backupArray : 2;
    for (uint64_t i = 0; i < arraySectors; i++) {
      std::vector<uint8_t>& sector = Sector(array + i);
      std::copy_n(entries.begin() + static_cast<ptrdiff_t>(i * m_SectorSize), m_SectorSize,
                  sector.begin());
    }
    std::vector<uint8_t>& header = Sector(lba);
    std::fill(header.begin(), header.end(), 0);
    std::copy_n("EFI PART", 8, header.begin());
    PutLe(header.data() + 8, 0x00010000, 4);
    PutLe(header.data() + 12, 92, 4);
    PutLe(header.data() + 24, lba, 8);
    // Each header names the other's sector here, beside its own at byte 24, so the two differ and
    // need separate CRCs.
    PutLe(header.data() + 32, backup ? 1 : last, 8);
    PutLe(header.data() + 40, Table.FirstUsable != 0 ? Table.FirstUsable : 2 + arraySectors, 8);
    PutLe(header.data() + 48, Table.LastUsable != 0 ? Table.LastUsable : backupArray - 1, 8);
    const std::vector<uint8_t> disk = GuidBytes("4b4f5256-414e-4500-8000-00000000d15c");
    std::copy(disk.begin(), disk.end(), header.begin() + 56);
    PutLe(header.data() + 72, array, 8);
    PutLe(header.data() + 80, Table.EntryCount, 4);
    PutLe(header.data() + 84, EntrySize, 4);
    PutLe(header.data() + 88, entriesCrc, 4);
    // Must follow every field written above, the CRC of the entries included.
    SealGptHeader(lba);
  }
}

bool TableWriter::Read(uint64_t Lba, std::span<uint8_t> Buffer) const {
  // The buffer must be exactly one sector long; any other length fails like a sector past the end.
  if (Lba >= m_SectorCount || Buffer.size() != m_SectorSize) return false;
  const auto found = m_Sectors.find(Lba);
  if (found == m_Sectors.end())
    std::fill(Buffer.begin(), Buffer.end(), 0);
  else
    std::copy(found->second.begin(), found->second.end(), Buffer.begin());
  return true;
}

bool TableWriter::WriteInto(const std::string& Image) const {
  const int fd = open(Image.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = true;
  // After a failed or short write the remaining sectors are skipped. close still runs, and its own
  // failure counts too.
  for (const auto& [lba, bytes] : m_Sectors)
    written = written && pwrite(fd, bytes.data(), bytes.size(),
                                static_cast<off_t>(lba * m_SectorSize)) ==
                             static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && written;
}
