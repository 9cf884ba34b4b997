// The key tips of the main window: F10, or Alt with a category's letter,
// shows a small label with the key of each category or element; the next
// letter opens the category or runs the element.
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/dcclient.h>
#include <wx/popupwin.h>
#include <wx/ribbon/art.h>
#include <wx/ribbon/page.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "gui/custom_ribbon.h"
#include "gui/main_frame.h"

namespace {

// A small yellow label with the key of a key tip.
wxPopupWindow* MakeKeyTip(wxWindow* Parent, wxChar Key, const wxPoint& Centre) {
  auto* tip = new wxPopupWindow(Parent, wxBORDER_SIMPLE);
  tip->SetBackgroundColour(wxColour(255, 250, 205));
  auto* text = new wxStaticText(tip, wxID_ANY, wxString(Key));
  text->SetFont(text->GetFont().Bold());
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(text, 0, wxLEFT | wxRIGHT, 4);
  tip->SetSizerAndFit(sizer);
  const wxSize size = tip->GetSize();
  tip->Position(wxPoint(Centre.x - size.x / 2, Centre.y - size.y / 2), wxSize(0, 0));
  tip->Show();
  return tip;
}

}  // namespace

void CMainFrame::ShowKeyTips() {
  HideKeyTips();
  m_keyTipTargets = m_ribbon.CategoryKeyTips();
  // The tabs lie side by side from the ribbon's left margin.
  wxClientDC dc(m_wndRibbonBar);
  dc.SetFont(m_wndRibbonBar->GetArtProvider()->GetFont(wxRIBBON_ART_TAB_LABEL_FONT));
  int x = 50 + 8;
  for (size_t i = 0; i < m_keyTipTargets.size(); ++i) {
    wxRibbonPage* page = m_ribbon.Page(i);
    const int width = dc.GetTextExtent(page->GetLabel()).GetWidth() + 24;
    const wxPoint centre = m_wndRibbonBar->ClientToScreen(wxPoint(x + width / 2, 26));
    m_keyTips.push_back(MakeKeyTip(this, m_keyTipTargets[i].Key, centre));
    x += width + 1;
  }
}

void CMainFrame::ShowElementKeyTips(size_t Category) {
  HideKeyTips();
  m_wndRibbonBar->SetActivePage(Category);
  m_wndRibbonBar->Update();
  m_keyTipTargets = m_ribbon.ElementKeyTips(Category);
  for (const auto& target : m_keyTipTargets)
    m_keyTips.push_back(
        MakeKeyTip(this, target.Key, target.Window->ClientToScreen(wxPoint(target.X, target.Y))));
}

void CMainFrame::HideKeyTips() {
  for (wxPopupWindow* tip : m_keyTips) tip->Destroy();
  m_keyTips.clear();
}

bool CMainFrame::OnKeyTip(wxChar Key) {
  const wxChar upper = wxToupper(Key);
  for (const auto& target : m_keyTipTargets) {
    if (wxToupper(target.Key) != upper) continue;
    if (target.Id < 0) {
      ShowElementKeyTips(target.Category);
    } else {
      HideKeyTips();
      RunKeyTip(target);
    }
    return true;
  }
  return false;
}

void CMainFrame::RunKeyTip(const RibbonContent::KeyTipTarget& Target) {
  if (auto* box = dynamic_cast<wxComboBox*>(Target.Window)) {
    box->SetFocus();
    box->Popup();
  } else if (auto* check = dynamic_cast<wxCheckBox*>(Target.Window)) {
    if (check->IsEnabled()) RouteCommand(Target.Id);
  } else {
    RouteCommand(Target.Id);
  }
}

