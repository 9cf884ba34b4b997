#include "cli/run.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "cli/terminal.h"
#include "engine/format.h"
#include "frontend/callbacks.h"
#include "frontend/log.h"
#include "frontend/report.h"
#include "engine/korvane_engine.h"
#include "platform/linux/drive_table.h"

namespace {

// The run that the callbacks report to; one at a time.
struct Session {
  const RunRequest* Request = nullptr;
  RunResult* Result = nullptr;
  bool Terminal = false;
  bool Escapes = false;  // a terminal that may get escape sequences
  int32_t Phase = -1;
  int32_t Zone = -1;
  int LastPercent = -1;
};
Session g_session;
int32_t g_runState = 0;
std::atomic<bool> g_interrupted{false};

const char* PhaseText(int32_t phase) {
  static const char* const Texts[] = {"",        "Analyze", "Defragment", "ForcedFill", "Sort",
                                      "Optimize", "Move Up", "Finished",   "Fixup"};
  return phase >= 1 && phase <= 8 ? Texts[phase] : "";
}

void OnInterrupt(int) {
  g_interrupted = true;
  StopVoldex(&g_runState, -1);  // writes the word only: safe in a signal handler
}

void ShowPhase(int32_t phase, int32_t zone) {
  if (g_session.Request->Quiet) return;
  if (g_session.Terminal) std::fputs(ClearLine(g_session.Escapes), stderr);
  if (zone >= 0)
    std::fprintf(stderr, "%s, zone %d", PhaseText(phase), zone + 1);
  else
    std::fputs(PhaseText(phase), stderr);
  std::fputs(g_session.Terminal ? "" : "\n", stderr);
  std::fflush(stderr);
}

ItemFigures FiguresOf(Item* item) {
  ItemFigures figures;
  figures.Path = item->LongPath != nullptr ? item->LongPath : L"";
  figures.Bytes = item->Bytes;
  figures.Clusters = item->Clusters;
  figures.FragmentCount = FragmentCount(item);
  figures.Directory = item->Directory == 1;
  figures.Unmovable = item->Unmovable == 1;
  figures.Exclude = item->Exclude == 1;
  figures.SpaceHog = item->SpaceHog == 1;
  uint64_t vcn = 0;
  for (Fragment* fragment = item->Fragments; fragment != nullptr; fragment = fragment->Next) {
    uint64_t length = fragment->NextVcn - vcn;
    vcn = fragment->NextVcn;
    if (fragment->Lcn == VirtualLcn) continue;
    auto& runs = figures.Runs;
    if (!runs.empty() && runs.back().first + runs.back().second == fragment->Lcn)
      runs.back().second += length;
    else
      runs.push_back({fragment->Lcn, length});
  }
  return figures;
}

void KeepVolume(EngineContext* data) {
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
  if (g_session.Request->KeepItems)
    for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item))
      v.Items.push_back(FiguresOf(item));
  g_session.Result->Volumes.push_back(std::move(v));
}

// The address the report's footer links to.
const wchar_t* const HomePage = L"https://korvane.example/";

void ShowStatus(EngineContext* data) {
  // The map as the analysis left it, before any move changes it.
  if (g_session.Phase == 1 && data->Phase != 1) {
    int index = Frontend().nCurVolume;
    if (index >= 0) g_session.Result->MapAfterAnalysis = Frontend().DiskMaps.Snapshot(index);
  }
  ShowStatusProc(data);
  try {
    g_session.Phase = data->Phase;
    g_session.Zone = data->Zone;
    g_session.LastPercent = -1;
    ShowPhase(data->Phase, data->Zone);
    if (data->Phase == 7) KeepVolume(data);
  } catch (...) {
  }
}

