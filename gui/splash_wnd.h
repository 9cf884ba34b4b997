// The start-up picture: shown while the main window is made, gone after half
// a second or at the first key press or mouse click.
#pragma once

#include <wx/bitmap.h>
#include <wx/frame.h>
#include <wx/timer.h>

class CSplashWnd : public wxFrame {
 public:
  // Shows the splash over Parent unless Allowed is false or one is shown;
  // Slot names the splash while it exists and is cleared when it goes.
  static void ShowSplashScreen(wxWindow* Parent, bool Allowed, CSplashWnd*& Slot);
  // For every queued event of the program: a key press or a mouse button
  // press while a splash is shown removes it, and the event is consumed.
  static bool PreTranslateAppMessage(const wxEvent& Event, CSplashWnd*& Slot);

  // Removes the splash and repaints the main window at once.
  void HideSplashScreen();

 private:
  CSplashWnd(wxWindow* Parent, const wxBitmap& Picture, CSplashWnd*& Slot);
  ~CSplashWnd() override;
  void OnPaint(wxPaintEvent& Event);
  void OnTimer(wxTimerEvent& Event);

  wxBitmap m_bitmap;
  wxTimer m_timer;
  CSplashWnd*& m_slot;
  bool m_closing = false;
};
