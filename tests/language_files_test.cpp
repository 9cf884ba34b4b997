// The built-in English language file, the choice of the active language file
// and the lookups in it, and the German file shipped with the sources.
#include "frontend/language_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/utf.h"
#include "engine/format.h"
#include "frontend/language_texts.h"
#include "platform/linux/ini_file.h"
#include "tests/support/fat_fixture.h"

namespace {

namespace fs = std::filesystem;

// Gives the file's bytes unchanged, with no decoding and no line break conversion, so comparisons
// made with it also see CR LF pairs and byte order marks.
std::string ReadText(const std::string& Path) {
  const std::vector<uint8_t> bytes = ReadWholeFile(Path);
  return std::string(bytes.begin(), bytes.end());
}

// The key names of a section in file order, every line (a name given twice
// is listed twice).
std::vector<std::string> KeyLines(const std::string& Text, const std::string& Section) {
  std::vector<std::string> keys;
  // Lines before the first section header belong to no section and are passed over.
  bool inside = false;
  size_t start = 0;
  while (start < Text.size()) {
    size_t end = Text.find('\n', start);
    // A last line without a line break ends at the end of the text. start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = Text.size();
    std::string line = Text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      // Every line starting with '[' decides anew whether the wanted section is open, so a second
      // section of the same name would be collected too. The name must match exactly, case
      // included.
      inside = line == '[' + Section + ']';
    } else if (inside && !line.empty() && line[0] != ';' && line.find('=') != std::string::npos) {
      // The key ends at the first '=', so a value may hold more of them: "A=b=c" gives "A". Blanks
      // around the key are kept.
      keys.push_back(line.substr(0, line.find('=')));
    }
  }
  return keys;
}

// A value as read from a file, with its "\n" pairs resolved.
std::wstring Resolved(const std::string& Value) {
  std::wstring text = Utf8ToWide(Value);
  // A pair of two characters becomes one line break, so the search goes on one character later. In
  // a\n\nb the pair at 1 is replaced, and the next search from 2 finds the second pair, which has
  // moved up to 2.
  for (size_t at = text.find(L"\\n"); at != std::wstring::npos; at = text.find(L"\\n", at + 1))
    text.replace(at, 2, L"\n");
  return text;
}

// The printf placeholders of a text in order ("%%" is none); a '%' that
// starts no placeholder is listed as "%?" with what follows it.
std::vector<std::string> Placeholders(const std::string& Text) {
  std::vector<std::string> found;
  for (size_t i = 0; i < Text.size(); i++) {
    if (Text[i] != '%') continue;
    // Both characters are skipped. Otherwise the second '%' would start a placeholder, and "%%d"
    // would be listed as "%d".
    if (i + 1 < Text.size() && Text[i + 1] == '%') {
      i++;
      continue;
    }
    // From here j runs over flags, width, precision and size in the order printf wants them, while
    // i stays on the '%'. For "%.04f" there are no flags and no width, '.' moves j to 2, the
    // digits "04" move it to 4, and 'f' ends the placeholder. j never goes beyond Text.size(),
    // which compare() below needs, as it throws for a larger position.
    size_t j = i + 1;
    while (j < Text.size() && std::string_view("-+ #0").find(Text[j]) != std::string::npos) j++;
    while (j < Text.size() && isdigit(static_cast<unsigned char>(Text[j]))) j++;
    if (j < Text.size() && Text[j] == '.') j++;
    while (j < Text.size() && isdigit(static_cast<unsigned char>(Text[j]))) j++;
    // The longer "ll" stands before "l". The other way round "%lld" would lose only one 'l', and
    // the second would be taken for an unknown conversion.
    for (std::string_view size : {"I64", "I32", "ll", "l", "h"}) {
      if (Text.compare(j, size.size(), size) != 0) continue;
      j += size.size();
      break;
    }
    if (j < Text.size() && std::string_view("cdiouxXsSfeEgG").find(Text[j]) != std::string::npos) {
      // The whole placeholder is kept with its flags, width and size, so "%.04f" and "%f" count as
      // different. Setting i to j lets the loop go on behind the conversion letter.
      found.push_back(Text.substr(i, j + 1 - i));
      i = j;
    } else {
      // Here i stays on the '%', so the text behind it is still searched for placeholders. A '%'
      // at the very end gives just "%?", because substr() at the text's end returns an empty
      // string.
      found.push_back("%?" + Text.substr(i + 1, 1));
    }
  }
  return found;
}

// Both ends are included: "REPORT_" with 1 and 24 gives REPORT_1 to REPORT_24. An empty prefix
// gives the bare numbers, and First above Last gives no keys.
std::vector<std::string> Numbered(const std::string& Prefix, int First, int Last) {
  std::vector<std::string> keys;
  for (int i = First; i <= Last; i++) keys.push_back(Prefix + std::to_string(i));
  return keys;
}

