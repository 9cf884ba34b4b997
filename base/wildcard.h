// Windows wildcards: '*' stands for any run of characters (none included)
// and '?' for any one character. The match is iterative: a mismatch goes
// back only to the last star, so a match takes at most the product of the
// two lengths in steps, whatever the number of stars.
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>

// The case folding a caller picks: two characters are equal when their folds
// are. Refers to the folder it is made from, which must outlive the match (a
// function, or a lambda written in the call's arguments).
class WildcardFold {
 public:
  // Characters compare as they are.
  WildcardFold() = default;
  WildcardFold(wchar_t (*Function)(wchar_t)) : m_Function(Function) {}
  // Any object with wchar_t operator()(wchar_t) const, such as a lambda that
  // folds through a volume's upper-case table.
  template <class Folder>
    requires(!std::is_function_v<Folder> && std::is_invocable_r_v<wchar_t, const Folder&, wchar_t>)
  WildcardFold(const Folder& Fold)
      : m_Folder(std::addressof(Fold)), m_Call(&CallFolder<Folder>) {}

  wchar_t operator()(wchar_t Character) const {
    if (m_Call) return m_Call(m_Folder, Character);
    return m_Function ? m_Function(Character) : Character;
  }

 private:
  template <class Folder>
  static wchar_t CallFolder(const void* Fold, wchar_t Character) {
    return (*static_cast<const Folder*>(Fold))(Character);
  }

  wchar_t (*m_Function)(wchar_t) = nullptr;
  const void* m_Folder = nullptr;
  wchar_t (*m_Call)(const void*, wchar_t) = nullptr;
};

// 'a' to 'z' as 'A' to 'Z'; every other character as it is.
inline wchar_t UpperAscii(wchar_t Character) {
  return Character >= L'a' && Character <= L'z' ? Character - L'a' + L'A' : Character;
}

// How a pattern is read.
struct WildcardRules {
  WildcardFold Fold;  // exact unless the caller picks a fold
  // "*.*" stands for "*", as FindFirstFile reads it (a name without a dot
  // matches too).
  bool StarDotStarIsStar = false;
  // A star of the pattern that meets a star in the name matches it as a
  // plain character rather than standing for a run, as the engine's masks
  // do: "a*" does not match "a*b". A pattern that is a lone star, or is left
  // with a lone star right after a star that stood for a run, still matches
  // whatever remains.
  bool StarMeetsStarAsCharacter = false;
};

bool MatchWildcard(std::wstring_view Name, std::wstring_view Pattern,
                   const WildcardRules& Rules = {});

// A pattern measured once for matching many names, as MatchWildcard matches
// them. Every match shows the pattern's characters before its first star
// ('?' stands for any) at the start of the name and its literal end (after
// its last star or question mark) at the end; those are compared first and
// refuse most names in a character or two. Refers to Pattern's text and
// Rules' folder, which must outlive it.
class WildcardPattern {
 public:
  WildcardPattern(std::wstring_view Pattern, const WildcardRules& Rules);
  bool Matches(std::wstring_view Name) const;

 private:
  std::wstring_view m_Pattern;
  WildcardRules m_Rules;
  size_t m_Head;  // characters before the first star
  size_t m_Tail;  // characters after the last star or question mark
};
