// korvane-cli never writes a volume that something else uses: another
// program holding the image, a FUSE mount, a loop device held open, a file
// marked read-only, another Korvane. Each refusal exits 1 with its reason and
// leaves every byte as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/disk_fixture.h"
#include "tests/support/fat_fixture.h"

namespace {

namespace fs = std::filesystem;

int Cli(const std::string& Arguments, std::string* Output) {
  return RunCommand(std::string(KORVANE_CLI) + " " + Arguments + " </dev/null 2>&1", Output);
}

// Another program holding a file or device open: sleep, started with it open
// on its standard input (as `sleep 60 < PATH`). Killed at destruction.
class HeldOpen {
 public:
  HeldOpen(const std::string& Path, int Flags) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    m_Pid = fork();
    if (m_Pid == 0) {
      const int fd = open(Path.c_str(), Flags);
      if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) _exit(127);
      execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    // The end of the pipe closes at the exec (or the exit): the file is open by then.
    char byte;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
  }
  ~HeldOpen() {
    if (m_Pid <= 0) return;
    kill(m_Pid, SIGKILL);
    waitpid(m_Pid, nullptr, 0);
  }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  bool Holding() const { return m_Pid > 0 && waitpid(m_Pid, nullptr, WNOHANG) == 0; }
  std::string Name() const { return "process " + std::to_string(m_Pid) + " (sleep)"; }

 private:
  pid_t m_Pid = -1;
};

// What keeps the image from being written, set up for one attempt and taken
// away at destruction.
struct Condition {
  virtual ~Condition() = default;
};

// Why a case cannot be set up here ("" when it is), with the condition, the
// target to defragment and the sentence the refusal must carry.
struct Attempt {
  std::string Skip;
  std::unique_ptr<Condition> Holds;
  std::string Target;
  std::string Says;
};

struct Holder final : Condition {
  Holder(const std::string& Path, int Flags) : Process(Path, Flags) {}
  HeldOpen Process;
};

struct Loop final : Condition {
  // Options such as "-P" (partition devices) or "-o OFFSET --sizelimit SIZE"
  // (a partition of a disk image on its own); the device is held open when
  // Hold.
  explicit Loop(const std::string& Image, const std::string& Options = "", bool Hold = true) {
    std::string output;
    if (RunCommand("losetup -f --show " + Options + " " + ShellQuote(Image) + " 2>/dev/null",
                   &output) != 0)
      return;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    if (output.starts_with("/dev/loop")) Device = output;
    if (!Device.empty() && Hold) Process = std::make_unique<HeldOpen>(Device, O_RDONLY);
  }
  ~Loop() override {
    Process.reset();
    if (!Device.empty()) RunCommand("losetup -d " + ShellQuote(Device));
  }
  std::string Device;
  std::unique_ptr<HeldOpen> Process;
};

