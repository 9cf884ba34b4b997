// The two views of the "Cluster & Report" pane. The cluster map is drawn
// into a memory bitmap and checked pixel by pixel; the report view is shown
// a small HTML file made here; the pane of the running window is checked for
// its tabs and for the volume its map reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/filesys.h>
#include <wx/frame.h>
#include <wx/html/htmlwin.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/utils.h>
#include <wx/webview.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "frontend/disk_map.h"
#include "gui/child_view.h"
#include "gui/cluster_view.h"
#include "gui/kv_app.h"
#include "gui/main_frame.h"
#include "gui/output_wnd.h"
#include "gui/report_view.h"
#include "tests/gui/window_support.h"
#include "tests/support/fat_fixture.h"

namespace {

using Rgb = std::tuple<int, int, int>;

const Rgb White{255, 255, 255};
const Rgb Black{0, 0, 0};
const Rgb Pale{242, 253, 219};

Rgb TableColour(int Code) {
  const ColourRgb& c = ClusterColourTable[Code];
  return {c.Red, c.Green, c.Blue};
}


// A top-level window of the test's own, destroyed at the end of the test.
class OwnFrame {
 public:
  OwnFrame() : m_frame(new wxFrame(nullptr, wxID_ANY, "views test")) {}
  ~OwnFrame() {
    m_frame->Destroy();
    PumpUntil(nullptr, 50);
  }
  wxFrame* operator->() const { return m_frame; }
  wxFrame* get() const { return m_frame; }

 private:
  wxFrame* m_frame;
};

std::wstring EnglishLegend(const std::wstring& Key) {
  static const std::vector<std::pair<std::wstring, std::wstring>> names = {
      {L"LEGEND_1", L"Empty"},     {L"LEGEND_2", L"Used"},       {L"LEGEND_3", L"Unfragmented"},
      {L"LEGEND_4", L"Unmovable"}, {L"LEGEND_5", L"Fragmented"}, {L"LEGEND_6", L"Busy"},
      {L"LEGEND_7", L"MFT"},       {L"LEGEND_8", L"Rarely Used"}};
  for (const auto& [key, name] : names)
    if (key == Key) return name;
  return {};
}

// A cluster view over its own maps, drawn into a bitmap on demand.
class ClusterViewTest : public ::testing::Test {
 protected:
  ClusterViewTest() {
    m_view = new CClusterView(
        m_frame.get(), m_maps, [this] { return m_selected; }, [this] { return m_current; },
        [this](const std::wstring& Key) { return m_text(Key); });
  }

  // Volumes whose maps are sized and all zero.
  void AddVolumes(int Count = 3) {
    for (int i = 0; i < Count; i++) {
      m_maps.Add(L"X" + std::to_wstring(i) + L":");
      m_maps.Reset(i);
    }
  }
  // Two clusters per cell, so that one cluster paints exactly one cell.
  void PaintCell(int Volume, int Cell, int Colour) {
    m_maps.Paint(Volume, 2 * DiskMapCells, 2 * Cell, 2 * Cell + 1, Colour);
  }

