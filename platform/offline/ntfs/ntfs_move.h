// FSCTL_MOVE_FILE on an NTFS volume mounted read-write.
#pragma once

#include <cstdint>

#include "platform/linux/sector_io.h"
#include "platform/offline/ntfs/ntfs_lib.h"
#include "platform/offline/ntfs/ntfs_volume.h"

namespace NtfsDisk {

// Moves the clusters of the item's attribute from StartingVcn on, ClusterCount
// of them, so that the cluster at VCN v lies at StartingLcn + (v - StartingVcn);
// holes (sparse and compressed runs) stay holes. Crash-safe: the destination
// is allocated, written, flushed and compared with the source before the
// runlist switches; the source is freed only after the new runlist is on
// disk. Killed at any instant, the file reads back the same; at worst
// clusters stay allocated.
// AccessDenied for metadata files (records below 24); InvalidParameter for a
// resident attribute, a range outside the allocated clusters or a
// destination that is not entirely free (nothing is changed then);
// NotSupported for an encrypted attribute, and when an MFT record of the
// attribute has no room for its new mapping pairs (every record keeps the
// VCNs it maps, so that each can be written on its own).
// ReleaseOnly tells whether the move ended with the release of its source as
// the only write not yet flushed (a move that changed clusters and succeeded).
uint32_t MoveClusters(ntfs_volume* Volume, SectorIo& Io, const NtfsItem& Item, uint64_t StartingVcn,
                      uint64_t StartingLcn, uint32_t ClusterCount, bool& ReleaseOnly);

}  // namespace NtfsDisk
