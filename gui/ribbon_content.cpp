/*
 * Turns static tables of categories, panels and elements into ribbon widgets and keeps their texts
 * in step with the language. Create fills m_texts from the tables and then builds pages, panels
 * and button groups; later calls change m_texts first and push the result into the existing
 * widgets. Pages and panels are found by their position in Categories, texts and check boxes by
 * command id, so elements sharing an id share their texts. Until Create has run there are no
 * widgets, and the key tip methods return empty lists.
 */
#include "gui/ribbon_content.h"

#include <algorithm>

#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/dcclient.h>
#include <wx/ribbon/art.h>
#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/ribbon/page.h>
#include <wx/ribbon/panel.h>
#include <wx/sizer.h>
#include <wx/statline.h>

#include "frontend/command_text.h"
#include "gui/command_ids.h"
#include "gui/icons.h"

namespace {

using K = ElementKind;

// Order matters: the position of a category or panel is its index in m_pages and m_panels, and
// combo boxes are matched with m_combos by counting through this table. An id may stand in two
// places, as ID_VIEW_CLUSTER does as a medium button and as a toggle. Key tip letters differ
// within a category, and 0 means no tip.
const std::vector<RibbonCategoryDef> Categories = {
    {IDS_CATEGORY_DEFRAG, L"Defragmentation", L'D',
     {
         {IDS_PANEL_QUICK_START, L"Quick Start", 0,
          {{K::Button, ID_DEFRAG_COMPUTER, L"Defragment Computer", IMG_DEFRAG_COMPUTER, L'C', 0}}},
         {IDS_CATEGORY_DEFRAG, L"Defragmentation", 1,
          {{K::Split, ID_DEFRAG_START, L"Start", IMG_START, L'S', 0},
           {K::Hidden, ID_DEFRAG_ONLY, L"Defragment only, do not optimize", IMG_DEFRAG_ONLY, 0, 0},
           {K::Hidden, ID_DEFRAG_MOVE_TO_END, L"Move to end of disk", IMG_MOVE_TO_END, 0, 0},
           {K::Hidden, ID_DEFRAG_SORT_NAME, L"Optimize by sorting all files by name",
            IMG_SORT_NAME, 0, 0},
           {K::Hidden, ID_DEFRAG_SORT_SIZE, L"Optimize by sorting all files by size",
            IMG_SORT_SIZE, 0, 0},
           {K::Hidden, ID_DEFRAG_SORT_ACCESS, L"Optimize by sorting all files by last access",
            IMG_SORT_ACCESS, 0, 0},
           {K::Hidden, ID_DEFRAG_SORT_CHANGE, L"Optimize by sorting all files by last change",
            IMG_SORT_CHANGE, 0, 0},
           {K::Button, ID_DEFRAG_PAUSE, L"Pause", IMG_PAUSE, L'P', 0},
           {K::Button, ID_DEFRAG_STOP, L"Stop", IMG_STOP, L'T', 0}}},
         {IDS_PANEL_ADVANCED, L"Advanced", 2,
          {{K::Button, ID_DEFRAG_ANALYZE, L"Analysis", IMG_ANALYZE, L'A', 0},
           {K::Button, ID_DEFRAG_PATH, L"Defrag Specified Path", IMG_DEFRAG_PATH, L'D', 0},
           {K::Separator, 0, nullptr, -1, 0, 0},
           {K::Medium, ID_VIEW_CLUSTER, L"Cluster", IMG_CLUSTER, L'U', 0},
           {K::Medium, ID_SHOW_REPORT, L"Report", IMG_REPORT, L'R', 0},
           {K::Medium, ID_SCHEDULER, L"Scheduler", IMG_SCHEDULER, L'J', 0},
           {K::Separator, 0, nullptr, -1, 0, 0},
           {K::Medium, ID_ADD_IMAGE, L"Add Disk Image", IMG_ADD_IMAGE, L'I', 0},
           {K::Medium, ID_REMOVE_VOLUME, L"Remove Volume", IMG_REMOVE_VOLUME, L'V', 0}}},
         {IDS_PANEL_OPTIONS, L"Options", 3,
          {{K::Button, ID_SETTINGS, L"Setttings", IMG_SETTINGS, L'E', 0}}},
         {IDS_PANEL_LANGUAGE, L"Language", 3, {{K::Combo, ID_LANGUAGE, nullptr, -1, L'L', 120}}},
     }},
    {IDS_CATEGORY_VIEW, L"View", L'V',
     {
         {IDS_PANEL_DETAIL, L"Detail", 6,
          {{K::Toggle, ID_VIEW_CLUSTER, L"Cluster", IMG_CLUSTER, L'C', 0},
           {K::Toggle, ID_VIEW_REPORT, L"Report", IMG_VIEW_REPORT, L'R', 0}}},
         {IDS_PANEL_LANGUAGE, L"Language", 5, {{K::Combo, ID_LANGUAGE, nullptr, -1, L'L', 180}}},
         {IDS_CATEGORY_VIEW, L"View", 7,
          {{K::CheckBox, ID_VIEW_PANE, L"Cluster && Report Pane", -1, L'H', 0},
           {K::CheckBox, ID_VIEW_STATUS_BAR, L"Status Bar", -1, L'S', 0}}},
     }},
    {IDS_CATEGORY_HELP, L"Help", L'H',
     {
         {IDS_CATEGORY_HELP, L"Help", 8,
          {{K::Button, ID_CHECK_UPDATE, L"Check Update", IMG_CHECK_UPDATE, L'C', 0},
           {K::Button, ID_EMAIL, L"Email", IMG_EMAIL, L'E', 0},
           {K::Button, ID_HANDBOOK, L"Handbook", IMG_HANDBOOK, L'H', 0}}},
     }},
};

// No ribbon widget is built from these; Create just enters their texts in m_texts. ID_CHECK_UPDATE
// also stands in the Help category and shares that entry.
const std::vector<RibbonElement> ApplicationMenu = {
    {K::Hidden, ID_CHECK_UPDATE, L"Check Update", IMG_CHECK_UPDATE, L'U', 0},
    {K::Hidden, ID_APP_EXIT, L"E&xit", IMG_EXIT, 0, 0},
};

const RibbonElement StyleButton = {K::Hidden, ID_STYLE_MENU_BUTTON, L"Style", IMG_STYLE, L'S', 0};

// Decides which elements get a button on a bar. Hidden ones are kept in groups beside the buttons,
// so code that goes through a group has to ask this before using an id on the bar.
bool IsButton(ElementKind Kind) {
  return Kind == K::Button || Kind == K::Medium || Kind == K::Split || Kind == K::Toggle;
}

// What a button's tooltip shows: its tooltip text, then the description
// below it when there is one.
wxString HelpText(const ElementTexts& Texts) {
  wxString help = ShownLabel(Texts.Tooltip);
  // A description equal to the tooltip is left out so that the same line is not shown twice.
  if (!Texts.Description.empty() && Texts.Description != Texts.Tooltip)
    help += "\n" + wxString(Texts.Description);
  return help;
}

}  // namespace

