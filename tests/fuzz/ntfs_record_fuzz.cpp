// MFT records fed straight to the record parser: the update sequence, the
// record header, every attribute, run lists, and attribute lists whose
// entries lead to extension records read back from the same bytes.
//
// Input: one byte choosing the record to parse, then the MFT itself, 1024
// bytes a record. The bytes are also the volume (4096-byte clusters, MFT at
// LCN 0), so an attribute list finds its extension records there. Record 0
// is parsed first, as the scan does, then the chosen one with the whole
// input as the MFT.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/scanners/ntfs_scanner.h"
#include "tests/fuzz/fuzz_volume.h"

namespace {

constexpr uint64_t RecordBytes = 1024;
constexpr uint64_t ClusterBytes = 4096;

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
  ParseFileRecord(&Volume.Data, record.data(), Geometry, InodeTable, Inode, InodeCount,
                  DataExtents, DataBytes, BitmapExtents, BitmapBytes, RecordBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Bytes, size_t Size) {
  if (Size < 1 + RecordBytes) return 0;
  const uint64_t records = (Size - 1) / RecordBytes;
  std::vector<uint8_t> mft(Bytes + 1, Bytes + 1 + records * RecordBytes);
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
  Parse(volume, mft, geometry, 0, nullptr, 0, dataExtents, dataBytes, bitmapExtents, bitmapBytes);

  const uint64_t inode = Bytes[0] % records;
  if (inode == 0) return 0;
  // The MFT is the whole volume, whatever record 0 says, so that extension
  // records are found among the input's.
  Fragment whole{0, clusters, nullptr};
  Fragment* mftExtents = &whole;
  uint64_t mftBytes = records * RecordBytes;
  std::unique_ptr<Item*[]> table(new Item*[records]());
  table[0] = volume.Data.ItemTree;
  Parse(volume, mft, geometry, inode, table.get(), records, mftExtents, mftBytes, bitmapExtents,
        bitmapBytes);
  return 0;
}
