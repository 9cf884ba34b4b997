/*
 * Builds the HTML report of a run and the matching log lines from the figures and the item tree in
 * an EngineContext. The page is appended in pieces, in the order head, then summary head, summary
 * and tables for a volume, then footer; elements opened by one piece are closed by a later one, so
 * the order matters. ListsOf walks the tree once and picks the items that both the tables and the
 * log lines show. Labels come from LanguageTexts and are escaped on their way into the page.
 * RunReport's lock guards the clock, the run start and the file system name.
 */
#include "frontend/report.h"

#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <mutex>
#include <utility>

#include "engine/engine_internal.h"
#include "engine/format.h"
#include "frontend/escape_text.h"
#include "frontend/language_texts.h"
#include "frontend/log.h"
#include "platform/linux/program_folder.h"

namespace {

constexpr double BytesPerGigabyte = 1073741824.0;
// The comparison is "more than", so with 20 failed directory moves directories are still listed,
// and from the 21st on they drop out of the unmovable and fragmented lists.
constexpr uint64_t DirectoryFailureLimit = 20;

// Label templates: each "%s" takes a label, inserted literally; every other
// character stands as it is.
constexpr const wchar_t* HeadTemplate =
    L"<html>\n"
    L"<head>\n"
    L"<title>%s</title>\n"
    L"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />"
    // Nothing in the page may run or reach out: no script, no outside request.
    L"<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
    L"style-src 'unsafe-inline'\" />"
    L"<style type=\"text/css\">body {BACKGROUND-COLOR: white;MARGIN-TOP: 0px;"
    L"FONT-FAMILY: Verdana, sans-serif;MARGIN-LEFT: 0px;FONT-SIZE: 100%}"
    L".infotable {BORDER-BOTTOM: white 0px solid;BORDER-LEFT: white 0px solid;"
    L"BACKGROUND-COLOR: #f0f0e0;BORDER-COLLAPSE: collapse;MARGIN-LEFT: 10px;"
    L"FONT-SIZE: 70%;BORDER-TOP: white 0px solid;BORDER-RIGHT: white 0px solid}"
    L".header {BORDER-BOTTOM: #ffffff 1px solid;BORDER-LEFT: #ffffff 1px solid;"
    L"BACKGROUND-COLOR: #cae3ff;COLOR: #000000;BORDER-TOP: #ffffff 1px solid;"
    L"FONT-WEIGHT: bold;BORDER-RIGHT: #ffffff 1px solid}"
    L".content {BORDER-BOTTOM: #ffffff 1px solid;BORDER-LEFT: #ffffff 1px solid;BACKGROUND-COLOR: "
    L"#ecf8ff;"
    L"PADDING-LEFT: 3px;BORDER-TOP: #ffffff 1px solid;BORDER-RIGHT: #ffffff 1px solid}"
    L"h1 {BACKGROUND-COLOR: #FFFFFF;margin: 20px 20px;COLOR: #000000;FONT-SIZE: 130%;"
    L"FONT-WEIGHT: bold;text-align: center;}h2 {MARGIN-TOP: 20px;PADDING-RIGHT: 20px;"
    L"MARGIN-BOTTOM: 3px;COLOR: #000000;MARGIN-LEFT: 10px;FONT-SIZE: 80%;"
    L"FONT-WEIGHT: bold;text-align: center;}.foot {BORDER-BOTTOM: #ffffff 1px solid;"
    L"BACKGROUND-COLOR: #ffffff;BORDER-TOP: #ffffff 1px solid}a:link {COLOR: #96c2f1;"
    L"TEXT-DECORATION: underline}a:visited {COLOR: #96c2f1}a:active {COLOR: #96c2f1}"
    L"a:hover {COLOR: #96c2f1;TEXT-DECORATION: underline}</style></head>"
    L"<body><h1>%s</h1>\n";

// Opens an outer table with one row and one cell, and inside it the summary table. Both are still
// open at the end: TableEnd closes the inner one after the summary cells, VolumeSectionEnd the
// outer one after the item lists. Bare percent signs, as in the widths, are why this goes through
// FillLabels and not FormatText.
constexpr const wchar_t* SummaryHeadTemplate =
    L"<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr>"
    L"<td><table class=\"infotable\" border=\"1\" cellspacing=\"0\" bordercolor=\"white\" "
    L"cellpadding=\"2\" width=\"98%\"><tbody><tr><td class=\"header\" colspan=\"4\">%s</td>"
    L"</tr><tr><td class=\"content\" width=\"15%\"><div align=\"center\">%s</div>"
    L"</td><td class=\"content\" width=\"33%\"><div align=\"center\">%s</div>"
    L"</td><td width=\"14%\" class=\"content\"><div align=\"center\">%s</div>"
    L"</td><td width=\"38%\" class=\"content\"><div align=\"center\">%s</div>"
    L"</td></tr>";

constexpr const wchar_t* TableHeadTemplate =
    L"<table class=\"infotable\" border=\"1\" cellspacing=\"0\" bordercolor=\"white\" "
    L"cellpadding=\"2\"  width=\"98%\"><tbody><tr><td class=\"header\" colspan=\"5\">%s</td>"
    L"</tr><tr><td class=\"content\" width=\"8%\" align=\"center\">%s</td>"
    L"<td class=\"content\" width=\"8%\" align=\"center\">%s</td>"
    L"<td class=\"content\" width=\"8%\" align=\"center\">%s</td><td class=\"content\" "
    L"width=\"72%\" align=\"left\">%s</td></tr>";

constexpr const wchar_t* TableEnd = L"</tbody></table><br />";
// Closes the cell, row and outer table that SummaryHeadTemplate opened.
constexpr const wchar_t* VolumeSectionEnd = L"</td></tr></table>";

// Row templates: formatted in one pass.
constexpr const wchar_t* CellOpensRow =
    L"<tr><td class=\"foot\" align=\"right\">%s: </td><td class=\"foot\" align=\"left\">";
constexpr const wchar_t* CellClosesRow =
    L"<td class=\"foot\" align=\"right\">%s: </td><td class=\"foot\" align=\"left\">";
// Ends inside the last cell. The item's path is appended after formatting, not passed through the
// format, and ItemRowEnd then closes the cell and the row.
constexpr const wchar_t* ItemRowStart =
    L"<tr><td class=\"foot\" align=\"center\">%9lu</td><td class=\"foot\" align=\"center\">"
    L"%11I64u</td><td class=\"foot\" align=\"center\">%9I64u</td>"
    L"<td class=\"foot\" align=\"left\">";
constexpr const wchar_t* ItemRowEnd = L"</td></tr>";

constexpr const wchar_t* DateTimeFormat = L"%02lu:%02lu:%02lu %04lu/%02lu/%02lu";

// Template with each "%s" replaced by the next label, HTML-escaped.
std::wstring FillLabels(const wchar_t* Template, const std::vector<std::wstring>& Labels) {
  // One pass over the template: an inserted label is not scanned again, so a "%s" inside a label
  // stays as text. A "%s" for which no label is left is also copied as it stands. Reading p[1] is
  // within bounds because p[0] is not the terminator.
  std::wstring out;
  size_t next = 0;
  for (const wchar_t* p = Template; *p != 0; p++) {
    if (p[0] == L'%' && p[1] == L's' && next < Labels.size()) {
      out += HtmlEscape(Labels[next++]);
      p++;
    } else {
      out += *p;
    }
  }
  return out;
}

// On NTFS the $Bad stream of $BadClus nominally spans the whole volume, so it would head the
// largest items and swamp the totals of the unmovable ones.
bool IsBadClusters(const Item* Target) {
  return Target->LongFilename != nullptr &&
         (EqualsIgnoringCase(Target->LongFilename, L"$BadClus") ||
          EqualsIgnoringCase(Target->LongFilename, L"$BadClus:$Bad:$DATA"));
}

bool SkippedDirectory(const EngineContext& Data, const Item* Target) {
  return Target->Directory == 1 &&
         Data.DirectoryMoveFailures > static_cast<int32_t>(DirectoryFailureLimit);
}

bool QualifiesUnmovable(const EngineContext& Data, const Item* Target) {
  return Target->Unmovable == 1 && Target->Exclude != 1 && !SkippedDirectory(Data, Target);
}

bool QualifiesFragmented(const EngineContext& Data, Item* Target) {
  return Target->Exclude != 1 && !SkippedDirectory(Data, Target) && FragmentCount(Target) > 1;
}

// Narrowed to 32 bits to fit the "%9lu" of the row formats; the totals stay 64 bits wide and use
// "%9I64u".
uint32_t Fragments(Item* Target) { return static_cast<uint32_t>(FragmentCount(Target)); }

// One list of the report: whether its head is shown, its first rows (at
// most Limit), how many more items it holds and the totals of all of them.
struct ItemList {
  explicit ItemList(size_t Limit) : Limit(Limit) {}
  // The totals take in the entries that get no row. With a Limit of 2 and three entries added,
  // Rows holds two, More is 1 and the totals cover all three.
  void Add(Item* Entry) {
    if (Rows.size() < Limit)
      Rows.push_back(Entry);
    else
      More++;
    TotalFragments += Fragments(Entry);
    TotalBytes += Entry->Bytes;
    TotalClusters += Entry->Clusters;
  }
  size_t Limit;
  bool HasHead = false;
  // Pointers into the volume's item tree, not owned: a list must not outlive the tree it was made
  // from.
  std::vector<Item*> Rows;
  uint64_t More = 0;
  uint64_t TotalFragments = 0, TotalBytes = 0, TotalClusters = 0;
};

// Where the item is named: its path with its control characters escaped, or
// the cluster it starts at.
std::wstring ItemPlace(Item* Target) {
  // ListsOf asks for the path of each listed item before the rows are shown, so the cluster form
  // is for an item that still has no LongPath.
  if (Target->LongPath != nullptr) return EscapeControls(Target->LongPath);
  return FormatText(L"[at cluster %I64u]", GetItemLcn(Target));
}

// The line that stands for the rows a list leaves out.
std::wstring MoreText(const LanguageTexts& texts, uint64_t More) {
  return FormatText(texts.GetLanguageString(L"REPORT_MORE_ITEMS").c_str(), More);
}

std::wstring HtmlItemTable(const LanguageTexts& texts, const wchar_t* TitleKey,
                           const ItemList& List) {
  if (!List.HasHead) return {};
  auto label = [&texts](const wchar_t* key) { return texts.GetLanguageString(key); };
  std::wstring out =
      FillLabels(TableHeadTemplate, {label(TitleKey), label(L"REPORT_19"), label(L"REPORT_20"),
                                     label(L"REPORT_21"), label(L"REPORT_22")});
  for (Item* i : List.Rows)
    out += FormatText(ItemRowStart, Fragments(i), i->Bytes, i->Clusters) +
           HtmlEscape(ItemPlace(i)) + ItemRowEnd;
  if (List.More != 0)
    out += L"<tr><td class=\"foot\" colspan=\"4\" align=\"left\">" +
           HtmlEscape(MoreText(texts, List.More)) + ItemRowEnd;
  return out + TableEnd;
}

// Compares lower-cased characters one by one. The terminator counts as the smallest character, so
// "ab" comes before "ABC", and two strings that end together are equal.
int CompareIgnoringCase(const wchar_t* A, const wchar_t* B) {
  for (;; A++, B++) {
    const wint_t a = std::towlower(*A);
    const wint_t b = std::towlower(*B);
    if (a != b) return a < b ? -1 : 1;
    if (a == 0) return 0;
  }
}

// An item's path for a comparison, built when first asked for and not kept
// in the item: a volume of many files of one size asks for many.
class ComparedPath {
 public:
  explicit ComparedPath(Item* Target) : m_target(Target) {}
  Item* Target() const { return m_target; }
  // Returns the item's own LongPath when it has one, else a copy built once and kept here. m_built
  // is set before the attempt, so a path that cannot be built is not tried again and gives null
  // each time. The pointer may refer to m_text, so use it at once: it does not survive a move or
  // the end of this object.
  const wchar_t* Get(EngineContext& Data) {
    if (m_target->LongPath != nullptr) return m_target->LongPath;
    if (!m_built) {
      m_built = true;
      if (wchar_t* path = GetLongPath(&Data, m_target)) {
        m_present = true;
        m_text = path;
        free(path);
      }
    }
    return m_present ? m_text.c_str() : nullptr;
  }

