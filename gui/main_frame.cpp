/*
 * Builds the main window and turns its events into commands. OnCreate makes the child windows,
 * styles and labels them, and only then binds the handlers, so these can rely on the ribbon, list
 * and pane being there. Ribbon clicks, menu choices and check boxes meet in RouteCommand, which
 * asks the drive list, then IsCommandEnabled, and then dispatches; the UI update handler uses the
 * same predicates to grey and tick controls. The app object's running flag is the shared state
 * that gates commands, language changes and closing.
 */
#include "gui/main_frame.h"

#include <algorithm>
#include <utility>

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/dcclient.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/filesys.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/ribbon/page.h>
#include <wx/sizer.h>
#include <wx/statusbr.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>


#include "frontend/command_text.h"
#include "frontend/language_files.h"
#include "frontend/log.h"
#include "frontend/volume_list.h"
#include "gui/child_view.h"
#include "gui/command_ids.h"
#include "gui/custom_ribbon.h"
#include "gui/defrag_thread.h"
#include "gui/icons.h"
#include "gui/kv_app.h"
#include "gui/output_wnd.h"
#include "gui/report_view.h"
#include "gui/user_store.h"
#include "gui/visual_styles.h"

namespace {

// Used by the constructor alone; OnCreate then pins the frame to MainFrameHeight, so 720 does not
// last.
constexpr int CreatedHeight = 720;
// The lock keys are polled, so an indicator can trail a key press by about this long.
constexpr int IndicatorPeriodMs = 300;
// The timers all report to the frame, and the id picks the handler in Bind, so the ids here must
// stay distinct.
constexpr int ProgressTimerId = 1;
// The file chooser fits the window's own size rather than the toolkit's larger default.
const wxSize FileDialogSize(MainFrameWidth - 40, MainFrameHeight - 60);
constexpr int IndicatorTimerId = 2;
constexpr int GeometryTimerId = 3;
const char* const ProductName = "Korvane";
// The pane's caption until the language gives its own (key 157).
const wchar_t* const DefaultPaneCaption = L"Cluster && Report";
constexpr const wchar_t* PaneCaptionKey = L"157";
// AddPane registers the pane under this name and every later GetPane finds it by the same name.
const char* const PaneName = "output";
// The vendor's page for writing to support (the Email command).
const char* const SupportPage = "support.php";
// The handbook: Handbook/<language>.html in the program folder, as the build
// and the package lay it out beside the Language folder.
const char* const HandbookFolder = "Handbook";
const char* const HandbookEnglish = "English.html";

// Both ends count. The callers use it on command ids, so it relies on the ids of a group being
// numbered without strangers between them.
bool InRange(int Id, int First, int Last) { return Id >= First && Id <= Last; }


}  // namespace

// Makes no child windows and starts no timer; OnCreate must follow. The look is read here because
// CreateRibbon and ApplyStyle need it. The style flags leave out the resize border and the
// maximize box, in keeping with the fixed size.
CMainFrame::CMainFrame(CKVApp& App)
    : wxFrame(nullptr, wxID_ANY, ProductName, wxDefaultPosition,
              wxSize(MainFrameWidth, CreatedHeight),
              wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX | wxCLIP_CHILDREN),
      m_app(App),
      m_nAppLook(ReadAppLook()),
      m_openUrl([](const wxString& Url) { return wxLaunchDefaultBrowser(Url); }),
      m_indicatorTimer(this, IndicatorTimerId),
      m_progressTimer(this, ProgressTimerId),
      m_geometryTimer(this, GeometryTimerId) {}

// The order matters: the worker is ended while the frame and its windows still exist, and the app
// is told last that the frame is gone.
CMainFrame::~CMainFrame() {
  HideKeyTips();
  m_pDefragThread.reset();  // stops and waits for a worker still running
  // The manager hooks itself into the event handling of m_body. As a member it dies before the
  // base class deletes the child windows, so it has to be unhooked here or m_body would keep a
  // dangling handler.
  m_mgr.UnInit();
  m_app.MainFrameGone(this);
}

