// korvane-webview.so: the report view's browser on wxWebView (WebKitGTK),
// loaded by the program when a report is first shown (see report_browser.h).
#include <wx/webview.h>

#include "gui/report_browser.h"

namespace {

class WebReportBrowser : public ReportBrowser {
 public:
  explicit WebReportBrowser(wxWebView* Web) : m_web(Web) {
    m_web->Bind(wxEVT_WEBVIEW_ERROR, &WebReportBrowser::OnWebError, this);
    m_web->Bind(wxEVT_WEBVIEW_LOADED, &WebReportBrowser::OnWebLoaded, this);
  }
  // The view that owns this object drops it before its child windows go:
  // the window then calls nothing here.
  ~WebReportBrowser() override {
    m_web->Unbind(wxEVT_WEBVIEW_ERROR, &WebReportBrowser::OnWebError, this);
    m_web->Unbind(wxEVT_WEBVIEW_LOADED, &WebReportBrowser::OnWebLoaded, this);
  }
  wxWindow* Window() const override { return m_web; }
  void LoadURL(const wxString& Url) override { m_web->LoadURL(Url); }
  void SetPage(const wxString& Html) override { m_web->SetPage(Html, wxString()); }
  wxString GetCurrentURL() const override { return m_web->GetCurrentURL(); }
  wxString GetCurrentTitle() const override { return m_web->GetCurrentTitle(); }
  bool IsBusy() const override { return m_web->IsBusy(); }

 private:
  void OnWebError(wxWebViewEvent& Event) {
    if (OnError) OnError();
    Event.Skip();
  }
  void OnWebLoaded(wxWebViewEvent& Event) {
    if (OnLoaded) OnLoaded(Event.GetURL());
    Event.Skip();
  }

  wxWebView* m_web;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) bool KorvaneReportBrowserAvailable() {
  return wxWebView::IsBackendAvailable(wxWebViewBackendDefault);
}

extern "C" __attribute__((visibility("default"))) ReportBrowser* KorvaneCreateReportBrowser(
    wxWindow* Parent, int Id) {
  if (!wxWebView::IsBackendAvailable(wxWebViewBackendDefault)) return nullptr;
  wxWebView* web = wxWebView::New(Parent, Id, wxWebViewDefaultURLStr, wxDefaultPosition,
                                  Parent->GetClientSize(), wxWebViewBackendDefault, 0, "Browser");
  return web != nullptr ? new WebReportBrowser(web) : nullptr;
}
