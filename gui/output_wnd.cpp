#include "gui/output_wnd.h"

#include <wx/aui/auibook.h>
#include <wx/sizer.h>

#include "frontend/disk_map.h"

COutputWnd::COutputWnd(wxWindow* Parent) : wxPanel(Parent, OutputPaneId) {
  m_tabs = new wxAuiNotebook(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                             wxAUI_NB_TOP | wxAUI_NB_SCROLL_BUTTONS);
  m_cluster = new wxPanel(m_tabs, wxID_ANY);
  m_cluster->SetBackgroundColour(
      wxColour(DiskMapBackground.Red, DiskMapBackground.Green, DiskMapBackground.Blue));
  m_report = new wxPanel(m_tabs, wxID_ANY);
  m_report->SetBackgroundColour(*wxWHITE);
  m_tabs->AddPage(m_cluster, "Cluster", true);
  m_tabs->AddPage(m_report, "Report", false);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(m_tabs, 1, wxEXPAND);
  SetSizer(sizer);
}

void COutputWnd::SetTabLabel(int Tab, const wxString& Label) {
  if (Tab >= 0 && static_cast<size_t>(Tab) < m_tabs->GetPageCount())
    m_tabs->SetPageText(Tab, Label);
}

wxString COutputWnd::GetTabLabel(int Tab) const {
  if (Tab < 0 || static_cast<size_t>(Tab) >= m_tabs->GetPageCount()) return {};
  return m_tabs->GetPageText(Tab);
}

void COutputWnd::ShowTab(int Tab) {
  if (Tab >= 0 && static_cast<size_t>(Tab) < m_tabs->GetPageCount()) m_tabs->SetSelection(Tab);
}

int COutputWnd::ActiveTab() const { return m_tabs->GetSelection(); }