// The keys every English file starts with, in their order (the second
// M_UPDATE_NO_COMPONENT left out).
std::vector<std::string> LeadingEnglishKeys() {
  std::vector<std::string> keys = {"ID_MORE_LANGUAGE",
                                   "M_UPDATE_NO_COMPONENT",
                                   "M_UPDATE_INTERNET_FAILED",
                                   "M_UPDATE_NOUPDATE",
                                   "M_READY",
                                   "M_PAUSED",
                                   "M_PAUSE",
                                   "M_RESUME",
                                   "M_STOPPED",
                                   "M_FINISHED",
                                   "M_SELECT_PATH",
                                   "M_SCHEDULE_DEFAULT",
                                   "M_SCHEDULE_COMMENT",
                                   "M_APPLYING",
                                   "M_ANALYZE",
                                   "M_DEFRAGMENT",
                                   "M_FORCEDFILL",
                                   "M_ZONE1",
                                   "M_ZONE2",
                                   "M_MOVE",
                                   "M_FIXUP",
                                   "M_MOVE1",
                                   "M_MOVE2"};
  // Adds to the end, so the order of the calls below is the order the file is expected to have.
  auto append = [&keys](const std::vector<std::string>& More) {
    keys.insert(keys.end(), More.begin(), More.end());
  };
  append(Numbered("LEGEND_", 1, 8));
  append({"REPORT_HEADER"});
  append(Numbered("REPORT_", 1, 24));
  append({"157", "261", "263", "270", "274", "283", "289", "290", "301", "400", "401", "407"});
  // 519 is not among the expected keys, hence one range up to 518 and another from 520.
  append(Numbered("", 500, 518));
  append(Numbered("", 520, 522));
  append({"57665", "59393"});
  append(Numbered("LIST_COLUMN_", 1, 9));
  append({"IDD_234_1001", "IDD_234_1009", "IDD_234_1008", "IDD_234_2", "IDD_234_1", "IDD_236_1030",
          "IDD_236_1001", "IDD_236_1002", "IDD_236_2"});
  return keys;
}

// The keys expected at the very end of the [String] section, in file order. KeysComeInTheirOrder
// compares them with the same number of keys from the back, so a key put behind M_REPORT_START in
// the file has to be added here too.
const std::vector<std::string> WindowKeys = {"530",
                                             "531",
                                             "M_ADD_IMAGE_TITLE",
                                             "M_ADD_IMAGE_FILTER",
                                             "M_ADD_IMAGE_DONE",
                                             "M_REMOVE_DONE",
                                             "M_SELECT_VOLUME",
                                             "M_LISTING",
                                             "M_HANDBOOK_MISSING",
                                             "M_OPEN_FAILED",
                                             "M_UPDATE_UNAVAILABLE",
                                             "M_STYLE_TOOLTIP",
                                             "M_STYLE_MENU_215",
                                             "M_STYLE_MENU_216",
                                             "M_STYLE_MENU_217",
                                             "M_STYLE_MENU_218",
                                             "M_APP_MENU",
                                             "M_FOLDER_ANALYSED",
                                             "M_HANDBOOK_OPENED",
                                             "M_HANDBOOK_NO_BROWSER",
                                             "M_EMAIL_OPENED",
                                             "M_EMAIL_NO_BROWSER",
                                             "M_REPORT_START"};

// The loop uses ASSERT and so stops at the first wrong byte, where EXPECT would report each one.
TEST(BuiltInLanguageFile, IsPlainAsciiWithCrLfAndNoByteOrderMark) {
  const std::string file = BuiltInEnglishFile();
  ASSERT_TRUE(file.starts_with("[General Settings]\r\nLanguage=English\r\n\r\n[String]\r\n"));
  EXPECT_TRUE(file.ends_with("\r\n"));
  for (size_t i = 0; i < file.size(); i++) {
    // Without the cast a byte from 0x80 up would be negative where char is signed, and would pass
    // as smaller than 0x80.
    ASSERT_LT(static_cast<unsigned char>(file[i]), 0x80) << "at byte " << i;
    ASSERT_NE(file[i], '\0') << "at byte " << i;
    // This check and the next allow CR and LF only as a pair in that order. The tests on i come
    // first so that neither looks outside the string.
    ASSERT_FALSE(file[i] == '\n' && (i == 0 || file[i - 1] != '\r')) << "bare LF at byte " << i;
    ASSERT_FALSE(file[i] == '\r' && (i + 1 == file.size() || file[i + 1] != '\n')) << i;
  }
}

