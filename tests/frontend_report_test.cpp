// The HTML report and the text summary of a finished volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frontend/language_texts.h"
#include "frontend/log.h"
#include "frontend/report.h"
#include "tests/support/fat_fixture.h"
#include "tests/support/test_support.h"

namespace {

// Builds volumes by hand from counters and items, and compares the report's HTML and the log's
// summary lines with complete expected texts. BuildSummaryHead opens an outer table,
// BuildReportSummary fills in the figures, and BuildReportTables adds the item lists and closes
// what the head opened, so the three belong together in that order. VolumeFigureLines and
// VolumeItemLines give the same facts as plain text for the log. SelectLargestItems orders the
// last list, and the tests with a path of their own run the whole sequence of head, volumes and
// footer into a file.
std::tm LocalTime(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  std::tm time{};
  // std::tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
  time.tm_year = Year - 1900;
  time.tm_mon = Month - 1;
  time.tm_mday = Day;
  time.tm_hour = Hour;
  time.tm_min = Minute;
  time.tm_sec = Second;
  // A negative value leaves it to mktime to find out whether daylight saving applies.
  time.tm_isdst = -1;
  return time;
}

// Runs from 10:00:00 to 11:02:03 on 2026-03-04.
void FixRunTimes(RunReport& Report, const std::tm& Start, const std::tm& End) {
  // The start is read from this clock when the run is marked; the second clock stays in place and
  // supplies the end time once the summary is built. Both times are captured by value, so the
  // temporaries passed in may go.
  Report.SetReportClock([Start] { return Start; });
  Report.MarkRunStart();
  Report.SetReportClock([End] { return End; });
}

// Makes an item and hands it to the context's tree, so the tests do not free it themselves. A null
// Path leaves LongPath null, which is how items without a stored path are made here.
Item* AddItem(EngineContext& Data, std::initializer_list<TestExtent> Extents, const wchar_t* Name,
              const wchar_t* Path, uint64_t Bytes) {
  Item* item = MakeItem(Extents, Name);
  item->LongPath = DuplicateString(Path);
  item->Bytes = Bytes;
  TreeInsert(&Data, item);
  return item;
}

class FrontendReport : public ::testing::Test {
 protected:
  void SetUp() override {
    FixRunTimes(m_report, LocalTime(2026, 3, 4, 10, 0, 0), LocalTime(2026, 3, 4, 11, 2, 3));
    EngineContext& d = m_data.Data;
    d.MountPoint = DuplicateString(L"D:");
    d.FileSystemKind = 32;
    // The figures are set by hand and do not follow from the items below, which add up to 645
    // clusters instead of 600. The summary reads these counters; the item tables read the tree.
    d.TotalClusters = 1000;
    d.BytesPerCluster = 4096;
    d.FreeClusters = 400;
    d.GapCount = 8;
    d.SmallGapCount = 2;
    d.SmallGapClusters = 40;
    d.BiggestGap = 200;
    d.FileCount = 4;
    d.DirectoryCount = 1;
    d.FragmentedItemCount = 1;
    d.TotalItemClusters = 600;
    d.FragmentedClusters = 30;
    // Shown as 12 clusters, while the percentage still uses the half: 12.5 of 1000 is 1.2500%.
    d.AverageDistance = 12.5;
    // Two extents make it fragmented, and its path holds the characters that HTML needs escaped.
    // Its 122000 bytes are less than the 122880 of its 30 clusters, so the size figures can be
    // told apart.
    AddItem(d, {{10, 20}, {50, 10}}, L"frag.bin", L"D:\\a&b\\frag<1>.bin", 122000);
    AddItem(d, {{100, 5}}, L"small.txt", L"D:\\small.txt", 20000)->Unmovable = 1;
    // This item and the next tie in clusters and bytes, so their paths decide the order among the
    // largest.
    AddItem(d, {{200, 300}}, L"BIG.dat", L"D:\\BIG.dat", 1228800);
    AddItem(d, {{600, 300}}, L"big.dat", L"D:\\big \"two\".dat", 1228800);
    // Unmovable and larger than small.txt, yet absent from the expected lists, because the
    // bad-cluster file is left out of them.
    AddItem(d, {{900, 8}}, L"$BADCLUS", nullptr, 32768)->Unmovable = 1;
    AddItem(d, {{920, 2}}, L"dir", L"D:\\dir", 8192)->Directory = 1;
  }
  TestContext m_data;
  LanguageTexts m_texts;
  RunLog m_log;
  // Built on m_texts and m_log, so it has to be declared after them.
  RunReport m_report{m_texts, m_log};
};

// The fixed volume's section: summary head, summary and the three tables.
constexpr const char* VolumeSectionGolden =
    R"html(<table width="100%" border="0" cellpadding="0" cellspacing="0">)html"
    R"html(<tr><td>)html"
    R"html(<table class="infotable" border="1" cellspacing="0" bordercolor="white" cellpadding="2" width="98%"><tbody>)html"
    R"html(<tr><td class="header" colspan="4">Summary</td></tr>)html"
    R"html(<tr><td class="content" width="15%"><div align="center">Item</div></td><td class="content" width="33%"><div align="center">Content</div></td><td width="14%" class="content"><div align="center">Item</div></td><td width="38%" class="content"><div align="center">Content</div></td></tr>)html"
    R"html(<tr><td class="foot" align="right">Target partition: </td><td class="foot" align="left">D:</td><td class="foot" align="right">File system: </td><td class="foot" align="left">FAT32</td></tr>)html"
    R"html(<tr><td class="foot" align="right">Total disk space: </td><td class="foot" align="left">4096000 bytes (0.0038 GB)</td><td class="foot" align="right">Total clusters: </td><td class="foot" align="left">1000</td></tr>)html"
    R"html(<tr><td class="foot" align="right">Byte per cluster: </td><td class="foot" align="left">4096</td><td class="foot" align="right">Free disk space: </td><td class="foot" align="left">1638400 bytes, 400 clusters, 40.0000% of disk</td></tr>)html"
    R"html(<tr><td class="foot" align="right">Number of files: </td><td class="foot" align="left">4</td><td class="foot" align="right">Number of directories: </td><td class="foot" align="left">1</td></tr>)html"
    R"html(<tr><td class="foot" align="right">Total size of analyzed items: </td><td class="foot" align="left">2457600 bytes (0.0023 GB), 600 clusters</td><td class="foot" align="right">Number of fragmented items: </td><td class="foot" align="left">1 (20.0000% of all items)</td></tr>)html"
    R"html(<tr><td class="foot" align="right">Total size of fragmented items: </td><td class="foot" align="left">122880 bytes, 30 clusters, 5.0000% of all items, 3.0000% of disk</td><td class="foot" align="right">Start time: </td><td class="foot" align="left">10:00:00 2026/03/04</td></tr>)html"
    R"html(<tr><td class="foot" align="right">End time: </td><td class="foot" align="left">11:02:03 2026/03/04</td><td class="foot" align="right">Used time: </td><td class="foot" align="left">01:02:03</td></tr></tbody></table><br />)html"
    R"html(<table class="infotable" border="1" cellspacing="0" bordercolor="white" cellpadding="2"  width="98%"><tbody>)html"
    R"html(<tr><td class="header" colspan="5">These items could not be moved</td></tr>)html"
    R"html(<tr><td class="content" width="8%" align="center">Fragments</td><td class="content" width="8%" align="center">Bytes</td><td class="content" width="8%" align="center">Clusters</td><td class="content" width="72%" align="left">Name</td></tr>)html"
    R"html(<tr><td class="foot" align="center">        1</td><td class="foot" align="center">      20000</td><td class="foot" align="center">        5</td><td class="foot" align="left">D:\small.txt</td></tr></tbody></table><br />)html"
    R"html(<table class="infotable" border="1" cellspacing="0" bordercolor="white" cellpadding="2"  width="98%"><tbody>)html"
    R"html(<tr><td class="header" colspan="5">These items are still fragmented</td></tr>)html"
    R"html(<tr><td class="content" width="8%" align="center">Fragments</td><td class="content" width="8%" align="center">Bytes</td><td class="content" width="8%" align="center">Clusters</td><td class="content" width="72%" align="left">Name</td></tr>)html"
    R"html(<tr><td class="foot" align="center">        2</td><td class="foot" align="center">     122000</td><td class="foot" align="center">       30</td><td class="foot" align="left">D:\a&amp;b\frag&lt;1&gt;.bin</td></tr></tbody></table><br />)html"
    R"html(<table class="infotable" border="1" cellspacing="0" bordercolor="white" cellpadding="2"  width="98%"><tbody>)html"
    R"html(<tr><td class="header" colspan="5">The 25 largest items on disk</td></tr>)html"
    R"html(<tr><td class="content" width="8%" align="center">Fragments</td><td class="content" width="8%" align="center">Bytes</td><td class="content" width="8%" align="center">Clusters</td><td class="content" width="72%" align="left">Name</td></tr>)html"
    R"html(<tr><td class="foot" align="center">        1</td><td class="foot" align="center">    1228800</td><td class="foot" align="center">      300</td><td class="foot" align="left">D:\big &quot;two&quot;.dat</td></tr>)html"
    R"html(<tr><td class="foot" align="center">        1</td><td class="foot" align="center">    1228800</td><td class="foot" align="center">      300</td><td class="foot" align="left">D:\BIG.dat</td></tr>)html"
    R"html(<tr><td class="foot" align="center">        2</td><td class="foot" align="center">     122000</td><td class="foot" align="center">       30</td><td class="foot" align="left">D:\a&amp;b\frag&lt;1&gt;.bin</td></tr>)html"
    R"html(<tr><td class="foot" align="center">        1</td><td class="foot" align="center">      20000</td><td class="foot" align="center">        5</td><td class="foot" align="left">D:\small.txt</td></tr>)html"
    R"html(<tr><td class="foot" align="center">        1</td><td class="foot" align="center">       8192</td><td class="foot" align="center">        2</td><td class="foot" align="left">D:\dir</td></tr></tbody></table><br /></td></tr></table>)html";

TEST_F(FrontendReport, VolumeSectionGolden) {
  // The closing tags of the outer table are part of the last piece; leaving out a piece or
  // swapping two would give broken HTML.
  const std::wstring section = m_report.BuildSummaryHead() +
                               m_report.BuildReportSummary(m_data.Data) +
                               m_report.BuildReportTables(m_data.Data);
  EXPECT_EQ(ToUtf8(section), VolumeSectionGolden);
}

TEST_F(FrontendReport, FigureLinesGolden) {
  // Worked from the fixture: 1 fragmented of 4 + 1 items is 20%; 30 fragmented clusters are 5% of
  // 600 and 3% of 1000. Big gaps are what remains after the small ones: 8 - 2 = 6 gaps with 400 -
  // 40 = 360 clusters, 90% of the free space. The average gap is 400 / 8 = 50.
  const std::vector<std::wstring> expected = {
      L"- Total disk space: 4096000 bytes (0.0038 gigabytes), 1000 clusters",
      L"- Bytes per cluster: 4096 bytes",
      L"- Number of files: 4",
      L"- Number of directories: 1",
      L"- Total size of analyzed items: 2457600 bytes (0.0023 gigabytes), 600 clusters",
      L"- Number of fragmented items: 1 (20.0000% of all items)",
      L"- Total size of fragmented items: 122880 bytes, 30 clusters, 5.0000% of all items, "
      L"3.0000% of disk",
      L"- Free disk space: 1638400 bytes, 400 clusters, 40.0000% of disk",
      L"- Number of gaps: 8",
      L"- Number of small gaps: 2 (25.0000% of all gaps)",
      L"- Size of small gaps: 163840 bytes, 40 clusters, 10.0000% of free disk space",
      L"- Number of big gaps: 6 (75.0000% of all gaps)",
      L"- Size of big gaps: 1474560 bytes, 360 clusters, 90.0000% of free disk space",
      L"- Average gap size: 50.0000 clusters",
      L"- Biggest gap: 819200 bytes, 200 clusters, 50.0000% of free disk space",
      L"- Average end-begin distance: 12 clusters, 1.2500% of volume size",
  };
  EXPECT_EQ(m_report.VolumeFigureLines(m_data.Data), expected);
}

// Where a percentage would divide by zero, it is dropped from the line and the plain figures stay.
// The average gap size has no short form, so that line disappears and 15 lines remain of 16.
TEST_F(FrontendReport, FigureLinesWithZeroDenominatorsTakeTheShortForms) {
  TestContext empty;
  const std::vector<std::wstring> expected = {
      L"- Total disk space: 0 bytes (0.0000 gigabytes), 0 clusters",
      L"- Bytes per cluster: 0 bytes",
      L"- Number of files: 0",
      L"- Number of directories: 0",
      L"- Total size of analyzed items: 0 bytes (0.0000 gigabytes), 0 clusters",
      L"- Number of fragmented items: 0",
      L"- Total size of fragmented items: 0 bytes, 0 clusters",
      L"- Free disk space: 0 bytes, 0 clusters",
      L"- Number of gaps: 0",
      L"- Number of small gaps: 0",
      L"- Size of small gaps: 0 bytes, 0 clusters",
      L"- Number of big gaps: 0",
      L"- Size of big gaps: 0 bytes, 0 clusters",
      L"- Biggest gap: 0 bytes, 0 clusters",
      L"- Average end-begin distance: 0 clusters",
  };
  EXPECT_EQ(m_report.VolumeFigureLines(empty.Data), expected);
  const std::string summary = ToUtf8(m_report.BuildReportSummary(empty.Data));
  // A file system kind of 0 has no name in the report, and the cells drop their percentages as the
  // lines do.
  for (const char* cell : {">Unknown<", ">0 bytes, 0 clusters<",
                           ">Number of fragmented items: "
                           "</td><td class=\"foot\" "
                           "align=\"left\">0<"})
    EXPECT_NE(summary.find(cell), std::string::npos) << cell;
}

TEST_F(FrontendReport, ItemLinesGolden) {
  // Paths appear unescaped here, unlike in the HTML. The space in 'big "two".dat' sorts before the
  // dot of "BIG.dat" once case is ignored; with case respected the capitals would come first. The
  // list of the largest items has no total.
  const std::vector<std::wstring> expected = {
      L"These items could not be moved:",
      L"  Fragments       Bytes  Clusters Name",
      L"          1       20000         5 D:\\small.txt",
      L"  --------- ----------- --------- -----",
      L"          1       20000         5 Total",
      L"These items are still fragmented:",
      L"  Fragments       Bytes  Clusters Name",
      L"          2      122000        30 D:\\a&b\\frag<1>.bin",
      L"  --------- ----------- --------- -----",
      L"          2      122000        30 Total",
      L"The 25 largest items on disk:",
      L"  Fragments       Bytes  Clusters Name",
      L"          1     1228800       300 D:\\big \"two\".dat",
      L"          1     1228800       300 D:\\BIG.dat",
      L"          2      122000        30 D:\\a&b\\frag<1>.bin",
      L"          1       20000         5 D:\\small.txt",
      L"          1        8192         2 D:\\dir",
  };
  EXPECT_EQ(m_report.VolumeItemLines(m_data.Data), expected);
}

// The lists of unmovable and fragmented items show their first
// ListedItemLimit rows, then how many more there are; the totals still count
// every item.
TEST_F(FrontendReport, LongListsShowTheirFirstRowsAndHowManyMore) {
  EngineContext& d = m_data.Data;
  // The two lists run over the limit by different amounts, so that their "more" lines differ and
  // each can be counted on its own.
  const size_t fragmented = ListedItemLimit + 7;
  const size_t unmovable = ListedItemLimit + 2;
  for (size_t i = 0; i < fragmented + unmovable; i++) {
    // Two single clusters with a gap between them make an item of two fragments. Steps of 4 keep
    // the items apart, and starting at 2000 keeps them clear of the fixture's.
    const uint64_t lcn = 2000 + 4 * i;
    const std::wstring path = L"D:\\many\\f" + std::to_wstring(i);
    Item* item = AddItem(d, {{lcn, 1}, {lcn + 2, 1}}, L"f", path.c_str(), 100);
    // These are fragmented as well, so they count in both lists.
    if (i >= fragmented) item->Unmovable = 1;
  }
  const size_t allFragmented = fragmented + unmovable + 1;  // frag.bin of the fixture
  const std::vector<std::wstring> lines = m_report.VolumeItemLines(d);
  auto count = [&lines](const std::wstring& text) {
    return std::count(lines.begin(), lines.end(), text);
  };
  // (limit + 7) + (limit + 2) + 1 items less the limit leaves limit + 10 that are not shown. For
  // the unmovable list below, the same sum leaves 3.
  EXPECT_EQ(count(L"  and " + std::to_wstring(allFragmented - ListedItemLimit) + L" more"), 1);
  // The unmovable list holds the fixture's small.txt beside these.
  EXPECT_EQ(count(L"  and " + std::to_wstring(unmovable + 1 - ListedItemLimit) + L" more"), 1);
  const auto fragmentedHead =
      std::find(lines.begin(), lines.end(), L"These items are still fragmented:");
  ASSERT_NE(fragmentedHead, lines.end());
  const auto fragmentedEnd =
      std::find(fragmentedHead, lines.end(), L"  --------- ----------- --------- -----");
  // Heading and column line, the rows up to the limit, and the "more" line.
  EXPECT_EQ(fragmentedEnd - fragmentedHead, static_cast<ptrdiff_t>(2 + ListedItemLimit + 1));
  wchar_t total[100];
  // Each added item brings 2 fragments, 100 bytes and 2 clusters; the fixture's frag.bin brings 2,
  // 122000 and 30. The total covers the rows not shown too.
  std::swprintf(total, 100, L"  %9zu %11zu %9zu Total", 2 * allFragmented,
                122000 + 100 * (allFragmented - 1), 30 + 2 * (allFragmented - 1));
  EXPECT_EQ(fragmentedEnd[1], total);
  const std::wstring html = m_report.BuildReportTables(d);
  const size_t tableStart = html.find(L"These items are still fragmented</td>");
  const size_t tableEnd = html.find(L"</tbody></table>", tableStart);
  // Also catches a lost heading, because a search that starts at npos finds nothing.
  ASSERT_NE(tableEnd, std::wstring::npos);
  const std::wstring table = html.substr(tableStart, tableEnd - tableStart);
  size_t rows = 0;
  // Item rows open with a centred first cell. The closing "more" row spans the columns with
  // another cell, so it is not counted.
  for (size_t at = table.find(L"<tr><td class=\"foot\" align=\"center\">");
       at != std::wstring::npos;
       at = table.find(L"<tr><td class=\"foot\" align=\"center\">", at + 1))
    rows++;
  EXPECT_EQ(rows, ListedItemLimit);
  EXPECT_TRUE(table.ends_with(L"<tr><td class=\"foot\" colspan=\"4\" align=\"left\">and " +
                              std::to_wstring(allFragmented - ListedItemLimit) +
                              L" more</td></tr>"))
      << table.substr(table.size() - 200);
}

// A name with control characters is shown escaped in the report and in the
// log's lists, where it could otherwise start a line of its own.
TEST_F(FrontendReport, ControlCharactersOfNamesAreShownEscaped) {
  EngineContext& d = m_data.Data;
  // A line break followed by something like a time, an escape sequence for a terminal, and U+202E,
  // which reverses the text direction.
  AddItem(d, {{950, 1}, {960, 1}}, L"x", L"D:\\a\r\n12:00:00 forged\x1B[31m\x202E.txt", 10);
  const std::wstring shown = L"D:\\a\\x0D\\x0A12:00:00 forged\\x1B[31m\\u202E.txt";
  const std::wstring html = m_report.BuildReportTables(d);
  EXPECT_NE(html.find(L">" + shown + L"</td>"), std::wstring::npos);
  const std::vector<std::wstring> lines = m_report.VolumeItemLines(d);
  EXPECT_NE(std::find(lines.begin(), lines.end(), L"          2          10         2 " + shown),
            lines.end());
}

TEST_F(FrontendReport, UsedTimeOverNinetyNineHours) {
  // Replaces the fixture's times. Four days and four hours are 100 hours: the hours neither wrap
  // at a day nor stop at two digits.
  FixRunTimes(m_report, LocalTime(2026, 1, 10, 0, 0, 0), LocalTime(2026, 1, 14, 4, 0, 5));
  const std::string summary = ToUtf8(m_report.BuildReportSummary(m_data.Data));
  EXPECT_NE(summary.find(">100:00:05</td></tr></tbody></table><br />"), std::string::npos);
  EXPECT_NE(summary.find(">00:00:00 2026/01/10<"), std::string::npos);
}

TEST_F(FrontendReport, EmptyTreeClosesTheSectionWithoutTables) {
  TestContext empty;
  // Even without items the outer table opened by the summary head has to be closed.
  EXPECT_EQ(ToUtf8(m_report.BuildReportTables(empty.Data)), "</td></tr></table>");
  EXPECT_TRUE(m_report.VolumeItemLines(empty.Data).empty());
}

TEST_F(FrontendReport, ItemSelectionRules) {
  TestContext t;
  EngineContext& d = t.Data;
  // A stream of the bad-cluster file counts as that file and is left out of both lists, although
  // it is unmovable.
  AddItem(d, {{10, 4}}, L"$BadClus:$Bad:$DATA", nullptr, 1)->Unmovable = 1;
  Item* dir = AddItem(d, {{20, 1}, {30, 1}}, L"dir", L"D:\\dir", 2);
  dir->Directory = 1;
  dir->Unmovable = 1;
  // Two fragments, but an excluded item is not reported as fragmented.
  AddItem(d, {{40, 1}, {50, 1}}, L"skip", L"D:\\skip", 2)->Exclude = 1;
  // The virtual extent counts neither as a fragment nor for its 3 clusters, so 2 and 2 remain, and
  // the item's place is its first real cluster, 60.
  Item* sparse = AddItem(d, {{VirtualLcn, 3}, {60, 1}, {70, 1}}, L"sparse", nullptr, 5);
  // With a virtual extent alone it has 0 fragments, 0 clusters and place 0, but its 5 bytes still
  // enter the total.
  Item* hole = AddItem(d, {{VirtualLcn, 3}}, L"hole", nullptr, 5);
  hole->Unmovable = 1;
  // Items whose path cannot be built (a loop in the parent links) are named
  // by their place.
  sparse->ParentDirectory = sparse;
  hole->ParentDirectory = hole;
  struct Case {
    // Up to 20 failures directories are listed like files; from 21 on they are left out of both
    // lists. That changes the unmovable total from 2 fragments and 7 bytes to 0 and 5.
    int32_t DirectoryMoveFailures;
    std::vector<std::wstring> Lines;
  };
  const std::wstring columns = L"  Fragments       Bytes  Clusters Name";
  const std::wstring rule = L"  --------- ----------- --------- -----";
  const Case cases[] = {
      {20,
       {L"These items could not be moved:", columns,
        L"          0           5         0 [at cluster 0]",
        L"          2           2         2 D:\\dir", rule,
        L"          2           7         2 Total", L"These items are still fragmented:", columns,
        L"          2           2         2 D:\\dir",
        L"          2           5         2 [at cluster 60]", rule,
        L"          4           7         4 Total"}},
      {21,
       {L"These items could not be moved:", columns,
        L"          0           5         0 [at cluster 0]", rule,
        L"          0           5         0 Total", L"These items are still fragmented:", columns,
        L"          2           5         2 [at cluster 60]", rule,
        L"          2           5         2 Total"}},
  };
  for (const Case& c : cases) {
    d.DirectoryMoveFailures = c.DirectoryMoveFailures;
    std::vector<std::wstring> lines = m_report.VolumeItemLines(d);
    // The list of the largest items follows these lines; cutting it off leaves the two lists under
    // test.
    lines.resize(std::min(lines.size(), c.Lines.size()));
    EXPECT_EQ(lines, c.Lines) << c.DirectoryMoveFailures;
  }
}

TEST_F(FrontendReport, OnlyBadClustersUnmovableGivesAHeadWithoutRows) {
  TestContext t;
  // Lower case shows that the name is compared without regard to case.
  AddItem(t.Data, {{10, 4}}, L"$badclus", nullptr, 1)->Unmovable = 1;
  const std::string tables = ToUtf8(m_report.BuildReportTables(t.Data));
  EXPECT_NE(tables.find(">These items could not be moved</td></tr>"), std::string::npos);
  // Data rows use the class "foot". The heading depends on an unmovable item being there, the rows
  // on one that may be listed, so a head can stand alone.
  EXPECT_EQ(tables.find("class=\"foot\""), std::string::npos);
  EXPECT_EQ(tables.find("largest"), std::string::npos);
}

TEST_F(FrontendReport, LargestItemsKeepTwentyFiveInOrder) {
  TestContext t;
  // 7 and 30 share no factor, so (i * 7) % 30 takes each value from 0 to 29 once: 0, 7, 14, 21,
  // 28, 5 and so on. Starts 100 apart leave room for the longest item of 30 clusters.
  for (uint64_t i = 0; i < 30; i++)  // sizes 1..30 clusters, inserted out of order
    AddItem(t.Data, {{1000 + 100 * ((i * 7) % 30), (i * 7) % 30 + 1}}, L"f", nullptr, 0);
  // Larger than the others, so it would come first if the bad-cluster file were not left out.
  AddItem(t.Data, {{5000, 99}}, L"$BadClus", nullptr, 0);
  const std::vector<Item*> largest = SelectLargestItems(t.Data);
  ASSERT_EQ(largest.size(), LargestItemCount);
  // Expects 30 down to 6 clusters; the five smallest items drop out.
  for (size_t i = 0; i < largest.size(); i++) EXPECT_EQ(largest[i]->Clusters, 30 - i);
}

TEST_F(FrontendReport, LargestItemsTieBreaks) {
  TestContext t;
  Item* early = AddItem(t.Data, {{10, 5}}, L"a", nullptr, 100);
  Item* late = AddItem(t.Data, {{20, 5}}, L"b", nullptr, 100);
  // Without a path (a loop in the parent links) a tie keeps the later item
  // first.
  early->ParentDirectory = early;
  late->ParentDirectory = late;
  Item* lower = AddItem(t.Data, {{30, 5}}, L"c", L"D:\\b", 100);
  Item* upper = AddItem(t.Data, {{40, 5}}, L"d", L"D:\\A", 100);
  // One byte more puts it first although its path sorts last: bytes are compared before paths, and
  // items with a path come before those without.
  Item* moreBytes = AddItem(t.Data, {{50, 5}}, L"e", L"D:\\z", 101);
  EXPECT_EQ(SelectLargestItems(t.Data), (std::vector<Item*>{moreBytes, upper, lower, late, early}));
}

// Items as the offline scanners leave them, with no path kept: a tie is
// decided by the paths their names make, which the comparison does not
// keep; the rows of the lists name their items by path.
TEST_F(FrontendReport, PathsNotKeptAreBuiltForTiesAndRows) {
  TestContext t;
  // The paths are put together from here: mount point, folder name and item name give "D:\Dir\A".
  t.Data.MountPoint = DuplicateString(L"D:");
  Item* folder = AddItem(t.Data, {{5, 1}}, L"Dir", nullptr, 1);
  folder->Directory = 1;
  Item* b = AddItem(t.Data, {{10, 5}}, L"b", nullptr, 100);
  Item* a = AddItem(t.Data, {{20, 5}}, L"A", nullptr, 100);
  Item* c = AddItem(t.Data, {{30, 5}}, L"c", nullptr, 100);
  for (Item* i : {a, b, c}) i->ParentDirectory = folder;
  // The items lie on disk in the order b, A, c, so this result can come only from the paths. The
  // folder is last with its single cluster.
  EXPECT_EQ(SelectLargestItems(t.Data), (std::vector<Item*>{a, b, c, folder}));
  // Checked before the lines are built: comparing must not leave a path behind in the items.
  for (Item* i : {folder, a, b, c}) EXPECT_EQ(i->LongPath, nullptr);
  const std::vector<std::wstring> lines = m_report.VolumeItemLines(t.Data);
  // Skips the heading and the column line.
  const std::vector<std::wstring> largest(std::find(lines.begin(), lines.end(),
                                                    L"The 25 largest items on disk:") +
                                              2,
                                          lines.end());
  EXPECT_EQ(largest, (std::vector<std::wstring>{L"          1         100         5 D:\\Dir\\A",
                                                L"          1         100         5 D:\\Dir\\b",
                                                L"          1         100         5 D:\\Dir\\c",
                                                L"          1           1         1 D:\\Dir"}));
}

TEST_F(FrontendReport, LabelsComeFromTheLanguageAndAreEscaped) {
  // The label holds both markup characters and a placeholder. The first must be escaped, the
  // second must stay text, because labels are not used as formats.
  m_texts.SetLanguageTexts(
      {{L"REPORT_4", L"Ziel <Partition> & 100%s"}, {L"REPORT_HEADER", L"A<B"}});
  const std::string summary = ToUtf8(m_report.BuildReportSummary(m_data.Data));
  EXPECT_NE(summary.find(">Ziel &lt;Partition&gt; &amp; 100%s: <"), std::string::npos);
  const std::string head = ToUtf8(BuildReportHead(m_texts.GetLanguageString(L"REPORT_HEADER")));
  EXPECT_NE(head.find("<title>A&lt;B</title>"), std::string::npos);
  EXPECT_NE(head.find("<h1>A&lt;B</h1>\n"), std::string::npos);
  // The style sheet needs a single percent sign, so the head's text must not keep a doubled one.
  EXPECT_NE(head.find("FONT-SIZE: 100%}"), std::string::npos);
  EXPECT_EQ(head.find("%%"), std::string::npos);
}

// Checks that every tag a file opens is closed in order, with python3's
// html.parser; prints the first fault.
constexpr const char* TagBalanceChecker = R"py(
import sys
from html.parser import HTMLParser
VOID = {"br", "meta"}
class Check(HTMLParser):
    def __init__(self):
        super().__init__()
        self.stack = []
    def handle_starttag(self, tag, attrs):
        if tag not in VOID: self.stack.append(tag)
    def handle_startendtag(self, tag, attrs):
        pass
    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1] != tag:
            sys.exit("unexpected </%s>, open: %s" % (tag, self.stack))
        self.stack.pop()
