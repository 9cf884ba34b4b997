/*
 * Runs the engine on a worker thread and writes a log and a report around it. Start builds fresh
 * front-end state and launches Run, which writes the heads, calls RunVoldex with the callbacks,
 * then adds remarks and footer and queues the done event. The window steers the worker through the
 * pause gate, the user-stop flag and m_runState, whose address goes to the engine. An old thread
 * is joined before its state is replaced or freed.
 */
#include "gui/defrag_thread.h"

#include <sys/utsname.h>

#include <algorithm>
#include <ctime>

#include <wx/string.h>

#include "frontend/language_texts.h"
#include "frontend/volume_list.h"

wxDEFINE_EVENT(EVT_VOLUME_DONE, wxThreadEvent);
wxDEFINE_EVENT(EVT_DEFRAG_DONE, wxThreadEvent);

namespace {

DefragThread& ThreadOf(void* User) { return *static_cast<DefragThread*>(User); }

}  // namespace

DefragThread::DefragThread(wxEvtHandler& Window, VolumeList& Volumes, const LanguageTexts& Texts,
                           DiskMapTable& Maps)
    : m_window(Window),
      m_volumes(Volumes),
      m_texts(Texts),
      m_maps(Maps),
      m_state(std::make_unique<FrontendState>(Texts, Maps)) {}

DefragThread::~DefragThread() {
  // Stop lifts a pause before Join waits; joining a worker held at the gate would never return.
  Stop();
  Join();
}

bool DefragThread::Start(const DefragRequest& Request) {
  if (m_running.load()) return false;
  // m_running falls before the worker queues its done event, so the old thread may still be
  // finishing here. Assigning to a std::thread that is still joinable ends the program, so it is
  // joined first.
  Join();
  m_state = std::make_unique<FrontendState>(m_texts, m_maps);
  m_gate.Resume();
  m_userStop = false;
  std::atomic_ref<int32_t>(m_runState).store(RunStateRunning);
  // Set before the thread exists; set afterwards, it could overwrite the false that a short run
  // has already stored.
  m_running = true;
  m_thread = std::thread([this, Request] { Run(Request); });
  return true;
}

// A pause holds the engine and the clock of the run's progress alike.
void DefragThread::Pause() {
  if (!m_running.load()) return;
  m_gate.Pause();
  m_state->PauseRunProgress();
}

void DefragThread::Resume() {
  // The clock goes on before the gate opens, so the worker's next callback finds the progress
  // running again.
  m_state->ResumeRunProgress();
  m_gate.Resume();
}

void DefragThread::Stop() {
  m_gate.Resume();
  m_userStop = true;
  // m_runState is a plain int32_t shared with the engine by address, so the store goes through
  // atomic_ref.
  std::atomic_ref<int32_t>(m_runState).store(RunStateStopped);
}

void DefragThread::Join() {
  if (m_thread.joinable()) m_thread.join();
}

// Each callback first waits while the run is paused, holding nothing, then
// does the front end's work.
EngineCallbacks DefragThread::Callbacks() {
  EngineCallbacks callbacks{};
  callbacks.ShowStatus = [](void* user, EngineContext* data) {
    DefragThread& self = ThreadOf(user);
    self.m_gate.WaitWhilePaused();
    ShowStatusProc(self.m_state.get(), data);
  };
  callbacks.ReportMove = [](void* user, Item* moved, uint64_t clusters, uint64_t from,
                            uint64_t to, uint64_t vcn) {
    DefragThread& self = ThreadOf(user);
    self.m_gate.WaitWhilePaused();
    ReportMoveProc(self.m_state.get(), moved, clusters, from, to, vcn);
  };
  callbacks.ReportAnalyze = [](void* user, EngineContext* data, Item* found) {
    DefragThread& self = ThreadOf(user);
    self.m_gate.WaitWhilePaused();
    ReportAnalyzeProc(self.m_state.get(), data, found);
  };
  callbacks.ReportMessage = [](void* user, int32_t level, Item* about, const wchar_t* format,
                               const FormatArg* args, int32_t count) {
    DefragThread& self = ThreadOf(user);
    self.m_gate.WaitWhilePaused();
    ReportMessageProc(self.m_state.get(), level, about, format, args, count);
  };
  callbacks.PaintClusters = [](void* user, EngineContext* data, uint64_t first, uint64_t end,
                               int32_t colour) {
    DefragThread& self = ThreadOf(user);
    self.m_gate.WaitWhilePaused();
    PaintClustersProc(self.m_state.get(), data, first, end, colour);
  };
  callbacks.ShowStatusUser = callbacks.ReportMoveUser = callbacks.ReportAnalyzeUser = this;
  callbacks.ReportMessageUser = callbacks.PaintClustersUser = this;
  return callbacks;
}

