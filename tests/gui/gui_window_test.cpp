// The window under a virtual display: started on a program folder of its
// own with two image volumes, it lists them, switches language and style,
// keeps its fixed size and filters the ribbon's clicks. Screenshots of each
// state are saved for a person to look at (KORVANE_GUI_SHOTS, else the
// build's gui-shots folder).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>
#include <wx/combobox.h>
#include <wx/dcclient.h>
#include <wx/evtloop.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/ribbon/page.h>
#include <wx/statusbr.h>
#include <wx/filename.h>
#include <wx/filesys.h>
#include <wx/utils.h>

#include "frontend/disk_map.h"
#include "frontend/language_files.h"
#include "frontend/language_texts.h"
#include "frontend/volume_list.h"
#include "gui/child_view.h"
#include "gui/cluster_view.h"
#include "gui/command_ids.h"
#include "gui/custom_ribbon.h"
#include "gui/defrag_thread.h"
#include "gui/kv_app.h"
#include "gui/main_frame.h"
#include "gui/output_wnd.h"
#include "gui/report_view.h"
#include "gui/splash_wnd.h"
#include "tests/gui/window_support.h"
#include "tests/support/fat_fixture.h"
#include "tests/support/ntfs_fixture.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> g_asserts;
std::vector<std::string> g_openedUrls;  // pages the window asked the browser for  // wx assertions seen while the window ran
bool g_browserStarts = true;            // whether asking the browser succeeds
bool g_reportBrowserAtStart = false;    // the report view had its browser when the window was up

void RecordAssert(const wxString& File, int Line, const wxString& Function, const wxString& Cond,
                  const wxString& Message) {
  std::ostringstream text;
  text << File.ToStdString() << ":" << Line << " " << Function.ToStdString() << ": "
       << Cond.ToStdString() << " " << Message.ToStdString();
  g_asserts.push_back(text.str());
}


std::string ShotFolder() {
  const char* folder = std::getenv("KORVANE_GUI_SHOTS");
  std::string path = folder != nullptr && *folder != 0 ? folder : KORVANE_BUILD_DIR "/gui-shots";
  fs::create_directories(path);
  return path;
}

// A picture of the main window as the display shows it.
bool Screenshot(const std::string& Name) {
  Pump(300);
  const wxRect rect = TheApp().MainFrame()->GetScreenRect();
  const std::string path = ShotFolder() + "/" + Name + ".png";
  std::ostringstream command;
  command << "import -window root -crop " << rect.width << "x" << rect.height << "+" << rect.x
          << "+" << rect.y << " +repage " << ShellQuote(path);
  return RunCommand(command.str()) == 0 && fs::file_size(path) > 10000;
}

std::string ReadText(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program folder, images and user folders of the run, made once.
struct Fixture {
  ScratchDir Dir;
  std::string Program, Fat, Ntfs;
};
Fixture* g_env = nullptr;

class WindowEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_env = new Fixture;
    const std::string home = g_env->Dir.File("home");
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    g_env->Program = g_env->Dir.File("program") + "/";
    fs::create_directories(g_env->Program + "Language");
    for (const auto& file : fs::directory_iterator(KORVANE_LANGUAGE_DIR))
      fs::copy_file(file.path(), g_env->Program + "Language/" + file.path().filename().string());
    g_env->Fat = MakeFatImage(g_env->Dir, "camera.img", 32, 64 * 1024, 1);
    RunCommand("fatlabel " + ShellQuote(g_env->Fat) + " CAMERA");
    g_env->Ntfs = MakeNtfsImage(g_env->Dir, "windows.img", 32);
    RunCommand("ntfslabel " + ShellQuote(g_env->Ntfs) + " WINDATA");
    WriteFile(g_env->Program + "Settings.ini",
              "[Volumes]\r\nD=" + g_env->Fat + "\r\nE=" + g_env->Ntfs + "\r\n");

    wxSetAssertHandler(RecordAssert);
    static int argc = 1;
    static char name[] = "korvane";
    static char* argv[] = {name, nullptr};
    wxApp::SetInstance(new CKVApp);
    ASSERT_TRUE(wxEntryStart(argc, argv));
    m_loop = new wxEventLoop;
    wxEventLoopBase::SetActive(m_loop);
    AppStart start;
    start.ProgramFolder = g_env->Program;
    start.SingleInstance = false;
    start.ShowSplash = false;      // the splash has a test of its own
    start.DetectDevices = false;   // the two images only, whatever devices the machine has
    ASSERT_TRUE(TheApp().InitInstance(start));
    Pump(300);
    g_reportBrowserAtStart =
        TheApp().MainFrame()->OutputPane()->ReportView()->FindWindow(ReportBrowserId) != nullptr;
    // Web pages are noted, not opened.
    TheApp().MainFrame()->SetUrlOpener([](const wxString& Url) {
      g_openedUrls.push_back(Url.ToStdString());
      return g_browserStarts;
    });
  }
  void TearDown() override {
    if (CMainFrame* frame = TheApp().MainFrame()) frame->Destroy();
    Pump(200);
    TheApp().ExitInstance();
    wxEntryCleanup();
    delete m_loop;
    delete g_env;
  }

 private:
  wxEventLoop* m_loop = nullptr;
};

const ::testing::Environment* const g_window =
    ::testing::AddGlobalTestEnvironment(new WindowEnvironment);

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(TheApp().MainFrame(), nullptr);
    ASSERT_TRUE(PumpUntil([] { return !View()->IsEnumerating(); }, 60000));
  }
  void TearDown() override {
    for (const std::string& message : g_asserts) ADD_FAILURE() << "wx assertion: " << message;
    g_asserts.clear();
  }
  static CMainFrame* Frame() { return TheApp().MainFrame(); }
  static CChildView* View() { return Frame()->DriveList(); }
  static std::vector<std::string> Row(int Index) {
    std::vector<std::string> cells;
    for (int c = 0; c < DriveListColumns; ++c)
      cells.push_back(View()->GetCellText(Index, c).ToStdString());
    return cells;
  }
  static std::vector<std::string> ColumnTitles() {
    std::vector<std::string> titles;
    for (int c = 0; c < DriveListColumns; ++c) {
      wxListItem column;
      column.SetMask(wxLIST_MASK_TEXT);
      View()->GetListCtrl()->GetColumn(c, column);
      titles.push_back(column.GetText().ToStdString());
    }
    return titles;
  }
  static void ChooseLanguage(const wxString& Name, size_t Box = 0) {
    wxComboBox* box = Frame()->Content().LanguageCombos().at(Box);
    box->SetSelection(box->FindString(Name, true));
    Frame()->OnLanguageSelected(box);
    Pump(100);
  }
  static std::vector<std::string> ComboItems(size_t Box) {
    std::vector<std::string> items;
    for (const wxString& item : Frame()->Content().LanguageCombos().at(Box)->GetStrings())
      items.push_back(item.ToStdString());
    return items;
  }
};