c = Check()
c.feed(open(sys.argv[1], encoding="utf-8-sig").read())
c.close()
if c.stack: sys.exit("left open: %s" % c.stack)
)py";

TEST_F(FrontendReport, WholeReportIsWellFormed) {
  ScratchDir dir;
  m_report.SetReportFile(dir.File("Report.html"));
  m_report.WriteReportHead();
  m_report.WriteVolumeReport(m_data.Data);
  TestContext empty;  // a second, empty volume of a whole-computer run
  // Added to the same file after the first volume; the head and the footer are written once around
  // both.
  m_report.WriteVolumeReport(empty.Data);
  m_report.WriteReportFooter(L"https://example.org/?a=1&b=2");
  const std::vector<uint8_t> bytes = ReadWholeFile(dir.File("Report.html"));
  const std::string text(bytes.begin(), bytes.end());
  // A byte-order mark and CRLF line ends, as in the log.
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF<html>\r\n<head>\r\n<title>Korvane Report</title>\r\n", 0), 0u);
  EXPECT_NE(text.find("<a href=\"https://example.org/?a=1&amp;b=2\">"), std::string::npos);
  EXPECT_TRUE(text.ends_with("</h2></body></html>"));
  WriteFile(dir.File("check.py"), TagBalanceChecker);
  std::string output;
  // The checker exits with a message at the first tag closed out of order or left open, which
  // makes the result differ from 0; its output explains the failure.
  EXPECT_EQ(RunCommand("python3 " + ShellQuote(dir.File("check.py")) + " " +
                           ShellQuote(dir.File("Report.html")),
                       &output),
            0)
      << output;
  // An additional, stricter check as XML, made only where the tool is installed.
  if (RunCommand("command -v xmllint") == 0) {
    EXPECT_EQ(RunCommand("xmllint --noout " + ShellQuote(dir.File("Report.html")), &output), 0)
        << output;
  }
}

TEST_F(FrontendReport, EmptyReportPathWritesNothing) {
  ScratchDir dir;
  // An empty path turns the report off; the calls that follow have nowhere to write and must
  // simply return.
  m_report.SetReportFile("");
  m_report.WriteReportHead();
  m_report.WriteReport(L"x");
  EXPECT_TRUE(DefaultReportPath().ends_with("/Report.html"));
  m_report.SetReportFile(dir.File("no-such-folder/Report.html"));  // lost silently
  // There is no result to compare: the test passes if an unopenable file does not stop the caller.
  m_report.WriteReportHead();
}

}  // namespace
