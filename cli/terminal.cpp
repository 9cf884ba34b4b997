/*
 * Turns the cluster map into terminal text and settles whether escape sequences may be used.
 * MapText reduces a cell's colour code to an index shared by the plain characters, the colour
 * table and the legend keys, so all three must keep the same order. It takes the colour decision
 * from its caller and does not test the terminal itself.
 */
#include "cli/terminal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "frontend/language_texts.h"
#include "platform/linux/drive_table.h"

namespace {

// Must stay a power of two, since LegendColours - 1 masks colour codes: 9 & 7 gives 1, a '#'.
constexpr int LegendColours = 8;

// Empty, used, unfragmented, unmovable, fragmented, busy, MFT, rarely used.
constexpr char CellCharacters[LegendColours] = {'.', '#', '=', 'X', 'F', '*', 'M', 'r'};

std::string Background(const ColourRgb& rgb) {
  char text[40];
  std::snprintf(text, sizeof text, "\033[48;2;%d;%d;%dm", rgb.Red, rgb.Green, rgb.Blue);
  return text;
}

std::string LegendName(const LanguageTexts& texts, int colour) {
  return WideToUtf8(texts.GetLanguageString(LegendKeys[colour]));
}

// A carriage return, blanks over the widest progress line (58 characters)
// and another carriage return.
constexpr char BlankLine[] =
    "\r"
    "                                                            "
    "\r";

}  // namespace

bool ColourWanted(bool Terminal, const char* NoColor) {
  return Terminal && (NoColor == nullptr || NoColor[0] == 0);
}

bool MayColour(int Fd) { return ColourWanted(isatty(Fd) == 1, std::getenv("NO_COLOR")); }

const char* ClearLine(bool Escapes) { return Escapes ? "\r\033[K" : BlankLine; }

char MapCellCharacter(int Colour) { return CellCharacters[Colour & (LegendColours - 1)]; }

std::string MapText(const DiskMap& Map, bool Colour, const LanguageTexts& Texts) {
  std::string out;
  for (size_t cell = 0; cell < Map.m_arrDraw.size(); cell++) {
    const int colour = Map.m_arrDraw[cell].m_nColour & (LegendColours - 1);
    if (Colour)
      out += Background(ClusterColourTable[colour]) + " ";
    else
      out += MapCellCharacter(colour);
    // The reset comes before the newline so that the last cell's background does not run on into
    // the next line.
    if ((cell + 1) % DiskMapColumns == 0) out += Colour ? "\033[0m\n" : "\n";
  }
  for (int colour = 0; colour < LegendColours; colour++) {
    // The reset after the two coloured blanks leaves the name on the normal background.
    if (Colour)
      out +=
          Background(ClusterColourTable[colour]) + "  \033[0m " + LegendName(Texts, colour) + "  ";
    else
      out += std::string(colour == 0 ? "" : "  ") + CellCharacters[colour] + " " +
             LegendName(Texts, colour);
  }
  return out + "\n";
}