TEST(BuiltInLanguageFile, KeysComeInTheirOrder) {
  std::vector<std::string> keys = KeyLines(BuiltInEnglishFile(), "String");
  ASSERT_EQ(std::count(keys.begin(), keys.end(), "M_UPDATE_NO_COMPONENT"), 2);
  // The search starts at index 2, behind ID_MORE_LANGUAGE and the first M_UPDATE_NO_COMPONENT at
  // index 1, so it is the later entry that goes. The count asserted before makes sure there is a
  // second one, as erase() must not be given end().
  keys.erase(std::find(keys.begin() + 2, keys.end(), "M_UPDATE_NO_COMPONENT"));
  const std::vector<std::string> leading = LeadingEnglishKeys();
  // The slices below need at least this many keys to stay inside the vector. Being strictly
  // greater also means that the leading and the closing part do not overlap and something lies
  // between them.
  ASSERT_GT(keys.size(), leading.size() + WindowKeys.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + leading.size()), leading);
  EXPECT_EQ(std::vector<std::string>(keys.end() - WindowKeys.size(), keys.end()), WindowKeys);
  // Between them: the texts of the log summary and the report notices.
  const std::vector<std::string> middle(keys.begin() + leading.size(),
                                        keys.end() - WindowKeys.size());
  // Only the presence of these keys is checked, not their place, so the middle part may grow or
  // change its order without a change to the two lists.
  for (const char* key : {"REPORT_FOOTER", "LOG_TOTAL_SPACE", "LOG_COLUMNS", "LOG_STOPPED",
                          "REPORT_STOPPED", "LOG_IN_MOTION"})
    EXPECT_NE(std::find(middle.begin(), middle.end(), key), middle.end()) << key;
  // Every key once, in file order.
  std::vector<std::wstring> unique;
  // keys has lost its second M_UPDATE_NO_COMPONENT by now, so BuiltInLanguageKeys() has to give
  // that name once, at its first place.
  for (const std::string& key : keys) unique.push_back(Utf8ToWide(key));
  EXPECT_EQ(BuiltInLanguageKeys(), unique);
}

// The file says what the lookups say: line breaks, blanks at the ends and
// every other character come back through the INI reader.
TEST(BuiltInLanguageFile, ReadsBackAsTheBuiltInTexts) {
  IniFile ini;
  ASSERT_EQ(ini.Parse(BuiltInEnglishFile()), 0u);
  EXPECT_EQ(ini.GetString("General Settings", "Language"), "English");
  // The keys come from the file itself, so a new text is covered without a change here.
  for (const std::string& key : ini.Keys("String")) {
    const std::wstring text = BuiltInLanguageString(Utf8ToWide(key));
    EXPECT_FALSE(text.empty()) << key;
    EXPECT_EQ(Resolved(ini.GetString("String", key)), text) << key;
  }
  // The loop compares two outputs of the program with each other. These literals tie some texts
  // down: a line break, blanks at the front, an '&' and an unknown key, which gives an empty text.
  EXPECT_EQ(BuiltInLanguageString(L"M_PAUSE"), L"Pause current operation\nPause");
  EXPECT_EQ(BuiltInLanguageString(L"LOG_COLUMNS"), L"  Fragments       Bytes  Clusters Name");
  EXPECT_EQ(BuiltInLanguageString(L"M_STYLE_MENU_216"), L"B&lack Style");
  EXPECT_EQ(BuiltInLanguageString(L"NO_SUCH_KEY"), L"");
}

// Uses LanguageTexts alone, with one German text set and no file involved, so the fallback to the
// built-in English shows by itself.
TEST(LanguageTexts, LookupFallsBackToEnglishThenToNothing) {
  LanguageTexts texts;
  texts.SetLanguageTexts({{L"M_READY", L"Bereit"}});
  EXPECT_EQ(texts.Lookup(L"M_READY"), L"Bereit");
  EXPECT_EQ(texts.Lookup(L"M_PAUSED"), L"Paused");
  EXPECT_EQ(texts.Lookup(L"NO_SUCH_KEY"), L"");
  // The older lookup still shows a missing key as the key.
  EXPECT_EQ(texts.GetLanguageString(L"NO_SUCH_KEY"), L"NO_SUCH_KEY");
  EXPECT_EQ(texts.GetLanguageString(L"M_READY"), L"Bereit");
}

// Name and Strings go in as they are. Strings has to bring its own line ends, and may bring bytes
// that are not UTF-8.
std::string LanguageFileText(const std::string& Name, const std::string& Strings) {
  return "[General Settings]\r\nLanguage=" + Name + "\r\n\r\n[String]\r\n" + Strings;
}

