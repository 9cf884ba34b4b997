// The whole FAT scan (boot sector, first FAT, directories, long names,
// cluster chains) over a sparse in-memory volume (see fuzz_volume.h).
#include <cstddef>
#include <cstdint>

#include "engine/scanners/fat_scanner.h"
#include "tests/fuzz/fuzz_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Bytes, size_t Size) {
  const Fuzz::SparseImage image = Fuzz::ParseSparseImage(Bytes, Size);
  Fuzz::FuzzVolume volume(image, Fuzz::SectorBytes);
  ScanFatVolume(&volume.Data);
  return 0;
}
