// One-dimensional safe arrays of plain values (bytes above all), as COM
// objects hand them out through out parameters.
#pragma once

#include "com/variant_types.h"
#include "com/hresult.h"

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  unsigned short cDims;
  unsigned short fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

// A new zero-filled array of count elements of type vt (VT_UI1, VT_I1,
// VT_I2, VT_UI2, VT_I4, VT_UI4) indexed from lower_bound; null for another
// type or when memory runs out. Freed with SafeArrayDestroy.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lower_bound, ULONG count);
// Frees the array and its data: S_OK; S_OK for null; DISP_E_ARRAYISLOCKED
// while its data is accessed.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
// Locks the array and gives its data: S_OK; E_INVALIDARG for null arguments.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
// Ends one SafeArrayAccessData: S_OK; E_UNEXPECTED when not locked.
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
// The number of dimensions (0 for null).
UINT SafeArrayGetDim(SAFEARRAY* array);
// Lower and upper bound of dimension (1-based): S_OK; DISP_E_BADINDEX for a
// wrong dimension; E_INVALIDARG for null arguments.
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dimension, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dimension, LONG* bound);