// A program folder in a scratch folder, with a Language folder and a
// Settings.ini made by each test.
class LanguageFilesTest : public ::testing::Test {
 protected:
  std::string Folder() const { return m_dir.Path() + "/"; }
  std::string SettingsFile() const { return m_dir.File("Settings.ini"); }
  // ActiveFile() is compared with this as a string, so it must spell the path in the same way, not
  // just lead to the same file.
  std::string LanguagePath(const std::string& FileName) const {
    return m_dir.File("Language/" + FileName);
  }
  // The Language folder is made on first use, and a folder that exists already is no error. A test
  // that adds no file starts without the folder.
  void AddLanguageFile(const std::string& FileName, const std::string& Text) const {
    fs::create_directories(m_dir.File("Language"));
    WriteFile(LanguagePath(FileName), Text);
  }
  // The comment line and AutoUpdate around the Language entry let a test see whether a rewrite
  // leaves the rest of the file alone.
  void StoreLanguage(const std::string& Name) const {
    WriteFile(SettingsFile(),
              "; settings\r\n[General Settings]\r\nLanguage=" + Name + "\r\nAutoUpdate=1\r\n");
  }
  // Reads Settings.ini afresh with its own IniFile, so it shows what is on disk and not what
  // m_files remembers.
  std::string StoredLanguage() const {
    IniFile ini;
    ini.Load(SettingsFile());
    return ini.GetString("General Settings", "Language");
  }
  // Names and sizes of the Language folder's entries.
  std::map<std::string, uintmax_t> FolderListing() const {
    std::map<std::string, uintmax_t> listing;
    // A folder is listed with size 0. The iterator throws when there is no Language folder, so a
    // file or folder must have been added first.
    for (const auto& entry : fs::directory_iterator(m_dir.File("Language")))
      listing[entry.path().filename()] = entry.is_regular_file() ? entry.file_size() : 0;
    return listing;
  }
  // The Language folder's file names in directory order.
  std::vector<std::string> DirectoryOrder() const {
    // The order of a directory_iterator is unspecified, so tests work out their expectation from
    // this list and do not assume sorted names.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir.File("Language")))
      names.push_back(entry.path().filename());
    return names;
  }

  // m_dir has to stand before m_files: members are initialised in the order of their declaration,
  // and Folder() and SettingsFile() already use m_dir for the constructor of m_files. That
  // constructor runs before the test body adds its first file.
  ScratchDir m_dir;
  LanguageFiles m_files{Folder(), SettingsFile()};
};

TEST_F(LanguageFilesTest, StoredLanguageWithItsFileIsActiveAndNothingIsWritten) {
  AddLanguageFile("Deutsch.ini", LanguageFileText("Deutsch", "M_READY=Bereit\r\n"));
  AddLanguageFile("Other.ini", LanguageFileText("Italiano", "M_READY=Pronto\r\n"));
  StoreLanguage("Deutsch");
  // Both snapshots are taken before the first load, so a file added, resized or removed by it
  // would show, and so would any changed byte of the settings.
  const auto before = FolderListing();
  const std::string settings = ReadText(SettingsFile());

  // Constructing LanguageFiles chooses nothing yet; there is no active file before LoadLanguage().
  EXPECT_EQ(m_files.ActiveFile(), "");
  // An empty name stands for the language stored in Settings.ini.
  m_files.LoadLanguage(L"");
  EXPECT_EQ(m_files.ActiveFile(), LanguagePath("Deutsch.ini"));
  EXPECT_EQ(m_files.GetLanguageString(L"M_READY"), L"Bereit");
  EXPECT_EQ(m_files.Texts().GetLanguageString(L"M_READY"), L"Bereit");
  EXPECT_EQ(FolderListing(), before);
  EXPECT_EQ(ReadText(SettingsFile()), settings);

  // A name given picks that language and is stored.
  m_files.LoadLanguage(L"Italiano");
  // The file is found by the Language entry inside it: Other.ini names Italiano, and its file name
  // plays no part.
  EXPECT_EQ(m_files.ActiveFile(), LanguagePath("Other.ini"));
  EXPECT_EQ(m_files.GetLanguageString(L"M_READY"), L"Pronto");
  EXPECT_EQ(StoredLanguage(), "Italiano");
  EXPECT_EQ(m_files.StoredLanguageName(), L"Italiano");
  EXPECT_EQ(FolderListing(), before);
}

// No file names the stored "Deutsch", so the load falls back to English. That replaces an
// English.ini already there with the built-in text, edits by hand included.
TEST_F(LanguageFilesTest, MissingLanguageRewritesEnglishAndStoresIt) {
  AddLanguageFile("English.ini", LanguageFileText("English", "M_READY=Edited by hand\r\n"));
  AddLanguageFile("Francais.ini", LanguageFileText("Francais", "M_READY=Pret\r\n"));
  // A file naming "english" is not the wanted "English" either.
  AddLanguageFile("lower.ini", LanguageFileText("english", "M_READY=lower\r\n"));
  StoreLanguage("Deutsch");

  m_files.LoadLanguage(L"");
  EXPECT_EQ(m_files.ActiveFile(), LanguagePath("English.ini"));
  EXPECT_EQ(ReadText(LanguagePath("English.ini")), BuiltInEnglishFile());
  EXPECT_EQ(m_files.GetLanguageString(L"M_READY"), L"Ready");
  EXPECT_EQ(StoredLanguage(), "English");
  // The rest of the settings file stays.
  EXPECT_EQ(ReadText(SettingsFile()),
            "; settings\r\n[General Settings]\r\nLanguage=English\r\nAutoUpdate=1\r\n");
  // No temporary file is left behind.
  EXPECT_EQ(FolderListing().size(), 3u);

  // The name is compared with its case: "english" finds lower.ini, while "ENGLISH" fits neither
  // file and falls back to English.ini.
  m_files.LoadLanguage(L"english");
  EXPECT_EQ(m_files.ActiveFile(), LanguagePath("lower.ini"));
  m_files.LoadLanguage(L"ENGLISH");
  EXPECT_EQ(m_files.ActiveFile(), LanguagePath("English.ini"));
}

