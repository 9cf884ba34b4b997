// The one wildcard matcher: the engine's masks (MatchMask) and the backends'
// FindFirstFile patterns read through it, each with its own rules.
#include "base/wildcard.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "engine/korvane_engine.h"
#include "platform/offline/offline_common.h"

namespace {

std::string Quoted(const wchar_t* Text) { return testing::PrintToString(std::wstring(Text)); }

// The rules of the backends' listings: ASCII case, "*.*" for "*".
bool MatchesListing(const wchar_t* Name, const wchar_t* Pattern) {
  return MatchWildcard(Name, Pattern, {.Fold = UpperAscii, .StarDotStarIsStar = true});
}

// Each case with what the engine's mask answers and what a listing matches.
// They differ only for "*.*" and for stars in the name.
TEST(Wildcard, MasksAndListings) {
  struct Case {
    const wchar_t* Name;
    const wchar_t* Pattern;
    int32_t Mask;  // MatchMask
    bool Listing;
  };
  const std::wstring manyA(64, L'a');
  const std::wstring manyStars = L"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a";
  const std::wstring manyStarsThenB = manyStars + L"*b";
  const std::wstring fewA(19, L'a');
  const Case cases[] = {
      // empty strings
      {L"", L"", 1, true},
      {L"", L"*", 1, true},
      {L"", L"***", 1, true},
      {L"", L"?", 0, false},
      {L"", L"a", 0, false},
      {L"abc", L"", 0, false},
      // plain characters, ASCII case only
      {L"ABC", L"abc", 1, true},
      {L"abc", L"abd", 0, false},
      {L"ab", L"abc", 0, false},
      {L"\u00c9T\u00c9", L"\u00e9t\u00e9", 0, false},
      // "?": exactly one character
      {L"abc", L"a?c", 1, true},
      {L"ac", L"a?c", 0, false},
      {L"abc", L"???", 1, true},
      {L"abc", L"??", 0, false},
      {L"abc", L"????", 0, false},
      {L"a.b", L"a?b", 1, true},
      // stars, leading, inner, doubled and trailing
      {L"abc", L"*", 1, true},
      {L"abc", L"a*", 1, true},
      {L"abc", L"*c", 1, true},
      {L"abc", L"*b*", 1, true},
      {L"abc", L"a**c", 1, true},
      {L"abc", L"abc*", 1, true},
      {L"abc", L"abc***", 1, true},
      {L"abc", L"abcd*", 0, false},
      {L"abc", L"a*d", 0, false},
      {L"abcbd", L"*b?", 1, true},
      {L"abcbd", L"*b?c", 0, false},
      {L"mississippi", L"m*iss*ppi", 1, true},
      {L"mississippi", L"m*iss*iss*iss*", 0, false},
      {L"D:\\a.tar.gz", L"*.gz", 1, true},
      {L"D:\\a.gz.tar", L"*.gz", 0, false},
      // many stars: no backtracking through every way of placing them
      {manyA.c_str(), manyStarsThenB.c_str(), 0, false},
      {manyA.c_str(), manyStars.c_str(), 1, true},
      {fewA.c_str(), manyStars.c_str(), 0, false},
      // "*.*": every name in a listing, names with a dot for a mask
      {L"README", L"*.*", 0, true},
      {L"a.b", L"*.*", 1, true},
      {L".", L"*.*", 1, true},
      {L"README", L"*.**", 0, false},
      // stars in the name: a mask's star meets them as a plain character
      {L"a*b", L"a*", 0, true},
      {L"a*b", L"?*", 0, true},
      {L"a*b", L"a*b", 1, true},
      {L"*b", L"*", 1, true},
      {L"x*b", L"x**", 1, true},
      {L"a*", L"*a*", 1, true},
      // paths as the engine masks them
      {L"C:\\dir\\x.LOG", L"?:\\*.log", 1, true},
      {L"c:\\Data\\File.txt", L"C:\\Data*", 1, true},
      {L"c:\\Dat", L"C:\\Data*", 0, false},
      {L"C:\\Progs\\Installshield Installation Information\\x",
       L"?:\\*\\Installshield Installation Information\\*", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quoted(c.Name) + " against " + Quoted(c.Pattern));
    EXPECT_EQ(MatchMask(c.Name, c.Pattern), c.Mask);
    EXPECT_EQ(MatchesListing(c.Name, c.Pattern), c.Listing);
    EXPECT_EQ(MatchesWildcard(c.Name, c.Pattern, UpperAscii), c.Listing);
  }
  EXPECT_EQ(MatchMask(L"abc", nullptr), 0);
  EXPECT_EQ(MatchMask(nullptr, L"*"), 0);
  EXPECT_EQ(MatchMask(nullptr, nullptr), 0);
}

// The caller's fold decides which characters are the same.
TEST(Wildcard, ComparesThroughTheCallersFold) {
  // An upper-case table such as a volume's $UpCase: ASCII and a few accents.
  const std::map<wchar_t, wchar_t> accents = {{L'\u00e9', L'\u00c9'}, {L'\u00e8', L'\u00c8'}};
  const auto table = [&](wchar_t c) {
    auto found = accents.find(c);
    return found != accents.end() ? found->second : UpperAscii(c);
  };
  struct Case {
    const wchar_t* Name;
    const wchar_t* Pattern;
    bool Exact;
    bool Ascii;
    bool Table;
  };
  const Case cases[] = {
      {L"abc", L"abc", true, true, true},
      {L"ABC", L"abc", false, true, true},
      {L"ABC", L"a?c", false, true, true},
      {L"\u00c9t\u00e9", L"\u00e9T\u00c9", false, false, true},
      {L"\u00c9t\u00e9", L"\u00e9*", false, false, true},
      {L"\u00e8", L"\u00e9", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quoted(c.Name) + " against " + Quoted(c.Pattern));
    EXPECT_EQ(MatchWildcard(c.Name, c.Pattern), c.Exact);
    EXPECT_EQ(MatchWildcard(c.Name, c.Pattern, {.Fold = UpperAscii}), c.Ascii);
    EXPECT_EQ(MatchWildcard(c.Name, c.Pattern, {.Fold = table}), c.Table);
  }
}

// The textbook definition of a match, tried every way: '*' any run, '?' any
// one character, anything else itself (names here hold no star).
bool MatchesByDefinition(std::wstring_view name, std::wstring_view pattern) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == L'*')
    return MatchesByDefinition(name, pattern.substr(1)) ||
           (!name.empty() && MatchesByDefinition(name.substr(1), pattern));
  return !name.empty() && (pattern[0] == L'?' || UpperAscii(pattern[0]) == UpperAscii(name[0])) &&
         MatchesByDefinition(name.substr(1), pattern.substr(1));
}

