// The type-safe formatter of the printf-style wide formats. Placeholders are
// parsed here; numbers are rendered by snprintf with a narrow format rebuilt
// from the parsed flags, width and precision and an argument of the matching
// C type, so they come out exactly as printf prints them. Strings and
// characters are padded here. Anything that cannot be formatted safely is
// copied to the output as it stands.

#include "engine/format.h"

#include <cstdio>
#include <new>
#include <string>

namespace {

// Widths and precisions beyond this are not a sane message; such a
// placeholder is written literally rather than allocating without bound.
constexpr int MaxFieldSize = 4096;

constexpr char32_t ReplacementChar = 0xFFFD;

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

void AppendCodePoint(std::wstring& out, char32_t code) {
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = ReplacementChar;
  if constexpr (sizeof(wchar_t) == 2) {
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
      return;
    }
  }
  out.push_back(static_cast<wchar_t>(code));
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
    AppendCodePoint(text, ReplacementChar);
  } else if (code != 0) {
    AppendCodePoint(text, static_cast<char32_t>(code));
  }
  AppendPadded(out, ph, text);
  return true;
}

// The length in bytes of the UTF-8 sequence led by Lead, with the range its
// second byte must fall in; 0 for a byte that cannot lead a sequence.
int Utf8SequenceLength(unsigned char lead, unsigned char& low, unsigned char& high) {
  low = 0x80;
  high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0) low = 0xA0;  // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) low = 0x90;  // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Decodes one code point at Text and advances past it. An invalid sequence
// gives U+FFFD and is skipped up to the first byte that does not belong to it.
char32_t DecodeUtf8(const unsigned char*& text) {
  unsigned char lead = *text++;
  if (lead < 0x80) return lead;
  unsigned char low = 0;
  unsigned char high = 0;
  int length = Utf8SequenceLength(lead, low, high);
  if (length == 0) return ReplacementChar;
  char32_t code = lead & (0x3F >> (length - 1));
  for (int i = 1; i < length; ++i) {
    unsigned char byte = *text;
    if (byte < low || byte > high) return ReplacementChar;
    code = (code << 6) | (byte & 0x3F);
    ++text;
    low = 0x80;
    high = 0xBF;
  }
  return code;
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
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while ((limit < 0 || result.size() < static_cast<size_t>(limit)) && *p != 0) {
    std::wstring one;
    AppendCodePoint(one, DecodeUtf8(p));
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
