// What a TARGET of the command line names, as a drive of the Linux
// platform's table: a drive letter, an image file, a block device or a
// folder of a mounted file system.
#pragma once

#include <string>

#include "platform/linux/linux_platform.h"

// The drive letter for Target, adding an image, device or folder to the
// table when it is not there yet: for this run only, the caller saves
// nothing. A letter kept for a source that is not in the table names that
// source. False with a sentence in Why otherwise.
bool ResolveTarget(LinuxPlatform& Platform, const std::string& Target, wchar_t& Letter,
                   std::string& Why);

// The engine's path for a run: "D:" for the whole volume, or "D:\dir\sub"
// for a folder inside it (slashes become backslashes).
std::wstring RunPath(wchar_t Letter, const std::string& Folder);
