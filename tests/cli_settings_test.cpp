// Where korvane-cli keeps Settings.ini and how it writes it, as a user (and
// an attacker who can plant files) meets it: the program folder it chooses,
// a settings file or lock that is a symbolic link, and a settings file that
// keeps one image under two letters.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fat_fixture.h"
#include "tests/support/portable_cli.h"

namespace {

namespace fs = std::filesystem;


std::set<std::string> Names(const std::string& Folder) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(Folder, error), end; !error && it != end; it.increment(error))
    names.insert(it->path().filename().string());
  return names;
}

// The line of a list that names a letter.
std::string LetterLine(const std::string& List, char Letter) {
  std::istringstream lines(List);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(std::string{Letter, ':'})) return line;
  return "";
}

// A file of root with another group and mode 0640, as /etc/shadow is: a
// Settings.ini or Settings.ini.lock planted as a link to it makes add fail
// with nothing changed, the link still a link, and nothing made beside it.
TEST(CliSettings, AddThroughAPlantedSymbolicLinkChangesNothing) {
  ScratchDir images;
  const std::string image = MakeFatImage(images, "card.img", 12, 1024, 1);
  ASSERT_FALSE(image.empty());
  struct Case {
    const char* Planted;  // the name in the program folder that is a link
    const char* Says;     // what add says
  };
  const Case cases[] = {
      {"Settings.ini", "Settings.ini is a symbolic link; not written"},
      {"Settings.ini.lock", "Settings.ini.lock is a symbolic link; Settings.ini not written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Planted);
    PortableCli cli;
    ASSERT_TRUE(cli.Ready());
    ScratchDir elsewhere;
    const std::string target = elsewhere.File("shadow");
    WriteFile(target, "root:*:19000:0:99999:7:::\n");
    if (geteuid() == 0) {
      ASSERT_EQ(chown(target.c_str(), 0, OtherGroup()), 0);
    }
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    fs::create_symlink(target, cli.Dir().File(c.Planted));
    const FileState before = StateOf(target);
    const std::set<std::string> folder = Names(cli.Dir().Path());

    std::string output;
    EXPECT_EQ(cli.Run("add " + ShellQuote(image), &output), 1) << output;
    EXPECT_NE(output.find(c.Says), std::string::npos) << output;
    EXPECT_EQ(StateOf(target), before);
    EXPECT_TRUE(fs::is_symlink(cli.Dir().File(c.Planted)));
    EXPECT_EQ(Names(elsewhere.Path()), std::set<std::string>{"shadow"});
    EXPECT_EQ(Names(cli.Dir().Path()), folder);
  }
}

// A regular Settings.ini of another group and mode 0640 is replaced by add
// (a new inode) with its owner, group and mode as they were.
TEST(CliSettings, AddKeepsTheOwnerGroupAndModeOfSettings) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file another group needs root";
  const gid_t group = OtherGroup();
  if (group == 0) GTEST_SKIP() << "no group other than root's is known";
  PortableCli cli;
  ASSERT_TRUE(cli.Ready());
  ScratchDir images;
  const std::string image = MakeFatImage(images, "card.img", 12, 1024, 1);
  ASSERT_FALSE(image.empty());
  WriteFile(cli.Settings(), "; mine\r\n");
  ASSERT_EQ(chown(cli.Settings().c_str(), 0, group), 0);
  ASSERT_EQ(chmod(cli.Settings().c_str(), 0640), 0);
  const FileState before = StateOf(cli.Settings());
  std::string output;
  ASSERT_EQ(cli.Run("add " + ShellQuote(image) + " K:", &output), 0) << output;
  const FileState after = StateOf(cli.Settings());
  EXPECT_NE(after.Inode, before.Inode);
  EXPECT_EQ(after.Owner, 0u);
  EXPECT_EQ(after.Group, group);
  EXPECT_EQ(after.Mode & 07777, 0640u);
  EXPECT_EQ(cli.SettingsText(), "; mine\r\n\r\n[Volumes]\r\nK=" + image + "\r\n");
}

