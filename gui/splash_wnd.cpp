/*
 * Puts up a borderless picture frame and takes it down at a timeout or the first press, whichever
 * comes first. ShowSplashScreen fills the caller's Slot, PreTranslateAppMessage reads it, and both
 * the timer and a press end in HideSplashScreen, which empties it. The window keeps Slot by
 * reference, so that pointer must outlive the window.
 */
#include "gui/splash_wnd.h"

#include <wx/dcclient.h>

#include "gui/icons.h"

namespace {
constexpr int SplashTimerMs = 500;
}

void CSplashWnd::ShowSplashScreen(wxWindow* Parent, bool Allowed, CSplashWnd*& Slot) {
  if (!Allowed || Slot != nullptr) return;
  const wxBitmap picture = SplashBitmap();
  if (!picture.IsOk()) return;
  Slot = new CSplashWnd(Parent, picture, Slot);
}

bool CSplashWnd::PreTranslateAppMessage(const wxEvent& Event, CSplashWnd*& Slot) {
  if (Slot == nullptr) return false;
  const wxEventType type = Event.GetEventType();
  const bool press = type == wxEVT_KEY_DOWN || type == wxEVT_CHAR_HOOK ||
                     type == wxEVT_LEFT_DOWN || type == wxEVT_RIGHT_DOWN ||
                     type == wxEVT_MIDDLE_DOWN || type == wxEVT_LEFT_DCLICK ||
                     type == wxEVT_RIGHT_DCLICK || type == wxEVT_MIDDLE_DCLICK;
  if (!press) return false;
  Slot->HideSplashScreen();
  return true;
}

CSplashWnd::CSplashWnd(wxWindow* Parent, const wxBitmap& Picture, CSplashWnd*& Slot)
    : wxFrame(Parent, wxID_ANY, wxEmptyString, wxDefaultPosition, Picture.GetSize(),
              wxBORDER_NONE | wxFRAME_NO_TASKBAR | wxFRAME_FLOAT_ON_PARENT | wxFRAME_TOOL_WINDOW),
      m_bitmap(Picture),
      m_timer(this),
      m_slot(Slot) {
  SetCursor(wxCursor(wxCURSOR_ARROW));
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Bind(wxEVT_PAINT, &CSplashWnd::OnPaint, this);
  Bind(wxEVT_TIMER, &CSplashWnd::OnTimer, this);
  if (Parent != nullptr && Parent->IsShown()) CentreOnParent();
  else CentreOnScreen();
  Show();
  // Paints at once instead of waiting for the event loop to deliver the paint event.
  Update();
  m_timer.StartOnce(SplashTimerMs);
}

CSplashWnd::~CSplashWnd() {
  // Slot is still set here when the splash is deleted without HideSplashScreen, for instance along
  // with its parent.
  if (m_slot == this) m_slot = nullptr;
}

void CSplashWnd::HideSplashScreen() {
  if (m_closing) return;
  m_closing = true;
  m_timer.Stop();
  // Destroy puts off deleting a frame, so Slot is emptied now; the destructor's check then leaves
  // a newer splash in Slot alone.
  if (m_slot == this) m_slot = nullptr;
  wxWindow* owner = GetParent();
  Hide();
  Destroy();
  if (owner != nullptr) {
    owner->Refresh();
    owner->Update();
  }
}

void CSplashWnd::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  dc.DrawBitmap(m_bitmap, 0, 0);
}

void CSplashWnd::OnTimer(wxTimerEvent&) { HideSplashScreen(); }