TEST_F(WindowTest, ListsTheTwoImageVolumesInLetterOrderWithAMapEach) {
  ASSERT_EQ(View()->GetRowCount(), 2);
  EXPECT_EQ(ColumnTitles(), (std::vector<std::string>{"Volume", "Name", "Status", "Total Files",
                                                      "Directories", "Clusters", "Size", "Free",
                                                      "File System"}));
  const auto fat = Row(0), ntfs = Row(1);
  EXPECT_EQ(fat, (std::vector<std::string>{"D:", "CAMERA", "Ready", "0", "0", "0", "0.06 GB",
                                           fat[7], "FAT32"}));
  EXPECT_EQ(ntfs[0], "E:");
  EXPECT_EQ(ntfs[1], "WINDATA");
  EXPECT_EQ(ntfs[2], "Ready");
  EXPECT_EQ(ntfs[6], "0.03 GB");
  EXPECT_EQ(ntfs[8], "NTFS");
  for (const auto& row : {fat, ntfs}) EXPECT_NE(row[7].find(" GB"), std::string::npos) << row[7];

  // Row i and map i name the same volume.
  ASSERT_EQ(TheApp().m_arrDiskMap.Count(), 2);
  EXPECT_EQ(TheApp().m_arrDiskMap.Find(L"D:"), 0);
  EXPECT_EQ(TheApp().m_arrDiskMap.Find(L"E:"), 1);
  EXPECT_EQ(Frame()->StatusBar()->GetStatusText(0), "Ready");
  EXPECT_TRUE(Screenshot("1-english-black"));
}

TEST_F(WindowTest, HasTheFixedSizeAndNoWayToResize) {
  EXPECT_EQ(Frame()->GetSize(), wxSize(MainFrameWidth, MainFrameHeight));
  EXPECT_EQ(Frame()->GetMinSize(), Frame()->GetMaxSize());
  EXPECT_FALSE(Frame()->HasFlag(wxMAXIMIZE_BOX));
  EXPECT_FALSE(Frame()->HasFlag(wxRESIZE_BORDER));
  Frame()->SetSize(1200, 900);
  Pump(100);
  EXPECT_EQ(Frame()->GetSize(), wxSize(MainFrameWidth, MainFrameHeight));
}

TEST_F(WindowTest, RibbonShowsEveryCategoryWithTheTextsOfTheLanguage) {
  std::vector<std::string> pages;
  for (size_t i = 0; i < 3; ++i) pages.push_back(Frame()->Content().Page(i)->GetLabel().ToStdString());
  EXPECT_EQ(pages, (std::vector<std::string>{"Defragmentation", "View", "Help"}));
  EXPECT_EQ(Frame()->Ribbon()->GetPageCount(), 3u);

  struct Case {
    int Id;
    const char* Label;
    const char* Description;
  };
  const Case cases[] = {
      {ID_DEFRAG_START, "Start", "Defragment and fast optimize"},
      {ID_DEFRAG_PAUSE, "Pause", "Pause current operation"},
      {ID_DEFRAG_ONLY, "Defragment only, do not optimize", "Defragment only, do not optimize"},
      {ID_VIEW_PANE, "Toggle Cluster && Report Pane", "Show or hide the Cluster && Report Pane"},
      {ID_APP_EXIT, "E&xit", "Quit the application; prompts to save documents"},
      {ID_ADD_IMAGE, "Add Disk Image", "Add a disk image file to the list of volumes"},
      {ID_STYLE_MENU_BUTTON, "Style", "Choose one of the themes"},
  };
  for (const Case& c : cases) {
    ElementTexts texts;
    ASSERT_TRUE(Frame()->Content().TextsOf(c.Id, texts)) << c.Id;
    EXPECT_EQ(wxString(texts.Label), c.Label) << c.Id;
    EXPECT_EQ(wxString(texts.Tooltip), c.Label) << c.Id;
    EXPECT_EQ(wxString(texts.Description), c.Description) << c.Id;
  }
  // The language boxes keep having no label.
  ElementTexts language;
  ASSERT_TRUE(Frame()->Content().TextsOf(ID_LANGUAGE, language));
  EXPECT_TRUE(language.Label.empty());
  EXPECT_EQ(wxString(language.Tooltip), "Language");
  // Every button of the table was built.
  for (int id : {ID_DEFRAG_COMPUTER, ID_DEFRAG_START, ID_DEFRAG_PAUSE, ID_DEFRAG_STOP,
                 ID_DEFRAG_ANALYZE, ID_DEFRAG_PATH, ID_VIEW_CLUSTER, ID_SHOW_REPORT, ID_SCHEDULER,
                 ID_ADD_IMAGE, ID_REMOVE_VOLUME, ID_SETTINGS, ID_VIEW_REPORT, ID_CHECK_UPDATE,
                 ID_EMAIL, ID_HANDBOOK})
    EXPECT_NE(Frame()->Content().BarOf(id), nullptr) << id;
}

TEST_F(WindowTest, LanguageSwitchRelabelsTheWholeWindowAndIsKept) {
  EXPECT_EQ(ComboItems(0), (std::vector<std::string>{"Deutsch", "English", "More Languages..."}) );
  EXPECT_EQ(ComboItems(0), ComboItems(1));
  EXPECT_EQ(Frame()->Content().LanguageCombos()[0]->GetStringSelection(), "English");

  ChooseLanguage("Deutsch", 1);
  EXPECT_EQ(TheApp().Language().StoredLanguageName(), L"Deutsch");
  EXPECT_NE(ReadText(TheApp().m_strSettingsFile).find("Language=Deutsch"), std::string::npos);
  EXPECT_NE(Frame()->Content().Page(0)->GetLabel(), "Defragmentation");
  EXPECT_EQ(Frame()->Content().Page(0)->GetLabel(),
            wxString(TheApp().GetLanguageString(L"261")));
  EXPECT_NE(ColumnTitles()[0], "Volume");
  EXPECT_EQ(View()->GetCellText(0, 2), wxString(TheApp().GetLanguageString(L"M_READY")));
  EXPECT_NE(View()->GetCellText(0, 2), "Ready");
  for (size_t box : {0u, 1u}) {
    EXPECT_EQ(ComboItems(box).back(), wxString(TheApp().GetLanguageString(L"ID_MORE_LANGUAGE")));
    EXPECT_EQ(Frame()->Content().LanguageCombos()[box]->GetStringSelection(), "Deutsch");
  }
  EXPECT_EQ(Frame()->OutputPane()->GetTabLabel(0), wxString(TheApp().GetLanguageString(L"400")));
  EXPECT_TRUE(Frame()->OutputPane()->Report()->StartText().StartsWith("Starten Sie"))
      << Frame()->OutputPane()->Report()->StartText();
  // The longer German labels still fit: the last panel ends inside the ribbon.
  EXPECT_LE(Frame()->Content().Panel(0, 4)->GetScreenRect().GetRight(),
            Frame()->Ribbon()->GetScreenRect().GetRight());
  EXPECT_TRUE(Screenshot("2-deutsch-black"));
  Frame()->Ribbon()->SetActivePage(1);
  EXPECT_TRUE(Screenshot("3-deutsch-view-page"));
  Frame()->Ribbon()->SetActivePage(static_cast<size_t>(0));

  ChooseLanguage("English");
  EXPECT_EQ(ColumnTitles()[0], "Volume");
  EXPECT_EQ(Frame()->Content().Page(0)->GetLabel(), "Defragmentation");
}

