#include "platform/linux/block_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/drive_detect.h"
#include "platform/linux/linux_platform.h"
#include "platform/offline/fat/fat_backend.h"
#include "platform/offline/offline_common.h"
#include "tests/support/fat_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t ImageBytes = 64 * 1024;
constexpr uid_t NobodyId = 65534;

std::string MakeImage(const ScratchDir& Dir, const std::string& Name) {
  const std::string path = Dir.File(Name);
  WriteFile(path, PatternContent(7, ImageBytes));
  return path;
}

bool Contains(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

// A loop device attached to an image, detached at destruction.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& Image) {
    std::string output;
    if (RunCommand("losetup -f --show " + ShellQuote(Image), &output) != 0) return;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    if (output.starts_with("/dev/loop")) m_Path = output;
  }
  ~LoopDevice() {
    if (!m_Path.empty()) RunCommand("losetup -d " + ShellQuote(m_Path));
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& Path() const { return m_Path; }

 private:
  std::string m_Path;
};

// A mount of a device on a folder, unmounted at destruction (lazily when busy).
class Mount {
 public:
  Mount(const std::string& Device, const std::string& Folder, const std::string& Type)
      : m_Folder(Folder) {
    fs::create_directories(Folder);
    m_Mounted =
        RunCommand("mount -t " + Type + " " + ShellQuote(Device) + " " + ShellQuote(Folder)) == 0;
  }
  ~Mount() {
    if (m_Mounted && RunCommand("umount " + ShellQuote(m_Folder)) != 0)
      RunCommand("umount -l " + ShellQuote(m_Folder));
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool Mounted() const { return m_Mounted; }

 private:
  std::string m_Folder;
  bool m_Mounted = false;
};

// Another program holding a file or device open: sleep, started with it
// open on its standard input (as `sleep 60 < PATH`). Killed at destruction.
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
  ~HeldOpen() { Stop(); }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  // Whether sleep runs with the file open.
  bool Holding() const { return m_Pid > 0 && waitpid(m_Pid, nullptr, WNOHANG) == 0; }
  pid_t Pid() const { return m_Pid; }
  void Stop() {
    if (m_Pid <= 0) return;
    kill(m_Pid, SIGKILL);
    waitpid(m_Pid, nullptr, 0);
    m_Pid = -1;
  }

 private:
  pid_t m_Pid = -1;
};

// A FAT image mounted through FUSE by fusefat, unmounted at destruction.
class FuseFatMount {
 public:
  FuseFatMount(const std::string& Image, const std::string& Folder) : m_Folder(Folder) {
    fs::create_directories(Folder);
    m_Mounted = RunCommand("fusefat -o rw+ " + ShellQuote(Image) + " " + ShellQuote(Folder) +
                           " >/dev/null 2>&1") == 0 &&
                RunCommand("mountpoint -q " + ShellQuote(Folder)) == 0;
  }
  ~FuseFatMount() { Unmount(); }
  FuseFatMount(const FuseFatMount&) = delete;
  FuseFatMount& operator=(const FuseFatMount&) = delete;
  bool Mounted() const { return m_Mounted; }
  void Unmount() {
    if (m_Mounted && RunCommand("fusermount -u " + ShellQuote(m_Folder) + " 2>/dev/null") != 0)
      RunCommand("umount -l " + ShellQuote(m_Folder));
    m_Mounted = false;
  }

 private:
  std::string m_Folder;
  bool m_Mounted = false;
};

// Why FUSE tests cannot run here; "" when they can.
std::string FuseUnavailable() {
  if (RunCommand("command -v fusefat >/dev/null && command -v fusermount >/dev/null") != 0)
    return "fusefat is not installed (scripts/install-deps)";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse here";
  return "";
}

// The processes other than this one that hold the file open.
std::vector<SourceHolder> HoldersOf(const std::string& Path) {
  struct stat info {};
  std::vector<SourceHolder> holders;
  if (stat(Path.c_str(), &info) != 0) return holders;
  HeldSource wanted;
  wanted.Files.emplace_back(info.st_dev, info.st_ino);
  FindSourceHolders(wanted, ReadMountInfo(), holders);
  return holders;
}

