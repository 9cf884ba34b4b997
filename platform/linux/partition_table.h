// Where a partition table keeps its own sectors: the master boot record and
// the chain of extended boot records of an MBR disk, the protective MBR and
// both GPT headers with their entry arrays of a GPT disk. libblkid reports
// the partitions but not these places; no partition write may touch them.
// The reader goes through a callback that reads one sector, checks every
// field it follows against the disk and never reads more than a bounded
// number of sectors, whatever the bytes hold.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

enum class TableScheme { Mbr, Gpt };

enum class TableSectorKind {
  MasterBootRecord,    // sector 0: the MBR, or a GPT disk's protective MBR
  ExtendedBootRecord,  // one link of an extended partition's chain
  PrimaryGptHeader,
  PrimaryGptEntries,
  BackupGptHeader,
  BackupGptEntries,
};

// A run of the table's sectors, in sectors of the disk, inside the disk.
struct TableSectorRange {
  TableSectorKind Kind = TableSectorKind::MasterBootRecord;
  uint64_t First = 0;
  uint64_t Count = 0;
  // For an extended boot record: the first sector of the logical partition
  // it describes; 0 when it describes none.
  uint64_t Describes = 0;
};

struct TableSectors {
  std::vector<TableSectorRange> Ranges;
  // What is wrong with the table, for a message: "" when it reads whole.
  std::string Damage;
  // An extended partition's chain was not followed to its end (it is
  // longer than MaxExtendedBootRecords, or a record could not be read):
  // records of it may lie anywhere, so no logical partition is safe to write.
  bool ChainCut = false;
};

// The most extended boot records followed over all chains of a disk; Linux
// lists no more than 256 partitions of a disk.
constexpr size_t MaxExtendedBootRecords = 256;
// The largest GPT entry array a sound header states (the usual one is 128
// entries of 128 bytes, 16 KiB); a larger one marks the header damaged, and
// its place is still kept, as far as it lies on the disk.
constexpr uint64_t MaxGptEntryBytes = 1024 * 1024;

// Reads sector Lba (Buffer holds one sector); false when it cannot.
using ReadTableSector = std::function<bool(uint64_t Lba, std::span<uint8_t> Buffer)>;

// The table's sectors of a disk of SectorCount sectors of SectorSize bytes
// (512 to 65536, a power of two; anything else answers sector 0 alone,
// marked damaged) whose table libblkid found to be Scheme. Every range lies
// inside the disk. Damaged parts are kept as far as they were read: an
// extended boot record that points back into its own chain or outside the
// disk ends that chain; a GPT header with a bad signature, size, place or
// CRC is not followed, and the places where the other header says it lies
// are kept instead; the last sector is always kept on GPT, where Linux
// looks for the backup header.
TableSectors FindTableSectors(TableScheme Scheme, uint32_t SectorSize, uint64_t SectorCount,
                              const ReadTableSector& Read);

// The range for a sentence: "master boot record at sector 0", "backup GPT
// entries at sectors 20447 to 20478", "extended boot record at sector 4096".
std::string DescribeTableRange(const TableSectorRange& Range);

// CRC-32 as GPT uses it (IEEE 802.3, reflected, initial and final value
// 0xFFFFFFFF); Crc carries an earlier part's result.
uint32_t GptCrc32(std::span<const uint8_t> Bytes, uint32_t Crc = 0);
