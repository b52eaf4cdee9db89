/*
 * Initialises, clears and copies tagged values, and wraps them in a class that clears itself. The
 * tag decides everything: it tells whether the union holds a string, a reference or an array to
 * release, or a plain value that can be copied bit by bit. VariantClear reads the tag, so a
 * variant must be initialised before it is first cleared or used as a copy's destination. The
 * wrapper's constructors do this first, and its copies go through VariantCopy.
 */
#include "com/variant.h"

#include <new>

namespace {

// Lists the tags whose values own nothing, so clearing has nothing to release and a bitwise copy
// is complete.
bool IsPlainValue(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_ERROR:
    case VT_BOOL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8:
    case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

}  // namespace

void VariantInit(VARIANT* variant) {
  if (!variant) return;
  variant->vt = VT_EMPTY;
  variant->wReserved1 = variant->wReserved2 = variant->wReserved3 = 0;
  // Clears all eight bytes of the union, so its pointer members read as null too.
  variant->llVal = 0;
}

HRESULT VariantClear(VARIANT* variant) {
  if (!variant) return E_INVALIDARG;
  // The array flag comes with an element tag, so it is tested as a bit before the exact
  // comparisons.
  if (variant->vt & VT_ARRAY) {
    HRESULT hr = SafeArrayDestroy(variant->parray);
    // A locked array stays in the variant, so the call can be repeated once the lock is gone.
    if (FAILED(hr)) return hr;
  } else if (variant->vt == VT_BSTR) {
    SysFreeString(variant->bstrVal);
  } else if (variant->vt == VT_UNKNOWN || variant->vt == VT_DISPATCH) {
    if (variant->punkVal) variant->punkVal->Release();
  } else if (!IsPlainValue(variant->vt)) {
    return DISP_E_BADVARTYPE;
  }
  // Resetting the tag makes a second clear harmless; the old pointer is not released twice.
  VariantInit(variant);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
  if (!destination || !source) return E_INVALIDARG;
  // Must come before the clear, which would free the value about to be copied.
  if (destination == source) return S_OK;
  // Arrays are refused before the destination is cleared, so it keeps its value; an unknown tag is
  // found only afterwards and leaves it empty.
  if (source->vt & VT_ARRAY) return DISP_E_BADVARTYPE;
  HRESULT hr = VariantClear(destination);
  if (FAILED(hr)) return hr;
  if (source->vt == VT_BSTR) {
    BSTR copy = nullptr;
    if (source->bstrVal) {
      // Uses the stored length, so embedded terminators are copied too; a null string stays null.
      copy = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
      if (!copy) return E_OUTOFMEMORY;
    }
    destination->vt = VT_BSTR;
    destination->bstrVal = copy;
    return S_OK;
  }
  // The copy needs a reference of its own. A null pointer fails this test and the next one, and is
  // simply copied with its tag.
  if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal) {
    source->punkVal->AddRef();
  } else if (source->vt != VT_UNKNOWN && source->vt != VT_DISPATCH && !IsPlainValue(source->vt)) {
    return DISP_E_BADVARTYPE;
  }
  *destination = *source;
  return S_OK;
}

namespace com {

ComVariant::ComVariant() { VariantInit(this); }

ComVariant::ComVariant(LONG value) {
  VariantInit(this);
  vt = VT_I4;
  lVal = value;
}

ComVariant::ComVariant(bool value) {
  VariantInit(this);
  vt = VT_BOOL;
  boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

ComVariant::ComVariant(const wchar_t* text) {
  VariantInit(this);
  // Null text becomes an allocated empty string, unlike in ComBSTR, where it stays null.
  BSTR copy = SysAllocString(text ? text : L"");
  if (!copy) throw std::bad_alloc();
  // The tag changes only once the string exists.
  vt = VT_BSTR;
  bstrVal = copy;
}

ComVariant::ComVariant(const std::wstring& text) {
  VariantInit(this);
  BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!copy) throw std::bad_alloc();
  vt = VT_BSTR;
  bstrVal = copy;
}

ComVariant::ComVariant(const ComVariant& other) {
  // VariantCopy clears its destination first, so the tag must already be valid.
  VariantInit(this);
  if (FAILED(VariantCopy(this, &other))) throw std::bad_alloc();
}

ComVariant& ComVariant::operator=(const ComVariant& other) {
  if (this != &other && FAILED(VariantCopy(this, &other))) throw std::bad_alloc();
  return *this;
}

ComVariant::~ComVariant() { VariantClear(this); }

void ComVariant::Clear() { VariantClear(this); }

VARIANT* ComVariant::put() {
  VariantClear(this);
  return this;
}

ULONG ComVariant::GetSize() const {
  constexpr ULONG kTag = sizeof(VARTYPE);
  switch (vt) {
    case VT_EMPTY: case VT_NULL:
      return kTag;
    case VT_I1: case VT_UI1:
      return kTag + 1;
    case VT_I2: case VT_UI2: case VT_BOOL:
      return kTag + 2;
    case VT_I4: case VT_UI4: case VT_R4: case VT_INT: case VT_UINT: case VT_ERROR:
      return kTag + 4;
    case VT_I8: case VT_UI8: case VT_R8:
      return kTag + 8;
    case VT_BSTR:
      // For "101" this is 2 + 4 + 6 + 2 = 14.
      return kTag + 4 + SysStringByteLen(bstrVal) + 2;
    default:
      return 0;
  }
}

}  // namespace com
