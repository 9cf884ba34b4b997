#include "gui/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include <wx/filename.h>
#include <wx/snglinst.h>
#include <wx/utils.h>

namespace {

using Clock = std::chrono::steady_clock;

const std::size_t RaiseLength = std::strlen(RaiseMessage);
const std::size_t AnswerLength = std::strlen(RaiseAnswer);

// Connections taken in one round before the thread looks at its others again.
const int AcceptsPerRound = 32;

bool FillAddress(const std::string& Path, sockaddr_un& Address) {
  Address = {};
  Address.sun_family = AF_UNIX;
  if (Path.empty() || Path.size() >= sizeof Address.sun_path) return false;
  std::memcpy(Address.sun_path, Path.c_str(), Path.size() + 1);
  return true;
}

// Whether the other end of Socket runs as this user.
bool PeerIsThisUser(int Socket) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return getsockopt(Socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
         length == sizeof peer && peer.uid == geteuid();
}

int MillisecondsUntil(Clock::time_point Deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

// Waits for Events on Socket until Deadline; false on time-out or error.
bool WaitFor(int Socket, short Events, Clock::time_point Deadline) {
  for (;;) {
    pollfd entry{Socket, Events, 0};
    const int ready = poll(&entry, 1, MillisecondsUntil(Deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
    if (Clock::now() >= Deadline) return false;
  }
}

// Removes a socket left by an instance that ended without cleaning up. Only
// a socket of this user is removed; the lock says nobody serves it.
void RemoveStaleSocket(const std::string& Path) {
  struct stat info {};
  if (lstat(Path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == geteuid())
    unlink(Path.c_str());
}

struct Connection {
  int Socket = -1;
  Clock::time_point Deadline;
  std::size_t Used = 0;
  char Buffer[64] = {};
};

}  // namespace

InstanceServer::~InstanceServer() { Stop(); }

bool InstanceServer::Listen(const std::string& Path, std::function<void()> OnRaise,
                            const InstanceLimits& Limits, std::string& Error) {
  Stop();
  sockaddr_un address{};
  if (!FillAddress(Path, address)) {
    Error = "the socket path is too long: " + Path;
    return false;
  }
  m_limits = Limits;
  if (m_limits.MaxConnections < 1) m_limits.MaxConnections = 1;
  if (m_limits.MaxMessage > sizeof Connection::Buffer) m_limits.MaxMessage = sizeof Connection::Buffer;
  m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_listen < 0 || pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    Error = std::string("no socket: ") + std::strerror(errno);
    Stop();
    return false;
  }
  // Only the user may connect: the folder is the user's own, the file is
  // made 0600, and every peer's credentials are checked as it comes.
  if (bind(m_listen, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Error = "cannot bind " + Path + ": " + std::strerror(errno);
    Stop();
    return false;
  }
  m_path = Path;
  struct stat info {};
  if (chmod(Path.c_str(), S_IRUSR | S_IWUSR) != 0 || lstat(Path.c_str(), &info) != 0 ||
      listen(m_listen, m_limits.MaxConnections) != 0) {
    Error = "cannot listen on " + Path + ": " + std::strerror(errno);
    unlink(Path.c_str());
    m_path.clear();
    Stop();
    return false;
  }
  m_device = info.st_dev;
  m_inode = info.st_ino;
  m_onRaise = std::move(OnRaise);
  m_thread = std::thread([this] { Serve(); });
  return true;
}

void InstanceServer::Stop() {
  if (m_thread.joinable()) {
    const char stop = 0;
    while (write(m_wake[1], &stop, 1) < 0 && errno == EINTR) {
    }
    m_thread.join();
  }
  for (int* fd : {&m_listen, &m_wake[0], &m_wake[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  // The file goes only while it is still the one this server made.
  struct stat info {};
  if (!m_path.empty() && lstat(m_path.c_str(), &info) == 0 && info.st_dev == m_device &&
      info.st_ino == m_inode)
    unlink(m_path.c_str());
  m_path.clear();
  m_open = 0;
}

void InstanceServer::Serve() {
  std::vector<Connection> connections;
  connections.reserve(static_cast<std::size_t>(m_limits.MaxConnections));
  std::vector<pollfd> entries;
  entries.reserve(connections.capacity() + 2);

  auto drop = [this, &connections](std::size_t Index, bool Served) {
    close(connections[Index].Socket);
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(Index));
    if (!Served) m_dropped++;
    m_open = static_cast<int>(connections.size());
  };
  // Reads what has come; true when the connection is finished (served or
  // dropped) and was removed.
  auto read_from = [&](std::size_t Index) {
    Connection& c = connections[Index];
    const std::size_t room = m_limits.MaxMessage - c.Used;
    const ssize_t got = room == 0 ? 0 : recv(c.Socket, c.Buffer + c.Used, room, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (got <= 0) {
      drop(Index, false);
      return true;
    }
    c.Used += static_cast<std::size_t>(got);
    const std::size_t compared = std::min(c.Used, RaiseLength);
    if (c.Used > RaiseLength || std::memcmp(c.Buffer, RaiseMessage, compared) != 0) {
      drop(Index, false);
      return true;
    }
    if (c.Used < RaiseLength) return false;
    // The answer says the window has been asked for. It fits the socket's
    // buffer of a fresh connection; a peer that cannot take it misses it.
    if (m_onRaise) m_onRaise();
    (void)!send(c.Socket, RaiseAnswer, AnswerLength, MSG_DONTWAIT | MSG_NOSIGNAL);
    drop(Index, true);
    return true;
  };

  for (;;) {
    entries.clear();
    entries.push_back({m_wake[0], POLLIN, 0});
    entries.push_back({m_listen, POLLIN, 0});
    Clock::time_point next = Clock::time_point::max();
    for (const Connection& c : connections) {
      entries.push_back({c.Socket, POLLIN, 0});
      next = std::min(next, c.Deadline);
    }
    const int timeout = next == Clock::time_point::max() ? -1 : MillisecondsUntil(next);
    const int ready = poll(entries.data(), entries.size(), timeout);
    if (ready < 0 && errno != EINTR) return;
    if (entries[0].revents != 0) return;

    // What has come on the open connections (back to front: dropping one
    // moves the later ones down).
    for (std::size_t i = connections.size(); i-- > 0;)
      if (entries[i + 2].revents != 0) read_from(i);
    // Those that did not finish in time go.
    const Clock::time_point now = Clock::now();
    for (std::size_t i = connections.size(); i-- > 0;)
      if (connections[i].Deadline <= now) drop(i, false);

    if ((entries[1].revents & POLLIN) == 0) continue;
    for (int round = 0; round < AcceptsPerRound; round++) {
      const int peer = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (peer < 0) break;
      if (!PeerIsThisUser(peer)) {
        close(peer);
        m_dropped++;
        continue;
      }
      if (connections.size() >= static_cast<std::size_t>(m_limits.MaxConnections)) drop(0, false);
      Connection c;
      c.Socket = peer;
      c.Deadline = Clock::now() + std::chrono::milliseconds(m_limits.ReadTimeoutMs);
      connections.push_back(c);
      m_open = static_cast<int>(connections.size());
      // A later start sends its message with the connection: most are served here.
      read_from(connections.size() - 1);
    }
  }
}

RaiseResult AskToRaise(const std::string& Path, int TimeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
  sockaddr_un address{};
  if (!FillAddress(Path, address)) return RaiseResult::NotListening;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return RaiseResult::NotListening;
  struct Closer {
    int Fd;
    ~Closer() { close(Fd); }
  } closer{fd};

  // A full backlog (a first instance that takes no connections) answers
  // EAGAIN: try again until the time is up.
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    if (errno == EINPROGRESS) {
      int error = 0;
      socklen_t length = sizeof error;
      if (!WaitFor(fd, POLLOUT, deadline) ||
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return RaiseResult::NoAnswer;
      break;
    }
    if (errno != EAGAIN && errno != EINTR) return RaiseResult::NotListening;
    if (Clock::now() >= deadline) return RaiseResult::NoAnswer;
    wxMilliSleep(10);
  }
  // Only a server of this user is asked.
  if (!PeerIsThisUser(fd)) return RaiseResult::NotListening;

  std::size_t sent = 0;
  while (sent < RaiseLength) {
    const ssize_t n = send(fd, RaiseMessage + sent, RaiseLength - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return RaiseResult::NoAnswer;
    if (!WaitFor(fd, POLLOUT, deadline)) return RaiseResult::NoAnswer;
  }
  char answer[8] = {};
  std::size_t got = 0;
  while (got < AnswerLength) {
    if (!WaitFor(fd, POLLIN, deadline)) return RaiseResult::NoAnswer;
    const ssize_t n = recv(fd, answer + got, AnswerLength - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return RaiseResult::NoAnswer;
  }
  return std::memcmp(answer, RaiseAnswer, AnswerLength) == 0 ? RaiseResult::Raised
                                                              : RaiseResult::NoAnswer;
}

std::string InstanceSocketPath(const wxString& Name) {
  wxString folder;
  if (!wxGetEnv("XDG_RUNTIME_DIR", &folder) || !wxIsAbsolutePath(folder) ||
      !wxDirExists(folder))
    folder = wxGetHomeDir();
  return std::string((folder + "/." + Name + "-" + wxGetUserId() + ".socket").fn_str());
}

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance() {
  // No raise is queued from the server's thread once it has stopped; the
  // event handler drops those still waiting.
  m_server.Stop();
}

bool SingleInstance::Claim(const wxString& Name, std::function<void()> OnRaise) {
  const wxString lockName = "." + Name + "-" + wxGetUserId() + ".lock";
  m_checker = std::make_unique<wxSingleInstanceChecker>(lockName, wxGetHomeDir());
  const std::string socket = InstanceSocketPath(Name);
  if (m_checker->IsAnotherRunning()) {
    // A first instance that hangs or is flooded costs this start a second at most.
    if (AskToRaise(socket, 1000) != RaiseResult::Raised)
      std::fprintf(stderr, "%s: another instance is running and did not answer\n",
                   static_cast<const char*>(Name.utf8_str()));
    return false;
  }
  RemoveStaleSocket(socket);
  m_onRaise = std::move(OnRaise);
  std::string error;
  // Many requests while the window is busy bring it forward once.
  const bool listening = m_server.Listen(
      socket,
      [this] {
        if (m_raiseQueued.exchange(true)) return;
        CallAfter([this] {
          m_raiseQueued = false;
          if (m_onRaise) m_onRaise();
        });
      },
      InstanceLimits{}, error);
  if (!listening)
    std::fprintf(stderr, "%s: later starts cannot reach this window: %s\n",
                 static_cast<const char*>(Name.utf8_str()), error.c_str());
  return true;
}
