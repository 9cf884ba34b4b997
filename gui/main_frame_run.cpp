// The runs of the main window: the run commands, the worker they start, the
// 400 ms timer that shows the run's texts, and the end of a run.
#include <ctime>

#include <wx/dirdlg.h>
#include <wx/filename.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/statusbr.h>
#include <wx/time.h>
#include <wx/utils.h>

#include "frontend/callbacks.h"
#include "frontend/language_files.h"
#include "frontend/run_progress.h"
#include "frontend/volume_list.h"
#include "gui/child_view.h"
#include "gui/command_ids.h"
#include "gui/custom_ribbon.h"
#include "gui/defrag_thread.h"
#include "gui/kv_app.h"
#include "gui/main_frame.h"
#include "gui/output_wnd.h"
#include "gui/report_view.h"

namespace {

constexpr int ProgressPeriodMs = 400;
constexpr int StatusCellMargin = 16;  // pixels of a list cell that hold no text
// The link of the report's footer.
const wchar_t* const HomePage = L"https://korvane.org/";

}  // namespace

void CMainFrame::OnDefragCommand(int Id) {
  switch (Id) {
    case ID_DEFRAG_COMPUTER: StartWorker(2, true); return;
    case ID_DEFRAG_START: StartDefrag(2); return;
    case ID_DEFRAG_ONLY: StartDefrag(1); return;
    case ID_DEFRAG_MOVE_TO_END: StartDefrag(5); return;
    case ID_DEFRAG_SORT_NAME: StartDefrag(6); return;
    case ID_DEFRAG_SORT_SIZE: StartDefrag(7); return;
    case ID_DEFRAG_SORT_ACCESS: StartDefrag(8); return;
    case ID_DEFRAG_SORT_CHANGE: StartDefrag(9); return;
    case ID_DEFRAG_ANALYZE: StartDefrag(0); return;
    case ID_DEFRAG_PATH: {
      wxDirDialog dialog(this, m_app.GetLanguageString(L"M_SELECT_PATH"), wxGetHomeDir(),
                         wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST, wxDefaultPosition,
                         wxSize(MainFrameWidth - 40, MainFrameHeight - 60));
      if (dialog.ShowModal() == wxID_OK) StartFolderRun(std::string(dialog.GetPath().utf8_str()));
      return;
    }
    case ID_DEFRAG_PAUSE:
      if (!m_pDefragThread) return;
      if (m_app.m_bPaused) {
        m_pDefragThread->Resume();
        m_app.m_bPaused = 0;
      } else {
        // The paused window shows where the run stands, also when it is
        // paused before the timer's first tick of a phase.
        ShowRunProgress(m_pDefragThread->State().ReadSharedStatus(),
                        static_cast<uint64_t>(wxGetUTCTimeMillis().GetValue()));
        m_pDefragThread->Pause();
        const wxString paused = m_app.GetLanguageString(L"M_PAUSED");
        SetRowStatus(m_app.m_nCurVolume, paused);
        SetStatusText0(paused);
        m_app.m_bPaused = 1;
      }
      UpdatePauseText();
      return;
    case ID_DEFRAG_STOP: {
      if (m_pDefragThread) m_pDefragThread->Stop();
      m_app.m_bPaused = 0;
      m_progressTimer.Stop();
      const wxString stopped = m_app.GetLanguageString(L"M_STOPPED");
      SetRowStatus(m_app.m_nCurVolume, stopped);
      SetStatusText0(stopped);
      UpdatePauseText();
      return;
    }
    default: return;
  }
}

bool CMainFrame::StartFolderRun(const std::string& Folder) {
  std::wstring volume;
  std::string why;
  if (m_app.Volumes().AddFolder(Folder, volume, why) != 0) {
    SetStatusText0(wxString::FromUTF8(why));
    return false;
  }
  // The folder is the root of its volume: "X:\". (One more backslash, as
  // a chosen folder's path otherwise gets, would make the engine's mask
  // "X:\\*", which matches no item.)
  m_app.m_strDefragPath = volume + L"\\";
  m_app.m_bPathMode = 1;
  // The row names the folder, its size and its file system from the start.
  m_wndView->ShowDescription(m_wndView->AppendVolumeRow(volume), m_app.Volumes().Describe(volume));
  // A mounted file system is only read: the run analyses, it moves nothing.
  StartDefrag(static_cast<int>(RunMode::Analyze));
  return true;
}

