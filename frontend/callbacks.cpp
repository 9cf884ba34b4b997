#include "frontend/callbacks.h"

#include <chrono>
#include <mutex>

#include "engine/format.h"
#include "frontend/language_texts.h"
#include "frontend/log.h"
#include "frontend/report.h"

namespace {

constexpr int32_t PhaseFinished = 7;

std::mutex g_statusLock;
SharedStatus g_status;

std::wstring Cut(std::wstring Text) {
  if (Text.size() > StatusTextLimit) Text.resize(StatusTextLimit);
  return Text;
}

uint64_t NowMs() {
  if (Frontend().Clock) return Frontend().Clock();
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// How an item is named in the log: its path, or where it lies.
std::wstring ItemName(Item* Target) {
  if (Target == nullptr) return L"[no item]";
  if (Target->LongPath != nullptr) return Target->LongPath;
  return FormatText(L"[at cluster %I64u]", GetItemLcn(Target));
}

void LogMove(Item* Moved, uint64_t Clusters, uint64_t FromLcn, uint64_t ToLcn, uint64_t FromVcn) {
  const std::wstring name = ItemName(Moved);
  if (Clusters == 1 && FromVcn > 0)
    WriteLogLine(L"%s\n  Moving 1 cluster from %I64d to %I64d, VCN=%I64d.", name, FromLcn, ToLcn,
                 FromVcn);
  else if (FromVcn > 0)
    WriteLogLine(L"%s\n  Moving %I64d clusters from %I64d to %I64d, VCN=%I64d.", name, Clusters,
                 FromLcn, ToLcn, FromVcn);
  else if (Clusters == 1)
    WriteLogLine(L"%s\n  Moving 1 cluster from %I64d to %I64d.", name, FromLcn, ToLcn);
  else
    WriteLogLine(L"%s\n  Moving %I64d clusters from %I64d to %I64d.", name, Clusters, FromLcn,
                 ToLcn);
}

int DebugLevel() {
  std::lock_guard lock(g_statusLock);
  return g_status.nDebugLevel;
}

}  // namespace

FrontendState& Frontend() {
  static FrontendState state;
  return state;
}

SharedStatus ReadSharedStatus() {
  std::lock_guard lock(g_statusLock);
  return g_status;
}

void ResetSharedStatus() {
  std::lock_guard lock(g_statusLock);
  g_status = SharedStatus{};
}

void SetProgressText(const std::wstring& Text) {
  std::wstring cut = Cut(Text);
  std::lock_guard lock(g_statusLock);
  g_status.szProgress = std::move(cut);
}

std::wstring PhaseText(int32_t Phase, int32_t Zone) {
  static const wchar_t* const Keys[] = {L"M_ANALYZE", L"M_DEFRAGMENT", L"M_FORCEDFILL", L"M_ZONE1",
                                        L"M_ZONE2",   L"M_MOVE",       L"M_FINISHED",   L"M_FIXUP"};
  if (Phase < 1 || Phase > 8) return {};
  const std::wstring text = GetLanguageString(Keys[Phase - 1]);
  if (Phase == 4 || Phase == 5) return FormatText(text.c_str(), static_cast<uint32_t>(Zone + 1));
  return FormatText(text.c_str());
}

void ShowStatusProc(EngineContext* Data) {
  try {
    std::wstring phase;
    {
      const uint64_t now = NowMs();
      std::lock_guard lock(g_statusLock);
      g_status.nPhaseStartMs = g_status.nSampleMs = now;
      g_status.nSampleDone = g_status.nSampleTotal = 0;
    }
    if (Data == nullptr) return;
    if (Data->Phase == PhaseFinished && Frontend().VolumeDone) Frontend().VolumeDone(Data);
    std::wstring text = Cut(PhaseText(Data->Phase, Data->Zone));
    {
      std::lock_guard lock(g_statusLock);
      if (Data->Phase >= 1 && Data->Phase <= 8) g_status.szPhase = text;
      phase = g_status.szPhase;
    }
    WriteLogText(phase);
    if (Data->Phase == PhaseFinished) WriteVolumeReport(*Data);
  } catch (...) {
    // A callback never lets an error into the engine.
  }
}

void ReportMoveProc(Item* Moved, uint64_t Clusters, uint64_t FromLcn, uint64_t ToLcn,
                    uint64_t FromVcn) {
  try {
    std::wstring text =
        Clusters == 1 ? FormatText(GetLanguageString(L"M_MOVE1").c_str(), FromLcn, ToLcn)
                      : FormatText(GetLanguageString(L"M_MOVE2").c_str(), Clusters, FromLcn, ToLcn);
    {
      std::lock_guard lock(g_statusLock);
      g_status.szMove = Cut(std::move(text));
    }
    LogMove(Moved, Clusters, FromLcn, ToLcn, FromVcn);
  } catch (...) {
  }
}

void ReportAnalyzeProc(EngineContext* Data, Item*) {
  try {
    std::lock_guard lock(g_statusLock);
    g_status.szMove.clear();
    if (Data == nullptr || Data->FileCount == 0) {
      g_status.szMove = Cut(GetLanguageString(L"M_APPLYING"));
      return;
    }
    if (Data->MountPoint != nullptr) {
      const int row = Frontend().DiskMaps.Find(Data->MountPoint);
      if (row >= 0) Frontend().nCurVolume = row;
    }
    g_status.szCounts = FormatText(L"%I64d,%I64d,%I64d", Data->FileCount, Data->DirectoryCount,
                                   Data->TotalItemClusters);
  } catch (...) {
  }
}

void ReportMessageProc(int32_t Level, Item* About, const wchar_t* Format, const FormatArg* Args,
                       int32_t ArgCount) {
  try {
    if (Format == nullptr || Level > DebugLevel()) return;
    std::wstring text;
    if (About != nullptr && About->LongPath != nullptr)
      text = std::wstring(About->LongPath) + L"\n  ";
    text += FormatMessageText(Format, Args, ArgCount > 0 ? static_cast<size_t>(ArgCount) : 0);
    WriteLogText(text);
  } catch (...) {
  }
}

void PaintClustersProc(EngineContext* Data, uint64_t FirstLcn, uint64_t EndLcn, int32_t Colour) {
  try {
    if (Data == nullptr) return;
    if (Data->WorkTotal != 0) {
      const uint64_t now = NowMs();
      std::lock_guard lock(g_statusLock);
      g_status.nSampleMs = now;
      g_status.nSampleDone = Data->WorkDone;
      g_status.nSampleTotal = Data->WorkTotal;
    }
    Frontend().DiskMaps.Paint(Frontend().nCurVolume, Data->TotalClusters, FirstLcn, EndLcn, Colour);
  } catch (...) {
  }
}
