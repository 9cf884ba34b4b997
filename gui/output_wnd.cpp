/*
 * Puts the cluster map and the report in one notebook and translates between fixed tab numbers and
 * notebook positions. PageOf finds the position before a label or the selection is touched, and
 * ActiveTab goes the other way. The report's browser is put off until the report is selected, by
 * ShowTab or by the user.
 */
#include "gui/output_wnd.h"

#include <wx/aui/auibook.h>
#include <wx/sizer.h>

#include "gui/cluster_view.h"
#include "gui/icons.h"
#include "gui/report_view.h"

namespace {

// English is used both when Text is unset, as calling it would throw, and when it returns an empty
// string.
wxString LabelOr(const OutputViews& Views, const wchar_t* Key, const char* English) {
  const std::wstring text = Views.Text ? Views.Text(Key) : std::wstring();
  return text.empty() ? wxString(English) : wxString(text);
}

}  // namespace

COutputWnd::COutputWnd(wxWindow* Parent, const OutputViews& Views) : wxPanel(Parent, OutputPaneId) {
  m_tabs = new wxAuiNotebook(
      this, OutputTabsId, wxDefaultPosition, wxDefaultSize,
      wxAUI_NB_BOTTOM | wxAUI_NB_TAB_SPLIT | wxAUI_NB_TAB_MOVE | wxAUI_NB_SCROLL_BUTTONS);
  m_cluster =
      new CClusterView(m_tabs, Views.Maps, Views.SelectedRow, Views.CurrentVolume, Views.Text);
  // The report's browser is made when the report is first shown.
  m_report = new CReportView(m_tabs, Views.HomePage, ReportViewId, true);
  m_tabs->AddPage(m_cluster, LabelOr(Views, L"400", "Cluster"), true,
                  RibbonBitmap(IMG_CLUSTER, 16));
  m_tabs->AddPage(m_report, LabelOr(Views, L"401", "Report"), false,
                  RibbonBitmap(IMG_VIEW_REPORT, 16));
  // A user's click on a tab bypasses ShowTab, so the browser is also requested here.
  m_tabs->Bind(wxEVT_AUINOTEBOOK_PAGE_CHANGED, [this](wxAuiNotebookEvent& Event) {
    if (ActiveTab() == 1) m_report->CreateBrowser();
    Event.Skip();
  });
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(m_tabs, 1, wxEXPAND);
  SetSizer(sizer);
}

wxWindow* COutputWnd::ClusterView() const { return m_cluster; }
wxWindow* COutputWnd::ReportView() const { return m_report; }

// Tabs are named by their view (0 the map, 1 the report), whatever place a
// drag has moved them to.
int COutputWnd::PageOf(int Tab) const {
  wxWindow* view = Tab == 0   ? static_cast<wxWindow*>(m_cluster)
                   : Tab == 1 ? static_cast<wxWindow*>(m_report)
                              : nullptr;
  // With the report dragged in front of the map, PageOf(1) gives 0; numbers other than 0 and 1
  // give wxNOT_FOUND.
  return view == nullptr ? wxNOT_FOUND : m_tabs->GetPageIndex(view);
}

void COutputWnd::SetTabLabel(int Tab, const wxString& Label) {
  const int page = PageOf(Tab);
  if (page != wxNOT_FOUND) m_tabs->SetPageText(page, Label);
}

wxString COutputWnd::GetTabLabel(int Tab) const {
  const int page = PageOf(Tab);
  return page == wxNOT_FOUND ? wxString() : m_tabs->GetPageText(page);
}

void COutputWnd::ShowTab(int Tab) {
  const int page = PageOf(Tab);
  if (page != wxNOT_FOUND) m_tabs->SetSelection(page);
  // Reselecting the current page sends no change event, so this call is needed too, and
  // CreateBrowser must bear repeated calls.
  if (Tab == 1) m_report->CreateBrowser();
}

int COutputWnd::ActiveTab() const {
  const int page = m_tabs->GetSelection();
  if (page == wxNOT_FOUND) return -1;
  const wxWindow* view = m_tabs->GetPage(page);
  // Comparing windows instead of positions keeps the answer right after a drag.
  return view == m_cluster ? 0 : view == m_report ? 1 : -1;
}
