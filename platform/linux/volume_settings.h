// The Volumes section of Settings.ini: the letter of every source the user
// added, one key per letter, in the text DriveTable::SaveAssignments writes:
//
//   [Volumes]
//   D=/home/ann/camera-card.img
//   E=/home/ann/vm/windows.raw:3
//
// The sources are the images the user added (regular files), "PATH:N" a
// partition of one. Block devices and folders are listed, never kept: each
// start finds them again and gives them letters for the session from those
// no kept source uses. A line that an older Korvane wrote for a device it
// detected stays the user's: the device keeps that letter, and removing the
// letter deletes the line.
//
// A front end's round: LoadVolumeSettingsFile(SettingsPath(), saved);
// FillDriveTable(table, saved); then, for each add or remove the user asks
// for, ChangeVolumeSettingsFile(SettingsPath(), table, ...) with
// AddUserImage / RemoveUserImage inside: it writes only the letters that
// change changed, on the file as it is then, so that two Korvanes (the
// window and the command line) never undo each other's changes.
#pragma once

#include <cstdint>
#include <functional>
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
// Writes into the Volumes section what changed from Before to After among
// the kept letters (session volumes left out): a letter no longer kept is
// deleted, a new or changed one set; other keys and comments stay. On an
// error Ini is unchanged.
uint32_t StoreVolumeChanges(IniFile& Ini, const DriveTable& Before, const DriveTable& After);

// Reads the Volumes section of a settings file: a missing file gives no
// saved volumes.
uint32_t LoadVolumeSettingsFile(const std::string& Path, VolumeSettings& Settings);
// A change of the user's volumes through the settings file at Path: under
// the file's lock (UpdateIniFile) the file is read again and Table refilled
// from it (RefillDriveTable: what another Korvane added or removed since),
// then Change runs on Table (AddUserImage, RemoveUserImage) and only the
// letters it changed are written. Change's error, or the file's, is
// answered with nothing written; a missing file is created.
uint32_t ChangeVolumeSettingsFile(const std::string& Path, DriveTable& Table,
                                  const std::function<uint32_t()>& Change);

// Adds an image file the user chose, at PreferredLetter (C to Z, either case)
// or, with 0, at the letter the table picks; Letters answers the ones it got.
// - An image that holds FAT or NTFS as a whole is one volume.
// - An image of a whole disk (a partition table) adds every partition that
//   holds FAT or NTFS, as "PATH:N"; a PreferredLetter is then refused when
//   there are several (name one: "PATH:N").
// - "PATH:N" adds that partition alone.
// An image already in the table keeps its entry (moved to PreferredLetter
// when that is given and free). Refused, with a sentence in Why naming the
// letters it has (InvalidParameter, nothing changed): an image the table
// keeps under several letters (a hand-edited or older Settings.ini), or
// whose file it keeps under another path (a hard link, another mount: the
// same device and inode, and for "PATH:N" the same N). Refused, with a
// sentence in Why: a path that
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
// or the letter remembered for an absent source. A device or folder kept by
// a line an older Korvane wrote loses that letter and is listed for the
// session. InvalidParameter for a session volume (a detected device: it would
// come back at the next start) and FileNotFound for a letter nothing holds,
// with a sentence in Why.
uint32_t RemoveUserImage(DriveTable& Table, wchar_t Letter, std::string& Why);