  // Client: the client size the view is told; Surface: the bitmap's size.
  wxImage Render(const wxSize& Client = wxSize(960, 260), wxSize Surface = wxDefaultSize) {
    wxBitmap bitmap(Surface == wxDefaultSize ? Client : Surface, 24);
    {
      wxMemoryDC dc(bitmap);
      m_view->Draw(dc, Client);
    }
    return bitmap.ConvertToImage();
  }
  static Rgb At(const wxImage& Image, int X, int Y) {
    return {Image.GetRed(X, Y), Image.GetGreen(X, Y), Image.GetBlue(X, Y)};
  }
  static Rgb CellCentre(const wxImage& Image, int Cell) {
    const CellRectangle r = CellRect(Cell);
    return At(Image, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
  }
  // Pixels of the legend's text area of code k that are not white.
  static int InkNextToLegend(const wxImage& Image, int Code, int Top) {
    int ink = 0;
    const int left = CClusterView::LegendLeft(Code) + 15;
    for (int y = Top - 2; y < Top + 13; y++)
      for (int x = left; x < left + 60; x++)
        if (At(Image, x, y) != White) ink++;
    return ink;
  }

  OwnFrame m_frame;
  DiskMapTable m_maps;
  int m_selected = -1;
  int m_current = -1;
  std::function<std::wstring(const std::wstring&)> m_text = EnglishLegend;
  CClusterView* m_view = nullptr;
};

TEST_F(ClusterViewTest, IsBufferedWithoutErasingAndNamedForThePane) {
  EXPECT_EQ(m_view->GetBackgroundStyle(), wxBG_STYLE_PAINT);
  EXPECT_EQ(m_view->GetId(), ClusterViewId);
  EXPECT_EQ(m_view->GetName(), "ClusterView");
}

TEST_F(ClusterViewTest, EmptyMapShowsThePaleGridWithBlackLines) {
  AddVolumes();
  m_current = 0;
  const wxImage image = Render();
  for (int cell : {0, 1, 84, 85, 700, 1444, 1529}) EXPECT_EQ(CellCentre(image, cell), Pale) << cell;
  // Every grid line, vertical and horizontal, at 5 + 11k.
  for (int k = 0; k <= DiskMapColumns; k++) {
    const int x = 5 + 11 * k;
    for (int y : {5, 10, 100, 202}) EXPECT_EQ(At(image, x, y), Black) << x << "," << y;
  }
  for (int k = 0; k <= DiskMapRows; k++) {
    const int y = 5 + 11 * k;
    for (int x : {5, 11, 500, 940}) EXPECT_EQ(At(image, x, y), Black) << x << "," << y;
  }
  // The lines stop where they should: nothing beyond x = 940 or below y = 203.
  EXPECT_EQ(At(image, 941, 100), White);
  EXPECT_EQ(At(image, 100, 204), White);
  EXPECT_EQ(At(image, 3, 3), White);
  // The pale fill ends at y = 201: the last two pixel rows of the last cell
  // row keep the surface's colour.
  EXPECT_EQ(At(image, 11, 200), Pale);
  EXPECT_EQ(At(image, 11, 201), White);
  EXPECT_EQ(At(image, 11, 202), White);
}

TEST_F(ClusterViewTest, CellsTakeTheirTableColourOverTheirWholeInterior) {
  AddVolumes();
  m_current = 0;
  struct Case {
    int Cell;
    int Colour;
  };
  const std::vector<Case> cases = {{0, 1},   {1, 2},    {84, 3},   {85, 4}, {700, 5},
                                   {701, 6}, {1528, 7}, {1529, 4}, {3, 0}};
  for (const Case& c : cases) PaintCell(0, c.Cell, c.Colour);
  const wxImage image = Render();
  for (const Case& c : cases) {
    const CellRectangle r = CellRect(c.Cell);
    SCOPED_TRACE(c.Cell);
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{r.left, r.top},
                                                               {r.right - 1, r.top},
                                                               {r.left, r.bottom - 1},
                                                               {r.right - 1, r.bottom - 1}})
      EXPECT_EQ(At(image, x, y), TableColour(c.Colour)) << x << "," << y;
    // The grid lines around the cell stay black.
    EXPECT_EQ(At(image, r.left - 1, r.top), Black);
    EXPECT_EQ(At(image, r.right, r.top), Black);
    EXPECT_EQ(At(image, r.left, r.bottom), Black);
  }
  // A painted cell of the last row covers the two rows below the pale fill.
  EXPECT_EQ(At(image, CellRect(1529).left, 202), TableColour(4));
  EXPECT_EQ(CellCentre(image, 2), Pale);
}

TEST_F(ClusterViewTest, CodesOutsideTheTableAreNotDrawn) {
  AddVolumes(1);
  m_current = 0;
  for (int cell : {10, 11, 12}) PaintCell(0, cell, 2);
  PaintCell(0, 10, 8);
  PaintCell(0, 11, -1);
  PaintCell(0, 12, 1000);
  const wxImage image = Render();
  for (int cell : {10, 11, 12}) EXPECT_EQ(CellCentre(image, cell), Pale) << cell;
}