// The steps depend on each other: the list comes before the pane, whose callbacks ask it for the
// selected row, and the ribbon, status bar and pane come before ApplyStyle and ApplyLanguage,
// which use them without null checks. A false return leaves the window half built with no frame
// handlers bound.
bool CMainFrame::OnCreate() {
  SetIcons(ProgramIcons());
  // The size is fixed: the frame always is 960 x 660.
  SetSizeHints(MainFrameWidth, MainFrameHeight, MainFrameWidth, MainFrameHeight);
  SetSize(MainFrameWidth, MainFrameHeight);

  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* ribbonRow = new wxBoxSizer(wxHORIZONTAL);
  m_MainButton = new wxBitmapButton(this, wxID_ANY, ApplicationButtonBitmap(), wxDefaultPosition,
                                    wxDefaultSize, wxBORDER_NONE);
  m_MainButton->SetToolTip(ProductName);
  m_MainButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ShowApplicationMenu(); });
  ribbonRow->Add(m_MainButton, 0, wxALIGN_TOP | wxALL, 2);

  // The docking manager takes over the layout of the window it manages. Giving it a child of its
  // own leaves the ribbon row to the frame's sizer.
  m_body = new wxWindow(this, wxID_ANY);
  m_mgr.SetManagedWindow(m_body);
  m_wndView = new CChildView(m_body, m_app.Volumes(), m_app.m_arrDiskMap, m_app.Language());
  // The cluster view fetches the selected row through a callback, so a repaint is enough to make
  // it follow the click. The null test covers the time before CreateOutputPane has run.
  m_wndView->OnRowClicked = [this] {
    if (m_wndOutput != nullptr) m_wndOutput->ClusterView()->Refresh(true);
  };
  m_wndView->OnEnumerated = [this] { SetStatusText0(m_app.GetLanguageString(L"M_READY")); };

  CreateRibbon();
  ribbonRow->Add(m_wndRibbonBar, 1, wxEXPAND);
  top->Add(ribbonRow, 0, wxEXPAND);
  top->Add(m_body, 1, wxEXPAND);
  SetSizer(top);

  if (!CreateStatusBarPanes()) return false;
  // AddPane only records the pane; the layout takes effect with m_mgr.Update, which ApplyLanguage
  // calls further down.
  m_mgr.AddPane(m_wndView, wxAuiPaneInfo().Name("list").CenterPane().PaneBorder(false));
  if (!CreateOutputPane()) return false;
  ApplyStyle();
  ApplyLanguage();
  FillLanguageCombo();
  Layout();
  // The button's place is worked out from the ribbon's width, so this has to come after Layout.
  PlaceStyleButton();

  // The log and the report of the last run are emptied: they hold one run.
  const wxString exe = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetName();
  // GetName drops folder and extension, so an executable tool.exe logs to tool.log. The file name
  // is appended directly, which means m_strProgramFolder must end with a separator; the report and
  // handbook paths count on that too.
  m_app.m_szLogFile = m_app.m_strProgramFolder + std::string(exe.utf8_str()) + ".log";
  EmptyRegularFile(m_app.m_szLogFile, FileOrigin::ProgramFolder);
  m_app.m_szReportFile = m_app.m_strProgramFolder + "Report.html";
  EmptyRegularFile(m_app.m_szReportFile, FileOrigin::ProgramFolder);

  // Binding comes after the building so that focus, paint or update events raised meanwhile do not
  // reach handlers whose windows are not made yet.
  Bind(wxEVT_RIBBONBUTTONBAR_CLICKED, &CMainFrame::OnRibbonButton, this);
  Bind(wxEVT_RIBBONBUTTONBAR_DROPDOWN_CLICKED, &CMainFrame::OnRibbonDropdown, this);
  Bind(wxEVT_MENU, &CMainFrame::OnMenu, this);
  Bind(wxEVT_CHECKBOX, &CMainFrame::OnCheckBox, this);
  Bind(wxEVT_COMBOBOX, &CMainFrame::OnCombo, this);
  Bind(wxEVT_UPDATE_UI, &CMainFrame::OnUpdateCommand, this);
  Bind(wxEVT_CHAR_HOOK, &CMainFrame::OnCharHook, this);
  Bind(wxEVT_CLOSE_WINDOW, &CMainFrame::OnClose, this);
  Bind(wxEVT_SET_FOCUS, &CMainFrame::OnSetFocus, this);
  Bind(wxEVT_PAINT, &CMainFrame::OnPaint, this);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { UpdateIndicators(); }, IndicatorTimerId);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { OnProgressTimer(); }, ProgressTimerId);
  Bind(EVT_VOLUME_DONE, &CMainFrame::OnVolumeFinished, this);
  Bind(EVT_DEFRAG_DONE, &CMainFrame::OnRunFinished, this);
  m_indicatorTimer.Start(IndicatorPeriodMs);
  StartGeometryReport();
  return true;
}

// The style button is a child of the bar but belongs to no page or sizer, so PlaceStyleButton has
// to position it by hand. Its label here lasts until ApplyLanguage finds a translated one.
void CMainFrame::CreateRibbon() {
  m_wndRibbonBar = new CCustomRibbon(this, wxID_ANY,
                                     wxRIBBON_BAR_FLOW_HORIZONTAL | wxRIBBON_BAR_SHOW_PAGE_LABELS |
                                         wxRIBBON_BAR_ALWAYS_SHOW_TABS);
  m_wndRibbonBar->SetArtProvider(CreateRibbonArt(StyleOf(m_nAppLook)));
  m_ribbon.Create(m_wndRibbonBar);
  m_styleButton = new wxButton(m_wndRibbonBar, ID_STYLE_MENU_BUTTON, "Style \u25BE",
                               wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT | wxBORDER_NONE);
  m_styleButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ShowStyleMenu(); });
}

