// The volumes a window lists and works on: the drive table of this machine
// (saved letters, added disk images, detected FAT and NTFS devices) with the
// backends that serve it, and the texts of each volume's row in the drive
// list. The window sees only this, never the platform's own headers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class LinuxPlatform;
class Platform;

// "%.2f GB" of a byte count, taking a GB as 2^30 bytes: 500107862016 bytes
// give "465.76 GB".
std::wstring FormatGigabytes(uint64_t Bytes);

// The file-system name of a volume as Windows reports it: "NTFS", "FAT32",
// "FAT" for FAT12 and FAT16; any other libblkid type as it is ("ext4").
std::wstring WindowsFileSystemName(const std::string& Type, const std::string& Version);

// What the drive list shows of a volume besides its status and counters.
// Size, free space, label and file system stay empty when they cannot be read.
struct DriveRow {
  std::wstring Volume;  // "D:"
  std::wstring Label;  // the volume label; a folder's path for a folder
  std::wstring Size;  // "%.2f GB"
  std::wstring Free;
  std::wstring FileSystem;
};

// Safe to call from any thread: every call takes the list's lock, so a
// detection on a worker and an Add or Remove from the window never meet.
class VolumeList {
 public:
  // SettingsFile keeps the letters (its Volumes section). The table starts
  // empty; Detect fills it, with the block devices of this machine unless
  // DetectDevices is false (then only the images of the settings).
  explicit VolumeList(std::string SettingsFile, bool DetectDevices = true);
  ~VolumeList();
  VolumeList(const VolumeList&) = delete;
  VolumeList& operator=(const VolumeList&) = delete;

  // Fills the drive table anew from the settings file and the devices of
  // this machine (listed for the session, never written to the settings).
  // Probes devices: call it on a worker.
  void Detect();
  // The fixed volumes of the table ("C:", "D:", ...) in letter order.
  std::vector<std::wstring> FixedVolumes() const;
  // Size, free space, label and file system of one volume. Reads the volume.
  // A folder (AddFolder) is described by its path and the type of the mount
  // that holds it ("ext4").
  DriveRow Describe(const std::wstring& Volume) const;

  // Adds a disk image to the table and to the settings; Volume answers its
  // letter ("E:"). An image of a whole disk adds each of its FAT and NTFS
  // partitions, and Volume answers their letters ("E:, F:"). A Windows error
  // code, with a sentence in Why on failure.
  uint32_t AddImage(const std::string& Path, std::wstring& Volume, std::string& Why);
  // Gives a folder of a mounted file system a letter for this session (it is
  // not kept in the settings) and answers it ("X:"); the folder is the
  // volume's root. A folder already in the table keeps its letter.
  uint32_t AddFolder(const std::string& Folder, std::wstring& Volume, std::string& Why);

  // Removes an added image (the file stays) from the table and the settings.
  // Both changes read the settings file again first and write only their own
  // letters: what another Korvane changed meanwhile stays.
  uint32_t RemoveVolume(const std::wstring& Volume, std::string& Why);

  // What the backend has to tell of a volume after a run: its remarks
  // (leaked clusters and the checker that reclaims them, ...) and whether
  // another Korvane was writing it.
  std::vector<std::string> RunRemarks(const std::wstring& Volume, bool& InMotion) const;

  // The platform that serves the listed volumes, for the engine's runs.
  Platform& GetPlatform();

 private:
  // Runs Change on the table inside ChangeVolumeSettingsFile.
  uint32_t ChangeSettings(const std::function<uint32_t()>& Change, std::string& Why);

  const std::string m_settingsFile;
  const bool m_detectDevices;
  mutable std::mutex m_lock;
  std::unique_ptr<LinuxPlatform> m_platform;
};