TEST_F(ClusterViewTest, DrawsTheSelectedRowElseTheCurrentVolume) {
  AddVolumes();
  // Cell 0 tells the volumes apart.
  PaintCell(0, 0, 2);
  PaintCell(1, 0, 3);
  PaintCell(2, 0, 4);
  struct Case {
    int Selected;
    int Current;
    std::optional<int> Drawn;  // the volume whose cells show; none: no cells
  };
  const std::vector<Case> cases = {{1, 0, 1},
                                   {1, -1, 1},
                                   {-1, 2, 2},
                                   {0, 2, 0},
                                   {-1, -1, std::nullopt},
                                   {3, 0, std::nullopt},
                                   {-1, 7, std::nullopt},
                                   {99, -1, std::nullopt}};
  for (const Case& c : cases) {
    m_selected = c.Selected;
    m_current = c.Current;
    const wxImage image = Render();
    EXPECT_EQ(CellCentre(image, 0), c.Drawn ? TableColour(2 + *c.Drawn) : Pale)
        << "selected " << c.Selected << ", current " << c.Current;
  }
}

TEST_F(ClusterViewTest, NoVolumesDrawsTheGridOnly) {
  m_current = 0;
  const wxImage image = Render();
  EXPECT_EQ(CellCentre(image, 0), Pale);
  EXPECT_EQ(At(image, 5, 5), Black);
}

TEST_F(ClusterViewTest, LegendFollowsTheClientHeight) {
  AddVolumes(1);
  m_current = 0;
  struct Case {
    int Height;
    int Top;
  };
  // The offset is halved toward zero, so a height of 206 keeps the legend
  // at 201 and a low window lifts it into the grid.
  const std::vector<Case> cases = {{207, 201}, {208, 201}, {209, 202}, {260, 227},
                                   {206, 201}, {204, 200}, {150, 173}};
  for (const Case& c : cases) {
    ASSERT_EQ(CClusterView::LegendTop(c.Height), c.Top) << c.Height;
    const wxImage image = Render(wxSize(960, c.Height), wxSize(960, 260));
    for (int code = 0; code < 8; code++) {
      const int left = 5 + 116 * code;
      SCOPED_TRACE(testing::Message() << "height " << c.Height << ", code " << code);
      EXPECT_EQ(At(image, left + 5, c.Top + 5), TableColour(code));
      EXPECT_EQ(At(image, left + 1, c.Top + 1), TableColour(code));
      for (const auto& [x, y] : std::vector<std::pair<int, int>>{
               {left, c.Top}, {left + 9, c.Top}, {left, c.Top + 9}, {left + 9, c.Top + 9}})
        EXPECT_EQ(At(image, x, y), Black) << x << "," << y;
    }
  }
}

TEST_F(ClusterViewTest, LegendTextsComeFromTheLanguage) {
  AddVolumes(1);
  const int top = CClusterView::LegendTop(260);
  const wxImage named = Render();
  for (int code = 0; code < 8; code++) EXPECT_GT(InkNextToLegend(named, code, top), 20) << code;
  std::vector<std::wstring> asked;
  m_text = [&asked](const std::wstring& Key) {
    asked.push_back(Key);
    return std::wstring();
  };
  const wxImage unnamed = Render();
  for (int code = 0; code < 8; code++) EXPECT_EQ(InkNextToLegend(unnamed, code, top), 0) << code;
  EXPECT_EQ(asked, (std::vector<std::wstring>(LegendKeys, LegendKeys + 8)));
}

TEST_F(ClusterViewTest, NarrowWindowClipsTheGrid) {
  AddVolumes(1);
  m_current = 0;
  PaintCell(0, 0, 3);
  PaintCell(0, 84, 3);
  const wxImage image = Render(wxSize(300, 260));
  EXPECT_EQ(CellCentre(image, 0), TableColour(3));
  EXPECT_EQ(At(image, 299, 50), Pale);
}

// --- The report view ---------------------------------------------------------

