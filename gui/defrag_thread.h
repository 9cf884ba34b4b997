// The worker of a run: calls the engine once for the selected volume, every
// volume or a folder, with the front end's callbacks, and writes the log and
// the report around the run. It reaches the window only through events
// queued to it; the window never waits for it: Pause, Stop and Close only set
// what the worker looks at in its next callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <wx/event.h>

#include "engine/korvane_run.h"
#include "frontend/callbacks.h"
#include "frontend/run_progress.h"

class LanguageTexts;
class VolumeList;

// Queued to the window: a volume reached its finished phase (with its row in
// GetInt and its counts "files,directories,clusters" in GetString); the run
// is over.
wxDECLARE_EVENT(EVT_VOLUME_DONE, wxThreadEvent);
wxDECLARE_EVENT(EVT_DEFRAG_DONE, wxThreadEvent);

struct DefragRequest {
  std::wstring Path;       // "D:", a folder "D:\dir\", or empty for every volume
  RunMode Mode = RunMode::Analyze;
  int CurVolume = -1;      // the row that receives the texts and cells first
  bool AllVolumes = false;
  std::string LogFile;
  std::string ReportFile;
  std::wstring HomePage;   // the report footer's link
  std::wstring FileSystemName;  // the report's name for a file system the engine knows not ("ext4")
};

class DefragThread {
 public:
  DefragThread(wxEvtHandler& Window, VolumeList& Volumes, const LanguageTexts& Texts,
               DiskMapTable& Maps);
  ~DefragThread();  // waits for the worker
  DefragThread(const DefragThread&) = delete;
  DefragThread& operator=(const DefragThread&) = delete;

  // Starts the worker; false when one is still running.
  bool Start(const DefragRequest& Request);
  // Holds the worker at its next callback, or lets it go on.
  void Pause();
  void Resume();
  bool Paused() const { return m_gate.Paused(); }
  // Asks the engine to stop (a paused worker is let go first) and returns.
  void Stop();
  bool UserStopped() const { return m_userStop.load(); }
  // From the worker's first step to its last.
  bool Running() const { return m_running.load(); }
  // Waits until the worker has ended (after its done event).
  void Join();

  FrontendState& State() { return *m_state; }

 private:
  void Run(DefragRequest Request);
  EngineCallbacks Callbacks();

  wxEvtHandler& m_window;
  VolumeList& m_volumes;
  const LanguageTexts& m_texts;
  DiskMapTable& m_maps;
  std::unique_ptr<FrontendState> m_state;
  PauseGate m_gate;
  int32_t m_runState = RunStateStopped;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_userStop{false};
  std::thread m_thread;
};
