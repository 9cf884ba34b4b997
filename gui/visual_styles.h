// The nine visual styles of the window: each is a ribbon art provider with a
// colour scheme, the colours of the pane captions and tabs, and whether the
// pane docks with the smart (transparent) hint.
#pragma once

#include <wx/colour.h>

class wxAuiManager;
class wxAuiNotebook;
class wxRibbonArtProvider;

struct VisualStyle {
  int Id;             // 210 to 218
  bool TabbedArt;     // the flatter art of the docking library; else the classic ribbon art
  wxColour Primary;   // background of the ribbon
  wxColour Secondary; // highlights
  wxColour Tertiary;  // hover
  wxColour Text;      // labels on the ribbon
  bool SmartDocking;
};

// The style of a stored look. Any value outside 210 to 218 gives the 2007
// art without changing its colours (the scheme of 216), with smart docking.
VisualStyle StyleOf(int AppLook);

// A new art provider for the style; the caller hands it to the ribbon.
wxRibbonArtProvider* CreateRibbonArt(const VisualStyle& Style);

// Pane captions, borders and the docking hint of the style.
void ApplyDockStyle(wxAuiManager& Manager, const VisualStyle& Style);
