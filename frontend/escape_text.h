// Names are data: a file name may hold any character, also line ends, the
// terminal's escape sequences and the marks that turn text around. Every
// name or path a front end writes into a text output (the log, the terminal,
// the report) goes through EscapeControls first, so that it can neither
// start a line of its own nor drive the terminal.
#pragma once

#include <cstddef>
#include <string>

#include "engine/korvane_engine.h"

// Text with every control character written as a visible escape: C0
// controls, DEL and the C1 controls (U+0080 to U+009F) as "\x0A" or "\x85",
// the line and paragraph separators (U+2028, U+2029) and the bidirectional
// embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069) as
// "\u202E".
// Every other character, the backslash of a Windows path included, stays.
std::wstring EscapeControls(const std::wstring& Text);

// The same for UTF-8 text; invalid bytes become "\xNN" as well.
std::string EscapeControlsUtf8(const std::string& Text);

// A message of the engine or a front end formatted with every text argument
// (the names and paths it quotes) escaped; the format's own line ends stay.
std::wstring FormatEscapingNames(const wchar_t* Format, const FormatArg* Args, size_t Count);
