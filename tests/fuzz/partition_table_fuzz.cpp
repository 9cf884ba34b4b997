// The reader of a partition table's own sectors on any bytes: MBR chains and
// GPT headers of every shape. It must never read outside the disk, never
// read more than its bound of sectors, and keep only ranges that lie on the
// disk, sector 0 always among them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "platform/linux/partition_table.h"

namespace {

void Check(bool Condition) {
  if (!Condition) std::abort();
}

uint64_t Le(const uint8_t* Bytes, size_t Count) {
  uint64_t value = 0;
  for (size_t i = 0; i < Count; i++) value |= static_cast<uint64_t>(Bytes[i]) << (8 * i);
  return value;
}

}  // namespace

// Input: a flags byte (bit 0: GPT, bit 1: 4096-byte sectors), the disk's
// size in sectors (8 bytes, held to 2^40), then sectors as a sparse image:
// a 4-byte sector number and 512 bytes each (the first 512 bytes of a
// 4096-byte sector; the rest is zero). Sectors not given read as zero.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Bytes, size_t Size) {
  if (Size < 9) return 0;
  const bool gpt = (Bytes[0] & 1) != 0;
  const uint32_t sectorSize = (Bytes[0] & 2) != 0 ? 4096 : 512;
  const uint64_t count = Le(Bytes + 1, 8) & ((uint64_t{1} << 40) - 1);
  std::map<uint64_t, std::vector<uint8_t>> sectors;
  for (size_t at = 9; at + 4 + 512 <= Size; at += 4 + 512) {
    std::vector<uint8_t>& sector = sectors[Le(Bytes + at, 4)];
    sector.assign(sectorSize, 0);
    std::memcpy(sector.data(), Bytes + at + 4, 512);
  }
  size_t reads = 0;
  const TableSectors found = FindTableSectors(
      gpt ? TableScheme::Gpt : TableScheme::Mbr, sectorSize, count,
      [&](uint64_t Lba, std::span<uint8_t> Buffer) {
        Check(Lba < count && Buffer.size() == sectorSize);
        reads++;
        const auto sector = sectors.find(Lba);
        if (sector == sectors.end())
          std::memset(Buffer.data(), 0, Buffer.size());
        else
          std::memcpy(Buffer.data(), sector->second.data(), Buffer.size());
        return true;
      });
  Check(reads <= MaxExtendedBootRecords + 1);
  Check(count == 0 || (!found.Ranges.empty() && found.Ranges[0].First == 0));
  for (const TableSectorRange& range : found.Ranges) {
    Check(range.Count >= 1 && range.First < count && range.Count <= count - range.First);
    Check(!DescribeTableRange(range).empty());
  }
  Check(!found.ChainCut || !found.Damage.empty());
  return 0;
}
