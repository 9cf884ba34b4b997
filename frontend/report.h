// The HTML report of a run and the text summary of each finished volume in
// the log. The report is a sequence of appends to one UTF-8 file: the head
// before the engine runs, one section per finished volume, the footer after.
// Every tag a part opens it also closes, so the file is well formed.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/korvane_engine.h"
#include "frontend/log.h"

class LanguageTexts;

// Most items the largest-items list holds.
constexpr size_t LargestItemCount = 25;
// Most rows the lists of unmovable and of fragmented items show, in the
// report and in the log; a line "and N more" stands for the rest. A volume
// of 400,000 fragmented files would otherwise give a report of 80 MB.
constexpr size_t ListedItemLimit = 1000;

// The default report: Report.html in the program folder.
std::string DefaultReportPath();

// The file system the summary names for a volume whose kind the engine does
// not know (a folder of a mounted file system: "ext4", "xfs", ...); "" (the
// start value) names it Unknown. Set by the front end before the volume ends.
void SetReportFileSystemName(const std::wstring& Name);

// Text with &, <, > and " written as character references. Names also go
// through EscapeControls before, so that a control character is visible.
std::wstring HtmlEscape(const std::wstring& Text);

// The report's head, titled (no language text needed).
std::wstring BuildReportHead(const std::wstring& Title);

// The largest items of the tree by clusters, then bytes, then path ignoring
// case; items named $BadClus are left out.
std::vector<Item*> SelectLargestItems(EngineContext& Data);

// The report of one run, labelled in the front end's language; the text
// summary goes to the run's log. Owned by the front end that drives the run.
class RunReport {
 public:
  RunReport(const LanguageTexts& Texts, const RunLog& Log);

  // The file the report goes to; "" (the start value) disables the report.
  // Closes the file held for the last path.
  void SetReportFile(const std::string& Path, FileOrigin Origin = FileOrigin::Named);
  std::string ReportFile() const;
  // Opens the report file without emptying it and holds it for the run (the
  // first write opens it too). False when it cannot be opened; ReportFailure
  // then says why.
  bool OpenReportFile();
  // Empties the report file in place (see EmptyRegularFile).
  void ClearReportFile();
  // Lets the file go at the end of a run.
  void CloseReportFile();
  // The first failure to open or write the report since its path was set,
  // as "Cannot write the report <path>: <reason>"; "" when none.
  std::string ReportFailure() const;
  // Appends Text literally; a failure is kept (ReportFailure).
  void WriteReport(const std::wstring& Text) const;

  // The run's start time, shown in every volume's section; the local time
  // now unless a clock is set. The clock (local calendar time) is for tests.
  void MarkRunStart();
  void SetReportClock(std::function<std::tm()> Clock);
  // The file system the summary names for a volume whose kind the engine
  // does not know (a folder of a mounted file system: "ext4", "xfs", ...);
  // "" (the start value) names it Unknown.
  void SetReportFileSystemName(const std::wstring& Name);

  // The report's parts as text.
  std::wstring BuildSummaryHead() const;
  // Also takes the end time of the run (now) for its time cells.
  std::wstring BuildReportSummary(const EngineContext& Data) const;
  std::wstring BuildReportTables(EngineContext& Data) const;
  std::wstring BuildReportFooter(const std::wstring& HomePage) const;

  // The text summary of a volume: its figures and its item lists, a line each.
  std::vector<std::wstring> VolumeFigureLines(const EngineContext& Data) const;
  std::vector<std::wstring> VolumeItemLines(EngineContext& Data) const;

  // Writers of the parts: to the report file, or a log line each.
  void WriteReportHead() const;  // titled with the language's report header
  void WriteReportSummary(const EngineContext& Data) const;
  void LogVolumeFigures(const EngineContext& Data) const;
  void WriteReportTables(EngineContext& Data) const;
  void LogVolumeItems(EngineContext& Data) const;
  void WriteReportFooter(const std::wstring& HomePage) const;
  // A line that says the run was stopped, before the footer.
  void WriteReportStopped() const;

  // A finished volume: the summary head, the summary, the figures in the log,
  // the item tables and the item lists in the log, in this order.
  void WriteVolumeReport(EngineContext& Data) const;

 private:
  std::wstring Label(const wchar_t* Key) const;
  std::tm LocalNow() const;

  const LanguageTexts& m_texts;
  const RunLog& m_log;
  mutable std::mutex m_lock;
  mutable HeldOutputFile m_file{"report"};
  std::tm m_runStart{};
  bool m_runStartSet = false;  // until MarkRunStart, a volume's run starts at its end
  std::function<std::tm()> m_clock;
  std::wstring m_fileSystemName;
};