void CMainFrame::StartDefrag(int Mode) {
  if (m_app.m_bPathMode) {
    const wxString letter = wxString(m_app.m_strDefragPath).Left(2);
    for (int row = 0; row < m_wndView->GetRowCount(); ++row)
      if (m_wndView->GetCellText(row, 0).IsSameAs(letter, false)) m_app.m_nCurVolume = row;
    StartWorker(Mode, false);
    return;
  }
  const int selected = m_wndView->GetSelectedRow();
  if (selected < 0) {
    StartWorker(Mode, true);
    return;
  }
  m_app.m_nCurVolume = selected;
  StartWorker(Mode, false);
}

void CMainFrame::StartWorker(int Mode, bool AllVolumes) {
  if (IsRunning()) {
    m_app.m_bPathMode = 0;
    return;
  }
  m_wndOutput->ShowTab(0);
  if (AllVolumes) {
    m_app.m_nCurVolume = 0;
    const wxString ready = m_app.GetLanguageString(L"M_READY");
    for (int row = 0; row < m_wndView->GetRowCount(); ++row) SetRowStatus(row, ready);
  }
  if (m_app.m_nCurVolume < 0) {
    m_app.m_bPathMode = 0;
    return;
  }
  if (!m_pDefragThread)
    m_pDefragThread = std::make_unique<DefragThread>(*this, m_app.Volumes(),
                                                     m_app.Language().Texts(), m_app.m_arrDiskMap);
  DefragRequest request;
  request.Mode = static_cast<RunMode>(Mode);
  request.AllVolumes = AllVolumes;
  request.CurVolume = m_app.m_nCurVolume;
  if (m_app.m_bPathMode) {
    request.Path = m_app.m_strDefragPath;
    // The engine knows FAT and NTFS only; the row names the folder's.
    request.FileSystemName = m_wndView->GetCellText(m_app.m_nCurVolume, 8).ToStdWstring();
  } else if (!AllVolumes) request.Path = m_wndView->GetCellText(m_app.m_nCurVolume, 0).ToStdWstring();
  request.LogFile = m_app.m_szLogFile;
  request.ReportFile = m_app.m_szReportFile;
  request.HomePage = HomePage;
  m_app.m_bAllVolumes = AllVolumes ? 1 : 0;
  m_app.m_bPaused = 0;
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &m_app.m_tmRunStart);
  if (!m_pDefragThread->Start(request)) return;
  m_app.m_bRunning = 1;
  m_progressTimer.Start(ProgressPeriodMs);
}

void CMainFrame::SetRowStatus(int Row, const wxString& Text) {
  if (Row >= 0 && Row < m_wndView->GetRowCount()) m_wndView->GetListCtrl()->SetItem(Row, 2, Text);
}

void CMainFrame::OnProgressTimer() {
  if (!m_pDefragThread || m_app.m_bPaused) return;
  FrontendState& state = m_pDefragThread->State();
  m_app.m_nCurVolume = state.nCurVolume.load();
  SharedStatus status = state.ReadSharedStatus();
  double fraction = 0;
  const uint64_t now = static_cast<uint64_t>(wxGetUTCTimeMillis().GetValue());
  if (PhaseProgress(status, now, fraction)) {
    status.szProgress = ProgressText(fraction);
    state.SetProgressText(status.szProgress);
  }
  const int row = m_app.m_nCurVolume;
  const std::wstring finished = m_app.GetLanguageString(L"M_FINISHED");
  if (!status.szPhase.empty() && wxString(status.szPhase).IsSameAs(finished, false)) {
    ShowRunProgress(status, now);
    SetStatusText0(status.szPhase);
    SetRowStatus(row, status.szPhase);
    return;
  }
  // The status cell keeps its figure: a text too wide for the column loses
  // letters of the phase instead.
  wxListCtrl* list = m_wndView->GetListCtrl();
  const int width = list->GetColumnWidth(2) - StatusCellMargin;
  SetRowStatus(row, FitRunStatusText(status.szPhase, status.szProgress,
                                     [list, width](const std::wstring& Text) {
                                       return list->GetTextExtent(Text).GetWidth() <= width;
                                     }));
  ShowRunProgress(status, now);
  // The counters follow the run in the row; the status bar shows the move
  // under way instead when there is one.
  if (!status.szMove.empty()) SetStatusText0(status.szMove);
  ShowCounts(row, status, status.szMove.empty());
  m_wndOutput->ClusterView()->Refresh(true);
}

