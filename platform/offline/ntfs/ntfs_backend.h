// The volume backend of the Linux platform for NTFS volumes in image files
// and unmounted block devices: every volume control is answered through
// libntfs-3g on the raw bytes by NtfsVolume.
//
// All handles of one source share one NtfsVolume, kept open while any handle
// is. An item handle holds the MFT reference and attribute it names, so it
// stays valid across moves and the volume's remount for writing. A source
// that cannot be opened for writing, and a volume that must not be written
// (hibernated, marked dirty, unclean journal, or found damaged by the check
// when it is opened), are served read-only: GetVolumeInformation then
// reports FileReadOnlyVolume, MoveFile answers WriteProtect and Status says
// why. Status's remarks tell clusters left in use by an interrupted move.
#pragma once

#include "platform/offline/offline_backend.h"

// What is NTFS about the backend (ntfs_backend.cpp).
struct NtfsTraits;
extern template class OfflineBackend<NtfsTraits>;

// Serves image files and block devices whose file system is "ntfs", or not
// known yet and sector 0 carries the NTFS OEM id. OpenFile takes components
// below the root, the last one possibly a stream path such as
// "notes.txt:summary:$DATA" or "Documents:$I30:$INDEX_ALLOCATION".
class NtfsBackend final : public OfflineBackend<NtfsTraits> {
 public:
  using OfflineBackend::OfflineBackend;
};