struct FuseMount final : Condition {
  FuseMount(const std::string& Image, const std::string& Folder) : Image(Image), Folder(Folder) {
    fs::create_directories(Folder);
    Mounted = RunCommand("fusefat -o rw+ " + ShellQuote(Image) + " " + ShellQuote(Folder) +
                         " >/dev/null 2>&1") == 0 &&
              RunCommand("mountpoint -q " + ShellQuote(Folder)) == 0;
  }
  ~FuseMount() override {
    if (!Mounted) return;
    if (RunCommand("fusermount -u " + ShellQuote(Folder) + " 2>/dev/null") != 0)
      RunCommand("umount -l " + ShellQuote(Folder));
    // The daemon lets go of the image a moment after the unmount; wait
    // (ten seconds at most) for it.
    for (int i = 0; i < 200 && OpenElsewhere(Image); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Whether a process other than this one has the file open.
  static bool OpenElsewhere(const std::string& Path) {
    const std::string self = "/proc/" + std::to_string(getpid());
    std::error_code error;
    for (fs::directory_iterator process("/proc", error), end; !error && process != end;
         process.increment(error)) {
      if (process->path() == self) continue;
      std::error_code ignored;
      for (fs::directory_iterator fd(process->path() / "fd", ignored), none; !ignored && fd != none;
           fd.increment(ignored)) {
        std::error_code unreadable;
        if (fs::read_symlink(fd->path(), unreadable) == Path) return true;
      }
    }
    return false;
  }
  std::string Image, Folder;
  bool Mounted = false;
};

struct ReadOnlyMode final : Condition {
  explicit ReadOnlyMode(const std::string& Image) : Image(Image) {
    Changed = chmod(Image.c_str(), 0444) == 0;
  }
  ~ReadOnlyMode() override {
    if (Changed) chmod(Image.c_str(), 0644);
  }
  std::string Image;
  bool Changed = false;
};

// This process standing for another Korvane: it holds the image's lock.
struct KorvaneLock final : Condition {
  explicit KorvaneLock(const std::string& Image) {
    Fd = open(Image.c_str(), O_RDWR | O_CLOEXEC);
    Locked = Fd >= 0 && flock(Fd, LOCK_EX | LOCK_NB) == 0;
  }
  ~KorvaneLock() override {
    if (Fd >= 0) close(Fd);
  }
  int Fd = -1;
  bool Locked = false;
};

std::string LoopUnavailable() {
  if (geteuid() != 0) return "needs root for losetup";
  if (RunCommand("losetup -f >/dev/null 2>&1") != 0) return "losetup finds no free loop device";
  return "";
}

std::string FuseUnavailable() {
  if (RunCommand("command -v fusefat >/dev/null && command -v fusermount >/dev/null") != 0)
    return "fusefat is not installed (scripts/install-deps)";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse here";
  return "";
}

TEST(CliInUse, DefragOfAVolumeInUseExitsOneWithTheReasonAndWritesNothing) {
  ScratchDir dir;
  const std::string image = MakeFragmentedFatImage(dir, 16);
  ASSERT_FALSE(image.empty());
  const std::string folder = dir.File("mounted here");

  struct Case {
    const char* Name;
    std::function<Attempt()> Make;
  };
  const Case cases[] = {
      {"another program holds the image",
       [&] {
         auto holder = std::make_unique<Holder>(image, O_RDWR);
         Attempt setup{holder->Process.Holding() ? "" : "cannot start sleep", nullptr, image,
                       image + " is open in " + holder->Process.Name() + "; close it there first."};
         setup.Holds = std::move(holder);
         return setup;
       }},
      {"a loop device bound to the image is held open",
       [&] {
         if (std::string reason = LoopUnavailable(); !reason.empty())
           return Attempt{reason, nullptr, "", ""};
         auto loop = std::make_unique<Loop>(image);
         if (!loop->Process || !loop->Process->Holding())
           return Attempt{"losetup cannot attach an image here", nullptr, "", ""};
         Attempt setup{"", nullptr, image,
                       image + " is in use through " + loop->Device + ", which is open in " +
                           loop->Process->Name() + "; close it there and detach " + loop->Device +
                           " first."};
         setup.Holds = std::move(loop);
         return setup;
       }},
      {"the loop device itself is held open",
       [&] {
         if (std::string reason = LoopUnavailable(); !reason.empty())
           return Attempt{reason, nullptr, "", ""};
         auto loop = std::make_unique<Loop>(image);
         if (!loop->Process || !loop->Process->Holding())
           return Attempt{"losetup cannot attach an image here", nullptr, "", ""};
         Attempt setup{
             "", nullptr, loop->Device,
             loop->Device + " is open in " + loop->Process->Name() + "; close it there first."};
         setup.Holds = std::move(loop);
         return setup;
       }},
      {"fusefat mounts the image",
       [&] {
         if (std::string reason = FuseUnavailable(); !reason.empty())
           return Attempt{reason, nullptr, "", ""};
         auto mount = std::make_unique<FuseMount>(image, folder);
         if (!mount->Mounted) return Attempt{"fusefat cannot mount here", nullptr, "", ""};
         Attempt setup{"", std::move(mount), image, image + " is in use (mounted "};
         return setup;
       }},
      {"the image has no write permission bit",
       [&] {
         if (geteuid() != 0)
           return Attempt{"only root may write what has no write permission bit", nullptr, "", ""};
         Attempt setup{"", std::make_unique<ReadOnlyMode>(image), image,
                       image +
                           " is marked read-only (mode 0444, no write permission); give it "
                           "write permission (chmod u+w) first."};
         return setup;
       }},
      {"another Korvane writes the image",
       [&] {
         auto lock = std::make_unique<KorvaneLock>(image);
         Attempt setup{lock->Locked ? "" : "cannot lock the image", std::move(lock), image,
                       image + " is in use by another Korvane; close it there first."};
         return setup;
       }},
  };
  for (const Case& c : cases) {
    Attempt setup = c.Make();
    if (!setup.Skip.empty()) {
      std::printf("[  SKIPPED ] %s: %s\n", c.Name, setup.Skip.c_str());
      continue;
    }
    const std::vector<uint8_t> before = ReadWholeFile(image);
    std::string output;
    EXPECT_EQ(Cli("defrag " + ShellQuote(setup.Target), &output), 1) << c.Name << "\n" << output;
    EXPECT_NE(output.find(setup.Says), std::string::npos)
        << c.Name << "\nwanted: " << setup.Says << "\ngot: " << output;
    EXPECT_EQ(ReadWholeFile(image), before) << c.Name;
    setup.Holds.reset();
  }

  // With nothing in the way the same image is defragmented: the refusals
  // above kept a run from writing that would have written.
  const std::vector<uint8_t> before = ReadWholeFile(image);
  std::string output;
  ASSERT_EQ(Cli("defrag --quiet " + ShellQuote(image), &output), 0) << output;
  EXPECT_NE(ReadWholeFile(image), before);
  EXPECT_TRUE(FsckClean(image));
}

// While fusefat has the image mounted the mount point and the daemon are
// named; analysis of the mounted image still reads it and writes nothing.
TEST(CliInUse, FuseMountIsNamedAndAnalysisOnlyReads) {
  if (std::string reason = FuseUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  ScratchDir dir;
  const std::string image = MakeFragmentedFatImage(dir, 16);
  ASSERT_FALSE(image.empty());
  const std::string folder = dir.File("mounted here");
  FuseMount mount(image, folder);
  if (!mount.Mounted) GTEST_SKIP() << "fusefat cannot mount here";
  const std::vector<uint8_t> before = ReadWholeFile(image);
  std::string output;
  EXPECT_EQ(Cli("defrag " + ShellQuote(image), &output), 1) << output;
  EXPECT_NE(output.find(" by process "), std::string::npos) << output;
  EXPECT_NE(output.find(" (fusefat)); unmount it first."), std::string::npos) << output;
  EXPECT_EQ(Cli("analyze --quiet " + ShellQuote(image), &output), 0) << output;
  EXPECT_EQ(ReadWholeFile(image), before);
}

// A disk image is one source however many volumes it holds: whatever uses
// any part of it keeps every partition from being written.
TEST(CliInUse, APartitionOfADiskInUseIsNotWritten) {
  if (std::string reason = LoopUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  ScratchDir dir;
  const TestDisk disk = MakeMixedDisk(dir);
  ASSERT_FALSE(disk.Path.empty());
  const DiskVolume& first = disk.Volumes[0];
  const std::string target = ShellQuote(disk.Path + ":3");
  const std::vector<uint8_t> before = ReadWholeFile(disk.Path);
  std::string output;
  {
    // Partition 1 bound on its own, as one mounts a partition of an image.
    Loop loop(disk.Path,
              "-o " + std::to_string(first.Offset) + " --sizelimit " + std::to_string(first.Length));
    if (!loop.Process || !loop.Process->Holding()) GTEST_SKIP() << "losetup cannot attach here";
    EXPECT_EQ(Cli("defrag " + target, &output), 1) << output;
    EXPECT_NE(output.find(disk.Path + " is in use through " + loop.Device), std::string::npos)
        << output;
  }
  {
    // The partition devices of a loop device bound with -P: one held open.
    Loop loop(disk.Path, "-P", false);
    const std::string name = fs::path(loop.Device).filename().string();
    const std::string sysfs = "/sys/block/" + name + "/" + name + "p1/dev";
    std::string numbers;
    // Where the kernel does not scan the table itself, partx tells it the
    // partitions.
    if (!loop.Device.empty() && access(sysfs.c_str(), F_OK) != 0)
      RunCommand("partx -a " + ShellQuote(loop.Device) + " 2>/dev/null");
    if (!loop.Device.empty() && RunCommand("cat " + sysfs + " 2>/dev/null", &numbers) == 0) {
      // Without udev the kernel makes the partition but no node for it.
      std::string node = loop.Device + "p1";
      if (access(node.c_str(), F_OK) != 0) {
        node = dir.File(name + "p1");
        unsigned major = 0, minor = 0;
        ASSERT_EQ(std::sscanf(numbers.c_str(), "%u:%u", &major, &minor), 2);
        ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, makedev(major, minor)), 0);
      }
      HeldOpen holder(node, O_RDONLY);
      ASSERT_TRUE(holder.Holding());
      EXPECT_EQ(Cli("defrag " + target, &output), 1) << output;
      EXPECT_NE(output.find(", which is open in " + holder.Name() +
                            "; close it there and detach " + loop.Device + " first."),
                std::string::npos)
          << output;
    } else {
      std::printf("[  SKIPPED ] partition devices: the kernel makes none for %s here\n",
                  loop.Device.c_str());
    }
  }
  EXPECT_EQ(ReadWholeFile(disk.Path), before);
  // With nothing in the way the same partition is written.
  ASSERT_EQ(Cli("defrag --quiet " + target, &output), 0) << output;
  EXPECT_NE(ReadWholeFile(disk.Path), before);
}

}  // namespace
