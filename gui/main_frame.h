// The main window: the ribbon with its application button and style menu,
// the drive list as the client, the "Cluster & Report" pane docked below it,
// and the status bar. It routes every command (the drive list first), keeps
// the visual style and relabels everything from the active language.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/aui/framemanager.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include "gui/ribbon_content.h"

class CChildView;
struct SharedStatus;
class DefragThread;
class wxThreadEvent;
class CCustomRibbon;
class CKVApp;
class COutputWnd;
class wxBitmapButton;
class wxButton;
class wxComboBox;
class wxPopupWindow;
class wxRibbonButtonBar;
class wxRibbonButtonBarEvent;
class wxStatusBar;
class wxGauge;

constexpr int MainFrameWidth = 960;
constexpr int MainFrameHeight = 660;
// The status bar's fields: texts, three key indicators, the run's progress
// bar (a gauge of ProgressRange steps) and its text.
constexpr int StatusFields = 6;
constexpr int ProgressGaugeField = 4;
constexpr int ProgressTextField = 5;
constexpr int ProgressGaugeWidth = 140;
constexpr int ProgressTextWidth = 340;
constexpr int ProgressRange = 1000;

class CMainFrame : public wxFrame {
 public:
  explicit CMainFrame(CKVApp& App);
  ~CMainFrame() override;

  // Makes the child windows; false when the drive list, the status bar or
  // the pane could not be made.
  bool OnCreate();
  // Starts listing the volumes (once the window is shown).
  void StartDriveList();
  // Runs Then once the window has been painted the first time (at once,
  // through the event queue, when it has been already).
  void WhenFirstDrawn(std::function<void()> Then);
  // Restores and raises the window and any dialog it shows.
  void BringForward();

  // Relabels the whole window from the active language.
  void ApplyLanguage();
  // Switches the visual style and stores it.
  void OnApplicationLook(int Id);
  // Runs a command: offered to the drive list first, then handled here.
  // False when nobody handles it.
  bool RouteCommand(int Id);
  // The language chosen in one of the language boxes.
  void OnLanguageSelected(wxComboBox* Box);
  // Starts a run of an engine mode on the selected volume, or on every
  // volume when none is selected (or a folder run when one was chosen).
  void StartDefrag(int Mode);
  // A folder run (mode 2) on a folder of this machine; false when the folder
  // cannot be given a letter (the status bar says why).
  bool StartFolderRun(const std::string& Folder);
  // The run of the window, or null before the first one.
  DefragThread* Run() const { return m_pDefragThread.get(); }
  bool IsRunning() const;
  // Whether a command is enabled now, and its check mark.
  bool IsCommandEnabled(int Id) const;
  bool IsCommandChecked(int Id) const;

  int AppLook() const { return m_nAppLook; }
  CChildView* DriveList() const { return m_wndView; }
  COutputWnd* OutputPane() const { return m_wndOutput; }
  CCustomRibbon* Ribbon() const { return m_wndRibbonBar; }
  const RibbonContent& Content() const { return m_ribbon; }
  wxStatusBar* StatusBar() const { return m_wndStatusBar; }
  // The whole run's progress bar in the status bar (shown during a run).
  wxGauge* ProgressGauge() const { return m_wndProgress; }
  bool IsPaneShown() const;
  wxString PaneCaption() const;
  // Key tips: shows the tips of the categories (after Alt or F10).
  void ShowKeyTips();
  bool KeyTipsShown() const { return !m_keyTips.empty(); }
  // How web pages are opened: the desktop's browser, unless replaced.
  void SetUrlOpener(std::function<bool(const wxString&)> Opener) { m_openUrl = std::move(Opener); }
  // The status text of pane 0.
  void SetStatusText0(const wxString& Text);

 private:
  void CreateRibbon();
  bool CreateOutputPane();
  bool CreateStatusBarPanes();
  void FillLanguageCombo();
  void ApplyStyle();
  void ShowPane(bool Show);
  // Opens the handbook in the desktop's browser; the status bar says what
  // happened and where the file is.
  void OpenHandbook();
  void OpenVendorPage(const char* Page);
  // The Email command: the vendor's support page in the browser, and its
  // address in the status bar whether a browser starts or not.
  void WriteToSupport();
 public:
  // The handbook file for the display language (the English one where that
  // language has none); where it would lie when there is none.
  std::string HandbookPath() const;

