// The plan of one move request of FatVolume: what is copied where, and
// which pointers switch over to the new clusters.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/offline/fat/fat_volume.h"

struct FatVolume::MovePlan {
  FatNode Node;                 // looked up again when the request came in
  std::vector<uint32_t> Chain;  // the node's clusters before the move
  uint64_t Vcn = 0;             // first moved VCN
  uint64_t Count = 0;           // moved clusters
  uint32_t Destination = 0;     // first destination cluster; the rest follow it
  uint32_t Successor = 0;       // FAT value of the last moved cluster: next cluster or end
  // A directory whose first cluster moves: the "." entry of the copy (byte
  // offset within the first cluster, or none) and the ".." entries of its
  // subdirectories (volume byte offsets) get the new first cluster.
  static constexpr size_t NoDotEntry = ~size_t{0};
  size_t DotOffset = NoDotEntry;
  std::vector<uint64_t> DotDotOffsets;

  uint32_t Source(uint64_t Index) const { return Chain[Vcn + Index]; }
};
