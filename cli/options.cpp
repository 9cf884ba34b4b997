#include "cli/options.h"

#include <cerrno>
#include <cstdlib>

#include "frontend/run_names.h"

namespace {

bool ParseNumber(const std::string& text, double low, double high, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return errno == 0 && end != nullptr && *end == 0 && value >= low && value <= high;
}

Command CommandOf(const std::string& word) {
  if (word == "list") return Command::List;
  if (word == "analyze") return Command::Analyze;
  if (word == "defrag") return Command::Defrag;
  if (word == "demo") return Command::Demo;
  return Command::None;
}

// An option that takes a value: the value, or an error when it is missing.
bool TakeValue(const std::vector<std::string>& arguments, size_t& i, std::string& value,
               std::string& error) {
  if (i + 1 >= arguments.size()) {
    error = arguments[i] + " needs a value";
    return false;
  }
  value = arguments[++i];
  return true;
}

bool ParseOption(const std::vector<std::string>& arguments, size_t& i, Options& parsed,
                 std::string& error) {
  const std::string& name = arguments[i];
  std::string value;
  double number = 0;
  if (name == "--items") return parsed.Items = true;
  if (name == "--quiet") return parsed.Quiet = true;
  if (name == "--map") return parsed.Map = true;
  if (name == "--json" && parsed.Run == Command::List) return parsed.Json_ = true;
  if (!TakeValue(arguments, i, value, error)) return false;
  if (name == "--mode") {
    parsed.ModeGiven = ParseRunMode(value, parsed.Mode);
    if (!parsed.ModeGiven) error = "unknown mode '" + value + "'";
    return parsed.ModeGiven;
  }
  if (name == "--speed" || name == "--free-space" || name == "--verbose") {
    double high = name == "--verbose" ? 6 : 100;
    if (!ParseNumber(value, 0, high, number)) {
      error = name + " takes a number from 0 to " + std::to_string(static_cast<int>(high)) +
              ", not '" + value + "'";
      return false;
    }
    if (name == "--speed") parsed.Speed = static_cast<int32_t>(number);
    if (name == "--free-space") parsed.FreeSpace = number;
    if (name == "--verbose") parsed.Verbose = static_cast<int32_t>(number);
    return true;
  }
  if (name == "--folder") return !(parsed.Folder = value).empty();
  if (name == "--exclude") return parsed.Excludes.push_back(value), true;
  if (name == "--space-hog") return parsed.SpaceHogs.push_back(value), true;
  if (name == "--report") return !(parsed.Report = value).empty();
  if (name == "--log") return !(parsed.Log = value).empty();
  if (name == "--json") return !(parsed.Json = value).empty();
  error = "unknown option " + name;
  return false;
}

bool CheckComplete(Options& parsed, std::string& error) {
  bool needsTarget = parsed.Run == Command::Analyze || parsed.Run == Command::Defrag;
  if (needsTarget && parsed.Target.empty()) {
    error = "a TARGET is needed: an image file, a block device, a drive letter or a folder";
    return false;
  }
  if (parsed.Run == Command::Analyze) {
    if (parsed.ModeGiven && parsed.Mode != RunMode::Analyze) {
      error = "analyze takes no --mode; use defrag --mode";
      return false;
    }
    parsed.Mode = RunMode::Analyze;
  }
  return true;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& Arguments, Options& Parsed, std::string& Error) {
  Parsed = Options{};
  if (Arguments.empty()) {
    Error = "no command given";
    return false;
  }
  Parsed.Run = CommandOf(Arguments[0]);
  if (Parsed.Run == Command::None) {
    Error = "unknown command '" + Arguments[0] + "'";
    return false;
  }
  for (size_t i = 1; i < Arguments.size(); i++) {
    const std::string& word = Arguments[i];
    if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      if (!ParseOption(Arguments, i, Parsed, Error)) return false;
      continue;
    }
    std::string& positional = Parsed.Run == Command::Demo ? Parsed.DemoDir : Parsed.Target;
    if (!positional.empty() || Parsed.Run == Command::List) {
      Error = "unexpected argument '" + word + "'";
      return false;
    }
    positional = word;
  }
  return CheckComplete(Parsed, Error);
}

const char* UsageText() {
  return "usage: korvane-cli list [--json]\n"
         "       korvane-cli analyze TARGET [options]\n"
         "       korvane-cli defrag TARGET [--mode MODE] [options]\n"
         "       korvane-cli demo [DIR]\n"
         "TARGET is an image file, a block device, a drive letter such as D:, or a folder of a\n"
         "mounted file system (analysis only).\n"
         "MODE is 0 to 10 or analyze, defrag-only, defrag-optimize (default), forced-fill,\n"
         "move-to-end, sort-name, sort-size, sort-access, sort-change, sort-creation.\n"
         "options: --folder PATH  --speed N  --free-space PERCENT  --exclude MASK\n"
         "         --space-hog MASK  --report FILE  --log FILE  --json FILE  --items\n"
         "         --verbose LEVEL  --quiet  --map\n";
}