// The status bar: the texts (field 0), the key indicators (1 to 3), and the
// whole run's progress: a bar (4) with its phase, percentage, elapsed and
// left time beside it (5).
bool CMainFrame::CreateStatusBarPanes() {
  m_wndStatusBar = CreateStatusBar(StatusFields, wxSTB_SHOW_TIPS | wxSTB_ELLIPSIZE_END | wxFULL_REPAINT_ON_RESIZE);
  if (m_wndStatusBar == nullptr) return false;
  // A width of -1 takes whatever the fixed fields leave. Fields 4 and 5 start at 0 because the
  // gauge is hidden.
  const int widths[StatusFields] = {-1, 48, 48, 48, 0, 0};
  m_wndStatusBar->SetStatusWidths(StatusFields, widths);
  m_wndProgress = new wxGauge(m_wndStatusBar, wxID_ANY, ProgressRange, wxDefaultPosition,
                              wxDefaultSize, wxGA_HORIZONTAL | wxGA_SMOOTH);
  m_wndProgress->Hide();
  // The status bar does not lay out the gauge, which is just a child window over a field, so it is
  // placed again on each resize. Skip lets the bar do its own size handling as well.
  m_wndStatusBar->Bind(wxEVT_SIZE, [this](wxSizeEvent& Event) {
    PlaceProgressGauge();
    Event.Skip();
  });
  SetStatusText0(m_app.GetLanguageString(L"M_LISTING"));
  UpdateIndicators();
  return true;
}

bool CMainFrame::CreateOutputPane() {
  // Selected row, current volume and texts are passed as functions, so the pane gets the values of
  // the moment it asks, and a language change needs no new pane.
  m_wndOutput = new COutputWnd(
      m_body, OutputViews{m_app.m_arrDiskMap, [this] { return m_wndView->GetSelectedRow(); },
                          [this] { return m_app.m_nCurVolume; },
                          [this](const std::wstring& Key) { return m_app.GetLanguageString(Key); },
                          m_app.m_settings.VendorSite});
  // Links the user clicks in the report go through the frame's opener, so a
  // later SetUrlOpener reaches them too.
  m_wndOutput->Report()->SetUrlOpener([this](const wxString& Url) { return m_openUrl(Url); });
  const wxString caption = ShownLabel(DefaultPaneCaption);
  return m_mgr.AddPane(m_wndOutput, wxAuiPaneInfo()
                                        .Name(PaneName)
                                        .Caption(caption)
                                        .Icon(RibbonBitmap(IMG_CLUSTER, 16))
                                        .Bottom()
                                        // room for the whole map and its legend
                                        .BestSize(300, 268)
                                        .MinSize(300, 268)
                                        .Gripper(false)
                                        .Floatable(true)
                                        .Dockable(true)
                                        .Resizable(true)
                                        .CloseButton(true)
                                        .PinButton(true)
                                        .MaximizeButton(false));
}

void CMainFrame::StartDriveList() { m_wndView->OnInitialUpdate(); }

void CMainFrame::BringForward() {
  if (IsIconized()) Iconize(false);
  Show();
  Raise();
  // A dialog the window shows comes forward with it.
  for (wxWindow* window : wxTopLevelWindows)
    if (window != this && window->GetParent() == this && window->IsShown()) window->Raise();
}

// The ribbon bar owns its art provider and deletes the previous one, so each call hands over a
// fresh object. Realize is needed because the art also decides sizes. The two buttons are ordinary
// controls that the art does not draw, hence their colours are set separately.
void CMainFrame::ApplyStyle() {
  const VisualStyle style = StyleOf(m_nAppLook);
  m_wndRibbonBar->SetArtProvider(CreateRibbonArt(style));
  m_wndRibbonBar->Realize();
  const wxColour back = style.Primary;
  m_MainButton->SetBackgroundColour(back);
  SetBackgroundColour(back);
  m_styleButton->SetBackgroundColour(back);
  m_styleButton->SetForegroundColour(style.Text);
  ApplyDockStyle(m_mgr, style);
}

void CMainFrame::OnApplicationLook(int Id) {
  wxBusyCursor wait;
  // Set before ApplyStyle, which takes the style from this field and not from a parameter.
  m_nAppLook = Id;
  ApplyStyle();
  PlaceStyleButton();
  Refresh(true);
  // Refresh only marks the window as dirty; Update paints it now, while the busy cursor is still
  // up.
  Update();
  WriteAppLook(m_nAppLook);
}

// Puts the button at the right end of the bar, 6 pixels from the edge: with a bar 900 wide and a
// button 60 wide, x is 900 - 60 - 6 = 834. It must run again whenever the label changes, since
// that changes the best width. Raise keeps the button above the bar's other children.
void CMainFrame::PlaceStyleButton() {
  if (m_styleButton == nullptr) return;
  const wxSize best = m_styleButton->GetBestSize();
  const int width = m_wndRibbonBar->GetClientSize().GetWidth();
  m_styleButton->SetSize(width - best.GetWidth() - 6, 1, best.GetWidth(), 22);
  m_styleButton->Raise();
}

