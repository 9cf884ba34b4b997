#include "platform/linux/ini_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "base/win_errors.h"
#include "tests/support/fat_fixture.h"

namespace {

namespace fs = std::filesystem;

// Everything a hand-edited settings file may hold.
constexpr const char* Sample =
    "; Korvane settings\n"
    "orphan=before any section\n"
    "\n"
    "[Settings]\n"
    "Language = English \n"
    "  Indented=yes\n"
    "Quoted=\"  spaced  \"\n"
    "this line has no equals sign\n"
    "=no key\n"
    "# a hash comment\n"
    "Language=second one is ignored\n"
    "\n"
    "[Unknown Plugin]\n"
    "Colour=blue\n"
    "[broken header\n"
    "\n"
    "[Volumes]\n"
    "D=/home/ann/card.img\n";

std::string ToCrLf(const std::string& Text) {
  std::string out;
  for (char c : Text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

IniFile Parsed(const std::string& Text) {
  IniFile ini;
  EXPECT_EQ(ini.Parse(Text), WinError::Success);
  return ini;
}

TEST(IniFile, UnchangedFileIsWrittenBackByteForByte) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string inputs[] = {Sample, ToCrLf(Sample), bom + Sample, bom + ToCrLf(Sample)};
  for (const std::string& input : inputs) EXPECT_EQ(Parsed(input).Text(), input);
}

TEST(IniFile, LookupsIgnoreCaseBlanksAndOneQuotePair) {
  const IniFile ini = Parsed(Sample);
  EXPECT_EQ(ini.GetString("settings", "LANGUAGE"), "English");
  EXPECT_EQ(ini.GetString("SETTINGS", "indented"), "yes");
  EXPECT_EQ(ini.GetString("Settings", "Quoted"), "  spaced  ");
  EXPECT_EQ(ini.GetString("Settings", "Missing", "fallback"), "fallback");
  EXPECT_EQ(ini.GetString("Nowhere", "Language", "fallback"), "fallback");
  EXPECT_EQ(ini.GetString("unknown plugin", "colour"), "blue");
  EXPECT_EQ(ini.Keys("Settings"), (std::vector<std::string>{"Language", "Indented", "Quoted"}));
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"Settings", "Unknown Plugin", "Volumes"}));
  // Lines before the first section belong to none.
  EXPECT_FALSE(ini.HasKey("", "orphan"));
}

// Only the line that is set changes; the key keeps its spelling, a new key
// goes after the last key of its section, a new section at the end, each
// with the file's line ending.
TEST(IniFile, SettingValuesChangesOnlyTheirLines) {
  for (const bool crlf : {false, true}) {
    const std::string input = crlf ? ToCrLf(Sample) : std::string(Sample);
    IniFile ini = Parsed(input);
    ASSERT_EQ(ini.SetString("SETTINGS", "language", "Deutsch"), WinError::Success);
    ASSERT_EQ(ini.SetString("Unknown Plugin", "Size", "3"), WinError::Success);
    ASSERT_EQ(ini.SetInt("Display", "Zoom", -2), WinError::Success);

    std::string expected = Sample;
    expected.replace(expected.find("Language = English "), 19, "Language =Deutsch");
    expected.replace(expected.find("Colour=blue\n") + 12, 0, "Size=3\n");
    expected += "\n[Display]\nZoom=-2\n";
    EXPECT_EQ(ini.Text(), crlf ? ToCrLf(expected) : expected);
    EXPECT_EQ(Parsed(ini.Text()).GetInt("display", "zoom"), -2);
  }
}

TEST(IniFile, NewFileUsesCrLf) {
  IniFile ini;
  ASSERT_EQ(ini.SetString("Volumes", "E", "/dev/sdb1"), WinError::Success);
  EXPECT_EQ(ini.Text(), "[Volumes]\r\nE=/dev/sdb1\r\n");
  EXPECT_EQ(Parsed("[A]").Text(), "[A]\r\n");
  EXPECT_EQ(Parsed("[A]\nx=1").Text(), "[A]\nx=1\n");
}

