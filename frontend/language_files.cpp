#include "frontend/language_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/utf.h"
#include "base/win_errors.h"
#include "frontend/app_settings.h"
#include "platform/linux/block_device.h"
#include "platform/linux/ini_file.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* LanguageFolderName = "Language";
constexpr const char* EnglishFileName = "English.ini";
constexpr const wchar_t* EnglishName = L"English";
constexpr const char* GeneralSettings = "General Settings";
constexpr const char* LanguageKey = "Language";
constexpr std::string_view StringSection = "string";
constexpr std::string_view IniSuffix = ".ini";

// A complete language file is some 20 KB; anything far larger is not one.
constexpr size_t LanguageFileLimit = 4 * 1024 * 1024;
// Longest value read from a language file, in characters.
constexpr size_t ValueLimit = 999;
constexpr std::string_view Utf16LeByteOrderMark = "\xFF\xFE";
constexpr std::string_view Utf16BeByteOrderMark = "\xFE\xFF";
constexpr std::string_view Utf8ByteOrderMark = "\xEF\xBB\xBF";
constexpr mode_t NewFileMode = 0644;

template <class Char>
Char LowerChar(Char C) {
  return C >= 'A' && C <= 'Z' ? static_cast<Char>(C - 'A' + 'a') : C;
}

// A name in lower case, as far as ASCII goes (INI names match so).
template <class Char>
std::basic_string<Char> LowerAscii(std::basic_string<Char> Name) {
  for (Char& c : Name) c = LowerChar(c);
  return Name;
}

bool HasIniSuffix(std::string_view Name) {
  return Name.size() >= IniSuffix.size() &&
         LowerAscii(std::string(Name.substr(Name.size() - IniSuffix.size()))) == IniSuffix;
}

// The text of a language file as UTF-8: a file that starts with the UTF-16
// little-endian byte-order mark is converted; any other file is taken as
// UTF-8 (bytes that are not become U+FFFD when the values are decoded).
// False when it cannot be read or is UTF-16 big-endian.
bool ReadLanguageText(const std::string& Path, std::string& Text) {
  if (ReadFileText(Path, Text, LanguageFileLimit) != WinError::Success) return false;
  if (Text.starts_with(Utf16BeByteOrderMark)) return false;
  if (!Text.starts_with(Utf16LeByteOrderMark)) return true;
  const size_t units = (Text.size() - Utf16LeByteOrderMark.size()) / 2;
  const auto* bytes = reinterpret_cast<const uint8_t*>(Text.data() + Utf16LeByteOrderMark.size());
  Text = WideToUtf8(WideFromUtf16Le(bytes, units));
  return true;
}

// The language a file names itself, "" when it names none.
std::wstring FileLanguageName(const std::string& Path) {
  std::string text;
  IniFile ini;
  if (!ReadLanguageText(Path, text) || ini.Parse(text) != WinError::Success) return {};
  return Utf8ToWide(ini.GetString(GeneralSettings, LanguageKey));
}

