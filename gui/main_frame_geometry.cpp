// Test seam: where the window's controls are on the screen, for checks that
// drive the real program with the real pointer (tests/gui/pointer-run).
// With KORVANE_UI_GEOMETRY naming a file, every 200 ms the file is replaced
// (written beside it, then renamed) when anything in it changed. One line
// per item, fields separated by blanks, the label last:
//   state RUNNING PAUSED LANGUAGE MENU        (MENU: a popup menu is open)
//   button ID X Y W H HOVERED ENABLED LABEL   (screen pixels; shown buttons)
//   dropdown ID X Y W H                       (the menu part of a split button)
//   combo INDEX X Y W H ENABLED SELECTION     (the language boxes)
//   row INDEX X Y W H LETTER                  (the drive list's rows)
// Without the variable nothing is written and no timer runs.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <wx/combobox.h>
#include <wx/dcclient.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/ribbon/art.h>
#include <wx/ribbon/buttonbar.h>

#include "frontend/command_text.h"
#include "frontend/language_files.h"
#include "gui/child_view.h"
#include "gui/command_ids.h"
#include "gui/kv_app.h"
#include "gui/main_frame.h"

namespace {

constexpr int GeometryPeriodMs = 200;

void Rect(std::ostringstream& Out, const wxRect& Rect) {
  Out << ' ' << Rect.x << ' ' << Rect.y << ' ' << Rect.width << ' ' << Rect.height;
}

// The menu part of a split button, in the bar's client coordinates: the art
// provider's own regions for the size the button is shown at.
bool DropdownRegion(wxRibbonButtonBar* Bar, const wxRect& Item, wxRect& Region) {
  wxRibbonArtProvider* art = Bar->GetArtProvider();
  if (art == nullptr) return false;
  wxClientDC dc(Bar);
  dc.SetFont(art->GetFont(wxRIBBON_ART_BUTTON_BAR_LABEL_FONT));
  for (auto size : {wxRIBBON_BUTTONBAR_BUTTON_LARGE, wxRIBBON_BUTTONBAR_BUTTON_MEDIUM,
                    wxRIBBON_BUTTONBAR_BUTTON_SMALL}) {
    wxSize buttonSize;
    wxRect normal, dropdown;
    // Only the height tells the size class apart; the label's width does
    // not change the regions' heights.
    if (!art->GetButtonBarButtonSize(dc, Bar, wxRIBBON_BUTTON_HYBRID, size, "Start", 0,
                                     wxSize(32, 32), wxSize(16, 16), &buttonSize, &normal,
                                     &dropdown))
      continue;
    if (buttonSize.GetHeight() != Item.height) continue;
    if (size == wxRIBBON_BUTTONBAR_BUTTON_LARGE)
      Region = wxRect(Item.x, Item.y + dropdown.y, Item.width, Item.height - dropdown.y);
    else
      Region = wxRect(Item.GetRight() - dropdown.width + 1, Item.y, dropdown.width, Item.height);
    return true;
  }
  return false;
}

}  // namespace

void CMainFrame::StartGeometryReport() {
  const char* file = std::getenv("KORVANE_UI_GEOMETRY");
  if (file == nullptr || *file == 0) return;
  m_geometryFile = file;
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { WriteGeometry(); }, m_geometryTimer.GetId());
  Bind(wxEVT_MENU_OPEN, [this](wxMenuEvent& Event) {
    m_geometryMenuOpen = true;
    WriteGeometry();
    Event.Skip();
  });
  Bind(wxEVT_MENU_CLOSE, [this](wxMenuEvent& Event) {
    m_geometryMenuOpen = false;
    Event.Skip();
  });
  m_geometryTimer.Start(GeometryPeriodMs);
}

void CMainFrame::WriteGeometry() {
  if (m_geometryFile.empty() || !IsShown()) return;
  std::ostringstream out;
  out << "state " << (IsRunning() ? 1 : 0) << ' ' << (m_app.m_bPaused ? 1 : 0) << ' '
      << std::string(wxString(m_app.Language().StoredLanguageName()).utf8_str()) << ' '
      << (m_geometryMenuOpen ? 1 : 0) << '\n';
  for (const RibbonCategoryDef& category : RibbonCategories()) {
    for (const RibbonPanelDef& panel : category.Panels) {
      for (const RibbonElement& element : panel.Elements) {
        if (element.Kind == ElementKind::Hidden || element.Kind == ElementKind::Separator ||
            element.Kind == ElementKind::Combo || element.Kind == ElementKind::CheckBox)
          continue;
        wxRibbonButtonBar* bar = m_ribbon.BarOf(element.Id);
        if (bar == nullptr || !bar->IsShownOnScreen()) continue;
        wxRibbonButtonBarButtonBase* button = bar->GetItemById(element.Id);
        const wxRect item = bar->GetItemRect(element.Id);
        if (button == nullptr || item.IsEmpty()) continue;
        ElementTexts texts;
        m_ribbon.TextsOf(element.Id, texts);
        out << "button " << element.Id;
        Rect(out, wxRect(bar->ClientToScreen(item.GetTopLeft()), item.GetSize()));
        out << ' ' << (bar->GetHoveredItem() == button ? 1 : 0) << ' '
            << (IsCommandEnabled(element.Id) ? 1 : 0) << ' '
            << std::string(wxString(ShownLabel(texts.Label)).utf8_str()) << '\n';
        wxRect dropdown;
        if (element.Kind == ElementKind::Split && DropdownRegion(bar, item, dropdown)) {
          out << "dropdown " << element.Id;
          Rect(out, wxRect(bar->ClientToScreen(dropdown.GetTopLeft()), dropdown.GetSize()));
          out << '\n';
        }
      }
    }
  }
  const auto& combos = m_ribbon.LanguageCombos();
  for (size_t i = 0; i < combos.size(); ++i) {
    if (!combos[i]->IsShownOnScreen()) continue;
    out << "combo " << i;
    Rect(out, combos[i]->GetScreenRect());
    out << ' ' << (combos[i]->IsEnabled() ? 1 : 0) << ' '
        << std::string(combos[i]->GetStringSelection().utf8_str()) << '\n';
  }
  wxListCtrl* list = m_wndView->GetListCtrl();
  for (int row = 0; row < m_wndView->GetRowCount(); ++row) {
    wxRect rect;
    if (!list->GetItemRect(row, rect)) continue;
    out << "row " << row;
    Rect(out, wxRect(list->ClientToScreen(rect.GetTopLeft()), rect.GetSize()));
    out << ' ' << std::string(m_wndView->GetCellText(row, 0).utf8_str()) << '\n';
  }
  if (out.str() == m_geometryText) return;
  m_geometryText = out.str();
  const std::string temporary = m_geometryFile + ".new";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << m_geometryText;
    if (!file) return;
  }
  std::rename(temporary.c_str(), m_geometryFile.c_str());
}