TEST(IniFile, ValuesSurviveAWriteAndARead) {
  const std::string values[] = {
      "plain",    "",       " leading", "trailing ",       "\"quoted\"",
      "'single'", "\"half", "a=b=c",    "; not a comment", "/path/with trailing "};
  IniFile ini;
  for (size_t i = 0; i < std::size(values); i++)
    ASSERT_EQ(ini.SetString("S", "k" + std::to_string(i), values[i]), WinError::Success);
  const IniFile reread = Parsed(ini.Text());
  for (size_t i = 0; i < std::size(values); i++)
    EXPECT_EQ(reread.GetString("S", "k" + std::to_string(i)), values[i]);
}

TEST(IniFile, GetIntReadsTheLeadingNumber) {
  struct Case {
    const char* Value;
    int Expected;
  };
  const Case cases[] = {{"42", 42},
                        {"-7", -7},
                        {"0x1F", 31},
                        {"12abc", 12},
                        {"abc", 0},
                        {"", 0},
                        {"99999999999", INT_MAX},
                        {"-99999999999", INT_MIN},
                        {"\"5\"", 5},
                        {"  +8  ", 8}};
  for (const Case& c : cases) {
    const IniFile ini = Parsed(std::string("[S]\nn=") + c.Value + "\n");
    EXPECT_EQ(ini.GetInt("S", "n", 77), c.Expected) << c.Value;
  }
  EXPECT_EQ(Parsed("[S]\n").GetInt("S", "n", 77), 77);
}

TEST(IniFile, InvalidNamesAndValuesAreRefusedAndChangeNothing) {
  struct Case {
    const char* Section;
    const char* Key;
    const char* Value;
  };
  const Case cases[] = {{"", "k", "v"},   {"a]b", "k", "v"},  {"a\nb", "k", "v"},
                        {" S", "k", "v"}, {"S", "", "v"},     {"S", "a=b", "v"},
                        {"S", ";k", "v"}, {"S", "[k", "v"},   {"S", "k\r", "v"},
                        {"S", "k ", "v"}, {"S", "k", "a\nb"}, {"S", "k", "a\rb"}};
  IniFile ini = Parsed(Sample);
  for (const Case& c : cases) {
    EXPECT_EQ(ini.SetString(c.Section, c.Key, c.Value), WinError::InvalidParameter)
        << c.Section << "/" << c.Key;
  }
  EXPECT_EQ(ini.SetString("S", "k", std::string("a\0b", 3)), WinError::InvalidParameter);
  EXPECT_EQ(ini.Text(), Sample);
}

TEST(IniFile, DeletingKeysAndSections) {
  IniFile ini = Parsed(Sample);
  EXPECT_TRUE(ini.DeleteKey("settings", "LANGUAGE"));  // both lines of the key
  EXPECT_FALSE(ini.HasKey("Settings", "Language"));
  EXPECT_FALSE(ini.DeleteKey("Settings", "Language"));
  EXPECT_TRUE(ini.DeleteSection("unknown plugin"));
  EXPECT_FALSE(ini.DeleteSection("Unknown Plugin"));

  std::string expected = Sample;
  expected.erase(expected.find("Language = English \n"), 20);
  expected.erase(expected.find("Language=second one is ignored\n"), 31);
  // The malformed header belonged to the deleted section.
  expected.erase(expected.find("[Unknown Plugin]\n"), 45);
  EXPECT_EQ(ini.Text(), expected);
}

TEST(IniFile, LoadAndSaveThroughATemporaryFile) {
  ScratchDir dir;
  const std::string path = dir.File("Settings.ini");
  IniFile ini;
  EXPECT_EQ(ini.Load(path), WinError::FileNotFound);
  ASSERT_EQ(ini.Parse(ToCrLf(Sample)), WinError::Success);
  ASSERT_EQ(ini.SetString("Volumes", "E", "/dev/sdb1"), WinError::Success);
  ASSERT_EQ(ini.Save(path), WinError::Success);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);

  IniFile again;
  ASSERT_EQ(again.Load(path), WinError::Success);
  EXPECT_EQ(again.Text(), ini.Text());
  ASSERT_EQ(again.SetString("Volumes", "F", "/x.img"), WinError::Success);
  ASSERT_EQ(again.Save(path), WinError::Success);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);

  // A symbolic link is read, but neither written through nor replaced.
  const std::string link = dir.File("link.ini");
  fs::create_symlink(path, link);
  const std::vector<uint8_t> before = ReadWholeFile(path);
  ASSERT_EQ(ini.Load(link), WinError::Success);
  EXPECT_EQ(ini.GetString("Volumes", "F"), "/x.img");
  ASSERT_EQ(again.SetString("Volumes", "G", "/y.img"), WinError::Success);
  EXPECT_EQ(again.Save(link), WinError::AccessDenied);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadWholeFile(path), before);
}

