/*
 * Turns command and language texts into what the window shows: splits off descriptions, removes
 * access key marks and fills placeholders. No state is kept between calls.
 */
#include "frontend/command_text.h"

#include "engine/format.h"

CommandText SplitCommandText(const std::wstring& Text) {
  const size_t lineBreak = Text.find(L'\n');
  if (lineBreak == std::wstring::npos) return {L"", Text};
  return {Text.substr(0, lineBreak), Text.substr(lineBreak + 1)};
}

std::wstring ShownLabel(const std::wstring& Label) {
  std::wstring shown;
  shown.reserve(Label.size());
  for (size_t i = 0; i < Label.size(); ++i) {
    if (Label[i] != L'&') {
      shown += Label[i];
    } else if (i + 1 < Label.size() && Label[i + 1] == L'&') {
      shown += L'&';
      // Steps over the pair's second ampersand, which would otherwise be taken for a mark itself:
      // "R&&&D" gives "R&D".
      ++i;
    }
  }
  return shown;
}

std::wstring FillText(const std::wstring& Format, const std::wstring& First,
                      const std::wstring& Second) {
  const auto args = MakeFormatArgs(First, Second);
  return FormatMessageText(Format.c_str(), args.data(), static_cast<size_t>(args.size()));
}
