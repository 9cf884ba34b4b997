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

// The clusters of the chain from First up to its end, or up to the first
// cluster it would visit a second time (then Loops is set). Broken when it
// ends at an entry that is neither an end mark nor a data cluster (free,
// bad, out of range). Brent's search for a cycle: no memory, and no more
// than about three passes over the clusters of the chain, however long the
// volume.
struct ChainSpan {
  uint64_t Clusters = 0;
  bool Loops = false;
  bool Broken = false;
};

ChainSpan MeasureChain(const FatGeometry& Geometry, uint64_t First) {
  auto inChain = [&](uint64_t cluster) {
    return IsDataCluster(Geometry, cluster) && !IsEndOfChain(Geometry, cluster);
  };
  ChainSpan span;
  if (!inChain(First)) {
    span.Broken = !IsEndOfChain(Geometry, First);
    return span;
  }
  // The hare steps through the chain; the tortoise waits at the clusters
  // 1, 2, 4, 8, ... steps in. Meeting it means the chain loops, with a
  // ring of Ring clusters.
  uint64_t tortoise = First, hare = FatEntry(Geometry, First);
  uint64_t index = 1;  // of the hare
  uint64_t power = 1, ring = 1;
  while (inChain(hare) && hare != tortoise) {
    if (power == ring) {
      tortoise = hare;
      power *= 2;
      ring = 0;
    }
    hare = FatEntry(Geometry, hare);
    ring++;
    index++;
  }
  if (!inChain(hare)) {
    span.Clusters = index;
    span.Broken = !IsEndOfChain(Geometry, hare);
    return span;
  }
  // The ring starts Lead clusters in: walk one pointer Ring clusters ahead
  // and both on until they meet.
  uint64_t lead = 0;
  tortoise = hare = First;
  for (uint64_t i = 0; i < ring; i++) hare = FatEntry(Geometry, hare);
  while (tortoise != hare) {
    tortoise = FatEntry(Geometry, tortoise);
    hare = FatEntry(Geometry, hare);
    lead++;
  }
  span.Clusters = lead + ring;
  span.Loops = true;
  return span;
}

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

// Reads Count clusters of the chain from FirstCluster on into Buffer, a run
// of adjacent clusters at a time.
bool ReadChainRuns(const FatGeometry& Geometry, EngineContext* Data, uint64_t FirstCluster,
                   uint64_t Count, uint8_t* Buffer) {
  uint64_t clusterBytes = Geometry.SectorsPerCluster * Geometry.BytesPerSector;
  uint64_t cluster = FirstCluster;
  for (uint64_t done = 0; done < Count;) {
    uint64_t last = cluster;
    uint64_t next = FatEntry(Geometry, last);
    while (done + (last - cluster + 1) < Count && next == last + 1)
      next = FatEntry(Geometry, ++last);
    uint64_t run = last - cluster + 1;
    uint64_t bytes = run * clusterBytes;
    uint64_t offset = ((cluster - FirstDataCluster) * Geometry.SectorsPerCluster +
                       Geometry.FirstDataSector) * Geometry.BytesPerSector;
    Report(Data, FatLevel::Trace, nullptr,
           L"Reading directory fragment, %I64u bytes at offset=%I64u.", bytes, offset);
    uint32_t error =
        ReadVolumeBytes(Data, offset, std::span<uint8_t>(Buffer + done * clusterBytes, bytes));
    if (error != WinError::Success) {
      std::wstring text = ErrorString(Data, error);
      Report(Data, FatLevel::Warning, nullptr, FatText::ReadError, text);
      return false;
    }
    done += run;
    cluster = next;
  }
  return true;
}

// How many clusters of the directory chain from FirstCluster (Clusters
// long) no directory read before holds, counted from the start; the
// clusters counted are recorded as read. Reported when it stops short.
uint64_t ClaimDirectoryClusters(FatGeometry& Geometry, EngineContext* Data, uint64_t FirstCluster,
                                uint64_t Clusters) {
  uint64_t cluster = FirstCluster;
  for (uint64_t claimed = 0; claimed < Clusters; ++claimed) {
    if (!Geometry.DirectoriesRead.insert(cluster).second) {
      if (claimed == 0)
        Report(Data, FatLevel::Warning, nullptr,
               L"Directory at cluster %I64u was read before, not read again.", cluster);
      else
        Report(Data, FatLevel::Warning, nullptr,
               L"Directory cluster %I64u belongs to a directory read before, the rest of the "
               L"directory at cluster %I64u is not read.",
               cluster, FirstCluster);
      return claimed;
    }
    cluster = FatEntry(Geometry, cluster);
  }
  return Clusters;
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
  ChainSpan span = MeasureChain(Geometry, FirstCluster);
  if (span.Loops) Report(Data, FatLevel::Warning, nullptr, FatText::InfiniteLoop);
  uint64_t cluster = FirstCluster;
  uint64_t runFirst = 0;  // 0: no run open yet (data clusters start at 2)
  uint64_t previous = 0;
  uint64_t vcnEnd = 0;
  Fragment* tail = nullptr;
  for (uint64_t step = 0; step < span.Clusters; ++step) {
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
  if (runFirst != 0 && !CloseRun(Target, tail, runFirst, previous, vcnEnd))
    Report(Data, FatLevel::Warning, nullptr, FatText::NoMemory);
}

std::unique_ptr<uint8_t[]> ReadDirectoryChain(FatGeometry& Geometry, EngineContext* Data,
                                              uint64_t FirstCluster, uint64_t& OutLength) {
  OutLength = 0;
  if (FirstCluster == 0) return nullptr;
  ChainSpan span = MeasureChain(Geometry, FirstCluster);
  if (span.Loops) {
    Report(Data, FatLevel::Warning, nullptr, FatText::InfiniteLoop);
    return nullptr;
  }
  if (span.Broken) return nullptr;
  uint64_t clusterBytes = Geometry.SectorsPerCluster * Geometry.BytesPerSector;
  if (span.Clusters * clusterBytes > UINT32_MAX) {
    Report(Data, FatLevel::Warning, nullptr, L"Directory is too big, %I64u bytes",
           span.Clusters * clusterBytes);
    return nullptr;
  }
  uint64_t clusters = ClaimDirectoryClusters(Geometry, Data, FirstCluster, span.Clusters);
  if (clusters == 0) return nullptr;
  uint64_t size = clusters * clusterBytes;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (buffer == nullptr) {
    Report(Data, FatLevel::Warning, nullptr, FatText::NoMemory);
    return nullptr;
  }
  if (!ReadChainRuns(Geometry, Data, FirstCluster, clusters, buffer.get())) return nullptr;
  OutLength = size;
  return buffer;
}
