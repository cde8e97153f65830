// Little-endian integers in byte buffers: the one reader and writer for the
// peer protocol's frames, its request payloads and anything else that lays an
// integer out byte by byte. Pure functions; the caller provides room for
// sizeof(T) bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kelto {

template <typename T>
inline void PutLE(uint8_t* ADest, T AValue) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  const U v = static_cast<U>(AValue);
  for (size_t i = 0; i < sizeof(T); ++i) ADest[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename T>
inline T GetLE(const uint8_t* ASource) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<U>(static_cast<U>(ASource[i]) << (8 * i));
  return static_cast<T>(v);
}

}  // namespace kelto