// A FUSE daemon lets go of its image a moment after the unmount: waits
// (ten seconds at most) until nobody else holds the file.
bool WaitUntilNobodyHolds(const std::string& Path) {
  for (int i = 0; i < 200; i++) {
    if (HoldersOf(Path).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Why loop device tests cannot run here; "" when they can.
std::string LoopUnavailable() {
  if (geteuid() != 0) return "needs root for losetup";
  if (RunCommand("losetup -f") != 0) return "losetup -f finds no free loop device";
  return "";
}

TEST(BlockDevice, ImageOpenedReadOnlyReadsAndRefusesWrites) {
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk.img");
  std::unique_ptr<SectorIo> io;
  std::string why;
  ASSERT_EQ(OpenSource(image, SourceAccess::ReadOnly, io, why), WinError::Success) << why;
  EXPECT_EQ(io->Size(), ImageBytes);
  EXPECT_FALSE(io->Writable());

  std::vector<uint8_t> all(ImageBytes);
  ASSERT_EQ(io->Read(0, all), WinError::Success);
  EXPECT_EQ(all, ReadWholeFile(image));
  const std::vector<uint8_t> bytes(512, 0xAB);
  EXPECT_EQ(io->Write(0, bytes), WinError::WriteProtect);
  EXPECT_EQ(ReadWholeFile(image), all);
}

TEST(BlockDevice, ImageOpenedReadWriteWritesThrough) {
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk.img");
  std::unique_ptr<SectorIo> io;
  std::string why;
  ASSERT_EQ(OpenSource(image, SourceAccess::ReadWrite, io, why), WinError::Success) << why;
  EXPECT_TRUE(io->Writable());

  const std::string pattern = PatternContent(99, 3000);
  const std::vector<uint8_t> bytes(pattern.begin(), pattern.end());
  constexpr uint64_t Offset = 4096 + 17;
  ASSERT_EQ(io->Write(Offset, bytes), WinError::Success);
  ASSERT_EQ(io->Flush(), WinError::Success);
  std::vector<uint8_t> back(bytes.size());
  ASSERT_EQ(io->Read(Offset, back), WinError::Success);
  EXPECT_EQ(back, bytes);

  const std::vector<uint8_t> file = ReadWholeFile(image);
  ASSERT_EQ(file.size(), ImageBytes);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), file.begin() + Offset));
}

// Transfers at the end of the volume: whole or nothing, and never growing it.
TEST(BlockDevice, TransfersPastTheEndAnswerHandleEof) {
  struct Case {
    uint64_t Offset;
    size_t Length;
    uint32_t Expected;
  };
  const Case cases[] = {
      {ImageBytes - 512, 512, WinError::Success},  {ImageBytes - 256, 512, WinError::HandleEof},
      {ImageBytes, 0, WinError::Success},          {ImageBytes, 1, WinError::HandleEof},
      {UINT64_MAX - 10, 512, WinError::HandleEof},
  };
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk.img");
  std::unique_ptr<SectorIo> io;
  std::string why;
  ASSERT_EQ(OpenSource(image, SourceAccess::ReadWrite, io, why), WinError::Success) << why;
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer(c.Length, 0x5A);
    EXPECT_EQ(io->Read(c.Offset, buffer), c.Expected) << c.Offset << "+" << c.Length;
    EXPECT_EQ(io->Write(c.Offset, buffer), c.Expected) << c.Offset << "+" << c.Length;
  }
  EXPECT_EQ(fs::file_size(image), ImageBytes);
}

// The file shrinks after the open: the read that reaches past its new end
// answers HandleEof instead of returning short data.
TEST(BlockDevice, ShortReadOfAShrunkImageAnswersHandleEof) {
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk.img");
  std::unique_ptr<SectorIo> io;
  std::string why;
  ASSERT_EQ(OpenSource(image, SourceAccess::ReadOnly, io, why), WinError::Success) << why;
  ASSERT_EQ(truncate(image.c_str(), ImageBytes / 2), 0);
  std::vector<uint8_t> buffer(4096);
  EXPECT_EQ(io->Read(ImageBytes / 2 - 1024, buffer), WinError::HandleEof);
  EXPECT_EQ(io->Read(0, buffer), WinError::Success);
}

TEST(BlockDevice, SecondWriterOfAnImageIsRefusedUntilTheFirstCloses) {
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk.img");
  std::unique_ptr<SectorIo> first, second, reader;
  std::string why;
  ASSERT_EQ(OpenSource(image, SourceAccess::ReadWrite, first, why), WinError::Success) << why;

  EXPECT_EQ(OpenSource(image, SourceAccess::ReadWrite, second, why), WinError::SharingViolation);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(Contains(why, "in use by another Korvane")) << why;
  EXPECT_EQ(OpenSource(image, SourceAccess::ReadOnly, reader, why), WinError::Success) << why;

  first.reset();
  EXPECT_EQ(OpenSource(image, SourceAccess::ReadWrite, second, why), WinError::Success) << why;
}