// The button bar keeps pointers to the button under the mouse and the one
// being clicked; a click on Pause relabels that very button. Relabelling
// (Pause/Resume, a language switch) must keep the bar's button objects, or
// the bar writes into freed memory when it lays itself out again.
TEST_F(WindowTest, RelabellingKeepsTheButtonObjectsTheBarPointsAt) {
  wxRibbonButtonBar* bar = Frame()->Content().BarOf(ID_DEFRAG_PAUSE);
  ASSERT_NE(bar, nullptr);
  auto buttons = [bar] {
    std::vector<const void*> items;
    for (size_t i = 0; i < bar->GetButtonCount(); ++i) items.push_back(bar->GetItem(i));
    return items;
  };
  const std::vector<const void*> before = buttons();
  const std::wstring pauseText = TheApp().GetLanguageString(L"M_PAUSE");
  const std::wstring resumeText = TheApp().GetLanguageString(L"M_RESUME");
  const_cast<RibbonContent&>(Frame()->Content()).SetCommandText(ID_DEFRAG_PAUSE, resumeText);
  EXPECT_EQ(bar->GetItemById(ID_DEFRAG_PAUSE), before.at(1));
  EXPECT_EQ(buttons(), before);
  const_cast<RibbonContent&>(Frame()->Content()).SetCommandText(ID_DEFRAG_PAUSE, pauseText);
  EXPECT_EQ(buttons(), before);
  ChooseLanguage("Deutsch");
  EXPECT_EQ(buttons(), before);
  ChooseLanguage("English");
  EXPECT_EQ(buttons(), before);
  Frame()->Ribbon()->Realize();
}

// "Pause" becoming "Resume" moves nothing: the button keeps a width that
// fits both, in each language.
TEST_F(WindowTest, PauseKeepsOneWidthForPauseAndResume) {
  auto& content = const_cast<RibbonContent&>(Frame()->Content());
  wxRibbonButtonBar* bar = content.BarOf(ID_DEFRAG_PAUSE);
  ASSERT_NE(bar, nullptr);
  for (const char* language : {"English", "Deutsch"}) {
    ChooseLanguage(language);
    const wxRect pause = bar->GetItemRect(ID_DEFRAG_PAUSE);
    const wxRect stop = bar->GetItemRect(ID_DEFRAG_STOP);
    const wxRect advanced = Frame()->Content().Panel(0, 2)->GetScreenRect();
    content.SetCommandText(ID_DEFRAG_PAUSE, TheApp().GetLanguageString(L"M_RESUME"));
    Frame()->Ribbon()->Realize();
    Pump(50);
    EXPECT_EQ(bar->GetItemRect(ID_DEFRAG_PAUSE), pause) << language;
    EXPECT_EQ(bar->GetItemRect(ID_DEFRAG_STOP), stop) << language;
    EXPECT_EQ(Frame()->Content().Panel(0, 2)->GetScreenRect(), advanced) << language;
    content.SetCommandText(ID_DEFRAG_PAUSE, TheApp().GetLanguageString(L"M_PAUSE"));
    Frame()->Ribbon()->Realize();
  }
  ChooseLanguage("English");
}

// Each key tip of a category names one element: the language box can be
// reached by its letter.
TEST_F(WindowTest, EveryKeyTipOfACategoryIsItsOwn) {
  for (size_t category = 0; category < 3; ++category) {
    std::vector<wchar_t> keys;
    for (const auto& tip : Frame()->Content().ElementKeyTips(category)) {
      EXPECT_EQ(std::count(keys.begin(), keys.end(), tip.Key), 0)
          << "key " << char(tip.Key) << " twice in category " << category;
      keys.push_back(tip.Key);
    }
  }
  bool languageBox = false;
  for (const auto& tip : Frame()->Content().ElementKeyTips(0))
    if (tip.Key == L'L') languageBox = dynamic_cast<wxComboBox*>(tip.Window) != nullptr;
  EXPECT_TRUE(languageBox);
}

// German at the window's size: the column titles, the legend and the pane
// title are whole and translated, and the run buttons keep their large size.
TEST_F(WindowTest, GermanFitsTheWindow) {
  ChooseLanguage("Deutsch");
  wxListCtrl* list = View()->GetListCtrl();
  const std::vector<std::string> titles = ColumnTitles();
  int total = 0;
  for (int c = 0; c < DriveListColumns; ++c) {
    const int text = list->GetTextExtent(wxString::FromUTF8(titles[c])).GetWidth();
    EXPECT_GE(list->GetColumnWidth(c), text + 16) << titles[c];
    total += list->GetColumnWidth(c);
  }
  EXPECT_LE(total, list->GetClientSize().GetWidth());

  wxClientDC dc(Frame()->OutputPane()->ClusterView());
  dc.SetFont(wxFont(wxFontInfo(wxSize(0, 13)).Family(wxFONTFAMILY_SWISS).FaceName("Verdana")));
  std::vector<int> widths;
  for (const wchar_t* key : LegendKeys)
    widths.push_back(dc.GetTextExtent(wxString(TheApp().GetLanguageString(key))).GetWidth());
  const std::vector<int> lefts = CClusterView::LegendLefts(widths);
  for (size_t code = 0; code + 1 < lefts.size(); ++code)
    EXPECT_LT(lefts[code] + 15 + widths[code], lefts[code + 1]) << code;
  EXPECT_LE(lefts.back() + 15 + widths.back(), DiskMapOrigin + DiskMapCellPitch * DiskMapColumns);

  EXPECT_EQ(Frame()->PaneCaption(), "Cluster & Bericht");
  // Every large button of the first category keeps its large size (the
  // tallest), and the last panel ends inside the ribbon.
  const int large = Frame()->Content().BarOf(ID_DEFRAG_COMPUTER)->GetItemRect(ID_DEFRAG_COMPUTER).height;
  EXPECT_GE(large, 60);
  for (int id : {ID_DEFRAG_START, ID_DEFRAG_PAUSE, ID_DEFRAG_STOP, ID_DEFRAG_ANALYZE,
                 ID_DEFRAG_PATH, ID_SETTINGS})
    EXPECT_EQ(Frame()->Content().BarOf(id)->GetItemRect(id).height, large) << id;
  EXPECT_LE(Frame()->Content().Panel(0, 4)->GetScreenRect().GetRight(),
            Frame()->Ribbon()->GetScreenRect().GetRight());
  EXPECT_TRUE(Screenshot("2-deutsch-fits"));
  ChooseLanguage("English");
  EXPECT_EQ(Frame()->PaneCaption(), "Cluster & Report");
}

