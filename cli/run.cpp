#include "cli/run.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "cli/terminal.h"
#include "engine/format.h"
#include "frontend/callbacks.h"
#include "frontend/escape_text.h"
#include "frontend/language_texts.h"
#include "frontend/run_names.h"
#include "platform/linux/drive_table.h"

namespace {

// Set by Ctrl-C, SIGTERM (what timeout, systemd and a logout send) and
// SIGHUP; the run's callbacks turn it into a stop request. The one piece of
// state a signal handler can reach.
std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) { g_interrupted = true; }

// The signals that stop a run as Ctrl-C does: the move under way completes,
// the stop is told, the log and the report are finished.
constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The address the report's footer links to.
const wchar_t* const HomePage = L"https://korvane.example/";

// One run: the front end's state for the engine's callbacks, and what the
// command line shows and keeps. The user pointer of every callback.
struct Session {
  Session(const LanguageTexts& texts, const RunRequest& request, RunResult& result)
      : Frontend(texts), Request(request), Result(result) {}
  FrontendState Frontend;
  const RunRequest& Request;
  RunResult& Result;
  bool Terminal = isatty(STDERR_FILENO) == 1;
  bool Escapes = MayColour(STDERR_FILENO);  // a terminal that may get escape sequences
  int32_t RunState = RunStateRunning;
  RunPhase Phase = RunPhase::None;
  int32_t Zone = -1;
  int LastPercent = -1;  // the figures the bar shows
  int LastOverall = -1;
  uint64_t LastSecond = 0;
};

Session& SessionOf(void* user) { return *static_cast<Session*>(user); }

// A Ctrl-C since the last callback becomes the run's stop request.
void PassOnInterrupt(Session& session) {
  if (g_interrupted) StopVoldex(&session.RunState, -1);
}

// Whether the run was asked to stop (it then ends its volume early).
bool StopRequested(const Session& session) {
  return std::atomic_ref<const int32_t>(session.RunState).load() != RunStateRunning;
}

void ShowPhase(const Session& session, RunPhase phase, int32_t zone) {
  if (session.Request.Quiet) return;
  if (session.Terminal) std::fputs(ClearLine(session.Escapes), stderr);
  if (phase == RunPhase::Finished && StopRequested(session))
    std::fputs("Stopped", stderr);
  else if (zone >= 0)
    std::fprintf(stderr, "%s, zone %d", RunPhaseName(phase), zone + 1);
  else
    std::fputs(RunPhaseName(phase), stderr);
  std::fputs(session.Terminal ? "" : "\n", stderr);
  std::fflush(stderr);
}

// The whole run's bar on a terminal: the phase, the bar and percentage of
// the whole run, the phase's percentage, the time spent and the time left
// once it can be told. Drawn again only when one of its figures changed.
void ShowBar(Session& session) {
  const RunProgress progress = session.Frontend.ReadRunProgress();
  const uint64_t now = session.Frontend.Now();
  const int phasePercent = static_cast<int>(progress.PhaseFraction() * 100.0);
  const int overall = static_cast<int>(progress.Overall() * 100.0);
  const uint64_t seconds = progress.ElapsedMs(now) / 1000;
  if (phasePercent == session.LastPercent && overall == session.LastOverall &&
      seconds == session.LastSecond)
    return;
  session.LastPercent = phasePercent;
  session.LastOverall = overall;
  session.LastSecond = seconds;
  constexpr int BarWidth = 30;
  std::string bar(static_cast<size_t>(overall * BarWidth / 100), '#');
  bar.resize(BarWidth, '-');
  std::string phase = RunPhaseName(session.Phase);
  if (session.Zone >= 0) phase += ", zone " + std::to_string(session.Zone + 1);
  std::string times = WideToUtf8(DurationText(progress.ElapsedMs(now))) + " elapsed";
  uint64_t left = 0;
  if (progress.LeftMs(now, left)) times += ", " + WideToUtf8(DurationText(left)) + " left";
  std::fprintf(stderr, "%s%-20s [%s] %3d%%  (phase %d%%)  %s", ClearLine(session.Escapes),
               phase.c_str(), bar.c_str(), overall, phasePercent, times.c_str());
  std::fflush(stderr);
}