// Sets or clears an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* Name, const char* Value) : m_name(Name) {
    if (const char* old = std::getenv(Name)) m_old = old;
    if (Value != nullptr)
      setenv(Name, Value, 1);
    else
      unsetenv(Name);
  }
  ~ScopedVariable() {
    if (m_old)
      setenv(m_name, m_old->c_str(), 1);
    else
      unsetenv(m_name);
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(ReportViewAddress, OnlyAbsoluteWebAddressesAreHomePages) {
  struct Case {
    const char* Address;
    bool Web;
  };
  const std::vector<Case> cases = {{"https://korvane.org/", true},
                                   {"http://127.0.0.1:9/", true},
                                   {"https://example.com/a?b=c&d", true},
                                   {"", false},
                                   {"https://", false},
                                   {"http:///etc/passwd", false},
                                   {"file:///etc/passwd", false},
                                   {"javascript:alert(1)", false},
                                   {"korvane.org", false},
                                   {"https://a b/", false},
                                   {"https://a/\"><script>", false},
                                   {"https://a/\n", false},
                                   {"HTTPS://upper.case/", false}};
  for (const Case& c : cases)
    EXPECT_EQ(CReportView::IsWebAddress(c.Address), c.Web) << "'" << c.Address << "'";
}

TEST(ReportViewAddress, LocalPageNamesTheProductAndEscapesTheLink) {
  const wxString page = CReportView::LocalPageHtml("https://korvane.org/?a=1&b=2");
  EXPECT_NE(page.Find("Korvane"), wxNOT_FOUND);
  EXPECT_NE(page.Find("Run an analysis or a defragmentation"), wxNOT_FOUND);
  EXPECT_NE(page.Find("href=\"https://korvane.org/?a=1&amp;b=2\""), wxNOT_FOUND);
  EXPECT_EQ(CReportView::LocalPageHtml("").Find("href"), wxNOT_FOUND);
}

TEST(ReportViewChoice, TheVariableForcesTheHtmlWindow) {
  {
    ScopedVariable html(ReportViewVariable, "html");
    EXPECT_FALSE(CReportView::WantWebView());
  }
  ScopedVariable web(ReportViewVariable, "webview");
  EXPECT_EQ(CReportView::WantWebView(), wxWebView::IsBackendAvailable(wxWebViewBackendDefault));
}

// A loopback port that nothing listens on: one the system just handed out
// and that was closed again.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// A report view over a small report file, on the engine the variable names.
class ReportViewTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "webview" &&
        !(wxWebView::IsBackendAvailable(wxWebViewBackendDefault) && WebViewAllowed()))
      GTEST_SKIP() << "no web engine here";
    m_report = m_dir.File("Report of the run.html");
    WriteFile(m_report,
              "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
              "charset=utf-8\" /><title>Korvane report D:</title></head>"
              "<body><h1>D: analysed</h1></body></html>");
  }
  // A run that forces the HTML window (the web engine misbehaves on its
  // machine) leaves the web engine alone here too.
  static bool WebViewAllowed() {
    const char* choice = std::getenv(ReportViewVariable);
    return choice == nullptr || std::string(choice) != "html";
  }
  CReportView* Make(const std::string& HomePage) {
    ScopedVariable choice(ReportViewVariable, GetParam());
    auto* view = new CReportView(m_frame.get(), HomePage);
    m_frame->SetSize(600, 400);
    view->SetSize(600, 400);
    return view;
  }
  bool WaitForLoad(CReportView* View) {
    if (!View->UsesWebView()) return true;
    return PumpUntil([View] { return !View->WebView()->IsBusy(); }, 20000);
  }

  ScratchDir m_dir;
  std::string m_report;
  OwnFrame m_frame;
};

TEST_P(ReportViewTest, UsesTheEngineAskedFor) {
  CReportView* view = Make("");
  EXPECT_EQ(view->UsesWebView(), std::string(GetParam()) == "webview");
  EXPECT_EQ(view->UsesWebView() ? view->WebView()->Window() : view->HtmlWindow(),
            view->FindWindow(ReportBrowserId));
  EXPECT_EQ(view->FindWindow(ReportBrowserId)->GetName(), "Browser");
  EXPECT_EQ(view->GetName(), "ReportView");
  EXPECT_EQ(view->GetId(), ReportViewId);
}

