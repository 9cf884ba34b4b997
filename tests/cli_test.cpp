// korvane-cli as a user runs it: exit statuses, messages, the JSON figures
// and the demo.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "tests/support/fat_fixture.h"
#include "tests/support/ntfs_fixture.h"

namespace {

int Cli(const std::string& arguments, std::string* output = nullptr) {
  return RunCommand(std::string(KORVANE_CLI) + " " + arguments + " </dev/null", output);
}

TEST(Cli, UsageErrorsExitWithTwoAndSayWhy) {
  struct Case {
    const char* Arguments;
    const char* Says;
  };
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
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(Cli(c.Arguments, &output), 2) << c.Arguments;
    EXPECT_NE(output.find(c.Says), std::string::npos) << c.Arguments << "\n" << output;
    EXPECT_NE(output.find("usage: korvane-cli"), std::string::npos) << c.Arguments;
  }
}

TEST(Cli, TargetsThatCannotBeUsedExitWithOne) {
  ScratchDir dir;
  WriteFile(dir.File("zeros.img"), std::string(1 << 20, '\0'));
  struct Case {
    std::string Target;
    const char* Says;
  };
  const Case cases[] = {
      {dir.File("missing.img"), "No such file or directory"},
      {dir.File("zeros.img"), "FAT"},
      {"Q:", "there is no drive Q:"},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(Cli("analyze " + ShellQuote(c.Target), &output), 1) << c.Target;
    EXPECT_NE(output.find(c.Says), std::string::npos) << c.Target << "\n" << output;
  }
}

TEST(Cli, AnalyzeWritesJsonFiguresThatAgreeWithTheFat) {
  ScratchDir dir;
  std::string image = MakeFragmentedFatImage(dir, 16);
  ASSERT_FALSE(image.empty());
  std::string json = dir.File("figures.json");
  std::string output;
  ASSERT_EQ(Cli("analyze --quiet --items --json " + ShellQuote(json) + " " + ShellQuote(image),
                &output),
            0)
      << output;
  std::string checked;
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
  EXPECT_EQ(checked, "FAT16 250 3 253 True True\n");
}

TEST(Cli, TheDemoDefragmentsItsSampleVolume) {
  ScratchDir dir;
  std::string output;
  ASSERT_EQ(Cli("demo " + ShellQuote(dir.Path()), &output), 0) << output;
  EXPECT_NE(output.find(" 0 fragmented items (0 clusters)"), std::string::npos) << output;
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
  ASSERT_GE(logBytes.size(), 3u);
  EXPECT_EQ(std::string(logBytes.begin(), logBytes.begin() + 3), "\xEF\xBB\xBF");
  std::string logText(logBytes.begin(), logBytes.end());
  EXPECT_NE(logText.find("\r\n"), std::string::npos);
  EXPECT_NE(logText.find("This is a FAT12 disk."), std::string::npos);
  std::vector<uint8_t> reportBytes = ReadWholeFile(report);
  std::string html(reportBytes.begin(), reportBytes.end());
  EXPECT_NE(html.find("</html>"), std::string::npos);
  EXPECT_NE(html.find("A.TXT"), std::string::npos) << "the largest items list the file";
}

}  // namespace

namespace {

// Makes a file immutable (even root cannot open it for writing) for the
// life of the guard.
class Immutable {
 public:
  explicit Immutable(const std::string& path) : m_path(path) {
    m_done = RunCommand("chattr +i " + ShellQuote(path)) == 0;
  }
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
  std::vector<uint8_t> before = ReadWholeFile(image);
  std::string output;
  EXPECT_EQ(Cli("defrag --quiet " + ShellQuote(image), &output), 1);
  EXPECT_NE(output.find("cannot write this volume"), std::string::npos) << output;
  EXPECT_EQ(ReadWholeFile(image), before);
  EXPECT_EQ(Cli("analyze --quiet " + ShellQuote(image), &output), 0) << output;  // reading is fine
  EXPECT_EQ(Cli("defrag --quiet " + ShellQuote(dir.Path()), &output), 1);
  EXPECT_NE(output.find("can only be analysed"), std::string::npos) << output;
}

}  // namespace