// Draws the volume's map afresh from the volume as the run leaves it: its
// bitmap, the MFT's reserved zone and every item. A cell then shows what
// lies in it now, not what was last painted there during the moves.
void RepaintMap(Session& session, EngineContext* data) {
  const int index = session.Frontend.nCurVolume;
  if (index < 0) return;
  session.Frontend.DiskMaps.Reset(index);
  ShowDiskmap(data);
  // The engine's repaint ends its walk over the items at a stop request.
  if (StopRequested(session))
    for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item))
      ColorizeItem(data, item, 0, 0, 0);
}

// The path of an item the engine has not filled is built for the figures
// alone: the figures keep their own copy of every path.
std::wstring PathOf(EngineContext* data, Item* item) {
  if (item->LongPath != nullptr) return item->LongPath;
  wchar_t* path = GetLongPath(data, item);
  std::wstring text = path != nullptr ? path : L"";
  free(path);
  return text;
}

ItemFigures FiguresOf(EngineContext* data, Item* item) {
  ItemFigures figures;
  figures.Path = PathOf(data, item);
  figures.Bytes = item->Bytes;
  figures.Clusters = item->Clusters;
  figures.FragmentCount = FragmentCount(item);
  figures.Directory = item->Directory == 1;
  figures.Unmovable = item->Unmovable == 1;
  figures.Exclude = item->Exclude == 1;
  figures.SpaceHog = item->SpaceHog == 1;
  auto& runs = figures.Runs;
  ForEachRealExtent(item, [&runs](const RealExtent& extent) {
    if (!runs.empty() && runs.back().first + runs.back().second == extent.Lcn)
      runs.back().second += extent.Length;
    else
      runs.push_back({extent.Lcn, extent.Length});
    return true;
  });
  return figures;
}

void KeepVolume(Session& session, EngineContext* data) {
  VolumeFigures v;
  v.MountPoint = data->MountPoint != nullptr ? data->MountPoint : L"";
  v.FileSystemKind = data->FileSystemKind;
  v.TotalClusters = data->TotalClusters;
  v.BytesPerCluster = data->BytesPerCluster;
  v.FreeClusters = data->FreeClusters;
  v.GapCount = data->GapCount;
  v.BiggestGap = data->BiggestGap;
  v.SmallGapCount = data->SmallGapCount;
  v.SmallGapClusters = data->SmallGapClusters;
  v.DirectoryCount = data->DirectoryCount;
  v.FileCount = data->FileCount;
  v.FragmentedItemCount = data->FragmentedItemCount;
  v.TotalBytes = data->TotalBytes;
  v.FragmentedBytes = data->FragmentedBytes;
  v.TotalItemClusters = data->TotalItemClusters;
  v.FragmentedClusters = data->FragmentedClusters;
  v.AverageDistance = data->AverageDistance;
  v.RecentlyWrittenItems = data->RecentlyWrittenItems;
  v.UnmovableItems = data->UnmovableItems;
  v.ExcludedItems = data->ExcludedItems;
  if (session.Request.KeepItems)
    for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item))
      v.Items.push_back(FiguresOf(data, item));
  session.Result.Volumes.push_back(std::move(v));
}

void ShowStatus(void* user, EngineContext* data) {
  Session& session = SessionOf(user);
  PassOnInterrupt(session);
  // The map as the analysis left it, before any move changes it.
  if (session.Phase == RunPhase::Analyze && PhaseOf(*data) != RunPhase::Analyze) {
    int index = session.Frontend.nCurVolume;
    if (index >= 0) session.Result.MapAfterAnalysis = session.Frontend.DiskMaps.Snapshot(index);
  }
  ShowStatusProc(&session.Frontend, data);
  try {
    session.Phase = PhaseOf(*data);
    session.Zone = data->Zone;
    session.LastPercent = session.LastOverall = -1;
    ShowPhase(session, session.Phase, data->Zone);
    if (session.Phase == RunPhase::Finished) {
      KeepVolume(session, data);
      if (session.Request.RepaintAtEnd) RepaintMap(session, data);
    }
  } catch (...) {
  }
}