TEST_P(ReportViewTest, WithoutAReachableHomePageShowsTheLocalPage) {
  // No address, an address that is not a web page, and a web page that does
  // not answer (a port of this machine that nothing listens on).
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  for (const std::string& home : {std::string(), std::string("file:///etc/passwd"), closed}) {
    CReportView* view = Make(home);
    EXPECT_TRUE(PumpUntil([view] { return view->ShowsLocalPage(); }, 20000)) << home;
    if (!view->UsesWebView()) {
      EXPECT_NE(view->HtmlWindow()->ToText().Find("Run an analysis"), wxNOT_FOUND) << home;
    }
    EXPECT_TRUE(PumpUntil([view] { return view->CurrentTitle() == "Korvane"; }, 20000))
        << home << ": " << view->CurrentTitle();
    view->Destroy();
  }
}

TEST_P(ReportViewTest, NavigateShowsTheReportFile) {
  CReportView* view = Make("");
  view->Navigate(m_report);
  ASSERT_TRUE(WaitForLoad(view));
  EXPECT_FALSE(view->ShowsLocalPage());
  const wxString url = wxFileSystem::FileNameToURL(wxFileName(wxString::FromUTF8(m_report)));
  if (view->UsesWebView()) {
    EXPECT_TRUE(PumpUntil([&] { return view->CurrentAddress() == url; }, 20000))
        << view->CurrentAddress();
    EXPECT_TRUE(PumpUntil([&] { return view->CurrentTitle() == "Korvane report D:"; }, 20000));
  } else {
    EXPECT_EQ(view->CurrentAddress(), url);
    EXPECT_EQ(view->CurrentTitle(), "Korvane report D:");
    EXPECT_NE(view->HtmlWindow()->ToText().Find("D: analysed"), wxNOT_FOUND);
  }
  // Back home: the local page again, and a later report replaces it.
  view->ShowHomePage();
  EXPECT_TRUE(PumpUntil([view] { return view->ShowsLocalPage(); }, 20000));
  view->Navigate(m_report);
  EXPECT_FALSE(view->ShowsLocalPage());
}

TEST_P(ReportViewTest, ARelativePathIsTakenFromTheWorkingFolder) {
  CReportView* view = Make("");
  const wxString before = wxGetCwd();
  ASSERT_TRUE(wxSetWorkingDirectory(wxString::FromUTF8(m_dir.Path())));
  view->Navigate("Report of the run.html");
  wxSetWorkingDirectory(before);
  ASSERT_TRUE(WaitForLoad(view));
  const wxString url = wxFileSystem::FileNameToURL(wxFileName(wxString::FromUTF8(m_report)));
  EXPECT_TRUE(PumpUntil([&] { return view->CurrentAddress() == url; }, 20000))
      << view->CurrentAddress();
}

// A loopback port that takes connections and counts them; nothing in the
// view may ever reach it.
class LoopbackListener {
 public:
  LoopbackListener() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(m_fd, 16) == 0 &&
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      m_port = ntohs(address.sin_port);
  }
  ~LoopbackListener() {
    if (m_fd >= 0) close(m_fd);
  }
  std::string Url(const std::string& Path = "") const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + Path;
  }
  int Port() const { return m_port; }
  // Connections taken so far.
  int Connections() {
    for (int peer; (peer = accept(m_fd, nullptr, nullptr)) >= 0;) {
      close(peer);
      m_connections++;
    }
    return m_connections;
  }

 private:
  int m_fd;
  int m_port = 0;
  int m_connections = 0;
};

TEST_P(ReportViewTest, AReportsScriptsDoNotRun) {
  // A page that would retitle itself and then go to another local file.
  WriteFile(m_dir.File("elsewhere.html"),
            "<html><head><title>elsewhere</title></head><body>elsewhere</body></html>");
  WriteFile(m_report,
            "<html><head><title>Korvane report D:</title>"
            "<script>document.title = 'ran';</script></head>"
            "<body><h1>D: analysed</h1>"
            "<script>document.title = 'ran'; location.href = 'elsewhere.html';</script>"
            "<img src=\"x\" onerror=\"document.title = 'ran'\"></body></html>");
  CReportView* view = Make("");
  view->Navigate(m_report);
  ASSERT_TRUE(WaitForLoad(view));
  const wxString url = wxFileSystem::FileNameToURL(wxFileName(wxString::FromUTF8(m_report)));
  ASSERT_TRUE(PumpUntil([&] { return view->CurrentTitle() != ""; }, 20000));
  Pump(1000);  // time for a script, had it run, and a load it started
  EXPECT_TRUE(WaitForLoad(view));
  EXPECT_EQ(view->CurrentTitle(), "Korvane report D:");
  EXPECT_EQ(view->CurrentAddress(), url);
}