TEST(IniFile, UnreadableAndUnwritablePlacesAnswerErrors) {
  ScratchDir dir;
  const std::string utf16 = dir.File("wide.ini");
  WriteFile(utf16, std::string("\xFF\xFE[\0S\0]\0", 8));
  IniFile ini;
  EXPECT_EQ(ini.Load(utf16), WinError::NotSupported);
  EXPECT_EQ(ini.Load(dir.Path()), WinError::InvalidParameter);
  EXPECT_EQ(ini.Text(), "");

  ASSERT_EQ(ini.SetString("S", "k", "v"), WinError::Success);
  EXPECT_EQ(ini.Save(dir.File("missing/Settings.ini")), WinError::FileNotFound);
  EXPECT_EQ(ini.Save(dir.Path()), WinError::InvalidParameter);  // a folder stays a folder
  EXPECT_TRUE(fs::is_directory(dir.Path()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

// A write waits for the lock another writer holds, and gives up rather than
// wait for ever: with the lock held it answers SharingViolation and leaves
// the file alone; once the lock is free it changes only its own key on the
// file as the other writer left it.
TEST(IniFile, UpdatesTakeTheFilesLockAndReadTheFileAgain) {
  ScratchDir dir;
  const std::string path = dir.File("Settings.ini");
  WriteFile(path, "; mine\r\n[S]\r\na=1\r\n");
  EXPECT_EQ(IniLockPath(path), path + ".lock");
  const int other = open(IniLockPath(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  const auto setB = [](IniFile& Ini) { return Ini.SetString("S", "b", "2"); };
  EXPECT_EQ(UpdateIniFile(path, setB, 0), WinError::SharingViolation);
  // The other writer changes the file while it holds the lock.
  WriteFile(path, "; mine\r\n[S]\r\na=1\r\nc=3\r\n");
  close(other);
  EXPECT_EQ(UpdateIniFile(path, setB, 0), WinError::Success);
  const std::vector<uint8_t> text = ReadWholeFile(path);
  EXPECT_EQ(std::string(text.begin(), text.end()), "; mine\r\n[S]\r\na=1\r\nc=3\r\nb=2\r\n");

  // A refused change and an unreadable file write nothing.
  EXPECT_EQ(UpdateIniFile(path, [](IniFile&) { return WinError::InvalidParameter; }),
            WinError::InvalidParameter);
  const std::string wide = dir.File("wide.ini");
  WriteFile(wide, std::string("\xFF\xFE[\0S\0]\0", 8));
  EXPECT_EQ(UpdateIniFile(wide, setB), WinError::NotSupported);
  EXPECT_EQ(ReadWholeFile(wide).size(), 8u);
  EXPECT_EQ(ReadWholeFile(path), text);
}

// A file replaced by a save keeps its owner and group as well as its mode;
// what is no regular file is refused and stays what it is.
TEST(IniFile, SavingKeepsOwnerGroupAndNonRegularFiles) {
  ScratchDir dir;
  IniFile ini;
  ASSERT_EQ(ini.Parse("[S]\r\nk=v\r\n"), WinError::Success);
  if (geteuid() == 0) {
    const std::string owned = dir.File("owned.ini");
    WriteFile(owned, "[S]\r\n");
    ASSERT_EQ(chown(owned.c_str(), 4321, 4322), 0);
    ASSERT_EQ(chmod(owned.c_str(), 0640), 0);
    ASSERT_EQ(ini.Save(owned), WinError::Success);
    struct stat info {};
    ASSERT_EQ(stat(owned.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4322u);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
  }
  // A pipe nobody reads: refused at once, and still a pipe.
  const std::string pipe = dir.Path() + "/pipe.ini";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  EXPECT_NE(ini.Save(pipe), WinError::Success);
  EXPECT_TRUE(fs::is_fifo(pipe));
  const std::string link = dir.Path() + "/null.ini";
  fs::create_symlink(pipe, link);
  EXPECT_NE(ini.Save(link), WinError::Success);
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_TRUE(fs::is_symlink(link));
}


// A symbolic link planted as the settings file or as its lock, pointing at a
// file of another owner, group and mode or at a name that does not exist:
// every update is refused, the link stays a link, and the place it points
// at is neither written, nor replaced, nor created (no lock beside it
// either).
TEST(IniFile, ASymbolicLinkPlantedAsTheFileOrItsLockIsNeverWrittenThrough) {
  struct Case {
    const char* Name;
    const char* Planted;  // "Settings.ini" or "Settings.ini.lock"
    bool TargetExists;
  };
  const Case cases[] = {
      {"settings to a file", "Settings.ini", true},
      {"settings to nothing", "Settings.ini", false},
      {"lock to a file", "Settings.ini.lock", true},
      {"lock to nothing", "Settings.ini.lock", false},
  };
  const auto setB = [](IniFile& Ini) { return Ini.SetString("S", "b", "2"); };
  for (const Case& c : cases) {
    ScratchDir dir, elsewhere;
    const std::string settings = dir.File("Settings.ini");
    const std::string target = elsewhere.File("shadow");
    if (c.TargetExists) {
      WriteFile(target, "root:secret:19000:0:99999:7:::\n");
      if (geteuid() == 0) {
        ASSERT_EQ(chown(target.c_str(), 0, OtherGroup()), 0);
      }
      ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    }
    if (std::string(c.Planted) != "Settings.ini") WriteFile(settings, "[S]\r\na=1\r\n");
    fs::create_symlink(target, dir.File(c.Planted));
    const FileState targetBefore = StateOf(target);
    const FileState settingsBefore = StateOf(settings);

    EXPECT_NE(UpdateIniFile(settings, setB, 0), WinError::Success) << c.Name;
    IniFile ini;
    ASSERT_EQ(ini.Parse("[S]\r\nb=2\r\n"), WinError::Success);
    if (std::string(c.Planted) == "Settings.ini") {
      EXPECT_EQ(ini.Save(settings), WinError::AccessDenied) << c.Name;
      EXPECT_NE(IniWriteRefusal(settings, WinError::AccessDenied)
                    .find("Settings.ini is a symbolic link; not written"),
                std::string::npos)
          << c.Name;
    }
    EXPECT_EQ(StateOf(target), targetBefore) << c.Name;
    EXPECT_EQ(StateOf(settings), settingsBefore) << c.Name;
    EXPECT_TRUE(fs::is_symlink(dir.File(c.Planted))) << c.Name;
    // Nothing was made beside the target, nor left beside the settings.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.Path()), fs::directory_iterator()),
              c.TargetExists ? 1 : 0)
        << c.Name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()),
              std::string(c.Planted) == "Settings.ini" ? 1 : 2)
        << c.Name;
  }
}

// An update replaces the file with a new one (a new inode, renamed over it)
// that has the old one's owner, group and mode; the text is the new one and
// no temporary file is left.
TEST(IniFile, AnUpdateReplacesTheFileKeepingOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file another group needs root";
  const gid_t group = OtherGroup();
  if (group == 0) GTEST_SKIP() << "no group other than root's is known";
  ScratchDir dir;
  const std::string settings = dir.File("Settings.ini");
  WriteFile(settings, "[S]\r\na=1\r\n");
  ASSERT_EQ(chown(settings.c_str(), 0, group), 0);
  ASSERT_EQ(chmod(settings.c_str(), 0640), 0);
  const FileState before = StateOf(settings);
  ASSERT_EQ(UpdateIniFile(settings, [](IniFile& Ini) { return Ini.SetString("S", "b", "2"); }),
            WinError::Success);
  const FileState after = StateOf(settings);
  EXPECT_NE(after.Inode, before.Inode);
  EXPECT_EQ(after.Owner, 0u);
  EXPECT_EQ(after.Group, group);
  EXPECT_EQ(after.Mode & 07777, 0640u);
  EXPECT_EQ(std::string(after.Bytes.begin(), after.Bytes.end()), "[S]\r\na=1\r\nb=2\r\n");
  // The file and its lock, nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
}

}  // namespace
