// One Korvane window per user: the first start holds a lock named after the
// executable and listens on a private socket; a second start finds the lock,
// asks the first one over the socket to bring its window forward, and ends.
//
// The socket speaks one message: a later start sends "raise\n", the first
// answers "ok\n" and closes. Anything else, a message that does not come
// whole within a fifth of a second, or a peer of another user ends the
// connection at once. The first instance serves the socket on a thread of
// its own with a few fixed buffers, so no peer can make it grow or hold up
// its window.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <sys/types.h>

#include <wx/event.h>
#include <wx/string.h>

class wxSingleInstanceChecker;

constexpr const char* RaiseMessage = "raise\n";
constexpr const char* RaiseAnswer = "ok\n";

// What one connection may take.
struct InstanceLimits {
  int MaxConnections = 8;     // open at once; a further one pushes out the oldest
  int ReadTimeoutMs = 200;    // for the whole message
  std::size_t MaxMessage = 16;  // bytes read at most
};

// The listening side, with no toolkit: a thread polls the socket and its
// connections; OnRaise runs on that thread for each whole "raise\n" of a peer
// of this user.
class InstanceServer {
 public:
  InstanceServer() = default;
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Binds Path (mode 0600) and starts serving it; false with Error set when
  // the socket cannot be made. Path must not exist.
  bool Listen(const std::string& Path, std::function<void()> OnRaise,
              const InstanceLimits& Limits, std::string& Error);
  // Stops the thread, closes every connection and removes the socket file.
  void Stop();

  // For the checks: the connections open now, and those closed unserved.
  int OpenConnections() const { return m_open.load(); }
  long DroppedConnections() const { return m_dropped.load(); }

 private:
  void Serve();

  std::string m_path;
  std::function<void()> m_onRaise;
  InstanceLimits m_limits;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};  // a byte here ends the thread
  dev_t m_device = 0;        // the socket file this server made
  ino_t m_inode = 0;
  std::thread m_thread;
  std::atomic<int> m_open{0};
  std::atomic<long> m_dropped{0};
};

enum class RaiseResult {
  Raised,       // the first instance answered
  NoAnswer,     // it took the connection or the message but did not answer in time
  NotListening  // nothing to connect to
};

// A later start's request: connects to Path, sends "raise\n" and waits for
// the answer, TimeoutMs in all.
RaiseResult AskToRaise(const std::string& Path, int TimeoutMs);

// Where the socket of Name lies for this user: the user's runtime folder when
// there is one, else the home folder.
std::string InstanceSocketPath(const wxString& Name);

class SingleInstance : public wxEvtHandler {
 public:
  SingleInstance();
  ~SingleInstance() override;

  // True when this is the only instance; OnRaise then runs (on the window's
  // thread) each time a later start asks for the window. False when another
  // instance runs: it has been asked to come forward, and when it did not
  // answer a line on stderr says so.
  bool Claim(const wxString& Name, std::function<void()> OnRaise);

 private:
  std::unique_ptr<wxSingleInstanceChecker> m_checker;
  InstanceServer m_server;
  std::function<void()> m_onRaise;
  std::atomic<bool> m_raiseQueued{false};  // one raise waits for the window at most
};