TEST(BlockDevice, WhatIsNoSourceIsRefusedWithAReason) {
  ScratchDir dir;
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string Path;
    uint32_t Expected;
  };
  const Case cases[] = {
      {dir.File("missing.img"), WinError::FileNotFound},
      {dir.File("missing/folder/disk.img"), WinError::FileNotFound},
      {dir.Path(), WinError::InvalidParameter},
      {fifo, WinError::InvalidParameter},  // and the open does not wait for a writer
      {"/dev/null", WinError::InvalidParameter},
      {"", WinError::InvalidParameter},
  };
  for (const Case& c : cases) {
    for (SourceAccess access : {SourceAccess::ReadOnly, SourceAccess::ReadWrite}) {
      std::unique_ptr<SectorIo> io;
      std::string why;
      EXPECT_EQ(OpenSource(c.Path, access, io, why), c.Expected) << c.Path;
      EXPECT_EQ(io, nullptr);
      EXPECT_FALSE(why.empty()) << c.Path;
    }
  }
}

// Runs Check in a child process; as root, the child first becomes the user
// nobody so that file permissions apply. Answers the child's exit status.
int RunUnprivileged(const std::function<int()>& Check) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (geteuid() == 0 && (setgid(NobodyId) != 0 || setuid(NobodyId) != 0)) _exit(100);
    _exit(Check());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(BlockDevice, ImageWithoutWritePermissionIsAccessDenied) {
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk.img");
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(image.c_str(), 0444), 0);
  const int status = RunUnprivileged([&] {
    std::unique_ptr<SectorIo> io;
    std::string why;
    if (OpenSource(image, SourceAccess::ReadWrite, io, why) != WinError::AccessDenied) return 1;
    if (!Contains(why, "permission denied")) return 2;
    if (OpenSource(image, SourceAccess::ReadOnly, io, why) != WinError::Success) return 3;
    return 0;
  });
  if (status == 100) GTEST_SKIP() << "cannot become the user nobody here";
  EXPECT_EQ(status, 0) << "1: write not refused, 2: no reason, 3: read refused";
}

