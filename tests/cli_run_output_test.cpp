// What korvane-cli tells of a run: the stop by SIGTERM and SIGHUP, the help's
// modes, the closing lines (what was left alone, where the log and the
// report went), what its free-space figures count, and the map after a run.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fat_fixture.h"
#include "tests/support/ntfs_fixture.h"
#include "tests/support/portable_cli.h"

namespace {

int Cli(const std::string& arguments, std::string* output = nullptr) {
  return RunCommand(std::string(KORVANE_CLI) + " " + arguments + " </dev/null", output);
}

std::string TextOf(const std::string& path) {
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// Every file of a FAT image with its content, one after the other.
std::string FatContents(const std::string& image) {
  std::string listing;
  RunCommand("mdir -/ -b -i " + ShellQuote(image) + " ::", &listing);
  std::string all;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("::", 0) != 0) continue;
    all += line + "\n" + Mtype(image, line.substr(2)) + "\n";
  }
  return all;
}

// SIGTERM (timeout, systemd, a logout) and SIGHUP stop a run as Ctrl-C does:
// the move under way completes, the stop is told, the log and the report
// are complete and the volume is sound with every file as it was.
TEST(CliRun, SigtermAndSighupStopTheRunAsCtrlCDoes) {
  for (const char* signal : {"TERM", "HUP"}) {
    ScratchDir dir;
    const std::string image = MakeFragmentedFatImage(dir, 32);
    ASSERT_FALSE(image.empty());
    const std::string before = FatContents(image);
    ASSERT_NE(before.find("BIG.BIN"), std::string::npos) << before;
    const std::string logFile = ShellQuote(dir.File("run.log"));
    std::string status;
    // The signal comes once the log shows the first move: hundreds of moves
    // are still to come.
    RunCommand(std::string(KORVANE_CLI) + " defrag --quiet --speed 5 --report " +
                   ShellQuote(dir.File("Report.html")) + " --log " + logFile + " " +
                   ShellQuote(image) + " 2>&1 & pid=$!; for i in $(seq 2000); do grep -aqs " +
                   "'Moving' " + logFile + " && break; sleep 0.005; done; kill -" + signal +
                   " $pid; wait $pid; echo exit=$?",
               &status);
    EXPECT_NE(status.find("exit=130"), std::string::npos) << signal << "\n" << status;
    EXPECT_NE(status.find("stopped; every move made was completed"), std::string::npos)
        << signal << "\n" << status;
    EXPECT_TRUE(FsckClean(image)) << signal;
    EXPECT_EQ(FatContents(image), before) << signal;
    const std::string html = TextOf(dir.File("Report.html"));
    EXPECT_NE(html.find("The run was stopped before it finished."), std::string::npos) << signal;
    EXPECT_NE(html.find("</html>"), std::string::npos) << signal << ": the footer is written";
    EXPECT_NE(TextOf(dir.File("run.log")).find("The run was stopped before it finished"),
              std::string::npos)
        << signal;
  }
}

// --help gives every mode the engine takes its number, its word and a line
// of what it does, one mode a line in number order.
TEST(CliRun, HelpGivesEveryModeItsNumberWordAndWhatItDoes) {
  std::string help;
  ASSERT_EQ(Cli("--help", &help), 0) << help;
  const std::regex modeLine(" +([0-9]+) +([a-z-]+) +([a-z].{10,})");
  std::vector<int> numbers;
  std::vector<std::string> words;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, modeLine)) continue;
    numbers.push_back(std::stoi(match[1]));
    words.push_back(match[2]);
  }
  ASSERT_EQ(numbers.size(), 11u) << help;
  for (int mode = 0; mode <= 10; mode++) EXPECT_EQ(numbers[static_cast<size_t>(mode)], mode);
  // Each word is taken (a missing image is the only complaint) and named once.
  for (size_t i = 0; i < words.size(); i++) {
    std::string output;
    EXPECT_EQ(Cli("defrag /nonexistent/k.img --mode " + words[i], &output), 1)
        << words[i] << "\n" << output;
    for (size_t j = i + 1; j < words.size(); j++) EXPECT_NE(words[i], words[j]);
  }
}

