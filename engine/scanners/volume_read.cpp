#include "engine/scanners/volume_read.h"

#include "platform/platform.h"

uint32_t ReadVolumeBytes(EngineContext* Data, uint64_t Offset, std::span<uint8_t> Buffer) {
  if (Data == nullptr || Data->VolumeHandle == nullptr) return WinError::InvalidHandle;
  Platform& platform = *Data->System;
  // A platform may answer with fewer bytes than asked; the rest is asked for
  // again until the volume has nothing more to give.
  while (!Buffer.empty()) {
    uint32_t bytesRead = 0;
    uint32_t error = platform.ReadVolume(*Data->VolumeHandle, Offset, Buffer, bytesRead);
    if (error != WinError::Success) return error;
    if (bytesRead == 0 || bytesRead > Buffer.size()) return WinError::HandleEof;
    Offset += bytesRead;
    Buffer = Buffer.subspan(bytesRead);
  }
  return WinError::Success;
}