// A portable copy in a folder other users may write in, or in another
// user's folder, keeps its settings, log and report in the user's data
// folder (made 0700) and writes nothing beside itself; in a private folder
// of its user it keeps them beside itself.
TEST(CliSettings, AFolderOthersMayWriteInIsNotTheProgramFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  ScratchDir images;
  const std::string image = MakeFatImage(images, "card.img", 12, 1024, 1);
  ASSERT_FALSE(image.empty());
  struct Case {
    const char* Name;
    mode_t Mode;
    uid_t Owner;
    bool Used;
  };
  const Case cases[] = {
      {"world-writable", 0777, 0, false},
      {"another user's, group-writable", 0775, 65534, false},
      {"the user's own", 0755, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PortableCli cli(c.Mode, c.Owner);
    ASSERT_TRUE(cli.Ready());
    ScratchDir home;
    const std::string data = home.File("data");
    cli.SetEnvironment("HOME=" + ShellQuote(home.Path()) + " XDG_DATA_HOME=" + ShellQuote(data));
    std::string output;
    ASSERT_EQ(cli.Run("add " + ShellQuote(image) + " K:", &output), 0) << output;
    ASSERT_EQ(cli.Run("analyze --quiet K:", &output), 0) << output;
    const std::string kept = c.Used ? cli.Dir().Path() : data + "/korvane";
    EXPECT_NE(ReadWholeFile(kept + "/Settings.ini").size(), 0u);
    EXPECT_TRUE(fs::exists(kept + "/korvane-cli.log"));
    EXPECT_TRUE(fs::exists(kept + "/Report.html"));
    if (c.Used) {
      EXPECT_FALSE(fs::exists(data));
    } else {
      EXPECT_EQ(Names(cli.Dir().Path()), std::set<std::string>{"korvane-cli"});
      struct stat info {};
      ASSERT_EQ(stat(kept.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
  }
}

// One image under C: and D: of a hand-edited Settings.ini: list names both
// letters of it, adding it again (under any spelling of its path) is
// refused with its letters, and adding or removing another image keeps
// both lines (neither letter is handed to it).
TEST(CliSettings, AnImageKeptUnderTwoLettersIsReportedAndKept) {
  PortableCli cli;
  ASSERT_TRUE(cli.Ready());
  ScratchDir images;
  const std::string image = MakeFatImage(images, "card.img", 12, 1024, 1);
  const std::string other = MakeFatImage(images, "other.img", 12, 1024, 1);
  ASSERT_FALSE(image.empty() || other.empty());
  ASSERT_EQ(mkdir(images.File("sub").c_str(), 0755), 0);
  fs::create_symlink(image, images.File("link.img"));
  const std::string lines = "[Volumes]\r\nC=" + image + "\r\nD=" + image + "\r\n";
  WriteFile(cli.Settings(), lines);

  std::string output;
  ASSERT_EQ(cli.Run("list", &output), 0) << output;
  EXPECT_NE(LetterLine(output, 'C').find("duplicate of D:"), std::string::npos) << output;
  EXPECT_NE(LetterLine(output, 'D').find("also kept as C:"), std::string::npos) << output;
  ASSERT_EQ(cli.Run("list --json", &output), 0) << output;
  EXPECT_NE(output.find("\"state\":\"duplicate\""), std::string::npos) << output;

  for (const std::string& spelling :
       {image, images.File("link.img"), images.File("sub/../card.img")}) {
    EXPECT_EQ(cli.Run("add " + ShellQuote(spelling), &output), 1) << spelling;
    EXPECT_NE(output.find("is kept under the letters C: and D: already"), std::string::npos)
        << output;
  }
  EXPECT_EQ(cli.SettingsText(), lines);

  // Another image takes neither letter, and its removal leaves both lines.
  ASSERT_EQ(cli.Run("add " + ShellQuote(other), &output), 0) << output;
  EXPECT_EQ(output, "E: " + other + " (vfat KORVANE) added\n");
  EXPECT_EQ(cli.SettingsText(), lines + "E=" + other + "\r\n");
  ASSERT_EQ(cli.Run("remove E:", &output), 0) << output;
  EXPECT_EQ(cli.SettingsText(), lines);
}

}  // namespace
