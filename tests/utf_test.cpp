// The text conversions of base/utf.h: well-formed text both ways, and every
// kind of malformed input, which becomes U+FFFD (or, for UTF-16 names that
// must be found again, keeps its lone surrogates).
#include "base/utf.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Code points at the edges of every UTF-8 length and of the UTF-16 planes,
// with both encodings.
TEST(Utf, BoundaryCodePointsConvertBothWays) {
  struct Case {
    char32_t Code;
    std::string Utf8;
    std::u16string Utf16;
  };
  const Case cases[] = {
      {0x0000, std::string(1, '\0'), std::u16string(1, u'\0')},
      {0x007F, "\x7f", u"\x7f"},
      {0x0080, "\xc2\x80", u"\x80"},
      {0x07FF, "\xdf\xbf", u"\u07ff"},
      {0x0800, "\xe0\xa0\x80", u"\u0800"},
      {0xD7FF, "\xed\x9f\xbf", u"\ud7ff"},
      {0xE000, "\xee\x80\x80", u"\ue000"},
      {0xFFFD, "\xef\xbf\xbd", u"\ufffd"},
      {0xFFFF, "\xef\xbf\xbf", u"\uffff"},
      {0x10000, "\xf0\x90\x80\x80", u"\U00010000"},
      {0x1F600, "\xf0\x9f\x98\x80", u"\U0001F600"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.Code));
    const std::wstring wide(1, static_cast<wchar_t>(c.Code));
    EXPECT_EQ(WideToUtf8(wide), c.Utf8);
    EXPECT_EQ(Utf8ToWide(c.Utf8), wide);
    EXPECT_EQ(Utf16FromWide(wide), c.Utf16);
    EXPECT_EQ(WideFromUtf16(c.Utf16), wide);
    std::string out;
    AppendUtf8(out, c.Code);
    EXPECT_EQ(out, c.Utf8);
  }
}