void ReportMove(void* user, Item* moved, uint64_t clusters, uint64_t fromLcn, uint64_t toLcn,
                uint64_t fromVcn) {
  Session& session = SessionOf(user);
  PassOnInterrupt(session);
  ReportMoveProc(&session.Frontend, moved, clusters, fromLcn, toLcn, fromVcn);
}

void ReportAnalyze(void* user, EngineContext* data, Item* found) {
  Session& session = SessionOf(user);
  PassOnInterrupt(session);
  ReportAnalyzeProc(&session.Frontend, data, found);
}

void PaintClusters(void* user, EngineContext* data, uint64_t first, uint64_t end, int32_t colour) {
  Session& session = SessionOf(user);
  PassOnInterrupt(session);
  PaintClustersProc(&session.Frontend, data, first, end, colour);
  if (!session.Terminal || session.Request.Quiet || data->WorkTotal == 0) return;
  try {
    ShowBar(session);
  } catch (...) {
  }
}

void ReportMessage(void* user, int32_t level, Item* about, const wchar_t* format,
                   const FormatArg* args, int32_t count) {
  Session& session = SessionOf(user);
  PassOnInterrupt(session);
  ReportMessageProc(&session.Frontend, level, about, format, args, count);
  if (level > session.Request.Verbose) return;
  try {
    std::wstring text = FormatEscapingNames(format, args, static_cast<size_t>(count));
    if (session.Terminal) std::fputs(ClearLine(session.Escapes), stderr);
    std::fprintf(stderr, "%s\n", WideToUtf8(text).c_str());
  } catch (...) {
  }
}

EngineCallbacks CallbacksOf(Session& session) {
  EngineCallbacks callbacks{};
  callbacks.ShowStatus = ShowStatus;
  callbacks.ReportMove = ReportMove;
  callbacks.ReportAnalyze = ReportAnalyze;
  callbacks.ReportMessage = ReportMessage;
  callbacks.PaintClusters = PaintClusters;
  callbacks.ShowStatusUser = callbacks.ReportMoveUser = callbacks.ReportAnalyzeUser = &session;
  callbacks.ReportMessageUser = callbacks.PaintClustersUser = &session;
  return callbacks;
}

std::vector<std::wstring> Widen(const std::vector<std::string>& texts) {
  std::vector<std::wstring> wide;
  for (const std::string& text : texts) wide.push_back(Utf8ToWide(text));
  return wide;
}

// The log and the report of a run start afresh; the volume gets its map.
// Each is opened, emptied and given its first lines before any move, and a
// file that cannot be opened or written (a missing folder, a folder,
// /dev/full) stops the run here: false, with the reason in the result. The
// report is only opened while the log is tried, so that an unwritable log
// leaves the last report as it was.
bool StartOutputs(FrontendState& frontend, const RunRequest& request, RunResult& result) {
  const FileOrigin logOrigin =
      request.LogPath.empty() ? FileOrigin::ProgramFolder : FileOrigin::Named;
  const FileOrigin reportOrigin =
      request.ReportPath.empty() ? FileOrigin::ProgramFolder : FileOrigin::Named;
  result.LogPath = request.LogPath.empty() ? DefaultLogPath() : request.LogPath;
  result.ReportPath = request.ReportPath.empty() ? DefaultReportPath() : request.ReportPath;
  frontend.Log.SetLogFile(result.LogPath, logOrigin);
  frontend.Report.SetReportFile(result.ReportPath, reportOrigin);
  if (frontend.Log.OpenLogFile()) {
    frontend.Log.ClearLogFile();
    frontend.Log.WriteLogText(L"Korvane: " + EscapeControls(request.Path) +
                              FormatText(L", mode %d", static_cast<int32_t>(request.Mode)));
  }
  if (!frontend.Log.LogFailure().empty()) {
    result.OutputFailures.push_back(frontend.Log.LogFailure());
  } else if (frontend.Report.OpenReportFile()) {
    frontend.Report.ClearReportFile();
    frontend.Report.MarkRunStart();
    frontend.Report.SetReportFileSystemName(request.FileSystemName);
    frontend.Report.WriteReportHead();
  }
  if (!frontend.Report.ReportFailure().empty()) {
    result.OutputFailures.push_back(frontend.Report.ReportFailure());
    frontend.Log.WriteLogText(Utf8ToWide(EscapeControlsUtf8(frontend.Report.ReportFailure())));
  }
  if (!result.OutputFailures.empty()) {
    result.OutputsFailed = true;
    return false;
  }
  frontend.ResetSharedStatus();
  frontend.StartRunProgress(request.Mode, 1);
  frontend.DiskMaps.Clear();
  frontend.nCurVolume = frontend.DiskMaps.Add(request.VolumeName);
  frontend.DiskMaps.SizeAll();
  return true;
}