void DefragThread::Run(DefragRequest Request) {
  FrontendState& state = *m_state;
  // The event carries the volume's row and counts as they are now: the
  // window handles it when the worker may be at the next volume already.
  state.VolumeDone = [this, &state](EngineContext*) {
    // wxQueueEvent takes ownership of the event and may be called from a worker thread, so nothing
    // is deleted here.
    auto* done = new wxThreadEvent(EVT_VOLUME_DONE);
    done->SetInt(state.nCurVolume.load());
    done->SetString(state.ReadSharedStatus().szCounts);
    wxQueueEvent(&m_window, done);
  };
  // The log and the report hold this run only.
  state.Log.SetLogFile(Request.LogFile, FileOrigin::ProgramFolder);
  state.Log.ClearLogFile();
  state.Report.SetReportFile(Request.ReportFile, FileOrigin::ProgramFolder);
  state.Report.ClearReportFile();
  state.Report.SetReportFileSystemName(Request.FileSystemName);
  state.Report.MarkRunStart();
  state.Report.WriteReportHead();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  state.Log.WriteLogText(L"Korvane");
  // tm_year counts from 1900 and tm_mon from 0: the values 124, 2 and 5 stand for 2024/03/05.
  state.Log.WriteLogLine(L"Date: %04lu/%02lu/%02lu", static_cast<uint32_t>(local.tm_year + 1900),
                         static_cast<uint32_t>(local.tm_mon + 1),
                         static_cast<uint32_t>(local.tm_mday));
  struct utsname system {};
  if (uname(&system) == 0)
    state.Log.WriteLogLine(L"Linux version: %S %S", system.release, system.version);
  state.ResetSharedStatus();
  // A run over all volumes counts the maps, but at least one: 3 maps give 3, an empty table gives
  // 1. Other runs count as 1.
  state.StartRunProgress(Request.Mode, Request.AllVolumes ? std::max(1, m_maps.Count()) : 1);
  state.nCurVolume = Request.CurVolume;
  if (Request.CurVolume != -1) {
    if (Request.AllVolumes) m_maps.SizeAll();
    else m_maps.Reset(Request.CurVolume);
  }

  // A log or report that cannot be written stops the run before anything
  // moves; the window tells why.
  std::string failure = state.Log.LogFailure();
  if (failure.empty()) failure = state.Report.ReportFailure();
  std::vector<VolumeResult> outcomes;
  // A stop before this point, or a file that failed, leaves outcomes empty; the footer and the
  // done event still follow.
  if (!m_userStop.load() && failure.empty()) {
    RunContext context;
    context.System = &m_volumes.GetPlatform();
    context.Callbacks = Callbacks();
    RunSettings settings;
    settings.Path = Request.Path;
    settings.Mode = Request.Mode;
    settings.Speed = 100;
    settings.FreeSpace = 1.0;
    settings.Running = &m_runState;
    outcomes = RunVoldex(context, settings);
  }
  if (m_userStop.load()) {
    state.Log.WriteLogText(m_texts.GetLanguageString(L"LOG_STOPPED"));
    state.Report.WriteReportStopped();
  }
  for (const VolumeResult& outcome : outcomes) {
    bool inMotion = false;
    // The range expression is evaluated once, before the first pass, so inMotion is settled by the
    // test after the loop even when there are no remarks.
    for (const std::string& remark : m_volumes.RunRemarks(outcome.Path, inMotion))
      state.Log.WriteLogText(wxString::FromUTF8(remark).ToStdWstring());
    if (inMotion) state.Log.WriteLogText(m_texts.GetLanguageString(L"LOG_IN_MOTION"));
  }
  state.Report.WriteReportFooter(Request.HomePage);
  state.Log.CloseLogFile();
  state.Report.CloseReportFile();
  // Cleared before the event is queued, so a handler of EVT_DEFRAG_DONE finds Running() false and
  // can call Start again.
  m_running = false;
  auto* done = new wxThreadEvent(EVT_DEFRAG_DONE);
  // The string stays empty unless the log or report failed; a stop by the user shows in
  // UserStopped() instead.
  done->SetString(wxString::FromUTF8(failure));
  wxQueueEvent(&m_window, done);
}