// The *.ini files of a folder in directory order; folders are skipped.
std::vector<std::string> LanguageFilePaths(const std::string& Folder) {
  std::vector<std::string> paths;
  std::error_code error;
  for (fs::directory_iterator it(Folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    if (HasIniSuffix(it->path().filename().native())) paths.push_back(it->path().native());
  }
  return paths;
}

bool IsBlank(char C) { return C == ' ' || C == '\t'; }

std::string_view Trim(std::string_view Text) {
  while (!Text.empty() && IsBlank(Text.front())) Text.remove_prefix(1);
  while (!Text.empty() && IsBlank(Text.back())) Text.remove_suffix(1);
  return Text;
}

// A key line's value as IniFile reads it: without the blanks around it and
// without one pair of quotes around it.
std::string_view ValueOf(std::string_view Text) {
  std::string_view value = Trim(Text);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return value;
}

// The entries of the first [String] section in one pass over the text, by
// the rules IniFile reads a key with (names without regard to case, the
// first key of a name counts), keyed by the name in lower case and holding
// the name as written and the value.
using StringEntries = std::map<std::wstring, std::pair<std::wstring, std::wstring>>;

StringEntries ReadStringEntries(std::string_view Text) {
  StringEntries entries;
  if (Text.starts_with(Utf8ByteOrderMark)) Text.remove_prefix(Utf8ByteOrderMark.size());
  enum class Place { Before, Inside, After } place = Place::Before;
  while (!Text.empty() && place != Place::After) {
    const size_t end = Text.find('\n');
    std::string_view line = Text.substr(0, end);
    Text = end == std::string_view::npos ? std::string_view() : Text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = Trim(line);
    if (line.starts_with('[') && line.find(']') != std::string_view::npos) {
      const bool isString =
          LowerAscii(std::string(Trim(line.substr(1, line.find(']') - 1)))) == StringSection;
      if (place == Place::Inside) place = Place::After;
      if (isString && place == Place::Before) place = Place::Inside;
      continue;
    }
    if (place != Place::Inside || line.empty() || line.front() == ';' || line.front() == '#' ||
        line.front() == '[')
      continue;
    const size_t equals = line.find('=');
    const std::string_view key =
        equals == std::string_view::npos ? std::string_view() : Trim(line.substr(0, equals));
    if (key.empty()) continue;
    std::wstring name = Utf8ToWide(key);
    std::wstring value = Utf8ToWide(ValueOf(line.substr(equals + 1)));
    if (value.size() > ValueLimit) value.resize(ValueLimit);
    entries.try_emplace(LowerAscii(name), std::move(name), std::move(value));
  }
  return entries;
}

// The two characters backslash and n as a line break.
std::wstring ResolveLineBreaks(std::wstring_view Text) {
  std::wstring resolved;
  resolved.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); i++) {
    if (Text[i] == L'\\' && i + 1 < Text.size() && Text[i + 1] == L'n') {
      resolved += L'\n';
      i++;
    } else {
      resolved += Text[i];
    }
  }
  return resolved;
}

// The texts of a file for LanguageTexts: resolved, non-empty, under the
// spelling of the built-in key where there is one (the file's names match
// without regard to case, the LanguageTexts keys exactly).
std::map<std::wstring, std::wstring> TextsOf(const StringEntries& Entries) {
  std::map<std::wstring, std::wstring> builtIn;
  for (std::wstring& key : BuiltInLanguageKeys()) builtIn.emplace(LowerAscii(key), key);
  std::map<std::wstring, std::wstring> texts;
  for (const auto& [lower, entry] : Entries) {
    if (entry.second.empty()) continue;
    auto known = builtIn.find(lower);
    texts.emplace(known != builtIn.end() ? known->second : entry.first,
                  ResolveLineBreaks(entry.second));
  }
  return texts;
}