// Can be repeated at any time after OnCreate has made the windows. Texts that must not vanish keep
// their former value or a default when the language lacks them.
void CMainFrame::ApplyLanguage() {
  CKVApp& app = m_app;
  const auto lookup = [&app](const std::wstring& key) { return app.GetLanguageString(key); };
  // Holds back painting while the labels change one by one. Freeze and Thaw must pair up, so no
  // return may be put between them.
  m_wndRibbonBar->Freeze();
  m_ribbon.ApplyLanguage(lookup);
  ElementTexts style;
  // Without texts for the style menu the button keeps the label and tip it has.
  if (m_ribbon.TextsOf(ID_STYLE_MENU_BUTTON, style)) {
    m_styleButton->SetLabel(ShownLabel(style.Label) + L" \u25BE");
    const std::wstring tip = app.GetLanguageString(L"M_STYLE_TOOLTIP");
    m_styleButton->SetToolTip(tip + (style.Description.empty() ? L"" : L"\n" + style.Description));
  }
  m_wndRibbonBar->Thaw();
  // Tab 0 is the cluster map and tab 1 the report, the same numbers that ShowTab and ActiveTab
  // use. An empty translation leaves the tab's label alone.
  for (int tab : {0, 1}) {
    const std::wstring label = lookup(std::to_wstring(tab == 0 ? IDS_TAB_CLUSTER : IDS_TAB_REPORT));
    if (!label.empty()) m_wndOutput->SetTabLabel(tab, label);
  }
  m_wndOutput->Report()->SetStartText(lookup(L"M_REPORT_START"));
  const std::wstring caption = lookup(PaneCaptionKey);
  m_mgr.GetPane(PaneName).Caption(ShownLabel(caption.empty() ? DefaultPaneCaption : caption));
  // A changed caption shows only after the manager has been updated.
  m_mgr.Update();
  m_wndRibbonBar->Refresh(true);
  m_wndRibbonBar->Update();
  m_wndView->ApplyLanguage();
  // While volumes are being listed or a run goes on, the status text tells about that and must not
  // be replaced by the ready text.
  if (!m_wndView->IsEnumerating() && !m_app.m_bRunning)
    SetStatusText0(app.GetLanguageString(L"M_READY"));
  m_wndOutput->ClusterView()->Refresh(true);
  Layout();
  PlaceStyleButton();
}

// Lists the languages and then the "more" entry, which has to stay last because OnLanguageSelected
// knows it by its position: with three languages it is index 3 of 4 entries. When the stored name
// is not in the list, the box is left without a selection.
void CMainFrame::FillLanguageCombo() {
  const std::vector<std::wstring> names = m_app.Language().LanguageNames();
  const std::wstring current = m_app.Language().StoredLanguageName();
  const std::wstring more = m_app.GetLanguageString(L"ID_MORE_LANGUAGE");
  for (wxComboBox* box : m_ribbon.LanguageCombos()) {
    box->Clear();
    for (const std::wstring& name : names) box->Append(name);
    box->Append(more);
    const int index = box->FindString(current, true);
    if (index != wxNOT_FOUND) box->SetSelection(index);
  }
}

// Does nothing during a run, matching IsCommandEnabled for ID_LANGUAGE. The boxes are kept in step
// with each other; SetSelection raises no combo box event, so setting them does not lead back
// here.
void CMainFrame::OnLanguageSelected(wxComboBox* Box) {
  if (Box == nullptr || m_app.m_bRunning) return;
  const int selected = Box->GetSelection();
  const int count = static_cast<int>(Box->GetCount());
  const std::wstring current = m_app.Language().StoredLanguageName();
  if (selected == count - 1) {
    // "More Languages...": the vendor's page; the language stays.
    OpenVendorPage("language.php");
    // The user's box now shows the "more" entry, so the language still in use is selected again.
    for (wxComboBox* box : m_ribbon.LanguageCombos()) {
      const int index = box->FindString(current, true);
      if (index != wxNOT_FOUND) box->SetSelection(index);
    }
    return;
  }
  if (selected < 0) return;
  const std::wstring name = Box->GetString(selected).ToStdWstring();
  const std::string failure = m_app.LoadLanguage(name);
  // Must come before the failure text is shown, because it may write the ready text into the same
  // status field.
  ApplyLanguage();
  // The language is in use; the status bar tells when it is not kept.
  if (!failure.empty()) SetStatusText0(wxString::FromUTF8(failure));
  const std::wstring more = m_app.GetLanguageString(L"ID_MORE_LANGUAGE");
  for (wxComboBox* box : m_ribbon.LanguageCombos()) {
    // The language names stay as they are; only the last entry is translated, so it is replaced in
    // place instead of refilling the box.
    const int last = static_cast<int>(box->GetCount()) - 1;
    if (last >= 0) box->SetString(last, more);
    const int index = box->FindString(name, true);
    if (index != wxNOT_FOUND) box->SetSelection(index);
  }
}