// Nothing is set up here, so the one load has to make the Language folder, English.ini and
// Settings.ini.
TEST_F(LanguageFilesTest, FirstStartWritesTheFolderTheFileAndTheSettings) {
  m_files.LoadLanguage(L"");
  EXPECT_EQ(m_files.ActiveFile(), LanguagePath("English.ini"));
  EXPECT_EQ(ReadText(LanguagePath("English.ini")), BuiltInEnglishFile());
  EXPECT_EQ(StoredLanguage(), "English");
  EXPECT_EQ(m_files.LanguageNames(), std::vector<std::wstring>{L"English"});
}

// The English texts stay when English.ini cannot be written.
TEST_F(LanguageFilesTest, UnwritableFolderStillGivesEnglish) {
  // A folder of that name blocks the write for every user, while missing write permission would
  // not stop root.
  fs::create_directories(m_dir.File("Language/English.ini"));  // a folder in the way
  StoreLanguage("Deutsch");
  m_files.LoadLanguage(L"");
  EXPECT_EQ(m_files.ActiveFile(), LanguagePath("English.ini"));
  EXPECT_TRUE(fs::is_directory(LanguagePath("English.ini")));
  EXPECT_EQ(m_files.GetLanguageString(L"M_PAUSE"), L"Pause current operation\nPause");
  // Dialog texts have no English fallback, so they are empty here while the other lookups still
  // answer.
  EXPECT_EQ(m_files.DialogText(234, 1001), L"");
  EXPECT_EQ(StoredLanguage(), "English");
}

TEST_F(LanguageFilesTest, FirstFileInDirectoryOrderWinsAndNamesAreListedOnce) {
  // File name, the language it names ("" none; "-" not a language file).
  const std::map<std::string, std::string> files = {
      {"a.ini", "Francais"}, {"b.ini", "Francais"}, {"c.INI", "Deutsch"}, {"d.txt", "-"},
      {"e.ini", ""},         {"f.Ini", "Italiano"}, {"g.ini", "Francais"}};
  // A "-" entry gets a proper language file for Dansk, so only its .txt name keeps it out. An
  // empty entry gets a file without a Language line. In the others M_READY holds the file's own
  // name, which later shows which of the Francais files was read.
  for (const auto& [name, language] : files)
    AddLanguageFile(name, language == "-" ? LanguageFileText("Dansk", "")
                          : language.empty()
                              ? std::string("[String]\r\nM_READY=x\r\n")
                              : LanguageFileText(language, "M_READY=" + name + "\r\n"));
  // A folder whose name ends in .ini must not be taken for a language file.
  fs::create_directories(LanguagePath("folder.ini"));

  std::vector<std::wstring> expected;
  std::string firstFrench;
  for (const std::string& name : DirectoryOrder()) {
    // The name folder.ini is not in the map and drops out here, together with the files that give
    // no language.
    auto file = files.find(name);
    if (file == files.end() || file->second == "-" || file->second.empty()) continue;
    if (file->second == "Francais" && firstFrench.empty()) firstFrench = name;
    const std::wstring language = Utf8ToWide(file->second);
    // A language is added only where it first turns up, so expected has the order of the first
    // files, without doubles.
    if (std::find(expected.begin(), expected.end(), language) == expected.end())
      expected.push_back(language);
  }
  EXPECT_EQ(m_files.LanguageNames(), expected);

  m_files.LoadLanguage(L"Francais");
  EXPECT_EQ(m_files.ActiveFile(), LanguagePath(firstFrench));
  EXPECT_EQ(m_files.GetLanguageString(L"M_READY"), Utf8ToWide(firstFrench));
  m_files.LoadLanguage(L"Deutsch");
  EXPECT_EQ(m_files.ActiveFile(), LanguagePath("c.INI"));
  // Dansk is named only in d.txt, so the load falls back and writes English.ini. The list of names
  // is checked before this, while the folder still holds just the files set up above.
  m_files.LoadLanguage(L"Dansk");
  EXPECT_EQ(m_files.ActiveFile(), LanguagePath("English.ini"));
}

