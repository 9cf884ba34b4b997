// The names of the engine's run modes and phases: the command line's words
// for the modes, the English names of the phases and their language keys.
// Every front end names them from here.
#pragma once

#include <string>

#include "engine/korvane_run.h"

// The command line's word for a mode ("defrag-only", "sort-size", ...);
// "unknown" for a value outside the list.
const char* RunModeWord(RunMode Mode);

// One line of what a mode does, in English; "" for a value outside the list.
const char* RunModeSummary(RunMode Mode);

// The mode a word or a number 0 to 10 names; false when it names none.
bool ParseRunMode(const std::string& Text, RunMode& Mode);

// The English name of a phase ("Analyze", "Sort", ...); "" for None and for
// a value outside the list.
const char* RunPhaseName(RunPhase Phase);

// The language key of a phase's status text ("M_ANALYZE", ...); null for
// None and for a value outside the list. The texts of ZoneSort and
// FastOptimize take the zone number (1 to 3) as their one argument.
const wchar_t* RunPhaseKey(RunPhase Phase);