// The drive list sees a command before the enabled check, so that check does not cover what the
// list handles itself. False means either unknown or disabled just now; OnMenu then passes the
// event on.
bool CMainFrame::RouteCommand(int Id) {
  if (m_wndView != nullptr && m_wndView->OnCommand(Id)) return true;
  if (!IsCommandEnabled(Id)) return false;
  if (InRange(Id, ID_VIEW_APPLOOK_WIN_2000, ID_VIEW_APPLOOK_OFF_2007_AQUA)) {
    OnApplicationLook(Id);
    return true;
  }
  // ID_SHOW_REPORT is taken out of this range and handled in the switch. The scheduler and
  // settings ids never get this far, since IsCommandEnabled refuses them.
  if (InRange(Id, ID_DEFRAG_COMPUTER, ID_SETTINGS) && Id != ID_SHOW_REPORT) {
    OnDefragCommand(Id);
    return true;
  }
  switch (Id) {
    case ID_STYLE_MENU_BUTTON: ShowStyleMenu(); return true;
    case ID_SHOW_REPORT: ShowReport(); return true;
    case ID_VIEW_REPORT:
      ShowPane(true);
      m_wndOutput->ShowTab(1);
      return true;
    case ID_VIEW_CLUSTER:
      ShowPane(true);
      m_wndOutput->ShowTab(0);
      return true;
    case ID_VIEW_PANE: ShowPane(!IsPaneShown()); return true;
    case ID_CHECK_UPDATE: SetStatusText0(m_app.GetLanguageString(L"M_UPDATE_UNAVAILABLE")); return true;
    case ID_EMAIL: WriteToSupport(); return true;
    case ID_HANDBOOK: OpenHandbook(); return true;
    case ID_ADD_IMAGE: AddDiskImage(); return true;
    case ID_REMOVE_VOLUME: RemoveVolume(); return true;
    // Goes through OnClose, so leaving by the menu stops a run the same way as the window's close
    // button.
    case ID_APP_EXIT: Close(); return true;
    case ID_VIEW_STATUS_BAR:
      m_wndStatusBar->Show(!m_wndStatusBar->IsShown());
      // Makes the frame lay out its client area again, taking up or giving back the room of the
      // status bar.
      SendSizeEvent();
      return true;
    default: return false;
  }
}

bool CMainFrame::IsRunning() const { return m_app.m_bRunning != 0; }

// Asked both when drawing controls and when running a command, so a greyed command is also refused
// if it arrives some other way. An id not named here counts as enabled and is left for
// RouteCommand's default case to turn down.
bool CMainFrame::IsCommandEnabled(int Id) const {
  // The scheduler and the settings dialog are not part of this version; the
  // folder run needs the folder's volume in the drive table first.
  if (Id == ID_SCHEDULER || Id == ID_SETTINGS) return false;
  if (InRange(Id, ID_DEFRAG_COMPUTER, ID_DEFRAG_SORT_CHANGE) || Id == ID_DEFRAG_ANALYZE ||
      Id == ID_DEFRAG_PATH)
    return !IsRunning() && !m_wndView->IsEnumerating();
  if (Id == ID_DEFRAG_PAUSE || Id == ID_DEFRAG_STOP) return IsRunning();
  if (Id == ID_LANGUAGE) return !IsRunning();
  // Both change the drive table, so they wait until neither a run nor a listing is going on.
  if (Id == ID_ADD_IMAGE || Id == ID_REMOVE_VOLUME)
    return !IsRunning() && !m_wndView->IsEnumerating();
  return true;
}

// A tab's command is ticked only while the pane is visible: with the pane closed, neither is
// ticked although one tab is still the active one.
bool CMainFrame::IsCommandChecked(int Id) const {
  if (InRange(Id, ID_VIEW_APPLOOK_WIN_2000, ID_VIEW_APPLOOK_OFF_2007_AQUA)) return Id == m_nAppLook;
  switch (Id) {
    case ID_VIEW_CLUSTER: return IsPaneShown() && m_wndOutput->ActiveTab() == 0;
    case ID_VIEW_REPORT: return IsPaneShown() && m_wndOutput->ActiveTab() == 1;
    case ID_VIEW_PANE: return IsPaneShown();
    case ID_VIEW_STATUS_BAR: return m_wndStatusBar != nullptr && m_wndStatusBar->IsShown();
    case ID_DEFRAG_PAUSE: return IsRunning() && m_app.m_bPaused;
    case ID_SHOW_REPORT: return IsPaneShown() && m_wndOutput->ActiveTab() == 1;
    default: return false;
  }
}

wxString CMainFrame::PaneCaption() const {
  // GetPane is not a const method, hence the cast; nothing is changed. For an unknown name the
  // manager returns an empty pane, which gives an empty caption here and fails IsOk in
  // IsPaneShown.
  return const_cast<wxAuiManager&>(m_mgr).GetPane(PaneName).caption;
}

bool CMainFrame::IsPaneShown() const {
  const wxAuiPaneInfo& pane = const_cast<wxAuiManager&>(m_mgr).GetPane(PaneName);
  return pane.IsOk() && pane.IsShown();
}

void CMainFrame::ShowPane(bool Show) {
  wxAuiPaneInfo& pane = m_mgr.GetPane(PaneName);
  if (!pane.IsOk()) return;
  // Sets a flag only; the Update after it moves the windows. The focus goes to the pane on showing
  // and is left alone on hiding.
  pane.Show(Show);
  m_mgr.Update();
  if (Show) m_wndOutput->SetFocus();
}

void CMainFrame::SetStatusText0(const wxString& Text) {
  if (m_wndStatusBar != nullptr) m_wndStatusBar->SetStatusText(Text, 0);
}

