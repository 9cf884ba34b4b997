// The drive list: one row per fixed volume with its letter, label, status,
// the three analysis counters, size, free space and file system. A worker
// thread finds the volumes so that the window shows at once; the rows and
// the cluster maps are appended together, so row i and map i always name the
// same volume.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <wx/panel.h>

class DiskMapTable;
struct DriveRow;
class LanguageFiles;
class VolumeList;
class wxImageList;
class wxListCtrl;
class wxListEvent;
class wxThreadEvent;

constexpr int DriveListId = 124;
constexpr int DriveListColumns = 9;

class CChildView : public wxPanel {
 public:
  CChildView(wxWindow* Parent, VolumeList& Volumes, DiskMapTable& Maps,
             const LanguageFiles& Language);
  ~CChildView() override;

  // Starts the enumeration of the volumes on a worker; the list is emptied
  // first. Nothing happens while one is still running.
  void OnInitialUpdate();
  bool IsEnumerating() const { return m_enumerating.load(); }

  // Appends a row and a map for a volume that the list does not hold (the
  // volume of a folder run); answers its index, or the index of the row
  // that already names it.
  int AppendVolumeRow(const wxString& Volume);
  // Fills a row's letter, name, size, free space and file system.
  void ShowDescription(int Row, const DriveRow& Described);

  // Column titles from the language; every status cell back to "Ready".
  void ApplyLanguage();

  // Commands are offered here first; the list handles none.
  bool OnCommand(int Id);

  wxListCtrl* GetListCtrl() const { return m_list; }
  int GetSelectedRow() const;
  int GetRowCount() const;
  wxString GetCellText(int Row, int Column) const;

  // Called on the window's thread when a row is clicked with a row
  // selected, and when an enumeration has ended.
  std::function<void()> OnRowClicked;
  std::function<void()> OnEnumerated;

 private:
  void EnumerateDrives();
  void OnRowAdded(wxThreadEvent& Event);
  void OnRowDescribed(wxThreadEvent& Event);
  void OnEnumerationDone(wxThreadEvent& Event);
  void OnListClick(wxListEvent& Event);
  void OnSize(wxSizeEvent& Event);
  void SetCell(int Row, int Column, const wxString& Text);
  void FitColumnTitles(const wxString* Titles);

  VolumeList& m_volumes;
  DiskMapTable& m_maps;
  const LanguageFiles& m_language;
  wxListCtrl* m_list = nullptr;
  wxImageList* m_images = nullptr;
  std::thread m_worker;
  std::atomic<bool> m_enumerating{false};
};
