// Settings.ini at start-up and exit, the first-start schedule step and the
// vendor's page addresses.
#include "frontend/app_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fat_fixture.h"

namespace {

namespace fs = std::filesystem;

// The iterator pair copies all the bytes, so carriage returns and NULs survive and the tests can
// compare files byte for byte.
std::string ReadText(const std::string& Path) {
  const std::vector<uint8_t> bytes = ReadWholeFile(Path);
  return std::string(bytes.begin(), bytes.end());
}

// A settings file as a user may have left it: comments, the drive table's
// section, keys of other parts.
constexpr const char* HandEdited =
    "; Korvane settings\r\n"
    "[General Settings]\r\n"
    "Language=Deutsch\r\n"
    "AutoUpdate=1\r\n"
    "\r\n"
    "[Volumes]\r\n"
    "; images the user added\r\n"
    "E=/home/ann/card.img\r\n";

// Three inputs must give the defaults: no file at all, a file without the known keys, and two
// bytes that form no INI line.
TEST(AppSettings, MissingFileAndKeysGiveTheDefaults) {
  ScratchDir dir;
  const AppSettings defaults;
  // The empty text has to come first. It writes nothing, so the file is truly missing in that
  // pass, while later passes leave one behind in the shared folder.
  for (const std::string& text :
       {std::string(), std::string("[General Settings]\r\nOther=1\r\n"), std::string("\x01\xFF")}) {
    const std::string path = dir.File("Settings.ini");
    if (!text.empty()) WriteFile(path, text);
    const AppSettings read = ReadAppSettings(path);
    EXPECT_EQ(read.m_nAutoUpdate, 0);
    EXPECT_EQ(read.m_nScheduleTask, 1);
    EXPECT_EQ(read.Language, L"English");
    EXPECT_EQ(read.VendorSite, defaults.VendorSite);
  }
  // An empty path counts as a missing file, so the schedule step still reads as 1, not yet done.
  EXPECT_EQ(ReadAppSettings("").m_nScheduleTask, 1);
}

TEST(AppSettings, ValuesAreReadAsWritten) {
  ScratchDir dir;
  // A number is taken from the start of the text, after blanks: " 7 " gives 7 and "2abc" gives 2.
  // Text without leading digits, such as "yes" or nothing, gives 0.
  const std::string path = dir.File("Settings.ini");
  // AutoUpdate text, what it reads as.
  const std::pair<const char*, int> autoUpdates[] = {{"1", 1},   {"0", 0},    {"yes", 0}, {"", 0},
                                                     {" 7 ", 7}, {"2abc", 2}, {"-1", -1}};
  for (const auto& [text, expected] : autoUpdates) {
    // The section name is in lower case and the lines end in a bare LF, so this also checks that
    // section names match in either case and that CRLF is not required.
    WriteFile(path, std::string("[general settings]\nAutoUpdate=") + text +
                        "\nLanguage=Deutsch\nVendor Site=http://mirror.example/\n"
                        "[General Options]\nSchedule Task=0\n");
    const AppSettings read = ReadAppSettings(path);
    EXPECT_EQ(read.m_nAutoUpdate, expected) << text;
    // The default is 1, so a 0 here proves that the key was found in its own section, [General
    // Options].
    EXPECT_EQ(read.m_nScheduleTask, 0);
    EXPECT_EQ(read.Language, L"Deutsch");
    EXPECT_EQ(read.VendorSite, "http://mirror.example/");
  }
  // An empty Language falls back to English; it is not kept as an empty name.
  WriteFile(path, "[General Settings]\nLanguage=\n");
  EXPECT_EQ(ReadAppSettings(path).Language, L"English");
}

// The window's own saves say when Settings.ini is a link they must not
// write through; the link and its target stay as they were.
TEST(AppSettings, SavesThroughALinkAreRefusedAndSaySo) {
  ScratchDir dir;
  const std::string target = dir.File("elsewhere.ini");
  WriteFile(target, HandEdited);
  const std::string path = dir.File("Settings.ini");
  fs::create_symlink(target, path);
  // Both writers run while the list is built, before the first check. The target is therefore
  // compared after both attempts in each pass.
  for (const std::string& failure :
       {WriteExitSettings(path, 0, 0), WriteLanguageSetting(path, L"English")}) {
    EXPECT_NE(failure.find("symbolic link"), std::string::npos) << failure;
    EXPECT_EQ(ReadText(target), HandEdited);
    EXPECT_TRUE(fs::is_symlink(path));
  }
  // With the link gone, WriteFile makes a regular file at the same path. The same two calls must
  // now succeed, which they report with an empty string.
  fs::remove(path);
  WriteFile(path, HandEdited);
  EXPECT_EQ(WriteExitSettings(path, 0, 0), "");
  EXPECT_EQ(WriteLanguageSetting(path, L"English"), "");
  EXPECT_EQ(ReadAppSettings(path).Language, L"English");
}

TEST(AppSettings, ExitWritesTwoValuesAndKeepsTheRest) {
  ScratchDir dir;
  const std::string path = dir.File("Settings.ini");
  WriteFile(path, HandEdited);
  WriteExitSettings(path, 0, 0);
  // AutoUpdate changes from 1 to 0 on its own line. [General Options] did not exist, so it is
  // appended after a blank line, with CRLF like the rest of the file.
  EXPECT_EQ(ReadText(path),
            "; Korvane settings\r\n"
            "[General Settings]\r\n"
            "Language=Deutsch\r\n"
            "AutoUpdate=0\r\n"
            "\r\n"
            "[Volumes]\r\n"
            "; images the user added\r\n"
            "E=/home/ann/card.img\r\n"
            "\r\n"
            "[General Options]\r\n"
            "Schedule Task=0\r\n");
  const AppSettings read = ReadAppSettings(path);
  EXPECT_EQ(read.m_nAutoUpdate, 0);
  EXPECT_EQ(read.m_nScheduleTask, 0);

  // Writing 1 and 1 over the zeros shows that existing keys are updated too. An AutoUpdate of 1
  // cannot come from the defaults, which give 0.
  WriteExitSettings(path, 1, 1);
  EXPECT_EQ(ReadAppSettings(path).m_nScheduleTask, 1);
  EXPECT_EQ(ReadAppSettings(path).m_nAutoUpdate, 1);

  // First start: no file yet.
  const std::string fresh = dir.File("fresh/Settings.ini");
  // The folder is made here, so this case covers a missing file and not a missing folder.
  fs::create_directories(dir.File("fresh"));
  WriteExitSettings(fresh, 0, 0);
  EXPECT_EQ(ReadAppSettings(fresh).m_nScheduleTask, 0);
  EXPECT_EQ(ReadAppSettings(fresh).m_nAutoUpdate, 0);
}

// A file the INI reader cannot take (UTF-16, a folder) is not replaced.
TEST(AppSettings, UnreadableFileIsNotOverwritten) {
  ScratchDir dir;
  const std::string utf16 = dir.File("Settings.ini");
  // The length is given because the text holds NULs: two bytes of byte order mark and five
  // characters of two bytes each make 12. Without it the string would stop at the first NUL.
  const std::string bytes("\xFF\xFE[\0G\0]\0\r\0\n\0", 12);
  WriteFile(utf16, bytes);
  WriteExitSettings(utf16, 0, 1);
  WriteLanguageSetting(utf16, L"Deutsch");
  EXPECT_EQ(ReadText(utf16), bytes);

  fs::create_directories(dir.File("folder.ini"));
  WriteExitSettings(dir.File("folder.ini"), 0, 1);
  EXPECT_TRUE(fs::is_directory(dir.File("folder.ini")));
}

TEST(AppSettings, LanguageIsStoredInUtf8) {
  ScratchDir dir;
  const std::string path = dir.File("Settings.ini");
  WriteFile(path, HandEdited);
  WriteLanguageSetting(path, L"Fran\u00E7ais");
  EXPECT_EQ(ReadAppSettings(path).Language, L"Fran\u00E7ais");
  // U+00E7 is the two bytes 303 247 in octal. An octal escape ends after three digits, whereas a
  // hex escape would take the following "a" as one more digit.
  EXPECT_NE(ReadText(path).find("Language=Fran\303\247ais\r\n"), std::string::npos);
  EXPECT_NE(ReadText(path).find("E=/home/ann/card.img"), std::string::npos);
  // A name that cannot be one line changes nothing.
  const std::string before = ReadText(path);
  // The line break would split the value over two lines of the file, so the write is dropped and
  // the old name stays.
  WriteLanguageSetting(path, L"Two\nLines");
  EXPECT_EQ(ReadText(path), before);
}

class CountingService : public ScheduleService {
 public:
  explicit CountingService(bool Succeeds) : m_succeeds(Succeeds) {}
  bool CreateDefaultSchedule() override {
    // The call is counted before the result is returned, so failed attempts count as well.
    Calls++;
    return m_succeeds;
  }
  int Calls = 0;