void CMainFrame::OpenVendorPage(const char* Page) {
  const std::string url = VendorPageUrl(m_app.m_settings, Page);
  // An empty address means there is no page to open, and the opener is not called. The message
  // then names the bare page, for example language.php, where it would otherwise give the full
  // address.
  if (url.empty() || !m_openUrl(wxString::FromUTF8(url)))
    SetStatusText0(FillText(m_app.GetLanguageString(L"M_OPEN_FAILED"),
                              wxString::FromUTF8(url.empty() ? std::string(Page) : url).ToStdWstring()));
}

void CMainFrame::WriteToSupport() {
  const std::string url = VendorPageUrl(m_app.m_settings, SupportPage);
  if (url.empty()) {
    OpenVendorPage(SupportPage);  // says that the page cannot be opened
    return;
  }
  // Whether or not a browser comes up, the status bar gives the address.
  const std::wstring address = wxString::FromUTF8(url).ToStdWstring();
  const bool opened = m_openUrl(wxString::FromUTF8(url));
  SetStatusText0(FillText(m_app.GetLanguageString(opened ? L"M_EMAIL_OPENED" : L"M_EMAIL_NO_BROWSER"),
                          address));
}

std::string CMainFrame::HandbookPath() const {
  // The handbook in the display language where there is one, else the
  // English one, in the program folder as the Language folder is.
  const std::string folder = m_app.m_strProgramFolder + HandbookFolder + "/";
  const std::string language(wxString(m_app.Language().StoredLanguageName()).utf8_str());
  // A name containing a slash or backslash is passed over, which keeps the lookup inside the
  // handbook folder. A stored name German gives Handbook/German.html if that file exists, else
  // Handbook/English.html, whose existence is left for OpenHandbook to check.
  if (!language.empty() && language.find_first_of("/\\") == std::string::npos &&
      wxFileExists(wxString::FromUTF8(folder + language + ".html")))
    return folder + language + ".html";
  return folder + HandbookEnglish;
}

void CMainFrame::OpenHandbook() {
  const wxString path = wxString::FromUTF8(HandbookPath());
  if (!wxFileExists(path)) {
    SetStatusText0(
        FillText(m_app.GetLanguageString(L"M_HANDBOOK_MISSING"), path.ToStdWstring()));
    return;
  }
  // The opener takes addresses, so the path is turned into a file URL, which also escapes
  // characters such as spaces.
  const bool opened = m_openUrl(wxFileSystem::FileNameToURL(wxFileName(path)));
  SetStatusText0(FillText(
      m_app.GetLanguageString(opened ? L"M_HANDBOOK_OPENED" : L"M_HANDBOOK_NO_BROWSER"),
      path.ToStdWstring()));
}

void CMainFrame::AddDiskImage() {
  wxFileDialog dialog(this, m_app.GetLanguageString(L"M_ADD_IMAGE_TITLE"), wxGetHomeDir(),
                      wxEmptyString, m_app.GetLanguageString(L"M_ADD_IMAGE_FILTER"),
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST, wxDefaultPosition, FileDialogSize);
  if (dialog.ShowModal() != wxID_OK) return;
  const std::string path(dialog.GetPath().utf8_str());
  std::wstring volume;
  std::string why;
  // A result other than 0 is a failure, with its UTF-8 reason in why; the list is then left as it
  // is.
  if (m_app.Volumes().AddImage(path, volume, why) != 0) {
    SetStatusText0(wxString::FromUTF8(why));
    return;
  }
  SetStatusText0(FillText(m_app.GetLanguageString(L"M_ADD_IMAGE_DONE"),
                            dialog.GetPath().ToStdWstring(), volume));
  // Lists the volumes anew, by the same call as at the start, to bring the rows in line with the
  // changed table.
  m_wndView->OnInitialUpdate();
}

void CMainFrame::RemoveVolume() {
  const int row = m_wndView->GetSelectedRow();
  if (row < 0) {
    SetStatusText0(m_app.GetLanguageString(L"M_SELECT_VOLUME"));
    return;
  }
  // The volume is identified by the text of column 0, so that column must go on showing the name
  // RemoveVolume expects.
  const std::wstring volume = m_wndView->GetCellText(row, 0).ToStdWstring();
  std::string why;
  if (m_app.Volumes().RemoveVolume(volume, why) != 0) {
    SetStatusText0(wxString::FromUTF8(why));
    return;
  }
  SetStatusText0(FillText(m_app.GetLanguageString(L"M_REMOVE_DONE"), volume));
  m_wndView->OnInitialUpdate();
}

// The choice comes back to the frame as a menu event and goes through OnMenu to RouteCommand. The
// bitmap is set before the item is appended, and from then on the menu owns the item.
void CMainFrame::ShowApplicationMenu() {
  wxMenu menu;
  for (const RibbonElement& element : ApplicationMenuElements()) {
    ElementTexts texts;
    m_ribbon.TextsOf(element.Id, texts);
    auto* item = new wxMenuItem(&menu, element.Id, texts.Label, texts.Description);
    item->SetBitmap(RibbonBitmap(element.Image, 16));
    if (element.Id == ID_APP_EXIT) menu.AppendSeparator();
    menu.Append(item);
  }
  PopupMenu(&menu, m_MainButton->GetPosition() + wxPoint(0, m_MainButton->GetSize().GetHeight()));
}