// Writes Text to a new file beside Path and renames it over Path, so that a
// crash leaves the old file or the whole new one.
bool ReplaceFile(const std::string& Path, std::string_view Text) {
  std::string temporary = Path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool written = fchmod(fd, NewFileMode) == 0;
  while (written && !Text.empty()) {
    const ssize_t put = write(fd, Text.data(), Text.size());
    if (put < 0 && errno == EINTR) continue;
    written = put > 0;
    if (written) Text.remove_prefix(static_cast<size_t>(put));
  }
  written = written && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (written && rename(temporary.c_str(), Path.c_str()) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

}  // namespace

LanguageFiles::LanguageFiles(std::string ProgramFolder, std::string SettingsFile)
    : m_programFolder(std::move(ProgramFolder)), m_settingsFile(std::move(SettingsFile)) {}

std::string LanguageFiles::LanguageFolder() const {
  return (fs::path(m_programFolder) / LanguageFolderName).native();
}

std::string LanguageFiles::LoadLanguage(const std::wstring& Name) {
  try {
    std::wstring wanted = Name.empty() ? StoredLanguageName() : Name;
    const std::string folder = LanguageFolder();
    std::string active;
    if (!wanted.empty()) {
      for (const std::string& path : LanguageFilePaths(folder)) {
        if (FileLanguageName(path) != wanted) continue;
        active = path;
        break;
      }
    }
    if (active.empty()) {
      // No file names the language: English from the copy built in. When it
      // cannot be written the path is still the active file, and the
      // lookups fall back to the built-in texts.
      std::error_code ignored;
      fs::create_directories(folder, ignored);
      active = (fs::path(folder) / EnglishFileName).native();
      ReplaceFile(active, BuiltInEnglishFile());
      wanted = EnglishName;
    }
    {
      std::lock_guard lock(m_lock);
      m_activeFile = active;
      m_read = false;
      Refresh();
    }
    return WriteLanguageSetting(m_settingsFile, wanted);
  } catch (const std::bad_alloc&) {
    return "Cannot save the language: out of memory.";
  }
}

void LanguageFiles::Refresh() const {
  FileStamp stamp;
  struct stat info {};
  if (!m_activeFile.empty() && stat(m_activeFile.c_str(), &info) == 0) {
    stamp = {true,
             static_cast<uint64_t>(info.st_dev),
             static_cast<uint64_t>(info.st_ino),
             static_cast<int64_t>(info.st_size),
             static_cast<int64_t>(info.st_mtim.tv_sec),
             static_cast<int64_t>(info.st_mtim.tv_nsec)};
  }
  if (m_read && stamp == m_stamp) return;
  m_read = true;
  m_stamp = stamp;
  m_values.clear();
  std::string text;
  StringEntries entries;
  if (stamp.Exists && ReadLanguageText(m_activeFile, text)) entries = ReadStringEntries(text);
  m_texts.SetLanguageTexts(TextsOf(entries));
  for (auto& [lower, entry] : entries) m_values.emplace(lower, std::move(entry.second));
}

std::wstring LanguageFiles::RawValue(const std::wstring& Key) const {
  Refresh();
  auto found = m_values.find(LowerAscii(Key));
  return found != m_values.end() ? found->second : std::wstring();
}

std::wstring LanguageFiles::GetLanguageString(const std::wstring& Key) const {
  try {
    std::lock_guard lock(m_lock);
    const std::wstring value = RawValue(Key);
    return value.empty() ? BuiltInLanguageString(Key) : ResolveLineBreaks(value);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::wstring LanguageFiles::DialogTitle(int DialogId) const {
  try {
    std::lock_guard lock(m_lock);
    return RawValue(L"IDD_" + std::to_wstring(DialogId) + L"_Title");
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::wstring LanguageFiles::DialogText(int DialogId, int ControlId) const {
  try {
    std::lock_guard lock(m_lock);
    return ResolveLineBreaks(
        RawValue(L"IDD_" + std::to_wstring(DialogId) + L"_" + std::to_wstring(ControlId)));
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::vector<std::wstring> LanguageFiles::LanguageNames() const {
  std::vector<std::wstring> names;
  try {
    for (const std::string& path : LanguageFilePaths(LanguageFolder())) {
      std::wstring name = FileLanguageName(path);
      if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
      names.push_back(std::move(name));
    }
  } catch (const std::bad_alloc&) {
    names.clear();
  }
  return names;
}

std::wstring LanguageFiles::StoredLanguageName() const {
  return ReadAppSettings(m_settingsFile).Language;
}

std::string LanguageFiles::ActiveFile() const {
  std::lock_guard lock(m_lock);
  return m_activeFile;
}

const LanguageTexts& LanguageFiles::Texts() const {
  try {
    std::lock_guard lock(m_lock);
    Refresh();
  } catch (const std::bad_alloc&) {
  }
  return m_texts;
}
