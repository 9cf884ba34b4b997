// The figures of a run as JSON: {"volumes": [...]}.
#pragma once

#include <string>
#include <vector>

#include "cli/run.h"

struct VolumeSource {
  std::wstring Letter;  // "D:"
  std::string Source;
  std::string FileSystem;
};

std::string JsonString(const std::string& Utf8);
std::string VolumesJson(const std::vector<VolumeFigures>& Volumes,
                        const std::vector<VolumeSource>& Sources, bool WithItems);