TEST_F(LanguageFilesTest, LookupsResolveCutAndFallBack) {
  // Longer than a lookup returns: of the 1500 characters the first 999 are expected back.
  const std::string longValue(1500, 'x');
  AddLanguageFile("Deutsch.ini", LanguageFileText("Deutsch",
                                                  "M_PAUSE=Vorgang anhalten\\nAnhalten\r\n"
                                                  "M_READY=\r\n"
                                                  "m_stopped=Abgebrochen\r\n"
                                                  "M_FIXUP=Erste\r\n"
                                                  "M_FIXUP=Zweite\r\n"
                                                  "LOG_TOTAL=\"  Summe  \"\r\n"
                                                  "M_APPLYING=" +
                                                      longValue +
                                                      "\r\n"
                                                      "EXTRA_KEY=Nur hier\r\n"
                                                      "IDD_234_Title=Einstellungen\\nTitel\r\n"
                                                      "IDD_234_1001=Zeile\\nZwei\r\n"
                                                      "IDD_234_2=\r\n"));
  m_files.LoadLanguage(L"Deutsch");
  const LanguageTexts& texts = m_files.Texts();
  // Key, what the file gives (with English behind it), what Texts() gives.
  const struct {
    const wchar_t* Key;
    std::wstring Expected;
  } cases[] = {
      {L"M_PAUSE", L"Vorgang anhalten\nAnhalten"},
      {L"M_READY", L"Ready"},          // empty value: English
      {L"M_FINISHED", L"Finished"},    // missing key: English
      {L"M_STOPPED", L"Abgebrochen"},  // names match without regard to case
      {L"M_FIXUP", L"Erste"},          // the first of a name counts
      {L"LOG_TOTAL", L"  Summe  "},
      {L"M_APPLYING", std::wstring(999, L'x')},
      {L"EXTRA_KEY", L"Nur hier"},
  };
  // The lookup through m_files and the one through Texts() must agree for each of these keys.
  for (const auto& test : cases) {
    EXPECT_EQ(m_files.GetLanguageString(test.Key), test.Expected) << test.Key;
    EXPECT_EQ(texts.GetLanguageString(test.Key), test.Expected) << test.Key;
  }
  // Unlike LanguageTexts::GetLanguageString(), which shows an unknown key as the key, this lookup
  // gives an empty text.
  EXPECT_EQ(m_files.GetLanguageString(L"NO_SUCH_KEY"), L"");
  EXPECT_EQ(m_files.GetLanguageString(L"m_pause"), L"Vorgang anhalten\nAnhalten");

  // A dialog title keeps the backslash and the 'n' as written, while the dialog text in the next
  // line has them turned into a line break.
  EXPECT_EQ(m_files.DialogTitle(234), L"Einstellungen\\nTitel");
  EXPECT_EQ(m_files.DialogText(234, 1001), L"Zeile\nZwei");
  EXPECT_EQ(m_files.DialogText(234, 2), L"");     // empty: the dialog keeps its text
  EXPECT_EQ(m_files.DialogText(234, 1009), L"");  // no English fallback for dialogs
  EXPECT_EQ(m_files.DialogTitle(236), L"");
}

// The [String] entries follow the rules of the INI reader line by line.
TEST_F(LanguageFilesTest, EntriesAreReadAsTheIniReaderReadsThem) {
  const std::string text =
      "\xEF\xBB\xBF[General Settings]\nLanguage = Deutsch \n"
      "M_READY=not in the String section\n"
      "  [ string ]  \n"
      "  M_PAUSED  =  Angehalten  \r\n"
      "; M_STOPPED=comment\n"
      "# M_FINISHED=comment\n"
      "M_MOVE\n"
      "=no key\n"
      "M_FIXUP='Nach' 'bessern'\n"
      "M_ANALYZE='Analysieren'\n"
      "M_ZONE1 = \"Zone %u\"  \n"
      "M_DEFRAGMENT=a=b\n"
      "[Other]\n"
      "M_FORCEDFILL=other section\n"
      "[STRING]\n"
      "M_MOVE1=second String section\n";
  AddLanguageFile("Deutsch.ini", text);
  m_files.LoadLanguage(L"Deutsch");
  // Reaching this file already takes a reader that skips the byte order mark and trims the blanks
  // around "Deutsch".
  ASSERT_EQ(m_files.ActiveFile(), LanguagePath("Deutsch.ini"));
  IniFile ini;
  ASSERT_EQ(ini.Parse(text), 0u);
  for (const char* key : {"M_READY", "M_PAUSED", "M_STOPPED", "M_FINISHED", "M_MOVE", "M_FIXUP",
                          "M_ANALYZE", "M_ZONE1", "M_DEFRAGMENT", "M_FORCEDFILL", "M_MOVE1"}) {
    const std::wstring key16 = Utf8ToWide(key);
    const std::string value = ini.GetString("String", key);
    // The expected value comes from IniFile for the same text, so the test ties the two readers
    // together. An empty value means English. Utf8ToWide() is enough here because no value holds a
    // "\n" pair.
    const std::wstring expected = value.empty() ? BuiltInLanguageString(key16) : Utf8ToWide(value);
    EXPECT_EQ(m_files.GetLanguageString(key16), expected) << key;
  }
  EXPECT_EQ(m_files.GetLanguageString(L"M_PAUSED"), L"Angehalten");
  // One pair of quotes around the value goes, as the INI reader takes it.
  EXPECT_EQ(m_files.GetLanguageString(L"M_FIXUP"), L"Nach' 'bessern");
  // The section [STRING] further down repeats [ string ] and its entry is not used, so M_MOVE1
  // stays English.
  EXPECT_EQ(m_files.GetLanguageString(L"M_MOVE1"), BuiltInLanguageString(L"M_MOVE1"));
}

