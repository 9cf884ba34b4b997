/*
 * Turns the engine's callbacks into status texts, progress samples, log lines, map cells and the
 * volume report. The engine enters through the free procedures, which cast the user pointer back
 * to the FrontendState and call its method inside a catch-all. Texts, samples and counts lie
 * behind m_statusLock, and the display side gets copies of them. ShowStatus and ReportAnalyze
 * point nCurVolume at the row of the volume in work, and PaintClusters paints into that row, so a
 * volume's status must come before its cells.
 */
#include "frontend/callbacks.h"

#include <chrono>

#include "engine/format.h"
#include "frontend/escape_text.h"
#include "frontend/language_texts.h"
#include "frontend/run_names.h"

namespace {

std::wstring Cut(std::wstring Text) {
  // The limit counts wchar_t units, not bytes.
  if (Text.size() > StatusTextLimit) Text.resize(StatusTextLimit);
  return Text;
}

// How an item is named in the log: its path (control characters escaped),
// or where it lies.
std::wstring ItemName(Item* Target) {
  if (Target == nullptr) return L"[no item]";
  if (Target->LongPath != nullptr) return EscapeControls(Target->LongPath);
  return FormatText(L"[at cluster %I64u]", GetItemLcn(Target));
}

FrontendState& StateOf(void* User) { return *static_cast<FrontendState*>(User); }

}  // namespace

// Report is given the parameter Texts, not m_texts: members are initialised in the order of their
// declaration, and m_texts comes after Report. DiskMaps and Report refer to members of this
// object, so a copy would point into the original.
FrontendState::FrontendState(const LanguageTexts& Texts)
    : DiskMaps(m_ownMaps), Report(Texts, Log), m_texts(Texts) {}

FrontendState::FrontendState(const LanguageTexts& Texts, DiskMapTable& Maps)
    : DiskMaps(Maps), Report(Texts, Log), m_texts(Texts) {}