const std::vector<RibbonCategoryDef>& RibbonCategories() { return Categories; }
const std::vector<RibbonElement>& ApplicationMenuElements() { return ApplicationMenu; }
const RibbonElement& StyleButtonElement() { return StyleButton; }

void RibbonContent::Create(wxRibbonBar* Bar) {
  m_bar = Bar;
  // The first element with an id sets its texts and later ones leave them alone. Separators and
  // language boxes have a null label and get no entry here.
  auto remember = [this](const RibbonElement& element) {
    if (element.Label != nullptr && m_texts.count(element.Id) == 0)
      m_texts[element.Id] = {element.Label, element.Label, L""};
  };
  // All texts are entered before a widget is made, because FillGroup reads them from m_texts while
  // it adds the buttons.
  for (const RibbonElement& element : ApplicationMenu) remember(element);
  remember(StyleButton);
  for (const RibbonCategoryDef& category : Categories) {
    for (const RibbonPanelDef& panel : category.Panels)
      for (const RibbonElement& element : panel.Elements) remember(element);
  }
  for (const RibbonCategoryDef& category : Categories) {
    auto* page = new wxRibbonPage(Bar, wxID_ANY, category.Label);
    m_pages.push_back(page);
    // CreatePanel appends to m_panels.back(), so the category's empty list has to be there first.
    m_panels.emplace_back();
    for (const RibbonPanelDef& panel : category.Panels) CreatePanel(page, panel);
  }
  Bar->Realize();
}

