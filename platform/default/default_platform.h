// The Linux platform with every volume backend (offline FAT, offline NTFS,
// mounted folders) and an empty drive table, for a front end that fills the
// table itself. CreateDefaultPlatform (platform.h) is the same with the
// table filled from the settings and the devices of this machine.
#pragma once

#include <memory>

#include "platform/linux/linux_platform.h"

std::unique_ptr<LinuxPlatform> CreateLinuxPlatform();