// Mount detection on fixtures: a fake /sys/block with a loop device (and a
// partition of it) backed by the image, and mountinfo texts.
TEST(BlockDevice, MountsOfAnImageAreFoundThroughLoopDevicesAndFuse) {
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk image.img");
  struct stat info {};
  ASSERT_EQ(stat(image.c_str(), &info), 0);
  const std::string sys = dir.File("sys");
  fs::create_directories(sys + "/loop3/loop");
  fs::create_directories(sys + "/loop3/loop3p1");
  fs::create_directories(sys + "/loop4/loop");
  WriteFile(sys + "/loop3/loop/backing_file", image + "\n");
  WriteFile(sys + "/loop3/dev", "7:3\n");
  WriteFile(sys + "/loop3/loop3p1/dev", "259:9\n");
  WriteFile(sys + "/loop3/loop3p1/partition", "1\n");
  WriteFile(sys + "/loop4/loop/backing_file", dir.File("other.img") + "\n");
  WriteFile(sys + "/loop4/dev", "7:4\n");

  const std::string escaped = image.substr(0, image.find(' ')) + "\\040image.img";
  struct Case {
    std::string MountInfo;
    std::vector<std::string> Expected;
  };
  const Case cases[] = {
      {"40 1 7:4 / /mnt/other rw - vfat /dev/loop4 rw\n", {}},
      {"40 1 7:3 / /mnt/whole rw - vfat /dev/loop3 rw\n", {"/mnt/whole"}},
      {"41 1 259:9 / /mnt/part rw shared:5 - vfat /dev/loop3p1 rw\n", {"/mnt/part"}},
      {"42 1 0:55 / /mnt/fuse rw - fuseblk " + escaped + " rw\n", {"/mnt/fuse"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    ASSERT_EQ(MountPointsOfImage(ParseMountInfo(c.MountInfo), image, info, found, sys),
              WinError::Success);
    EXPECT_EQ(found, c.Expected) << c.MountInfo;
  }
}

TEST(BlockDevice, MountsOfADeviceIncludeItsPartitions) {
  ScratchDir dir;
  const std::string sysDev = dir.File("dev-block");
  fs::create_directories(sysDev + "/8:16/sdb1");
  fs::create_directories(sysDev + "/8:16/holders");
  WriteFile(sysDev + "/8:16/dev", "8:16\n");
  WriteFile(sysDev + "/8:16/sdb1/dev", "8:17\n");
  WriteFile(sysDev + "/8:16/sdb1/partition", "1\n");
  const std::string mountInfo =
      "30 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "31 30 8:17 / /media/card rw - vfat /dev/sdb1 rw\n";
  std::vector<std::string> found;
  ASSERT_EQ(MountPointsOfDevice(ParseMountInfo(mountInfo), makedev(8, 16), found, sysDev),
            WinError::Success);
  EXPECT_EQ(found, std::vector<std::string>{"/media/card"});
  ASSERT_EQ(MountPointsOfDevice(ParseMountInfo(mountInfo), makedev(8, 32), found, sysDev),
            WinError::Success);
  EXPECT_TRUE(found.empty());
}

// -- Through losetup ----------------------------------------------------------

TEST(BlockDevice, LoopDeviceOpensReadWrite) {
  if (const std::string reason = LoopUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk.img");
  LoopDevice loop(image);
  if (loop.Path().empty()) GTEST_SKIP() << "losetup cannot attach an image here";

  std::unique_ptr<SectorIo> io;
  std::string why;
  ASSERT_EQ(OpenSource(loop.Path(), SourceAccess::ReadWrite, io, why), WinError::Success) << why;
  EXPECT_EQ(io->Size(), ImageBytes);
  const std::vector<uint8_t> bytes(1024, 0xC3);
  ASSERT_EQ(io->Write(2048, bytes), WinError::Success);
  ASSERT_EQ(io->Flush(), WinError::Success);
  std::vector<uint8_t> back(bytes.size());
  ASSERT_EQ(io->Read(2048, back), WinError::Success);
  EXPECT_EQ(back, bytes);

  // While Korvane writes the device, the image behind it is refused too.
  std::unique_ptr<SectorIo> imageIo;
  EXPECT_EQ(OpenSource(image, SourceAccess::ReadWrite, imageIo, why), WinError::SharingViolation);
  EXPECT_TRUE(Contains(why, loop.Path())) << why;
}

TEST(BlockDevice, LoopDeviceHeldByAnotherProgramIsRefused) {
  if (const std::string reason = LoopUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk.img");
  LoopDevice loop(image);
  if (loop.Path().empty()) GTEST_SKIP() << "losetup cannot attach an image here";
  const int holder = open(loop.Path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(holder, 0) << loop.Path();

  std::unique_ptr<SectorIo> io;
  std::string why;
  EXPECT_EQ(OpenSource(loop.Path(), SourceAccess::ReadWrite, io, why), WinError::SharingViolation);
  EXPECT_TRUE(Contains(why, "in use") && Contains(why, "unmount it first")) << why;
  EXPECT_EQ(OpenSource(image, SourceAccess::ReadWrite, io, why), WinError::SharingViolation);
  EXPECT_TRUE(Contains(why, loop.Path())) << why;
  // Under another name (a hard link) the image is still known by its inode.
  const std::string alias = dir.File("alias.img");
  fs::create_hard_link(image, alias);
  EXPECT_EQ(OpenSource(alias, SourceAccess::ReadWrite, io, why), WinError::SharingViolation);
  EXPECT_TRUE(Contains(why, loop.Path())) << why;
  EXPECT_EQ(OpenSource(loop.Path(), SourceAccess::ReadOnly, io, why), WinError::Success) << why;
  close(holder);
  EXPECT_EQ(OpenSource(image, SourceAccess::ReadWrite, io, why), WinError::Success) << why;
}

// The image is mounted through its loop device: writing the image and the
// device is refused, naming the mount point. vfat is used where the kernel
// has it, else ext2: the check does not depend on the file system.
TEST(BlockDevice, MountedImageIsRefused) {
  if (const std::string reason = LoopUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  ScratchDir dir;
  std::string image = MakeFatImage(dir, "fat.img", 12, 2048, 4);
  ASSERT_FALSE(image.empty());
  std::string type = "vfat";
  if (RunCommand("grep -qw vfat /proc/filesystems") != 0) {
    type = "ext2";
    if (RunCommand("mkfs.ext2 -q -F " + ShellQuote(image)) != 0)
      GTEST_SKIP() << "the kernel has no vfat and mkfs.ext2 is missing";
  }
  LoopDevice loop(image);
  if (loop.Path().empty()) GTEST_SKIP() << "losetup cannot attach an image here";
  const std::string folder = dir.File("mounted here");
  Mount mount(loop.Path(), folder, type);
  if (!mount.Mounted()) GTEST_SKIP() << "mount -t " << type << " does not work in this sandbox";

  std::unique_ptr<SectorIo> io;
  std::string why;
  EXPECT_EQ(OpenSource(image, SourceAccess::ReadWrite, io, why), WinError::SharingViolation);
  EXPECT_TRUE(Contains(why, "mounted on " + folder)) << why;
  EXPECT_EQ(OpenSource(loop.Path(), SourceAccess::ReadWrite, io, why), WinError::SharingViolation);
  EXPECT_TRUE(Contains(why, "mounted on " + folder)) << why;
  EXPECT_EQ(OpenSource(image, SourceAccess::ReadOnly, io, why), WinError::Success) << why;
}

// -- What other processes hold ----------------------------------------------

// Who else has the image open refuses writing it, named with its process
// number and name, however it opened the file; nothing is written, and the
// image is writable again once that program is gone. This process's own
// descriptors do not count.
TEST(BlockDevice, ImageOpenInAnotherProcessIsRefusedNamingIt) {
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk.img");
  const std::vector<uint8_t> before = ReadWholeFile(image);
  const int own = open(image.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(own, 0);
  for (int flags : {O_RDONLY, O_RDWR, O_WRONLY}) {
    HeldOpen holder(image, flags);
    ASSERT_TRUE(holder.Holding()) << flags;
    std::unique_ptr<SectorIo> io;
    std::string why;
    EXPECT_EQ(OpenSource(image, SourceAccess::ReadWrite, io, why), WinError::SharingViolation)
        << flags;
    EXPECT_EQ(io, nullptr);
    EXPECT_EQ(why, image + " is open in process " + std::to_string(holder.Pid()) +
                       " (sleep); close it there first.");
    // Under another name (a hard link) it is the same file.
    const std::string alias = dir.File("alias.img");
    fs::create_hard_link(image, alias);
    EXPECT_EQ(OpenSource(alias, SourceAccess::ReadWrite, io, why), WinError::SharingViolation);
    fs::remove(alias);
    EXPECT_EQ(OpenSource(image, SourceAccess::ReadOnly, io, why), WinError::Success) << why;
    io.reset();
    holder.Stop();
    EXPECT_EQ(OpenSource(image, SourceAccess::ReadWrite, io, why), WinError::Success) << why;
  }
  close(own);
  EXPECT_EQ(ReadWholeFile(image), before);
}

// A program that has the image open only for a moment (as losetup has each
// loop device while it looks for a free one) does not make the write fail:
// a holder must still be there at the next looks.
TEST(BlockDevice, AHolderThatLetsGoAtOnceDoesNotRefuseTheWrite) {
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk.img");
  HeldOpen holder(image, O_RDONLY);
  ASSERT_TRUE(holder.Holding());
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    holder.Stop();
  });
  std::unique_ptr<SectorIo> io;
  std::string why;
  const uint32_t result = OpenSource(image, SourceAccess::ReadWrite, io, why);
  release.join();
  EXPECT_EQ(result, WinError::Success) << why;
}

// The checks are made again before the first write: a program that opened
// the image after Korvane did (while it analysed) keeps it from being
// written, also through a loop device bound since.
TEST(BlockDevice, WhatTookTheImageSinceItWasOpenedStopsTheFirstWrite) {
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk.img");
  const std::vector<uint8_t> before = ReadWholeFile(image);
  const std::vector<uint8_t> bytes(512, 0x3C);
  std::unique_ptr<SectorIo> io;
  std::string why;
  ASSERT_EQ(OpenSource(image, SourceAccess::ReadWrite, io, why), WinError::Success) << why;
  {
    HeldOpen holder(image, O_RDONLY);
    ASSERT_TRUE(holder.Holding());
    EXPECT_EQ(io->Write(0, bytes), WinError::SharingViolation);
    EXPECT_EQ(ReadWholeFile(image), before);
  }
  if (LoopUnavailable().empty()) {
    LoopDevice loop(image);
    if (!loop.Path().empty()) {
      HeldOpen holder(loop.Path(), O_RDONLY);
      ASSERT_TRUE(holder.Holding());
      EXPECT_EQ(io->Write(0, bytes), WinError::SharingViolation);
      EXPECT_EQ(ReadWholeFile(image), before);
    }
  }
  ASSERT_EQ(io->Write(0, bytes), WinError::Success);
  ASSERT_EQ(io->Flush(), WinError::Success);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), ReadWholeFile(image).begin()));
}

TEST(BlockDevice, HoldersAreFoundByFileAndDeviceNumberAndSkipThisProcess) {
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk.img");
  const std::string other = MakeImage(dir, "other.img");
  struct stat info {
  }, otherInfo{};
  ASSERT_EQ(stat(image.c_str(), &info), 0);
  ASSERT_EQ(stat(other.c_str(), &otherInfo), 0);
  HeldOpen first(image, O_RDONLY), second(image, O_RDWR), elsewhere(other, O_RDONLY);
  ASSERT_TRUE(first.Holding() && second.Holding() && elsewhere.Holding());
  HeldSource wanted;
  wanted.Files.emplace_back(info.st_dev, info.st_ino);
  std::vector<SourceHolder> holders;
  ASSERT_EQ(FindSourceHolders(wanted, {}, holders), WinError::Success);
  std::vector<int> pids;
  for (const SourceHolder& holder : holders) {
    pids.push_back(holder.Pid);
    EXPECT_EQ(holder.Command, "sleep");
    EXPECT_EQ(holder.Device, 0u);
    EXPECT_FALSE(holder.Fuse);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<int> expected{first.Pid(), second.Pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pids, expected);

  EXPECT_EQ(FindSourceHolders(HeldSource{}, {}, holders), WinError::Success);
  EXPECT_TRUE(holders.empty());
  EXPECT_NE(FindSourceHolders(wanted, {}, holders, dir.File("no-proc")), WinError::Success);
}

// A fake /proc: a FUSE daemon whose mount names the image relative to its
// own folder and holds nothing open itself, a process holding the image,
// one holding something else, this process (left out) and an entry that is
// no process.
TEST(BlockDevice, FuseDaemonsAreFoundThroughTheirMountsSource) {
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk.img");
  const std::string other = MakeImage(dir, "other.img");
  struct stat info {};
  ASSERT_EQ(stat(image.c_str(), &info), 0);
  const std::string proc = dir.File("proc");
  const auto process = [&](const std::string& Pid, const std::string& Command) {
    fs::create_directories(proc + "/" + Pid + "/fd");
    fs::create_directories(proc + "/" + Pid + "/fdinfo");
    WriteFile(proc + "/" + Pid + "/comm", Command + "\n");
    return proc + "/" + Pid;
  };
  const std::string daemon = process("4242", "fusex");
  fs::create_symlink("/dev/fuse", daemon + "/fd/5");
  WriteFile(daemon + "/fdinfo/5", "pos:\t0\nflags:\t0100002\nmnt_id:\t24\nfuse_connection:\t77\n");
  fs::create_directory_symlink(dir.Path(), daemon + "/cwd");
  fs::create_symlink(other, process("4343", "cat") + "/fd/0");
  fs::create_symlink(image, process("4444", "dd") + "/fd/3");
  fs::create_symlink(image, process(std::to_string(getpid()), "self") + "/fd/3");
  fs::create_directories(proc + "/self/fd");
  fs::create_symlink(image, proc + "/self/fd/3");

  const std::vector<MountInfoEntry> mounts = ParseMountInfo(
      "50 1 0:77 / /mnt/x rw - fuse.fusex disk.img rw\n"
      "51 1 0:78 / /mnt/y rw - fuse.fusey disk.img rw\n");
  HeldSource wanted;
  wanted.Files.emplace_back(info.st_dev, info.st_ino);
  std::vector<SourceHolder> holders;
  ASSERT_EQ(FindSourceHolders(wanted, mounts, holders, proc), WinError::Success);
  std::sort(holders.begin(), holders.end(),
            [](const SourceHolder& a, const SourceHolder& b) { return a.Pid < b.Pid; });
  ASSERT_EQ(holders.size(), 2u);
  EXPECT_EQ(holders[0].Pid, 4242);
  EXPECT_EQ(holders[0].Command, "fusex");
  EXPECT_TRUE(holders[0].Fuse);
  EXPECT_EQ(holders[0].FuseMountPoints, std::vector<std::string>{"/mnt/x"});
  EXPECT_EQ(holders[1].Pid, 4444);
  EXPECT_EQ(holders[1].Command, "dd");
  EXPECT_FALSE(holders[1].Fuse);
  EXPECT_TRUE(holders[1].FuseMountPoints.empty());
}

// A FAT image mounted through FUSE (fusefat names its mount source
// "fusefat", not the image): writing it is refused, naming the mount point
// and the daemon, until it is unmounted; nothing is written meanwhile.
TEST(BlockDevice, FuseMountedImageIsRefusedUntilUnmounted) {
  if (const std::string reason = FuseUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  ScratchDir dir;
  const std::string image = MakeFatImage(dir, "fat.img", 16, 16 * 1024, 4);
  ASSERT_FALSE(image.empty());
  const std::vector<uint8_t> before = ReadWholeFile(image);
  const std::string folder = dir.File("mounted here");
  FuseFatMount mount(image, folder);
  if (!mount.Mounted()) GTEST_SKIP() << "fusefat cannot mount in this sandbox";

  std::unique_ptr<SectorIo> io;
  std::string why;
  EXPECT_EQ(OpenSource(image, SourceAccess::ReadWrite, io, why), WinError::SharingViolation);
  EXPECT_EQ(io, nullptr);
  EXPECT_TRUE(Contains(why, image + " is in use (mounted ")) << why;
  EXPECT_TRUE(Contains(why, " by process ") && Contains(why, " (fusefat)); unmount it first."))
      << why;
  // Where the kernel links the daemon to its mount, the mount point is named.
  bool knowsConnection = false;
  for (const SourceHolder& holder : HoldersOf(image)) {
    EXPECT_TRUE(holder.Fuse);
    knowsConnection = knowsConnection || !holder.FuseMountPoints.empty();
  }
  if (knowsConnection) {
    EXPECT_TRUE(Contains(why, "mounted on " + folder + " by process")) << why;
  }

  EXPECT_EQ(OpenSource(image, SourceAccess::ReadOnly, io, why), WinError::Success) << why;
  io.reset();
  EXPECT_EQ(ReadWholeFile(image), before);

  mount.Unmount();
  ASSERT_TRUE(WaitUntilNobodyHolds(image));
  EXPECT_EQ(OpenSource(image, SourceAccess::ReadWrite, io, why), WinError::Success) << why;
}

// Without a write permission bit the source is refused for writing, also
// to root, which the kernel would let write it.
TEST(BlockDevice, SourceWithoutAWritePermissionBitIsRefused) {
  struct Case {
    mode_t Mode;
    bool Refused;
  };
  const Case cases[] = {{0444, true},  {0400, true},  {0555, true},
                        {0644, false}, {0600, false}, {0200, false}};
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk.img");
  const std::vector<uint8_t> before = ReadWholeFile(image);
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(image.c_str(), c.Mode), 0);
    std::unique_ptr<SectorIo> io;
    std::string why;
    const uint32_t result = OpenSource(image, SourceAccess::ReadWrite, io, why);
    // Without root, the kernel refuses what lacks the owner's bits first.
    if (geteuid() != 0 && (c.Mode & 0600) != 0600) continue;
    if (!c.Refused) {
      EXPECT_EQ(result, WinError::Success) << std::oct << c.Mode << " " << why;
      continue;
    }
    EXPECT_EQ(result, WinError::AccessDenied) << std::oct << c.Mode;
    EXPECT_EQ(io, nullptr);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.Mode));
    EXPECT_EQ(why, image + " is marked read-only (mode " + mode +
                       ", no write permission); give it write permission (chmod u+w) first.");
  }
  ASSERT_EQ(chmod(image.c_str(), 0644), 0);
  EXPECT_EQ(ReadWholeFile(image), before);
}

