// Cluster chains of a FAT volume: reading FAT entries, turning a chain into
// an item's fragment list, and reading a directory's chain into memory.
#include <cstdlib>
#include <new>

#include "engine/engine_internal.h"
#include "engine/scanners/fat_internal.h"
#include "engine/scanners/fat_scanner.h"
#include "platform/platform.h"

using namespace FatLayout;

namespace {

bool IsEndOfChain(const FatGeometry& Geometry, uint64_t Cluster) {
  switch (Geometry.FatBits) {
    case 12: return Cluster >= Fat12EndOfChain;
    case 16: return Cluster >= Fat16EndOfChain;
    default: return Cluster >= Fat32EndOfChain;
  }
}

bool IsDataCluster(const FatGeometry& Geometry, uint64_t Cluster) {
  return Cluster >= FirstDataCluster && Cluster <= Geometry.CountofClusters + 1;
}

// A chain that takes more steps than this visits some cluster twice.
uint64_t ChainStepLimit(const FatGeometry& Geometry) { return Geometry.CountofClusters + 1; }

// Appends the run of clusters First to Last as one fragment; VcnEnd counts
// the clusters of all runs closed so far and is advanced past this one.
bool CloseRun(Item* Target, Fragment*& Tail, uint64_t First, uint64_t Last, uint64_t& VcnEnd) {
  auto* fragment = static_cast<Fragment*>(calloc(1, sizeof(Fragment)));
  if (fragment == nullptr) return false;
  VcnEnd += Last - First + 1;
  fragment->Lcn = First - FirstDataCluster;
  fragment->NextVcn = VcnEnd;
  (Tail == nullptr ? Target->Fragments : Tail->Next) = fragment;
  Tail = fragment;
  return true;
}

// Bytes of the chain that starts at FirstCluster; false (reported where the
// cause is worth a message) when it is broken, looping or too big.
bool ChainSize(const FatGeometry& Geometry, EngineContext* Data, uint64_t FirstCluster,
               uint64_t& Size) {
  uint64_t clusterBytes = Geometry.SectorsPerCluster * Geometry.BytesPerSector;
  uint64_t limit = ChainStepLimit(Geometry);
  uint64_t cluster = FirstCluster;
  uint64_t step = 0;
  Size = 0;
  for (; step < limit && !IsEndOfChain(Geometry, cluster); ++step) {
    if (!IsDataCluster(Geometry, cluster)) return false;
    Size += clusterBytes;
    cluster = FatEntry(Geometry, cluster);
  }
  if (step == limit) {
    Report(Data, FatLevel::Warning, nullptr, FatText::InfiniteLoop);
    return false;
  }
  if (Size > UINT32_MAX) {
    Report(Data, FatLevel::Warning, nullptr, L"Directory is too big, %I64u bytes", Size);
    return false;
  }
  return true;
}

// Reads the chain run by run into Buffer (Size bytes, the chain's size).
bool ReadChainRuns(const FatGeometry& Geometry, EngineContext* Data, uint64_t FirstCluster,
                   uint8_t* Buffer, uint64_t Size) {
  uint64_t clusterBytes = Geometry.SectorsPerCluster * Geometry.BytesPerSector;
  uint64_t filled = 0;
  uint64_t cluster = FirstCluster;
  while (filled < Size && IsDataCluster(Geometry, cluster)) {
    uint64_t last = cluster;
    uint64_t next = FatEntry(Geometry, last);
    while (next == last + 1 && !IsEndOfChain(Geometry, next)) next = FatEntry(Geometry, ++last);
    uint64_t bytes = (last - cluster + 1) * clusterBytes;
    // The chain was measured by the first pass; this only guards the buffer.
    if (bytes > Size - filled) return false;
    uint64_t offset = ((cluster - FirstDataCluster) * Geometry.SectorsPerCluster +
                       Geometry.FirstDataSector) * Geometry.BytesPerSector;
    Report(Data, FatLevel::Trace, nullptr,
           L"Reading directory fragment, %I64u bytes at offset=%I64u.", bytes, offset);
    uint32_t error = ReadVolumeBytes(Data, offset, std::span<uint8_t>(Buffer + filled, bytes));
    if (error != WinError::Success) {
      std::wstring text = ErrorString(Data, error);
      Report(Data, FatLevel::Warning, nullptr, FatText::ReadError, text);
      return false;
    }
    filled += bytes;
    cluster = next;
  }
  return filled == Size;
}

}  // namespace

uint64_t FatEntry(const FatGeometry& Geometry, uint64_t Cluster) {
  const uint8_t* fat = Geometry.Fat.get();
  if (fat == nullptr) return 0;
  if (Geometry.FatBits == 12) {
    uint64_t offset = Cluster + Cluster / 2;
    if (offset + 2 > Geometry.FatBytes) return 0;
    uint32_t word = LoadLe16(fat + offset);
    return (Cluster % 2 == 1 ? word >> Fat12OddShift : word) & Fat12EntryMask;
  }
  if (Geometry.FatBits == 16) {
    uint64_t offset = Cluster * 2;
    return offset + 2 > Geometry.FatBytes ? 0 : LoadLe16(fat + offset);
  }
  uint64_t offset = Cluster * 4;
  return offset + 4 > Geometry.FatBytes ? 0 : LoadLe32(fat + offset) & Fat32EntryMask;
}

void ChainToFragments(EngineContext* Data, const FatGeometry& Geometry, Item* Target,
                      uint64_t FirstCluster) {
  if (Target == nullptr) return;
  Target->Clusters = 0;
  FreeFragments(Target);
  if (FirstCluster == 0) return;
  uint64_t limit = ChainStepLimit(Geometry);
  uint64_t cluster = FirstCluster;
  uint64_t runFirst = 0;  // 0: no run open yet (data clusters start at 2)
  uint64_t previous = 0;
  uint64_t vcnEnd = 0;
  Fragment* tail = nullptr;
  uint64_t step = 0;
  for (; step < limit; ++step) {
    if (IsEndOfChain(Geometry, cluster) || !IsDataCluster(Geometry, cluster)) break;
    Target->Clusters++;
    if (runFirst == 0) {
      runFirst = cluster;
    } else if (cluster != previous + 1) {
      if (!CloseRun(Target, tail, runFirst, previous, vcnEnd)) {
        Report(Data, FatLevel::Warning, nullptr, FatText::NoMemory);
        return;
      }
      runFirst = cluster;
    }
    previous = cluster;
    cluster = FatEntry(Geometry, cluster);
  }
  if (step == limit) {
    Report(Data, FatLevel::Warning, nullptr, FatText::InfiniteLoop);
    return;
  }
  if (runFirst != 0 && !CloseRun(Target, tail, runFirst, previous, vcnEnd))
    Report(Data, FatLevel::Warning, nullptr, FatText::NoMemory);
}

std::unique_ptr<uint8_t[]> ReadClusterChain(const FatGeometry& Geometry, EngineContext* Data,
                                            uint64_t FirstCluster, uint64_t& OutLength) {
  OutLength = 0;
  if (FirstCluster == 0) return nullptr;
  uint64_t size = 0;
  if (!ChainSize(Geometry, Data, FirstCluster, size)) return nullptr;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (buffer == nullptr) {
    Report(Data, FatLevel::Warning, nullptr, FatText::NoMemory);
    return nullptr;
  }
  if (!ReadChainRuns(Geometry, Data, FirstCluster, buffer.get(), size)) return nullptr;
  OutLength = size;
  return buffer;
}
