#include "base/wildcard.h"

#include <algorithm>

namespace {

// The number of literal characters that end the pattern: nothing after its
// last wildcard can stretch, so in any match they end the name.
size_t LiteralEnd(std::wstring_view pattern) {
  size_t tail = 0;
  while (tail < pattern.size() && pattern[pattern.size() - 1 - tail] != L'*' &&
         pattern[pattern.size() - 1 - tail] != L'?')
    tail++;
  return tail;
}

bool EndsWith(std::wstring_view name, std::wstring_view pattern, size_t literal,
              const WildcardFold& fold) {
  if (literal > name.size()) return false;
  for (size_t i = 1; i <= literal; i++)
    if (fold(pattern[pattern.size() - i]) != fold(name[name.size() - i])) return false;
  return true;
}

bool Walk(std::wstring_view Name, std::wstring_view Pattern, const WildcardRules& Rules);

}  // namespace

// The literal end is checked first: it rejects most names in a few steps,
// where the walk would try every start of a trailing literal ("*.zip") along
// the whole name.
bool MatchWildcard(std::wstring_view Name, std::wstring_view Pattern, const WildcardRules& Rules) {
  if (Rules.StarDotStarIsStar && Pattern == L"*.*") Pattern = L"*";
  return EndsWith(Name, Pattern, LiteralEnd(Pattern), Rules.Fold) && Walk(Name, Pattern, Rules);
}

WildcardPattern::WildcardPattern(std::wstring_view Pattern, const WildcardRules& Rules)
    : m_Pattern(Rules.StarDotStarIsStar && Pattern == L"*.*" ? L"*" : Pattern),
      m_Rules(Rules),
      m_Head(std::min(m_Pattern.find(L'*'), m_Pattern.size())),
      m_Tail(LiteralEnd(m_Pattern)) {}

bool WildcardPattern::Matches(std::wstring_view Name) const {
  if (Name.size() < m_Head) return false;
  const WildcardFold& fold = m_Rules.Fold;
  for (size_t i = 0; i < m_Head; i++)
    if (m_Pattern[i] != L'?' && fold(m_Pattern[i]) != fold(Name[i])) return false;
  return EndsWith(Name, m_Pattern, m_Tail, fold) && Walk(Name, m_Pattern, m_Rules);
}

namespace {

// Walks name and pattern together. A star that stands for a run is noted
// with where its run began; on a mismatch the run grows by one character and
// the pattern goes on from just after that star. Going back to an earlier
// star is never needed: the later star can take any run the earlier one
// would have left over.
bool Walk(std::wstring_view Name, std::wstring_view Pattern, const WildcardRules& Rules) {
  const WildcardFold& fold = Rules.Fold;
  constexpr size_t NoStar = std::wstring_view::npos;
  size_t n = 0;
  size_t p = 0;
  size_t star = NoStar;   // the pattern position of the last star that stood for a run
  size_t runStart = 0;    // where that run began in the name
  bool afterStar = true;  // p is the start of the pattern or just after such a star
  for (;;) {
    if (afterStar && p + 1 == Pattern.size() && Pattern[p] == L'*') return true;
    if (n == Name.size()) break;
    if (p < Pattern.size()) {
      const wchar_t want = Pattern[p];
      const bool same = fold(want) == fold(Name[n]);
      if (want == L'*' && !(Rules.StarMeetsStarAsCharacter && same)) {
        star = p++;
        runStart = n;
        afterStar = true;
        continue;
      }
      if (want == L'?' || same) {
        n++;
        p++;
        afterStar = false;
        continue;
      }
    }
    if (star == NoStar) return false;
    p = star + 1;
    n = ++runStart;
    afterStar = true;
  }
  while (p < Pattern.size() && Pattern[p] == L'*') p++;
  return p == Pattern.size();
}

}  // namespace
