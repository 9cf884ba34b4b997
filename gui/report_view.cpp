/*
 * Holds one browser widget in a panel, either the web engine's or a wxHtmlWindow, and switches it
 * between a generated local page and a report file. CreateBrowser picks the widget and ends in
 * ShowHomePage, so both kinds start on the local page. AllowNavigation decides where a link may
 * lead by comparing its target with the URL that Navigate stored last.
 */
#include "gui/report_view.h"

#include <wx/dcclient.h>
#include <wx/filename.h>
#include <wx/filesys.h>
#include <wx/html/htmlwin.h>
#include <wx/utils.h>

#include <cstdlib>
#include <cstring>

namespace {

const char* const ProductName = "Korvane";

// Works character by character, so the & of an entity just written is not escaped again: a<b&c
// becomes a&lt;b&amp;c. Quotes are covered because LocalPageHtml also puts the result inside an
// href attribute.
wxString EscapeHtml(const wxString& Text) {
  wxString out;
  for (const wxUniChar c : Text) {
    switch (c.GetValue()) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

bool CReportView::IsWebAddress(const std::string& Address) {
  size_t scheme = 0;
  if (Address.starts_with("https://"))
    scheme = 8;
  else if (Address.starts_with("http://"))
    scheme = 7;
  if (scheme == 0 || Address.size() == scheme || Address[scheme] == '/') return false;
  for (const unsigned char c : Address)
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\') return false;
  return true;
}

bool CReportView::WantWebView() {
  const char* choice = std::getenv(ReportViewVariable);
  if (choice != nullptr && std::strcmp(choice, "html") == 0) return false;
  return ReportBrowserAvailable();
}

wxString CReportView::LocalPageHtml(const std::string& Link, const wxString& Text) {
  wxString page =
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />"
      // Nothing but the page itself: no script, no request of any kind.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\" />"
      "<title>" +
      wxString(ProductName) +
      "</title></head><body>"
      "<h2>" +
      wxString(ProductName) +
      "</h2>"
      "<p>" + EscapeHtml(Text) + "</p>";
  if (!Link.empty()) {
    const wxString link = EscapeHtml(wxString::FromUTF8(Link));
    page += "<p><a href=\"" + link + "\">" + link + "</a></p>";
  }
  return page + "</body></html>";
}

CReportView::~CReportView() {
  // The browser object goes before its window, which wxWidgets destroys
  // with the view's children.
  m_web.reset();
}

CReportView::CReportView(wxWindow* Parent, const std::string& HomePage, wxWindowID Id,
                         bool Deferred)
    : wxPanel(Parent, Id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "ReportView"),
      m_homePage(IsWebAddress(HomePage) ? HomePage : std::string()),
      m_openUrl([](const wxString& Url) { return wxLaunchDefaultBrowser(Url); }) {
  SetBackgroundColour(*wxWHITE);
  Bind(wxEVT_SIZE, &CReportView::OnSize, this);
  if (Deferred)
    Bind(wxEVT_PAINT, &CReportView::OnPaint, this);
  else
    CreateBrowser();
}

bool CReportView::AllowNavigation(const wxString& Url, bool ByUser) {
  // The local page is set as text: the engine names it about:blank.
  if (Url.empty() || Url == "about:blank") return true;
  // Cutting at # lets the report's own anchors through. Without the empty test, a target such as
  // #top would match before a report was shown, since its part before # is empty too.
  if (!m_reportUrl.empty() && Url.BeforeFirst('#') == m_reportUrl) return true;
  // The answer is false even when the opener took the address, which keeps the view on its present
  // page.
  if (ByUser && IsWebAddress(std::string(Url.utf8_str()))) m_openUrl(Url);
  return false;
}

void CReportView::OnPaint(wxPaintEvent&) {
  // A paint handler has to create its wxPaintDC even when it draws nothing, or the area may stay
  // marked for repainting.
  wxPaintDC dc(this);
  // Drawn means shown: the browser is needed now (made after this paint,
  // not inside it).
  if (!HasBrowser() && !m_createQueued) {
    // Stays set, so several paints before the queued call runs still ask once.
    m_createQueued = true;
    CallAfter([this] { CreateBrowser(); });
  }
}

void CReportView::CreateBrowser() {
  if (HasBrowser()) return;
  if (WantWebView()) {
    m_web = CreateReportBrowser(this, ReportBrowserId);
    if (m_web)
      m_web->OnNavigating = [this](const wxString& Url, bool ByUser) {
        return AllowNavigation(Url, ByUser);
      };
  }
  // Also reached when CreateReportBrowser gave nothing, so a browser exists before ShowHomePage
  // runs, which would otherwise call back into CreateBrowser.
  if (m_web == nullptr) {
    m_html = new wxHtmlWindow(this, ReportBrowserId, wxDefaultPosition, GetClientSize(),
                              wxHW_DEFAULT_STYLE, "Browser");
    // A link is a click of the user's; places within the page stay open.
    m_html->Bind(wxEVT_HTML_LINK_CLICKED, [this](wxHtmlLinkEvent& Event) {
      const wxString href = Event.GetLinkInfo().GetHref();
      if (href.StartsWith("#") || AllowNavigation(href, true)) Event.Skip();
    });
  }
  ShowHomePage();
}

void CReportView::OnSize(wxSizeEvent& Event) {
  if (wxWindow* browser = m_web ? m_web->Window() : m_html)
    browser->SetSize(GetClientSize());
  Event.Skip();
}

void CReportView::ShowHomePage() {
  if (!HasBrowser()) {
    CreateBrowser();  // which shows the local page
    return;
  }
  ShowLocalPage();
}

void CReportView::SetStartText(const wxString& Text) {
  if (Text.empty() || Text == m_startText) return;
  m_startText = Text;
  if (HasBrowser() && m_localPage) ShowLocalPage();
}

// Needs a browser, since m_html is used without a test; both callers check HasBrowser first.
// m_reportUrl is kept, so the last report stays an allowed target.
void CReportView::ShowLocalPage() {
  m_localPage = true;
  const wxString page = LocalPageHtml(m_homePage, m_startText);
  if (m_web != nullptr)
    m_web->SetPage(page);
  else
    m_html->SetPage(page);
}

void CReportView::Navigate(const std::string& Path) {
  CreateBrowser();
  wxFileName file(wxString::FromUTF8(Path));
  file.MakeAbsolute();
  // Has to follow CreateBrowser, which on a first call shows the local page and sets this flag.
  m_localPage = false;
  // Stored before the load starts, so that AllowNavigation already knows the new target.
  m_reportUrl = wxFileSystem::FileNameToURL(file);
  if (m_web != nullptr)
    m_web->LoadURL(m_reportUrl);
  else
    m_html->LoadFile(file);
}

wxString CReportView::CurrentAddress() const {
  if (m_web != nullptr) return m_web->GetCurrentURL();
  return m_html != nullptr ? m_html->GetOpenedPage() : wxString();
}

wxString CReportView::CurrentTitle() const {
  if (m_web != nullptr) return m_web->GetCurrentTitle();
  return m_html != nullptr ? m_html->GetOpenedPageTitle() : wxString();
}
