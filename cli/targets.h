// What a TARGET of the command line names, as a drive of the Linux
// platform's table: a drive letter, an image file, a block device or a
// folder of a mounted file system.
#pragma once

#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"

// The drive letter for Target, adding an image, device or folder to the
// table when it is not there yet: for this run only, the caller saves
// nothing. A letter kept for a source that is not in the table names that
// source. False with a sentence in Why otherwise.
bool ResolveTarget(LinuxPlatform& Platform, const std::string& Target, wchar_t& Letter,
                   std::string& Why);

// The same for a listing: a disk with a partition table named as a whole
// (an image or device without a file system of its own) answers the letters
// of all its FAT and NTFS partitions, in table order, where ResolveTarget
// would refuse to pick one of several.
bool ResolveTargets(LinuxPlatform& Platform, const std::string& Target,
                    std::vector<wchar_t>& Letters, std::string& Why);

// The engine's path for a run: "D:" for the whole volume, or "D:\dir\sub"
// for a folder inside it (slashes become backslashes).
std::wstring RunPath(wchar_t Letter, const std::string& Folder);
