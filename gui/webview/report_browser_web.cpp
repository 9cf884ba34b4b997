// korvane-webview.so: the report view's browser on wxWebView (WebKitGTK),
// loaded by the program when a report is first shown (see report_browser.h).
// The engine runs no script, offers no context menu nor developer tools, and
// asks the view before it goes anywhere.
#include <webkit2/webkit2.h>
#include <wx/webview.h>

#include <chrono>
#include <string>

#include "gui/report_browser.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long after a click or a key press a navigation counts as the user's.
constexpr auto UserActionWindow = std::chrono::seconds(1);

class WebReportBrowser : public ReportBrowser {
 public:
  explicit WebReportBrowser(wxWebView* Web) : m_web(Web) {
    m_web->Bind(wxEVT_WEBVIEW_NAVIGATING, &WebReportBrowser::OnWebNavigating, this);
    m_web->Bind(wxEVT_WEBVIEW_NEWWINDOW, &WebReportBrowser::OnWebNewWindow, this);
    m_web->EnableContextMenu(false);
    m_web->EnableAccessToDevTools(false);
    if (auto* view = static_cast<WebKitWebView*>(m_web->GetNativeBackend())) {
      WebKitSettings* settings = webkit_web_view_get_settings(view);
      webkit_settings_set_enable_javascript(settings, FALSE);
      webkit_settings_set_enable_developer_extras(settings, FALSE);
      // What the user does in the page, to tell a click on a link from a
      // page that sends itself elsewhere (a meta refresh).
      m_signals[0] = g_signal_connect(view, "mouse-target-changed", G_CALLBACK(OnMouseTarget), this);
      m_signals[1] = g_signal_connect(view, "button-release-event", G_CALLBACK(OnButtonRelease), this);
      m_signals[2] = g_signal_connect(view, "key-press-event", G_CALLBACK(OnKeyPress), this);
      m_view = view;
    }
  }
  // The view that owns this object drops it before its child windows go:
  // the window then calls nothing here.
  ~WebReportBrowser() override {
    m_web->Unbind(wxEVT_WEBVIEW_NAVIGATING, &WebReportBrowser::OnWebNavigating, this);
    m_web->Unbind(wxEVT_WEBVIEW_NEWWINDOW, &WebReportBrowser::OnWebNewWindow, this);
    if (m_view != nullptr)
      for (const gulong signal : m_signals)
        if (signal != 0) g_signal_handler_disconnect(m_view, signal);
  }
  wxWindow* Window() const override { return m_web; }
  void LoadURL(const wxString& Url) override { m_web->LoadURL(Url); }
  void SetPage(const wxString& Html) override { m_web->SetPage(Html, wxString()); }
  wxString GetCurrentURL() const override { return m_web->GetCurrentURL(); }
  wxString GetCurrentTitle() const override { return m_web->GetCurrentTitle(); }
  bool IsBusy() const override { return m_web->IsBusy(); }

 private:
  // A link followed by a click on it, or by a key, just now.
  bool ByTheUser(const wxString& Url) const {
    const Clock::time_point now = Clock::now();
    if (now - m_lastKey < UserActionWindow) return true;
    return now - m_lastClick < UserActionWindow && !m_hoveredLink.empty() &&
           Url == wxString::FromUTF8(m_hoveredLink);
  }

  static void OnMouseTarget(WebKitWebView*, WebKitHitTestResult* Hit, guint, gpointer Self) {
    auto* self = static_cast<WebReportBrowser*>(Self);
    const gchar* link =
        webkit_hit_test_result_context_is_link(Hit) ? webkit_hit_test_result_get_link_uri(Hit) : nullptr;
    self->m_hoveredLink = link != nullptr ? link : "";
  }
  static gboolean OnButtonRelease(GtkWidget*, GdkEvent*, gpointer Self) {
    static_cast<WebReportBrowser*>(Self)->m_lastClick = Clock::now();
    return FALSE;
  }
  static gboolean OnKeyPress(GtkWidget*, GdkEventKey* Event, gpointer Self) {
    if (Event->keyval == GDK_KEY_Return || Event->keyval == GDK_KEY_KP_Enter ||
        Event->keyval == GDK_KEY_space)
      static_cast<WebReportBrowser*>(Self)->m_lastKey = Clock::now();
    return FALSE;
  }

  void OnWebNavigating(wxWebViewEvent& Event) {
    if (OnNavigating && !OnNavigating(Event.GetURL(), ByTheUser(Event.GetURL()))) Event.Veto();
  }
  // The engine opens no window of its own; a link meant for one is handled
  // as a link in the view.
  void OnWebNewWindow(wxWebViewEvent& Event) {
    if (OnNavigating)
      OnNavigating(Event.GetURL(), Event.GetNavigationAction() == wxWEBVIEW_NAV_ACTION_USER ||
                                       ByTheUser(Event.GetURL()));
    Event.Veto();
  }

  wxWebView* m_web;
  WebKitWebView* m_view = nullptr;
  gulong m_signals[3] = {0, 0, 0};
  std::string m_hoveredLink;
  Clock::time_point m_lastClick{};
  Clock::time_point m_lastKey{};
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
  if (web == nullptr) return nullptr;
  return new WebReportBrowser(web);
}