TEST_F(WindowTest, MoreLanguagesLeavesTheLanguageAsItWas) {
  wxComboBox* box = Frame()->Content().LanguageCombos()[0];
  box->SetSelection(static_cast<int>(box->GetCount()) - 1);
  g_openedUrls.clear();
  Frame()->OnLanguageSelected(box);
  EXPECT_EQ(TheApp().Language().StoredLanguageName(), L"English");
  EXPECT_EQ(box->GetStringSelection(), "English");
  EXPECT_EQ(g_openedUrls, (std::vector<std::string>{"https://korvane.org/language.php"}));
}

TEST_F(WindowTest, EveryVisualStyleIsDrawnAndTheChoiceIsKept) {
  for (int look = ID_VIEW_APPLOOK_WIN_2000; look <= ID_VIEW_APPLOOK_OFF_2007_AQUA; ++look) {
    Frame()->RouteCommand(look);
    EXPECT_EQ(Frame()->AppLook(), look);
    EXPECT_TRUE(Frame()->IsCommandChecked(look));
    if (look == ID_VIEW_APPLOOK_WIN_XP || look >= ID_VIEW_APPLOOK_OFF_2007_BLUE) {
      EXPECT_TRUE(Screenshot("4-style-" + std::to_string(look)));
    }
  }
  const std::string store = ReadText(std::string(getenv("XDG_CONFIG_HOME")) + "/korvane/korvane.conf");
  EXPECT_NE(store.find("ApplicationLook=218"), std::string::npos) << store;
  Frame()->RouteCommand(ID_VIEW_APPLOOK_OFF_2007_BLACK);
}

TEST_F(WindowTest, PaneAndStatusBarCommandsShowAndHideThem) {
  EXPECT_TRUE(Frame()->IsPaneShown());
  Frame()->RouteCommand(ID_VIEW_PANE);
  EXPECT_FALSE(Frame()->IsPaneShown());
  EXPECT_FALSE(Frame()->IsCommandChecked(ID_VIEW_PANE));
  Frame()->RouteCommand(ID_VIEW_REPORT);
  EXPECT_TRUE(Frame()->IsPaneShown());
  EXPECT_EQ(Frame()->OutputPane()->ActiveTab(), 1);
  EXPECT_TRUE(Frame()->IsCommandChecked(ID_VIEW_REPORT));
  EXPECT_FALSE(Frame()->IsCommandChecked(ID_VIEW_CLUSTER));
  Frame()->RouteCommand(ID_VIEW_CLUSTER);
  EXPECT_EQ(Frame()->OutputPane()->ActiveTab(), 0);

  Frame()->RouteCommand(ID_VIEW_STATUS_BAR);
  EXPECT_FALSE(Frame()->StatusBar()->IsShown());
  Frame()->RouteCommand(ID_VIEW_STATUS_BAR);
  EXPECT_TRUE(Frame()->StatusBar()->IsShown());
}

// Email and Handbook hand a page to the browser and always say in the
// status bar what happened and where the page is, a browser or not.
TEST_F(WindowTest, HelpCommandsOpenTheirPageAndSayWhereItIs) {
  const std::string handbook = g_env->Program + "Handbook/English.html";
  const std::string german = g_env->Program + "Handbook/Deutsch.html";
  const std::string support = "https://korvane.org/support.php";
  const auto fileUrl = [](const std::string& Path) {
    return wxFileSystem::FileNameToURL(wxFileName(wxString::FromUTF8(Path))).ToStdString();
  };
  struct Case {
    const char* What;
    int Command;
    bool HandbookShipped, BrowserStarts;
    std::string Opened;  // the address handed to the browser, "" for none
    std::string Said;    // what the status bar names
    const char* Outcome; // a word of the status text that says what happened
  };
  const Case cases[] = {
      {"email", ID_EMAIL, false, true, support, support, "browser"},
      {"email, no browser", ID_EMAIL, false, false, support, support, "No web browser"},
      {"no handbook", ID_HANDBOOK, false, true, "", handbook, "missing"},
      {"handbook", ID_HANDBOOK, true, true, fileUrl(handbook), handbook, "browser"},
      {"handbook, no browser", ID_HANDBOOK, true, false, fileUrl(handbook), handbook,
       "No web browser"},
  };
  for (const Case& c : cases) {
    fs::remove_all(g_env->Program + "Handbook");
    if (c.HandbookShipped) fs::copy(KORVANE_HANDBOOK_DIR, g_env->Program + "Handbook");
    g_browserStarts = c.BrowserStarts;
    g_openedUrls.clear();
    Frame()->SetStatusText0("");
    EXPECT_TRUE(Frame()->RouteCommand(c.Command)) << c.What;
    EXPECT_EQ(g_openedUrls, c.Opened.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{c.Opened})
        << c.What;
    const wxString said = Frame()->StatusBar()->GetStatusText(0);
    EXPECT_NE(said.Find(wxString::FromUTF8(c.Said)), wxNOT_FOUND) << c.What << ": " << said;
    EXPECT_NE(said.Find(c.Outcome), wxNOT_FOUND) << c.What << ": " << said;
  }
  g_browserStarts = true;

  // In German the German handbook is opened.
  ChooseLanguage("Deutsch");
  g_openedUrls.clear();
  EXPECT_TRUE(Frame()->RouteCommand(ID_HANDBOOK));
  EXPECT_EQ(g_openedUrls, std::vector<std::string>{fileUrl(german)});
  ChooseLanguage("English");
  fs::remove_all(g_env->Program + "Handbook");
}

// The shipped handbook covers what a new user asks: every mode of the
// ribbon by its label, what is never moved, the 15-minute rule, the files
// of the program folder and each colour of the cluster map's legend.
TEST(Handbook, CoversTheModesTheRulesTheFilesAndTheLegend) {
  const std::string english = ReadText(std::string(KORVANE_HANDBOOK_DIR) + "/English.html");
  ASSERT_FALSE(english.empty());
  std::vector<std::string> wanted = {"15 minutes", "below 24", "$MFT", "Settings.ini",
                                     "korvane.log", "Report.html", "~/.local/share/korvane"};
  for (int id : {ID_DEFRAG_START, ID_DEFRAG_ONLY, ID_DEFRAG_MOVE_TO_END, ID_DEFRAG_SORT_NAME,
                 ID_DEFRAG_SORT_SIZE, ID_DEFRAG_SORT_ACCESS, ID_DEFRAG_SORT_CHANGE,
                 ID_DEFRAG_ANALYZE, ID_DEFRAG_COMPUTER, ID_DEFRAG_PATH}) {
    const wxString text = BuiltInLanguageString(std::to_wstring(id));
    std::string label = text.AfterFirst('\n').ToStdString();
    // "Optimize by sorting all files by name": the handbook says "Sort by name".
    if (label.rfind("Optimize by sorting all files by ", 0) == 0)
      label = "Sort by " + label.substr(std::string("Optimize by sorting all files by ").size());
    wanted.push_back(label);
  }
  for (const wchar_t* key : LegendKeys)
    wanted.push_back(">" + wxString(BuiltInLanguageString(key)).ToStdString() + "<");
  for (const ColourRgb& rgb : ClusterColourTable) {
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%02x%02x%02x", rgb.Red, rgb.Green, rgb.Blue);
    wanted.push_back(colour);
  }
  for (const std::string& text : wanted)
    EXPECT_NE(english.find(text), std::string::npos) << "the handbook never says " << text;
  EXPECT_FALSE(ReadText(std::string(KORVANE_HANDBOOK_DIR) + "/Deutsch.html").empty());
}