void CMainFrame::ShowStyleMenu() {
  wxMenu menu;
  // Offers a part of the looks that RouteCommand accepts. Each label's key ends in the command id,
  // so renumbering these ids means renaming the keys in the language files.
  for (int id = ID_VIEW_APPLOOK_OFF_2007_BLUE; id <= ID_VIEW_APPLOOK_OFF_2007_AQUA; ++id) {
    std::wstring label = m_app.GetLanguageString(L"M_STYLE_MENU_" + std::to_wstring(id));
    menu.AppendRadioItem(id, label);
    menu.Check(id, id == m_nAppLook);
  }
  // The menu opens below the button, its right edge at the button's.
  const wxPoint corner = m_styleButton->GetScreenRect().GetBottomRight();
  // PopupMenu wants the left edge, so 180 is taken as the menu's width: with the button's right
  // edge at x = 940, the menu opens at 760.
  const wxSize size = menu.GetMenuItemCount() ? wxSize(180, 0) : wxSize(0, 0);
  PopupMenu(&menu, ScreenToClient(corner - wxPoint(size.x, 0)));
}

// Fields 4 and 5 get their width while a run shows its progress, and none
// otherwise.
void CMainFrame::PlaceProgressGauge() {
  if (m_wndStatusBar == nullptr || m_wndProgress == nullptr) return;
  const bool shown = m_wndProgress->IsShown();
  // In a bar 960 wide, the indicators take 3 x 48 = 144 and the progress fields 140 + 340 = 480,
  // which leaves about 336 for field 0 during a run and about 816 otherwise, less the borders.
  const int widths[StatusFields] = {-1, 48, 48, 48, shown ? ProgressGaugeWidth : 0,
                                    shown ? ProgressTextWidth : 0};
  m_wndStatusBar->SetStatusWidths(StatusFields, widths);
  wxRect field;
  // The widths have to be set first, because the rectangle follows from them. The gauge is inset
  // by 1 pixel at the sides and 2 above and below, to stay within the field's border.
  if (shown && m_wndStatusBar->GetFieldRect(ProgressGaugeField, field))
    m_wndProgress->SetSize(field.Deflate(1, 2));
}

void CMainFrame::UpdateIndicators() {
  if (m_wndStatusBar == nullptr) return;
  // For the lock keys this gives the toggled state, not whether the key is held down.
  const bool caps = wxGetKeyState(WXK_CAPITAL);
  const bool num = wxGetKeyState(WXK_NUMLOCK);
  const bool scroll = wxGetKeyState(WXK_SCROLL);
  const wxString texts[3] = {caps ? "CAP" : "", num ? "NUM" : "", scroll ? "SCRL" : ""};
  // Indicator i belongs to field i + 1. Writing only what changed spares the bar a repaint at
  // every tick.
  for (int i = 0; i < 3; ++i)
    if (m_wndStatusBar->GetStatusText(i + 1) != texts[i])
      m_wndStatusBar->SetStatusText(texts[i], i + 1);
}

// -- Events --------------------------------------------------------------------

void CMainFrame::OnRibbonButton(wxRibbonButtonBarEvent& Event) {
  const int id = Event.GetId();
  wxRibbonButtonBar* bar = Event.GetBar();
  RouteCommand(id);
  // A dialog the command showed (a file or folder chooser) took the pointer.
  if (bar != nullptr) ReleaseRibbonHover(bar, id);
}

// The bar drops its highlight when the pointer leaves it, so a leave event is made up and
// processed at once. With an Id of 0 or more, the button stays lit if the pointer is really over
// it.
void CMainFrame::ReleaseRibbonHover(wxRibbonButtonBar* Bar, int Id) {
  const wxPoint pointer = Bar->ScreenToClient(wxGetMousePosition());
  if (Id >= 0 && Bar->GetItemRect(Id).Contains(pointer)) return;
  wxMouseEvent leave(wxEVT_LEAVE_WINDOW);
  leave.SetEventObject(Bar);
  leave.SetPosition(pointer);
  Bar->GetEventHandler()->ProcessEvent(leave);
}

// Only the start button has a menu, filled from a run of consecutive ids. The chosen mode arrives
// as a menu event and so passes the same checks as a ribbon click.
void CMainFrame::OnRibbonDropdown(wxRibbonButtonBarEvent& Event) {
  if (Event.GetId() != ID_DEFRAG_START) return;
  wxMenu menu;
  for (int id = ID_DEFRAG_ONLY; id <= ID_DEFRAG_SORT_CHANGE; ++id) {
    ElementTexts texts;
    m_ribbon.TextsOf(id, texts);
    menu.Append(id, texts.Label, texts.Description);
  }
  Event.PopupMenu(&menu);
  // The menu's grab hid the pointer's moves from the bar, which would keep
  // the button lit even after the pointer has gone: it is let go now and
  // lit again by the next move over it.
  if (wxRibbonButtonBar* bar = Event.GetBar()) ReleaseRibbonHover(bar, -1);
}

