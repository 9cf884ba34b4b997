// The type-safe formatter of the printf-style wide formats. Placeholders are
// parsed here; numbers are rendered by snprintf with a narrow format rebuilt
// from the parsed flags, width and precision and an argument of the matching
// C type, so they come out exactly as printf prints them. Strings and
// characters are padded here. Anything that cannot be formatted safely is
// copied to the output as it stands.

#include "engine/format.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "base/utf.h"

namespace {

// Widths and precisions beyond this are not a sane message; such a
// placeholder is written literally rather than allocating without bound.
constexpr int MaxFieldSize = 4096;

enum class LengthModifier { None, Hh, H, L, Ll, I32, I64, LongDouble, W };

enum class ParseResult {
  Complete,    // a conversion this formatter knows
  Unknown,     // an unknown conversion letter, or a '*' width or precision
  Incomplete,  // the format ended inside the placeholder
};

struct Placeholder {
  bool LeftAlign = false;
  bool Plus = false;
  bool Space = false;
  bool Zero = false;
  bool Alternate = false;
  int Width = -1;      // -1 when absent
  int Precision = -1;  // -1 when absent
  LengthModifier Length = LengthModifier::None;
  wchar_t Conversion = 0;
  const wchar_t* Begin = nullptr;  // the '%'
  const wchar_t* End = nullptr;    // one past the placeholder text
};

// Reads a decimal field; false when it exceeds MaxFieldSize.
bool ParseNumber(const wchar_t*& p, int& value) {
  value = 0;
  bool fits = true;
  while (*p >= L'0' && *p <= L'9') {
    if (fits) value = value * 10 + (*p - L'0');
    if (value > MaxFieldSize) fits = false;
    ++p;
  }
  return fits;
}

void ParseFlags(const wchar_t*& p, Placeholder& ph) {
  for (;; ++p) {
    switch (*p) {
      case L'-': ph.LeftAlign = true; break;
      case L'+': ph.Plus = true; break;
      case L' ': ph.Space = true; break;
      case L'0': ph.Zero = true; break;
      case L'#': ph.Alternate = true; break;
      default: return;
    }
  }
}

// Reads a width or a precision: digits, or a '*' (unsupported).
bool ParseField(const wchar_t*& p, int& value) {
  if (*p == L'*') {
    ++p;
    return false;
  }
  return ParseNumber(p, value);
}

// Reads a length modifier; false when an 'I' is not followed by 32 or 64.
bool ParseLength(const wchar_t*& p, LengthModifier& length) {
  auto next = [&p](wchar_t c) { return p[1] == c ? (++p, true) : false; };
  switch (*p) {
    case L'h': length = next(L'h') ? LengthModifier::Hh : LengthModifier::H; break;
    case L'l': length = next(L'l') ? LengthModifier::Ll : LengthModifier::L; break;
    case L'L': length = LengthModifier::LongDouble; break;
    case L'w': length = LengthModifier::W; break;
    case L'I':
      if (p[1] == L'6' && p[2] == L'4') {
        length = LengthModifier::I64;
      } else if (p[1] == L'3' && p[2] == L'2') {
        length = LengthModifier::I32;
      } else {
        return false;
      }
      p += 2;
      break;
    default: return true;
  }
  ++p;
  return true;
}

bool IsKnownConversion(wchar_t c) {
  switch (c) {
    case L'd': case L'i': case L'u': case L'x': case L'X': case L'o':
    case L'c': case L's': case L'S':
    case L'f': case L'e': case L'E': case L'g': case L'G':
      return true;
    default:
      return false;
  }
}

// Parses the placeholder that starts at the '%' Begin (not "%%"). On Unknown,
// End is past the offending character, unless that character is a '%', which
// is left to start the next placeholder.
ParseResult ParsePlaceholder(const wchar_t* begin, Placeholder& ph) {
  const wchar_t* p = begin + 1;
  ph.Begin = begin;
  ParseFlags(p, ph);
  bool supported = ParseField(p, ph.Width);
  if (*p == L'.') {
    ++p;
    int precision = 0;
    supported = ParseField(p, precision) && supported;
    ph.Precision = precision;
  }
  if (!ParseLength(p, ph.Length)) supported = false;
  if (*p == L'\0') {
    ph.End = p;
    return ParseResult::Incomplete;
  }
  ph.Conversion = *p;
  ph.End = *p == L'%' ? p : p + 1;
  return supported && IsKnownConversion(*p) ? ParseResult::Complete : ParseResult::Unknown;
}

void AppendLiteral(std::wstring& out, const Placeholder& ph) { out.append(ph.Begin, ph.End); }

void AppendAscii(std::wstring& out, const std::string& text) {
  for (char c : text) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
}

// Builds the narrow snprintf format: the parsed flags, width and precision,
// then Length and Conversion.
std::string NarrowFormat(const Placeholder& ph, const char* length) {
  std::string format = "%";
  if (ph.LeftAlign) format += '-';
  if (ph.Plus) format += '+';
  if (ph.Space) format += ' ';
  if (ph.Zero) format += '0';
  if (ph.Alternate) format += '#';
  if (ph.Width >= 0) format += std::to_string(ph.Width);
  if (ph.Precision >= 0) format += '.' + std::to_string(ph.Precision);
  format += length;
  format += static_cast<char>(ph.Conversion);
  return format;
}

template <class T>
bool AppendPrintf(std::wstring& out, const std::string& format, T value) {
  char buffer[128];
  int length = std::snprintf(buffer, sizeof buffer, format.c_str(), value);
  if (length < 0) return false;
  if (static_cast<size_t>(length) < sizeof buffer) {
    AppendAscii(out, std::string(buffer, static_cast<size_t>(length)));
    return true;
  }
  std::string text(static_cast<size_t>(length) + 1, '\0');
  length = std::snprintf(text.data(), text.size(), format.c_str(), value);
  if (length < 0) return false;
  text.resize(static_cast<size_t>(length));
  AppendAscii(out, text);
  return true;
}

bool IsIntegerKind(int32_t kind) {
  return kind == FormatArgSigned || kind == FormatArgUnsigned || kind == FormatArgChar;
}

// The 64 bits of an integer argument, read through the member its kind set.
uint64_t IntegerBits(const FormatArg& arg) {
  return arg.Kind == FormatArgSigned ? static_cast<uint64_t>(arg.Signed) : arg.Unsigned;
}

// The argument's bits cut to the width the length modifier names, as a
// signed or an unsigned value.
long long SignedBits(uint64_t raw, LengthModifier length) {
  switch (length) {
    case LengthModifier::I64:
    case LengthModifier::Ll: return static_cast<long long>(raw);
    case LengthModifier::H: return static_cast<int16_t>(static_cast<uint16_t>(raw));
    case LengthModifier::Hh: return static_cast<int8_t>(static_cast<uint8_t>(raw));
    default: return static_cast<int32_t>(static_cast<uint32_t>(raw));
  }
}

unsigned long long UnsignedBits(uint64_t raw, LengthModifier length) {
  switch (length) {
    case LengthModifier::I64:
    case LengthModifier::Ll: return raw;
    case LengthModifier::H: return static_cast<uint16_t>(raw);
    case LengthModifier::Hh: return static_cast<uint8_t>(raw);
    default: return static_cast<uint32_t>(raw);
  }
}

bool AppendInteger(std::wstring& out, const Placeholder& ph, const FormatArg& arg) {
  if (!IsIntegerKind(arg.Kind)) return false;
  uint64_t raw = IntegerBits(arg);
  std::string format = NarrowFormat(ph, "ll");
  if (ph.Conversion == L'd' || ph.Conversion == L'i') {
    return AppendPrintf(out, format, SignedBits(raw, ph.Length));
  }
  return AppendPrintf(out, format, UnsignedBits(raw, ph.Length));
}

bool AppendDouble(std::wstring& out, const Placeholder& ph, const FormatArg& arg) {
  if (arg.Kind != FormatArgDouble) return false;
  return AppendPrintf(out, NarrowFormat(ph, ""), arg.Double);
}

// Pads Text to the width with spaces, on the left unless '-' was given.
void AppendPadded(std::wstring& out, const Placeholder& ph, const std::wstring& text) {
  size_t width = ph.Width > 0 ? static_cast<size_t>(ph.Width) : 0;
  size_t padding = width > text.size() ? width - text.size() : 0;
  if (!ph.LeftAlign) out.append(padding, L' ');
  out += text;
  if (ph.LeftAlign) out.append(padding, L' ');
}

bool AppendChar(std::wstring& out, const Placeholder& ph, const FormatArg& arg) {
  if (!IsIntegerKind(arg.Kind)) return false;
  std::wstring text;
  uint64_t code = IntegerBits(arg);
  // A character code of 0 would end the message early for C readers.
  if (code > 0x10FFFF) {
    AppendWide(text, ReplacementCharacter);
  } else if (code != 0) {
    AppendWide(text, static_cast<char32_t>(code));
  }
  AppendPadded(out, ph, text);
  return true;
}

// Converts up to Limit characters (no limit when negative); a string given
// a precision may lack a terminator, so nothing beyond the limit is read.
std::wstring WideText(const wchar_t* text, int limit) {
  std::wstring result;
  for (size_t i = 0; (limit < 0 || i < static_cast<size_t>(limit)) && text[i] != L'\0'; ++i) {
    result.push_back(text[i]);
  }
  return result;
}

std::wstring NarrowText(const char* text, int limit) {
  std::wstring result;
  const char* p = text;
  while ((limit < 0 || result.size() < static_cast<size_t>(limit)) && *p != 0) {
    std::wstring one;
    // NextUtf8 reads nothing past a NUL.
    AppendWide(one, NextUtf8(p, SIZE_MAX));
    // A surrogate pair that would overrun the limit is left out whole.
    if (limit >= 0 && result.size() + one.size() > static_cast<size_t>(limit)) break;
    result += one;
  }
  return result;
}

bool AppendString(std::wstring& out, const Placeholder& ph, const FormatArg& arg) {
  bool wide = ph.Conversion == L's';
  if (ph.Length == LengthModifier::H) wide = false;
  if (ph.Length == LengthModifier::L || ph.Length == LengthModifier::W) wide = true;
  FormatArgKind expected = wide ? FormatArgWide : FormatArgNarrow;
  if (arg.Kind != expected) return false;
  std::wstring text;
  if (wide ? arg.Wide == nullptr : arg.Narrow == nullptr) {
    text = WideText(L"(null)", ph.Precision);
  } else {
    text = wide ? WideText(arg.Wide, ph.Precision) : NarrowText(arg.Narrow, ph.Precision);
  }
  AppendPadded(out, ph, text);
  return true;
}

// Formats one complete placeholder with its argument; false when the
// argument is of a kind the conversion does not take.
bool AppendConversion(std::wstring& out, const Placeholder& ph, const FormatArg& arg) {
  switch (ph.Conversion) {
    case L'c': return AppendChar(out, ph, arg);
    case L's': case L'S': return AppendString(out, ph, arg);
    case L'f': case L'e': case L'E': case L'g': case L'G': return AppendDouble(out, ph, arg);
    default: return AppendInteger(out, ph, arg);
  }
}

// Handles the placeholder at P (a '%'); returns where the text resumes.
const wchar_t* AppendPlaceholder(std::wstring& out, const wchar_t* p, const FormatArg* args,
                                 size_t count, size_t& next) {
  if (p[1] == L'%') {
    out.push_back(L'%');
    return p + 2;
  }
  Placeholder ph;
  ParseResult result = ParsePlaceholder(p, ph);
  if (result != ParseResult::Complete || next >= count) {
    AppendLiteral(out, ph);
    return ph.End;
  }
  // The argument is consumed whether or not it fits the conversion.
  size_t before = out.size();
  if (!AppendConversion(out, ph, args[next++])) {
    out.resize(before);
    AppendLiteral(out, ph);
  }
  return ph.End;
}

}  // namespace

std::wstring FormatMessageText(const wchar_t* Format, const FormatArg* Args, size_t Count) {
  if (Format == nullptr) return std::wstring();
  if (Args == nullptr) Count = 0;
  try {
    std::wstring out;
    size_t next = 0;
    const wchar_t* p = Format;
    while (*p != L'\0') {
      if (*p != L'%') {
        out.push_back(*p++);
        continue;
      }
      p = AppendPlaceholder(out, p, Args, Count, next);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::wstring();
  }
}
