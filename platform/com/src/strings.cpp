/*
 * Allocates, measures and frees counted strings, and implements the class that owns one.
 * Allocation goes through the current Runtime, whose built-in version ends in AllocateString;
 * freeing and measuring instead step back from the characters to the header in front of them. A
 * string must therefore have that layout and come from malloc, whichever runtime made it.
 */
#include "com/strings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <utility>

#include "com/runtime.h"

namespace {

// A string is one block: its length, then the characters and a terminator.
struct StringHeader {
  // Counts characters, not bytes, and leaves out the terminator.
  std::uint32_t length;
};
// The characters start right behind the header, so its size must keep them aligned.
static_assert(sizeof(StringHeader) % alignof(OLECHAR) == 0);

// Text must be the start of a string; a pointer into its middle would find characters where the
// length should be.
StringHeader* HeaderOf(BSTR text) {
  return reinterpret_cast<StringHeader*>(reinterpret_cast<char*>(text) - sizeof(StringHeader));
}

}  // namespace

namespace com {

BSTR AllocateString(const OLECHAR* text, UINT length) {
  // Leaves room for the header and the terminator, so the byte count below cannot wrap around
  // where size_t is 32 bits wide.
  constexpr std::size_t kMaxLength = (SIZE_MAX - sizeof(StringHeader)) / sizeof(OLECHAR) - 1;
  if (static_cast<std::size_t>(length) > kMaxLength) return nullptr;
  std::size_t bytes = sizeof(StringHeader) + (static_cast<std::size_t>(length) + 1) * sizeof(OLECHAR);
  auto* header = static_cast<StringHeader*>(std::malloc(bytes));
  if (!header) return nullptr;
  header->length = length;
  BSTR chars = reinterpret_cast<BSTR>(header + 1);
  if (text) {
    // Copies by count, so terminators inside the text survive.
    std::memcpy(chars, text, length * sizeof(OLECHAR));
  } else {
    std::memset(chars, 0, length * sizeof(OLECHAR));
  }
  chars[length] = L'\0';
  return chars;
}

}  // namespace com

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  return com::Runtime::Current()->AllocString(text, length);
}

void SysFreeString(BSTR text) {
  if (text) std::free(HeaderOf(text));
}

UINT SysStringLen(BSTR text) { return text ? HeaderOf(text)->length : 0; }

// Stays at two bytes per character even where wchar_t takes four.
UINT SysStringByteLen(BSTR text) { return SysStringLen(text) * 2; }

namespace com {

ComBSTR::ComBSTR(const OLECHAR* text) {
  if (text) {
    str_ = SysAllocString(text);
    if (!str_) throw std::bad_alloc();
  }
}

ComBSTR::ComBSTR(const std::wstring& text) {
  // Empty text gives an allocated string of length 0, not null.
  str_ = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!str_) throw std::bad_alloc();
}

ComBSTR::ComBSTR(const ComBSTR& other) {
  if (other.str_) {
    str_ = SysAllocStringLen(other.str_, other.Length());
    if (!str_) throw std::bad_alloc();
  }
}

ComBSTR::ComBSTR(ComBSTR&& other) noexcept : str_(std::exchange(other.str_, nullptr)) {}

ComBSTR& ComBSTR::operator=(const ComBSTR& other) {
  if (this != &other) {
    // Copying first means that a failed allocation leaves the old string in place; after the swap
    // the temporary frees it.
    ComBSTR copy(other);
    std::swap(str_, copy.str_);
  }
  return *this;
}

ComBSTR& ComBSTR::operator=(ComBSTR&& other) noexcept {
  if (this != &other) {
    SysFreeString(str_);
    str_ = std::exchange(other.str_, nullptr);
  }
  return *this;
}

ComBSTR::~ComBSTR() { SysFreeString(str_); }

std::wstring ComBSTR::str() const { return str_ ? std::wstring(str_, Length()) : std::wstring(); }

BSTR* ComBSTR::put() {
  // The slot is nulled as well as freed, so a callee that writes nothing leaves a null string, not
  // a dangling pointer.
  SysFreeString(std::exchange(str_, nullptr));
  return &str_;
}

// Takes ownership without copying, so nothing else may free the text afterwards.
void ComBSTR::Attach(BSTR text) {
  SysFreeString(str_);
  str_ = text;
}

BSTR ComBSTR::Detach() { return std::exchange(str_, nullptr); }

}  // namespace com
