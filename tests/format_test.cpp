// Tests of FormatMessageText: every conversion, flags, widths and precisions,
// the Windows string and integer-size rules, and the literal fallback for
// placeholders without a usable argument.

#include <gtest/gtest.h>

#include <climits>
#include <cwchar>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/format.h"

namespace {

template <class... A>
std::vector<FormatArg> Args(const A&... values) {
  return {MakeFormatArg(values)...};
}

std::wstring Format(const wchar_t* format, const std::vector<FormatArg>& args) {
  return FormatMessageText(format, args.data(), args.size());
}

struct FormatCase {
  const wchar_t* Format;
  std::vector<FormatArg> Args;
  const wchar_t* Expected;
};

void RunCases(const std::vector<FormatCase>& cases) {
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "format #" << (&c - cases.data()));
    EXPECT_EQ(Format(c.Format, c.Args), c.Expected) << "format: " << c.Format;
  }
}

TEST(FormatConversions, Integers) {
  RunCases({
      {L"%d", Args(42), L"42"},
      {L"%i", Args(-42), L"-42"},
      {L"%u", Args(4000000000u), L"4000000000"},
      {L"%x|%X", Args(0xBEEFu, 0xBEEFu), L"beef|BEEF"},
      {L"%o", Args(8u), L"10"},
      {L"%02X", Args(10), L"0A"},
      {L"%02X", Args(0x1ABu), L"1AB"},
      {L"%4u|", Args(7u), L"   7|"},
      {L"%4X|", Args(255u), L"  FF|"},
      {L"%-5d|", Args(12), L"12   |"},
      {L"%+d %+d", Args(5, -5), L"+5 -5"},
      {L"% d", Args(5), L" 5"},
      {L"%#x %#o", Args(255u, 8u), L"0xff 010"},
      {L"%.3d", Args(7), L"007"},
      {L"%lu %ld", Args(4294967295u, -1), L"4294967295 -1"},
      {L"%I64d", Args(int64_t{-9000000000}), L"-9000000000"},
      {L"%I64u", Args(uint64_t{18446744073709551615u}), L"18446744073709551615"},
      {L"%lld %llx", Args(int64_t{1} << 40, uint64_t{1} << 40), L"1099511627776 10000000000"},
      {L"%I32d", Args(int64_t{-1}), L"-1"},
      // Without I64 or ll the value is taken as 32 bits, as Windows does.
      {L"%u", Args(uint64_t{0x100000005}), L"5"},
      {L"%d", Args(0xFFFFFFFFu), L"-1"},
      {L"%x", Args(int64_t{-1}), L"ffffffff"},
      {L"%hd %hu", Args(70000, 70000), L"4464 4464"},
      {L"%hhd %hhu", Args(255u, 255u), L"-1 255"},
      // Signedness follows the conversion, not the argument.
      {L"%u", Args(-1), L"4294967295"},
      {L"%I64u", Args(int64_t{-1}), L"18446744073709551615"},
      {L"%I64d", Args(uint64_t{18446744073709551615u}), L"-1"},
      {L"%d", Args(L'A'), L"65"},
  });
}

TEST(FormatConversions, FloatsCharsAndPercent) {
  RunCases({
      {L"%.2f%%", Args(99.456), L"99.46%"},
      {L"%f", Args(1.5), L"1.500000"},
      {L"%08.3f", Args(-3.14159), L"-003.142"},
      {L"%e|%E", Args(12345.678, 12345.678), L"1.234568e+04|1.234568E+04"},
      {L"%g|%G", Args(0.0001, 1e20), L"0.0001|1E+20"},
      {L"%lf %Lf", Args(0.5, 0.5), L"0.500000 0.500000"},
      {L"%c", Args(L'A'), L"A"},
      {L"%c", Args(wchar_t{0xE9}), L"\u00E9"},
      {L"%c%c", Args(66, 67u), L"BC"},
      {L"[%3c|%-3c]", Args(L'x', L'y'), L"[  x|y  ]"},
      {L"%c", Args(uint64_t{0x110000}), L"\uFFFD"},
      {L"100%%", Args(), L"100%"},
  });
}