 private:
  void AddDiskImage();
  void RemoveVolume();
  void ShowApplicationMenu();
  void ShowStyleMenu();
  void PlaceStyleButton();
  void UpdateIndicators();
  void HideKeyTips();
  void ShowElementKeyTips(size_t Category);
  bool OnKeyTip(wxChar Key);
  void RunKeyTip(const RibbonContent::KeyTipTarget& Target);

  void OnRibbonButton(wxRibbonButtonBarEvent& Event);
  void OnRibbonDropdown(wxRibbonButtonBarEvent& Event);
  void OnMenu(wxCommandEvent& Event);
  void OnCheckBox(wxCommandEvent& Event);
  void OnCombo(wxCommandEvent& Event);
  void OnUpdateCommand(wxUpdateUIEvent& Event);
  void OnCharHook(wxKeyEvent& Event);
  void OnClose(wxCloseEvent& Event);
  void OnDefragCommand(int Id);
  void StartWorker(int Mode, bool AllVolumes);
  void OnProgressTimer();
  void OnVolumeFinished(wxThreadEvent& Event);
  void OnRunFinished(wxThreadEvent& Event);
  void SetRowStatus(int Row, const wxString& Text);
  // What a row says when its run has ended: "Finished", or for a folder run
  // "Analysed".
  wxString FinishedText() const;
  // The analysis counts into the row's cells (and the status bar); false
  // when there are none yet.
  bool ShowCounts(int Row, const SharedStatus& Status, bool InStatusBar);
  void ShowReport();
  // The whole run's progress into the status bar's gauge and text.
  void ShowRunProgress(const SharedStatus& Status, uint64_t NowMs);
  void PlaceProgressGauge();
  void UpdatePauseText();
  void OnSetFocus(wxFocusEvent& Event);
  // After a button's menu or dialog held the pointer, the bar never saw it
  // leave: the button is let go unless the pointer is on button Id now
  // (-1: let go in any case).
  void ReleaseRibbonHover(wxRibbonButtonBar* Bar, int Id);
  // Test seam: with KORVANE_UI_GEOMETRY naming a file, the screen rectangle
  // of each ribbon element and drive list row, and the run state, are
  // written to it whenever they change (main_frame_geometry.cpp).
  void StartGeometryReport();
  void WriteGeometry();
  void OnPaint(wxPaintEvent& Event);

  CKVApp& m_app;
  std::unique_ptr<DefragThread> m_pDefragThread;  // the worker of the current or last run
  bool m_bFirstPaint = true;        // the update check at the first paint is still due
  std::function<void()> m_whenDrawn;  // what waits for the first paint
  CCustomRibbon* m_wndRibbonBar = nullptr;
  wxBitmapButton* m_MainButton = nullptr;
  wxButton* m_styleButton = nullptr;
  wxStatusBar* m_wndStatusBar = nullptr;
  wxGauge* m_wndProgress = nullptr;  // in the status bar's gauge field
  COutputWnd* m_wndOutput = nullptr;
  CChildView* m_wndView = nullptr;
  int m_nAppLook;
  std::function<bool(const wxString&)> m_openUrl;
  wxWindow* m_body = nullptr;  // what the docking manager lays out: the list and the pane
  wxAuiManager m_mgr;
  RibbonContent m_ribbon;
  wxTimer m_indicatorTimer;
  wxTimer m_progressTimer;        // 400 ms while a run goes on
  bool m_closeWhenDone = false;   // the window was closed during a run
  bool m_pauseShown = false;      // the Pause button says "Resume"
  std::vector<wxPopupWindow*> m_keyTips;
  wxTimer m_geometryTimer;
  std::string m_geometryFile;     // empty: no geometry report
  std::string m_geometryText;     // what was written last
  bool m_geometryMenuOpen = false;
  std::vector<RibbonContent::KeyTipTarget> m_keyTipTargets;
};
