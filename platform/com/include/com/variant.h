// VARIANT: a tagged value as COM passes it (integers, booleans, strings,
// interface references, arrays), and an owning wrapper.
#pragma once

#include <string>

#include "com/safearray.h"
#include "com/unknown.h"
#include "com/variant_types.h"

struct VARIANT {
  VARTYPE vt;
  unsigned short wReserved1;
  unsigned short wReserved2;
  unsigned short wReserved3;
  union {
    std::int64_t llVal;
    LONG lVal;
    BYTE bVal;
    short iVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    SAFEARRAY* parray;
  };
};
using VARIANTARG = VARIANT;

// Sets the variant to VT_EMPTY without freeing what it held.
void VariantInit(VARIANT* variant);
// Frees what the variant owns (a BSTR, a reference, an array) and sets it to
// VT_EMPTY: S_OK; E_INVALIDARG for null; DISP_E_BADVARTYPE for an unknown
// tag (the variant is left as it was).
HRESULT VariantClear(VARIANT* variant);
// Clears destination, then makes it an independent copy of source (a new
// BSTR, an AddRef'd reference): S_OK; E_OUTOFMEMORY (destination empty);
// E_INVALIDARG for null arguments; DISP_E_BADVARTYPE for arrays.
HRESULT VariantCopy(VARIANT* destination, const VARIANT* source);

namespace com {

// A VARIANT that frees what it holds. It derives from VARIANT so that it can
// be passed by value wherever a call takes a VARIANT (the callee borrows it).
// The constructors from text throw std::bad_alloc when the string cannot be
// allocated.
class ComVariant : public VARIANT {
 public:
  ComVariant();
  ComVariant(LONG value);
  ComVariant(bool value);
  explicit ComVariant(const wchar_t* text);
  explicit ComVariant(const std::wstring& text);
  ComVariant(const ComVariant& other);
  ComVariant& operator=(const ComVariant& other);
  ~ComVariant();

  // Frees the value; the variant becomes VT_EMPTY.
  void Clear();
  // Clears the variant and gives it as an out parameter.
  VARIANT* put();
  // The size of the value as written to a stream: the 2-byte tag followed by
  // the value (for a string its 4-byte length, the 16-bit characters and a
  // 16-bit terminator): 2 for VT_EMPTY and VT_NULL, 3 for 1-byte values, 4
  // for 2-byte values, 6 for 4-byte values, 10 for 8-byte values, 8 plus two
  // per character for VT_BSTR; 0 for anything else.
  ULONG GetSize() const;
};

}  // namespace com
