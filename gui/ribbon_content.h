// What the ribbon holds: its categories, panels and elements as one table,
// the widgets built from it, and the texts each element shows. The main
// frame builds it once and relabels it when the language changes.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

class wxCheckBox;
class wxComboBox;
class wxRibbonBar;
class wxRibbonButtonBar;
class wxRibbonPage;
class wxRibbonPanel;
class wxWindow;

enum class ElementKind {
  Button,     // a large button
  Medium,     // a button that shows its small image beside its label
  Split,      // a button with a menu beside it; the button runs its own command
  Toggle,     // a button that shows a check state
  Separator,  // a line between groups of buttons
  Combo,      // a drop-down list that is not editable
  CheckBox,
  Hidden,     // no widget: a command of a menu, with texts and images
};

struct RibbonElement {
  ElementKind Kind;
  int Id;
  const wchar_t* Label;  // text of the string resource, before the language applies
  int Image;             // small and large image index; -1 none
  wchar_t KeyTip;
  int Width;  // combo boxes
};

struct RibbonPanelDef {
  int TextKey;
  const wchar_t* Label;
  int Icon;
  std::vector<RibbonElement> Elements;
};

struct RibbonCategoryDef {
  int TextKey;
  const wchar_t* Label;
  wchar_t KeyTip;
  std::vector<RibbonPanelDef> Panels;
};

// The categories of the ribbon in order.
const std::vector<RibbonCategoryDef>& RibbonCategories();
// Elements outside the categories: the application menu (520, 57665) and the
// style button of the tab row (407).
const std::vector<RibbonElement>& ApplicationMenuElements();
const RibbonElement& StyleButtonElement();

// The texts an element shows now.
struct ElementTexts {
  std::wstring Label;
  std::wstring Tooltip;
  std::wstring Description;
};

class RibbonContent {
 public:
  // Builds every category on Bar and realizes it.
  void Create(wxRibbonBar* Bar);

  // Relabels categories, panels and elements: Lookup answers the language
  // text of a key ("" keeps the current text).
  void ApplyLanguage(const std::function<std::wstring(const std::wstring&)>& Lookup);

  // Gives a command's elements the texts of Text ("description\nlabel") and
  // redraws them.
  void SetCommandText(int Id, const std::wstring& Text);

  // The texts of a command's elements (the first one with the id); false
  // when no element has it.
  bool TextsOf(int Id, ElementTexts& Texts) const;
  const std::vector<wxComboBox*>& LanguageCombos() const { return m_combos; }
  wxCheckBox* CheckBoxOf(int Id) const;
  // The button bar holding a command's button, or null.
  wxRibbonButtonBar* BarOf(int Id) const;
  wxRibbonPage* Page(size_t Index) const;
  wxRibbonPanel* Panel(size_t Category, size_t Index) const;

  // Key tips: the categories' and, for one category, its elements'.
  struct KeyTipTarget {
    wchar_t Key;
    int Id;               // command id, or -1 for a category
    size_t Category;      // the category it belongs to
    wxWindow* Window;     // where the tip is shown
    int X, Y;             // in Window's client coordinates
  };
  std::vector<KeyTipTarget> CategoryKeyTips() const;
  std::vector<KeyTipTarget> ElementKeyTips(size_t Category) const;

 private:
  struct Group {
    wxRibbonButtonBar* Bar;
    std::vector<RibbonElement> Elements;
  };
  void CreatePanel(wxRibbonPage* Page, const RibbonPanelDef& Definition);
  void FillGroup(const Group& Target);
  void RelabelGroup(const Group& Target);
  void UpdateToolTip(wxRibbonButtonBar* Bar);
  // Gives the Pause button a text width that fits "Pause" and "Resume" of
  // the language, so that the panels keep their places when it changes.
  void ReservePauseWidth(const std::function<std::wstring(const std::wstring&)>& Lookup);
  void ApplyCommandText(int Id, const std::wstring& Text);

  wxRibbonBar* m_bar = nullptr;
  std::vector<wxRibbonPage*> m_pages;
  std::vector<std::vector<wxRibbonPanel*>> m_panels;
  std::vector<Group> m_groups;
  std::vector<wxComboBox*> m_combos;
  std::map<int, wxCheckBox*> m_checkBoxes;
  std::map<int, ElementTexts> m_texts;
};
