/*
 * Converts text among UTF-8, UTF-16 and wchar_t strings by taking one code point at a time from
 * the input and appending it to the output in the other encoding. NextUtf8, NextWide and
 * DecodeUtf16 read; AppendUtf8, AppendWide and PushWide write. The readers advance a position, so
 * every step consumes at least one unit and the loops end on damaged input too. Lone surrogates
 * pass through NextWide and PushWide untouched, which leaves the choice between U+FFFD and keeping
 * them to the callers.
 */
#include "base/utf.h"

namespace {

static_assert(sizeof(wchar_t) == 2 || sizeof(wchar_t) == 4, "wchar_t holds UTF-16 or UTF-32");

constexpr char32_t LastCodePoint = 0x10FFFF;
constexpr char32_t HighSurrogateFirst = 0xD800;
constexpr char32_t LowSurrogateFirst = 0xDC00;
constexpr char32_t SurrogateLast = 0xDFFF;
constexpr char32_t SupplementaryFirst = 0x10000;

bool IsSurrogate(char32_t Code) { return Code >= HighSurrogateFirst && Code <= SurrogateLast; }
bool IsHighSurrogate(char32_t Code) {
  return Code >= HighSurrogateFirst && Code < LowSurrogateFirst;
}
bool IsLowSurrogate(char32_t Code) { return Code >= LowSurrogateFirst && Code <= SurrogateLast; }

// Both halves must have been checked by the caller, since the unsigned subtractions wrap
// otherwise. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
char32_t Combine(char32_t High, char32_t Low) {
  return SupplementaryFirst + ((High - HighSurrogateFirst) << 10) + (Low - LowSurrogateFirst);
}

bool IsScalarValue(char32_t Code) { return Code <= LastCodePoint && !IsSurrogate(Code); }

// Appends Code unchecked: a lone surrogate kept on purpose goes in as it is.
void PushWide(std::wstring& Out, char32_t Code) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (Code >= SupplementaryFirst) {
      // Taking off 0x10000 leaves 20 bits, ten for each half: U+1F600 becomes 0xF600, hence D83D
      // and DE00.
      Code -= SupplementaryFirst;
      Out.push_back(static_cast<wchar_t>(HighSurrogateFirst + (Code >> 10)));
      Out.push_back(static_cast<wchar_t>(LowSurrogateFirst + (Code & 0x3FF)));
      return;
    }
  }
  Out.push_back(static_cast<wchar_t>(Code));
}

// The code point at Text[At], advancing At past it. Where wchar_t has 16
// bits a surrogate pair is one code point; a lone surrogate is answered as
// it is, and so is anything above U+10FFFF (a negative wchar_t among them).
char32_t NextWide(std::wstring_view Text, size_t& At) {
  char32_t unit = static_cast<uint32_t>(Text[At++]);
  if constexpr (sizeof(wchar_t) == 2) {
    // Drops the sign extension a signed 16-bit wchar_t would bring, which would hide surrogates
    // from the range checks.
    unit &= 0xFFFF;
    if (IsHighSurrogate(unit) && At < Text.size()) {
      const char32_t low = static_cast<uint16_t>(Text[At]);
      if (IsLowSurrogate(low)) {
        At++;
        return Combine(unit, low);
      }
    }
  }
  return unit;
}

// Unit(i) answers the UTF-16 unit at i and is called only with i below Count, so one loop serves
// both the span and the raw bytes.
template <class UnitAt>
std::wstring DecodeUtf16(size_t Count, UnitAt Unit, LoneSurrogate Lone) {
  std::wstring text;
  text.reserve(Count);
  for (size_t i = 0; i < Count; ++i) {
    char32_t code = Unit(i);
    if (IsSurrogate(code)) {
      // The 0 standing in after the last unit is no low surrogate, so a high surrogate at the end
      // counts as lone.
      const char32_t low = i + 1 < Count ? Unit(i + 1) : 0;
      if (IsHighSurrogate(code) && IsLowSurrogate(low)) {
        PushWide(text, Combine(code, low));
        ++i;
        continue;
      }
      // Only this unit is consumed; the one after it is decoded on its own in the next round.
      if (Lone == LoneSurrogate::Replace) code = ReplacementCharacter;
    }
    PushWide(text, code);
  }
  return text;
}

}  // namespace

