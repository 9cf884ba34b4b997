#include "gui/cluster_view.h"

#include <algorithm>

#include <wx/control.h>
#include <wx/dcbuffer.h>
#include <wx/font.h>

#include "frontend/disk_map.h"

namespace {

constexpr int GridRight = DiskMapOrigin + DiskMapCellPitch * DiskMapColumns;  // 940: last line
constexpr int GridBottom = DiskMapOrigin + DiskMapCellPitch * DiskMapRows;    // 203: last line
// The pale background stops at y = 201: the two lowest pixel rows of the
// last cell row keep the surface's colour until a cell is painted there.
constexpr int BackgroundBottom = 201;
constexpr int LegendSquare = 10;
constexpr int LegendPitch = 116;
constexpr int LegendTextHeight = 13;
constexpr int LegendTextLeft = 15;  // from an entry's square to its text
constexpr int LegendMinGap = 4;    // between a text and the next square
constexpr int LegendTextWidth = LegendPitch - LegendTextLeft - LegendMinGap;

wxColour ColourOf(const ColourRgb& Rgb) { return wxColour(Rgb.Red, Rgb.Green, Rgb.Blue); }

// A solid rectangle of exact pixels: no outline, right and bottom exclusive.
void FillRect(wxDC& Dc, int Left, int Top, int Right, int Bottom, const wxColour& Colour) {
  if (Right <= Left || Bottom <= Top) return;
  Dc.SetPen(*wxTRANSPARENT_PEN);
  Dc.SetBrush(wxBrush(Colour));
  Dc.DrawRectangle(Left, Top, Right - Left, Bottom - Top);
}

}  // namespace

CClusterView::CClusterView(wxWindow* Parent, const DiskMapTable& Maps,
                           std::function<int()> SelectedRow, std::function<int()> CurrentVolume,
                           std::function<std::wstring(const std::wstring&)> Text, wxWindowID Id)
    : m_maps(Maps),
      m_selectedRow(std::move(SelectedRow)),
      m_currentVolume(std::move(CurrentVolume)),
      m_text(std::move(Text)) {
  // The paint handler covers every pixel, so no erase is wanted; the style
  // must be set before the window exists.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Create(Parent, Id, wxDefaultPosition, wxDefaultSize, wxFULL_REPAINT_ON_RESIZE, "ClusterView");
  SetBackgroundColour(*wxWHITE);
  Bind(wxEVT_PAINT, &CClusterView::OnPaint, this);
}

void CClusterView::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  Draw(dc, GetClientSize());
}

int CClusterView::LegendTop(int ClientHeight) {
  return BackgroundBottom + (ClientHeight - 207) / 2;  // truncates toward zero
}

int CClusterView::LegendLeft(int Code) { return DiskMapOrigin + LegendPitch * Code; }

std::vector<int> CClusterView::LegendLefts(const std::vector<int>& TextWidths) {
  std::vector<int> lefts;
  const int count = static_cast<int>(TextWidths.size());
  if (std::all_of(TextWidths.begin(), TextWidths.end(),
                  [](int Width) { return Width <= LegendTextWidth; })) {
    for (int code = 0; code < count; ++code) lefts.push_back(LegendLeft(code));
    return lefts;
  }
  int used = 0;
  for (int width : TextWidths) used += LegendTextLeft + width;
  const int room = GridRight - DiskMapOrigin - used;
  const int gap = count > 1 ? std::max(LegendMinGap, room / (count - 1)) : 0;
  int left = DiskMapOrigin;
  for (int code = 0; code < count; ++code) {
    lefts.push_back(left);
    left += LegendTextLeft + TextWidths[code] + gap;
  }
  return lefts;
}

int CClusterView::ChosenVolume() const {
  const int row = m_selectedRow ? m_selectedRow() : -1;
  if (row >= 0) return row;
  const int current = m_currentVolume ? m_currentVolume() : -1;
  return current >= 0 ? current : -1;
}

void CClusterView::Draw(wxDC& Dc, const wxSize& Client) {
  FillRect(Dc, 0, 0, Client.GetWidth(), Client.GetHeight(), GetBackgroundColour());
  DrawGrid(Dc);
  DrawLegend(Dc, Client);
  DrawCells(Dc);
}

void CClusterView::DrawGrid(wxDC& Dc) const {
  FillRect(Dc, DiskMapOrigin, DiskMapOrigin, GridRight, BackgroundBottom,
           ColourOf(DiskMapBackground));
  // One-pixel lines as one-pixel rectangles: exact on every backend, with
  // the far end excluded as line drawing does.
  for (int k = 0; k <= DiskMapColumns; k++) {
    const int x = DiskMapOrigin + DiskMapCellPitch * k;
    FillRect(Dc, x, DiskMapOrigin, x + 1, GridBottom, *wxBLACK);
  }
  for (int k = 0; k <= DiskMapRows; k++) {
    const int y = DiskMapOrigin + DiskMapCellPitch * k;
    FillRect(Dc, DiskMapOrigin, y, GridRight + 1, y + 1, *wxBLACK);
  }
}

void CClusterView::DrawLegend(wxDC& Dc, const wxSize& Client) const {
  // Verdana where the machine has it, else the desktop's sans face.
  Dc.SetFont(wxFont(
      wxFontInfo(wxSize(0, LegendTextHeight)).Family(wxFONTFAMILY_SWISS).FaceName("Verdana")));
  Dc.SetTextForeground(*wxBLACK);
  Dc.SetTextBackground(*wxWHITE);
  Dc.SetBackgroundMode(wxBRUSHSTYLE_SOLID);
  const int top = LegendTop(Client.GetHeight());
  std::vector<wxString> texts;
  std::vector<int> widths;
  for (int code = 0; code < 8; code++) {
    texts.push_back(m_text ? wxString(m_text(LegendKeys[code])) : wxString());
    widths.push_back(texts.back().empty() ? 0 : Dc.GetTextExtent(texts.back()).GetWidth());
  }
  const std::vector<int> lefts = LegendLefts(widths);
  for (int code = 0; code < 8; code++) {
    const int left = lefts[code];
    FillRect(Dc, left, top, left + LegendSquare, top + LegendSquare, *wxBLACK);
    FillRect(Dc, left + 1, top + 1, left + LegendSquare - 1, top + LegendSquare - 1,
             ColourOf(ClusterColourTable[code]));
    // A text longer than its room (only when all of them cannot fit) is cut
    // with an ellipsis before the next entry's square rather than run into it.
    const int room = (code + 1 < 8 ? lefts[code + 1] - LegendMinGap : GridRight + 1) - left -
                     LegendTextLeft;
    if (!texts[code].empty())
      Dc.DrawText(wxControl::Ellipsize(texts[code], Dc, wxELLIPSIZE_END, room),
                  left + LegendTextLeft, top - 2);
  }
  Dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
}

void CClusterView::DrawCells(wxDC& Dc) const {
  const int index = ChosenVolume();
  if (index < 0 || index >= m_maps.Count()) return;
  // A copy taken under the table's lock: the engine's thread may paint
  // cells meanwhile, and the copy is at most 1530 small records.
  const DiskMap map = m_maps.Snapshot(index);
  for (const DrawData& cell : map.m_arrDraw) {
    if (cell.m_nColour < 0 || cell.m_nColour > 7) continue;
    FillRect(Dc, cell.m_rect.left, cell.m_rect.top, cell.m_rect.right, cell.m_rect.bottom,
             ColourOf(ClusterColourTable[cell.m_nColour]));
  }
}