// Builds a panel in one of two ways. With buttons and hidden commands alone, as in Quick Start, it
// holds a single button bar and no sizer; otherwise a horizontal sizer places bars, lines, combo
// boxes and a column of check boxes from left to right.
void RibbonContent::CreatePanel(wxRibbonPage* Page, const RibbonPanelDef& Definition) {
  auto* panel = new wxRibbonPanel(Page, wxID_ANY, Definition.Label, PanelIcon(Definition.Icon),
                                  wxDefaultPosition, wxDefaultSize,
                                  wxRIBBON_PANEL_NO_AUTO_MINIMISE);
  m_panels.back().push_back(panel);
  const auto& elements = Definition.Elements;
  const bool plain = std::all_of(elements.begin(), elements.end(), [](const RibbonElement& e) {
    return IsButton(e.Kind) || e.Kind == K::Hidden;
  });
  if (plain) {
    Group group{new wxRibbonButtonBar(panel), elements};
    m_groups.push_back(group);
    FillGroup(group);
    return;
  }
  // Separators, combo boxes and check boxes: the panel lays out groups.
  auto* sizer = new wxBoxSizer(wxHORIZONTAL);
  auto* checks = static_cast<wxBoxSizer*>(nullptr);
  Group group{nullptr, {}};
  // Ends the run of buttons collected so far: the group is recorded, filled and placed, then
  // emptied for the next run. With no bar open it does nothing, so two separators in a row leave
  // no empty bar. The Advanced panel gives groups of 2, 3 and 2 buttons with two lines between
  // them.
  auto closeGroup = [&] {
    if (group.Bar == nullptr) return;
    m_groups.push_back(group);
    FillGroup(group);
    sizer->Add(group.Bar, 0, wxALIGN_TOP);
    group = {nullptr, {}};
  };
  for (const RibbonElement& element : elements) {
    if (IsButton(element.Kind) || element.Kind == K::Hidden) {
      if (group.Bar == nullptr) group.Bar = new wxRibbonButtonBar(panel);
      group.Elements.push_back(element);
    } else if (element.Kind == K::Separator) {
      closeGroup();
      sizer->Add(new wxStaticLine(panel, wxID_ANY, wxDefaultPosition, wxSize(-1, 60),
                                  wxLI_VERTICAL),
                 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 3);
    } else if (element.Kind == K::Combo) {
      closeGroup();
      auto* combo = new wxComboBox(panel, element.Id, wxEmptyString, wxDefaultPosition,
                                   wxSize(element.Width, -1), 0, nullptr, wxCB_READONLY);
      combo->SetMinSize(wxSize(element.Width, -1));
      // ElementKeyTips finds a combo box by its position here, which follows the order of the
      // table.
      m_combos.push_back(combo);
      sizer->Add(combo, 0, wxALIGN_CENTER_VERTICAL | wxALL, 6);
    } else if (element.Kind == K::CheckBox) {
      closeGroup();
      // The panel's check boxes share one vertical sizer, made at the first of them, so the two of
      // the View panel stand under each other.
      if (checks == nullptr) {
        checks = new wxBoxSizer(wxVERTICAL);
        sizer->Add(checks, 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
      }
      auto* box = new wxCheckBox(panel, element.Id, element.Label);
      m_checkBoxes[element.Id] = box;
      checks->Add(box, 0, wxALL, 3);
    }
  }
  // The last run of buttons has no separator after it that would close it.
  closeGroup();
  panel->SetSizer(sizer);
}

// Meant to run once per group, since it adds buttons and a motion handler; later label changes go
// through RelabelGroup.
void RibbonContent::FillGroup(const Group& Target) {
  wxRibbonButtonBar* bar = Target.Bar;
  for (const RibbonElement& element : Target.Elements) {
    if (!IsButton(element.Kind)) continue;
    const ElementTexts& texts = m_texts[element.Id];
    const wxRibbonButtonKind kind = element.Kind == K::Split    ? wxRIBBON_BUTTON_HYBRID
                                    : element.Kind == K::Toggle ? wxRIBBON_BUTTON_TOGGLE
                                                                : wxRIBBON_BUTTON_NORMAL;
    // The 32 pixel image serves large buttons and the 16 pixel one medium buttons. The null
    // bitmaps leave the disabled images to wxRibbon, which derives them from the normal ones.
    bar->AddButton(element.Id, ShownLabel(texts.Label), RibbonBitmap(element.Image, 32),
                   RibbonBitmap(element.Image, 16), wxNullBitmap, wxNullBitmap, kind,
                   HelpText(texts));
    // Equal minimum and maximum pin the button to the medium class, whatever room the panel has.
    if (element.Kind == K::Medium) {
      bar->SetButtonMaxSizeClass(element.Id, wxRIBBON_BUTTONBAR_BUTTON_MEDIUM);
      bar->SetButtonMinSizeClass(element.Id, wxRIBBON_BUTTONBAR_BUTTON_MEDIUM);
    } else {
      // The window has one fixed size at which every language's ribbon fits
      // with large buttons; a panel laid out by a sizer would otherwise keep
      // the smaller size a longer label once forced on it.
      bar->SetButtonMinSizeClass(element.Id, wxRIBBON_BUTTONBAR_BUTTON_LARGE);
    }
  }
  // The bar keeps the help texts it was built with; the tooltip of the
  // button under the pointer is set again from the current texts once the
  // bar has handled the motion.
  bar->Bind(wxEVT_MOTION, [this, bar](wxMouseEvent& Event) {
    Event.Skip();
    bar->CallAfter([this, bar] { UpdateToolTip(bar); });
  });
  bar->Realize();
}

void RibbonContent::UpdateToolTip(wxRibbonButtonBar* Bar) {
  wxRibbonButtonBarButtonBase* hovered = Bar->GetHoveredItem();
  if (hovered == nullptr) return;
  const wxString help = HelpText(m_texts[Bar->GetItemId(hovered)]);
  // This runs after each mouse move over the bar, so the tooltip is set just when its text
  // differs.
  if (Bar->GetToolTipText() != help) Bar->SetToolTip(help);
}

// The buttons keep their objects: the bar may point at the one under the
// mouse or the one being clicked (a click's own command relabels it), so
// they are relabelled in place and never cleared and added again.
void RibbonContent::RelabelGroup(const Group& Target) {
  for (const RibbonElement& element : Target.Elements)
    if (IsButton(element.Kind))
      Target.Bar->SetButtonText(element.Id, ShownLabel(m_texts[element.Id].Label));
  // The new labels may have other widths, so the bar has to work out its layout again.
  Target.Bar->Realize();
  // A panel that lays out groups asks their best sizes, which the window
  // keeps from before the labels changed.
  Target.Bar->InvalidateBestSize();
}

// Measures both labels in the bar's label font and reserves the wider one, separately for medium
// and large size: with widths of 34 and 46 pixels, 46 is reserved. ApplyLanguage calls this before
// RelabelGroup, whose Realize then lays the bar out with the new width.
void RibbonContent::ReservePauseWidth(
    const std::function<std::wstring(const std::wstring&)>& Lookup) {
  wxRibbonButtonBar* bar = BarOf(ID_DEFRAG_PAUSE);
  if (bar == nullptr || bar->GetArtProvider() == nullptr) return;
  wxRibbonArtProvider* art = bar->GetArtProvider();
  wxClientDC dc(bar);
  dc.SetFont(art->GetFont(wxRIBBON_ART_BUTTON_BAR_LABEL_FONT));
  int medium = 0, large = 0;
  for (const wchar_t* key : {L"M_PAUSE", L"M_RESUME"}) {
    const wxString label = ShownLabel(SplitCommandText(Lookup(key)).Label);
    if (label.empty()) continue;
    medium = std::max(medium, art->GetButtonBarButtonTextWidth(dc, label, wxRIBBON_BUTTON_NORMAL,
                                                               wxRIBBON_BUTTONBAR_BUTTON_MEDIUM));
    large = std::max(large, art->GetButtonBarButtonTextWidth(dc, label, wxRIBBON_BUTTON_NORMAL,
                                                             wxRIBBON_BUTTONBAR_BUTTON_LARGE));
  }
  bar->SetButtonTextMinWidth(ID_DEFRAG_PAUSE, medium, large);
}

// Changes the stored texts and no widget; the callers redraw. A part that comes out empty keeps
// its old value. Given "Pauses the run\nPause", Description becomes the first line, while Tooltip
// and Label both become Pause.
void RibbonContent::ApplyCommandText(int Id, const std::wstring& Text) {
  if (Text.empty()) return;
  const CommandText parts = SplitCommandText(Text);
  ElementTexts& texts = m_texts[Id];
  if (!parts.Description.empty()) texts.Description = parts.Description;
  if (!parts.Label.empty()) {
    texts.Tooltip = parts.Label;
    // The language boxes keep having no label.
    if (Id != ID_LANGUAGE) texts.Label = parts.Label;
  }
}

// Goes from page and panel titles to the stored texts and then to the widgets that read them. A
// text set earlier by SetCommandText is replaced when Lookup has one for that id, so a caller that
// wants to keep it has to set it again.
void RibbonContent::ApplyLanguage(
    const std::function<std::wstring(const std::wstring&)>& Lookup) {
  for (size_t c = 0; c < Categories.size() && c < m_pages.size(); ++c) {
    // The key is the number in decimal, so a TextKey of 12 is looked up as "12".
    const std::wstring name = Lookup(std::to_wstring(Categories[c].TextKey));
    if (!name.empty()) m_pages[c]->SetLabel(ShownLabel(name));
    for (size_t p = 0; p < Categories[c].Panels.size() && p < m_panels[c].size(); ++p) {
      const std::wstring label = Lookup(std::to_wstring(Categories[c].Panels[p].TextKey));
      if (!label.empty()) m_panels[c][p]->SetLabel(ShownLabel(label));
    }
  }
  std::vector<int> ids;
  // Ids are taken as ranges, so a command outside them needs a place in the list below, or its
  // text does not follow the language. An id for which Lookup answers an empty text keeps what it
  // had.
  for (int id = ID_DEFRAG_COMPUTER; id <= ID_LANGUAGE; ++id) ids.push_back(id);
  for (int id = ID_CHECK_UPDATE; id <= ID_HANDBOOK; ++id) ids.push_back(id);
  for (int id : {int(ID_ADD_IMAGE), int(ID_REMOVE_VOLUME), int(ID_APP_EXIT),
                 int(ID_VIEW_STATUS_BAR), int(ID_STYLE_MENU_BUTTON)})
    ids.push_back(id);
  for (int id : ids) ApplyCommandText(id, Lookup(std::to_wstring(TextKeyOf(id))));

  ReservePauseWidth(Lookup);
  for (const Group& group : m_groups) RelabelGroup(group);
  for (auto& [id, box] : m_checkBoxes) {
    const ElementTexts& texts = m_texts[id];
    // Set without ShownLabel, as wxCheckBox reads & marks itself and shows && as one &.
    box->SetLabel(texts.Label);
    box->SetToolTip(HelpText(texts));
  }
  for (wxComboBox* combo : m_combos) combo->SetToolTip(HelpText(m_texts[ID_LANGUAGE]));
  // Panels with a sizer are laid out again for the new label widths; the others hold a single bar
  // and have no sizer to run.
  for (auto& panels : m_panels)
    for (wxRibbonPanel* panel : panels)
      if (panel->GetSizer() != nullptr) panel->Layout();
  // Comes last because it lays out the whole ribbon from the labels and sizes set above.
  if (m_bar != nullptr) m_bar->Realize();
}

// Relabels each group that holds the id, so Cluster changes on both the Defragmentation and the
// View page. Check boxes and combo boxes take new texts in ApplyLanguage, not here.
void RibbonContent::SetCommandText(int Id, const std::wstring& Text) {
  ApplyCommandText(Id, Text);
  for (const Group& group : m_groups)
    if (std::any_of(group.Elements.begin(), group.Elements.end(),
                    [Id](const RibbonElement& e) { return e.Id == Id; }))
      RelabelGroup(group);
}

// Hands out a copy and leaves Texts untouched when it returns false.
bool RibbonContent::TextsOf(int Id, ElementTexts& Texts) const {
  auto found = m_texts.find(Id);
  if (found == m_texts.end()) return false;
  Texts = found->second;
  return true;
}

wxCheckBox* RibbonContent::CheckBoxOf(int Id) const {
  auto found = m_checkBoxes.find(Id);
  return found == m_checkBoxes.end() ? nullptr : found->second;
}

// The first match in build order wins: ID_VIEW_CLUSTER gives the bar on the Defragmentation page,
// not the one on View. Hidden elements are passed over because the bar has no button for them.
wxRibbonButtonBar* RibbonContent::BarOf(int Id) const {
  for (const Group& group : m_groups)
    for (const RibbonElement& element : group.Elements)
      if (element.Id == Id && IsButton(element.Kind)) return group.Bar;
  return nullptr;
}

wxRibbonPage* RibbonContent::Page(size_t Index) const {
  return Index < m_pages.size() ? m_pages[Index] : nullptr;
}

wxRibbonPanel* RibbonContent::Panel(size_t Category, size_t Index) const {
  if (Category >= m_panels.size() || Index >= m_panels[Category].size()) return nullptr;
  return m_panels[Category][Index];
}

std::vector<RibbonContent::KeyTipTarget> RibbonContent::CategoryKeyTips() const {
  std::vector<KeyTipTarget> tips;
  for (size_t c = 0; c < Categories.size() && c < m_pages.size(); ++c)
    tips.push_back({Categories[c].KeyTip, -1, c, m_bar, 0, 0});
  return tips;
}

// Positions of buttons come from the bar's present layout, so the list has to be fetched again
// after labels or sizes change.
std::vector<RibbonContent::KeyTipTarget> RibbonContent::ElementKeyTips(size_t Category) const {
  std::vector<KeyTipTarget> tips;
  if (Category >= Categories.size() || Category >= m_panels.size()) return tips;
  // m_combos runs through all categories, so the combo boxes of earlier ones are counted to find
  // where this category's begin. For View, the one in Defragmentation makes comboBase 1, and the
  // language box is m_combos[1].
  size_t comboIndex = 0, comboBase = 0;
  for (size_t c = 0; c < Category; ++c)
    for (const RibbonPanelDef& panel : Categories[c].Panels)
      for (const RibbonElement& element : panel.Elements)
        if (element.Kind == K::Combo) ++comboBase;
  for (const RibbonPanelDef& panel : Categories[Category].Panels) {
    for (const RibbonElement& element : panel.Elements) {
      // A combo box skipped here would not advance comboIndex, so the count relies on every combo
      // box in the table having a key.
      if (element.KeyTip == 0) continue;
      if (IsButton(element.Kind)) {
        for (const Group& group : m_groups) {
          const bool inGroup =
              std::any_of(group.Elements.begin(), group.Elements.end(),
                          [&](const RibbonElement& e) { return e.Id == element.Id; });
          // An id may sit on two pages, so the bar's page decides. The bar's parent is its panel
          // and its grandparent the page, in both ways CreatePanel builds.
          if (!inGroup || group.Bar->GetGrandParent() != m_pages[Category]) continue;
          // Centres the tip across the button, 8 pixels above its lower edge: a rectangle at 10, 2
          // of 40 by 60 gives 30, 54.
          const wxRect rect = group.Bar->GetItemRect(element.Id);
          tips.push_back({element.KeyTip, element.Id, Category, group.Bar,
                          rect.x + rect.width / 2, rect.y + rect.height - 8});
          break;
        }
      } else if (element.Kind == K::Combo) {
        const size_t index = comboBase + comboIndex++;
        if (index < m_combos.size())
          tips.push_back({element.KeyTip, element.Id, Category, m_combos[index], 8,
                          m_combos[index]->GetSize().GetHeight()});
      } else if (element.Kind == K::CheckBox) {
        if (wxCheckBox* box = CheckBoxOf(element.Id))
          tips.push_back({element.KeyTip, element.Id, Category, box, -6, 10});
      }
    }
  }
  return tips;
}
