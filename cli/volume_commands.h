// The commands of korvane-cli that show and change the drive table: list,
// add and remove. add and remove change the table kept in the Volumes
// section of Settings.ini; nothing else the command line does saves it.
#pragma once

#include <string>

#include "platform/linux/linux_platform.h"

// Prints the drive table, as text or as JSON ({"drives": [...]}), with the
// letters kept for sources that are missing. With a Target, prints that
// volume alone, as a run would see it. An exit status.
int ListDrives(LinuxPlatform& Platform, bool Json, const std::string& Target);

// Keeps an image file in the table at Letter (C to Z) or, with 0, at the
// letter the table picks, and saves the table. An exit status.
int AddVolume(LinuxPlatform& Platform, const std::string& Image, wchar_t Letter);

// Takes the image or kept source at Letter out of the table and saves it.
// An exit status.
int RemoveVolume(LinuxPlatform& Platform, wchar_t Letter);
