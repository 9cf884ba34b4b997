// The application object: one instance per user, the program folder and its
// settings, the display language, the shared state of the windows (the
// cluster maps of the listed volumes, the paths of the log and report, the
// run selection), and the main window.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include <wx/app.h>

class wxWindow;

#include "frontend/app_settings.h"
#include "frontend/disk_map.h"

class CMainFrame;
class CSplashWnd;
class LanguageFiles;
class SingleInstance;
class VolumeList;

// How a start goes. The program takes the defaults; the window's tests start
// it on a folder of their own, without the instance lock and the splash.
struct AppStart {
  std::string ProgramFolder;  // ending in '/'; empty: the program folder of this process
  bool SingleInstance = true;
  bool ShowSplash = true;
  bool DetectDevices = true;  // list the FAT and NTFS devices of this machine
  ScheduleService* Schedule = nullptr;  // creates the default scheduled task; none yet
};

class CKVApp : public wxApp {
 public:
  CKVApp();
  ~CKVApp() override;

  bool OnInit() override;
  int OnExit() override;
  int FilterEvent(wxEvent& Event) override;

  // The start-up sequence on Start; false ends the process (another
  // instance runs, or the window could not be made).
  bool InitInstance(const AppStart& Start);
  // Writes the settings that are kept at exit.
  void ExitInstance();

  // The display text of a language key, "" when there is none.
  std::wstring GetLanguageString(const std::wstring& Key) const;
  // Makes a language active (empty: the one Settings.ini names); "" when
  // the choice was saved in Settings.ini, else why it was not.
  std::string LoadLanguage(const std::wstring& Name);
  // Gives a dialog its title and its controls their texts from the
  // language, where the language has them ("IDD_<dialog>_Title",
  // "IDD_<dialog>_<control>"); lists, combo boxes and edit fields keep theirs.
  void ApplyDialogTexts(wxWindow* Dialog, int DialogId) const;

  CMainFrame* MainFrame() const { return m_pMainFrame; }
  // Called by the main frame as it is destroyed.
  void MainFrameGone(CMainFrame* Frame) {
    if (m_pMainFrame == Frame) m_pMainFrame = nullptr;
  }
  LanguageFiles& Language() { return *m_language; }
  VolumeList& Volumes() { return *m_volumes; }

  DiskMapTable m_arrDiskMap;
  std::string m_strLanguageFile;
  std::wstring m_strScheduleName;
  int m_nScheduleTask = 1;
  int m_nAutoUpdate = 0;
  int m_nCurVolume = -1;
  int m_bRunning = 0;
  int m_bPaused = 0;
  int m_bAllVolumes = 0;
  int m_bPathMode = 0;
  std::wstring m_strDefragPath;
  std::string m_szLogFile;
  std::string m_szReportFile;
  std::tm m_tmRunStart{};
  std::tm m_tmRunEnd{};
  std::string m_strSettingsFile;
  std::string m_strProgramFolder;
  AppSettings m_settings;  // as read at start-up
  bool m_bShowSplash = true;
  CSplashWnd* m_pSplashWnd = nullptr;

 private:
  std::unique_ptr<SingleInstance> m_instance;
  std::unique_ptr<LanguageFiles> m_language;
  std::unique_ptr<VolumeList> m_volumes;
  CMainFrame* m_pMainFrame = nullptr;
  bool m_started = false;
};

// The application object of this process.
CKVApp& TheApp();