 private:
  Item* m_target;
  bool m_built = false;
  bool m_present = false;
  std::wstring m_text;
};

// Whether Candidate goes after Entry in the largest-items order.
bool BelongsAfter(EngineContext& Data, ComparedPath& Candidate, ComparedPath& Entry) {
  const Item* candidate = Candidate.Target();
  const Item* entry = Entry.Target();
  // More clusters come first, then more bytes, then the path in ascending order without regard to
  // case. The paths are asked for only after both numbers tie, because building them is the costly
  // part. When a path is missing or the paths compare equal the answer is false, which puts the
  // candidate before the entry already there.
  if (candidate->Clusters != entry->Clusters) return candidate->Clusters < entry->Clusters;
  if (candidate->Bytes != entry->Bytes) return candidate->Bytes < entry->Bytes;
  const wchar_t* candidatePath = Candidate.Get(Data);
  const wchar_t* entryPath = Entry.Get(Data);
  return candidatePath != nullptr && entryPath != nullptr &&
         CompareIgnoringCase(candidatePath, entryPath) > 0;
}

// The largest items of a volume in order, their paths built only where two
// of them tie on clusters and bytes.
class LargestItems {
 public:
  explicit LargestItems(EngineContext& Data) : m_data(Data) {
    // One place more than the list keeps, because Offer inserts before it drops the last entry;
    // the vector never has to grow.
    m_entries.reserve(LargestItemCount + 1);
  }
  // Puts Candidate into the list when it belongs there.
  void Offer(Item* Candidate) {
    if (IsBadClusters(Candidate)) return;
    ComparedPath candidate(Candidate);
    // The search runs from the smallest entry upwards. With entries of 50, 40 and 30 clusters and
    // a candidate of 45, position goes from 3 to 2 to 1 and stops there, since 45 belongs after
    // 50; the candidate is inserted between 50 and 40. Once the list is full, an item smaller than
    // its last entry is settled by a single comparison.
    size_t position = m_entries.size();  // insert before this index
    while (position > 0 && !BelongsAfter(m_data, candidate, m_entries[position - 1])) position--;
    // The list is full and the candidate belongs after its last entry.
    if (position >= LargestItemCount) return;
    m_entries.insert(m_entries.begin() + static_cast<ptrdiff_t>(position), std::move(candidate));
    if (m_entries.size() > LargestItemCount) m_entries.pop_back();
  }
  std::vector<Item*> Items() const {
    std::vector<Item*> items;
    for (const ComparedPath& entry : m_entries) items.push_back(entry.Target());
    return items;
  }

