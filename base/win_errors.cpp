/*
 * Looks an error code up in a constant table of fixed English sentences, row by row from the top.
 * The table has one row for each code in the header, and a code added there without a row here
 * answers null.
 */
#include "base/win_errors.h"

namespace {
struct ErrorText {
  uint32_t Code;
  // Points to a string literal, so the text lasts for the whole run and nobody frees it.
  const wchar_t* Text;
};

// The wording follows the system message table, so logs read alike on every
// platform.
constexpr ErrorText ErrorTexts[] = {
    {WinError::Success, L"The operation completed successfully."},
    {WinError::FileNotFound, L"The system cannot find the file specified."},
    {WinError::PathNotFound, L"The system cannot find the path specified."},
    {WinError::AccessDenied, L"Access is denied."},
    {WinError::InvalidHandle, L"The handle is invalid."},
    {WinError::NotEnoughMemory, L"Not enough memory resources are available to process this command."},
    {WinError::NoMoreFiles, L"There are no more files."},
    {WinError::WriteProtect, L"The media is write protected."},
    {WinError::NotReady, L"The device is not ready."},
    {WinError::GenFailure, L"A device attached to the system is not functioning."},
    {WinError::SharingViolation,
     L"The process cannot access the file because it is being used by another process."},
    {WinError::HandleEof, L"Reached the end of the file."},
    {WinError::NotSupported, L"The request is not supported."},
    {WinError::InvalidParameter, L"The parameter is incorrect."},
    {WinError::DiskFull, L"There is not enough space on the disk."},
    {WinError::InsufficientBuffer, L"The data area passed to a system call is too small."},
    {WinError::InvalidName, L"The filename, directory name, or volume label syntax is incorrect."},
    {WinError::MoreData, L"More data is available."},
    {WinError::UnrecognizedVolume, L"The volume does not contain a recognized file system."},
    {WinError::FileCorrupt, L"The file or directory is corrupted and unreadable."},
    {WinError::DiskCorrupt, L"The disk structure is corrupted and unreadable."},
};
}  // namespace

// Compares codes exactly, with no ranges or masks: 32 gives the sharing violation sentence.
// Success has a row too, so code 0 gives a text and not null.
const wchar_t* WinErrorText(uint32_t Code) {
  for (const ErrorText& entry : ErrorTexts)
    if (entry.Code == Code) return entry.Text;
  // Code 1, for example, has no row and ends here; a caller must test for null before it prints
  // the text.
  return nullptr;
}