TEST(FormatConversions, Strings) {
  const char* nullNarrow = nullptr;
  const wchar_t* nullWide = nullptr;
  RunCases({
      {L"%s", Args(L"wide"), L"wide"},
      {L"%S", Args("narrow"), L"narrow"},
      {L"%ls %ws %hs", Args(L"a", L"b", "c"), L"a b c"},
      {L"%lS %hS", Args(L"w", "n"), L"w n"},
      {L"%S", Args("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), L"caf\u00E9 \u20AC \U0001F600"},
      {L"%s|%S", Args(nullWide, nullNarrow), L"(null)|(null)"},
      {L"%.3s|%.2S", Args(L"abcdef", "xyz"), L"abc|xy"},
      {L"%.2S", Args("\xC3\xA9\xC3\xA9\xC3\xA9"), L"\u00E9\u00E9"},
      {L"%-10s|%6S|", Args(L"left", "right"), L"left      | right|"},
      {L"%8.2s|", Args(L"abc"), L"      ab|"},
      {L"%s", Args(std::wstring(L"std")), L"std"},
  });
}

TEST(FormatConversions, NarrowInvalidUtf8BecomesReplacement) {
  const std::vector<std::pair<const char*, const wchar_t*>> cases = {
      {"a\xFF" "b", L"a\uFFFDb"},             // never a UTF-8 byte
      {"\x80" "x", L"\uFFFDx"},               // stray continuation byte
      {"\xC0\xAF", L"\uFFFD\uFFFD"},          // overlong '/'
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xE2\x82" "x", L"\uFFFDx"},           // sequence cut short
      {"end\xE2\x82", L"end\uFFFD"},          // cut short by the terminator
      {"\xF0\x9F\x98", L"\uFFFD"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(FormatText(L"%S", cases[i].first), cases[i].second) << "case " << i;
  }
}

TEST(FormatConversions, PrecisionReadsNoFurtherThanItsLimit) {
  // Buffers without a terminator: reading past the precision is an overflow
  // the address sanitizer reports.
  auto wide = std::make_unique<wchar_t[]>(3);
  wide[0] = L'a';
  wide[1] = L'b';
  wide[2] = L'c';
  EXPECT_EQ(FormatText(L"%.3s", static_cast<const wchar_t*>(wide.get())), L"abc");
  auto narrow = std::make_unique<char[]>(2);
  narrow[0] = 'x';
  narrow[1] = 'y';
  EXPECT_EQ(FormatText(L"%.2S", static_cast<const char*>(narrow.get())), L"xy");
}

TEST(FormatArguments, LiteralWhenMissingOrOfTheWrongKind) {
  RunCases({
      {L"%d and %s", Args(1), L"1 and %s"},
      {L"%I64d", Args(), L"%I64d"},
      {L"%-08.3f", Args(), L"%-08.3f"},
      // The wrong-kind argument is consumed: the next placeholder gets the next one.
      {L"%s=%d", Args(7, 8), L"%s=8"},
      {L"%d,%u", Args(L"str", 9u), L"%d,9"},
      {L"%f|%g", Args(3, 2.5), L"%f|2.5"},
      {L"%c|%c", Args(1.0, L'z'), L"%c|z"},
      {L"%S|%s", Args(L"wide", L"wide"), L"%S|wide"},
      {L"%s|%S", Args("narrow", "narrow"), L"%s|narrow"},
      {L"%hs", Args(L"wide"), L"%hs"},
      {L"%ls", Args("narrow"), L"%ls"},
      // Extra arguments are ignored.
      {L"%d", Args(1, 2, 3), L"1"},
      {L"no placeholders", Args(1), L"no placeholders"},
  });
}

TEST(FormatArguments, MessageTableLine) {
  EXPECT_EQ(FormatText(L"MftExcludes[%u].Start=%I64d, MftExcludes[%u].End=%I64d", 0u,
                       int64_t{786432}, 0u, int64_t{786464}),
            L"MftExcludes[0].Start=786432, MftExcludes[0].End=786464");
}

TEST(FormatArguments, NullFormatAndNullArgs) {
  FormatArg arg = MakeFormatArg(1);
  EXPECT_EQ(FormatMessageText(nullptr, &arg, 1), L"");
  EXPECT_EQ(FormatMessageText(L"%d%%", nullptr, 0), L"%d%");
  EXPECT_EQ(FormatMessageText(L"%d", nullptr, 5), L"%d");
  EXPECT_EQ(FormatMessageText(L"", &arg, 1), L"");
}

TEST(FormatArguments, UnknownKindIsLiteral) {
  FormatArg arg = MakeFormatArg(1);
  arg.Kind = 99;
  FormatArg next = MakeFormatArg(2);
  FormatArg args[] = {arg, next};
  EXPECT_EQ(FormatMessageText(L"%d %d %s|%d", args, 2), L"%d 2 %s|%d");
}

TEST(FormatLiterals, UnsupportedPlaceholders) {
  RunCases({
      // An incomplete placeholder at the end is written as it stands.
      {L"50%", Args(1), L"50%"},
      {L"50%-08.", Args(1), L"50%-08."},
      {L"%I6", Args(1), L"%I6"},
      // Unknown conversions are literal and consume nothing.
      {L"%y %d", Args(4), L"%y 4"},
      {L"%5.1k%d", Args(4), L"%5.1k4"},
      {L"%n%p%a%d", Args(4), L"%n%p%a4"},
      {L"%Iu %d", Args(4), L"%Iu 4"},
      // A '*' width or precision is not supported: literal, nothing consumed.
      {L"%*d|%.*f|%d", Args(4), L"%*d|%.*f|4"},
      // A '%' that ends a placeholder starts the next one.
      {L"%-%d", Args(3), L"%-3"},
      // Widths and precisions out of all reason are literal too.
      {L"%99999999999d|%.100000f|%d", Args(1, 2.0, 3), L"%99999999999d|%.100000f|1"},
  });
}

// Numbers come out exactly as the C library's printf prints them, for every
// combination of flags, width and precision.
TEST(FormatNumbers, MatchPrintf) {
  const std::vector<std::wstring> flags = {L"", L"-", L"+", L" ", L"0", L"#", L"-+", L"0#", L"+0"};
  const std::vector<std::wstring> widths = {L"", L"1", L"6", L"12"};
  const std::vector<std::wstring> precisions = {L"", L".0", L".3"};
  const long long integers[] = {0, 7, -7, 255, LLONG_MIN, LLONG_MAX};
  const double doubles[] = {0.0, -2.5, 1234.5678, 1e-7, 6.02e23};
  wchar_t expected[256];
  for (const auto& f : flags) {
    for (const auto& w : widths) {
      for (const auto& p : precisions) {
        std::wstring spec = L"%" + f + w + p;
        for (const wchar_t* conv : {L"I64d", L"I64u", L"I64x", L"I64X", L"I64o"}) {
          std::wstring format = spec + conv;
          std::wstring reference = spec + L"ll" + (conv + 3);
          for (long long v : integers) {
            std::swprintf(expected, 256, reference.c_str(), v);
            EXPECT_EQ(FormatText(format.c_str(), int64_t{v}), expected) << format << " " << v;
          }
        }
        for (const wchar_t* conv : {L"f", L"e", L"E", L"g", L"G"}) {
          std::wstring format = spec + conv;
          for (double v : doubles) {
            std::swprintf(expected, 256, format.c_str(), v);
            EXPECT_EQ(FormatText(format.c_str(), v), expected) << format << " " << v;
          }
        }
      }
    }
  }
}

}  // namespace
