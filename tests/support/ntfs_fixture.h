// Real NTFS volumes for tests, made at test time with mkntfs, the ntfs-3g
// tools and korvane-ntfs-image-tool (directories, named streams, deletions,
// interleaved growth, sparse files, the dirty flag); what ntfsresize finds
// on them; and a source that loses its writes after a number of them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/win_errors.h"
#include "platform/linux/sector_io.h"
#include "tests/support/fat_fixture.h"

// A new image of SizeMiB made by mkntfs with ClusterBytes per cluster. Its
// path, or "" when mkntfs failed.
std::string MakeNtfsImage(const ScratchDir& Dir, const std::string& Name, uint64_t SizeMiB = 64,
                          uint32_t ClusterBytes = 4096);

// Runs korvane-ntfs-image-tool on an image with these (already quoted)
// arguments; true when it succeeded.
bool NtfsTool(const std::string& Image, const std::string& Arguments);
// ntfscp of a local file to an NTFS path such as "/dir/name.txt".
bool NtfsCopyIn(const std::string& Image, const std::string& LocalFile,
                const std::string& NtfsPath);
// Grows the files (which must exist) by 8192 bytes each in turn with
// ntfsfallocate, Rounds times; false when any call reported an error.
bool NtfsFallocateInterleaved(const std::string& Image, int Rounds,
                              const std::vector<std::string>& NtfsPaths);

// The bytes of a file or of a named data stream ("/dir/file:stream"), read
// with ntfscat. Ok is false when ntfscat failed.
std::string NtfsCat(const std::string& Image, const std::string& NtfsPath, bool* Ok = nullptr);
// ntfsresize -i -f -P finds no error: every runlist agrees with $Bitmap.
// Output receives what it printed.
bool NtfsConsistent(const std::string& Image, std::string* Output = nullptr);

// What ntfsresize -i -f -P complains of besides clusters marked in use that
// no file holds (what a cut move may leave, and chkdsk reclaims); "" when
// nothing.
std::string NtfsDamageBesidesLeaks(const std::string& Image);
// The clusters that ntfsresize -i -f -P finds marked in use in $Bitmap but
// held by no file (what a move cut short leaves, and chkdsk reclaims); -1
// when it finds any other mismatch or cannot check the volume.
int64_t NtfsLeakedClusters(const std::string& Image);

// The contents of the given files and streams, by path.
std::map<std::string, std::string> NtfsSnapshot(const std::string& Image,
                                                const std::vector<std::string>& NtfsPaths);

// A 64 MiB volume with 4 KiB clusters holding:
//   /Docs/notes.txt        resident data and a 20000-byte stream "summary"
//   /Big/a.bin, b.bin, c.bin   400 interleaved 8 KiB chunks each, so that
//                           each $DATA spans two records (attribute list)
//   /frag1.bin, /frag2.bin  30 interleaved 8 KiB chunks each (ntfsfallocate,
//                           then the data copied over with ntfscp)
//   /sparse.bin            10 MB with data only in its first and last 64 KiB
//   /Many/f0.dat ...       150 files of 5000 bytes (a non-resident index)
//   /hole0.bin ...         five files deleted again, leaving free holes
// Its path, or "" on failure.
std::string MakeFragmentedNtfsImage(const ScratchDir& Dir, const std::string& Name = "frag.img");
// Every file and stream of that volume whose content a test should compare.
std::vector<std::string> FragmentedNtfsFiles();

// A source whose writes stop reaching the disk after Limit of them, as when
// the machine loses power or the process is killed: later writes are
// dropped unseen. Writes counts every write asked, dropped or not.
class PowerCutIo : public SectorIo {
 public:
  PowerCutIo(std::unique_ptr<SectorIo> Inner, std::shared_ptr<int64_t> Writes, int64_t Limit)
      : m_Inner(std::move(Inner)), m_Writes(std::move(Writes)), m_Limit(Limit) {}
  uint64_t Size() const override { return m_Inner->Size(); }
  bool Writable() const override { return m_Inner->Writable(); }
  uint32_t Read(uint64_t Offset, std::span<uint8_t> Buffer) override {
    return m_Inner->Read(Offset, Buffer);
  }
  uint32_t Write(uint64_t Offset, std::span<const uint8_t> Buffer) override {
    if ((*m_Writes)++ >= m_Limit) return WinError::Success;
    return m_Inner->Write(Offset, Buffer);
  }
  uint32_t Flush() override { return m_Inner->Flush(); }

 private:
  std::unique_ptr<SectorIo> m_Inner;
  std::shared_ptr<int64_t> m_Writes;
  int64_t m_Limit;
};