void PaintClusters(EngineContext* data, uint64_t first, uint64_t end, int32_t colour) {
  PaintClustersProc(data, first, end, colour);
  if (!g_session.Terminal || g_session.Request->Quiet || data->WorkTotal == 0) return;
  int percent = static_cast<int>(100.0 * static_cast<double>(data->WorkDone) /
                                 static_cast<double>(data->WorkTotal));
  if (percent == g_session.LastPercent || percent > 100) return;
  g_session.LastPercent = percent;
  constexpr int BarWidth = 30;
  std::string bar(static_cast<size_t>(percent * BarWidth / 100), '#');
  bar.resize(BarWidth, '-');
  std::string phase = PhaseText(g_session.Phase);
  if (g_session.Zone >= 0) phase += ", zone " + std::to_string(g_session.Zone + 1);
  std::fprintf(stderr, "%s%-20s [%s] %3d%%", ClearLine(g_session.Escapes), phase.c_str(),
               bar.c_str(), percent);
  std::fflush(stderr);
}

void ReportMessage(int32_t level, Item* about, const wchar_t* format, const FormatArg* args,
                   int32_t count) {
  ReportMessageProc(level, about, format, args, count);
  try {
    std::wstring text = FormatMessageText(format, args, static_cast<size_t>(count));
    if (level <= 1) g_session.Result->Problems.push_back(text);
    if (level <= g_session.Request->Verbose) {
      if (g_session.Terminal) std::fputs(ClearLine(g_session.Escapes), stderr);
      std::fprintf(stderr, "%s\n", WideToUtf8(text).c_str());
    }
  } catch (...) {
  }
}

// A null-ended heap array of wide strings for the engine, freed with it.
struct WideList {
  explicit WideList(const std::vector<std::string>& items) {
    for (const std::string& item : items) Texts.push_back(Utf8ToWide(item));
    for (std::wstring& text : Texts) Pointers.push_back(text.data());
    Pointers.push_back(nullptr);
  }
  wchar_t** get() { return Texts.empty() ? nullptr : Pointers.data(); }
  std::vector<std::wstring> Texts;
  std::vector<wchar_t*> Pointers;
};

// The log and the report of a run start afresh; the volume gets its map.
void StartOutputs(const RunRequest& request) {
  SetLogFile(request.LogPath.empty() ? DefaultLogPath() : request.LogPath);
  SetReportFile(request.ReportPath.empty() ? DefaultReportPath() : request.ReportPath);
  DeleteLogFile();
  DeleteReportFile();
  ResetSharedStatus();
  MarkRunStart();
  WriteReportHead();
  WriteLogLine(L"Korvane: %s, mode %d", request.Path, request.Mode);
  FrontendState& frontend = Frontend();
  frontend.DiskMaps.Clear();
  frontend.nCurVolume = frontend.DiskMaps.Add(request.VolumeName);
  frontend.DiskMaps.SizeAll();
}

}  // namespace

bool IsRefusal(const std::wstring& Message) {
  return Message.starts_with(L"Cannot open volume") ||
         Message.starts_with(L"Cannot defragment volume") ||
         Message.starts_with(L"Will not process this disk") ||
         Message.starts_with(L"Cannot find volume name");
}

RunResult RunEngine(const RunRequest& Request) {
  RunResult result;
  g_session = Session{&Request, &result, isatty(STDERR_FILENO) == 1, MayColour(STDERR_FILENO)};
  g_interrupted = false;
  WideList excludes(Request.Excludes);
  WideList spaceHogs(Request.SpaceHogs);
  struct sigaction action {}, previous {};
  action.sa_handler = OnInterrupt;
  sigaction(SIGINT, &action, &previous);
  StartOutputs(Request);
  RunVoldex(Request.Path.c_str(), Request.Mode, Request.Speed, Request.FreeSpace, excludes.get(),
            spaceHogs.get(), &g_runState, nullptr, ShowStatus, ReportMoveProc, ReportAnalyzeProc,
            ReportMessage, PaintClusters, nullptr, nullptr);
  WriteReportFooter(HomePage);
  sigaction(SIGINT, &previous, nullptr);
  if (g_session.Terminal && !Request.Quiet) std::fputs("\n", stderr);
  result.Interrupted = g_interrupted;
  for (const std::wstring& problem : result.Problems) result.Refused |= IsRefusal(problem);
  g_session = Session{};
  return result;
}
