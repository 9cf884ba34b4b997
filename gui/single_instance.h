// One Korvane window per user: the first start holds a lock named after the
// executable and listens on a private socket; a second start finds the lock,
// asks the first one over the socket to bring its window forward, and ends.
#pragma once

#include <functional>
#include <memory>

#include <wx/ipc.h>
#include <wx/string.h>

class wxSingleInstanceChecker;

class SingleInstance {
 public:
  SingleInstance();
  ~SingleInstance();

  // True when this is the only instance; OnRaise then runs (on the window's
  // thread) each time a later start asks for the window. False when another
  // instance runs: it has been asked to come forward.
  bool Claim(const wxString& Name, std::function<void()> OnRaise);

 private:
  std::unique_ptr<wxSingleInstanceChecker> m_checker;
  std::unique_ptr<wxServer> m_server;
};