void CMainFrame::OnMenu(wxCommandEvent& Event) {
  if (!RouteCommand(Event.GetId())) Event.Skip();
}

void CMainFrame::OnCheckBox(wxCommandEvent& Event) {
  RouteCommand(Event.GetId());
  // The box shows the state the command left, not the click.
  if (auto* box = dynamic_cast<wxCheckBox*>(Event.GetEventObject()))
    box->SetValue(IsCommandChecked(Event.GetId()));
}

void CMainFrame::OnCombo(wxCommandEvent& Event) {
  if (Event.GetId() == ID_LANGUAGE)
    OnLanguageSelected(dynamic_cast<wxComboBox*>(Event.GetEventObject()));
}

void CMainFrame::OnUpdateCommand(wxUpdateUIEvent& Event) {
  const int id = Event.GetId();
  const bool known = InRange(id, ID_VIEW_APPLOOK_WIN_2000, ID_VIEW_APPLOOK_OFF_2007_AQUA) ||
                     InRange(id, ID_DEFRAG_COMPUTER, ID_HANDBOOK) || id == ID_ADD_IMAGE ||
                     id == ID_REMOVE_VOLUME || id == ID_VIEW_STATUS_BAR;
  // IsCommandEnabled says yes to ids it does not know, so without this filter the frame would
  // enable controls that are none of its business.
  if (!known) {
    Event.Skip();
    return;
  }
  Event.Enable(IsCommandEnabled(id));
  // Check is called only for commands with an on and off state, so plain buttons are not treated
  // as checkable.
  if (InRange(id, ID_VIEW_APPLOOK_WIN_2000, ID_VIEW_APPLOOK_OFF_2007_AQUA) ||
      InRange(id, ID_VIEW_CLUSTER, ID_VIEW_PANE) || id == ID_VIEW_STATUS_BAR ||
      id == ID_DEFRAG_PAUSE || id == ID_SHOW_REPORT)
    Event.Check(IsCommandChecked(id));
  if (id == ID_DEFRAG_PAUSE) UpdatePauseText();
}

void CMainFrame::OnCharHook(wxKeyEvent& Event) {
  const int key = Event.GetKeyCode();
  // While tips are up, every key ends here and none reaches the focused control. A letter or digit
  // goes to OnKeyTip, and one that fits no tip closes them, as other keys do; Alt and Shift leave
  // them up.
  if (KeyTipsShown()) {
    if (key == WXK_ESCAPE) HideKeyTips();
    else if (key < 128 && wxIsalnum(key)) {
      if (!OnKeyTip(static_cast<wxChar>(key))) HideKeyTips();
    } else if (key != WXK_ALT && key != WXK_SHIFT) HideKeyTips();
    return;
  }
  if (key == WXK_F10 && Event.GetModifiers() == wxMOD_NONE) {
    ShowKeyTips();
    return;
  }
  // Alt with a letter skips the category tips and opens that category's element tips directly,
  // whatever the letter's case. The limit of 128 keeps the toolkit's special key codes out of the
  // letter test. Without a match the key travels on.
  if (Event.GetModifiers() == wxMOD_ALT && key < 128 && wxIsalpha(key)) {
    for (const auto& target : m_ribbon.CategoryKeyTips()) {
      if (wxToupper(target.Key) == wxToupper(key)) {
        ShowElementKeyTips(target.Category);
        return;
      }
    }
  }
  Event.Skip();
}

void CMainFrame::OnClose(wxCloseEvent& Event) {
  HideKeyTips();
  m_progressTimer.Stop();
  // If the close cannot be vetoed, the frame goes the normal way and its destructor waits for the
  // worker instead.
  if (IsRunning() && m_pDefragThread && Event.CanVeto()) {
    // The engine stops at its next move; the window goes at once and the
    // program ends when the worker has finished the log and the report.
    m_pDefragThread->Stop();
    m_closeWhenDone = true;
    Hide();
    Event.Veto();
    return;
  }
  m_indicatorTimer.Stop();
  Event.Skip();  // the frame is destroyed and the program ends
}

void CMainFrame::OnSetFocus(wxFocusEvent&) {
  // The frame itself has no use for the keyboard, so the focus is handed on to the list.
  if (m_wndView != nullptr) m_wndView->GetListCtrl()->SetFocus();
}

void CMainFrame::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);  // the views and bars cover the client area
  // The automatic update check belongs to the first paint; this version has
  // no update check. The toolkit draws the whole window in one pass, so
  // what waits for it runs after this paint, over a finished window.
  if (!m_bFirstPaint) return;
  m_bFirstPaint = false;
  // The exchange empties the field, so the function is queued once and is not kept alive
  // afterwards.
  if (m_whenDrawn) CallAfter(std::exchange(m_whenDrawn, nullptr));
}

// Holds a single function: a second call before the first paint replaces the first.
void CMainFrame::WhenFirstDrawn(std::function<void()> Then) {
  if (m_bFirstPaint)
    m_whenDrawn = std::move(Then);
  else
    CallAfter(std::move(Then));
}
