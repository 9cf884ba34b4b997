// The soundness check an NTFS volume must pass before Korvane writes to it,
// run when the volume is opened so that damage is told from the start. A
// move rewrites run lists and $Bitmap through libntfs-3g, which trusts what
// it reads: a torn MFT record, a run outside the volume or a cluster that two
// attributes share would turn a move into lost data. The check only reads,
// through the library's read-only mount.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/offline/ntfs/ntfs_lib.h"

namespace NtfsDisk {

// What the check found.
struct VolumeCheck {
  std::string Damage;           // one sentence; "" when the volume is sound
  uint64_t LeakedClusters = 0;  // marked in use by $Bitmap, owned by no attribute
};

// Walks the whole volume once: the MFT fits the volume; every record the MFT
// bitmap marks in use carries the FILE signature and a matching update
// sequence; every non-resident attribute of every base record (through its
// attribute list) decodes into runs inside the volume whose VCNs follow on;
// no cluster has two owners and $Bitmap marks every owned cluster in use.
// Damage is "" when all holds, otherwise one sentence naming the first
// damaged record (number and name) and what is wrong. Clusters in use that
// nothing owns (what a move cut short leaves) are leaked space, not damage:
// they are counted, on a sound volume only. Every walk is bounded by the
// volume's size. Throws std::bad_alloc when memory runs out.
//
// A base record without an attribute list, the common case, is walked in
// the buffer the MFT was read into, once the library's own check of the
// record passes and every length in it is found inside the record; the
// library opens the other records, so that what it refuses is told in its
// words.
VolumeCheck CheckVolume(ntfs_volume* Volume);

// The same check with every base record opened and every run list decoded
// by the library: slower, and the reference whose findings CheckVolume
// gives word for word (the tests and the fuzz target compare the two).
VolumeCheck CheckVolumeThroughLibrary(ntfs_volume* Volume);

// Decodes the run list of a non-resident attribute (Attribute: its bytes,
// header to end) into Runs as ntfs_mapping_pairs_decompress does, the end
// element included, without allocating; answers the elements used. 0 when
// the list is not plain, for the library to decide: one the library
// refuses, a number wider than 8 bytes, a sum that would overflow, a pair
// reaching the attribute's last byte, or more elements than Runs holds.
size_t DecodePlainRunList(std::span<const uint8_t> Attribute, uint32_t ClusterSizeBits,
                          std::span<runlist_element> Runs);

}  // namespace NtfsDisk
