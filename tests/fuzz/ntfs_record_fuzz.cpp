// MFT records fed straight to the record parser: the update sequence, the
// record header, every attribute, run lists, and attribute lists whose
// entries lead to extension records read back from the volume.
//
// Input: one byte choosing the record to parse among those given, then
// records of a 2-byte record number (little-endian) followed by the
// record's 1024 bytes; a short last record is padded with zeros. The volume
// holds the MFT alone, from LCN 0 on (4096-byte clusters), with the records
// given at their numbers and zeros elsewhere. Record 0, when given, is
// parsed first, as the scan does; then the chosen one, with the whole
// volume as the MFT.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/little_endian.h"
#include "engine/scanners/ntfs_scanner.h"
#include "tests/fuzz/fuzz_volume.h"

namespace {

constexpr uint64_t RecordBytes = 1024;
constexpr uint64_t ClusterBytes = 4096;
constexpr size_t NumberBytes = 2;
// Record numbers beyond this wrap around: the volume stays small.
constexpr uint64_t MaxRecords = 256;

NtfsGeometry Geometry(uint64_t VolumeBytes) {
  NtfsGeometry geometry;
  geometry.BytesPerSector = 512;
  geometry.SectorsPerCluster = ClusterBytes / 512;
  geometry.TotalSectors = VolumeBytes / 512;
  geometry.MftStartLcn = 0;
  geometry.Mft2StartLcn = 1;
  geometry.BytesPerMftRecord = RecordBytes;
  geometry.ClustersPerIndexRecord = 1;
  return geometry;
}

// Repairs a copy of record Inode and parses it.
void Parse(Fuzz::FuzzVolume& Volume, const std::vector<uint8_t>& Mft, const NtfsGeometry& Geometry,
           uint64_t Inode, Item** InodeTable, uint64_t InodeCount, Fragment*& DataExtents,
           uint64_t& DataBytes, Fragment*& BitmapExtents, uint64_t& BitmapBytes) {
  std::vector<uint8_t> record(Mft.begin() + Inode * RecordBytes,
                              Mft.begin() + (Inode + 1) * RecordBytes);
  // A record that fails the check is parsed all the same: whatever bytes
  // the repair leaves, the parser must take them.
  ApplyUpdateSequence(Geometry, &Volume.Data, record.data(), RecordBytes);
  ParseFileRecord(&Volume.Data, record.data(), Geometry, InodeTable, Inode, InodeCount, DataExtents,
                  DataBytes, BitmapExtents, BitmapBytes, RecordBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Bytes, size_t Size) {
  if (Size < 1 + NumberBytes) return 0;
  std::vector<uint64_t> numbers;
  std::vector<uint8_t> mft;
  for (size_t at = 1; at < Size; at += NumberBytes + RecordBytes) {
    uint8_t given[NumberBytes + RecordBytes] = {};
    std::memcpy(given, Bytes + at, std::min(Size - at, sizeof given));
    const uint64_t inode = LoadLe16(given) % MaxRecords;
    if (mft.size() < (inode + 1) * RecordBytes) mft.resize((inode + 1) * RecordBytes);
    std::memcpy(mft.data() + inode * RecordBytes, given + NumberBytes, RecordBytes);
    numbers.push_back(inode);
  }
  const uint64_t records = mft.size() / RecordBytes;
  std::vector<uint8_t> raw(mft);
  raw.resize((raw.size() + ClusterBytes - 1) / ClusterBytes * ClusterBytes);
  const NtfsGeometry geometry = Geometry(raw.size());
  const uint64_t clusters = raw.size() / ClusterBytes;
  Fuzz::FuzzVolume volume(std::move(raw));

  // Record 0 describes the MFT; its extents belong to the items it makes.
  Fragment* dataExtents = nullptr;
  Fragment* bitmapExtents = nullptr;
  uint64_t dataBytes = 0;
  uint64_t bitmapBytes = 0;
  if (std::find(numbers.begin(), numbers.end(), 0) != numbers.end())
    Parse(volume, mft, geometry, 0, nullptr, 0, dataExtents, dataBytes, bitmapExtents, bitmapBytes);

  const uint64_t inode = numbers[Bytes[0] % numbers.size()];
  if (inode == 0) return 0;
  // The MFT is the whole volume, whatever record 0 says, so that extension
  // records are found among the ones given.
  Fragment whole{0, clusters, nullptr};
  Fragment* mftExtents = &whole;
  uint64_t mftBytes = records * RecordBytes;
  std::unique_ptr<Item*[]> table(new Item*[records]());
  table[0] = volume.Data.ItemTree;
  Parse(volume, mft, geometry, inode, table.get(), records, mftExtents, mftBytes, bitmapExtents,
        bitmapBytes);
  return 0;
}
