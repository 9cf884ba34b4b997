// What korvane-cli prints differently on a terminal: colours, and the
// cluster map drawn in them or, into a pipe or a file, in characters.
#pragma once

#include <string>

#include "frontend/disk_map.h"

class LanguageTexts;

// Whether output to this descriptor may be coloured: only when it is a
// terminal, and never while the environment variable NO_COLOR is set to a
// non-empty value.
bool MayColour(int Fd);
// The same rule on its inputs; NoColor is null when the variable is unset.
bool ColourWanted(bool Terminal, const char* NoColor);

// What starts a line that replaces the one the cursor is on (the progress
// line): a carriage return and the erase-line sequence where escapes may be
// used (MayColour), else a carriage return, blanks over the widest progress
// line and another carriage return.
const char* ClearLine(bool Escapes);

// The character that stands for a colour code (0 to 7) of the map's legend
// in plain output.
char MapCellCharacter(int Colour);

// The cluster map as text, DiskMapColumns cells a line, then the legend. In
// colour a cell is a blank on its colour and the legend shows the colours;
// plain, a cell is its colour's character and the legend names them, in the
// language of Texts.
std::string MapText(const DiskMap& Map, bool Colour, const LanguageTexts& Texts);