 private:
  bool m_succeeds;
};

TEST(AppSettings, DefaultScheduleStep) {
  const struct {
    // Start is handed to the step directly and not read from the file. Answer is the value the
    // caller goes on with: 0 once the schedule exists, 1 while it is still to be made.
    int Start;
    bool HasService;
    bool Succeeds;
    int Answer;
    int Calls;
    bool Written;  // "Schedule Task=0" reached the file
  } cases[] = {
      {1, true, true, 0, 1, true},     // first start: created and recorded at once
      {1, true, false, 1, 1, false},   // failed: tried again next start
      {1, false, false, 1, 0, false},  // no scheduler
      {0, true, true, 0, 0, false},    // created before
      {2, true, true, 2, 0, false},    // any other value counts as created
      {-1, true, true, -1, 0, false},
  };
  for (const auto& test : cases) {
    // A new folder and a new service for each case keep the call count and the file text
    // independent of the cases before.
    ScratchDir dir;
    const std::string path = dir.File("Settings.ini");
    WriteFile(path, HandEdited);
    CountingService service(test.Succeeds);
    const int answer =
        RunDefaultScheduleStep(path, test.Start, test.HasService ? &service : nullptr);
    EXPECT_EQ(answer, test.Answer) << test.Start;
    EXPECT_EQ(service.Calls, test.Calls) << test.Start;
    if (test.Written) {
      // Comparing the whole text shows that the step adds just its own key. AutoUpdate=1 stays,
      // unlike after WriteExitSettings(path, 0, 0).
      EXPECT_EQ(ReadText(path),
                std::string(HandEdited) + "\r\n[General Options]\r\nSchedule Task=0\r\n");
      EXPECT_EQ(ReadAppSettings(path).m_nScheduleTask, 0);
    } else {
      EXPECT_EQ(ReadText(path), HandEdited) << test.Start;
    }
  }
}

TEST(AppSettings, VendorPagesOnlyOnTheWeb) {
  const struct {
    const char* Site;
    const char* Page;
    const char* Expected;
  } cases[] = {
      {"https://korvane.org/", "support.php", "https://korvane.org/support.php"},
      {"https://korvane.org", "language.php", "https://korvane.org/language.php"},
      {"http://mirror.example/korvane/", "support.php",
       "http://mirror.example/korvane/support.php"},
      {"HTTPS://Korvane.org/", "support.php", "HTTPS://Korvane.org/support.php"},
      {"file:///etc/passwd", "support.php", ""},
      {"javascript:alert(1)", "support.php", ""},
      {"korvane.org/", "support.php", ""},
      {"/usr/share/doc/", "support.php", ""},
      {"", "support.php", ""},
      {"https://", "support.php", ""},
      {"https:///etc/", "support.php", ""},
      {"ftp://korvane.org/", "support.php", ""},
      {"https://korvane.org/ --new-window", "support.php", ""},
      {" https://korvane.org/", "support.php", ""},
      {"httpsx://korvane.org/", "support.php", ""},
  };
  for (const auto& test : cases) {
    AppSettings settings;
    settings.VendorSite = test.Site;
    EXPECT_EQ(VendorPageUrl(settings, test.Page), test.Expected) << test.Site;
  }
  EXPECT_EQ(VendorPageUrl(AppSettings{}, "support.php"), "https://korvane.org/support.php");
}

TEST(AppSettings, ProgramFolderEndsInASlash) {
  const std::string folder = ProgramFolderPath();
  // An empty folder must stop the test here: SettingsFilePath("") gives "", which would not match
  // folder + "Settings.ini" below.
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(folder.ends_with('/'));
  EXPECT_EQ(SettingsFilePath(folder), folder + "Settings.ini");
  // The slash is added when the folder lacks one, but an empty folder stays empty, so no path
  // relative to the working directory results.
  EXPECT_EQ(SettingsFilePath("/opt/korvane"), "/opt/korvane/Settings.ini");
  EXPECT_EQ(SettingsFilePath(""), "");
}

}  // namespace