namespace {

TEST(Cli, CtrlCStopsTheRunCleanly) {
  ScratchDir dir;
  std::string image = MakeFragmentedFatImage(dir, 32);
  ASSERT_FALSE(image.empty());
  std::string before = Mtype(image, "/BIG.BIN");
  // Throttled to 5 %, the run is still going when the interrupt comes.
  std::string status;
  RunCommand(std::string(KORVANE_CLI) + " defrag --quiet --speed 5 --report " +
                 ShellQuote(dir.File("Report.html")) + " --log " +
                 ShellQuote(dir.File("run.log")) + " " + ShellQuote(image) +
                 " & pid=$!; sleep 1; kill -INT $pid; wait $pid; echo exit=$?",
             &status);
  EXPECT_NE(status.find("exit=130"), std::string::npos) << status;
  EXPECT_TRUE(FsckClean(image));
  EXPECT_EQ(Mtype(image, "/BIG.BIN"), before);
  std::vector<uint8_t> report = ReadWholeFile(dir.File("Report.html"));
  EXPECT_NE(std::string(report.begin(), report.end()).find("</html>"), std::string::npos);
}

TEST(Cli, ListShowsTheDrivesAsJson) {
  std::string output;
  ASSERT_EQ(Cli("list --json", &output), 0) << output;
  std::string checked;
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
  std::string marker = label + " </td><td class=\"foot\" align=\"left\">";
  size_t at = html.find(marker);
  if (at == std::string::npos) return "";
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
  std::string fromReport = ReportFigure(html, "Number of files:") + " " +
                           ReportFigure(html, "Number of directories:") + " " +
                           ReportFigure(html, "Number of fragmented items:") + " " +
                           ReportFigure(html, "Total clusters:") + "\n";
  EXPECT_EQ(figures, fromReport);
  if (RunCommand("command -v chromium") != 0) GTEST_SKIP() << "chromium is not installed";
  std::string png = dir.File("report.png");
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
  ASSERT_GT(picture.size(), 1000u) << output;
  EXPECT_EQ(std::string(picture.begin() + 1, picture.begin() + 4), "PNG");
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
  if (RunCommand("losetup -f --show " + ShellQuote(image), &device) != 0)
    GTEST_SKIP() << "no loop device available";
  while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
  int holder = open(device.c_str(), O_RDONLY | O_EXCL);  // as a mount holds it
  std::string output;
  int status = Cli("defrag --quiet " + ShellQuote(device), &output);
  if (holder >= 0) close(holder);
  RunCommand("losetup -d " + ShellQuote(device));
  ASSERT_GE(holder, 0);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("cannot write this volume"), std::string::npos) << output;
  EXPECT_NE(output.find("in use"), std::string::npos) << output;
}

TEST(Cli, TheMapIsDrawnBeforeAndAfter) {
  ScratchDir dir;
  std::string image = MakeFragmentedFatImage(dir, 12);
  ASSERT_FALSE(image.empty());
  std::string output;
  ASSERT_EQ(Cli("defrag --quiet --map " + ShellQuote(image), &output), 0) << output;
  size_t before = output.find("before:");
  size_t after = output.find("after:");
  ASSERT_NE(before, std::string::npos) << output;
  ASSERT_NE(after, std::string::npos) << output;
  EXPECT_LT(before, after);
  EXPECT_NE(output.find("\033[48;2;"), std::string::npos);  // coloured cells
}

}  // namespace

namespace {

TEST(Cli, AnNtfsImageIsAnalysedAndDefragmented) {
  ScratchDir dir;
  std::string image = MakeNtfsImage(dir, "n.img");
  ASSERT_FALSE(image.empty());
  ASSERT_TRUE(NtfsTool(image, "interleave 40 8192 1 /x.bin /y.bin"));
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
  EXPECT_EQ(checked, "NTFS 1\n");
  std::string check;
  EXPECT_TRUE(NtfsConsistent(image, &check)) << check;
  EXPECT_EQ(NtfsSnapshot(image, {"/x.bin", "/y.bin"}), before);
}

}  // namespace