// Short random names and patterns over a small alphabet, so that stars,
// question marks and literal ends meet in every arrangement.
TEST(Wildcard, AgreesWithTheDefinitionOnRandomNamesAndPatterns) {
  std::mt19937 random(3);
  const std::wstring nameLetters = L"abAB.";
  const std::wstring patternLetters = L"ab.*?";
  auto draw = [&](const std::wstring& letters, size_t longest) {
    std::wstring text(random() % (longest + 1), L' ');
    for (wchar_t& c : text) c = letters[random() % letters.size()];
    return text;
  };
  for (int round = 0; round < 20000; round++) {
    std::wstring name = draw(nameLetters, 8);
    std::wstring pattern = draw(patternLetters, 6);
    bool expected = MatchesByDefinition(name, pattern);
    ASSERT_EQ(MatchMask(name.c_str(), pattern.c_str()) == 1, expected)
        << Quoted(name.c_str()) << " against " << Quoted(pattern.c_str());
    ASSERT_EQ(MatchWildcard(name, pattern, {.Fold = UpperAscii}), expected)
        << Quoted(name.c_str()) << " against " << Quoted(pattern.c_str());
    ASSERT_EQ(WildcardPattern(pattern, {.Fold = UpperAscii}).Matches(name), expected)
        << Quoted(name.c_str()) << " against the measured " << Quoted(pattern.c_str());
  }
}

}  // namespace