// The methods here take the time before they lock m_statusLock. The mutex is not recursive, so a
// Clock hook that reads the status would otherwise block itself.
uint64_t FrontendState::NowMs() const {
  if (Clock) return Clock();
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

int FrontendState::DebugLevel() const {
  std::lock_guard lock(m_statusLock);
  return m_status.nDebugLevel;
}

SharedStatus FrontendState::ReadSharedStatus() const {
  std::lock_guard lock(m_statusLock);
  SharedStatus status = m_status;
  // szCounts is filled only in this copy; without counts it stays empty.
  if (m_counts.Set)
    status.szCounts = FormatText(L"%I64d,%I64d,%I64d", m_counts.Files, m_counts.Directories,
                                 m_counts.Clusters);
  return status;
}

// The debug level goes back to 1 and the progress model is emptied too, so StartRunProgress must
// come after this. The maps, the log and nCurVolume are not touched.
void FrontendState::ResetSharedStatus() {
  std::lock_guard lock(m_statusLock);
  m_status = SharedStatus{};
  m_counts = {};
}

void FrontendState::StartRunProgress(RunMode Mode, int Volumes) {
  const uint64_t now = NowMs();
  std::lock_guard lock(m_statusLock);
  m_status.Progress = RunProgress(Mode, Volumes, now);
}

RunProgress FrontendState::ReadRunProgress() const {
  std::lock_guard lock(m_statusLock);
  return m_status.Progress;
}

void FrontendState::PauseRunProgress() {
  const uint64_t now = NowMs();
  std::lock_guard lock(m_statusLock);
  m_status.Progress.Pause(now);
}

void FrontendState::ResumeRunProgress() {
  const uint64_t now = NowMs();
  std::lock_guard lock(m_statusLock);
  m_status.Progress.Resume(now);
}

void FrontendState::SetProgressText(const std::wstring& Text) {
  // Copied and cut before locking, so that the lock is held only for a move.
  std::wstring cut = Cut(Text);
  std::lock_guard lock(m_statusLock);
  m_status.szProgress = std::move(cut);
}

std::wstring FrontendState::PhaseText(int32_t Phase, int32_t Zone) const {
  const RunPhase phase = static_cast<RunPhase>(Phase);
  const wchar_t* key = RunPhaseKey(phase);
  if (key == nullptr) return {};
  const std::wstring text = m_texts.GetLanguageString(key);
  // Zones count from 0 and are shown from 1: Zone 0 appears as 1. Only the texts of these two
  // phases are given a number.
  if (phase == RunPhase::ZoneSort || phase == RunPhase::FastOptimize)
    return FormatText(text.c_str(), static_cast<uint32_t>(Zone + 1));
  return FormatText(text.c_str());
}

// Each callback has its own user pointer and all five get this object, which must therefore
// outlive the engine's use of the answer.
EngineCallbacks FrontendState::Callbacks() {
  EngineCallbacks callbacks{};
  callbacks.ShowStatus = ShowStatusProc;
  callbacks.ReportMove = ReportMoveProc;
  callbacks.ReportAnalyze = ReportAnalyzeProc;
  callbacks.ReportMessage = ReportMessageProc;
  callbacks.PaintClusters = PaintClustersProc;
  callbacks.ShowStatusUser = callbacks.ReportMoveUser = callbacks.ReportAnalyzeUser = this;
  callbacks.ReportMessageUser = callbacks.PaintClustersUser = this;
  return callbacks;
}

// The VCN is logged only when it is above 0, that is, when the moved part does not begin at the
// item's start. These lines are fixed English, while ReportMove takes the status text from the
// language texts.
void FrontendState::LogMove(Item* Moved, uint64_t Clusters, uint64_t FromLcn, uint64_t ToLcn,
                            uint64_t FromVcn) const {
  const std::wstring name = ItemName(Moved);
  if (Clusters == 1 && FromVcn > 0)
    Log.WriteLogLine(L"%s\n  Moving 1 cluster from %I64d to %I64d, VCN=%I64d.", name, FromLcn,
                     ToLcn, FromVcn);
  else if (FromVcn > 0)
    Log.WriteLogLine(L"%s\n  Moving %I64d clusters from %I64d to %I64d, VCN=%I64d.", name, Clusters,
                     FromLcn, ToLcn, FromVcn);
  else if (Clusters == 1)
    Log.WriteLogLine(L"%s\n  Moving 1 cluster from %I64d to %I64d.", name, FromLcn, ToLcn);
  else
    Log.WriteLogLine(L"%s\n  Moving %I64d clusters from %I64d to %I64d.", name, Clusters, FromLcn,
                     ToLcn);
}

// The lock is taken in three short stretches rather than once, so that VolumeDone, PhaseText and
// the log run without it.
void FrontendState::ShowStatus(EngineContext* Data) {
  std::wstring phase;
  {
    const uint64_t now = NowMs();
    std::lock_guard lock(m_statusLock);
    m_status.nPhaseStartMs = m_status.nSampleMs = now;
    // The old sample belongs to the phase before; a total of 0 marks that this phase has none yet.
    m_status.nSampleDone = m_status.nSampleTotal = 0;
    if (Data != nullptr && Data->Phase >= static_cast<int32_t>(RunPhase::Analyze) &&
        Data->Phase <= LastRunPhase)
      m_status.Progress.PhaseBegan(PhaseOf(*Data), Data->Zone, now);
  }
  if (Data == nullptr) return;
  // The status of a volume goes to its own row from its first phase on, also
  // for a volume whose analysis finds no file to report. Looked up afresh at
  // every phase: a later volume's name may come at the same address.
  m_followed = nullptr;
  FollowVolume(Data->MountPoint);
  // A volume's analysis starts its counts afresh: the last volume's are not
  // this one's.
  // Every later phase starts with the counts the engine has just made of
  // its items, so the counters follow a run that had no analysis before it.
  {
    std::lock_guard lock(m_statusLock);
    if (PhaseOf(*Data) == RunPhase::Analyze)
      m_counts = {};
    else if (Data->Phase > static_cast<int32_t>(RunPhase::Analyze) && Data->Phase <= LastRunPhase)
      m_counts = {true, Data->FileCount, Data->DirectoryCount, Data->TotalItemClusters};
  }
  const bool finished = PhaseOf(*Data) == RunPhase::Finished;
  // Runs with the lock free, so the hook may read the status, and before the report, which then
  // sees what the hook changed in Data.
  if (finished && VolumeDone) VolumeDone(Data);
  std::wstring text = Cut(PhaseText(Data->Phase, Data->Zone));
  {
    std::lock_guard lock(m_statusLock);
    if (Data->Phase >= static_cast<int32_t>(RunPhase::Analyze) && Data->Phase <= LastRunPhase)
      m_status.szPhase = text;
    // For a phase out of range szPhase keeps the last text, and that is what gets logged.
    phase = m_status.szPhase;
  }
  Log.WriteLogText(phase);
  if (finished) Report.WriteVolumeReport(*Data);
}

void FrontendState::ReportMove(Item* Moved, uint64_t Clusters, uint64_t FromLcn, uint64_t ToLcn,
                               uint64_t FromVcn) {
  // M_MOVE1 is given the two positions, M_MOVE2 the cluster count before them; a translation must
  // keep to these arguments.
  std::wstring text =
      Clusters == 1
          ? FormatText(m_texts.GetLanguageString(L"M_MOVE1").c_str(), FromLcn, ToLcn)
          : FormatText(m_texts.GetLanguageString(L"M_MOVE2").c_str(), Clusters, FromLcn, ToLcn);
  {
    std::lock_guard lock(m_statusLock);
    m_status.szMove = Cut(std::move(text));
  }
  LogMove(Moved, Clusters, FromLcn, ToLcn, FromVcn);
}

void FrontendState::ReportAnalyze(EngineContext* Data, Item*) {
  std::lock_guard lock(m_statusLock);
  // Cleared for every item, so that a move or notice from earlier does not stay beside the new
  // counts.
  m_status.szMove.clear();
  // Without a file or directory counted there is nothing to show yet, so the notice is set and
  // m_counts stays as it was.
  if (Data == nullptr || Data->FileCount + Data->DirectoryCount == 0) {
    m_status.szMove = Cut(m_texts.GetLanguageString(L"M_APPLYING"));
    return;
  }
  FollowVolume(Data->MountPoint);
  // Kept as numbers: this runs for every item found, the text is made when
  // the display reads it.
  m_counts = {true, Data->FileCount, Data->DirectoryCount, Data->TotalItemClusters};
}

// ShowStatus calls this without the lock and ReportAnalyze with it, so m_followed relies on the
// engine's thread alone; nCurVolume is atomic for readers on other threads.
void FrontendState::FollowVolume(const wchar_t* MountPoint) {
  if (MountPoint == nullptr || MountPoint == m_followed) return;
  // Set before the lookup, so a volume without a row is not searched for again at every item;
  // nCurVolume then keeps its value.
  m_followed = MountPoint;
  const int row = DiskMaps.Find(MountPoint);
  if (row >= 0) nCurVolume = row;
}

void FrontendState::ReportMessage(int32_t Level, Item* About, const wchar_t* Format,
                                  const FormatArg* Args, int32_t ArgCount) {
  // At the initial level 1, messages of level 0 and 1 are logged and those of level 2 dropped.
  if (Format == nullptr || Level > DebugLevel()) return;
  std::wstring text;
  if (About != nullptr && About->LongPath != nullptr)
    text = EscapeControls(About->LongPath) + L"\n  ";
  // A negative count would become a huge size_t, so it is taken as 0. The path is put in front of
  // the finished text, not into Format, so a '%' in it is not read as a conversion.
  text += FormatEscapingNames(Format, Args, ArgCount > 0 ? static_cast<size_t>(ArgCount) : 0);
  Log.WriteLogText(text);
}

void FrontendState::PaintClusters(EngineContext* Data, uint64_t FirstLcn, uint64_t EndLcn,
                                  int32_t Colour) {
  if (Data == nullptr) return;
  // With a total of 0 there is no progress to measure: the last sample stays, but the cells are
  // still painted.
  if (Data->WorkTotal != 0) {
    const uint64_t now = NowMs();
    std::lock_guard lock(m_statusLock);
    m_status.nSampleMs = now;
    m_status.nSampleDone = Data->WorkDone;
    m_status.nSampleTotal = Data->WorkTotal;
    m_status.Progress.Sample(Data->WorkDone, Data->WorkTotal, now);
  }
  // Done outside the status lock, so painting does not hold up a reader of the status.
  DiskMaps.Paint(nCurVolume, Data->TotalClusters, FirstLcn, EndLcn, Colour);
}

// User must be the pointer that Callbacks set. The catch-all also covers the hooks: if VolumeDone
// throws, the phase text and the report of that call are skipped.
void ShowStatusProc(void* User, EngineContext* Data) {
  try {
    StateOf(User).ShowStatus(Data);
  } catch (...) {
    // A callback never lets an error into the engine.
  }
}

// A lock held at the throw is released by its lock_guard, so the next callback can go on.
void ReportMoveProc(void* User, Item* Moved, uint64_t Clusters, uint64_t FromLcn, uint64_t ToLcn,
                    uint64_t FromVcn) {
  try {
    StateOf(User).ReportMove(Moved, Clusters, FromLcn, ToLcn, FromVcn);
  } catch (...) {
  }
}

void ReportAnalyzeProc(void* User, EngineContext* Data, Item* Found) {
  try {
    StateOf(User).ReportAnalyze(Data, Found);
  } catch (...) {
  }
}

// A message that fails to format is dropped without a trace in the log.
void ReportMessageProc(void* User, int32_t Level, Item* About, const wchar_t* Format,
                       const FormatArg* Args, int32_t ArgCount) {
  try {
    StateOf(User).ReportMessage(Level, About, Format, Args, ArgCount);
  } catch (...) {
  }
}

// An error while painting leaves the sample stored before it in place.
void PaintClustersProc(void* User, EngineContext* Data, uint64_t FirstLcn, uint64_t EndLcn,
                       int32_t Colour) {
  try {
    StateOf(User).PaintClusters(Data, FirstLcn, EndLcn, Colour);
  } catch (...) {
  }
}
