// The command line of korvane-cli.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/korvane_run.h"

enum class Command { None, List, Analyze, Defrag, Demo, Add, Remove, Help, Version };

struct Options {
  Command Run = Command::None;
  std::string Target;  // image, block device, drive letter or mounted folder; add: the image
  wchar_t Letter = 0;  // add, remove: the drive letter, upper case; 0 for none
  RunMode Mode = RunMode::DefragmentOptimize;
  bool ModeGiven = false;  // --mode was given
  std::string Folder;  // a folder inside the volume to limit the run to
  int32_t Speed = 100;
  double FreeSpace = 1.0;
  std::vector<std::string> Excludes;
  std::vector<std::string> SpaceHogs;
  std::string Report;  // Report.html path; empty: beside the program
  std::string Log;     // log path; empty: beside the program
  std::string Json;    // JSON figures path; empty: none
  bool Items = false;  // items in the JSON
  bool Json_ = false;  // list --json
  int32_t Verbose = -1;  // engine messages up to this level on stderr; -1 none
  bool Quiet = false;
  bool Map = false;
  std::string DemoDir;  // demo: where the sample image and its outputs go
};

// Reads the arguments (without the program name). False with a message in
// Error for a usage error.
bool ParseOptions(const std::vector<std::string>& Arguments, Options& Parsed, std::string& Error);

// The usage text.
std::string UsageText();
// "korvane-cli VERSION".
const char* VersionText();
