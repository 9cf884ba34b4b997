/*
 * Makes control and direction-changing characters visible in wide text, UTF-8 text and the text
 * arguments of a message. One test decides what is escaped and one function writes the escape, so
 * both encodings give the same form. FormatEscapingNames escapes copies of the arguments and then
 * passes them on for formatting.
 */
#include "frontend/escape_text.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/format.h"

namespace {

bool IsShownEscaped(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void AppendEscape(std::string& Out, uint32_t c) {
  char text[12];
  std::snprintf(text, sizeof text, c < 0x100 ? "\\x%02X" : "\\u%04X", c);
  Out += text;
}

}  // namespace

std::wstring EscapeControls(const std::wstring& Text) {
  std::wstring out;
  out.reserve(Text.size());
  for (wchar_t w : Text) {
    const uint32_t c = static_cast<uint32_t>(w);
    if (!IsShownEscaped(c)) {
      out += w;
      continue;
    }
    std::string escape;
    AppendEscape(escape, c);
    // The escape is pure ASCII, so widening it char by char is correct.
    out.append(escape.begin(), escape.end());
  }
  return out;
}

std::string EscapeControlsUtf8(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  size_t i = 0;
  const auto byte = [&Text](size_t at) { return static_cast<unsigned char>(Text[at]); };
  while (i < Text.size()) {
    const unsigned char lead = byte(i);
    size_t length = lead < 0x80             ? 1
                    : (lead & 0xE0) == 0xC0 ? 2
                    : (lead & 0xF0) == 0xE0 ? 3
                    : (lead & 0xF8) == 0xF0 ? 4
                                            : 0;
    uint32_t c = length == 1   ? lead
                 : length == 2 ? lead & 0x1Fu
                 : length == 3 ? lead & 0x0Fu
                               : lead & 0x07u;
    // The length is checked before the loop reads any following byte, so a sequence cut off at the
    // end is invalid, not read past.
    bool valid = length != 0 && i + length <= Text.size();
    for (size_t k = 1; valid && k < length; k++) {
      if ((byte(i + k) & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (byte(i + k) & 0x3Fu);
    }
    // Smallest code point each length may encode. The bytes C0 8A would decode to 0x0A in two
    // bytes, below 0x80, so they come out as "\xC0\x8A".
    static constexpr uint32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && (c < Smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
      valid = false;
    if (!valid) {
      AppendEscape(out, lead);
      // Moves on by one byte only, so a valid character right after a bad lead byte is kept.
      i++;
      continue;
    }
    if (IsShownEscaped(c))
      AppendEscape(out, c);
    else
      out.append(Text, i, length);
    i += length;
  }
  return out;
}

std::wstring FormatEscapingNames(const wchar_t* Format, const FormatArg* Args, size_t Count) {
  std::vector<FormatArg> args(Args, Args + (Args != nullptr ? Count : 0));
  std::vector<std::wstring> wide;
  std::vector<std::string> narrow;
  // Reserving is required: growth would move the strings, and the c_str() pointers already stored
  // in args could dangle.
  wide.reserve(args.size());
  narrow.reserve(args.size());
  for (FormatArg& arg : args) {
    if (arg.Kind == FormatArgWide && arg.Wide != nullptr) {
      wide.push_back(EscapeControls(arg.Wide));
      arg.Wide = wide.back().c_str();
    } else if (arg.Kind == FormatArgNarrow && arg.Narrow != nullptr) {
      narrow.push_back(EscapeControlsUtf8(arg.Narrow));
      arg.Narrow = narrow.back().c_str();
    }
  }
  return FormatMessageText(Format, args.data(), args.size());
}
