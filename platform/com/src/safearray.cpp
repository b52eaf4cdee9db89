/*
 * Builds each array from two heap blocks, a descriptor and zeroed data, which are freed together.
 * Each access call raises a lock count in the descriptor, and destruction is refused until
 * matching unaccess calls have brought it back to 0. The count is a plain integer, so threads that
 * share an array must synchronise their calls.
 */
#include "com/safearray.h"

#include <cstdlib>
#include <new>

namespace {

ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_UI1: case VT_I1: return 1;
    case VT_I2: case VT_UI2: return 2;
    case VT_I4: case VT_UI4: return 4;
    // Size 0 marks a type these arrays do not support.
    default: return 0;
  }
}

}  // namespace

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lower_bound, ULONG count) {
  ULONG size = ElementSize(vt);
  if (size == 0) return nullptr;
  auto* array = new (std::nothrow) SAFEARRAY{};
  if (!array) return nullptr;
  array->cDims = 1;
  array->cbElements = size;
  array->rgsabound[0].cElements = count;
  array->rgsabound[0].lLbound = lower_bound;
  // An empty array still gets one element, because calloc may return null for size 0 and that
  // would look like a lack of memory.
  array->pvData = std::calloc(count ? count : 1, size);
  if (!array->pvData) {
    delete array;
    return nullptr;
  }
  return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (!array) return S_OK;
  if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  std::free(array->pvData);
  delete array;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (!array || !data) return E_INVALIDARG;
  ++array->cLocks;
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  if (array->cLocks == 0) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) { return array ? array->cDims : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dimension, LONG* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (dimension != 1) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound;
  return S_OK;
}

// The bound is inclusive: 6 elements from 0 give 0 + 6 - 1 = 5.
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dimension, LONG* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (dimension != 1) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound + static_cast<LONG>(array->rgsabound[0].cElements) - 1;
  return S_OK;
}
