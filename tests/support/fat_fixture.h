// Real FAT volumes for tests, made at test time with mkfs.fat and mtools.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A temporary folder, removed with everything in it at destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Runs a command through /bin/sh with MTOOLS_SKIP_CHECK=1; stdout and stderr
// go to Output when given. Answers the exit status (-1 when it did not run).
int RunCommand(const std::string& Command, std::string* Output = nullptr);
std::string ShellQuote(const std::string& Text);

void WriteFile(const std::string& Path, const std::string& Content);
std::vector<uint8_t> ReadWholeFile(const std::string& Path);

// Everything stat tells of a file that a write would change: its inode,
// owner, group, mode and bytes (of the link itself for a link).
struct FileState {
  bool Exists = false;
  ino_t Inode = 0;
  uid_t Owner = 0;
  gid_t Group = 0;
  mode_t Mode = 0;
  std::vector<uint8_t> Bytes;
  bool operator==(const FileState&) const = default;
};
FileState StateOf(const std::string& Path);
// A group other than root's ("disk", "shadow", "adm"); 0 when none is known.
gid_t OtherGroup();
// Deterministic bytes that differ from file to file (Seed).
std::string PatternContent(uint64_t Seed, size_t Length);

// A new image of SizeKiB made by mkfs.fat with FatBits 12, 16 or 32 and that
// many sectors (of 512 bytes) per cluster, labelled KORVANE. Its path, or ""
// when mkfs.fat failed.
std::string MakeFatImage(const ScratchDir& Dir, const std::string& Name, int FatBits,
                         uint64_t SizeKiB, int SectorsPerCluster);

// mtools on an image; DOS paths such as "/DIR/FILE.TXT" (without "::").
bool McopyIn(const std::string& Image, const std::string& LocalFile, const std::string& DosPath);
bool Mmd(const std::string& Image, const std::string& DosPath);
bool Mdel(const std::string& Image, const std::string& DosPath);
std::string Mtype(const std::string& Image, const std::string& DosPath);

// fsck.fat -n exits 0: the volume is consistent.
bool FsckClean(const std::string& Image);
// What fsck.fat -n finds: Lost, the clusters it would reclaim as used by no
// file, and Other, every other finding, a line each ("" when none). A free
// count it would correct by exactly the lost clusters belongs to them.
struct FsckFindings {
  uint64_t Lost = 0;
  std::string Other;
};
FsckFindings FsckLostClusters(const std::string& Image);
// Forgets FAT32's next-free hint (FSInfo at sector 1, byte 492), so that new
// files are allocated from the start of the volume again.
void ResetFsInfoHint(const std::string& Image);

// A volume whose file BIG.BIN lies in many fragments and whose directories
// DIRA and DIRB are fragmented: the start of the volume is filled with
// one-cluster files of which every other one is then deleted, BIG.BIN is
// copied into the holes, and single files are copied alternately into DIRA
// and DIRB. Also holds a few plain files. Its path, or "" on failure.
std::string MakeFragmentedFatImage(const ScratchDir& Dir, int FatBits);
// The same volume at another size and name (a FAT32 one needs 33 MiB at least).
std::string MakeFragmentedFatImage(const ScratchDir& Dir, int FatBits, uint64_t SizeKiB,
                                   const std::string& Name);

// A FAT12 volume whose short names mtools stores in upper case with the
// lower-case flags of their entries (byte 12: 0x08 for the base name, 0x10
// for the extension), and no long name: the folders /x and /deep, the files
// /readme.txt, /x/mixed.TXT (base only), /x/LOWER.txt (extension only) and
// /deep/notes. Beside them /Notes.txt, whose mixed case needs a long name
// (short name NOTES.TXT), and /UP.TXT, stored as it is. Its path, or "" on
// failure.
std::string MakeLowerCaseNamesImage(const ScratchDir& Dir);

// A 16 MiB FAT16 volume (2 KiB clusters, as mkfs.fat chooses) holding
// /HELLO.TXT, /SUB/IN.TXT and /RAND.BIN, 90 KB of random bytes (from Seed)
// whose directory entry then gets the directory attribute. Its path, or ""
// on failure.
std::string MakeFileFlaggedAsDirectoryImage(const ScratchDir& Dir, uint64_t Seed);
