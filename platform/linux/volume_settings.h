// The Volumes section of Settings.ini: the letter of every volume Korvane has
// served, one key per letter, in the text DriveTable::SaveAssignments writes:
//
//   [Volumes]
//   D=/home/ann/camera-card.img
//   E=/dev/sdb1
//
// The sources that are image files (regular files) are the images the user
// added, "PATH:N" a partition of one (or of a block device); block devices
// are found again at each start and keep their letters.
//
// A front end's round: LoadVolumeSettingsFile(SettingsPath(), saved);
// FillDriveTable(table, saved); then AddUserImage / RemoveUserImage as the
// user asks; SaveVolumeSettingsFile(SettingsPath(), table) so that newly seen
// volumes keep their letters next time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/drive_table.h"
#include "platform/linux/ini_file.h"

inline constexpr const char* VolumesSection = "Volumes";

struct SavedVolume {
  wchar_t Letter;      // upper case, C to Z
  std::string Source;  // absolute path
};

struct VolumeSettings {
  std::vector<SavedVolume> Volumes;  // in letter order, each letter once
  // "D=/path" lines for DriveTable::LoadAssignments; "" when out of memory.
  std::string AssignmentText() const;
};

// Reads the Volumes section. Keys other than one letter C to Z (either case)
// and values that are not absolute paths are skipped. Success or
// NotEnoughMemory (Settings then empty).
uint32_t LoadVolumeSettings(const IniFile& Ini, VolumeSettings& Settings);
// Writes the table's letters (its volumes and the letters remembered for
// absent sources) into the Volumes section: letter keys that are no longer
// used are deleted, the others set; comments and other keys stay. On an
// error Ini is unchanged.
uint32_t StoreVolumeSettings(IniFile& Ini, const DriveTable& Table);

// The same through a settings file: a missing file gives no saved volumes;
// saving keeps everything else the file holds (a missing file is created).
uint32_t LoadVolumeSettingsFile(const std::string& Path, VolumeSettings& Settings);
uint32_t SaveVolumeSettingsFile(const std::string& Path, const DriveTable& Table);

// Adds an image file the user chose, at PreferredLetter (C to Z, either case)
// or, with 0, at the letter the table picks; Letters answers the ones it got.
// - An image that holds FAT or NTFS as a whole is one volume.
// - An image of a whole disk (a partition table) adds every partition that
//   holds FAT or NTFS, as "PATH:N"; a PreferredLetter is then refused when
//   there are several (name one: "PATH:N").
// - "PATH:N" adds that partition alone.
// An image already in the table keeps its entry (moved to PreferredLetter
// when that is given and free). Refused, with a sentence in Why: a path that
// is missing (FileNotFound), not a regular file or a PreferredLetter outside
// C to Z or held by another volume (InvalidParameter), an image without FAT
// or NTFS, or a partition that holds neither or reaches past the end of the
// image (UnrecognizedVolume; FileNotFound for a partition the table does
// not have), a full table (DiskFull). The table is unchanged on a refusal,
// except that partitions added before a full table stay.
uint32_t AddUserImage(DriveTable& Table, const std::string& Path, wchar_t PreferredLetter,
                      std::vector<wchar_t>& Letters, std::string& Why);
// The same answering the first letter (0 when refused).
uint32_t AddUserImage(DriveTable& Table, const std::string& Path, wchar_t PreferredLetter,
                      wchar_t& Letter, std::string& Why);
// Removes the image at this letter from the table (the file stays as it is),
// or the letter remembered for an absent source. InvalidParameter for a
// detected volume (it would come back at the next start) and FileNotFound
// for a letter nothing holds, with a sentence in Why.
uint32_t RemoveUserImage(DriveTable& Table, wchar_t Letter, std::string& Why);