TEST_F(LanguageFilesTest, Utf16FileIsRead) {
  const std::wstring text =
      L"[General Settings]\r\nLanguage=Fran\u00E7ais\r\n[String]\r\n"
      L"LIST_COLUMN_7=Taille \u00E0 \U0001F4BE\r\n";
  std::string bytes = "\xFF\xFE";
  // wchar_t has 32 bits on Linux, so U+1F4BE is one character in text but two units in the file,
  // D83D and DCBE. With the low byte first they are written as 3D D8 BE DC.
  for (char16_t unit : Utf16FromWide(text)) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  AddLanguageFile("francais.ini", bytes + "\x41");  // a stray odd byte at the end
  m_files.LoadLanguage(L"Fran\u00E7ais");
  EXPECT_EQ(m_files.ActiveFile(), LanguagePath("francais.ini"));
  EXPECT_EQ(m_files.GetLanguageString(L"LIST_COLUMN_7"), L"Taille \u00E0 \U0001F4BE");
  // The settings file holds the name in UTF-8 although the language file is UTF-16. The escapes
  // are octal because a hexadecimal one would take the following 'a' as another digit.
  EXPECT_EQ(StoredLanguage(), "Fran\303\247ais");
  EXPECT_EQ(m_files.StoredLanguageName(), L"Fran\u00E7ais");
}

// Bytes that are not UTF-8, garbage, a UTF-16 big-endian file and a FIFO
// named like a language file: no crash, no hang, English where nothing fits.
TEST_F(LanguageFilesTest, BadFilesAreSurvived) {
  AddLanguageFile("latin1.ini", LanguageFileText("Deutsch\xFC", "M_READY=Gr\366\337e\r\n"));
  std::string garbage;
  // 7919 is odd, so the products run through all 256 byte values before they repeat, zero bytes
  // and line breaks included. The 4096 bytes hold that run 16 times.
  for (int i = 0; i < 4096; i++) garbage += static_cast<char>((i * 7919) % 256);
  AddLanguageFile("garbage.ini", garbage);
  // The length is given because the text holds zero bytes; without it the string would end after
  // the first two bytes.
  AddLanguageFile("big-endian.ini", std::string("\xFE\xFF\0[\0S", 6));
  AddLanguageFile("empty.ini", "");
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a reader that
  // did so would hang the test.
  ASSERT_EQ(mkfifo(LanguagePath("fifo.ini").c_str(), 0600), 0);

  const std::wstring latin1Name = std::wstring(L"Deutsch") + wchar_t(ReplacementCharacter);
  const std::vector<std::wstring> names = m_files.LanguageNames();
  EXPECT_EQ(names, std::vector<std::wstring>{latin1Name});
  m_files.LoadLanguage(latin1Name);
  EXPECT_EQ(m_files.ActiveFile(), LanguagePath("latin1.ini"));
  EXPECT_EQ(
      m_files.GetLanguageString(L"M_READY"),
      std::wstring(L"Gr") + wchar_t(ReplacementCharacter) + wchar_t(ReplacementCharacter) + L"e");
  // The name in latin1.ini ends in a replacement character and so is not "Deutsch"; the load falls
  // back to English.
  m_files.LoadLanguage(L"Deutsch");
  EXPECT_EQ(m_files.ActiveFile(), LanguagePath("English.ini"));
  EXPECT_EQ(m_files.GetLanguageString(L"M_READY"), L"Ready");
}

// Nothing is cached past a change of the file: a new size, a new
// modification time, a file replaced or removed.
TEST_F(LanguageFilesTest, EditsShowOnTheNextLookup) {
  const std::string path = LanguagePath("Deutsch.ini");
  AddLanguageFile("Deutsch.ini", LanguageFileText("Deutsch", "M_READY=Bereit\r\n"));
  m_files.LoadLanguage(L"Deutsch");
  const LanguageTexts& texts = m_files.Texts();
  EXPECT_EQ(m_files.GetLanguageString(L"M_READY"), L"Bereit");

  WriteFile(path, LanguageFileText("Deutsch", "M_READY=Startklar\r\n"));
  EXPECT_EQ(m_files.GetLanguageString(L"M_READY"), L"Startklar");
  // The reference was taken before the edit and must show the new text as well.
  EXPECT_EQ(texts.GetLanguageString(L"M_READY"), L"Startklar");

  // The same size: the modification time tells.
  const auto modified = fs::last_write_time(path);
  WriteFile(path, LanguageFileText("Deutsch", "M_READY=Startbar\r\n"));
  // The time is set by hand because two writes in quick succession can end up with the same time
  // stamp.
  fs::last_write_time(path, modified + std::chrono::seconds(5));
  EXPECT_EQ(m_files.GetLanguageString(L"M_READY"), L"Startbar");
  EXPECT_EQ(m_files.Texts().GetLanguageString(L"M_READY"), L"Startbar");

  fs::remove(path);
  EXPECT_EQ(m_files.GetLanguageString(L"M_READY"), L"Ready");
  EXPECT_EQ(m_files.Texts().GetLanguageString(L"M_READY"), L"Ready");
  // The file comes back at the same path and is read again without another LoadLanguage().
  WriteFile(path, LanguageFileText("Deutsch", "M_READY=Wieder da\r\n"));
  EXPECT_EQ(m_files.GetLanguageString(L"M_READY"), L"Wieder da");
}