void CMainFrame::ShowRunProgress(const SharedStatus& Status, uint64_t NowMs) {
  if (m_wndStatusBar == nullptr || m_wndProgress == nullptr) return;
  const RunProgress& progress = Status.Progress;
  if (!progress.Started()) return;
  if (!m_wndProgress->IsShown()) {
    m_wndProgress->Show();
    PlaceProgressGauge();
  }
  m_wndProgress->SetValue(static_cast<int>(progress.Overall() * ProgressRange));
  const std::wstring text =
      RunProgressText(progress, Status.szPhase, NowMs, m_app.GetLanguageString(L"M_PROGRESS_ELAPSED"),
                      m_app.GetLanguageString(L"M_PROGRESS_LEFT"));
  if (m_wndStatusBar->GetStatusText(ProgressTextField) != text)
    m_wndStatusBar->SetStatusText(text, ProgressTextField);
}

bool CMainFrame::ShowCounts(int Row, const SharedStatus& Status, bool InStatusBar) {
  std::wstring files, directories, clusters;
  if (!SplitCounts(Status.szCounts, files, directories, clusters)) return false;
  if (Row >= 0 && Row < m_wndView->GetRowCount()) {
    m_wndView->GetListCtrl()->SetItem(Row, 3, files);
    m_wndView->GetListCtrl()->SetItem(Row, 4, directories);
    m_wndView->GetListCtrl()->SetItem(Row, 5, clusters);
  }
  if (InStatusBar)
    SetStatusText0(m_app.GetLanguageString(L"LIST_COLUMN_4") + L" " + files + L", " +
                   m_app.GetLanguageString(L"LIST_COLUMN_5") + L" " + directories + L", " +
                   m_app.GetLanguageString(L"LIST_COLUMN_6") + L" " + clusters);
  return true;
}

void CMainFrame::OnVolumeFinished(wxThreadEvent& Event) {
  if (!m_pDefragThread) return;
  const int row = Event.GetInt();
  // A volume's counters are shown even when its run was shorter than a tick.
  SharedStatus counts;
  counts.szCounts = Event.GetString().ToStdWstring();
  ShowCounts(row, counts, false);
  // A stopped run keeps saying so.
  if (m_pDefragThread->UserStopped()) return;
  const wxString finished = FinishedText();
  SetRowStatus(row, finished);
  SetStatusText0(finished);
}

wxString CMainFrame::FinishedText() const {
  // A folder run only reads its folder: it ends analysed, not defragmented.
  return m_app.GetLanguageString(m_app.m_bPathMode ? L"M_FOLDER_ANALYSED" : L"M_FINISHED");
}

void CMainFrame::OnRunFinished(wxThreadEvent& Event) {
  const wxString failure = Event.GetString();
  const wxString finished = failure.empty() ? FinishedText() : failure;
  if (m_pDefragThread) m_pDefragThread->Join();
  m_progressTimer.Stop();
  m_app.m_bRunning = 0;
  m_app.m_bPaused = 0;
  m_app.m_bAllVolumes = 0;
  m_app.m_bPathMode = 0;
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &m_app.m_tmRunEnd);
  UpdatePauseText();
  if (m_closeWhenDone) {
    Destroy();
    return;
  }
  // The run's bar goes with the run, so that it never shows an old run's
  // phase in another language or beside the next run's counts.
  if (m_wndProgress != nullptr && m_wndProgress->IsShown()) {
    m_wndProgress->Hide();
    m_wndStatusBar->SetStatusText(wxEmptyString, ProgressTextField);
    PlaceProgressGauge();
  }
  if (m_pDefragThread && !m_pDefragThread->UserStopped()) {
    SetRowStatus(m_app.m_nCurVolume, finished);
    SetStatusText0(finished);
  }
  m_wndOutput->ClusterView()->Refresh(true);
  // Nothing was moved when the run could not keep its log or report: the
  // row and the status bar say why, and the last report stays shown.
  if (!failure.empty()) return;
  if (wxFileExists(wxString::FromUTF8(m_app.m_szReportFile))) ShowReport();
}


void CMainFrame::ShowReport() {
  if (wxFileExists(wxString::FromUTF8(m_app.m_szReportFile)))
    m_wndOutput->Report()->Navigate(m_app.m_szReportFile);
  ShowPane(true);
  m_wndOutput->ShowTab(1);
}

void CMainFrame::UpdatePauseText() {
  const bool paused = IsRunning() && m_app.m_bPaused;
  if (paused == m_pauseShown) return;
  m_pauseShown = paused;
  m_ribbon.SetCommandText(ID_DEFRAG_PAUSE, m_app.GetLanguageString(paused ? L"M_RESUME" : L"M_PAUSE"));
  m_wndRibbonBar->Realize();
}
