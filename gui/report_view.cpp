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

wxString CReportView::LocalPageHtml(const std::string& Link) {
  wxString page =
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />"
      "<title>" +
      wxString(ProductName) +
      "</title></head><body>"
      "<h2>" +
      wxString(ProductName) +
      "</h2>"
      "<p>Run an analysis or a defragmentation to get a report here.</p>";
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
      m_homePage(IsWebAddress(HomePage) ? HomePage : std::string()) {
  SetBackgroundColour(*wxWHITE);
  Bind(wxEVT_SIZE, &CReportView::OnSize, this);
  if (Deferred)
    Bind(wxEVT_PAINT, &CReportView::OnPaint, this);
  else
    CreateBrowser();
}

void CReportView::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  // Drawn means shown: the browser is needed now (made after this paint,
  // not inside it).
  if (!HasBrowser() && !m_createQueued) {
    m_createQueued = true;
    CallAfter([this] { CreateBrowser(); });
  }
}

void CReportView::CreateBrowser() {
  if (HasBrowser()) return;
  if (WantWebView()) {
    m_web = CreateReportBrowser(this, ReportBrowserId);
    if (m_web) {
      m_web->OnError = [this] {
        // Only a failed home page is replaced: a report that fails to load
        // stays as the engine shows it.
        if (m_homeLoading) {
          m_homeLoading = false;
          const int load = m_loads;
          CallAfter([this, load] {
            if (load == m_loads) ShowLocalPage();
          });
        }
      };
      m_web->OnLoaded = [this](const wxString& Url) {
        // The blank page the engine starts with may finish after the home
        // page was asked for; only a real page ends the wait for the home page.
        if (!m_localPage && !Url.empty() && Url != "about:blank") m_homeLoading = false;
      };
    }
  }
  if (m_web == nullptr) {
    m_html = new wxHtmlWindow(this, ReportBrowserId, wxDefaultPosition, GetClientSize(),
                              wxHW_DEFAULT_STYLE, "Browser");
    // Web links go to the desktop's browser; wxHtmlWindow opens local pages only.
    m_html->Bind(wxEVT_HTML_LINK_CLICKED, [](wxHtmlLinkEvent& Event) {
      const wxString href = Event.GetLinkInfo().GetHref();
      if (IsWebAddress(std::string(href.utf8_str())))
        wxLaunchDefaultBrowser(href);
      else if (!href.StartsWith("http:") && !href.StartsWith("https:"))
        Event.Skip();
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
    CreateBrowser();  // which shows the home page
    return;
  }
  if (m_web == nullptr || m_homePage.empty()) {
    ShowLocalPage();
    return;
  }
  m_localPage = false;
  m_homeLoading = true;
  m_loads++;
  m_web->LoadURL(wxString::FromUTF8(m_homePage));
}

void CReportView::ShowLocalPage() {
  m_localPage = true;
  m_loads++;
  const wxString page = LocalPageHtml(m_homePage);
  if (m_web != nullptr)
    m_web->SetPage(page);
  else
    m_html->SetPage(page);
}

void CReportView::Navigate(const std::string& Path) {
  CreateBrowser();
  wxFileName file(wxString::FromUTF8(Path));
  file.MakeAbsolute();
  m_homeLoading = false;
  m_localPage = false;
  m_loads++;
  if (m_web != nullptr)
    m_web->LoadURL(wxFileSystem::FileNameToURL(file));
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
