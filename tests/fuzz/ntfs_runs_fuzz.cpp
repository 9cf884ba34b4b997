// Run lists: decoded into a stream's fragments, and read from the volume
// as a non-resident value (an attribute list, the MFT's bitmap) is.
//
// Input: 4 bytes with the length to read (little-endian, taken modulo
// 1 MiB), 8 bytes with the starting VCN, then the run list. The volume is
// the input itself padded to 64 KiB, with 512-byte clusters.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/little_endian.h"
#include "engine/scanners/ntfs_scanner.h"
#include "tests/fuzz/fuzz_volume.h"

namespace {

constexpr size_t HeaderBytes = 12;
constexpr uint64_t VolumeBytes = 64 * 1024;
constexpr uint64_t WantedModulo = 1024 * 1024;

void ReleaseStreams(InodeInfo& Info) {
  while (Info.Streams != nullptr) {
    NtfsStream* next = Info.Streams->Next;
    for (Fragment* fragment = Info.Streams->Fragments; fragment != nullptr;) {
      Fragment* after = fragment->Next;
      free(fragment);
      fragment = after;
    }
    free(Info.Streams->StreamName);
    free(Info.Streams);
    Info.Streams = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Bytes, size_t Size) {
  if (Size < HeaderBytes) return 0;
  const uint64_t wanted = LoadLe32(Bytes) % WantedModulo;
  const uint64_t startingVcn = LoadLe64(Bytes + 4);
  const uint8_t* runList = Bytes + HeaderBytes;
  const uint64_t runListLength = Size - HeaderBytes;

  std::vector<uint8_t> raw(Bytes, Bytes + Size);
  if (raw.size() < VolumeBytes) raw.resize(VolumeBytes);
  NtfsGeometry geometry;
  geometry.BytesPerSector = 512;
  geometry.SectorsPerCluster = 1;
  geometry.TotalSectors = raw.size() / 512;
  geometry.BytesPerMftRecord = 1024;
  Fuzz::FuzzVolume volume(std::move(raw), 512);

  InodeInfo info;
  // Twice into the same stream, the second list continuing the first.
  if (AddRunList(nullptr, &volume.Data, info, 0x80, runList, runListLength, 0, wanted) != 0)
    AddRunList(nullptr, &volume.Data, info, 0x80, runList, runListLength, startingVcn, wanted);
  AddRunList(L"named", &volume.Data, info, 0x80, runList, runListLength, startingVcn, wanted);
  ReleaseStreams(info);
  ReadRunListData(&volume.Data, geometry, runList, runListLength, wanted);
  return 0;
}
