// The volume backend of the Linux platform for FAT12/16/32 volumes in image
// files and unmounted block devices: every volume control is answered from
// the raw bytes by FatVolume.
//
// All handles of one source share one FatVolume, kept open while any handle
// is; an item handle holds its path and looks it up again on each call, so it
// follows moves of itself and of the directories above it. A source that
// cannot be opened for writing is opened read-only: GetVolumeInformation then
// reports FileReadOnlyVolume and MoveFile answers WriteProtect. Status says
// why, and what kind of reason it is.
#pragma once

#include "platform/offline/offline_backend.h"

// What is FAT about the backend (fat_backend.cpp).
struct FatTraits;
extern template class OfflineBackend<FatTraits>;

// Serves image files and block devices whose file system is "vfat",
// "fat12", "fat16", "fat32" or "msdos", or not known yet and a FAT boot
// sector (damaged ones too, so that opening them explains what is wrong).
class FatBackend final : public OfflineBackend<FatTraits> {
 public:
  using OfflineBackend::OfflineBackend;
};
