// The log file: line format, byte-order mark, line ends, UTF-8 and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>

#include "frontend/log.h"
#include "tests/support/fat_fixture.h"

namespace {

// Writes through a RunLog into a scratch folder and compares the resulting bytes. SetLogFile names
// the path and creates nothing; the file is opened by OpenLogFile or by the first line written,
// and then stays open. Failures do not stop the caller but are kept for LogFailure until the path
// is set again. Paths marked as belonging to the program folder follow stricter rules for links
// than paths without that mark.
std::string ReadText(const std::string& Path) {
  std::vector<uint8_t> bytes = ReadWholeFile(Path);
  return std::string(bytes.begin(), bytes.end());
}

class FrontendLog : public ::testing::Test {
 protected:
  void SetUp() override { m_log.SetLogFile(m_dir.File("korvane.log")); }
  // Read while m_log is still in use, so a line has to be in the file by the time the write call
  // returns.
  std::string Content() const { return ReadText(m_dir.File("korvane.log")); }
  ScratchDir m_dir;
  // Declared after m_dir and therefore destroyed before it, so the log is gone when the folder's
  // turn comes.
  RunLog m_log;
};

TEST_F(FrontendLog, LinesHaveTimePrefixCrlfAndOneByteOrderMark) {
  m_log.WriteLogLine(L"first %I64u", uint64_t{42});
  m_log.WriteLogLine(L"second %s", L"x");
  const std::string text = Content();
  // rfind from position 0 can match only at the start, which makes it a prefix test.
  ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u) << "a new file starts with the byte-order mark";
  // regex_match has to cover the whole text, so a second byte-order mark or a bare line feed would
  // fail.
  const std::regex expected(
      "\xEF\xBB\xBF[0-2][0-9]:[0-5][0-9]:[0-5][0-9] first 42\r\n"
      "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] second x\r\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(FrontendLog, LineFeedsInsideAMessageBecomeCrlf) {
  m_log.WriteLogLine(L"%s\n  Moving", L"D:\\a");
  // Only the first line has a time. Four backslashes in the source are two in the pattern, which
  // match the one in the path.
  const std::regex expected("\xEF\xBB\xBF..:..:.. D:\\\\a\r\n  Moving\r\n");
  EXPECT_TRUE(std::regex_match(Content(), expected)) << Content();
}

TEST_F(FrontendLog, NonAsciiPathsAreWrittenInUtf8) {
  m_log.WriteLogText(L"D:\\Fotos\\M\u00FCnchen \u65E5\u672C \U0001F600");
  const std::string text = Content();
  // One character of two bytes, two of three bytes and one of four.
  EXPECT_NE(text.find("D:\\Fotos\\M\xC3\xBC"
                      "nchen \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\r\n"),
            std::string::npos);
}

TEST_F(FrontendLog, PercentSignsOfLiteralTextStay) {
  m_log.WriteLogText(L"100% %d %s");
  EXPECT_NE(Content().find(" 100% %d %s\r\n"), std::string::npos);
}

TEST_F(FrontendLog, MissingArgumentsArePrintedLiterallyNotRead) {
  m_log.WriteLog(L"%s and %I64d", nullptr, 0);
  EXPECT_NE(Content().find(" %s and %I64d\r\n"), std::string::npos);
}

TEST_F(FrontendLog, NullFormatOrEmptyPathWritesNothing) {
  m_log.WriteLog(nullptr, nullptr, 0);
  // An empty path turns the log off; the line must not go to the file named before.
  m_log.SetLogFile("");
  m_log.WriteLogText(L"lost");
  EXPECT_TRUE(ReadWholeFile(m_dir.File("korvane.log")).empty());
}

TEST_F(FrontendLog, UnopenableFileLosesTheLineOnly) {
  m_log.SetLogFile(m_dir.File("missing-folder/korvane.log"));
  m_log.WriteLogText(L"lost");
  m_log.SetLogFile(m_dir.File("korvane.log"));
  m_log.WriteLogText(L"kept");
  EXPECT_NE(Content().find(" kept\r\n"), std::string::npos);
}

TEST_F(FrontendLog, ClearingStartsAFreshFileWithByteOrderMark) {
  m_log.WriteLogText(L"old run");
  // The new file gets its own mark with its first line, as the last check shows.
  m_log.ClearLogFile();
  m_log.WriteLogText(L"new run");
  const std::string text = Content();
  EXPECT_EQ(text.find("old run"), std::string::npos);
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
}

// A log path that names something other than a regular file is written
// through, never removed or replaced: "--log /dev/null" must leave the device.
TEST_F(FrontendLog, ClearingLeavesWhatIsNoRegularFileInPlace) {
  const std::string device = m_dir.File("null");
  // Making a device node needs privileges that a test run may lack. The numbers 1 and 3 are those
  // of the null device on Linux.
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  const std::string fifo = m_dir.File("fifo");
  // The pipe has no reader, so clearing must not wait on a plain open for writing, which would
  // hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = m_dir.File("missing.log");
  for (const std::string& path : {device, fifo, missing}) {
    m_log.SetLogFile(path);
    m_log.ClearLogFile();
  }
  struct stat info {};
  ASSERT_EQ(stat(device.c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  // The device number is compared too, since another character device in its place would pass the
  // check above.
  EXPECT_EQ(info.st_rdev, makedev(1, 3));
  ASSERT_EQ(stat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  // Clearing a path that does not exist must not create it.
  EXPECT_NE(stat(missing.c_str(), &info), 0);
  m_log.SetLogFile(device);
  m_log.WriteLogText(L"into the device");
  ASSERT_EQ(stat(device.c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

// A link to a regular file empties the file it points to; the link stays.
TEST_F(FrontendLog, ClearingFollowsALinkToARegularFile) {
  m_log.WriteLogText(L"old run");
  const std::string link = m_dir.File("link.log");
  ASSERT_EQ(symlink(m_dir.File("korvane.log").c_str(), link.c_str()), 0);
  m_log.SetLogFile(link);
  m_log.ClearLogFile();
  struct stat info {};
  // lstat looks at the link itself; stat would follow it and report the regular file.
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  // Not even the byte-order mark is there, as it comes with the next line.
  EXPECT_TRUE(Content().empty());
}

// The log is opened once: a path swapped for a link during the run sends no
// line to the link's target, the file opened at the start gets them all.
TEST_F(FrontendLog, APathSwappedForALinkKeepsWritingToTheFileOpened) {
  const std::string log = m_dir.File("korvane.log");
  const std::string target = m_dir.File("precious.txt");
  WriteFile(target, "precious\n");
  ASSERT_TRUE(m_log.OpenLogFile());
  m_log.WriteLogText(L"first");
  // Renaming leaves the open file open under its new name, so "second" must turn up in opened.log.
  // Opening by path for each line would follow the new link into precious.txt.
  ASSERT_EQ(rename(log.c_str(), m_dir.File("opened.log").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
  m_log.WriteLogText(L"second");
  EXPECT_EQ(ReadText(target), "precious\n");
  const std::string text = ReadText(m_dir.File("opened.log"));
  EXPECT_NE(text.find(" first\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" second\r\n"), std::string::npos) << text;
  EXPECT_TRUE(m_log.LogFailure().empty());
}

// The program folder's own log is never reached through a link, dangling or
// not: it is refused, and neither clearing nor writing touches the target.
TEST_F(FrontendLog, AProgramFolderLogIsNeverWrittenThroughALink) {
  const std::string target = m_dir.File("precious.txt");
  WriteFile(target, "precious\n");
  // The second target does not exist: a link to it would let an ordinary open create a file
  // elsewhere.
  for (const std::string& to : {target, m_dir.File("dangling.txt")}) {
    const std::string link = m_dir.File("link.log");
    // Makes room for the second round; in the first there is no link yet and the failure does not
    // matter.
    unlink(link.c_str());
    ASSERT_EQ(symlink(to.c_str(), link.c_str()), 0);
    m_log.SetLogFile(link, FileOrigin::ProgramFolder);
    EXPECT_FALSE(m_log.OpenLogFile());
    m_log.ClearLogFile();
    m_log.WriteLogText(L"lost");
    // The reason found by OpenLogFile survives the clearing and the lost line.
    EXPECT_EQ(m_log.LogFailure(), "Cannot write the log " + link +
                                      ": it is a symbolic link, and Korvane's own files in its "
                                      "program folder are never written through one");
    EXPECT_EQ(ReadText(target), "precious\n");
    struct stat info {};
    EXPECT_NE(stat(m_dir.File("dangling.txt").c_str(), &info), 0);
  }
  // A regular file there is written as before.
  m_log.SetLogFile(m_dir.File("own.log"), FileOrigin::ProgramFolder);
  EXPECT_TRUE(m_log.OpenLogFile());
  m_log.WriteLogText(L"kept");
  EXPECT_NE(ReadText(m_dir.File("own.log")).find(" kept\r\n"), std::string::npos);
}

// A log that cannot be opened or written says why, in the words the command
// line prints; the failure is kept until the path is set again.
TEST_F(FrontendLog, AnUnwritableLogTellsWhy) {
  const std::string folder = m_dir.File("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  struct Case {
    std::string Path;
    // Tells whether the open succeeds. /dev/full opens but refuses data, so its failure appears
    // only once a line is written.
    bool Opens;
    const char* Reason;
  };
  for (const Case& c : {Case{m_dir.File("missing/korvane.log"), false, "No such file or directory"},
                        Case{folder, false, "Is a directory"},
                        Case{"/dev/full", true, "No space left on device"}}) {
    m_log.SetLogFile(c.Path);
    EXPECT_EQ(m_log.OpenLogFile(), c.Opens) << c.Path;
    m_log.WriteLogText(L"lost");
    EXPECT_EQ(m_log.LogFailure(), "Cannot write the log " + c.Path + ": " + c.Reason);
  }
  m_log.SetLogFile(m_dir.File("korvane.log"));
  EXPECT_EQ(m_log.LogFailure(), "");
}

TEST(FrontendUtf8, InvalidCodesBecomeReplacementCharacter) {
  // A surrogate and a code above 0x10FFFF have no UTF-8 form; both become U+FFFD, the bytes EF BF
  // BD.
  EXPECT_EQ(ToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(ToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
  // The last code that fits in two bytes, then the first that needs three.
  EXPECT_EQ(ToUtf8(L"\u07FF\u0800"), "\xDF\xBF\xE0\xA0\x80");
}

TEST(FrontendLogPath, DefaultIsProgramNameWithLogInProgramFolder) {
  const std::string path = DefaultLogPath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(path.ends_with(".log"));
  EXPECT_EQ(path.find(".exe"), std::string::npos);
}

}  // namespace