// Starting the web engine takes seconds: the window does not wait for it at
// its start, and the report's browser is made when the report is shown.
TEST_F(WindowTest, TheReportBrowserIsMadeWhenTheReportIsFirstShown) {
  EXPECT_FALSE(g_reportBrowserAtStart);
  COutputWnd* pane = Frame()->OutputPane();
  const int before = pane->ActiveTab();
  pane->ShowTab(1);
  EXPECT_NE(pane->ReportView()->FindWindow(ReportBrowserId), nullptr);
  pane->ShowTab(before < 0 ? 0 : before);
}

TEST_F(WindowTest, RunCommandsAreEnabledByWhetherARunGoesOn) {
  struct Case {
    int Id;
    bool Idle, Running;
  };
  const Case cases[] = {
      {ID_DEFRAG_COMPUTER, true, false}, {ID_DEFRAG_START, true, false},
      {ID_DEFRAG_SORT_CHANGE, true, false}, {ID_DEFRAG_ANALYZE, true, false},
      {ID_DEFRAG_PAUSE, false, true},      {ID_DEFRAG_STOP, false, true},
      {ID_SHOW_REPORT, true, true},        {ID_LANGUAGE, true, false},
      {ID_ADD_IMAGE, true, false},         {ID_REMOVE_VOLUME, true, false},
      {ID_VIEW_CLUSTER, true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(Frame()->IsCommandEnabled(c.Id), c.Idle) << c.Id;
  TheApp().m_bRunning = 1;
  for (const Case& c : cases) EXPECT_EQ(Frame()->IsCommandEnabled(c.Id), c.Running) << c.Id;
  TheApp().m_bRunning = 0;
}

TEST_F(WindowTest, RemoveVolumeAndAddDiskImageChangeTheListAndTheSettings) {
  View()->GetListCtrl()->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  EXPECT_TRUE(Frame()->RouteCommand(ID_REMOVE_VOLUME));
  ASSERT_TRUE(PumpUntil([] { return !View()->IsEnumerating(); }, 60000));
  ASSERT_EQ(View()->GetRowCount(), 1);
  EXPECT_EQ(View()->GetCellText(0, 0), "D:");
  EXPECT_EQ(TheApp().m_arrDiskMap.Count(), 1);
  EXPECT_EQ(ReadText(TheApp().m_strSettingsFile).find("E="), std::string::npos);

  // Nothing selected: nothing removed, and the status bar says why.
  View()->GetListCtrl()->SetItemState(0, 0, wxLIST_STATE_SELECTED);
  Frame()->RouteCommand(ID_REMOVE_VOLUME);
  EXPECT_EQ(View()->GetRowCount(), 1);
  EXPECT_EQ(Frame()->StatusBar()->GetStatusText(0), "Select a volume first.");

  // Added again, the image takes the first free letter; rows stay in letter
  // order.
  std::wstring volume;
  std::string why;
  ASSERT_EQ(TheApp().Volumes().AddImage(g_env->Ntfs, volume, why), 0u) << why;
  EXPECT_EQ(volume, L"C:");
  View()->OnInitialUpdate();
  ASSERT_TRUE(PumpUntil([] { return !View()->IsEnumerating(); }, 60000));
  ASSERT_EQ(View()->GetRowCount(), 2);
  EXPECT_EQ(View()->GetCellText(0, 0), "C:");
  EXPECT_EQ(View()->GetCellText(0, 8), "NTFS");
  EXPECT_EQ(View()->GetCellText(1, 0), "D:");
  EXPECT_NE(ReadText(TheApp().m_strSettingsFile).find("C=" + g_env->Ntfs), std::string::npos);

  // An image that holds no FAT or NTFS is refused with a reason.
  const std::string junk = g_env->Dir.File("junk.img");
  WriteFile(junk, std::string(1 << 20, '\0'));
  EXPECT_NE(TheApp().Volumes().AddImage(junk, volume, why), 0u);
  EXPECT_FALSE(why.empty());
}

TEST_F(WindowTest, RibbonIgnoresDoubleClicksOnTabsAndStrayRightClicks) {
  CCustomRibbon* ribbon = Frame()->Ribbon();
  ASSERT_EQ(ribbon->GetDisplayMode(), wxRIBBON_BAR_PINNED);
  for (wxEventType type : {wxEVT_LEFT_DCLICK, wxEVT_RIGHT_UP}) {
    wxMouseEvent click(type);
    click.SetEventObject(ribbon);
    click.SetPosition(wxPoint(80, 10));  // on the first tab
    ribbon->GetEventHandler()->ProcessEvent(click);
    Pump(50);
    EXPECT_EQ(ribbon->GetDisplayMode(), wxRIBBON_BAR_PINNED);
  }
  EXPECT_FALSE(ribbon->InCaptionBand(wxPoint(80, 10)));
}

TEST_F(WindowTest, KeyTipsOpenACategoryAndRunItsCommand) {
  Frame()->ShowKeyTips();
  EXPECT_TRUE(Frame()->KeyTipsShown());
  EXPECT_TRUE(Screenshot("5-key-tips"));
  wxKeyEvent view(wxEVT_CHAR_HOOK);
  view.m_keyCode = 'V';
  Frame()->GetEventHandler()->ProcessEvent(view);
  EXPECT_EQ(Frame()->Ribbon()->GetActivePage(), 1);
  EXPECT_TRUE(Frame()->KeyTipsShown());
  EXPECT_TRUE(Screenshot("6-key-tips-view"));
  wxKeyEvent report(wxEVT_CHAR_HOOK);
  report.m_keyCode = 'R';
  Frame()->GetEventHandler()->ProcessEvent(report);
  EXPECT_FALSE(Frame()->KeyTipsShown());
  EXPECT_EQ(Frame()->OutputPane()->ActiveTab(), 1);
  Frame()->RouteCommand(ID_VIEW_CLUSTER);
  Frame()->Ribbon()->SetActivePage(static_cast<size_t>(0));
}

// A dialog takes its title and the texts of its controls from the language;
// edit fields keep their text, and controls without an entry keep theirs.
TEST_F(WindowTest, DialogsTakeTheirTextsFromTheLanguage) {
  const std::string german = g_env->Program + "Language/Test.ini";
  WriteFile(german,
            "[General Settings]\r\nLanguage=Test\r\n[String]\r\nIDD_234_Title=Title\\nkept\r\n"
            "IDD_234_1=Accept\\nnow\r\nIDD_234_1001=not for edit fields\r\nIDD_234_2=\r\n");
  TheApp().LoadLanguage(L"Test");
  wxDialog dialog(Frame(), wxID_ANY, "Resource title");
  auto* ok = new wxButton(&dialog, 1, "OK");
  auto* cancel = new wxButton(&dialog, 2, "Cancel");
  auto* edit = new wxTextCtrl(&dialog, 1001, "typed");
  TheApp().ApplyDialogTexts(&dialog, 234);
  EXPECT_EQ(dialog.GetTitle(), "Title\\nkept");  // a title is taken as it stands
  EXPECT_EQ(ok->GetLabel(), "Accept\nnow");
  EXPECT_EQ(cancel->GetLabel(), "Cancel");
  EXPECT_EQ(edit->GetValue(), "typed");
  TheApp().LoadLanguage(L"English");
  fs::remove(german);
}

TEST_F(WindowTest, SettingsAreWrittenAtExitAndTheLanguageFileExists) {
  EXPECT_TRUE(fs::exists(g_env->Program + "Language/English.ini") ||
              TheApp().m_strLanguageFile.find("Deutsch") != std::string::npos);
  EXPECT_FALSE(TheApp().m_strLanguageFile.empty());
  TheApp().m_nAutoUpdate = 1;
  TheApp().ExitInstance();
  const std::string settings = ReadText(TheApp().m_strSettingsFile);
  EXPECT_NE(settings.find("AutoUpdate=1"), std::string::npos) << settings;
  EXPECT_NE(settings.find("Schedule Task=1"), std::string::npos) << settings;
  EXPECT_NE(settings.find("D=" + g_env->Fat), std::string::npos) << settings;
}

}  // namespace

namespace {

// Every file of a FAT image, copied out by mtools into Folder.
bool ExtractFat(const std::string& Image, const std::string& Folder) {
  fs::create_directories(Folder);
  return RunCommand("mcopy -s -n -i " + ShellQuote(Image) + " '::*' " + ShellQuote(Folder)) == 0;
}

int CountCells(int Row, int Colour) {
  int count = 0;
  for (const DrawData& cell : TheApp().m_arrDiskMap.Snapshot(Row).m_arrDraw)
    count += cell.m_nColour == Colour ? 1 : 0;
  return count;
}

// The window's runs on volumes added for them: commands through their ids,
// the worker, the timer's texts, pause, stop, the report.
class WindowRunTest : public ::testing::Test {
 protected:
  static CMainFrame* Frame() { return TheApp().MainFrame(); }
  static CChildView* View() { return Frame()->DriveList(); }
  // Adds an image and selects its row; its row index.
  static int AddAndSelect(const std::string& Image) {
    EXPECT_TRUE(PumpUntil([] { return !View()->IsEnumerating(); }, 60000));
    std::wstring volume;
    std::string why;
    EXPECT_EQ(TheApp().Volumes().AddImage(Image, volume, why), 0u) << why;
    View()->OnInitialUpdate();
    EXPECT_TRUE(PumpUntil([] { return !View()->IsEnumerating(); }, 60000));
    for (int row = 0; row < View()->GetRowCount(); ++row) {
      if (View()->GetCellText(row, 0) == wxString(volume)) {
        View()->GetListCtrl()->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        return row;
      }
    }
    ADD_FAILURE() << "no row for the added image";
    return -1;
  }
  static bool WaitForRunEnd() {
    return PumpUntil([] { return !Frame()->IsRunning(); }, 240000);
  }
  static wxString Status(int Row) { return View()->GetCellText(Row, 2); }
  void TearDown() override {
    for (const std::string& message : g_asserts) ADD_FAILURE() << "wx assertion: " << message;
    g_asserts.clear();
  }
};

TEST_F(WindowRunTest, AnalysisThenStartWithPauseDefragmentsAFat32Image) {
  const std::string image = MakeFragmentedFatImage(g_env->Dir, 32);
  ASSERT_FALSE(image.empty());
  ASSERT_TRUE(ExtractFat(image, g_env->Dir.File("fat-before")));
  const int row = AddAndSelect(image);
  ASSERT_GE(row, 0);

  EXPECT_TRUE(Frame()->RouteCommand(ID_DEFRAG_ANALYZE));
  EXPECT_TRUE(Frame()->IsRunning());
  EXPECT_FALSE(Frame()->IsCommandEnabled(ID_DEFRAG_START));
  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_EQ(Status(row), "Finished");
  EXPECT_NE(View()->GetCellText(row, 3), "0");  // files
  EXPECT_NE(View()->GetCellText(row, 5), "0");  // clusters
  const int fragmentedBefore = CountCells(row, 4);
  EXPECT_GT(fragmentedBefore, 0);
  EXPECT_GT(fs::file_size(TheApp().m_szReportFile), 1000u);
  EXPECT_EQ(Frame()->OutputPane()->ActiveTab(), 1);  // the report is shown
  EXPECT_TRUE(Screenshot("7-fat32-analysis-report"));
  Frame()->RouteCommand(ID_VIEW_CLUSTER);
  EXPECT_TRUE(Screenshot("7-fat32-analysed"));

  // Start, and pause at once: the worker halts at its next callback, the map
  // and the counters stand still, the row says "Paused".
  Frame()->RouteCommand(ID_VIEW_CLUSTER);
  EXPECT_TRUE(Frame()->RouteCommand(ID_DEFRAG_START));
  EXPECT_TRUE(Frame()->RouteCommand(ID_DEFRAG_PAUSE));
  EXPECT_TRUE(Frame()->IsCommandChecked(ID_DEFRAG_PAUSE));
  ElementTexts pause;
  Frame()->Content().TextsOf(ID_DEFRAG_PAUSE, pause);
  EXPECT_EQ(wxString(pause.Label), "Resume");
  Pump(600);
  const DiskMap frozen = TheApp().m_arrDiskMap.Snapshot(row);
  const wxString counts = View()->GetCellText(row, 3);
  Pump(2000);
  EXPECT_EQ(Status(row), "Paused");
  EXPECT_EQ(View()->GetCellText(row, 3), counts);
  const DiskMap later = TheApp().m_arrDiskMap.Snapshot(row);
  ASSERT_EQ(later.m_arrDraw.size(), frozen.m_arrDraw.size());
  for (size_t i = 0; i < later.m_arrDraw.size(); ++i)
    ASSERT_EQ(later.m_arrDraw[i].m_nColour, frozen.m_arrDraw[i].m_nColour) << i;
  EXPECT_TRUE(Frame()->IsRunning());

  EXPECT_TRUE(Frame()->RouteCommand(ID_DEFRAG_PAUSE));  // resume
  Frame()->Content().TextsOf(ID_DEFRAG_PAUSE, pause);
  EXPECT_EQ(wxString(pause.Label), "Pause");
  // Held again while it defragments, for a picture of the map mid-run (a
  // fast machine may finish first).
  const std::wstring defragment = TheApp().GetLanguageString(L"M_DEFRAGMENT");
  if (PumpUntil([&defragment] {
        return !Frame()->IsRunning() ||
               Frame()->Run()->State().ReadSharedStatus().szPhase == defragment;
      }, 120000) && Frame()->IsRunning()) {
    Frame()->RouteCommand(ID_DEFRAG_PAUSE);
    // Ticks change nothing while paused; a repaint shows where it stands.
    Frame()->OutputPane()->ClusterView()->Refresh();
    // The status bar holds the whole run's bar with its texts beside it.
    EXPECT_TRUE(Frame()->ProgressGauge()->IsShown());
    EXPECT_GT(Frame()->ProgressGauge()->GetValue(), 0);
    EXPECT_NE(Frame()->StatusBar()->GetStatusText(ProgressTextField).Find(" elapsed"), wxNOT_FOUND)
        << Frame()->StatusBar()->GetStatusText(ProgressTextField);
    EXPECT_TRUE(Screenshot("8-fat32-mid-run"));
    Frame()->RouteCommand(ID_DEFRAG_PAUSE);
  } else {
    std::printf("the run ended before a picture mid-run\n");
  }
  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_EQ(Status(row), "Finished");
  // The run's bar and its texts go with the run.
  EXPECT_FALSE(Frame()->ProgressGauge()->IsShown());
  EXPECT_EQ(Frame()->StatusBar()->GetStatusText(ProgressTextField), "");
  EXPECT_LT(CountCells(row, 4), fragmentedBefore);
  EXPECT_EQ(Frame()->OutputPane()->ActiveTab(), 1);
  EXPECT_TRUE(Screenshot("9-fat32-report"));
  Frame()->RouteCommand(ID_VIEW_CLUSTER);
  EXPECT_TRUE(Screenshot("9-fat32-defragmented"));

  EXPECT_TRUE(FsckClean(image));
  ASSERT_TRUE(ExtractFat(image, g_env->Dir.File("fat-after")));
  EXPECT_EQ(RunCommand("diff -r " + ShellQuote(g_env->Dir.File("fat-before")) + " " +
                       ShellQuote(g_env->Dir.File("fat-after"))),
            0);
  // The log holds the run.
  EXPECT_NE(ReadText(TheApp().m_szLogFile).find("Korvane"), std::string::npos);
}

TEST_F(WindowRunTest, StopWhilePausedEndsTheRunAsStopped) {
  const std::string image = MakeFragmentedFatImage(g_env->Dir, 16);
  ASSERT_FALSE(image.empty());
  const int row = AddAndSelect(image);
  ASSERT_GE(row, 0);
  EXPECT_TRUE(Frame()->RouteCommand(ID_DEFRAG_SORT_NAME));
  EXPECT_TRUE(Frame()->RouteCommand(ID_DEFRAG_PAUSE));
  Pump(300);
  EXPECT_TRUE(Frame()->RouteCommand(ID_DEFRAG_STOP));
  EXPECT_EQ(Status(row), "Stopped");
  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_EQ(Status(row), "Stopped");
  EXPECT_EQ(Frame()->StatusBar()->GetStatusText(0), "Stopped");
  EXPECT_TRUE(FsckClean(image));
  const std::string report = ReadText(TheApp().m_szReportFile);
  EXPECT_NE(report.find("</html>"), std::string::npos);  // the footer was written
}

TEST_F(WindowRunTest, ALogThatCannotBeWrittenStopsTheRunBeforeAnyMove) {
  const std::string image = MakeFragmentedFatImage(g_env->Dir, 16, 8192, "unwritable-log.img");
  ASSERT_FALSE(image.empty());
  const std::string copy = g_env->Dir.File("unwritable-log-before.img");
  fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
  const int row = AddAndSelect(image);
  ASSERT_GE(row, 0);
  // Another user's link planted as the window's log in the program folder.
  const std::string log = TheApp().m_szLogFile;
  const std::string victim = g_env->Dir.File("victim.txt");
  WriteFile(victim, "keep me\n");
  fs::remove(log);
  fs::create_symlink(victim, log);

  EXPECT_TRUE(Frame()->RouteCommand(ID_DEFRAG_START));
  ASSERT_TRUE(WaitForRunEnd());
  const wxString status = Frame()->StatusBar()->GetStatusText(0);
  EXPECT_NE(status.Find("symbolic link"), wxNOT_FOUND) << status;
  EXPECT_EQ(Status(row), status);
  EXPECT_EQ(ReadText(victim), "keep me\n");
  EXPECT_TRUE(fs::is_symlink(log));
  EXPECT_EQ(RunCommand("cmp -s " + ShellQuote(image) + " " + ShellQuote(copy)), 0)
      << "the image changed although the run could not keep its log";
  fs::remove(log);
}

TEST_F(WindowRunTest, AnalysisAndAFullRunOnAnNtfsImage) {
  const std::string image = MakeFragmentedNtfsImage(g_env->Dir, "ntfs-run.img");
  ASSERT_FALSE(image.empty());
  const auto before = NtfsSnapshot(image, FragmentedNtfsFiles());
  const int row = AddAndSelect(image);
  ASSERT_GE(row, 0);
  EXPECT_TRUE(Frame()->RouteCommand(ID_DEFRAG_ANALYZE));
  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_EQ(Status(row), "Finished");
  // The map shows the volume: its metadata files cannot be moved.
  EXPECT_GT(CountCells(row, 3), 0);
  EXPECT_LT(CountCells(row, 0), DiskMapCells);
  EXPECT_TRUE(Frame()->RouteCommand(ID_DEFRAG_START));
  ASSERT_TRUE(WaitForRunEnd());
  EXPECT_EQ(Status(row), "Finished");
  EXPECT_TRUE(Screenshot("10-ntfs-defragmented"));
  std::string output;
  EXPECT_TRUE(NtfsConsistent(image, &output)) << output;
  EXPECT_EQ(NtfsSnapshot(image, FragmentedNtfsFiles()), before);
}

// A folder of this machine: its volume gets a letter and a row for the run,
// which analyses it (a mounted file system is only read).
TEST_F(WindowRunTest, AFolderRunAnalysesTheFolderInARowOfItsOwn) {
  ASSERT_TRUE(PumpUntil([] { return !View()->IsEnumerating(); }, 60000));
  const std::string folder = g_env->Dir.File("folder run");
  fs::create_directories(folder + "/sub");
  WriteFile(folder + "/a.txt", std::string(10000, 'a'));
  WriteFile(folder + "/sub/b.txt", std::string(20000, 'b'));
  std::string type;  // the folder's file system as findmnt names it
  ASSERT_EQ(RunCommand("findmnt -n -o FSTYPE -T " + ShellQuote(folder), &type), 0);
  while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) type.pop_back();
  ASSERT_FALSE(type.empty());
  const int rows = View()->GetRowCount();
  ASSERT_TRUE(Frame()->StartFolderRun(folder));
  ASSERT_EQ(View()->GetRowCount(), rows + 1);
  const wxString volume = View()->GetCellText(rows, 0);
  EXPECT_EQ(wxString(TheApp().m_strDefragPath), volume + "\\");
  // The row names the folder, its size and its file system from the start.
  EXPECT_EQ(View()->GetCellText(rows, 1), wxString::FromUTF8(fs::canonical(folder).string()));
  EXPECT_TRUE(View()->GetCellText(rows, 6).EndsWith(" GB")) << View()->GetCellText(rows, 6);
  EXPECT_EQ(View()->GetCellText(rows, 8), wxString(WindowsFileSystemName(type, "")));
  // The run only reads: no status it shows is that of a moving phase.
  std::vector<wxString> seen;
  ASSERT_TRUE(PumpUntil(
      [&] {
        seen.push_back(Status(rows));
        return !Frame()->IsRunning();
      },
      240000));
  for (const wchar_t* moving : {L"M_DEFRAGMENT", L"M_FIXUP", L"M_MOVE", L"M_FORCEDFILL"})
    for (const wxString& status : seen)
      EXPECT_FALSE(status.StartsWith(TheApp().GetLanguageString(moving))) << status;
  EXPECT_EQ(Status(rows), "Analysed");
  EXPECT_NE(View()->GetCellText(rows, 3), "0");  // its files were counted
  EXPECT_EQ(TheApp().m_bPathMode, 0);
  // The report names the folder's file system.
  const std::string report = ReadText(TheApp().m_szReportFile);
  EXPECT_EQ(report.find("Unknown"), std::string::npos);
  EXPECT_NE(report.find(">" + wxString(WindowsFileSystemName(type, "")).ToStdString() + "<"),
            std::string::npos);
  // A path that is no folder starts nothing.
  EXPECT_FALSE(Frame()->StartFolderRun(g_env->Dir.File("no such folder")));
  EXPECT_FALSE(Frame()->IsRunning());
}

// With no row selected, Analysis covers every volume: each row gets its own
// counters and ends "Finished".
TEST_F(WindowRunTest, WithNoRowSelectedEveryVolumeIsAnalysed) {
  ASSERT_TRUE(PumpUntil([] { return !View()->IsEnumerating(); }, 60000));
  View()->OnInitialUpdate();  // the fixed volumes only, nothing selected
  ASSERT_TRUE(PumpUntil([] { return !View()->IsEnumerating(); }, 60000));
  ASSERT_GE(View()->GetRowCount(), 2);
  ASSERT_EQ(View()->GetSelectedRow(), -1);
  EXPECT_TRUE(Frame()->RouteCommand(ID_DEFRAG_ANALYZE));
  ASSERT_TRUE(WaitForRunEnd());
  int counted = 0;
  for (int row = 0; row < View()->GetRowCount(); ++row) {
    EXPECT_EQ(Status(row), "Finished") << View()->GetCellText(row, 0);
    counted += View()->GetCellText(row, 5) != "0" ? 1 : 0;
  }
  // Every volume but the empty camera card has clusters in use by files.
  EXPECT_EQ(counted, View()->GetRowCount() - 1);
}

}  // namespace