 private:
  EngineContext& m_data;
  std::vector<ComparedPath> m_entries;
};

// The three lists of a volume, found in one walk of its items.
struct VolumeLists {
  ItemList Unmovable{ListedItemLimit}, Fragmented{ListedItemLimit}, Largest{LargestItemCount};
};

VolumeLists ListsOf(EngineContext& Data) {
  VolumeLists lists;
  LargestItems largest(Data);
  for (Item* i = TreeSmallest(Data.ItemTree); i != nullptr; i = TreeNext(i)) {
    if (QualifiesUnmovable(Data, i)) {
      // The head is switched on before the bad-cluster test: a volume whose one unmovable item is
      // $BadClus shows the title and columns without a row.
      lists.Unmovable.HasHead = true;
      if (!IsBadClusters(i)) lists.Unmovable.Add(i);
    }
    if (QualifiesFragmented(Data, i)) lists.Fragmented.Add(i);
    largest.Offer(i);
  }
  // The rows are set directly and not through Add, so More and the totals of this list stay 0; the
  // log therefore prints no total line for it.
  lists.Largest.Rows = largest.Items();
  lists.Fragmented.HasHead = !lists.Fragmented.Rows.empty();
  lists.Largest.HasHead = !lists.Largest.Rows.empty();
  // The rows name their items by path: only these are filled.
  for (const ItemList* list : {&lists.Unmovable, &lists.Fragmented, &lists.Largest})
    for (Item* row : list->Rows) ItemLongPath(&Data, row);
  return lists;
}

}  // namespace

