// The cluster map of the chosen volume: a fixed grid of 85 x 18 cells,
// coloured from the volume's DiskMap records, with the legend of the eight
// colours below it. The grid does not follow the window's size. Paints
// through an off-screen buffer and never erases its background separately.
#pragma once

#include <wx/panel.h>

#include <functional>
#include <vector>
#include <string>

class DiskMapTable;
class wxDC;
class wxPaintEvent;

constexpr int ClusterViewId = 8194;

class CClusterView : public wxPanel {
 public:
  // Maps: the cluster maps of the listed volumes, read under their lock.
  // SelectedRow: the drive list's selected row, -1 when none.
  // CurrentVolume: the volume of the run (m_nCurVolume), -1 when none.
  // Text: the display text of a language key (the legend's LEGEND_1..8).
  CClusterView(wxWindow* Parent, const DiskMapTable& Maps, std::function<int()> SelectedRow,
               std::function<int()> CurrentVolume,
               std::function<std::wstring(const std::wstring&)> Text,
               wxWindowID Id = ClusterViewId);

  // Draws the whole picture for a client area of Client into Dc: the
  // surface in the window's background colour, the grid, the legend and the
  // cells of the chosen volume.
  void Draw(wxDC& Dc, const wxSize& Client);

  // The volume whose map is drawn: the selected row, else the current
  // volume; -1 when neither is set.
  int ChosenVolume() const;

  // Top of the legend squares for a client height (may lie inside the grid
  // when the window is low).
  static int LegendTop(int ClientHeight);
  static int LegendLeft(int Code);
  // Where the eight legend entries start, given the widths of their texts:
  // at LegendLeft's fixed pitch while every text fits it, else side by side
  // with the room left spread between them. Texts that together cannot fit
  // are cut, each to its share.
  static std::vector<int> LegendLefts(const std::vector<int>& TextWidths);

 private:
  void OnPaint(wxPaintEvent& Event);
  void DrawGrid(wxDC& Dc) const;
  void DrawLegend(wxDC& Dc, const wxSize& Client) const;
  void DrawCells(wxDC& Dc) const;

  const DiskMapTable& m_maps;
  std::function<int()> m_selectedRow;
  std::function<int()> m_currentVolume;
  std::function<std::wstring(const std::wstring&)> m_text;
};