// A loop device bound to the image and held open (not claimed) by another
// program: the image is refused, naming the device and the program, and so
// is the device; a program holding the image refuses the device as its
// backing file. Claiming the device with O_EXCL would not keep those
// programs from writing through it.
TEST(BlockDevice, LoopDeviceHeldOpenRefusesTheImageAndTheDevice) {
  if (const std::string reason = LoopUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk.img");
  const std::vector<uint8_t> before = ReadWholeFile(image);
  LoopDevice loop(image);
  if (loop.Path().empty()) GTEST_SKIP() << "losetup cannot attach an image here";
  std::unique_ptr<SectorIo> io;
  std::string why;
  {
    HeldOpen holder(loop.Path(), O_RDONLY);
    ASSERT_TRUE(holder.Holding());
    const std::string by = "process " + std::to_string(holder.Pid()) + " (sleep)";
    EXPECT_EQ(OpenSource(image, SourceAccess::ReadWrite, io, why), WinError::SharingViolation);
    EXPECT_EQ(why, image + " is in use through " + loop.Path() + ", which is open in " + by +
                       "; close it there and detach " + loop.Path() + " first.");
    EXPECT_EQ(OpenSource(loop.Path(), SourceAccess::ReadWrite, io, why),
              WinError::SharingViolation);
    EXPECT_EQ(why, loop.Path() + " is open in " + by + "; close it there first.");
    EXPECT_EQ(OpenSource(loop.Path(), SourceAccess::ReadOnly, io, why), WinError::Success) << why;
    io.reset();
  }
  {
    HeldOpen holder(image, O_RDWR);
    ASSERT_TRUE(holder.Holding());
    EXPECT_EQ(OpenSource(loop.Path(), SourceAccess::ReadWrite, io, why),
              WinError::SharingViolation);
    EXPECT_EQ(why, loop.Path() + " is in use: its backing file " + image + " is open in process " +
                       std::to_string(holder.Pid()) + " (sleep); close it there first.");
  }
  EXPECT_EQ(ReadWholeFile(image), before);
  EXPECT_EQ(OpenSource(loop.Path(), SourceAccess::ReadWrite, io, why), WinError::Success) << why;
  io.reset();
  EXPECT_EQ(OpenSource(image, SourceAccess::ReadWrite, io, why), WinError::Success) << why;
}

// -- Another Korvane writing ----------------------------------------------------

TEST(BlockDevice, WriteFlocksAreReadFromTheLockList) {
  const dev_t device = makedev(0xfe, 0x01);
  struct Case {
    std::string Locks;
    bool Expected;
  };
  const Case cases[] = {
      {"1: FLOCK  ADVISORY  WRITE 1234 fe:01:5678 0 EOF\n", true},
      {"1: POSIX  ADVISORY  WRITE 1 00:1c:3 0 EOF\n2: FLOCK  ADVISORY  WRITE 99 fe:01:5678 0 EOF",
       true},
      {"1: FLOCK  ADVISORY  READ 1234 fe:01:5678 0 EOF\n", false},
      {"1: POSIX  ADVISORY  WRITE 1234 fe:01:5678 0 EOF\n", false},
      {"1: FLOCK  ADVISORY  WRITE 1234 fe:01:5679 0 EOF\n", false},
      {"1: FLOCK  ADVISORY  WRITE 1234 fe:02:5678 0 EOF\n", false},
      // A request that waits holds nothing.
      {"1: -> FLOCK  ADVISORY  WRITE 1234 fe:01:5678 0 EOF\n", false},
      {"garbage\n\n1: FLOCK\n", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HasWriteFlock(c.Locks, device, 5678), c.Expected) << c.Locks;
}

// Two opens in one process stand for two Korvanes (the lock belongs to the
// open file description): while the first writes, the second gets the
// source read-only, told why and that its figures may be in motion. A source
// refused for another reason is not in motion.
TEST(BlockDevice, SourceWrittenByAnotherKorvaneIsReadInMotion) {
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk.img");
  std::unique_ptr<SectorIo> first;
  std::string why;
  ASSERT_EQ(OpenSource(image, SourceAccess::ReadWrite, first, why), WinError::Success) << why;
  EXPECT_FALSE(first->WrittenElsewhere());

  OpenedSource second;
  ASSERT_EQ(OpenPreferringWrite(OpenSource, image, second, why), WinError::Success) << why;
  ASSERT_NE(second.Io, nullptr);
  EXPECT_TRUE(second.ReadOnly);
  EXPECT_EQ(second.Refusal, image + " is in use by another Korvane; close it there first.");
  EXPECT_TRUE(second.InMotion);
  EXPECT_TRUE(second.Io->WrittenElsewhere());

  first.reset();
  EXPECT_FALSE(second.Io->WrittenElsewhere());
  second = OpenedSource{};
  ASSERT_EQ(OpenPreferringWrite(OpenSource, image, second, why), WinError::Success) << why;
  EXPECT_FALSE(second.ReadOnly);
  EXPECT_FALSE(second.InMotion);
  second = OpenedSource{};

  HeldOpen holder(image, O_RDONLY);
  ASSERT_TRUE(holder.Holding());
  ASSERT_EQ(OpenPreferringWrite(OpenSource, image, second, why), WinError::Success) << why;
  EXPECT_TRUE(second.ReadOnly);
  EXPECT_TRUE(Contains(second.Refusal, "is open in process")) << second.Refusal;
  EXPECT_FALSE(second.InMotion);
}

// The same through the FAT backend: a second backend (a second Korvane)
// serves the volume read-only, in motion, with the reason as its notice.
TEST(BlockDevice, SecondBackendOfAVolumeBeingWrittenReportsItInMotion) {
  ScratchDir dir;
  const std::string image = MakeFatImage(dir, "fat.img", 12, 1024, 1);
  ASSERT_FALSE(image.empty());
  const DriveEntry entry{
      L'F', image, SourceKind::ImageFile, DriveType::Fixed, VolumeGuidPath(image), "vfat", ""};
  FatBackend writer, reader;
  uint32_t flags = 0;
  ASSERT_EQ(writer.GetVolumeInformation(entry, flags), WinError::Success);
  EXPECT_EQ(flags & FileReadOnlyVolume, 0u);
  std::unique_ptr<PlatformFile> held;
  ASSERT_EQ(writer.OpenVolume(entry, held), WinError::Success);
  EXPECT_FALSE(writer.Status(entry).InMotion);

  ASSERT_EQ(reader.GetVolumeInformation(entry, flags), WinError::Success);
  EXPECT_EQ(flags & FileReadOnlyVolume, FileReadOnlyVolume);
  const VolumeStatus status = reader.Status(entry);
  EXPECT_EQ(status.Condition, VolumeCondition::ReadOnly);
  EXPECT_TRUE(status.InMotion);
  EXPECT_EQ(status.Notice, image + " is in use by another Korvane; close it there first.");
}

// A loop device written by one Korvane: a second one gets it read-only and
// in motion, told that another Korvane holds it.
TEST(BlockDevice, LoopDeviceWrittenByAnotherKorvaneIsReadInMotion) {
  if (const std::string reason = LoopUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  ScratchDir dir;
  const std::string image = MakeImage(dir, "disk.img");
  LoopDevice loop(image);
  if (loop.Path().empty()) GTEST_SKIP() << "losetup cannot attach an image here";
  std::unique_ptr<SectorIo> first;
  std::string why;
  ASSERT_EQ(OpenSource(loop.Path(), SourceAccess::ReadWrite, first, why), WinError::Success) << why;
  OpenedSource second;
  ASSERT_EQ(OpenPreferringWrite(OpenSource, loop.Path(), second, why), WinError::Success) << why;
  EXPECT_TRUE(second.ReadOnly);
  EXPECT_EQ(second.Refusal, loop.Path() + " is in use by another Korvane; close it there first.");
  EXPECT_TRUE(second.InMotion);
  first.reset();
  EXPECT_FALSE(second.Io->WrittenElsewhere());
}

}  // namespace
