// Variant type tags and the COM boolean.
#pragma once

#include <cstdint>

#include "com/strings.h"

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;

// All bits are set, so test a flag against VARIANT_FALSE instead of comparing it with 1.
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  // A flag joined to an element tag (0x2011 for VT_UI1), so test it with a mask.
  VT_ARRAY = 0x2000,
};