// A translation with the wrong placeholders prints the ones it cannot fill
// as they are written and reads no argument it was not given.
TEST_F(LanguageFilesTest, WrongPlaceholdersAreWrittenLiterally) {
  AddLanguageFile("Deutsch.ini", LanguageFileText("Deutsch",
                                                  "M_MOVE2=%s %s %s %s %I64d\r\n"
                                                  "M_MOVE1=%I64d %.2f %s %n %99999999999d %I64d\r\n"
                                                  "M_ZONE1=Zone %u von %u: %S\r\n"));
  m_files.LoadLanguage(L"Deutsch");
  const LanguageTexts& texts = m_files.Texts();
  // The first %s does not fit the integer it meets. From there on the text stays as written, and
  // even the %I64d at the end takes none of the arguments.
  EXPECT_EQ(FormatText(texts.GetLanguageString(L"M_MOVE2").c_str(), int64_t{5}, int64_t{100},
                       int64_t{200}),
            L"%s %s %s %s %I64d");
  const std::wstring move1 =
      FormatText(m_files.GetLanguageString(L"M_MOVE1").c_str(), int64_t{100}, int64_t{200});
  // 100 fills the first placeholder and %.2f does not fit the integer that follows. Only the start
  // of the result is checked.
  EXPECT_TRUE(move1.starts_with(L"100 %.2f %s %n")) << WideToUtf8(move1);
  // The single argument goes to the first %u, so the second %u and the %S find none left and stay
  // as written.
  EXPECT_EQ(FormatText(m_files.GetLanguageString(L"M_ZONE1").c_str(), uint32_t{2}),
            L"Zone 2 von %u: %S");
}

// The German file shipped with the sources: every English key, nothing
// else, and the same placeholders and line breaks in every text.
TEST(GermanLanguageFile, MatchesTheEnglishFile) {
  // The path is built from __FILE__, two levels up from this source, so the test needs the source
  // tree to be where it was compiled.
  const fs::path source = fs::path(__FILE__).parent_path().parent_path();
  const std::string path = (source / "frontend" / "languages" / "Deutsch.ini").string();
  const std::string text = ReadText(path);
  ASSERT_FALSE(text.empty()) << path;
  EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
  // Bytes that are not UTF-8 turn into replacement characters on the way to wide text, so they do
  // not come back the same.
  EXPECT_EQ(WideToUtf8(Utf8ToWide(text)), text) << "not UTF-8";
  for (size_t i = 0; i < text.size(); i++)
    ASSERT_FALSE(text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) << "bare LF at byte " << i;

  IniFile german;
  IniFile english;
  ASSERT_EQ(german.Parse(text), 0u);
  ASSERT_EQ(english.Parse(BuiltInEnglishFile()), 0u);
  EXPECT_EQ(german.GetString("General Settings", "Language"), "Deutsch");
  std::vector<std::string> germanKeys = german.Keys("String");
  std::vector<std::string> englishKeys = english.Keys("String");
  // Sets ignore order and repeats, so the German file may list its keys in another order and need
  // not repeat M_UPDATE_NO_COMPONENT.
  EXPECT_EQ(std::set<std::string>(germanKeys.begin(), germanKeys.end()),
            std::set<std::string>(englishKeys.begin(), englishKeys.end()));
  for (const std::string& key : englishKeys) {
    const std::string de = german.GetString("String", key);
    const std::string en = english.GetString("String", key);
    EXPECT_FALSE(de.empty()) << key;
    // The order counts as well as the kind, because FormatText() hands out its arguments from left
    // to right. Swapped placeholders would get each other's values.
    EXPECT_EQ(Placeholders(de), Placeholders(en)) << key << ": " << de;
    // The files hold line breaks as "\n" pairs, so both values are resolved before counting. A
    // text like M_PAUSE has two parts split by such a break, and a translation needs the same
    // number.
    EXPECT_EQ(std::ranges::count(Resolved(de), L'\n'), std::ranges::count(Resolved(en), L'\n'))
        << key;
  }
}

TEST(GermanLanguageFile, PlaceholderCheckCatchesChanges) {
  EXPECT_EQ(Placeholders("%I64d von %.04f%% %s"),
            (std::vector<std::string>{"%I64d", "%.04f", "%s"}));
  EXPECT_NE(Placeholders("%I64d %s"), Placeholders("%s %I64d"));
  // In "100 % fertig" the blank counts as a flag and the 'f' as a conversion, so "% f" is listed.
  // The text with "%%" lists nothing.
  EXPECT_NE(Placeholders("100 % fertig"), Placeholders("100 %% fertig"));
  EXPECT_NE(Placeholders("%u"), Placeholders("%d"));
}

}  // namespace
