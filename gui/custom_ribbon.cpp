#include "gui/custom_ribbon.h"

CCustomRibbon::CCustomRibbon(wxWindow* Parent, wxWindowID Id, long Style)
    : wxRibbonBar(Parent, Id, wxDefaultPosition, wxDefaultSize, Style) {
  // Bound to the object itself, these run before the ribbon's own table.
  Bind(wxEVT_LEFT_DCLICK, &CCustomRibbon::OnLeftDoubleClick, this);
  Bind(wxEVT_RIGHT_UP, &CCustomRibbon::OnRightUp, this);
}

bool CCustomRibbon::InCaptionBand(const wxPoint& Point) const {
  return Point.y >= 0 && Point.y < CaptionHeight() && Point.x >= 0 &&
         Point.x < GetClientSize().GetWidth();
}

void CCustomRibbon::OnLeftDoubleClick(wxMouseEvent& Event) {
  // Skip() lets the ribbon's own handler run; elsewhere the click ends here.
  if (InCaptionBand(Event.GetPosition())) Event.Skip();
}

void CCustomRibbon::OnRightUp(wxMouseEvent& Event) {
  if (InCaptionBand(Event.GetPosition())) Event.Skip();
}
