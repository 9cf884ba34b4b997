#include "gui/visual_styles.h"

#include <wx/aui/aui.h>
#include <wx/ribbon/art.h>

namespace {

// Colours of each look, after the programs they are named for.
const VisualStyle Styles[] = {
    // Windows 2000: classic grey with navy captions.
    {210, false, wxColour(212, 208, 200), wxColour(10, 36, 106), wxColour(166, 202, 240),
     wxColour(0, 0, 0), false},
    // Office XP: pale beige, flat, blue highlight.
    {211, true, wxColour(239, 237, 230), wxColour(49, 106, 197), wxColour(193, 210, 238),
     wxColour(0, 0, 0), false},
    // Windows XP: sand with the XP blue.
    {212, false, wxColour(236, 233, 216), wxColour(0, 84, 227), wxColour(255, 200, 60),
     wxColour(0, 0, 0), false},
    // Office 2003: light blue, orange highlight.
    {213, true, wxColour(196, 218, 250), wxColour(255, 170, 60), wxColour(255, 238, 194),
     wxColour(0, 21, 110), true},
    // Visual Studio 2005: neutral with steel blue.
    {214, true, wxColour(229, 229, 220), wxColour(60, 100, 170), wxColour(193, 210, 238),
     wxColour(0, 0, 0), true},
    // 2007 Blue.
    {215, false, wxColour(194, 216, 241), wxColour(255, 223, 114), wxColour(21, 66, 139),
     wxColour(21, 66, 139), true},
    // 2007 Black.
    {216, false, wxColour(78, 78, 78), wxColour(255, 200, 90), wxColour(200, 200, 200),
     wxColour(255, 255, 255), true},
    // 2007 Silver.
    {217, false, wxColour(208, 212, 221), wxColour(255, 223, 114), wxColour(90, 100, 115),
     wxColour(40, 45, 55), true},
    // 2007 Aqua.
    {218, false, wxColour(186, 222, 232), wxColour(255, 223, 114), wxColour(40, 110, 140),
     wxColour(20, 70, 95), true},
};

}  // namespace

VisualStyle StyleOf(int AppLook) {
  for (const VisualStyle& style : Styles)
    if (style.Id == AppLook) return style;
  VisualStyle fallback = Styles[6];
  fallback.Id = AppLook;
  return fallback;
}

wxRibbonArtProvider* CreateRibbonArt(const VisualStyle& Style) {
  wxRibbonMSWArtProvider* art =
      Style.TabbedArt ? new wxRibbonAUIArtProvider() : new wxRibbonMSWArtProvider();
  art->SetColourScheme(Style.Primary, Style.Secondary, Style.Tertiary);
  // The scheme derives its label colours from the primary colour; on the
  // dark looks they must stay readable.
  for (int id : {wxRIBBON_ART_TAB_LABEL_COLOUR, wxRIBBON_ART_PANEL_LABEL_COLOUR,
                 wxRIBBON_ART_PANEL_HOVER_LABEL_COLOUR, wxRIBBON_ART_BUTTON_BAR_LABEL_COLOUR})
    art->SetColour(id, Style.Text);
  // Disabled labels halfway between the labels and the background.
  const wxColour& text = Style.Text;
  const wxColour& back = Style.Primary;
  art->SetColour(wxRIBBON_ART_BUTTON_BAR_LABEL_DISABLED_COLOUR,
                 wxColour((text.Red() + back.Red()) / 2, (text.Green() + back.Green()) / 2,
                          (text.Blue() + back.Blue()) / 2));
  return art;
}

void ApplyDockStyle(wxAuiManager& Manager, const VisualStyle& Style) {
  wxAuiDockArt* art = Manager.GetArtProvider();
  art->SetColour(wxAUI_DOCKART_ACTIVE_CAPTION_COLOUR, Style.Secondary);
  art->SetColour(wxAUI_DOCKART_ACTIVE_CAPTION_GRADIENT_COLOUR, Style.Primary);
  art->SetColour(wxAUI_DOCKART_INACTIVE_CAPTION_COLOUR, Style.Primary);
  art->SetColour(wxAUI_DOCKART_INACTIVE_CAPTION_GRADIENT_COLOUR, Style.Primary.ChangeLightness(115));
  const bool darkCaption = Style.Primary.GetLuminance() < 0.45;
  art->SetColour(wxAUI_DOCKART_INACTIVE_CAPTION_TEXT_COLOUR,
                 darkCaption ? *wxWHITE : wxColour(0, 0, 0));
  art->SetColour(wxAUI_DOCKART_ACTIVE_CAPTION_TEXT_COLOUR,
                 Style.Secondary.GetLuminance() < 0.5 ? *wxWHITE : wxColour(0, 0, 0));
  art->SetColour(wxAUI_DOCKART_BORDER_COLOUR, Style.Primary.ChangeLightness(70));
  art->SetMetric(wxAUI_DOCKART_GRADIENT_TYPE, wxAUI_GRADIENT_VERTICAL);
  unsigned flags = Manager.GetFlags() &
                   ~(wxAUI_MGR_TRANSPARENT_HINT | wxAUI_MGR_VENETIAN_BLINDS_HINT |
                     wxAUI_MGR_RECTANGLE_HINT);
  flags |= Style.SmartDocking ? wxAUI_MGR_TRANSPARENT_HINT : wxAUI_MGR_RECTANGLE_HINT;
  Manager.SetFlags(flags);
  Manager.Update();
}