// A key press while the splash is up removes it and reaches no window.
TEST(SplashTest, AKeyPressRemovesTheSplashAndIsConsumed) {
  CMainFrame* frame = TheApp().MainFrame();
  ASSERT_NE(frame, nullptr);
  CSplashWnd* slot = nullptr;
  CSplashWnd::ShowSplashScreen(frame, false, slot);
  EXPECT_EQ(slot, nullptr);  // not allowed: never shown
  CSplashWnd::ShowSplashScreen(frame, true, slot);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->GetSize(), wxSize(458, 302));
  EXPECT_TRUE(Screenshot("0-splash"));
  wxMouseEvent move(wxEVT_MOTION);
  EXPECT_FALSE(CSplashWnd::PreTranslateAppMessage(move, slot));
  EXPECT_NE(slot, nullptr);
  wxKeyEvent key(wxEVT_KEY_DOWN);
  EXPECT_TRUE(CSplashWnd::PreTranslateAppMessage(key, slot));
  EXPECT_EQ(slot, nullptr);
  EXPECT_FALSE(CSplashWnd::PreTranslateAppMessage(key, slot));
  // Without a key the timer removes it after half a second.
  CSplashWnd::ShowSplashScreen(frame, true, slot);
  ASSERT_NE(slot, nullptr);
  EXPECT_TRUE(PumpUntil([&slot] { return slot == nullptr; }, 10000));
}

