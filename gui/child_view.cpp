/*
 * Shows the volumes of a VolumeList as rows of a report list, filled by a worker thread while the
 * window stays usable. OnInitialUpdate empties the list and starts EnumerateDrives, which touches
 * no control: it detects the volumes, adds a map for each and queues events, and the handlers
 * write the cells on the window's thread. A volume's row event is queued before its description,
 * and a final event joins the worker and calls OnEnumerated. The remaining methods append single
 * rows, read cells and fit the columns to the titles of a language.
 */
#include "gui/child_view.h"

#include <algorithm>

#include <wx/imaglist.h>
#include <wx/listctrl.h>

#include "frontend/disk_map.h"
#include "frontend/language_files.h"
#include "frontend/volume_list.h"
#include "gui/icons.h"

namespace {

// These ids tell the three kinds of wxEVT_THREAD apart in the Bind calls.
enum WorkerEvent : int { RowAddedEvent = 1, RowDescribedEvent, EnumerationDoneEvent };

struct Column {
  int Width;
  wxListColumnFormat Alignment;
};
// By index: 0 letter, 1 label, 2 status, 3 to 5 counters, 6 size, 7 free space, 8 file system.
// SetCell is called with these numbers, so a reordering must change them too. The widths add up to
// 950 pixels.
constexpr Column Columns[DriveListColumns] = {
    {60, wxLIST_FORMAT_LEFT},   {110, wxLIST_FORMAT_LEFT},  {200, wxLIST_FORMAT_LEFT},
    {100, wxLIST_FORMAT_RIGHT}, {100, wxLIST_FORMAT_RIGHT}, {90, wxLIST_FORMAT_RIGHT},
    {100, wxLIST_FORMAT_RIGHT}, {100, wxLIST_FORMAT_RIGHT}, {90, wxLIST_FORMAT_LEFT},
};

constexpr int StatusColumn = 2;
// Room beside a column's title: the header's margins and its sort mark.
constexpr int ColumnTitlePadding = 24;

// The language keys count from 1: column 0 has the key LIST_COLUMN_1.
std::wstring ColumnKey(int Column) { return L"LIST_COLUMN_" + std::to_wstring(Column + 1); }

}  // namespace

CChildView::CChildView(wxWindow* Parent, VolumeList& Volumes, DiskMapTable& Maps,
                       const LanguageFiles& Language)
    : wxPanel(Parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_SUNKEN),
      m_volumes(Volumes),
      m_maps(Maps),
      m_language(Language) {
  m_list = new wxListCtrl(this, DriveListId, wxPoint(0, 0), GetClientSize(),
                          wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_HRULES | wxLC_VRULES);
  m_images = new wxImageList(16, 16, true, 16);
  m_images->Add(RibbonBitmap(IMG_DRIVE, 16));
  // SetImageList leaves the ownership here, unlike AssignImageList, so the destructor deletes the
  // images.
  m_list->SetImageList(m_images, wxIMAGE_LIST_SMALL);
  for (int c = 0; c < DriveListColumns; ++c)
    m_list->InsertColumn(c, m_language.GetLanguageString(ColumnKey(c)), Columns[c].Alignment,
                         Columns[c].Width);
  // Bound once m_list exists, because OnSize uses it without a check.
  Bind(wxEVT_SIZE, &CChildView::OnSize, this);
  Bind(wxEVT_THREAD, &CChildView::OnRowAdded, this, RowAddedEvent);
  Bind(wxEVT_THREAD, &CChildView::OnRowDescribed, this, RowDescribedEvent);
  Bind(wxEVT_THREAD, &CChildView::OnEnumerationDone, this, EnumerationDoneEvent);
  m_list->Bind(wxEVT_LIST_ITEM_SELECTED, &CChildView::OnListClick, this);
}

CChildView::~CChildView() {
  // The worker posts to this window: it must be done before the window goes.
  if (m_worker.joinable()) m_worker.join();
  delete m_images;
}

void CChildView::OnInitialUpdate() {
  // exchange tests and sets the flag in one step; OnEnumerationDone clears it.
  if (m_enumerating.exchange(true)) return;
  // Assigning to a std::thread that is still joinable would end the program.
  if (m_worker.joinable()) m_worker.join();
  m_list->DeleteAllItems();
  m_worker = std::thread([this] { EnumerateDrives(); });
}

void CChildView::EnumerateDrives() {
  m_maps.Clear();
  m_volumes.Detect();
  const std::vector<std::wstring> volumes = m_volumes.FixedVolumes();
  for (size_t i = 0; i < volumes.size(); ++i) {
    // The map is added before the row's event is queued, so it is there by the time the row
    // appears.
    m_maps.Add(volumes[i]);
    auto* added = new wxThreadEvent(wxEVT_THREAD, RowAddedEvent);
    added->SetInt(static_cast<int>(i));
    added->SetString(volumes[i]);
    // wxQueueEvent may be called from any thread and takes ownership of the event, hence the new
    // without a delete.
    wxQueueEvent(this, added);
    auto* described = new wxThreadEvent(wxEVT_THREAD, RowDescribedEvent);
    described->SetInt(static_cast<int>(i));
    // Describe reads the volume and may take a while; the row is already on its way with its
    // letter.
    described->SetPayload(m_volumes.Describe(volumes[i]));
    wxQueueEvent(this, described);
  }
  wxQueueEvent(this, new wxThreadEvent(wxEVT_THREAD, EnumerationDoneEvent));
}

