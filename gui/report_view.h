// The report view: shows Report.html after a run and a local page before,
// which names the vendor's site as a link. It uses the desktop's web engine
// (wxWebView, from the module of report_browser.h, with scripts off) where
// that works and a wxHtmlWindow, which renders the report's HTML too,
// elsewhere. The view loads nothing from the network: it goes only to the
// report file and its own page, and a web link the user clicks opens in the
// desktop's browser.
#pragma once

#include <wx/panel.h>

#include <functional>
#include <memory>
#include <string>

#include "gui/report_browser.h"

class wxHtmlWindow;

constexpr int ReportViewId = 8195;
constexpr int ReportBrowserId = 4369;

// KORVANE_REPORT_VIEW=html forces wxHtmlWindow (for machines where the web
// engine hangs or fails, such as a virtual display run as root);
// KORVANE_REPORT_VIEW=webview, or nothing, takes the web engine when its
// backend is available.
constexpr const char* ReportViewVariable = "KORVANE_REPORT_VIEW";

class CReportView : public wxPanel {
 public:
  // HomePage: the vendor's site, given as a link on the local page (never
  // loaded); anything but an absolute http:// or https:// address gives no
  // link. With Deferred the browser is made when it is first needed (the
  // view is drawn, a page is asked for, or CreateBrowser is called):
  // starting the web engine takes seconds, which the window's start should
  // not wait for.
  CReportView(wxWindow* Parent, const std::string& HomePage, wxWindowID Id = ReportViewId,
              bool Deferred = false);
  ~CReportView() override;

  // Makes the browser and shows the home page, unless it is made already.
  void CreateBrowser();
  bool HasBrowser() const { return m_web != nullptr || m_html != nullptr; }

  // The local page.
  void ShowHomePage();
  // Shows a local file; the caller has checked that it exists.
  void Navigate(const std::string& Path);

  bool UsesWebView() const { return m_web != nullptr; }
  // Whether the local page is shown.
  bool ShowsLocalPage() const { return m_localPage; }
  // The address of what is shown: the web engine's current URL, or the page
  // wxHtmlWindow opened ("" for the local page there).
  wxString CurrentAddress() const;  // "" before the browser is made
  // The title of what is shown.
  wxString CurrentTitle() const;
  ReportBrowser* WebView() const { return m_web.get(); }
  wxHtmlWindow* HtmlWindow() const { return m_html; }

  // The local page: the product name and how to get a report. Link is the
  // home page's address, or "" for none.
  static wxString LocalPageHtml(
      const std::string& Link,
      const wxString& Text = "Run an analysis or a defragmentation to get a report here.");
  // The local page's sentence in the window's language; a local page shown
  // now is shown again with it.
  void SetStartText(const wxString& Text);
  const wxString& StartText() const { return m_startText; }
  // Whether Address is an absolute web address (one the desktop's browser
  // may be asked to open).
  static bool IsWebAddress(const std::string& Address);

  // Where a web link the user clicks goes; the desktop's browser by default.
  void SetUrlOpener(std::function<bool(const wxString&)> Opener) { m_openUrl = std::move(Opener); }
  // Whether the view may go to Url: only its own page and the report file
  // shown last. A web address the user chose (ByUser) goes to the desktop's
  // browser instead; anything else is refused.
  bool AllowNavigation(const wxString& Url, bool ByUser);
  // Whether this process should use the web engine (the variable above and
  // the backend's availability).
  static bool WantWebView();

 private:
  void ShowLocalPage();
  void OnSize(wxSizeEvent& Event);
  void OnPaint(wxPaintEvent& Event);

  std::string m_homePage;
  wxString m_startText = "Run an analysis or a defragmentation to get a report here.";
  std::function<bool(const wxString&)> m_openUrl;
  wxString m_reportUrl;  // the report file shown last, as a file:// URL
  std::unique_ptr<ReportBrowser> m_web;
  wxHtmlWindow* m_html = nullptr;
  bool m_localPage = false;
  bool m_createQueued = false;  // a paint has asked for the browser
};
