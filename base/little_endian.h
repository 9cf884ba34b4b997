// Little-endian loads and stores on byte buffers, as FAT and NTFS store
// every number. The loads read byte by byte, so a buffer position needs no
// alignment and no pointer into a buffer is ever cast to a wider type.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

inline uint16_t LoadLe16(const uint8_t* Bytes) {
  return static_cast<uint16_t>(Bytes[0] | (Bytes[1] << 8));
}

inline uint32_t LoadLe32(const uint8_t* Bytes) {
  return static_cast<uint32_t>(Bytes[0]) | (static_cast<uint32_t>(Bytes[1]) << 8) |
         (static_cast<uint32_t>(Bytes[2]) << 16) | (static_cast<uint32_t>(Bytes[3]) << 24);
}

inline uint64_t LoadLe64(const uint8_t* Bytes) {
  return LoadLe32(Bytes) | (static_cast<uint64_t>(LoadLe32(Bytes + 4)) << 32);
}

inline void StoreLe16(uint8_t* Bytes, uint16_t Value) {
  Bytes[0] = static_cast<uint8_t>(Value);
  Bytes[1] = static_cast<uint8_t>(Value >> 8);
}

inline void StoreLe32(uint8_t* Bytes, uint32_t Value) {
  for (int i = 0; i < 4; i++) Bytes[i] = static_cast<uint8_t>(Value >> (8 * i));
}

inline void StoreLe64(uint8_t* Bytes, uint64_t Value) {
  StoreLe32(Bytes, static_cast<uint32_t>(Value));
  StoreLe32(Bytes + 4, static_cast<uint32_t>(Value >> 32));
}

// The packed on-disk structs of base/fat_layout.h and base/ntfs_layout.h
// hold their numbers little-endian, as this machine does: a struct is
// copied in and out of a buffer whole, never reached through a cast pointer.
template <class Struct>
Struct LoadStruct(const uint8_t* Bytes) {
  static_assert(std::endian::native == std::endian::little,
                "the on-disk structs are read in the host's byte order");
  static_assert(std::is_trivially_copyable_v<Struct>);
  Struct value;
  std::memcpy(&value, Bytes, sizeof value);
  return value;
}

template <class Struct>
void StoreStruct(uint8_t* Bytes, const Struct& Value) {
  static_assert(std::endian::native == std::endian::little,
                "the on-disk structs are written in the host's byte order");
  static_assert(std::is_trivially_copyable_v<Struct>);
  std::memcpy(Bytes, &Value, sizeof Value);
}
