// What korvane-cli writes outside the volume cannot be turned against the
// user: the log stays the file opened at the start when its path is swapped
// for a link, the program folder's own files are never written through a
// planted link, an output that cannot be written stops the run before any
// move, and names with line ends or escape sequences forge no log line and
// reach no terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fat_fixture.h"
#include "tests/support/ntfs_fixture.h"
#include "tests/support/portable_cli.h"

namespace {

std::string TextOf(const std::string& path) {
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}

size_t Digest(const std::string& path) { return std::hash<std::string>{}(TextOf(path)); }

// What the child writes into a FIFO until it ends, and its exit status.
// The FIFO stays open for reading all along, so that a writer that opens it
// anew for every write gets it too; the bound is there only for a run that
// hangs.
std::string ReadFifoUntilExit(const std::string& path, pid_t child, int& status) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  status = -1;
  for (int round = 0; round < 60000; round++) {
    char buffer[65536];
    const ssize_t n = fd >= 0 ? read(fd, buffer, sizeof buffer) : 0;
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    if (ended < 0 && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd >= 0) {
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<size_t>(n));
    close(fd);
  }
  return text;
}

// The log's path is swapped for a link to another file while the run goes
// on: the link's target stays as it was, and the file opened at the start
// gets the rest of the log. The report is a FIFO, so that the run waits at
// its start, its log's first line written, until the test has swapped the
// path and opens the FIFO.
TEST(CliOutputs, ALogPathSwappedForALinkMidRunLeavesTheLinkTargetAlone) {
  ScratchDir dir;
  const std::string image = MakeFragmentedFatImage(dir, 32);
  ASSERT_FALSE(image.empty());
  const std::string log = dir.File("run.log");
  const std::string moved = dir.File("run.log.opened");
  const std::string target = dir.File("precious.txt");
  const std::string fifo = dir.File("report.fifo");
  WriteFile(target, "precious\n");
  WriteFile(log, "the last run\n");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string command = "exec " + std::string(KORVANE_CLI) + " defrag --quiet --log " +
                              ShellQuote(log) + " --report " + ShellQuote(fifo) + " " +
                              ShellQuote(image) + " </dev/null >" +
                              ShellQuote(dir.File("out.txt")) + " 2>&1";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The run's first line; a bound only for a run that never writes it.
  for (int i = 0; i < 2000 && TextOf(log).find("Korvane: ") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool firstLine = TextOf(log).find("Korvane: ") != std::string::npos;
  EXPECT_EQ(rename(log.c_str(), moved.c_str()), 0);
  EXPECT_EQ(symlink(target.c_str(), log.c_str()), 0);
  int status = -1;
  const std::string report = ReadFifoUntilExit(fifo, child, status);
  if (status == -1) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(firstLine) << "the log's first line comes before the run waits for its report";
  EXPECT_EQ(TextOf(target), "precious\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << TextOf(dir.File("out.txt"));
  const std::string text = TextOf(moved);
  EXPECT_NE(text.find("Moving"), std::string::npos) << text;
  EXPECT_NE(text.find("- Number of files: "), std::string::npos) << text;
  EXPECT_NE(report.find("</html>"), std::string::npos);
}

// The default log and report lie in the program folder, which others may be
// able to write: a link planted there under their names is refused with a
// clear error, nothing is followed, nothing analysed.
TEST(CliOutputs, ALinkPlantedAsADefaultOutputIsRefusedNotFollowed) {
  struct Case {
    const char* Name;
    const char* Says;
  };
  for (const Case& c : {Case{"korvane-cli.log", "Cannot write the log "},
                        Case{"Report.html", "Cannot write the report "}}) {
    PortableCli cli;
    ASSERT_TRUE(cli.Ready());
    ScratchDir elsewhere;
    const std::string image = MakeFragmentedFatImage(elsewhere, 12);
    ASSERT_FALSE(image.empty());
    const std::string target = elsewhere.File("victim.txt");
    WriteFile(target, "not yours\n");
    const std::string planted = cli.Dir().File(c.Name);
    ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
    std::string output;
    EXPECT_EQ(cli.Run("analyze " + ShellQuote(image) + " 2>&1", &output), 1) << c.Name;
    EXPECT_NE(output.find(std::string(c.Says) + planted + ": it is a symbolic link"),
              std::string::npos)
        << output;
    EXPECT_EQ(TextOf(target), "not yours\n") << c.Name;
    struct stat info {};
    ASSERT_EQ(lstat(planted.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << c.Name;
    // Without the link, the default files are written as before.
    ASSERT_EQ(unlink(planted.c_str()), 0);
    EXPECT_EQ(cli.Run("analyze " + ShellQuote(image) + " 2>&1", &output), 0) << output;
    EXPECT_FALSE(TextOf(planted).empty()) << c.Name;
  }
}

// A log or report that cannot be written is an error told with its reason,
// before any move: the volume stays byte for byte as it was.
TEST(CliOutputs, AnUnwritableLogOrReportFailsTheRunBeforeAnyMove) {
  ScratchDir dir;
  const std::string image = MakeFragmentedFatImage(dir, 12);
  ASSERT_FALSE(image.empty());
  const std::string folder = dir.File("a-folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string missing = dir.File("no-such-folder/out.txt");
  struct Case {
    const char* Option;
    std::string Path;
    const char* Reason;
  };
  const std::vector<Case> cases = {
      {"--log", missing, "No such file or directory"},
      {"--log", folder, "Is a directory"},
      {"--log", "/dev/full", "No space left on device"},
      {"--report", missing, "No such file or directory"},
      {"--report", folder, "Is a directory"},
      {"--report", "/dev/full", "No space left on device"},
  };
  const size_t before = Digest(image);
  for (const Case& c : cases) {
    const std::string other = c.Option == std::string("--log") ? "--report" : "--log";
    std::string output;
    const int status = RunCommand(
        std::string(KORVANE_CLI) + " defrag " + c.Option + " " + ShellQuote(c.Path) + " " + other +
            " " + ShellQuote(dir.File("other.out")) + " " + ShellQuote(image) + " </dev/null 2>&1",
        &output);
    const std::string what = c.Option == std::string("--log") ? "log" : "report";
    EXPECT_EQ(status, 1) << c.Option << " " << c.Path << "\n" << output;
    EXPECT_NE(output.find("Cannot write the " + what + " " + c.Path + ": " + c.Reason),
              std::string::npos)
        << output;
    EXPECT_EQ(Digest(image), before) << c.Option << " " << c.Path;
  }
}

// Replaces, in every long-name entry of a FAT image, the name characters Q,
// W, Z and X by CR, LF, ':' and ESC: names that mtools will not write.
void PutControlsIntoLongNames(const std::string& image) {
  std::vector<uint8_t> bytes = ReadWholeFile(image);
  const std::map<uint16_t, uint16_t> replace = {{'Q', 0x0D}, {'W', 0x0A}, {'Z', ':'}, {'X', 0x1B}};
  for (size_t entry = 0; entry + 32 <= bytes.size(); entry += 32) {
    if (bytes[entry + 11] != 0x0F || bytes[entry + 12] != 0 || bytes[entry + 26] != 0 ||
        bytes[entry + 27] != 0)
      continue;
    for (auto [from, to] : {std::pair{1, 11}, std::pair{14, 26}, std::pair{28, 32}})
      for (size_t at = entry + from; at < entry + to; at += 2) {
        auto found = replace.find(static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8));
        if (found == replace.end()) continue;
        bytes[at] = static_cast<uint8_t>(found->second);
        bytes[at + 1] = 0;
      }
  }
  std::string text(bytes.begin(), bytes.end());
  WriteFile(image, text);
}

// A name with CR/LF forges no log line, one with an escape sequence reaches
// neither the terminal (at the most verbose level) nor the report unescaped.
TEST(CliOutputs, NamesWithLineEndsAndEscapesAreShownEscapedEverywhere) {
  ScratchDir dir;
  const std::string content = dir.File("content.txt");
  std::string some;
  for (int i = 0; i < 2000; i++) some += "hello\n";
  WriteFile(content, some);
  const std::string fat = MakeFatImage(dir, "odd-fat.img", 16, 16384, 4);
  ASSERT_FALSE(fat.empty());
  ASSERT_TRUE(McopyIn(fat, content, "/nQW12Z00Z00 Korvane forged.txt"));
  ASSERT_TRUE(McopyIn(fat, content, "/eX[31mred.bin"));
  PutControlsIntoLongNames(fat);
  const std::string ntfs = MakeNtfsImage(dir, "odd-ntfs.img", 16);
  ASSERT_FALSE(ntfs.empty());
  ASSERT_TRUE(NtfsCopyIn(ntfs, content, "/n\r\n12:00:00 Korvane forged.txt"));
  ASSERT_TRUE(NtfsCopyIn(ntfs, content, "/e\x1B[31mred.bin"));
  for (const std::string& image : {fat, ntfs}) {
    const std::string log = dir.File("run.log");
    const std::string report = dir.File("Report.html");
    std::string output;
    ASSERT_EQ(RunCommand(std::string(KORVANE_CLI) + " defrag --verbose 6 --log " + ShellQuote(log) +
                             " --report " + ShellQuote(report) + " " + ShellQuote(image) +
                             " </dev/null 2>&1",
                         &output),
              0)
        << image << "\n"
        << output;
    EXPECT_NE(output.find("e\\x1B[31mred.bin"), std::string::npos) << image;
    EXPECT_EQ(output.find('\x1B'), std::string::npos) << image;
    EXPECT_EQ(output.find("\n12:00:00 Korvane forged"), std::string::npos) << image;
    const std::string text = TextOf(log);
    EXPECT_NE(text.find("n\\x0D\\x0A12:00:00 Korvane forged.txt"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n12:00:00 Korvane forged"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1B'), std::string::npos) << image;
    const std::string html = TextOf(report);
    EXPECT_NE(html.find("n\\x0D\\x0A12:00:00 Korvane forged.txt"), std::string::npos) << image;
    EXPECT_NE(html.find("e\\x1B[31mred.bin"), std::string::npos) << image;
    EXPECT_EQ(html.find('\x1B'), std::string::npos) << image;
  }
}

}  // namespace

// The drive table's own outputs quote sources too: an image whose file name
// holds an escape sequence and a reversing mark is added, listed and removed
// with both shown escaped. One whose name holds a line end cannot be kept in
// Settings.ini (one line per source) and is refused, the name escaped.
TEST(CliOutputs, ASourceNameWithControlsIsListedEscaped) {
  PortableCli cli;
  ASSERT_TRUE(cli.Ready());
  ScratchDir dir;
  const std::string plain = MakeFragmentedFatImage(dir, 12);
  ASSERT_FALSE(plain.empty());
  const std::string odd = dir.File("card\x1b]0;owned\x07\u202egpj.img");
  ASSERT_EQ(rename(plain.c_str(), odd.c_str()), 0);
  for (const std::string& command : {"add " + ShellQuote(odd) + " K", std::string("list"),
                                     std::string("remove K")}) {
    std::string output;
    EXPECT_EQ(cli.Run(command + " 2>&1", &output), 0) << output;
    EXPECT_NE(output.find("card\\x1B]0;owned\\x07\\u202Egpj.img"), std::string::npos)
        << command << ": " << output;
    EXPECT_EQ(output.find('\x1b'), std::string::npos) << command;
    EXPECT_EQ(output.find("\u202e"), std::string::npos) << command;
  }
  const std::string forged = dir.File("card\n12:00:00 Korvane: forged.img");
  ASSERT_EQ(rename(odd.c_str(), forged.c_str()), 0);
  std::string output;
  EXPECT_EQ(cli.Run("add " + ShellQuote(forged) + " 2>&1", &output), 1) << output;
  EXPECT_NE(output.find("card\\x0A12:00:00"), std::string::npos) << output;
  EXPECT_EQ(output.find("\n12:00:00"), std::string::npos) << output;
}
