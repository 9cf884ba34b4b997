// The language files of the window: INI files in the Language folder of the
// program folder, each naming its language in [General Settings] Language=
// and holding its texts in [String]. One of them is active; its texts are
// looked up by key, with the built-in English texts behind them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "frontend/language_texts.h"

class LanguageFiles {
 public:
  // ProgramFolder ends in '/'; SettingsFile is normally ProgramFolder +
  // "Settings.ini".
  LanguageFiles(std::string ProgramFolder, std::string SettingsFile);
  LanguageFiles(const LanguageFiles&) = delete;
  LanguageFiles& operator=(const LanguageFiles&) = delete;

  // Makes the first file of the Language folder (in directory order) whose
  // language name equals Name exactly the active one; an empty Name stands
  // for the name stored in Settings.ini. When no file names it, the built-in
  // English file is written to Language/English.ini (replacing what was
  // there) and made active, and the wanted name becomes "English". The name
  // is then stored in Settings.ini. Answers "" when that was saved, else the
  // sentence that says why not; the language is in use either way. Never
  // throws.
  std::string LoadLanguage(const std::wstring& Name);

  // The text of Key in the active file ("\n" pairs turned into line breaks,
  // at most 999 characters), else the built-in English text, else "". The
  // file is read again when it changed since it was last read. Thread safe.
  std::wstring GetLanguageString(const std::wstring& Key) const;

  // The texts of a dialog in the active file, "" when it has none: the title
  // ("IDD_<dialog>_Title") as written, a control's text ("IDD_<dialog>_<control>")
  // with its line breaks resolved. No English fallback: the dialog keeps its
  // own text.
  std::wstring DialogTitle(int DialogId) const;
  std::wstring DialogText(int DialogId, int ControlId) const;

  // The language names of the files in the Language folder, in directory
  // order, each once (the first file naming it).
  std::vector<std::wstring> LanguageNames() const;
  // The name stored in Settings.ini, "English" when there is none.
  std::wstring StoredLanguageName() const;
  // Full path of the active file; "" before the first LoadLanguage.
  std::string ActiveFile() const;

  // The active file's texts as LanguageTexts, for the engine callbacks and
  // the report; brought up to date with the file on every call.
  const LanguageTexts& Texts() const;

 private:
  // What tells one state of the active file from another.
  struct FileStamp {
    bool Exists = false;
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t Size = 0;
    int64_t ModifiedSeconds = 0;
    int64_t ModifiedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
  };

  std::string LanguageFolder() const;
  // Reads the active file again when its stamp changed. Call with m_lock held.
  void Refresh() const;
  // The raw value of a key (cut, escapes not resolved), "" when missing.
  std::wstring RawValue(const std::wstring& Key) const;

  const std::string m_programFolder;
  const std::string m_settingsFile;
  mutable std::mutex m_lock;
  std::string m_activeFile;
  mutable bool m_read = false;
  mutable FileStamp m_stamp;
  // The [String] entries of the active file by key in lower case, cut to
  // the longest value kept, escapes not resolved.
  mutable std::map<std::wstring, std::wstring> m_values;
  mutable LanguageTexts m_texts;
};
