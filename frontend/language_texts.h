// The texts the front end shows or writes, looked up by key. The built-in
// English texts are always there; a loaded language may replace any of them.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

// The built-in English text of Key, or "" when there is none.
std::wstring BuiltInLanguageString(const std::wstring& Key);

// Every key of the built-in English texts, in the order of the English
// language file, each once.
std::vector<std::wstring> BuiltInLanguageKeys();

// The bytes of the English language file (English.ini) that Korvane writes
// when the wanted language has no file: plain ASCII, CRLF line ends, no
// byte-order mark; a line break in a text is written as the two characters
// backslash and n. Made from the same table as BuiltInLanguageString.
std::string BuiltInEnglishFile();

// The active language of a front end: the texts of a loaded language over
// the built-in English ones. A front end owns one and hands it to what
// shows or writes texts; the engine's thread may read it during a run.
class LanguageTexts {
 public:
  // The text of Key in the active language, else the built-in English text,
  // else the key itself (so a missing text is visible, not blank).
  std::wstring GetLanguageString(const std::wstring& Key) const;

  // The text of Key in the active language, else the built-in English text,
  // else "" (for labels that stay empty rather than show a key).
  std::wstring Lookup(const std::wstring& Key) const;

  // Makes Texts the active language (keys it lacks fall back to English). An
  // empty map goes back to English.
  void SetLanguageTexts(std::map<std::wstring, std::wstring> Texts);

 private:
  mutable std::mutex m_lock;
  std::map<std::wstring, std::wstring> m_texts;
};
