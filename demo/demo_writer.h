// Writes a planned demo volume (demo_plan.h) into an image file: the boot
// sector and its backup, the FSInfo sector and its backup, both FATs, every
// directory's entries and every file's contents, with positioned writes into
// a sparse temporary file that is renamed over the target at the end.
#pragma once

#include <cstdint>
#include <string>

#include "demo/demo_plan.h"

namespace Demo {

// Writes Vol to a file of TotalBytes at Path. Answers a WinError code; on
// failure Why says what went wrong and Path is left as it was.
uint32_t WriteVolume(const std::string& Path, uint64_t TotalBytes, const Volume& Vol,
                     std::string& Why);

}  // namespace Demo