TEST(Utf, ConvertsUtf8BothWays) {
  const std::wstring wide = L"D:\\Fotos \u00dcberblick\\\u20ac \U0001D11E \u65e5\u672c.jpg";
  const std::string utf8 = WideToUtf8(wide);
  EXPECT_EQ(utf8,
            "D:\\Fotos \xc3\x9c"
            "berblick\\\xe2\x82\xac \xf0\x9d\x84\x9e \xe6\x97\xa5\xe6\x9c\xac.jpg");
  EXPECT_EQ(Utf8ToWide(utf8), wide);
  EXPECT_EQ(Utf8ToWide(""), L"");
  EXPECT_EQ(WideToUtf8(L""), "");
  EXPECT_EQ(Utf8ToWide(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
}

// Each maximal invalid subsequence becomes one U+FFFD; what follows it is
// decoded afresh.
TEST(Utf, MalformedUtf8BecomesReplacementCharacters) {
  struct Case {
    const char* Name;
    std::string Bytes;
    std::wstring Wide;
  };
  const Case cases[] = {
      {"byte that never leads", "\xff", L"\uFFFD"},
      {"stray continuation byte",
       "a\x80"
       "b",
       L"a\uFFFD"
       L"b"},
      {"truncated at the end", "\xe2\x82", L"\uFFFD"},
      {"truncated before ASCII",
       "\xe2\x82"
       "A",
       L"\uFFFD"
       L"A"},
      {"truncated four-byte sequence", "\xf0\x9f\x98", L"\uFFFD"},
      {"lead byte at the very end", "\xf0\x9f\x98\x80\xf0", L"\U0001F600\uFFFD"},
      {"overlong '/' in two bytes", "\xc0\xaf", L"\uFFFD\uFFFD"},
      {"overlong '/' in three bytes", "\xe0\x80\xaf", L"\uFFFD\uFFFD\uFFFD"},
      {"overlong U+FFFF in four bytes", "\xf0\x8f\xbf\xbf", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded high surrogate", "\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"},
      {"encoded low surrogate", "\xed\xbf\xbf", L"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"five-byte form", "\xf8\x88\x80\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"bytes FE and FF", "\xfe\xfe\xff\xff", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToWide(c.Bytes), c.Wide) << c.Name;

  // Every single byte and every pair decode without trouble.
  for (int first = 0; first < 256; first++)
    for (int second = 0; second < 256; second++) {
      const std::string bytes{static_cast<char>(first), static_cast<char>(second)};
      const std::wstring decoded = Utf8ToWide(bytes);
      EXPECT_FALSE(decoded.empty());
      EXPECT_LE(decoded.size(), 2u);
    }
}

TEST(Utf, WideTextThatIsNoUnicodeBecomesReplacementCharacters) {
  std::wstring unencodable;
  unencodable += static_cast<wchar_t>(0xD800);
  unencodable += static_cast<wchar_t>(0xDFFF);
  unencodable += static_cast<wchar_t>(0x110000);
  unencodable += static_cast<wchar_t>(-1);
  EXPECT_EQ(WideToUtf8(unencodable), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(Utf16FromWide(unencodable), u"\ufffd\ufffd\ufffd\ufffd");
  // Kept surrogates go out as the same units; nothing beyond U+10FFFF can.
  EXPECT_EQ(Utf16FromWide(unencodable, LoneSurrogate::Keep),
            (std::u16string{0xD800, 0xDFFF, 0xFFFD, 0xFFFD}));
  std::wstring appended;
  for (char32_t code : {char32_t{0xD800}, char32_t{0x110000}, char32_t{'x'}})
    AppendWide(appended, code);
  EXPECT_EQ(appended, L"\uFFFD\uFFFDx");
}

TEST(Utf, Utf16SurrogatesPairUpOrAreReplacedOrKept) {
  struct Case {
    const char* Name;
    std::u16string Units;
    std::wstring Replaced;
    std::wstring Kept;
  };
  const std::wstring loneHigh(1, static_cast<wchar_t>(0xD83D));
  const std::wstring loneLow(1, static_cast<wchar_t>(0xDE00));
  const Case cases[] = {
      {"pair", {u'a', 0xD83D, 0xDE00, u'b'}, L"a\U0001F600b", L"a\U0001F600b"},
      {"first and last pair",
       {0xD800, 0xDC00, 0xDBFF, 0xDFFF},
       L"\U00010000\U0010FFFF",
       L"\U00010000\U0010FFFF"},
      {"high surrogate at the end", {u'a', 0xD83D}, L"a\uFFFD", L"a" + loneHigh},
      {"high surrogate before a letter", {0xD83D, u'b'}, L"\uFFFDb", loneHigh + L"b"},
      {"low surrogate alone", {0xDE00, u'b'}, L"\uFFFDb", loneLow + L"b"},
      {"pair reversed", {0xDE00, 0xD83D}, L"\uFFFD\uFFFD", loneLow + loneHigh},
      {"two high surrogates, then a low",
       {0xD83D, 0xD83D, 0xDE00},
       L"\uFFFD\U0001F600",
       loneHigh + L"\U0001F600"},
      {"nothing", {}, L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(WideFromUtf16(c.Units), c.Replaced);
    EXPECT_EQ(WideFromUtf16(c.Units, LoneSurrogate::Keep), c.Kept);
    // What was kept is written back unchanged.
    EXPECT_EQ(Utf16FromWide(c.Kept, LoneSurrogate::Keep), c.Units);
    // Little-endian bytes, as volumes store names, read the same; from an
    // odd address too.
    std::vector<uint8_t> bytes(1);
    for (char16_t unit : c.Units) {
      bytes.push_back(static_cast<uint8_t>(unit));
      bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    EXPECT_EQ(WideFromUtf16Le(bytes.data() + 1, c.Units.size()), c.Replaced);
    EXPECT_EQ(WideFromUtf16Le(bytes.data() + 1, c.Units.size(), LoneSurrogate::Keep), c.Kept);
  }
}

// NextUtf8 reads one code point and no byte it does not need: not past
// the count given, and not past a byte that cannot continue the sequence.
TEST(Utf, NextUtf8StopsWhereTheSequenceOrTheTextEnds) {
  struct Case {
    const char* Name;
    std::string Bytes;
    size_t Available;
    char32_t Code;
    size_t Used;
  };
  const Case cases[] = {
      {"ASCII", "ab", 2, 'a', 1},
      {"two bytes", "\xc3\xa9z", 3, 0xE9, 2},
      {"four bytes", "\xf0\x9f\x98\x80", 4, 0x1F600, 4},
      {"cut short by the count", "\xf0\x9f\x98\x80", 2, 0xFFFD, 2},
      {"ended by a NUL", std::string("\xe2\x82\0x", 4), SIZE_MAX, 0xFFFD, 2},
      {"bad second byte", "\xe2(", 2, 0xFFFD, 1},
      {"never a lead", "\x80\x80", 2, 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const char* at = c.Bytes.data();
    EXPECT_EQ(NextUtf8(at, c.Available), c.Code);
    EXPECT_EQ(static_cast<size_t>(at - c.Bytes.data()), c.Used);
  }
}

}  // namespace
