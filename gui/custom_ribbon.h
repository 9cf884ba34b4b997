// The ribbon bar of the main window. It keeps the user from folding the
// ribbon by double-clicking a tab, and from the ribbon's own right-click
// handling, outside the caption band; the band is where a ribbon draws the
// window caption (none here: the window manager draws it, so the band is
// empty and both are always filtered).
#pragma once

#include <wx/ribbon/bar.h>

class CCustomRibbon : public wxRibbonBar {
 public:
  CCustomRibbon(wxWindow* Parent, wxWindowID Id, long Style);

  // Height of the caption band from the top of the client area.
  int CaptionHeight() const { return 0; }
  // Whether a point of the client area lies in the caption band.
  bool InCaptionBand(const wxPoint& Point) const;

 private:
  void OnLeftDoubleClick(wxMouseEvent& Event);
  void OnRightUp(wxMouseEvent& Event);
};
