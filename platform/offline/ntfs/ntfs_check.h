// The soundness check an NTFS volume must pass before Korvane writes to it,
// run when the volume is opened so that damage is told from the start. A
// move rewrites run lists and $Bitmap through libntfs-3g, which trusts what
// it reads: a torn MFT record, a run outside the volume or a cluster that two
// attributes share would turn a move into lost data. The check only reads,
// through the library's read-only mount.
#pragma once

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
VolumeCheck CheckVolume(ntfs_volume* Volume);

}  // namespace NtfsDisk