TEST_P(ReportViewTest, NothingIsFetchedAtStartNorWithAReport) {
  // The vendor's site set to a port of this machine; the report links to it
  // (as its footer does) and sends itself there (a meta refresh).
  LoopbackListener vendor;
  ASSERT_NE(vendor.Port(), 0);
  std::vector<wxString> opened;
  CReportView* view = Make(vendor.Url());
  view->SetUrlOpener([&opened](const wxString& Url) {
    opened.push_back(Url);
    return true;
  });
  EXPECT_TRUE(PumpUntil([view] { return view->CurrentTitle() == "Korvane"; }, 20000));
  EXPECT_TRUE(view->ShowsLocalPage());
  Pump(500);
  EXPECT_EQ(vendor.Connections(), 0) << "the start page reached the vendor's site";

  WriteFile(m_report,
            "<html><head><title>Korvane report D:</title>"
            "<meta http-equiv=\"refresh\" content=\"0; url=" + vendor.Url("refresh") + "\" />"
            "</head><body><h1>D: analysed</h1><a href=\"" + vendor.Url() +
                "\">Korvane</a></body></html>");
  view->Navigate(m_report);
  ASSERT_TRUE(WaitForLoad(view));
  EXPECT_TRUE(PumpUntil([&] { return view->CurrentTitle() == "Korvane report D:"; }, 20000));
  Pump(1000);
  EXPECT_EQ(vendor.Connections(), 0) << "the report view reached the vendor's site";
  EXPECT_TRUE(opened.empty()) << "a page sent the desktop's browser to " << opened.front();
  EXPECT_EQ(view->CurrentTitle(), "Korvane report D:");
}

TEST_P(ReportViewTest, GoesOnlyToTheReportAndSendsClickedWebLinksToTheBrowser) {
  CReportView* view = Make("");
  std::vector<wxString> opened;
  view->SetUrlOpener([&opened](const wxString& Url) {
    opened.push_back(Url);
    return true;
  });
  view->Navigate(m_report);
  ASSERT_TRUE(WaitForLoad(view));
  const wxString report = wxFileSystem::FileNameToURL(wxFileName(wxString::FromUTF8(m_report)));
  const wxString other = wxFileSystem::FileNameToURL(wxFileName(wxString::FromUTF8(m_dir.File("x.html"))));
  struct Case {
    wxString Url;
    bool ByUser;
    bool Allowed;
    bool Opened;
  };
  const std::vector<Case> cases = {
      {"about:blank", false, true, false},
      {report, false, true, false},
      {report + "#volume", true, true, false},
      {"https://korvane.org/", true, false, true},
      {"http://127.0.0.1:9/page", true, false, true},
      {"https://korvane.org/", false, false, false},
      {other, true, false, false},
      {"file:///etc/passwd", true, false, false},
      {"javascript:alert(1)", true, false, false},
      {"data:text/html,<b>x</b>", true, false, false},
  };
  for (const Case& c : cases) {
    opened.clear();
    EXPECT_EQ(view->AllowNavigation(c.Url, c.ByUser), c.Allowed) << c.Url << " " << c.ByUser;
    EXPECT_EQ(opened.size(), c.Opened ? 1u : 0u) << c.Url << " " << c.ByUser;
  }

  // The engine's own events: a web link is kept out of the view; one the
  // user clicked in a link meant for a new window goes to the browser.
  opened.clear();
  if (view->UsesWebView()) {
    wxWindow* web = view->WebView()->Window();
    wxWebViewEvent going(wxEVT_WEBVIEW_NAVIGATING, ReportBrowserId, "https://korvane.org/", "");
    going.SetEventObject(web);
    web->HandleWindowEvent(going);
    EXPECT_FALSE(going.IsAllowed());
    EXPECT_TRUE(opened.empty());
    wxWebViewEvent window(wxEVT_WEBVIEW_NEWWINDOW, ReportBrowserId, "https://korvane.org/", "_blank",
                          wxWEBVIEW_NAV_ACTION_USER);
    window.SetEventObject(web);
    web->HandleWindowEvent(window);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "https://korvane.org/");
  } else {
    // A click on a link of the plain view.
    view->HtmlWindow()->OnLinkClicked(wxHtmlLinkInfo("https://korvane.org/"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "https://korvane.org/");
    view->HtmlWindow()->OnLinkClicked(wxHtmlLinkInfo(other));
    EXPECT_EQ(view->CurrentAddress(), report);
  }
  Pump(300);
  EXPECT_TRUE(PumpUntil([&] { return view->CurrentAddress() == report; }, 20000))
      << view->CurrentAddress();
}

