// Ribbon and menu texts of a command as a language file gives them:
// "description\nlabel", or just "label".
#pragma once

#include <string>

struct CommandText {
  std::wstring Description;  // before the first line break; empty when there is none
  std::wstring Label;        // after it, or the whole text; also the tooltip
};

// Splits a command's text at its first line break.
CommandText SplitCommandText(const std::wstring& Text);

// A label as it is shown: a doubled ampersand becomes one, a single one
// (a menu's access key mark) is dropped.
std::wstring ShownLabel(const std::wstring& Label);

// A language text with its "%s" placeholders filled from Values, in order,
// by the type-safe formatter: a placeholder without a value, or one that
// wants another kind of value, is printed as it stands.
std::wstring FillText(const std::wstring& Format, const std::wstring& First,
                      const std::wstring& Second = {});
