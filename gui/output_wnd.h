// The "Cluster & Report" pane: a notebook with the cluster map (tab 0) and
// the report (tab 1), tabs at the bottom, each of which can be dragged off
// into a split of its own.
#pragma once

#include <wx/panel.h>

#include <functional>
#include <string>

class CClusterView;
class CReportView;
class DiskMapTable;
class wxAuiNotebook;

constexpr int OutputPaneId = 149;
constexpr int OutputTabsId = 8193;

// What the two views read: the cluster maps, the drive list's selected row
// and the current volume (-1 for none), the language texts, and the vendor's
// home page for the report view.
struct OutputViews {
  const DiskMapTable& Maps;
  std::function<int()> SelectedRow;
  std::function<int()> CurrentVolume;
  std::function<std::wstring(const std::wstring&)> Text;
  std::string HomePage;
};

class COutputWnd : public wxPanel {
 public:
  COutputWnd(wxWindow* Parent, const OutputViews& Views);

  void SetTabLabel(int Tab, const wxString& Label);
  wxString GetTabLabel(int Tab) const;
  void ShowTab(int Tab);
  int ActiveTab() const;
  wxWindow* ClusterView() const;
  wxWindow* ReportView() const;
  CClusterView* Cluster() const { return m_cluster; }
  CReportView* Report() const { return m_report; }

 private:
  int PageOf(int Tab) const;

  wxAuiNotebook* m_tabs = nullptr;
  CClusterView* m_cluster = nullptr;
  CReportView* m_report = nullptr;
};
