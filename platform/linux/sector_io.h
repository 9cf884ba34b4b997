// Positioned access to the bytes of a volume that Korvane reads and writes
// itself: an image file or an unmounted block device.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

class SectorIo {
 public:
  virtual ~SectorIo() = default;
  // Size of the volume in bytes.
  virtual uint64_t Size() const = 0;
  // Whether Write may be called: the source was opened for writing.
  virtual bool Writable() const = 0;
  // Reads Buffer.size() bytes at Offset; a read that would pass the end of
  // the volume answers WinError::HandleEof and reads nothing.
  virtual uint32_t Read(uint64_t Offset, std::span<uint8_t> Buffer) = 0;
  // Writes all of Buffer at Offset; WinError::WriteProtect when not writable.
  virtual uint32_t Write(uint64_t Offset, std::span<const uint8_t> Buffer) = 0;
  // Makes every write so far durable (fsync / fdatasync); a source opened by
  // OpenSource makes no system call when nothing was written since the last
  // flush, and flushes what is left when it is closed.
  virtual uint32_t Flush() = 0;
  // Whether another Korvane holds the source for writing now (its lock), so
  // that what this one reads may be changing. A source opened for writing
  // holds that lock itself and answers false.
  virtual bool WrittenElsewhere() const { return false; }
};

// How a source is opened.
enum class SourceAccess { ReadOnly, ReadWrite };

// Opens an image file or a block device. ReadWrite is refused (with a
// WinError code and a sentence for the user in Why) when the source is
// locked by another Korvane, has no write permission bit (also for root),
// is mounted (through a loop device or FUSE too), a loop device bound to it
// is mounted or claimed, or another process has it, a loop device bound to
// it or (for a loop device) its backing file open. ReadOnly only reads and
// is refused only when the source cannot be read.
uint32_t OpenSource(const std::string& Path, SourceAccess Access, std::unique_ptr<SectorIo>& Io,
                    std::string& Why);
