/*
 * Maps run modes and phases to constant texts, and text back to a mode, from two tables scanned
 * row by row. The mode functions scan their table directly; the two phase functions share one
 * lookup that gives null for a value without a row, and each turns that null into its own
 * fallback. Parsing tries the text as a number first and as a word second.
 */
#include "frontend/run_names.h"

#include <cerrno>
#include <cstdlib>

namespace {

struct ModeName {
  RunMode Mode;
  const char* Word;
  const char* Summary;
};

// One word per mode, in number order. Modes 2 and 3 run the same phases.
constexpr ModeName ModeNames[] = {
    {RunMode::Analyze, "analyze", "analyse only: count files, fragments and free space"},
    {RunMode::Defragment, "defrag-only", "join every fragmented file, move nothing else"},
    {RunMode::DefragmentOptimize, "defrag-optimize",
     "join fragmented files, then close the gaps of each zone (the default)"},
    {RunMode::DefragmentOptimizeAlias, "defrag-optimize-again",
     "the same as defrag-optimize, under its second number"},
    {RunMode::ForcedFill, "forced-fill",
     "fill every gap from the start of the disk with data from its end"},
    {RunMode::MoveToEnd, "move-to-end", "move all data to the end of the disk"},
    {RunMode::SortByName, "sort-name", "sort each zone's files by name"},
    {RunMode::SortBySize, "sort-size", "sort each zone's files by size"},
    {RunMode::SortByLastAccess, "sort-access", "sort each zone's files by last access"},
    {RunMode::SortByLastChange, "sort-change", "sort each zone's files by last change"},
    {RunMode::SortByCreation, "sort-creation", "sort each zone's files by creation time"},
};
// Checks the number of rows, not their content: one mode entered twice in place of another still
// builds. Lookups compare Mode, so the order of rows does not affect them.
static_assert(std::size(ModeNames) == RunModeCount);

struct PhaseName {
  RunPhase Phase;
  const char* Name;
  const wchar_t* Key;
};

constexpr PhaseName PhaseNames[] = {
    {RunPhase::Analyze, "Analyze", L"M_ANALYZE"},
    {RunPhase::Defragment, "Defragment", L"M_DEFRAGMENT"},
    {RunPhase::ForcedFill, "ForcedFill", L"M_FORCEDFILL"},
    {RunPhase::ZoneSort, "Sort", L"M_ZONE1"},
    {RunPhase::FastOptimize, "Optimize", L"M_ZONE2"},
    {RunPhase::MoveUp, "Move Up", L"M_MOVE"},
    {RunPhase::Finished, "Finished", L"M_FINISHED"},
    {RunPhase::Fixup, "Fixup", L"M_FIXUP"},
};
static_assert(std::size(PhaseNames) == LastRunPhase);

const PhaseName* Find(RunPhase Phase) {
  for (const PhaseName& name : PhaseNames)
    if (name.Phase == Phase) return &name;
  return nullptr;
}

}  // namespace

const char* RunModeWord(RunMode Mode) {
  for (const ModeName& name : ModeNames)
    if (name.Mode == Mode) return name.Word;
  return "unknown";
}

const char* RunModeSummary(RunMode Mode) {
  for (const ModeName& name : ModeNames)
    if (name.Mode == Mode) return name.Summary;
  return "";
}

// Mode is written only on success, so the caller's value survives a false return.
bool ParseRunMode(const std::string& Text, RunMode& Mode) {
  if (!Text.empty()) {
    char* end = nullptr;
    errno = 0;
    const double number = std::strtod(Text.c_str(), &end);
    // The whole text must be numeric, and the range test stands before the cast because converting
    // an out-of-range double to an integer is undefined. "3" and "3.0" both give mode 3; "2.5"
    // fails the last comparison and "11" the range, and both then match no word either.
    if (errno == 0 && end != nullptr && *end == 0 && number >= 0 && number < RunModeCount &&
        number == static_cast<int32_t>(number)) {
      Mode = static_cast<RunMode>(static_cast<int32_t>(number));
      return true;
    }
  }
  for (const ModeName& name : ModeNames)
    if (Text == name.Word) {
      Mode = name.Mode;
      return true;
    }
  return false;
}

const char* RunPhaseName(RunPhase Phase) {
  const PhaseName* name = Find(Phase);
  return name != nullptr ? name->Name : "";
}

const wchar_t* RunPhaseKey(RunPhase Phase) {
  const PhaseName* name = Find(Phase);
  return name != nullptr ? name->Key : nullptr;
}
