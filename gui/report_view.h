// The report view: shows Report.html after a run and the vendor's home page
// before. It uses the desktop's web engine (wxWebView, from the module of
// report_browser.h) where that works and
// a wxHtmlWindow, which renders the report's HTML too, elsewhere. When the
// home page cannot be loaded (no network) or with wxHtmlWindow, a small local
// page takes its place.
#pragma once

#include <wx/panel.h>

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
  // HomePage: the vendor's site, shown until the first report; anything but
  // an absolute http:// or https:// address shows the local page instead.
  // With Deferred the browser is made when it is first needed (the view is
  // drawn, a page is asked for, or CreateBrowser is called): starting the
  // web engine takes seconds, which the window's start should not wait for.
  CReportView(wxWindow* Parent, const std::string& HomePage, wxWindowID Id = ReportViewId,
              bool Deferred = false);
  ~CReportView() override;

  // Makes the browser and shows the home page, unless it is made already.
  void CreateBrowser();
  bool HasBrowser() const { return m_web != nullptr || m_html != nullptr; }

  // The vendor's home page (or the local page when it can't be shown).
  void ShowHomePage();
  // Shows a local file; the caller has checked that it exists.
  void Navigate(const std::string& Path);

  bool UsesWebView() const { return m_web != nullptr; }
  // Whether the local stand-in for the home page is shown.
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
  static wxString LocalPageHtml(const std::string& Link);
  // Whether Address may be loaded as the home page.
  static bool IsWebAddress(const std::string& Address);
  // Whether this process should use the web engine (the variable above and
  // the backend's availability).
  static bool WantWebView();

 private:
  void ShowLocalPage();
  void OnSize(wxSizeEvent& Event);
  void OnPaint(wxPaintEvent& Event);

  std::string m_homePage;
  std::unique_ptr<ReportBrowser> m_web;
  wxHtmlWindow* m_html = nullptr;
  bool m_homeLoading = false;  // the home page is being loaded: a failure shows the local page
  bool m_localPage = false;
  bool m_createQueued = false;  // a paint has asked for the browser
  int m_loads = 0;  // counts the pages asked for: a late failure of an old one changes nothing
};
