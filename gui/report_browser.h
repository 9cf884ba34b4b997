// The web engine of the report view. WebKit and the libraries it pulls in
// take a quarter of a second to load, so the program does not link it: the
// engine lives in a module of its own, korvane-webview.so beside the
// executable, loaded when a report view first needs a browser. Without the
// module, or without a usable web engine, the view uses wxHtmlWindow. The
// module's browser runs no script.
#pragma once

#include <functional>
#include <memory>

#include <wx/string.h>

class wxWindow;

class ReportBrowser {
 public:
  virtual ~ReportBrowser() = default;
  // The browser's window, a child of the parent it was made on.
  virtual wxWindow* Window() const = 0;
  virtual void LoadURL(const wxString& Url) = 0;
  virtual void SetPage(const wxString& Html) = 0;
  virtual wxString GetCurrentURL() const = 0;
  virtual wxString GetCurrentTitle() const = 0;
  virtual bool IsBusy() const = 0;

  // Called on the window's thread before the browser goes to Url (a link, a
  // page sending itself elsewhere, a link meant for a new window); ByUser:
  // the user clicked the link or pressed a key on it. False keeps the view
  // where it is. Without it the browser goes anywhere.
  std::function<bool(const wxString& Url, bool ByUser)> OnNavigating;
};

// The module's entry points (C names, looked up at run time).
extern "C" {
using ReportBrowserAvailableFunction = bool();
using CreateReportBrowserFunction = ReportBrowser*(wxWindow* Parent, int Id);
}
constexpr const char* ReportBrowserModule = "korvane-webview.so";
constexpr const char* ReportBrowserAvailableName = "KorvaneReportBrowserAvailable";
constexpr const char* CreateReportBrowserName = "KorvaneCreateReportBrowser";

// Whether the module loads and its web engine is usable here.
bool ReportBrowserAvailable();
// A browser on Parent with the window id Id, or null when there is none.
std::unique_ptr<ReportBrowser> CreateReportBrowser(wxWindow* Parent, int Id);
