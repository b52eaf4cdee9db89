// COM strings (BSTR): counted wide strings whose length is stored in front
// of the characters, always followed by a terminator. A null BSTR is the
// empty string.
#pragma once

#include <string>

#include "win32/types.h"

using OLECHAR = wchar_t;
using BSTR = OLECHAR*;
using UINT = unsigned int;

// A new string holding text (up to its terminator); null when text is null
// or memory runs out. The caller frees it with SysFreeString.
BSTR SysAllocString(const OLECHAR* text);
// A new string of length characters copied from text (or left zeroed when
// text is null), terminated; null when memory runs out.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// Frees a string from SysAllocString*; null is accepted.
void SysFreeString(BSTR text);
// The number of characters (0 for null).
UINT SysStringLen(BSTR text);
// The size in bytes the characters take as 16-bit OLE characters, two per
// character, terminator excluded (0 for null): the figure COM callers log.
UINT SysStringByteLen(BSTR text);

namespace com {

// Owns one BSTR. Construction from text throws std::bad_alloc when the
// string cannot be allocated (a null text gives the null string).
class ComBSTR {
 public:
  ComBSTR() = default;
  explicit ComBSTR(const OLECHAR* text);
  explicit ComBSTR(const std::wstring& text);
  ComBSTR(const ComBSTR& other);
  ComBSTR(ComBSTR&& other) noexcept;
  ComBSTR& operator=(const ComBSTR& other);
  ComBSTR& operator=(ComBSTR&& other) noexcept;
  ~ComBSTR();

  operator BSTR() const { return str_; }
  BSTR get() const { return str_; }
  UINT Length() const { return SysStringLen(str_); }
  // The text as a std::wstring (empty for null).
  std::wstring str() const;
  // Frees the string and gives the slot for an out parameter.
  BSTR* put();
  void Attach(BSTR text);
  BSTR Detach();

 private:
  BSTR str_ = nullptr;
};

}  // namespace com
