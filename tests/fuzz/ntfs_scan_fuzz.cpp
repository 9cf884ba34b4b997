// The whole NTFS scan (boot sector, the MFT's own record and bitmap, every
// record in use with its update sequence, attributes, run lists and
// attribute lists, then the parent links) over a sparse in-memory volume
// (see fuzz_volume.h).
#include <cstddef>
#include <cstdint>

#include "engine/scanners/ntfs_scanner.h"
#include "tests/fuzz/fuzz_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Bytes, size_t Size) {
  const Fuzz::SparseImage image = Fuzz::ParseSparseImage(Bytes, Size);
  Fuzz::FuzzVolume volume(image);
  ScanNtfsVolume(&volume.Data);
  return 0;
}
