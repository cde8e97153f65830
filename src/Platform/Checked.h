// Range- and overflow-checked integer conversions and arithmetic: the node keeps
// those checks on, so a bad index or an overflow raises instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "Platform/Exceptions.h"

namespace kelto {

// Converts between integer types; raises ERangeError when the value does not fit.
template <typename To, typename From>
To CheckedCast(From value) {
  static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
  if (!std::in_range<To>(value)) throw ERangeError();
  return static_cast<To>(value);
}

// Raises ERangeError unless lo <= value <= hi.
template <typename T>
void CheckRange(T value, T lo, T hi) {
  if (value < lo || value > hi) throw ERangeError();
}

template <typename T>
T CheckedAdd(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) throw EIntOverflow();
  return r;
}

template <typename T>
T CheckedSub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) throw EIntOverflow();
  return r;
}

}  // namespace kelto
