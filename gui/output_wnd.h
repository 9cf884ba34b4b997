// The "Cluster & Report" pane: a notebook with the cluster map (tab 0) and
// the report (tab 1). The map and the report are drawn by their views; here
// they are the pages of the notebook.
#pragma once

#include <wx/panel.h>

class wxAuiNotebook;

constexpr int OutputPaneId = 149;

class COutputWnd : public wxPanel {
 public:
  explicit COutputWnd(wxWindow* Parent);

  void SetTabLabel(int Tab, const wxString& Label);
  wxString GetTabLabel(int Tab) const;
  void ShowTab(int Tab);
  int ActiveTab() const;
  wxWindow* ClusterView() const { return m_cluster; }
  wxWindow* ReportView() const { return m_report; }

 private:
  wxAuiNotebook* m_tabs = nullptr;
  wxWindow* m_cluster = nullptr;
  wxWindow* m_report = nullptr;
};
