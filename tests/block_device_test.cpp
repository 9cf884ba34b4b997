#include "platform/linux/block_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/drive_detect.h"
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

}  // namespace