// Covers element text and attribute values in double quotes; a single quote passes unchanged, so
// do not put the result into a single-quoted attribute. Apply it once only, as a second pass would
// escape the ampersands of the first. Control characters are not handled here but by
// EscapeControls, which callers apply first.
std::wstring HtmlEscape(const std::wstring& Text) {
  std::wstring out;
  out.reserve(Text.size());
  for (wchar_t c : Text) {
    switch (c) {
      case L'&': out += L"&amp;"; break;
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      case L'"': out += L"&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string DefaultReportPath() {
  return (std::filesystem::path(ProgramFolder()) / "Report.html").string();
}

RunReport::RunReport(const LanguageTexts& Texts, const RunLog& Log) : m_texts(Texts), m_log(Log) {}

std::wstring RunReport::Label(const wchar_t* Key) const { return m_texts.GetLanguageString(Key); }

std::tm RunReport::LocalNow() const {
  {
    // The clock is called with m_lock held, so a clock function must not call back into a
    // RunReport method that takes this lock, or it would deadlock.
    std::lock_guard lock(m_lock);
    if (m_clock) return m_clock();
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

void RunReport::SetReportFile(const std::string& Path, FileOrigin Origin) {
  m_file.SetPath(Path, Origin);
}

std::string RunReport::ReportFile() const { return m_file.Path(); }

bool RunReport::OpenReportFile() { return m_file.Open(); }

void RunReport::ClearReportFile() { m_file.Empty(); }

void RunReport::CloseReportFile() { m_file.Close(); }

std::string RunReport::ReportFailure() const { return m_file.Failure(); }

// An exception costs this piece of the page but does not reach the run. A failed open or write is
// not thrown: m_file keeps it for ReportFailure.
void RunReport::WriteReport(const std::wstring& Text) const {
  try {
    if (!m_file.Path().empty()) m_file.Append(Text);
  } catch (...) {
  }
}

void RunReport::MarkRunStart() {
  // Read before the lock is taken, since LocalNow takes the same non-recursive mutex.
  const std::tm now = LocalNow();
  std::lock_guard lock(m_lock);
  m_runStart = now;
  m_runStartSet = true;
}

void RunReport::SetReportFileSystemName(const std::wstring& Name) {
  std::lock_guard lock(m_lock);
  m_fileSystemName = Name;
}

void RunReport::SetReportClock(std::function<std::tm()> Clock) {
  std::lock_guard lock(m_lock);
  m_clock = std::move(Clock);
}

std::wstring BuildReportHead(const std::wstring& Title) {
  return FillLabels(HeadTemplate, {Title, Title});
}

std::wstring RunReport::BuildSummaryHead() const {
  // Two label/value pairs stand side by side in each row, so the two column titles are given
  // twice.
  return FillLabels(SummaryHeadTemplate,
                    {Label(L"REPORT_1"), Label(L"REPORT_2"), Label(L"REPORT_3"), Label(L"REPORT_2"),
                     Label(L"REPORT_3")});
}

namespace {

// Whole must not be 0; callers check that first and choose a text without a percentage instead.
// Converting before multiplying keeps 100 times a large count from overflowing. 25 of 200 gives
// 12.5.
double Percent(uint64_t Part, uint64_t Whole) {
  return 100.0 * static_cast<double>(Part) / static_cast<double>(Whole);
}

// Counts in units of 2 to the power of 30 bytes, so 5368709120 bytes give 5.0.
double Gigabytes(uint64_t Bytes) { return static_cast<double>(Bytes) / BytesPerGigabyte; }

// The file system's name; Other (HTML-escaped) for one the engine does not
// know, or "Unknown" when that is empty too.
std::wstring FileSystemName(int32_t Kind, const std::wstring& Other) {
  // The result goes into the page as it is. The fixed names contain nothing to escape; the name
  // handed in from outside is escaped here.
  switch (Kind) {
    case 1: return L"NTFS";
    case 12: return L"FAT12";
    case 16: return L"FAT16";
    case 32: return L"FAT32";
    default: return Other.empty() ? L"Unknown" : HtmlEscape(EscapeControls(Other));
  }
}

std::wstring DateTimeText(const std::tm& Time) {
  // A tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 2 is shown as 2024/03.
  return FormatText(DateTimeFormat, static_cast<uint32_t>(Time.tm_hour),
                    static_cast<uint32_t>(Time.tm_min), static_cast<uint32_t>(Time.tm_sec),
                    static_cast<uint32_t>(Time.tm_year + 1900),
                    static_cast<uint32_t>(Time.tm_mon + 1), static_cast<uint32_t>(Time.tm_mday));
}

std::wstring ElapsedText(std::tm Start, std::tm End) {
  // Start and End are copies because mktime rewrites its argument. With -1 it works out for each
  // time whether daylight saving applies, so a run across the change still gets its real length.
  Start.tm_isdst = End.tm_isdst = -1;  // the system decides daylight saving
  int64_t seconds = static_cast<int64_t>(std::difftime(std::mktime(&End), std::mktime(&Start)));
  // A clock set back during the run would give a negative time; it is shown as zero.
  if (seconds < 0) seconds = 0;
  // 3725 seconds give 01:02:05. Hours do not roll over into days: 90000 seconds give 25:00:00.
  return FormatText(L"%02d:%02d:%02d", static_cast<int32_t>(seconds / 3600),
                    static_cast<int32_t>(seconds % 3600 / 60), static_cast<int32_t>(seconds % 60));
}

// The fourteen label/value cells, two per row.
struct SummaryCell {
  const wchar_t* LabelKey;
  // Goes into the page unescaped, so text from outside, such as the mount point, must be escaped
  // when the cell is made.
  std::wstring Value;  // HTML already
};

std::vector<SummaryCell> SummaryCells(const EngineContext& d, const std::wstring& fileSystem,
                                      const std::tm& Start, const std::tm& End) {
  // Held in 64 bits, so the cluster counts below are turned into bytes by 64-bit products.
  const uint64_t bpc = d.BytesPerCluster;
  const uint64_t items = d.FileCount + d.DirectoryCount;
  // EscapeControls is given an empty text in place of a null mount point.
  const wchar_t* mountPoint = d.MountPoint != nullptr ? d.MountPoint : L"";
  // The order here is the order on the page, left to right and then down. Keep the number of cells
  // even, or the last row stays open. A figure with a percentage has a second form without it for
  // when the number it is divided by is 0, as on a volume with no items.
  std::vector<SummaryCell> cells = {
      {L"REPORT_4", HtmlEscape(EscapeControls(mountPoint))},
      {L"REPORT_5", FileSystemName(d.FileSystemKind, fileSystem)},
      {L"REPORT_6", FormatText(L"%I64d bytes (%.04f GB)", d.TotalClusters * bpc,
                               Gigabytes(d.TotalClusters * bpc))},
      {L"REPORT_7", FormatText(L"%I64d", d.TotalClusters)},
      {L"REPORT_8", FormatText(L"%I64d", bpc)},
      {L"REPORT_9",
       d.TotalClusters != 0
           ? FormatText(L"%I64d bytes, %I64d clusters, %.04f%% of disk", d.FreeClusters * bpc,
                        d.FreeClusters, Percent(d.FreeClusters, d.TotalClusters))
           : FormatText(L"%I64d bytes, %I64d clusters", d.FreeClusters * bpc, d.FreeClusters)},
      {L"REPORT_10", FormatText(L"%I64d", d.FileCount)},
      {L"REPORT_11", FormatText(L"%I64d", d.DirectoryCount)},
      {L"REPORT_12",
       FormatText(L"%I64d bytes (%.04f GB), %I64d clusters", d.TotalItemClusters * bpc,
                  Gigabytes(d.TotalItemClusters * bpc), d.TotalItemClusters)},
      {L"REPORT_13", items != 0 ? FormatText(L"%I64d (%.04f%% of all items)", d.FragmentedItemCount,
                                             Percent(d.FragmentedItemCount, items))
                                : FormatText(L"%I64d", d.FragmentedItemCount)},
      {L"REPORT_14",
       d.TotalItemClusters != 0 && d.TotalClusters != 0
           ? FormatText(L"%I64d bytes, %I64d clusters, %.04f%% of all items, %.04f%% of disk",
                        d.FragmentedClusters * bpc, d.FragmentedClusters,
                        Percent(d.FragmentedClusters, d.TotalItemClusters),
                        Percent(d.FragmentedClusters, d.TotalClusters))
           : FormatText(L"%I64d bytes, %I64d clusters", d.FragmentedClusters * bpc,
                        d.FragmentedClusters)},
      {L"REPORT_15", DateTimeText(Start)},
      {L"REPORT_16", DateTimeText(End)},
      {L"REPORT_17", ElapsedText(Start, End)},
  };
  return cells;
}

}  // namespace

std::wstring RunReport::BuildReportSummary(const EngineContext& Data) const {
  const std::tm end = LocalNow();
  // When MarkRunStart was not called, start and end are the same moment and the elapsed time is
  // 00:00:00.
  std::tm start = end;
  std::wstring fileSystem;
  {
    // Only the copying is done under the lock; the lookups and formatting below work on the
    // copies.
    std::lock_guard lock(m_lock);
    if (m_runStartSet) start = m_runStart;
    fileSystem = m_fileSystemName;
  }
  std::wstring out;
  bool opensRow = true;
  for (const SummaryCell& cell : SummaryCells(Data, fileSystem, start, end)) {
    const std::wstring label = HtmlEscape(Label(cell.LabelKey));
    // The value is appended after formatting because it can contain percent signs, such as
    // "12.5000% of disk", that must not be taken for placeholders.
    out += FormatText(opensRow ? CellOpensRow : CellClosesRow, label) + cell.Value;
    out += opensRow ? L"</td>" : L"</td></tr>";
    opensRow = !opensRow;
  }
  return out + TableEnd;
}

namespace {

std::wstring TablesHtml(const LanguageTexts& texts, const VolumeLists& lists) {
  // A list without a head adds nothing, but the section end is written in any case: it closes the
  // table that the summary head opened, even when all three lists are empty.
  return HtmlItemTable(texts, L"REPORT_18", lists.Unmovable) +
         HtmlItemTable(texts, L"REPORT_23", lists.Fragmented) +
         HtmlItemTable(texts, L"REPORT_24", lists.Largest) + VolumeSectionEnd;
}

}  // namespace

std::wstring RunReport::BuildReportTables(EngineContext& Data) const {
  // Walks the whole item tree, as VolumeItemLines does again on its own; WriteVolumeReport makes
  // one walk serve both.
  return TablesHtml(m_texts, ListsOf(Data));
}

std::wstring RunReport::BuildReportFooter(const std::wstring& HomePage) const {
  const std::wstring link =
      L"<a href=\"" + HtmlEscape(HomePage) + L"\">" + HtmlEscape(L"Korvane") + L"</a>";
  // The notice is escaped before the link is put in, so the link's own markup survives. Escaping
  // leaves the "%s" placeholder untouched.
  const std::wstring notice = HtmlEscape(Label(L"REPORT_FOOTER"));
  // Also closes the page, so nothing may be appended for this run after the footer.
  return L"<br /><h2>" + FormatText(notice.c_str(), link) + L"</h2></body></html>";
}

std::vector<Item*> SelectLargestItems(EngineContext& Data) {
  // The same choice as the largest list of ListsOf, but without filling in the paths of the chosen
  // items.
  LargestItems largest(Data);
  for (Item* i = TreeSmallest(Data.ItemTree); i != nullptr; i = TreeNext(i)) largest.Offer(i);
  return largest.Items();
}

namespace {

// A log line from the language text of Key filled with the values.
template <class... A>
std::wstring Text(const LanguageTexts& texts, const wchar_t* Key, const A&... Values) {
  return FormatText(texts.GetLanguageString(Key).c_str(), Values...);
}

void GapLines(const LanguageTexts& texts, const EngineContext& d,
              std::vector<std::wstring>& lines) {
  auto Line = [&texts](const wchar_t* key, const auto&... values) {
    return Text(texts, key, values...);
  };
  const uint64_t bpc = d.BytesPerCluster;
  // The big gaps are what the small ones leave over: of 10 gaps with 7 small, 3 are big, shown as
  // 70% and 30%. These are unsigned subtractions, so the small figures must not exceed the whole
  // ones.
  const uint64_t bigGaps = d.GapCount - d.SmallGapCount;
  const uint64_t bigClusters = d.FreeClusters - d.SmallGapClusters;
  lines.push_back(Line(L"LOG_GAPS", d.GapCount));
  // Gap counts are set against the number of gaps, gap sizes against the free clusters. Each of
  // the two can be 0, so each is tested by itself, and the "_SHORT" text leaves the percentage
  // out.
  if (d.GapCount != 0) {
    lines.push_back(Line(L"LOG_SMALL_GAPS", d.SmallGapCount, Percent(d.SmallGapCount, d.GapCount)));
  } else {
    lines.push_back(Line(L"LOG_SMALL_GAPS_SHORT", d.SmallGapCount));
  }
  lines.push_back(
      d.FreeClusters != 0
          ? Line(L"LOG_SMALL_GAP_SIZE", d.SmallGapClusters * bpc, d.SmallGapClusters,
                 Percent(d.SmallGapClusters, d.FreeClusters))
          : Line(L"LOG_SMALL_GAP_SIZE_SHORT", d.SmallGapClusters * bpc, d.SmallGapClusters));
  lines.push_back(d.GapCount != 0 ? Line(L"LOG_BIG_GAPS", bigGaps, Percent(bigGaps, d.GapCount))
                                  : Line(L"LOG_BIG_GAPS_SHORT", bigGaps));
  lines.push_back(d.FreeClusters != 0
                      ? Line(L"LOG_BIG_GAP_SIZE", bigClusters * bpc, bigClusters,
                             Percent(bigClusters, d.FreeClusters))
                      : Line(L"LOG_BIG_GAP_SIZE_SHORT", bigClusters * bpc, bigClusters));
  // Without gaps there is no average, and the line is left out instead of shortened.
  if (d.GapCount != 0)
    lines.push_back(Line(L"LOG_AVERAGE_GAP",
                         static_cast<double>(d.FreeClusters) / static_cast<double>(d.GapCount)));
  lines.push_back(d.FreeClusters != 0
                      ? Line(L"LOG_BIGGEST_GAP", d.BiggestGap * bpc, d.BiggestGap,
                             Percent(d.BiggestGap, d.FreeClusters))
                      : Line(L"LOG_BIGGEST_GAP_SHORT", d.BiggestGap * bpc, d.BiggestGap));
}

void ItemLines(const LanguageTexts& texts, const wchar_t* TitleKey, const ItemList& List,
               bool WithTotal, std::vector<std::wstring>& lines) {
  if (!List.HasHead) return;
  lines.push_back(texts.GetLanguageString(TitleKey));
  lines.push_back(texts.GetLanguageString(L"LOG_COLUMNS"));
  // The widths 9, 11 and 9 match the dashes and the total line below; change them together. The
  // path is appended after formatting, so a percent sign in a file name stays as it is.
  for (Item* i : List.Rows)
    lines.push_back(FormatText(L"  %9lu %11I64u %9I64u ", Fragments(i), i->Bytes, i->Clusters) +
                    ItemPlace(i));
  if (List.More != 0) lines.push_back(L"  " + MoreText(texts, List.More));
  if (!WithTotal) return;
  lines.push_back(L"  --------- ----------- --------- -----");
  // These totals include the items counted in More, so they can be larger than the sum of the rows
  // shown.
  lines.push_back(FormatText(L"  %9I64u %11I64u %9I64u ", List.TotalFragments, List.TotalBytes,
                             List.TotalClusters) +
                  texts.GetLanguageString(L"LOG_TOTAL"));
}

}  // namespace

std::vector<std::wstring> RunReport::VolumeFigureLines(const EngineContext& d) const {
  auto Line = [this](const wchar_t* key, const auto&... values) {
    return Text(m_texts, key, values...);
  };
  const uint64_t bpc = d.BytesPerCluster;
  // Files and directories together are the whole for the share of fragmented items.
  const uint64_t items = d.FileCount + d.DirectoryCount;
  std::vector<std::wstring> lines;
  lines.push_back(Line(L"LOG_TOTAL_SPACE", d.TotalClusters * bpc, Gigabytes(d.TotalClusters * bpc),
                       d.TotalClusters));
  lines.push_back(Line(L"LOG_BYTES_PER_CLUSTER", bpc));
  lines.push_back(Line(L"LOG_FILES", d.FileCount));
  lines.push_back(Line(L"LOG_DIRECTORIES", d.DirectoryCount));
  lines.push_back(Line(L"LOG_ANALYZED", d.TotalItemClusters * bpc,
                       Gigabytes(d.TotalItemClusters * bpc), d.TotalItemClusters));
  lines.push_back(items != 0 ? Line(L"LOG_FRAGMENTED", d.FragmentedItemCount,
                                    Percent(d.FragmentedItemCount, items))
                             : Line(L"LOG_FRAGMENTED_SHORT", d.FragmentedItemCount));
  lines.push_back(
      d.TotalItemClusters != 0 && d.TotalClusters != 0
          ? Line(L"LOG_FRAGMENTED_SIZE", d.FragmentedClusters * bpc, d.FragmentedClusters,
                 Percent(d.FragmentedClusters, d.TotalItemClusters),
                 Percent(d.FragmentedClusters, d.TotalClusters))
          : Line(L"LOG_FRAGMENTED_SIZE_SHORT", d.FragmentedClusters * bpc, d.FragmentedClusters));
  lines.push_back(d.TotalClusters != 0
                      ? Line(L"LOG_FREE", d.FreeClusters * bpc, d.FreeClusters,
                             Percent(d.FreeClusters, d.TotalClusters))
                      : Line(L"LOG_FREE_SHORT", d.FreeClusters * bpc, d.FreeClusters));
  GapLines(m_texts, d, lines);
  // The distance is a number of clusters, shown also as a share of the volume: an average of 250
  // on a volume of 10000 clusters is 2.5 percent.
  lines.push_back(d.TotalClusters != 0
                      ? Line(L"LOG_DISTANCE", d.AverageDistance,
                             d.AverageDistance * 100.0 / static_cast<double>(d.TotalClusters))
                      : Line(L"LOG_DISTANCE_SHORT", d.AverageDistance));
  return lines;
}

namespace {

std::vector<std::wstring> ListLines(const LanguageTexts& texts, const VolumeLists& lists) {
  std::vector<std::wstring> lines;
  ItemLines(texts, L"LOG_UNMOVABLE", lists.Unmovable, true, lines);
  ItemLines(texts, L"LOG_FRAGMENTED_ITEMS", lists.Fragmented, true, lines);
  // No total here, since ListsOf adds up none for the largest items.
  ItemLines(texts, L"LOG_LARGEST", lists.Largest, false, lines);
  return lines;
}

}  // namespace

std::vector<std::wstring> RunReport::VolumeItemLines(EngineContext& Data) const {
  return ListLines(m_texts, ListsOf(Data));
}

void RunReport::WriteReportHead() const { WriteReport(BuildReportHead(Label(L"REPORT_HEADER"))); }

void RunReport::WriteReportSummary(const EngineContext& Data) const {
  WriteReport(BuildReportSummary(Data));
}

void RunReport::LogVolumeFigures(const EngineContext& Data) const {
  // The lines are finished text and may contain percent signs, so they go through WriteLogText,
  // which does not read them as a format.
  for (const std::wstring& line : VolumeFigureLines(Data)) m_log.WriteLogText(line);
}

void RunReport::WriteReportTables(EngineContext& Data) const {
  WriteReport(BuildReportTables(Data));
}

void RunReport::LogVolumeItems(EngineContext& Data) const {
  for (const std::wstring& line : VolumeItemLines(Data)) m_log.WriteLogText(line);
}

void RunReport::WriteReportStopped() const {
  // Leaves the page open; the footer still has to follow to close it.
  WriteReport(L"<br /><h2>" + HtmlEscape(Label(L"REPORT_STOPPED")) + L"</h2>");
}

void RunReport::WriteReportFooter(const std::wstring& HomePage) const {
  WriteReport(BuildReportFooter(HomePage));
}

void RunReport::WriteVolumeReport(EngineContext& Data) const {
  try {
    // The summary must follow this head directly, because it fills the table opened here, and the
    // tables must come after it to close the section.
    WriteReport(BuildSummaryHead());
    WriteReportSummary(Data);
    LogVolumeFigures(Data);
    // One walk feeds both the page and the log, so the two show the same items. The list rows
    // point into Data's tree, which must stay unchanged until the last line is written.
    const VolumeLists lists = ListsOf(Data);
    WriteReport(TablesHtml(m_texts, lists));
    for (const std::wstring& line : ListLines(m_texts, lists)) m_log.WriteLogText(line);
  } catch (...) {
  }
}
