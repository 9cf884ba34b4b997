#include "frontend/run_names.h"

#include <cerrno>
#include <cstdlib>

namespace {

struct ModeName {
  RunMode Mode;
  const char* Word;
};

// Modes 2 and 3 run the same phases; the word names mode 2.
constexpr ModeName ModeNames[] = {
    {RunMode::Analyze, "analyze"},
    {RunMode::Defragment, "defrag-only"},
    {RunMode::DefragmentOptimize, "defrag-optimize"},
    {RunMode::DefragmentOptimizeAlias, "defrag-optimize"},
    {RunMode::ForcedFill, "forced-fill"},
    {RunMode::MoveToEnd, "move-to-end"},
    {RunMode::SortByName, "sort-name"},
    {RunMode::SortBySize, "sort-size"},
    {RunMode::SortByLastAccess, "sort-access"},
    {RunMode::SortByLastChange, "sort-change"},
    {RunMode::SortByCreation, "sort-creation"},
};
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

bool ParseRunMode(const std::string& Text, RunMode& Mode) {
  if (!Text.empty()) {
    char* end = nullptr;
    errno = 0;
    const double number = std::strtod(Text.c_str(), &end);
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