// Closing the window while a run goes on: the window goes at once, the
// worker stops at its next move, and the program ends with the volume
// clean, every file intact, the log and the report complete. It ends the
// window, so it runs in a process of its own (see CMakeLists.txt).
TEST(WindowCloseTest, ClosingDuringARunLeavesTheVolumeTheLogAndTheReportWhole) {
  CMainFrame* frame = TheApp().MainFrame();
  ASSERT_NE(frame, nullptr);
  CChildView* view = frame->DriveList();
  ASSERT_TRUE(PumpUntil([view] { return !view->IsEnumerating(); }, 60000));
  const std::string image = MakeFragmentedFatImage(g_env->Dir, 12);
  ASSERT_FALSE(image.empty());
  ASSERT_TRUE(ExtractFat(image, g_env->Dir.File("close-before")));
  std::wstring volume;
  std::string why;
  ASSERT_EQ(TheApp().Volumes().AddImage(image, volume, why), 0u) << why;
  view->OnInitialUpdate();
  ASSERT_TRUE(PumpUntil([view] { return !view->IsEnumerating(); }, 60000));
  int row = -1;
  for (int r = 0; r < view->GetRowCount(); ++r)
    if (view->GetCellText(r, 0) == wxString(volume)) row = r;
  ASSERT_GE(row, 0);
  view->GetListCtrl()->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);

  // Held at a callback of the run, then closed: the close lets it go.
  ASSERT_TRUE(frame->RouteCommand(ID_DEFRAG_SORT_NAME));
  ASSERT_TRUE(frame->RouteCommand(ID_DEFRAG_PAUSE));
  Pump(500);
  const bool wasRunning = frame->IsRunning();
  EXPECT_TRUE(wasRunning);
  frame->Close();
  EXPECT_FALSE(frame->IsShown());
  ASSERT_TRUE(PumpUntil([] { return TheApp().MainFrame() == nullptr; }, 120000));

  EXPECT_TRUE(FsckClean(image));
  ASSERT_TRUE(ExtractFat(image, g_env->Dir.File("close-after")));
  EXPECT_EQ(RunCommand("diff -r " + ShellQuote(g_env->Dir.File("close-before")) + " " +
                       ShellQuote(g_env->Dir.File("close-after"))),
            0);
  const std::string report = ReadText(TheApp().m_szReportFile);
  EXPECT_NE(report.find("</html>"), std::string::npos);
  EXPECT_NE(ReadText(TheApp().m_szLogFile).find("stopped"), std::string::npos);
}
