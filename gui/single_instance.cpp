#include "gui/single_instance.h"

#include <sys/stat.h>
#include <cstring>
#include <unistd.h>

#include <wx/ipc.h>
#include <wx/log.h>
#include <wx/filename.h>
#include <wx/snglinst.h>
#include <wx/utils.h>

namespace {

const char* const Topic = "korvane-window";
const char* const RaiseCommand = "raise";

// Where the socket lies: the user's runtime folder when there is one (only
// the user can enter it), else the home folder.
wxString SocketPath(const wxString& Name) {
  wxString folder;
  if (!wxGetEnv("XDG_RUNTIME_DIR", &folder) || !wxIsAbsolutePath(folder) ||
      !wxDirExists(folder))
    folder = wxGetHomeDir();
  return folder + "/." + Name + "-" + wxGetUserId() + ".socket";
}

class RaiseConnection : public wxConnection {
 public:
  explicit RaiseConnection(const std::function<void()>& OnRaise) : m_onRaise(OnRaise) {}
  bool OnExecute(const wxString&, const void* Data, size_t Size, wxIPCFormat) override {
    if (Size >= 5 && std::memcmp(Data, RaiseCommand, 5) == 0 && m_onRaise) m_onRaise();
    return true;
  }

 private:
  std::function<void()> m_onRaise;
};

class RaiseServer : public wxServer {
 public:
  explicit RaiseServer(std::function<void()> OnRaise) : m_onRaise(std::move(OnRaise)) {}
  wxConnectionBase* OnAcceptConnection(const wxString& TopicName) override {
    return TopicName == Topic ? new RaiseConnection(m_onRaise) : nullptr;
  }

 private:
  std::function<void()> m_onRaise;
};

// Removes a socket left by an instance that ended without cleaning up. Only
// a socket of this user is removed; the lock says nobody serves it.
void RemoveStaleSocket(const wxString& Path) {
  struct stat info {};
  const wxScopedCharBuffer path = Path.fn_str();
  if (lstat(path, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == getuid())
    unlink(path);
}

}  // namespace

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance() = default;

bool SingleInstance::Claim(const wxString& Name, std::function<void()> OnRaise) {
  const wxString lockName = "." + Name + "-" + wxGetUserId() + ".lock";
  m_checker = std::make_unique<wxSingleInstanceChecker>(lockName, wxGetHomeDir());
  const wxString socket = SocketPath(Name);
  if (m_checker->IsAnotherRunning()) {
    wxLogNull quiet;  // a first instance that does not answer is no error to show
    wxClient client;
    std::unique_ptr<wxConnectionBase> connection(
        client.MakeConnection("localhost", socket, Topic));
    if (connection) {
      connection->Execute(RaiseCommand);
      connection->Disconnect();
    }
    return false;
  }
  RemoveStaleSocket(socket);
  auto server = std::make_unique<RaiseServer>(std::move(OnRaise));
  if (server->Create(socket)) {
    chmod(socket.fn_str(), S_IRUSR | S_IWUSR);
    m_server = std::move(server);
  }
  return true;
}
