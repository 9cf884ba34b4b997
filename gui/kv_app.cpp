/*
 * Brings the program up in a fixed order and saves its settings at exit. InitInstance claims the
 * single instance, then finds the program folder, from which the settings, the language and the
 * volume list follow in turn; the main frame is made last because it is handed this object and
 * uses them. The rest passes texts from the language to windows and lets the splash see events
 * first.
 */
#include "gui/kv_app.h"

#include <cstdio>
#include <wx/combobox.h>
#include <wx/filename.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/image.h>
#include <wx/stdpaths.h>

#include "frontend/language_files.h"
#include "frontend/volume_list.h"
#include "gui/main_frame.h"
#include "gui/single_instance.h"
#include "gui/splash_wnd.h"

CKVApp& TheApp() { return *static_cast<CKVApp*>(wxApp::GetInstance()); }

CKVApp::CKVApp() = default;

// Defined here, where the classes held by unique_ptr are complete; the header only declares them.
CKVApp::~CKVApp() = default;

bool CKVApp::OnInit() {
  // The program takes no switches; a scheduled start is an ordinary start.
  return InitInstance(AppStart{});
}

bool CKVApp::InitInstance(const AppStart& Start) {
  const wxString exeName = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetName();
  if (Start.SingleInstance) {
    m_instance = std::make_unique<SingleInstance>();
    // The callback tests m_pMainFrame because it is null until the frame is ready and again after
    // MainFrameGone.
    if (!m_instance->Claim(exeName.empty() ? wxString("korvane") : exeName, [this] {
          if (m_pMainFrame != nullptr) m_pMainFrame->BringForward();
        }))
      return false;
  }
  // The embedded PNG pictures cannot be decoded until the handlers are registered, so this
  // precedes the frame.
  wxInitAllImageHandlers();
  SetAppName("korvane");
  SetAppDisplayName("Korvane");
  m_bShowSplash = Start.ShowSplash;

  m_strProgramFolder = Start.ProgramFolder.empty() ? ProgramFolderPath() : Start.ProgramFolder;
  // Later paths are built on a folder ending in '/': "/opt/kv" becomes "/opt/kv/". The empty test
  // guards back().
  if (m_strProgramFolder.empty() || m_strProgramFolder.back() != '/') m_strProgramFolder += '/';
  m_strSettingsFile = SettingsFilePath(m_strProgramFolder);
  m_settings = ReadAppSettings(m_strSettingsFile);
  m_nAutoUpdate = m_settings.m_nAutoUpdate;

  m_strScheduleName = L"Korvane Schedule";
  m_nScheduleTask =
      RunDefaultScheduleStep(m_strSettingsFile, m_settings.m_nScheduleTask, Start.Schedule);

  m_language = std::make_unique<LanguageFiles>(m_strProgramFolder, m_strSettingsFile);
  LoadLanguage(L"");
  m_volumes = std::make_unique<VolumeList>(m_strSettingsFile, Start.DetectDevices);

  auto* frame = new CMainFrame(*this);
  // On failure m_pMainFrame stays null and m_started false, so ExitInstance would write no
  // settings.
  if (!frame->OnCreate()) {
    frame->Destroy();
    return false;
  }
  m_pMainFrame = frame;
  SetTopWindow(frame);
  frame->Centre();
  frame->Show();
  frame->Raise();
  // The splash comes over the finished window, not over a half-drawn one.
  frame->WhenFirstDrawn(
      [this, frame] { CSplashWnd::ShowSplashScreen(frame, m_bShowSplash, m_pSplashWnd); });
  frame->Update();
  frame->StartDriveList();
  m_started = true;
  return true;
}

int CKVApp::OnExit() {
  ExitInstance();
  return wxApp::OnExit();
}

void CKVApp::ExitInstance() {
  if (!m_started) return;
  // Cleared before writing, so a second call does not save again.
  m_started = false;
  // The window is gone: what could not be saved is told on stderr.
  const std::string failure = WriteExitSettings(m_strSettingsFile, m_nScheduleTask, m_nAutoUpdate);
  if (!failure.empty()) std::fprintf(stderr, "korvane: %s\n", failure.c_str());
}

int CKVApp::FilterEvent(wxEvent& Event) {
  // Event_Processed ends the event here; Event_Skip lets it take its normal course.
  if (CSplashWnd::PreTranslateAppMessage(Event, m_pSplashWnd)) return Event_Processed;
  return Event_Skip;
}

std::wstring CKVApp::GetLanguageString(const std::wstring& Key) const {
  return m_language ? m_language->GetLanguageString(Key) : std::wstring();
}

std::string CKVApp::LoadLanguage(const std::wstring& Name) {
  std::string failure = m_language->LoadLanguage(Name);
  // Read even when a failure is returned, since that tells only that the choice was not saved.
  m_strLanguageFile = m_language->ActiveFile();
  return failure;
}

void CKVApp::ApplyDialogTexts(wxWindow* Dialog, int DialogId) const {
  if (Dialog == nullptr || !m_language) return;
  const std::wstring title = m_language->DialogTitle(DialogId);
  if (!title.empty()) Dialog->SetLabel(title);
  // Only direct children are visited; controls inside a nested panel keep their labels.
  for (wxWindow* child : Dialog->GetChildren()) {
    if (dynamic_cast<wxListCtrl*>(child) != nullptr || dynamic_cast<wxComboBox*>(child) != nullptr ||
        dynamic_cast<wxTextCtrl*>(child) != nullptr)
      continue;
    const std::wstring text = m_language->DialogText(DialogId, child->GetId());
    if (!text.empty()) child->SetLabel(text);
  }
}
