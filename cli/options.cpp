/*
 * Turns the argument words of the command line into an Options value and builds the usage and
 * version texts. ParseOptions first looks for a help or version word, then takes the command from
 * the first word, since the command decides what later words mean. The remaining words go one by
 * one to ParseOption or TakePositional, which share the Options being filled, and ParseOption
 * moves the caller's index past a value it consumes. CheckComplete runs last, because options and
 * positional words may come in either order.
 */
#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "frontend/run_names.h"

namespace {

// The whole text must be one number: strtod leaves end at the first character it could not use, so
// "50%" stops at '%' and is refused. NaN fails both range comparisons. errno is cleared first
// because strtod sets it on a range error but never resets it. value is overwritten even when the
// result is false, unless the text is empty.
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
  if (word == "add") return Command::Add;
  if (word == "remove") return Command::Remove;
  if (word == "help" || word == "--help" || word == "-h") return Command::Help;
  if (word == "--version") return Command::Version;
  return Command::None;
}

// A lone "-" is too short to count as an option and is handled as a positional word.
bool IsOptionWord(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

bool IsHelpWord(const std::string& word) { return word == "--help" || word == "-h"; }

const char* const FlagOptions[] = {"--items", "--quiet", "--map"};
// A name added here needs its own branch in ParseOption as well: one without a branch falls
// through to the last return there and is stored as the JSON path.
const char* const ValueOptions[] = {"--mode",   "--speed",   "--free-space", "--verbose",
                                    "--folder", "--exclude", "--space-hog",  "--report",
                                    "--log",    "--json"};

// Taking the array by reference keeps its length for std::end. The search compares characters, not
// pointers, because name is a std::string.
template <size_t N>
bool Listed(const char* const (&names)[N], const std::string& name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool TakesValue(const std::string& name) { return Listed(ValueOptions, name); }

bool IsFlag(const std::string& name) { return Listed(FlagOptions, name); }

// A drive letter as add and remove take it: "D", "D:" or "D:\", either
// case, C to Z; 0 for anything else.
wchar_t ParseLetter(const std::string& text) {
  const bool shape = text.size() == 1 || (text.size() == 2 && text[1] == ':') ||
                     (text.size() == 3 && text[1] == ':' && (text[2] == '\\' || text[2] == '/'));
  if (text.empty() || !shape) return 0;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // byte of a UTF-8 character can be where char is signed.
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return upper >= 'C' && upper <= 'Z' ? static_cast<wchar_t>(upper) : 0;
}

// A word that is no option: the target, the folder of the demo or a letter.
bool TakePositional(const std::string& word, Options& parsed, std::string& error) {
  // With "add disk.img e:" the first word finds Target empty and becomes the image; the second
  // finds it filled and is read as the letter, giving 'E'. For remove, the first word is already
  // the letter.
  const bool letter =
      parsed.Run == Command::Remove || (parsed.Run == Command::Add && !parsed.Target.empty());
  if (letter) {
    if (parsed.Letter != 0) {
      error = "unexpected argument '" + word + "'";
      return false;
    }
    parsed.Letter = ParseLetter(word);
    if (parsed.Letter == 0) error = "'" + word + "' is not a drive letter from C: to Z:";
    return parsed.Letter != 0;
  }
  // A reference, so the assignment below lands in parsed itself.
  std::string& slot = parsed.Run == Command::Demo ? parsed.DemoDir : parsed.Target;
  if (!slot.empty()) {
    error = "unexpected argument '" + word + "'";
    return false;
  }
  slot = word;
  return true;
}

// An option that takes a value: the value, or an error when it is missing.
bool TakeValue(const std::vector<std::string>& arguments, size_t& i, std::string& value,
               std::string& error) {
  // On success i is left on the value, so the loop in ParseOptions continues with the word after
  // it. The value is taken as it stands, even with a leading '-'.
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
  // Must stay ahead of the TakesValue test: --json is also in ValueOptions, and list would
  // otherwise swallow the next word as a file name.
  if (name == "--json" && parsed.Run == Command::List) return parsed.Json_ = true;
  if (!TakesValue(name)) {
    error = "unknown option " + name;
    return false;
  }
  // name is bound to the option's own element, so it still names the option after i has moved on
  // to the value.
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
    // The cast drops any fraction, so "--speed 99.9" gives 99, while --free-space keeps its
    // fraction.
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
  return !(parsed.Json = value).empty();  // --json FILE
}

bool CheckComplete(Options& parsed, std::string& error) {
  if (parsed.Run == Command::Add && parsed.Target.empty()) {
    error = "add needs an image file: add IMAGE [LETTER]";
    return false;
  }
  if (parsed.Run == Command::Remove && parsed.Letter == 0) {
    error = "remove needs a drive letter: remove LETTER";
    return false;
  }
  // list and demo are not checked here, as they also work without a positional word.
  bool needsTarget = parsed.Run == Command::Analyze || parsed.Run == Command::Defrag;
  if (needsTarget && parsed.Target.empty()) {
    error = "a TARGET is needed: an image file, a block device, a drive letter or a folder";
    return false;
  }
  if (parsed.Run == Command::Analyze) {
    // Mode starts out as DefragmentOptimize, so ModeGiven is what tells an explicit --mode from
    // that default. An explicit analyze mode is accepted; without --mode, the assignment below
    // replaces the default.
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
  // Starts from the defaults, so nothing from an earlier parse into the same object remains.
  Parsed = Options{};
  if (Arguments.empty()) {
    Error = "no command given";
    return false;
  }
  // Asking for help or the version anywhere before "--" is not an error.
  for (const std::string& word : Arguments) {
    if (word == "--") break;
    if (IsHelpWord(word) || word == "--version") {
      Parsed.Run = IsHelpWord(word) ? Command::Help : Command::Version;
      return true;
    }
  }
  const std::string& first = Arguments[0];
  Parsed.Run = CommandOf(first);
  // Reached by the plain word "help", which the scan above does not look for; words after it are
  // ignored.
  if (Parsed.Run == Command::Help || Parsed.Run == Command::Version) return true;
  if (Parsed.Run == Command::None) {
    // Separates a known option placed before the command from a word that is not known at all.
    if (IsFlag(first) || TakesValue(first))
      Error = "the command comes first, then " + first;
    else if (IsOptionWord(first))
      Error = "unknown option " + first;
    else
      Error = "unknown command '" + first + "'";
    return false;
  }
  bool optionsEnded = false;
  for (size_t i = 1; i < Arguments.size(); i++) {
    const std::string& word = Arguments[i];
    if (!optionsEnded && word == "--") {
      // From here on words with a leading '-' are positional, so "analyze -- -disk.img" names the
      // target "-disk.img". A second "--" is positional too.
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && IsOptionWord(word)) {
      if (!ParseOption(Arguments, i, Parsed, Error)) return false;
      continue;
    }
    if (!TakePositional(word, Parsed, Error)) return false;
  }
  return CheckComplete(Parsed, Error);
}

std::string UsageText() {
  std::string text = "usage: korvane-cli list [--json] [TARGET]\n"
         "       korvane-cli analyze TARGET [options]\n"
         "       korvane-cli defrag TARGET [--mode MODE] [options]\n"
         "       korvane-cli add IMAGE [LETTER]\n"
         "       korvane-cli remove LETTER\n"
         "       korvane-cli demo [DIR]\n"
         "       korvane-cli --help | --version\n"
         "TARGET is an image file, a block device, a drive letter such as D:, or a folder of a\n"
         "mounted file system (analysis only). A TARGET that is not in the drive table gets a\n"
         "free letter for that run only. add keeps an image in the table (in Settings.ini) at\n"
         "LETTER (C: to Z:) or at the first free letter; remove takes a kept one out again.\n"
         "list shows the table, or with a TARGET that volume alone.\n"
         "A disk image or whole device with a partition table (MBR or GPT) holds a volume in\n"
         "each FAT or NTFS partition, named IMAGE:N for partition N (1-4 primary, 5 and up\n"
         "logical, as Linux numbers them). With one such partition IMAGE names it; with several\n"
         "name one. add IMAGE keeps every one; list IMAGE shows them and the other partitions.\n"
         "A path that exists is taken as it stands, even if it ends in :N.\n"
         "MODE is a number or its word:\n";
  // Casting the counter to RunMode relies on the modes being numbered from 0 without gaps.
  // snprintf cuts a line at 159 characters, which would also lose its newline, so summaries must
  // stay short.
  for (int32_t mode = 0; mode < RunModeCount; mode++) {
    char line[160];
    std::snprintf(line, sizeof line, "  %2d  %-22s %s\n", mode,
                  RunModeWord(static_cast<RunMode>(mode)),
                  RunModeSummary(static_cast<RunMode>(mode)));
    text += line;
  }
  return text +
         "options: --folder PATH  --speed N  --free-space PERCENT  --exclude MASK\n"
         "         --space-hog MASK  --report FILE  --log FILE  --json FILE  --items\n"
         "         --verbose LEVEL  --quiet  --map\n"
         "The map is drawn in colour only on a terminal, and never when NO_COLOR is set.\n";
}

#ifndef KORVANE_VERSION
#error "KORVANE_VERSION is defined by the build, from the project version"
#endif

// The adjacent literals join at compile time, so KORVANE_VERSION must expand to a quoted string.
// The text has no newline; main prints one after it.
const char* VersionText() { return "korvane-cli " KORVANE_VERSION; }
