// The texts the front end shows or writes, looked up by key. The built-in
// English texts are always there; a loaded language may replace any of them.
#pragma once

#include <map>
#include <string>

// The text of Key in the active language, else the built-in English text,
// else the key itself (so a missing text is visible, not blank).
std::wstring GetLanguageString(const std::wstring& Key);

// The built-in English text of Key, or "" when there is none.
std::wstring BuiltInLanguageString(const std::wstring& Key);

// Makes Texts the active language (keys it lacks fall back to English). An
// empty map goes back to English. Call it while no run is going.
void SetLanguageTexts(std::map<std::wstring, std::wstring> Texts);