INSTANTIATE_TEST_SUITE_P(Engines, ReportViewTest, ::testing::Values("html", "webview"));

// --- The pane of the running window ------------------------------------------

class OutputPaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(TheApp().MainFrame(), nullptr);
    ASSERT_TRUE(
        PumpUntil([] { return !TheApp().MainFrame()->DriveList()->IsEnumerating(); }, 60000));
  }
  static COutputWnd* Pane() { return TheApp().MainFrame()->OutputPane(); }
};

TEST_F(OutputPaneTest, HoldsTheTwoTypedViewsOnTheirTabs) {
  COutputWnd* pane = Pane();
  ASSERT_NE(pane->Cluster(), nullptr);
  ASSERT_NE(pane->Report(), nullptr);
  EXPECT_EQ(pane->ClusterView(), pane->Cluster());
  EXPECT_EQ(pane->ReportView(), pane->Report());
  EXPECT_NE(pane->FindWindow(OutputTabsId), nullptr);
  EXPECT_EQ(pane->Cluster()->GetName(), "ClusterView");
  EXPECT_EQ(pane->Report()->GetName(), "ReportView");

  const int before = pane->ActiveTab();
  for (int tab : {1, 0, 1}) {
    pane->ShowTab(tab);
    EXPECT_EQ(pane->ActiveTab(), tab);
  }
  pane->ShowTab(2);
  pane->ShowTab(-1);
  EXPECT_EQ(pane->ActiveTab(), 1);
  pane->ShowTab(before);

  const wxString label = pane->GetTabLabel(1);
  pane->SetTabLabel(1, "Bericht");
  EXPECT_EQ(pane->GetTabLabel(1), "Bericht");
  pane->SetTabLabel(1, label);
  pane->SetTabLabel(5, "nothing");
  EXPECT_EQ(pane->GetTabLabel(5), "");
  EXPECT_EQ(pane->GetTabLabel(-1), "");
}

TEST_F(OutputPaneTest, TheMapFollowsTheDriveListAndTheCurrentVolume) {
  CKVApp& app = TheApp();
  wxListCtrl* list = app.MainFrame()->DriveList()->GetListCtrl();
  ASSERT_GE(list->GetItemCount(), 2);
  for (int row = 0; row < list->GetItemCount(); row++)
    list->SetItemState(row, 0, wxLIST_STATE_SELECTED);
  const int current = app.m_nCurVolume;
  CClusterView* view = Pane()->Cluster();

  app.m_nCurVolume = -1;
  EXPECT_EQ(view->ChosenVolume(), -1);
  app.m_nCurVolume = 1;
  EXPECT_EQ(view->ChosenVolume(), 1);
  list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  EXPECT_EQ(view->ChosenVolume(), 0);
  list->SetItemState(0, 0, wxLIST_STATE_SELECTED);
  app.m_nCurVolume = current;
}

TEST_F(OutputPaneTest, TheReportTabShowsAPageBeforeAnyReport) {
  // The vendor's page where it can be reached, else the local page; never
  // the engine's blank start page.
  CReportView* report = Pane()->Report();
  Pane()->ShowTab(1);
  EXPECT_TRUE(PumpUntil(
      [report] {
        const wxString address = report->CurrentAddress();
        return report->ShowsLocalPage() || (!address.empty() && address != "about:blank");
      },
      20000));
}

}  // namespace
