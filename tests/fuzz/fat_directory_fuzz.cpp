// FAT directories and cluster chains without a boot sector to get past:
// short and long names, attributes, times, subdirectories read through
// their chains, and the chains of files.
//
// Input: one byte choosing the FAT type (12, 16 or 32), 1024 bytes of FAT,
// then the root directory's entries. The whole input is also the volume,
// with 512-byte clusters and cluster 2 at its start, so that the chains of
// subdirectories lead back into the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/scanners/fat_scanner.h"
#include "tests/fuzz/fuzz_volume.h"

namespace {

constexpr size_t FatBytes = 1024;
constexpr size_t HeaderBytes = 1 + FatBytes;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Bytes, size_t Size) {
  if (Size < HeaderBytes) return 0;
  std::vector<uint8_t> raw(Bytes, Bytes + Size);
  raw.resize((raw.size() + Fuzz::SectorBytes - 1) / Fuzz::SectorBytes * Fuzz::SectorBytes);

  FatGeometry geometry;
  constexpr int32_t types[] = {12, 16, 32};
  geometry.FatBits = types[Bytes[0] % 3];
  geometry.BytesPerSector = Fuzz::SectorBytes;
  geometry.SectorsPerCluster = 1;
  geometry.TotalSectors = raw.size() / Fuzz::SectorBytes;
  geometry.FirstDataSector = 0;
  geometry.DataSec = geometry.TotalSectors;
  geometry.CountofClusters = geometry.TotalSectors;
  geometry.FATSz = FatBytes / Fuzz::SectorBytes;
  geometry.Fat = std::make_unique<uint8_t[]>(FatBytes);
  std::memcpy(geometry.Fat.get(), Bytes + 1, FatBytes);
  geometry.FatBytes = FatBytes;

  Fuzz::FuzzVolume volume(std::move(raw), Fuzz::SectorBytes);
  ScanFatDirectory(&volume.Data, geometry, Bytes + HeaderBytes, Size - HeaderBytes, nullptr);
  return 0;
}
