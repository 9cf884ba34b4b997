// The soundness check an NTFS volume must pass before Korvane writes to it.
// A move rewrites run lists and $Bitmap through libntfs-3g, which trusts
// what it reads: a torn MFT record, a run outside the volume or a cluster
// that two attributes share would turn a move into lost data. The check only
// reads, through the library's read-only mount.
#pragma once

#include <string>

#include "platform/offline/ntfs/ntfs_lib.h"

namespace NtfsDisk {

// Walks the whole volume once: every record the MFT bitmap marks in use
// carries the FILE signature and a matching update sequence; every
// non-resident attribute of every base record (through its attribute list)
// decodes into runs inside the volume whose VCNs follow on; no cluster has
// two owners and $Bitmap marks every owned cluster in use. Answers "" when
// all holds, otherwise one sentence naming the first damaged record (number
// and name) and what is wrong. Clusters in use that nothing owns are leaked
// space, not damage. Throws std::bad_alloc when memory runs out.
std::string CheckVolume(ntfs_volume* Volume);

}  // namespace NtfsDisk
