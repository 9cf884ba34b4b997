// korvane-cli as a user runs it: exit statuses, messages, the JSON figures
// and the demo.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/support/fat_fixture.h"
#include "tests/support/ntfs_fixture.h"
#include "tests/support/portable_cli.h"

namespace {

// Appends the arguments unquoted to a shell command line, so a caller passes several words in one
// string and wraps a path in ShellQuote itself. Standard input comes from /dev/null, so a run
// cannot wait for a key. The captured output holds standard error too: the usage tests find
// messages here that CliStreams sees on the error stream alone.
int Cli(const std::string& arguments, std::string* output = nullptr) {
  return RunCommand(std::string(KORVANE_CLI) + " " + arguments + " </dev/null", output);
}

TEST(Cli, UsageErrorsExitWithTwoAndSayWhy) {
  struct Case {
    const char* Arguments;
    const char* Says;
  };
  // Each row pairs a wrong command line with a piece of the message it must give. The test creates
  // no x.img, yet status 2 is expected instead of the 1 for an unusable target, so the arguments
  // have to be judged before the image is opened. The --bogus rows cover an unknown option with a
  // value after it, at the end of the line and in place of the command.
  const Case cases[] = {
      {"", "no command given"},
      {"frobnicate", "unknown command 'frobnicate'"},
      {"analyze", "a TARGET is needed"},
      {"defrag x.img --mode 11", "unknown mode '11'"},
      {"defrag x.img --mode sort-colour", "unknown mode 'sort-colour'"},
      {"defrag x.img --speed", "--speed needs a value"},
      {"defrag x.img --free-space 300", "--free-space takes a number from 0 to 100"},
      {"analyze x.img --mode 2", "analyze takes no --mode"},
      {"analyze a.img b.img", "unexpected argument 'b.img'"},
      {"defrag x.img --bogus 1", "unknown option --bogus"},
      {"analyze x.img --bogus", "unknown option --bogus"},
      {"analyze -x", "unknown option -x"},
      {"--bogus", "unknown option --bogus"},
      {"--quiet analyze x.img", "the command comes first"},
      {"list a b", "unexpected argument 'b'"},
      {"add", "add needs an image file"},
      {"add a.img D: E:", "unexpected argument 'E:'"},
      {"add a.img 7", "'7' is not a drive letter from C: to Z:"},
      {"remove", "remove needs a drive letter"},
      {"remove A:", "'A:' is not a drive letter from C: to Z:"},
      {"remove DD", "'DD' is not a drive letter"},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(Cli(c.Arguments, &output), 2) << c.Arguments;
    // A substring search, so the text around the message may change without breaking the row. The
    // usage text must follow for the same run, whatever the mistake was.
    EXPECT_NE(output.find(c.Says), std::string::npos) << c.Arguments << "\n" << output;
    EXPECT_NE(output.find("usage: korvane-cli"), std::string::npos) << c.Arguments;
  }
}

// Runs korvane-cli with its standard output and standard error apart.
int CliStreams(const std::string& arguments, std::string& out, std::string& err) {
  ScratchDir dir;
  // Quoted twice: the paths for the inner shell, then the whole line as the single argument of sh
  // -c. The redirections thus belong to the inner shell and split the two streams into files
  // before RunCommand can capture them together.
  int status = RunCommand("sh -c " + ShellQuote(std::string(KORVANE_CLI) + " " + arguments +
                                                " </dev/null >" + ShellQuote(dir.File("out")) +
                                                " 2>" + ShellQuote(dir.File("err"))));
  std::vector<uint8_t> outBytes = ReadWholeFile(dir.File("out"));
  std::vector<uint8_t> errBytes = ReadWholeFile(dir.File("err"));
  // assign replaces what the strings held, so a caller may pass the same string for several runs
  // in a loop.
  out.assign(outBytes.begin(), outBytes.end());
  err.assign(errBytes.begin(), errBytes.end());
  return status;
}

// Help and the version go to standard output with status 0; a usage error
// prints nothing there and the usage on standard error.
TEST(Cli, HelpAndVersionGoToStandardOutput) {
  // Help must win over the rest of the line: "analyze x.img --help" names an image that is not
  // there and still has to end with 0.
  for (const char* arguments : {"--help", "-h", "help", "analyze x.img --help", "list -h"}) {
    std::string out, err;
    EXPECT_EQ(CliStreams(arguments, out, err), 0) << arguments;
    // rfind with position 0 can match at index 0 alone, which makes it a test for how the text
    // starts. Anything printed before the usage line fails it.
    EXPECT_EQ(out.rfind("usage: korvane-cli list", 0), 0u) << arguments << "\n" << out;
    EXPECT_NE(out.find("korvane-cli add IMAGE [LETTER]"), std::string::npos) << out;
    EXPECT_EQ(err, "") << arguments;
  }
  std::string version, err;
  EXPECT_EQ(CliStreams("--version", version, err), 0);
  // regex_match has to cover the whole output, the line end included: "korvane-cli 1.2.3" with a
  // newline passes, while "korvane-cli 1.2" or a second line does not.
  EXPECT_TRUE(std::regex_match(version, std::regex("korvane-cli [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version;
  EXPECT_EQ(err, "");
  for (const char* arguments : {"frobnicate", "--bogus", "analyze x.img -q", "list --nope"}) {
    std::string out;
    EXPECT_EQ(CliStreams(arguments, out, err), 2) << arguments;
    EXPECT_EQ(out, "") << arguments;
    EXPECT_NE(err.find("usage: korvane-cli"), std::string::npos) << arguments << "\n" << err;
  }
}

TEST(Cli, TargetsThatCannotBeUsedExitWithOne) {
  ScratchDir dir;
  // A file of 1,048,576 zero bytes exists and can be read but holds no file system, so its refusal
  // has to come from looking at the content, unlike that of missing.img.
  WriteFile(dir.File("zeros.img"), std::string(1 << 20, '\0'));
  struct Case {
    // A std::string because the paths are put together at run time; a const char* into the result
    // of dir.File would dangle once the row was built. The message beside it is a literal and can
    // stay a pointer.
    std::string Target;
    const char* Says;
  };
  // The Q: row relies on no drive having that letter while the test runs.
  const Case cases[] = {
      {dir.File("missing.img"), "No such file or directory"},
      {dir.File("zeros.img"), "FAT"},
      {"Q:", "there is no drive Q:"},
  };
  for (const Case& c : cases) {
    std::string output;
    // Status 1 means that the command line was understood but the target could not be used, as
    // opposed to the 2 of a usage error.
    EXPECT_EQ(Cli("analyze " + ShellQuote(c.Target), &output), 1) << c.Target;
    EXPECT_NE(output.find(c.Says), std::string::npos) << c.Target << "\n" << output;
  }
}

TEST(Cli, AnalyzeWritesJsonFiguresThatAgreeWithTheFat) {
  ScratchDir dir;
  std::string image = MakeFragmentedFatImage(dir, 16);
  // The fixture gives an empty path on failure. Stopping here keeps the runs below from reporting
  // a misleading error about a nameless image.
  ASSERT_FALSE(image.empty());
  std::string json = dir.File("figures.json");
  std::string output;
  ASSERT_EQ(Cli("analyze --quiet --items --json " + ShellQuote(json) + " " + ShellQuote(image),
                &output),
            0)
      << output;
  std::string checked;
  // Python reads the file as an independent JSON parser and boils it down to one line to compare.
  // The last value checks the figures against each other: the lengths in the extents of BIG.BIN
  // must add up to its cluster count, so lengths 3 and 2 would need clusters to be 5.
  int status = RunCommand(
      "python3 -c " +
          ShellQuote("import json,sys; v=json.load(open(sys.argv[1]))['volumes'][0]; "
                     "big=[i for i in v['items'] if i['path'].endswith('BIG.BIN')][0]; "
                     "print(v['file_system'], v['file_count'], v['directory_count'], "
                     "len(v['items']), big['fragment_count'] > 50, "
                     "sum(l for _,l in big['extents']) == big['clusters'])") +
          " " + ShellQuote(json),
      &checked);
  EXPECT_EQ(status, 0) << checked;
  // The items are the files and the directories together: 250 + 3 = 253. The first True says that
  // BIG.BIN is in more than 50 fragments, so the analysis has seen the fragmentation that the
  // fixture made.
  EXPECT_EQ(checked, "FAT16 250 3 253 True True\n");
}

TEST(Cli, TheDemoDefragmentsItsSampleVolume) {
  ScratchDir dir;
  std::string output;
  ASSERT_EQ(Cli("demo " + ShellQuote(dir.Path()), &output), 0) << output;
  // The space before the 0 matters: without it "10 fragmented items (0 clusters)" would match as
  // well.
  EXPECT_NE(output.find(" 0 fragmented items (0 clusters)"), std::string::npos) << output;
  // The demo leaves its image, report and log in the folder it was given. The image is checked as
  // a file system, the other two just for having content.
  EXPECT_TRUE(FsckClean(dir.File("korvane-demo.img")));
  EXPECT_FALSE(ReadWholeFile(dir.File("Report.html")).empty());
  EXPECT_FALSE(ReadWholeFile(dir.File("korvane-cli.log")).empty());
}

}  // namespace

namespace {

TEST(Cli, ARunWritesItsLogAndReportWhereAsked) {
  ScratchDir dir;
  std::string image = MakeFatImage(dir, "small.img", 12, 1024, 1);
  ASSERT_FALSE(image.empty());
  WriteFile(dir.File("a.txt"), "some text");
  // The file is copied into the image without mounting it, so the test needs no root rights. Its
  // name is looked for in the report further down.
  ASSERT_TRUE(McopyIn(image, dir.File("a.txt"), "/A.TXT"));
  std::string log = dir.File("run.log");
  std::string report = dir.File("run.html");
  std::string output;
  ASSERT_EQ(Cli("analyze --quiet --log " + ShellQuote(log) + " --report " + ShellQuote(report) +
                    " " + ShellQuote(image),
                &output),
            0)
      << output;
  std::vector<uint8_t> logBytes = ReadWholeFile(log);
  // Must come before the next line, which builds a string from the first three bytes; on a shorter
  // vector begin() + 3 would be out of range.
  ASSERT_GE(logBytes.size(), 3u);
  // EF BB BF is the UTF-8 byte order mark. The log has to start with it and, as checked next, use
  // CR LF line ends.
  EXPECT_EQ(std::string(logBytes.begin(), logBytes.begin() + 3), "\xEF\xBB\xBF");
  std::string logText(logBytes.begin(), logBytes.end());
  EXPECT_NE(logText.find("\r\n"), std::string::npos);
  EXPECT_NE(logText.find("This is a FAT12 disk."), std::string::npos);
  std::vector<uint8_t> reportBytes = ReadWholeFile(report);
  std::string html(reportBytes.begin(), reportBytes.end());
  EXPECT_NE(html.find("</html>"), std::string::npos);
  EXPECT_NE(html.find("A.TXT"), std::string::npos) << "the largest items list the file";
}

// Output paths that are not regular files are written through, never
// replaced: "--log /dev/null" leaves the device as it is.
TEST(Cli, OutputsThatAreNoRegularFilesStayWhatTheyAre) {
  ScratchDir dir;
  std::string image = MakeFatImage(dir, "small.img", 12, 1024, 1);
  ASSERT_FALSE(image.empty());
  const std::string device = dir.File("null");
  // Character device 1,3 is the null device on Linux. The test makes its own node in the scratch
  // folder instead of naming /dev/null, so a program that replaced the path would not damage the
  // machine's device. Making a node needs privileges, hence the skip.
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  const std::string json = dir.File("json-null");
  // An assertion and not a skip: the first node could be made in the same folder, so a failure
  // here is unexpected.
  ASSERT_EQ(mknod(json.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  std::string output;
  ASSERT_EQ(Cli("analyze --quiet --log " + ShellQuote(device) + " --report " + ShellQuote(device) +
                    " --json " + ShellQuote(json) + " " + ShellQuote(image),
                &output),
            0)
      << output;
  // A program that writes a temporary file and renames it over the path would leave a regular file
  // here. Both the file type and the device number must have survived; the log and the report
  // share one node, the JSON has the other.
  for (const std::string& path : {device, json}) {
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << path;
    EXPECT_EQ(info.st_rdev, makedev(1, 3)) << path;
  }
}

}  // namespace

namespace {

// Makes a file immutable (even root cannot open it for writing) for the
// life of the guard.
class Immutable {
 public:
  explicit Immutable(const std::string& path) : m_path(path) {
    // chattr needs privileges and a file system that knows the flag. The result is kept instead of
    // asserted, so that the test can ask Done() and skip.
    m_done = RunCommand("chattr +i " + ShellQuote(path)) == 0;
  }
  // Clears the flag only if the constructor set it. An immutable file cannot be deleted, so the
  // guard has to be declared after the ScratchDir that holds the file: locals are destroyed in
  // reverse order, and the flag is then gone before the folder's turn.
  ~Immutable() {
    if (m_done) RunCommand("chattr -i " + ShellQuote(m_path));
  }
  bool Done() const { return m_done; }

 private:
  std::string m_path;
  bool m_done;
};

TEST(Cli, AVolumeThatCannotBeWrittenIsRefusedForDefragmentation) {
  ScratchDir dir;
  std::string image = MakeFragmentedFatImage(dir, 12);
  ASSERT_FALSE(image.empty());
  Immutable guard(image);
  if (!guard.Done()) GTEST_SKIP() << "chattr +i is not available here";
  // Taken before the first run and compared byte for byte after it: a refused defragmentation must
  // leave the image exactly as it was, not just readable.
  std::vector<uint8_t> before = ReadWholeFile(image);
  std::string output;
  EXPECT_EQ(Cli("defrag --quiet " + ShellQuote(image), &output), 1);
  EXPECT_NE(output.find("cannot write this volume"), std::string::npos) << output;
  EXPECT_EQ(ReadWholeFile(image), before);
  EXPECT_EQ(Cli("analyze --quiet " + ShellQuote(image), &output), 0) << output;  // reading is fine
  // A folder is refused for another reason than the locked image, hence the other message. The
  // status is 1 in both cases, since the command line itself is correct.
  EXPECT_EQ(Cli("defrag --quiet " + ShellQuote(dir.Path()), &output), 1);
  EXPECT_NE(output.find("can only be analysed"), std::string::npos) << output;
}

}  // namespace

namespace {

TEST(Cli, CtrlCStopsTheRunCleanly) {
  ScratchDir dir;
  std::string image = MakeFragmentedFatImage(dir, 32);
  ASSERT_FALSE(image.empty());
  // The content of the fragmented file before the run. An interrupted defragmentation may leave it
  // in other clusters, but the bytes read through the file system have to stay the same.
  std::string before = Mtype(image, "/BIG.BIN");
  // The interrupt comes as soon as the log shows the first move: hundreds
  // of moves are still to come, each waiting for the disk twice, however
  // fast the machine is.
  std::string status;
  const std::string logFile = ShellQuote(dir.File("run.log"));
  // The program runs in the background while the shell looks for "Moving" in the log every 5 ms,
  // at most 2000 times, so for about ten seconds. grep takes -a to read the log as text and -s to
  // stay silent until it exists. A shell without job control starts background commands with
  // SIGINT ignored, so the program has to install its own handler. RunCommand's result would be
  // that of echo, so the program's status travels in the text.
  RunCommand(std::string(KORVANE_CLI) + " defrag --quiet --speed 5 --report " +
                 ShellQuote(dir.File("Report.html")) + " --log " + logFile + " " + ShellQuote(image) +
                 " 2>&1 & pid=$!; for i in $(seq 2000); do grep -aqs 'Moving' " + logFile +
                 " && break; sleep 0.005; done; kill -INT $pid; wait $pid; echo exit=$?",
             &status);
  // 130 is 128 plus 2, the number of SIGINT, the usual status of a program ended by Ctrl-C. A run
  // that finished before the signal would show another status and fail here.
  EXPECT_NE(status.find("exit=130"), std::string::npos) << status;
  // The stop has to fall between complete moves: the file system must be consistent and BIG.BIN
  // must read as before, although the work was cut short.
  EXPECT_TRUE(FsckClean(image));
  EXPECT_EQ(Mtype(image, "/BIG.BIN"), before);
  std::vector<uint8_t> report = ReadWholeFile(dir.File("Report.html"));
  const std::string html(report.begin(), report.end());
  EXPECT_NE(html.find("</html>"), std::string::npos);
  // The output, the log and the report say that the run was stopped.
  EXPECT_NE(status.find("stopped; every move made was completed"), std::string::npos) << status;
  EXPECT_NE(html.find("The run was stopped before it finished."), std::string::npos);
  std::vector<uint8_t> log = ReadWholeFile(dir.File("run.log"));
  EXPECT_NE(std::string(log.begin(), log.end()).find("The run was stopped before it finished"),
            std::string::npos);
}

TEST(Cli, ListShowsTheDrivesAsJson) {
  std::string output;
  ASSERT_EQ(Cli("list --json", &output), 0) << output;
  std::string checked;
  // Checks that the output parses as JSON and that "drives" is a list, nothing about its entries,
  // since these depend on the machine. An empty list passes too.
  EXPECT_EQ(RunCommand("echo " + ShellQuote(output) +
                           " | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                           "print(type(d[\"drives\"]).__name__)'",
                       &checked),
            0)
      << output;
  EXPECT_EQ(checked, "list\n");
}

}  // namespace

namespace {

// The figures the report shows for a label of its summary table.
std::string ReportFigure(const std::string& html, const std::string& label) {
  // Repeats the exact markup between a label and its figure, so a change of the table cells in the
  // report has to be made here as well.
  std::string marker = label + " </td><td class=\"foot\" align=\"left\">";
  size_t at = html.find(marker);
  if (at == std::string::npos) return "";
  // Moves from the start of the marker to the first character after it. The loop then takes digits
  // up to the first other character: "250</td>" gives "250", and a cell that starts with no digit
  // gives an empty string.
  at += marker.size();
  size_t end = at;
  while (end < html.size() && std::isdigit(static_cast<unsigned char>(html[end]))) end++;
  return html.substr(at, end - at);
}

TEST(Cli, TheJsonAgreesWithTheReportAndTheReportRenders) {
  ScratchDir dir;
  std::string image = MakeFragmentedFatImage(dir, 16);
  ASSERT_FALSE(image.empty());
  std::string report = dir.File("Report.html");
  std::string json = dir.File("figures.json");
  std::string output;
  ASSERT_EQ(Cli("analyze --quiet --json " + ShellQuote(json) + " --report " + ShellQuote(report) +
                    " " + ShellQuote(image),
                &output),
            0)
      << output;
  std::vector<uint8_t> bytes = ReadWholeFile(report);
  std::string html(bytes.begin(), bytes.end());
  std::string figures;
  ASSERT_EQ(RunCommand("python3 -c " +
                           ShellQuote("import json,sys; v=json.load(open(sys.argv[1]))['volumes'][0]; "
                                      "print(v['file_count'], v['directory_count'], "
                                      "v['fragmented_item_count'], v['total_clusters'])") +
                           " " + ShellQuote(json),
                       &figures),
            0)
      << figures;
  // Built in the layout of Python's print, with single spaces and a line end, so that the two
  // strings compare directly. A label that is not found leaves a gap and fails the comparison.
  std::string fromReport = ReportFigure(html, "Number of files:") + " " +
                           ReportFigure(html, "Number of directories:") + " " +
                           ReportFigure(html, "Number of fragmented items:") + " " +
                           ReportFigure(html, "Total clusters:") + "\n";
  EXPECT_EQ(figures, fromReport);
  // The comparison of the figures is done by now, so a machine without the browser still checks
  // that part and skips just the rendering.
  if (RunCommand("command -v chromium") != 0) GTEST_SKIP() << "chromium is not installed";
  std::string png = dir.File("report.png");
  // The browser gets a profile inside the scratch folder, apart from that of the user who runs the
  // tests. --no-sandbox lets it start as root, which other tests in this file need.
  EXPECT_EQ(RunCommand("chromium --headless --no-sandbox --disable-gpu --disable-quic "
                       "--no-first-run --disable-background-networking "
                       "--disable-component-update --disable-sync --user-data-dir=" +
                           ShellQuote(dir.File("profile")) + " --window-size=1000,1400 "
                           "--screenshot=" + ShellQuote(png) + " " +
                           ShellQuote("file://" + report),
                       &output),
            0)
      << output;
  std::vector<uint8_t> picture = ReadWholeFile(png);
  // Rules out an empty or stub picture and also guards the next line, which reads up to the fourth
  // byte.
  ASSERT_GT(picture.size(), 1000u) << output;
  // A PNG file starts with the byte 0x89 and then the letters PNG, so the letters are at offsets 1
  // to 3.
  EXPECT_EQ(std::string(picture.begin() + 1, picture.begin() + 4), "PNG");
  // A picture alone does not prove that the report was loaded, so the browser's messages are
  // searched too.
  EXPECT_EQ(output.find("Page load failed"), std::string::npos) << output;
}

}  // namespace

namespace {

TEST(Cli, ADeviceHeldByAnotherProgramIsRefusedForDefragmentation) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for losetup";
  ScratchDir dir;
  std::string image = MakeFragmentedFatImage(dir, 16);
  ASSERT_FALSE(image.empty());
  std::string device;
  // -f takes the first free loop device and --show prints its path, which ends in a newline. The
  // loop below strips that before the path is used.
  if (RunCommand("losetup -f --show " + ShellQuote(image), &device) != 0)
    GTEST_SKIP() << "no loop device available";
  while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
  // On a block device O_EXCL without O_CREAT claims the device for as long as the descriptor is
  // open, and another exclusive open fails with EBUSY. O_RDONLY is enough for the claim.
  int holder = open(device.c_str(), O_RDONLY | O_EXCL);  // as a mount holds it
  std::string output;
  int status = Cli("defrag --quiet " + ShellQuote(device), &output);
  // The descriptor is closed and the loop device detached before the checks. A failing ASSERT
  // returns from the test at once and would otherwise leave the device attached to the image. That
  // is also why the result of open is asserted this late.
  if (holder >= 0) close(holder);
  RunCommand("losetup -d " + ShellQuote(device));
  ASSERT_GE(holder, 0);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("cannot write this volume"), std::string::npos) << output;
  EXPECT_NE(output.find("in use"), std::string::npos) << output;
}

// Runs a command on a terminal of its own (script(1)); its output, with the
// terminal's line ends, in Output. -1 when script is missing.
int OnTerminal(const std::string& command, std::string* output) {
  // The caller has to test for -1 before it asserts on the status, so that a machine without
  // script skips the test instead of failing it.
  if (RunCommand("command -v script >/dev/null") != 0) return -1;
  // -e makes script return the status of the command instead of its own, -q drops its start and
  // end messages, and /dev/null takes the typescript file.
  return RunCommand("script -qec " + ShellQuote(command) + " /dev/null </dev/null", output);
}

// The colour and other escape sequences in a text.
bool HasColour(const std::string& text) {
  // Matches the sequences that end in m, which set colours and styles: ESC[0m counts, ESC[2K,
  // which erases a line, does not. HasEscape is the stricter test, as a single ESC character is
  // enough for it.
  return std::regex_search(text, std::regex("\033\\[[0-9;]*m"));
}
bool HasEscape(const std::string& text) { return text.find('\033') != std::string::npos; }

// The lines of a text that are map rows in characters: DiskMapColumns
// legend characters.
size_t PlainMapRows(const std::string& text) {
  // A row is 85 legend characters and nothing else. The optional carriage return is what getline
  // leaves of a terminal's CR LF line end. The eight characters are those of the legend in the
  // plain text test, so the two have to change together.
  const std::regex row("[.#=XF*Mr]{85}\r?");
  size_t rows = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) rows += std::regex_match(line, row) ? 1 : 0;
  return rows;
}

TEST(Cli, TheMapIsDrawnBeforeAndAfter) {
  ScratchDir dir;
  std::string image = MakeFragmentedFatImage(dir, 12);
  ASSERT_FALSE(image.empty());
  // Standard input is /dev/null even on the terminal; it is the output being a terminal that
  // brings the colours.
  std::string command =
      std::string(KORVANE_CLI) + " defrag --quiet --map " + ShellQuote(image) + " </dev/null";
  std::string output;
  int status = OnTerminal(command, &output);
  if (status == -1) GTEST_SKIP() << "script is not installed";
  ASSERT_EQ(status, 0) << output;
  size_t before = output.find("before:");
  size_t after = output.find("after:");
  ASSERT_NE(before, std::string::npos) << output;
  ASSERT_NE(after, std::string::npos) << output;
  EXPECT_LT(before, after);
  // ESC[48;2; starts a 24-bit background colour.
  EXPECT_NE(output.find("\033[48;2;"), std::string::npos);  // coloured cells
}

// Into a pipe, or with NO_COLOR on a terminal, the map is drawn in
// characters with a legend of them, and nothing else is coloured.
TEST(Cli, TheMapIsPlainTextIntoAPipeAndWithNoColor) {
  ScratchDir dir;
  std::string image = MakeFragmentedFatImage(dir, 12);
  ASSERT_FALSE(image.empty());
  const std::string legend =
      ". Empty  # Used  = Unfragmented  X Unmovable  F Fragmented  * Busy  M MFT  r Rarely Used";
  std::string piped;
  ASSERT_EQ(Cli("analyze --quiet --map " + ShellQuote(image), &piped), 0) << piped;
  // The captured text holds standard error as well, so neither stream may contain an escape
  // sequence.
  EXPECT_FALSE(HasEscape(piped)) << piped;
  // 18 rows of 85 characters make a map of 1530 cells.
  EXPECT_EQ(PlainMapRows(piped), 18u) << piped;
  EXPECT_NE(piped.find("F"), std::string::npos) << "the fragmented file shows";
  // The line end is part of the search in the pipe. On the terminal below the legend is looked for
  // without it, because the line ends in CR LF there.
  EXPECT_NE(piped.find(legend + "\n"), std::string::npos) << piped;

  // NO_COLOR on a terminal: the map in characters, the progress bar with
  // carriage returns and no escape sequence at all.
  std::string shown;
  // Runs without --quiet, since the progress bar is part of what is checked. This defragments the
  // image, so the last run below analyses an already changed one; it looks for colours and not for
  // fragments.
  int status = OnTerminal("NO_COLOR=1 " + std::string(KORVANE_CLI) + " defrag --map " +
                              ShellQuote(image) + " </dev/null",
                          &shown);
  if (status == -1) GTEST_SKIP() << "script is not installed";
  ASSERT_EQ(status, 0) << shown;
  EXPECT_FALSE(HasEscape(shown)) << shown;
  EXPECT_NE(shown.find(legend), std::string::npos) << shown;
  // The bar is redrawn by going back with a carriage return: some text, then 30 cells of # or - in
  // brackets, then a percentage.
  EXPECT_TRUE(std::regex_search(shown, std::regex("\r[A-Za-z ,0-9]+ +\\[[#-]{30}\\] +[0-9]+%")))
      << shown;
  // An empty NO_COLOR is no request: colours again.
  ASSERT_EQ(OnTerminal("NO_COLOR= " + std::string(KORVANE_CLI) + " analyze --map " +
                           ShellQuote(image) + " </dev/null",
                       &shown),
            0);
  EXPECT_TRUE(HasColour(shown));
}

}  // namespace

namespace {

TEST(Cli, AnNtfsImageIsAnalysedAndDefragmented) {
  ScratchDir dir;
  std::string image = MakeNtfsImage(dir, "n.img");
  ASSERT_FALSE(image.empty());
  ASSERT_TRUE(NtfsTool(image, "interleave 40 8192 1 /x.bin /y.bin"));
  // Taken before the run and compared at the end, to show that the content of both files has
  // survived the moves.
  const auto before = NtfsSnapshot(image, {"/x.bin", "/y.bin"});
  std::string json = dir.File("figures.json");
  std::string output;
  ASSERT_EQ(Cli("defrag --quiet --items --json " + ShellQuote(json) + " " + ShellQuote(image),
                &output),
            0)
      << output;
  std::string checked;
  int status = RunCommand(
      "python3 -c " +
          ShellQuote("import json,sys; v=json.load(open(sys.argv[1]))['volumes'][0]; "
                     "x=[i for i in v['items'] if i['path'].endswith('x.bin')][0]; "
                     "print(v['file_system'], x['fragment_count'])") +
          " " + ShellQuote(json),
      &checked);
  EXPECT_EQ(status, 0) << checked;
  // The items in the JSON describe the volume after the run: a fragment count of 1 means that
  // x.bin now lies in one piece.
  EXPECT_EQ(checked, "NTFS 1\n");
  std::string check;
  // Checks the structures of the volume, while the snapshot that follows checks the content of the
  // files; either could be damaged without the other.
  EXPECT_TRUE(NtfsConsistent(image, &check)) << check;
  EXPECT_EQ(NtfsSnapshot(image, {"/x.bin", "/y.bin"}), before);
}

}  // namespace

namespace {

// The line of `list` for a source, "" when there is none.
std::string ListLine(const std::string& list, const std::string& source) {
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);)
    if (line.size() > source.size() && line.ends_with(" " + source)) return line;
  return "";
}

// Images and folders named on the command line get a letter for their run
// and are never written into Settings.ini: thirty of them one after another
// all succeed (there are 24 letters) and leave the file as it was.
TEST(Cli, TargetsOfTheCommandLineAreNotStored) {
  PortableCli cli;
  ASSERT_TRUE(cli.Ready());
  ScratchDir images;
  std::vector<std::string> paths;
  // Thirty is more than the 24 letters from C: to Z:, so targets that kept their letters after a
  // run would use them up before the loop below ends.
  for (int i = 0; i < 30; i++) {
    paths.push_back(MakeFatImage(images, "card" + std::to_string(i) + ".img", 12, 1024, 1));
    ASSERT_FALSE(paths.back().empty());
  }
  std::string output;
  // Without a settings file none is made.
  ASSERT_EQ(cli.Run("analyze --quiet " + ShellQuote(paths[0]), &output), 0) << output;
  EXPECT_FALSE(std::filesystem::exists(cli.Settings()));

  const std::string stored = MakeFatImage(images, "stored.img", 12, 1024, 1);
  ASSERT_FALSE(stored.empty());
  // The file holds things that a rewrite could easily lose: a comment, an option, and a volume
  // whose image does not exist. The last line of the test compares the whole text, so each of them
  // must survive.
  const std::string settings =
      "; kept by hand\n[Options]\nLanguage=English\n\n[Volumes]\nT=" + stored +
      "\nV=" + images.File("gone.img") + "\n";
  WriteFile(cli.Settings(), settings);
  // Starts at 1 because the first image was used up for the run without a settings file.
  for (size_t i = 1; i < paths.size(); i++) {
    ASSERT_EQ(cli.Run("analyze --quiet " + ShellQuote(paths[i]), &output), 0) << paths[i] << "\n"
                                                                              << output;
  }
  // A stored letter, a folder and a listed target go through other paths than an image to analyse,
  // and none of them may touch the file either.
  ASSERT_EQ(cli.Run("analyze --quiet T:", &output), 0) << output;
  ASSERT_EQ(cli.Run("analyze --quiet " + ShellQuote(images.Path()), &output), 0) << output;
  ASSERT_EQ(cli.Run("list " + ShellQuote(paths[3]), &output), 0) << output;
  ASSERT_EQ(cli.Run("list", &output), 0) << output;
  EXPECT_EQ(ListLine(output, paths[3]), "") << "a target is listed only while it runs\n" << output;
  EXPECT_EQ(cli.SettingsText(), settings);
}

// When the stored volumes take every letter, a target is refused with a way
// out, and removing a stored volume frees its letter.
TEST(Cli, AFullTableSaysHowToFreeALetter) {
  PortableCli cli;
  ASSERT_TRUE(cli.Ready());
  ScratchDir images;
  std::string settings = "[Volumes]\n";
  // One real image for each of the 24 letters. With the table full, neither the extra image nor
  // the folder below can get a letter for its run.
  for (wchar_t letter = L'C'; letter <= L'Z'; letter++) {
    const char name = static_cast<char>(letter);
    const std::string image = MakeFatImage(images, std::string(1, name) + ".img", 12, 1024, 1);
    ASSERT_FALSE(image.empty());
    settings += std::string(1, name) + "=" + image + "\n";
  }
  WriteFile(cli.Settings(), settings);
  const std::string extra = MakeFatImage(images, "extra.img", 12, 1024, 1);
  std::string output;
  EXPECT_EQ(cli.Run("analyze --quiet " + ShellQuote(extra), &output), 1) << output;
  EXPECT_NE(output.find("every letter from C: to Z: is taken; free one with korvane-cli remove"),
            std::string::npos)
      << output;
  EXPECT_EQ(cli.Run("analyze --quiet " + ShellQuote(images.Path()), &output), 1) << output;
  EXPECT_EQ(cli.SettingsText(), settings);
  // Two letters, should a device of another test take one meanwhile.
  ASSERT_EQ(cli.Run("remove Y:", &output), 0) << output;
  // A small letter without a colon is accepted as well, and the answer names it in the full form,
  // "Z:".
  ASSERT_EQ(cli.Run("remove z", &output), 0) << output;
  EXPECT_EQ(output, "Z: " + images.File("Z.img") + " removed\n");
  EXPECT_EQ(cli.Run("analyze --quiet " + ShellQuote(extra), &output), 0) << output;
  // The removed lines must be gone while the one for X stays, so a removal takes out its own entry
  // and not the whole section.
  EXPECT_EQ(cli.SettingsText().find("Y=" + images.File("Y.img")), std::string::npos);
  EXPECT_EQ(cli.SettingsText().find("Z=" + images.File("Z.img")), std::string::npos);
  EXPECT_NE(cli.SettingsText().find("X=" + images.File("X.img")), std::string::npos);
}

// add keeps an image at the letter the table picks or at the one given, in
// Settings.ini with the rest of the file kept; list shows it; remove takes
// it out and frees its letter.
TEST(Cli, AddAndRemoveChangeTheStoredTable) {
  PortableCli cli;
  ASSERT_TRUE(cli.Ready());
  ScratchDir images;
  const std::string first = MakeFatImage(images, "first.img", 12, 1024, 1);
  const std::string second = MakeFatImage(images, "second.img", 16, 8192, 1);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  WriteFile(cli.Settings(), "[Options]\nLanguage=English\n");

  std::string output;
  ASSERT_EQ(cli.Run("add " + ShellQuote(first), &output), 0) << output;
  // Captures the letter, which the program chose and the test cannot know beforehand, and the
  // path. The letter is used for the rest of the test.
  const std::regex added("([C-Z]): (.*) \\(vfat KORVANE\\) added\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(output, match, added)) << output;
  // Copied into a string because the match points into output, which the next run overwrites. The
  // check of the second group has to come before that run for the same reason.
  const std::string picked = match[1];
  EXPECT_EQ(match[2], first);
  ASSERT_EQ(cli.Run("add " + ShellQuote(second) + " s:", &output), 0) << output;
  EXPECT_EQ(output, "S: " + second + " (vfat KORVANE) added\n");
  // Adding the same image once more is no error: without a letter it stays at S:, with another
  // letter, as next, it moves there and does not get a second entry.
  ASSERT_EQ(cli.Run("add " + ShellQuote(second), &output), 0) << output;
  EXPECT_EQ(output, "S: " + second + " (vfat KORVANE) is in the table already\n");
  ASSERT_EQ(cli.Run("add " + ShellQuote(second) + " W", &output), 0) << output;
  EXPECT_EQ(output, "W: " + second + " (vfat KORVANE) moved from S:\n");
  std::string settings = cli.SettingsText();
  // The part of the file before the volumes must still be at the very start, unchanged.
  EXPECT_EQ(settings.rfind("[Options]\nLanguage=English\n", 0), 0u) << settings;
  EXPECT_NE(settings.find("[Volumes]"), std::string::npos) << settings;
  EXPECT_NE(settings.find(picked + "=" + first + "\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("W=" + second), std::string::npos) << settings;
  EXPECT_EQ(settings.find("S="), std::string::npos) << settings;

  ASSERT_EQ(cli.Run("list", &output), 0) << output;
  // Compares the columns with their padding, so a change of the column widths in the list has to
  // be made here too.
  EXPECT_EQ(ListLine(output, first).rfind(picked + ":  vfat   fixed     writable", 0), 0u)
      << output;
  EXPECT_EQ(ListLine(output, second).rfind("W:  vfat", 0), 0u) << output;
  ASSERT_EQ(cli.Run("analyze --quiet W:", &output), 0) << output;

  // Refusals change nothing.
  struct Refusal {
    std::string Arguments;
    const char* Says;
  };
  const Refusal refusals[] = {
      {"add " + ShellQuote(first) + " W:", "Letter W: is taken by "},
      {"add " + ShellQuote(images.File("none.img")), "No such file or directory"},
      {"add " + ShellQuote(images.Path()), "is not an image file"},
      {"remove Q:", "No volume has the letter Q:."},
  };
  for (const Refusal& refusal : refusals) {
    // Status 1 and not 2: these command lines are well formed, but what they ask for cannot be
    // done. The stored table is compared as a whole after the loop.
    EXPECT_EQ(cli.Run(refusal.Arguments, &output), 1) << refusal.Arguments;
    EXPECT_NE(output.find(refusal.Says), std::string::npos) << refusal.Arguments << "\n" << output;
  }
  EXPECT_EQ(cli.SettingsText(), settings);

  ASSERT_EQ(cli.Run("remove " + picked + ":", &output), 0) << output;
  EXPECT_EQ(output, picked + ": " + first + " removed\n");
  settings = cli.SettingsText();
  EXPECT_EQ(settings.find(first), std::string::npos) << settings;
  EXPECT_NE(settings.find("W=" + second), std::string::npos) << settings;
  ASSERT_EQ(cli.Run("list", &output), 0) << output;
  EXPECT_EQ(ListLine(output, first), "") << output;
  EXPECT_TRUE(std::filesystem::exists(first)) << "the image itself stays";
  // The letter is free again.
  ASSERT_EQ(cli.Run("add " + ShellQuote(first) + " " + picked, &output), 0) << output;
  EXPECT_EQ(output, picked + ": " + first + " (vfat KORVANE) added\n");
}

// A stored image that was deleted is listed as missing, as text and JSON,
// until it is removed.
TEST(Cli, ListShowsAStoredImageThatIsGoneAsMissing) {
  PortableCli cli;
  ASSERT_TRUE(cli.Ready());
  ScratchDir images;
  const std::string image = MakeFatImage(images, "card.img", 12, 1024, 1);
  ASSERT_FALSE(image.empty());
  std::string output;
  ASSERT_EQ(cli.Run("add " + ShellQuote(image) + " R:", &output), 0) << output;
  ASSERT_EQ(cli.Run("list", &output), 0) << output;
  EXPECT_EQ(ListLine(output, image).rfind("R:  vfat   fixed     writable", 0), 0u) << output;
  // Deletes the image behind the program's back; its line in Settings.ini stays.
  std::remove(image.c_str());

  ASSERT_EQ(cli.Run("list", &output), 0) << output;
  const std::string line = ListLine(output, image);
  // The columns keep their places when the type is blank: "R:", two spaces, four for "vfat" and
  // three more put the kind at offset 11, and here "R:" is followed by nine spaces, which is 11
  // again.
  EXPECT_EQ(line.rfind("R:         unknown   missing ", 0), 0u) << output;
  ASSERT_EQ(cli.Run("list --json", &output), 0) << output;
  std::string checked;
  // The first line printed shows the fields of R:, the second that no other drive is marked as
  // missing. "is False" asks for a real JSON boolean; a null or a 0 would not pass.
  EXPECT_EQ(RunCommand("echo " + ShellQuote(output) +
                           " | python3 -c 'import json,sys; d=json.load(sys.stdin)[\"drives\"]; "
                           "r=[x for x in d if x[\"letter\"]==\"R:\"][0]; "
                           "print(r[\"source\"], r[\"missing\"], r[\"state\"], r[\"writable\"]); "
                           "print(all(x[\"missing\"] is False for x in d if x is not r))'",
                       &checked),
            0)
      << output;
  EXPECT_EQ(checked, image + " True missing False\nTrue\n");
  EXPECT_EQ(cli.Run("analyze --quiet R:", &output), 1) << output;
  EXPECT_NE(output.find("drive R: is " + image + ", which is missing"), std::string::npos)
      << output;
  ASSERT_EQ(cli.Run("remove R:", &output), 0) << output;
  ASSERT_EQ(cli.Run("list", &output), 0) << output;
  EXPECT_EQ(ListLine(output, image), "") << output;
  EXPECT_EQ(cli.SettingsText().find("R="), std::string::npos) << cli.SettingsText();
}

}  // namespace

namespace {

// The JSON field of the first object of a list of drives or volumes.
std::string JsonField(const std::string& json, const std::string& list, const std::string& field) {
  // The names of the list and the field are pasted into Python source between single quotes, so
  // they must not contain any. The status is not looked at: when the field is missing, Python
  // fails and what comes back does not equal the expected value. Trailing line ends are stripped
  // for the comparison.
  std::string value;
  RunCommand("echo " + ShellQuote(json) + " | python3 -c " +
                 ShellQuote("import json,sys; print(json.load(sys.stdin)['" + list + "'][0]['" +
                            field + "'])"),
             &value);
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// A folder of a mounted file system goes by the type of its mount in the
// list, the JSON figures and the report.
TEST(Cli, AMountedFolderIsNamedByItsFileSystem) {
  ScratchDir dir;
  WriteFile(dir.File("a.txt"), PatternContent(1, 20000));
  std::string expected;
  // findmnt -T finds the mount that a path lies on and -n leaves out the heading. Taking the
  // expected type from the machine, for example ext4 or tmpfs, keeps the test independent of where
  // the scratch folder is.
  ASSERT_EQ(RunCommand("findmnt -n -o FSTYPE -T " + ShellQuote(dir.Path()), &expected), 0)
      << expected;
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  ASSERT_FALSE(expected.empty());

  std::string output;
  ASSERT_EQ(Cli("list --json " + ShellQuote(dir.Path()), &output), 0) << output;
  EXPECT_EQ(JsonField(output, "drives", "file_system"), expected) << output;
  EXPECT_EQ(JsonField(output, "drives", "kind"), "folder") << output;
  ASSERT_EQ(Cli("list " + ShellQuote(dir.Path()), &output), 0) << output;
  EXPECT_NE(output.find(":  " + expected + " "), std::string::npos) << output;

  const std::string json = dir.File("figures.json");
  const std::string report = dir.File("report.html");
  ASSERT_EQ(Cli("analyze --quiet --json " + ShellQuote(json) + " --report " + ShellQuote(report) +
                    " --log " + ShellQuote(dir.File("run.log")) + " " + ShellQuote(dir.Path()),
                &output),
            0)
      << output;
  std::vector<uint8_t> figures = ReadWholeFile(json);
  EXPECT_EQ(JsonField(std::string(figures.begin(), figures.end()), "volumes", "file_system"),
            expected);
  std::vector<uint8_t> html = ReadWholeFile(report);
  // The angle brackets make the type the whole text between two tags, so the same letters inside a
  // longer word do not count.
  EXPECT_NE(std::string(html.begin(), html.end()).find(">" + expected + "<"), std::string::npos);
}

// A file system mounted here for the test, unmounted at the end.
class TestMount {
 public:
  TestMount(const std::string& folder, const std::string& options) : m_folder(folder) {
    // A tmpfs needs no device; korvane-test is just the name it is mounted under. The options go
    // in unquoted after the size, so they must be plain mount options.
    m_done = RunCommand("mount -t tmpfs -o size=1m," + options + " korvane-test " +
                        ShellQuote(folder)) == 0;
  }
  // Unmounts only what was mounted. Like Immutable, it has to be declared after the ScratchDir, so
  // that the folder is free again when the scratch folder's turn comes.
  ~TestMount() {
    if (m_done) RunCommand("umount " + ShellQuote(m_folder));
  }
  bool Done() const { return m_done; }

 private:
  std::string m_folder;
  bool m_done;
};

// The engine asks whether access times are kept; for a mounted folder the
// answer is its mount's noatime option.
TEST(Cli, AccessTimesCountUnlessTheFolderIsMountedNoatime) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  struct Case {
    const char* Options;
    const char* Says;
  };
  // relatime and strictatime both keep access times and give the same message; noatime alone turns
  // them off.
  const Case cases[] = {
      {"noatime", "NtfsDisableLastAccessUpdate is active, ignoring LastAccessTime"},
      {"relatime", "NtfsDisableLastAccessUpdate is inactive, using LastAccessTime"},
      {"strictatime", "NtfsDisableLastAccessUpdate is inactive, using LastAccessTime"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::filesystem::create_directory(dir.File("mnt"));
    TestMount mount(dir.File("mnt"), c.Options);
    if (!mount.Done()) GTEST_SKIP() << "mount is not allowed here";
    // Written after the mount, because a file put into the folder earlier would be hidden beneath
    // it. The log and the report go outside the mount.
    WriteFile(dir.File("mnt/a.txt"), "text");
    std::string output;
    ASSERT_EQ(
        Cli("analyze --quiet --verbose 1 --log " + ShellQuote(dir.File("run.log")) + " --report " +
                ShellQuote(dir.File("run.html")) + " " + ShellQuote(dir.File("mnt")),
            &output),
        0)
        << output;
    EXPECT_NE(output.find(c.Says), std::string::npos) << c.Options << "\n" << output;
    ASSERT_EQ(Cli("list --json " + ShellQuote(dir.File("mnt")), &output), 0) << output;
    EXPECT_EQ(JsonField(output, "drives", "file_system"), "tmpfs") << output;
  }
  // An image is read offline: no access time is kept or asked for there.
  ScratchDir dir;
  const std::string image = MakeFatImage(dir, "card.img", 12, 1024, 1);
  std::string output;
  ASSERT_EQ(Cli("analyze --quiet --verbose 1 --log " + ShellQuote(dir.File("run.log")) +
                    " --report " + ShellQuote(dir.File("run.html")) + " " + ShellQuote(image),
                &output),
            0)
      << output;
  // Looks for the common start of the message alone, without the part about LastAccessTime that
  // the rows above include.
  EXPECT_NE(output.find("NtfsDisableLastAccessUpdate is inactive"), std::string::npos) << output;
}

}  // namespace