void CChildView::OnRowAdded(wxThreadEvent& Event) {
  const int row = Event.GetInt();
  if (row != m_list->GetItemCount()) return;  // rows are only ever appended
  m_list->InsertItem(row, Event.GetString(), 0);
  SetCell(row, 2, m_language.GetLanguageString(L"M_READY"));
  for (int column : {3, 4, 5}) SetCell(row, column, "0");
}

void CChildView::OnRowDescribed(wxThreadEvent& Event) {
  const int row = Event.GetInt();
  if (row < 0 || row >= m_list->GetItemCount()) return;
  ShowDescription(row, Event.GetPayload<DriveRow>());
}

void CChildView::ShowDescription(int Row, const DriveRow& Described) {
  if (Row < 0 || Row >= m_list->GetItemCount()) return;
  SetCell(Row, 6, Described.Size);
  SetCell(Row, 7, Described.Free);
  SetCell(Row, 0, Described.Volume);
  SetCell(Row, 1, Described.Label);
  SetCell(Row, 8, Described.FileSystem);
}

void CChildView::OnEnumerationDone(wxThreadEvent&) {
  // This event is the last thing the worker queues, so the join is short. The flag is cleared
  // after it and before the callback, so OnEnumerated may start a new enumeration.
  if (m_worker.joinable()) m_worker.join();
  m_enumerating = false;
  if (OnEnumerated) OnEnumerated();
}

int CChildView::AppendVolumeRow(const wxString& Volume) {
  // The comparison ignores case: "x:" finds the row "X:" and adds neither a row nor a map.
  for (int row = 0; row < m_list->GetItemCount(); ++row)
    if (m_list->GetItemText(row, 0).IsSameAs(Volume, false)) return row;
  const int row = m_list->GetItemCount();
  m_maps.Add(Volume.ToStdWstring());
  m_list->InsertItem(row, Volume, 0);
  SetCell(row, 2, m_language.GetLanguageString(L"M_READY"));
  for (int column : {3, 4, 5}) SetCell(row, column, "0");
  return row;
}

void CChildView::ApplyLanguage() {
  wxString titles[DriveListColumns];
  for (int c = 0; c < DriveListColumns; ++c) {
    titles[c] = m_language.GetLanguageString(ColumnKey(c));
    wxListItem column;
    // With only the text in the mask, SetColumn leaves width and alignment alone.
    column.SetMask(wxLIST_MASK_TEXT);
    column.SetText(titles[c]);
    m_list->SetColumn(c, column);
  }
  FitColumnTitles(titles);
  const wxString ready = m_language.GetLanguageString(L"M_READY");
  for (int row = 0; row < m_list->GetItemCount(); ++row) SetCell(row, 2, ready);
  m_list->Refresh(false);
}

// A title longer than its column's width widens the column, and columns with
// room to spare give the same width back, so that the list keeps its width.
// The status column keeps its width: its texts are the run's.
void CChildView::FitColumnTitles(const wxString* Titles) {
  int widths[DriveListColumns];
  int spare[DriveListColumns];
  int wanted = 0;
  for (int c = 0; c < DriveListColumns; ++c) {
    const int needed = m_list->GetTextExtent(Titles[c]).GetWidth() + ColumnTitlePadding;
    widths[c] = std::max(Columns[c].Width, needed);
    // The status column gives nothing away, though a long title of its own can still widen it.
    spare[c] = c == StatusColumn ? 0 : std::max(0, Columns[c].Width - needed);
    wanted += widths[c] - Columns[c].Width;
  }
  // Each column with room gives its share of the width wanted.
  int room = 0;
  for (int c = 0; c < DriveListColumns; ++c) room += spare[c];
  // If the titles need more than the others can spare, the list grows by the difference.
  wanted = std::min(wanted, room);
  for (int c = 0, left = wanted; c < DriveListColumns && left > 0; ++c) {
    // Shares are rounded up so that no pixel is left over. With 10 wanted and spares of 20 and 10,
    // room is 30: the first gives (200 + 29) / 30 = 7, the second the remaining 3; rounding down
    // would give 6 and 3. A room of 0 makes wanted 0, so the loop never divides by it.
    const int given = std::min({spare[c], left, (wanted * spare[c] + room - 1) / room});
    widths[c] -= given;
    left -= given;
  }
  // The comparison is with the width on screen, so a column the user has dragged is set back too.
  for (int c = 0; c < DriveListColumns; ++c)
    if (m_list->GetColumnWidth(c) != widths[c]) m_list->SetColumnWidth(c, widths[c]);
}

bool CChildView::OnCommand(int) { return false; }

int CChildView::GetSelectedRow() const {
  // Searching from -1 starts at the first row; -1 comes back when nothing is selected.
  return static_cast<int>(m_list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED));
}

int CChildView::GetRowCount() const { return m_list->GetItemCount(); }

wxString CChildView::GetCellText(int Row, int Column) const {
  if (Row < 0 || Row >= m_list->GetItemCount() || Column < 0 || Column >= DriveListColumns)
    return {};
  return m_list->GetItemText(Row, Column);
}

void CChildView::SetCell(int Row, int Column, const wxString& Text) {
  m_list->SetItem(Row, Column, Text);
}

void CChildView::OnListClick(wxListEvent& Event) {
  // Skip lets other handlers see the event. It reports a selection, so the arrow keys lead here as
  // well as the mouse.
  Event.Skip();
  if (OnRowClicked) OnRowClicked();
}

void CChildView::OnSize(wxSizeEvent& Event) {
  const wxSize client = GetClientSize();
  // No sizer manages the panel, so the list is stretched over it by hand.
  m_list->SetSize(0, 0, client.GetWidth(), client.GetHeight());
  Event.Skip();
}
