#include "base/wildcard.h"

namespace {

// The pattern's literal end (after its last star or question mark) must be
// the end of the name in any match, as nothing after the last wildcard can
// stretch. Checking it first rejects most names in a few steps, where the
// walk below would try every start of a trailing literal ("*.zip") along
// the whole name.
bool EndsAsThePatternMust(std::wstring_view name, std::wstring_view pattern,
                          const WildcardFold& fold) {
  size_t tail = pattern.size();
  while (tail > 0 && pattern[tail - 1] != L'*' && pattern[tail - 1] != L'?') tail--;
  size_t literal = pattern.size() - tail;
  if (literal > name.size()) return false;
  for (size_t i = 1; i <= literal; i++)
    if (fold(pattern[pattern.size() - i]) != fold(name[name.size() - i])) return false;
  return true;
}

}  // namespace

// Walks name and pattern together. A star that stands for a run is noted
// with where its run began; on a mismatch the run grows by one character and
// the pattern goes on from just after that star. Going back to an earlier
// star is never needed: the later star can take any run the earlier one
// would have left over.
bool MatchWildcard(std::wstring_view Name, std::wstring_view Pattern, const WildcardRules& Rules) {
  if (Rules.StarDotStarIsStar && Pattern == L"*.*") Pattern = L"*";
  const WildcardFold& fold = Rules.Fold;
  if (!EndsAsThePatternMust(Name, Pattern, fold)) return false;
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