// The closing lines of analyze and defrag name the log and the report; a
// defragmentation lists what it left alone and why.
TEST(CliRun, TheLastLinesNameTheLogAndTheReportAndWhatWasLeftAlone) {
  PortableCli cli;
  ASSERT_TRUE(cli.Ready());
  ScratchDir dir;
  const std::string image = MakeFragmentedFatImage(dir, 12);
  ASSERT_FALSE(image.empty());
  const std::string log = cli.Dir().File("korvane-cli.log");
  const std::string report = cli.Dir().File("Report.html");
  for (const char* command : {"analyze", "defrag"}) {
    std::string output;
    ASSERT_EQ(cli.Run(std::string(command) + " " + ShellQuote(image) + " 2>/dev/null", &output),
              0)
        << output;
    EXPECT_TRUE(output.ends_with("log: " + log + "\nreport: " + report + "\n"))
        << command << "\n" << output;
    EXPECT_FALSE(TextOf(log).empty());
    EXPECT_FALSE(TextOf(report).empty());
    // Every file was just written: the ones the run would have moved into
    // their zone are counted as left alone for that.
    const std::regex leftAlone(
        "[A-Z]: left alone: [0-9]+ written in the last 15 minutes, [0-9]+ unmovable, [0-9]+ "
        "excluded\n");
    EXPECT_EQ(std::regex_search(output, leftAlone), std::string(command) == "defrag") << output;
  }
  std::string output;
  ASSERT_EQ(cli.Run("defrag --exclude '*BIG.BIN' " + ShellQuote(image) + " 2>/dev/null", &output),
            0)
      << output;
  EXPECT_TRUE(std::regex_search(output, std::regex(", [1-9][0-9]* excluded\n"))) << output;
}

// An NTFS volume's two free-space figures say what they count: analyze
// leaves out the MFT's reserved zone, list counts it as free.
TEST(CliRun, FreeSpaceFiguresSayWhatTheyCount) {
  ScratchDir dir;
  const std::string image = MakeNtfsImage(dir, "n.img");
  ASSERT_FALSE(image.empty());
  std::string output;
  ASSERT_EQ(Cli("analyze " + ShellQuote(image) + " 2>/dev/null", &output), 0) << output;
  EXPECT_TRUE(std::regex_search(
      output, std::regex("[0-9]+ free \\(without the MFT's reserved zone\\) in [0-9]+ gaps")))
      << output;
  ASSERT_EQ(Cli("list " + ShellQuote(image), &output), 0) << output;
  EXPECT_NE(output.find("free: all free space, the MFT's reserved zone included"),
            std::string::npos)
      << output;
}

// The rows of the plain map that follows Heading in a text.
std::vector<std::string> MapAfter(const std::string& text, const std::string& heading) {
  std::vector<std::string> rows;
  const size_t start = heading.empty() ? 0 : text.find(heading);
  if (start == std::string::npos) return rows;
  const std::regex row("[.#=XF*Mr]{85}");
  std::istringstream lines(text.substr(start));
  for (std::string line; std::getline(lines, line) && rows.size() < 18;)
    if (std::regex_match(line, row)) rows.push_back(line);
  return rows;
}

// The map printed after a run is drawn from the volume as the run left it:
// its empty cells are those a fresh analysis finds empty, not the cells that
// a move last painted empty.
TEST(CliRun, TheMapAfterARunShowsTheVolumeAsItIsThen) {
  for (const char* mode : {"move-to-end", "defrag-optimize"}) {
    ScratchDir dir;
    const std::string image = MakeFragmentedFatImage(dir, 12);
    ASSERT_FALSE(image.empty());
    std::string run;
    ASSERT_EQ(Cli("defrag --quiet --map --mode " + std::string(mode) + " " + ShellQuote(image),
                  &run),
              0)
        << run;
    const std::vector<std::string> after = MapAfter(run, "after:");
    ASSERT_EQ(after.size(), 18u) << run;
    std::string fresh;
    ASSERT_EQ(Cli("analyze --quiet --map " + ShellQuote(image), &fresh), 0) << fresh;
    const std::vector<std::string> analysed = MapAfter(fresh, "");
    ASSERT_EQ(analysed.size(), 18u) << fresh;
    size_t differing = 0;
    std::string both;
    for (size_t row = 0; row < after.size(); row++) {
      for (size_t column = 0; column < after[row].size(); column++)
        differing += (after[row][column] == '.') != (analysed[row][column] == '.') ? 1 : 0;
      both += after[row] + "  " + analysed[row] + "\n";
    }
    EXPECT_EQ(differing, 0u) << mode << ": after the run, and analysed afresh\n" << both;
  }
}

}  // namespace
