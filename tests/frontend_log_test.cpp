// The log file: line format, byte-order mark, line ends, UTF-8 and failures.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "frontend/log.h"
#include "tests/support/fat_fixture.h"

namespace {

std::string ReadText(const std::string& Path) {
  std::vector<uint8_t> bytes = ReadWholeFile(Path);
  return std::string(bytes.begin(), bytes.end());
}

class FrontendLog : public ::testing::Test {
 protected:
  void SetUp() override { SetLogFile(m_dir.File("korvane.log")); }
  void TearDown() override { SetLogFile(""); }
  std::string Content() const { return ReadText(m_dir.File("korvane.log")); }
  ScratchDir m_dir;
};

TEST_F(FrontendLog, LinesHaveTimePrefixCrlfAndOneByteOrderMark) {
  WriteLogLine(L"first %I64u", uint64_t{42});
  WriteLogLine(L"second %s", L"x");
  const std::string text = Content();
  ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u) << "a new file starts with the byte-order mark";
  const std::regex expected(
      "\xEF\xBB\xBF[0-2][0-9]:[0-5][0-9]:[0-5][0-9] first 42\r\n"
      "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] second x\r\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(FrontendLog, LineFeedsInsideAMessageBecomeCrlf) {
  WriteLogLine(L"%s\n  Moving", L"D:\\a");
  const std::regex expected("\xEF\xBB\xBF..:..:.. D:\\\\a\r\n  Moving\r\n");
  EXPECT_TRUE(std::regex_match(Content(), expected)) << Content();
}

TEST_F(FrontendLog, NonAsciiPathsAreWrittenInUtf8) {
  WriteLogText(L"D:\\Fotos\\M\u00FCnchen \u65E5\u672C \U0001F600");
  const std::string text = Content();
  EXPECT_NE(text.find("D:\\Fotos\\M\xC3\xBC"
                      "nchen \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\r\n"),
            std::string::npos);
}

TEST_F(FrontendLog, PercentSignsOfLiteralTextStay) {
  WriteLogText(L"100% %d %s");
  EXPECT_NE(Content().find(" 100% %d %s\r\n"), std::string::npos);
}

TEST_F(FrontendLog, MissingArgumentsArePrintedLiterallyNotRead) {
  WriteLog(L"%s and %I64d", nullptr, 0);
  EXPECT_NE(Content().find(" %s and %I64d\r\n"), std::string::npos);
}

TEST_F(FrontendLog, NullFormatOrEmptyPathWritesNothing) {
  WriteLog(nullptr, nullptr, 0);
  SetLogFile("");
  WriteLogText(L"lost");
  EXPECT_TRUE(ReadWholeFile(m_dir.File("korvane.log")).empty());
}

TEST_F(FrontendLog, UnopenableFileLosesTheLineOnly) {
  SetLogFile(m_dir.File("missing-folder/korvane.log"));
  WriteLogText(L"lost");
  SetLogFile(m_dir.File("korvane.log"));
  WriteLogText(L"kept");
  EXPECT_NE(Content().find(" kept\r\n"), std::string::npos);
}

TEST_F(FrontendLog, DeleteStartsAFreshFileWithByteOrderMark) {
  WriteLogText(L"old run");
  DeleteLogFile();
  WriteLogText(L"new run");
  const std::string text = Content();
  EXPECT_EQ(text.find("old run"), std::string::npos);
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
}

TEST(FrontendUtf8, InvalidCodesBecomeReplacementCharacter) {
  EXPECT_EQ(ToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(ToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
  EXPECT_EQ(ToUtf8(L"\u07FF\u0800"), "\xDF\xBF\xE0\xA0\x80");
}

TEST(FrontendLogPath, DefaultIsProgramNameWithLogInProgramFolder) {
  const std::string path = DefaultLogPath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(path.ends_with(".log"));
  EXPECT_EQ(path.find(".exe"), std::string::npos);
}

}  // namespace
