// Little-endian field access for the two stored files, the settings image
// and the usernet file. It sits with the settings, the lowest library, so
// the usernet code can use it without the settings depending on core.
#pragma once

#include <cstdint>

inline uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Signed fields are stored in two's complement, as the unsigned bits.
inline int32_t GetI32(const uint8_t* p) { return int32_t(GetU32(p)); }
inline void PutI32(uint8_t* p, int32_t v) { PutU32(p, uint32_t(v)); }