char32_t NextUtf8(const char*& Text, size_t Available) {
  const auto lead = static_cast<unsigned char>(Text[0]);
  if (lead < 0x80) {
    ++Text;
    return lead;
  }
  // Length and the range of the second byte (which excludes overlong forms,
  // surrogates and code points above U+10FFFF), from the Unicode table of
  // well-formed UTF-8 byte sequences.
  size_t length = 0;
  char32_t code = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    // E0 80 to E0 9F would encode values below U+0800, and ED A0 upwards the surrogates.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    // F0 80 to F0 8F would encode values below U+10000, and F4 90 upwards values above U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  size_t used = 1;
  // A byte that cannot lead leaves length at 0, so the loop is skipped and that single byte
  // becomes one U+FFFD.
  for (; length != 0 && used < length && used < Available; used++) {
    const auto next = static_cast<unsigned char>(Text[used]);
    // Stops before counting the offending byte, which then starts the next sequence: E2 82 41
    // gives U+FFFD and then "A", while E2 82 AC gives U+20AC.
    if (next < (used == 1 ? low : 0x80) || next > (used == 1 ? high : 0xBF)) break;
    code = (code << 6) | (next & 0x3F);
  }
  Text += used;
  return used == length ? code : ReplacementCharacter;
}

void AppendUtf8(std::string& Out, char32_t Code) {
  if (!IsScalarValue(Code)) Code = ReplacementCharacter;
  if (Code < 0x80) {
    Out += static_cast<char>(Code);
  } else if (Code < 0x800) {
    Out += static_cast<char>(0xC0 | (Code >> 6));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else if (Code < SupplementaryFirst) {
    Out += static_cast<char>(0xE0 | (Code >> 12));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Code >> 18));
    Out += static_cast<char>(0x80 | ((Code >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  }
}

void AppendWide(std::wstring& Out, char32_t Code) {
  PushWide(Out, IsScalarValue(Code) ? Code : ReplacementCharacter);
}

std::string WideToUtf8(std::wstring_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (size_t at = 0; at < Text.size();) AppendUtf8(out, NextWide(Text, at));
  return out;
}

std::wstring Utf8ToWide(std::string_view Text) {
  std::wstring out;
  // Enough for the whole result: no sequence yields more wide units than it has bytes, even four
  // bytes that become a surrogate pair.
  out.reserve(Text.size());
  const char* at = Text.data();
  const char* end = at + Text.size();
  while (at < end) AppendWide(out, NextUtf8(at, static_cast<size_t>(end - at)));
  return out;
}

std::wstring WideFromUtf16(std::span<const char16_t> Units, LoneSurrogate Lone) {
  return DecodeUtf16(
      Units.size(), [Units](size_t i) { return static_cast<char32_t>(Units[i]); }, Lone);
}

std::wstring WideFromUtf16Le(const uint8_t* Bytes, size_t Count, LoneSurrogate Lone) {
  return DecodeUtf16(
      Count,
      [Bytes](size_t i) { return static_cast<char32_t>(Bytes[2 * i] | (Bytes[2 * i + 1] << 8)); },
      Lone);
}

std::u16string Utf16FromWide(std::wstring_view Text, LoneSurrogate Lone) {
  std::u16string units;
  units.reserve(Text.size());
  for (size_t at = 0; at < Text.size();) {
    char32_t code = NextWide(Text, at);
    // Values above U+10FFFF are replaced even with Keep, because no surrogate pair can express
    // them.
    if (code > LastCodePoint || (IsSurrogate(code) && Lone == LoneSurrogate::Replace))
      code = ReplacementCharacter;
    if (code >= SupplementaryFirst) {
      code -= SupplementaryFirst;
      units.push_back(static_cast<char16_t>(HighSurrogateFirst + (code >> 10)));
      units.push_back(static_cast<char16_t>(LowSurrogateFirst + (code & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(code));
    }
  }
  return units;
}
