// The single-instance socket: the first instance's server under floods,
// bad, slow and foreign peers, and a later start against a first instance
// that does not answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/single_instance.h"
#include "tests/support/fat_fixture.h"

namespace {

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A blocking connection to Path with a 5-second limit on each read, or -1.
int Connect(const std::string& Path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, Path.c_str(), sizeof address.sun_path - 1);
  const timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the server says to Message before it closes ("" for nothing);
// "timeout" when it keeps the connection past the read limit.
std::string AnswerTo(const std::string& Path, const std::string& Message, bool EndWriting) {
  const int fd = Connect(Path);
  if (fd < 0) return "no connection";
  (void)!send(fd, Message.data(), Message.size(), MSG_NOSIGNAL);
  if (EndWriting) shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[64];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) answer = "timeout";
    break;
  }
  close(fd);
  return answer;
}

// A message that declares 512 MiB to come: a connect code and a length as
// wxWidgets' IPC reads them, with nothing after it.
std::string HugeLengthMessage() {
  const uint32_t length = 512u << 20;
  std::string message(1, '\x0a');
  message.append(reinterpret_cast<const char*>(&length), sizeof length);
  message.append(2, '\0');
  return message;  // 7 bytes
}

class InstanceSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_path = m_dir.File("korvane.socket");
    std::string error;
    ASSERT_TRUE(m_server.Listen(m_path, [this] { m_raises++; }, InstanceLimits{}, error)) << error;
  }

  ScratchDir m_dir;
  std::string m_path;
  std::atomic<int> m_raises{0};
  InstanceServer m_server;  // stops before the members it calls go
};

TEST_F(InstanceSocketTest, ALaterStartIsAnsweredAndRaisesTheWindow) {
  struct stat info {};
  ASSERT_EQ(lstat(m_path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(AskToRaise(m_path, 1000), RaiseResult::Raised);
  EXPECT_EQ(AskToRaise(m_path, 1000), RaiseResult::Raised);
  EXPECT_EQ(m_raises.load(), 2);
  m_server.Stop();
  EXPECT_NE(lstat(m_path.c_str(), &info), 0) << "the socket file stays after the server stopped";
  EXPECT_EQ(AskToRaise(m_path, 1000), RaiseResult::NotListening);
}

TEST_F(InstanceSocketTest, AnythingButTheWholeCommandIsClosedUnanswered) {
  struct Case {
    const char* Name;
    std::string Message;
    bool EndWriting;  // false: the peer keeps the connection open, silent
  };
  const std::vector<Case> cases = {
      {"a huge declared length", HugeLengthMessage(), false},
      {"the command twice", "raise\nraise\n", false},
      {"the command and more", "raise\n" + std::string(40, 'x'), false},
      {"another command", "RAISE\n", false},
      {"a long line", std::string(4096, 'r'), false},
      {"half the command, then silence", "rai", false},
      {"half the command, then the end", "raise", true},
      {"nothing, then silence", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AnswerTo(m_path, c.Message, c.EndWriting), "") << c.Name;
  EXPECT_EQ(m_raises.load(), 0);
  EXPECT_EQ(AskToRaise(m_path, 1000), RaiseResult::Raised);
}

TEST_F(InstanceSocketTest, AFloodNeitherGrowsTheServerNorKeepsAStartOut) {
  const long before = ResidentKiB();
  ASSERT_GT(before, 0);
  const std::string huge = HugeLengthMessage();
  // Silent half-sent connections held open throughout.
  std::vector<int> held;
  for (int i = 0; i < 100; i++) {
    const int fd = Connect(m_path);
    ASSERT_GE(fd, 0);
    (void)!send(fd, "rai", 3, MSG_NOSIGNAL);
    held.push_back(fd);
  }
  // Huge declared lengths, one connection after another, while a later
  // start asks for the window.
  std::atomic<int> sent{0};
  std::thread flood([&] {
    for (int i = 0; i < 3000; i++) {
      const int fd = Connect(m_path);
      if (fd < 0) continue;
      (void)!send(fd, huge.data(), huge.size(), MSG_NOSIGNAL);
      close(fd);
      sent++;
    }
  });
  while (sent < 1000) std::this_thread::yield();
  EXPECT_EQ(AskToRaise(m_path, 1000), RaiseResult::Raised);
  EXPECT_LE(m_server.OpenConnections(), InstanceLimits{}.MaxConnections);
  flood.join();
  EXPECT_GT(sent.load(), 2900);
  for (const int fd : held) close(fd);
  EXPECT_EQ(AskToRaise(m_path, 1000), RaiseResult::Raised);
  EXPECT_EQ(m_raises.load(), 2);
  EXPECT_GT(m_server.DroppedConnections(), 3000);
  const long grown = ResidentKiB() - before;
  EXPECT_LT(grown, 20 * 1024) << "resident memory grew by " << grown << " KiB";
}

TEST_F(InstanceSocketTest, APeerOfAnotherUserIsDropped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // A socket left reachable for everybody: the credentials still keep others out.
  ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(m_path.c_str(), 0666), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(AnswerTo(m_path, RaiseMessage, false).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's peer was answered";
  EXPECT_EQ(m_raises.load(), 0);
  EXPECT_EQ(AskToRaise(m_path, 1000), RaiseResult::Raised);
}

// A later start against a first instance that takes no message: it ends with
// no answer instead of waiting on.
TEST(InstanceSocketClient, GivesUpOnAFirstInstanceThatDoesNotAnswer) {
  ScratchDir dir;
  const std::string path = dir.File("hung.socket");
  const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(server, 1), 0);
  // Connected, message taken by the system, never read.
  EXPECT_EQ(AskToRaise(path, 300), RaiseResult::NoAnswer);
  // Accepted and never read.
  std::thread accepter([server] {
    const int peer = accept(server, nullptr, nullptr);
    if (peer >= 0) {
      sleep(1);
      close(peer);
    }
  });
  EXPECT_EQ(AskToRaise(path, 300), RaiseResult::NoAnswer);
  accepter.join();
  // Its queue full: the connection itself does not come.
  std::vector<int> queued;
  for (int i = 0; i < 8; i++) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  EXPECT_EQ(AskToRaise(path, 300), RaiseResult::NoAnswer);
  for (const int fd : queued) close(fd);
  close(server);
  EXPECT_EQ(AskToRaise(dir.File("nobody.socket"), 300), RaiseResult::NotListening);
}

}  // namespace
