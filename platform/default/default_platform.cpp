// The platform Korvane uses on Linux: the drive table filled from the saved
// letters and the volumes found on this machine, with the backends that
// serve them.
#include "platform/default/default_platform.h"
#include "platform/linux/drive_detect.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/program_folder.h"
#include "platform/linux/volume_settings.h"
#include "platform/mounted/mounted_backend.h"
#include "platform/offline/fat/fat_backend.h"
#include "platform/offline/ntfs/ntfs_backend.h"

std::unique_ptr<LinuxPlatform> CreateLinuxPlatform() {
  auto platform = std::make_unique<LinuxPlatform>();
  platform->AddBackend(std::make_unique<FatBackend>());
  platform->AddBackend(std::make_unique<NtfsBackend>());
  platform->AddBackend(std::make_unique<MountedBackend>());
  return platform;
}

std::unique_ptr<Platform> CreateDefaultPlatform() {
  std::unique_ptr<LinuxPlatform> platform = CreateLinuxPlatform();
  VolumeSettings saved;
  LoadVolumeSettingsFile(SettingsPath(), saved);  // none saved yet is fine
  FillDriveTable(platform->Drives(), saved);
  return platform;
}