// What the run leaves to tell after its last volume: that it was stopped,
// that another Korvane was writing the volume, the backend's remarks.
void TellAfterRun(FrontendState& frontend, const RunResult& result) {
  const LanguageTexts& texts = frontend.Texts();
  if (result.Interrupted) {
    frontend.Log.WriteLogText(texts.GetLanguageString(L"LOG_STOPPED"));
    frontend.Report.WriteReportStopped();
  }
  if (result.Status.InMotion) frontend.Log.WriteLogText(texts.GetLanguageString(L"LOG_IN_MOTION"));
  for (const std::string& remark : result.Status.Remarks)
    frontend.Log.WriteLogText(Utf8ToWide(EscapeControlsUtf8(remark)));
}

}  // namespace

RunResult RunEngine(LinuxPlatform& System, const LanguageTexts& Texts, const RunRequest& Request) {
  RunResult result;
  Session session(Texts, Request, result);
  g_interrupted = false;
  struct sigaction action {};
  struct sigaction previous[std::size(StopSignals)] {};
  action.sa_handler = OnInterrupt;
  for (size_t i = 0; i < std::size(StopSignals); i++)
    sigaction(StopSignals[i], &action, &previous[i]);
  if (!StartOutputs(session.Frontend, Request, result)) {
    for (size_t i = 0; i < std::size(StopSignals); i++)
      sigaction(StopSignals[i], &previous[i], nullptr);
    return result;
  }
  RunContext context;
  context.System = &System;
  context.Callbacks = CallbacksOf(session);
  RunSettings settings;
  settings.Path = Request.Path;
  settings.Mode = Request.Mode;
  settings.Speed = Request.Speed;
  settings.FreeSpace = Request.FreeSpace;
  settings.Excludes = Widen(Request.Excludes);
  settings.SpaceHogs = Widen(Request.SpaceHogs);
  settings.Running = &session.RunState;
  result.Outcomes = RunVoldex(context, settings);
  for (size_t i = 0; i < std::size(StopSignals); i++)
    sigaction(StopSignals[i], &previous[i], nullptr);
  result.Interrupted = g_interrupted;
  if (!Request.VolumeName.empty()) result.Status = System.VolumeStatusOf(Request.VolumeName[0]);
  TellAfterRun(session.Frontend, result);
  session.Frontend.Report.WriteReportFooter(HomePage);
  session.Frontend.Log.CloseLogFile();
  session.Frontend.Report.CloseReportFile();
  // A failure during the run (a full disk) is told now, not lost.
  for (const std::string& failure :
       {session.Frontend.Log.LogFailure(), session.Frontend.Report.ReportFailure()})
    if (!failure.empty()) result.OutputFailures.push_back(failure);
  if (session.Terminal && !Request.Quiet) std::fputs("\n", stderr);
  const int index = session.Frontend.nCurVolume;
  if (index >= 0) result.MapAtEnd = session.Frontend.DiskMaps.Snapshot(index);
  return result;
}
