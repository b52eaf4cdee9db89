/*
 * Converts between UTF-8 and wide text and formats text into fixed buffers or strings. The
 * conversions build a complete std::string or std::wstring first and copy it to the caller's
 * buffer only when it fits. Wide formatting follows the same pattern: the Windows format is
 * translated, the text is produced in a growing buffer, and the public functions then refuse or
 * cut it. Failure results differ between the functions: 0 for conversions and truncation, -1 for
 * bounded formatting.
 */
#include "win32/text.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

namespace win32 {
namespace {

// Decodes one UTF-8 sequence at s; gives its length, or 0 when it is not a
// valid, shortest-form encoding of a scalar value.
int DecodeUtf8(const unsigned char* s, char32_t* out) {
  unsigned char c = s[0];
  if (c < 0x80) { *out = c; return 1; }
  int len;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return 0;
  for (int i = 1; i < len; ++i) {
    // The terminating NUL is not a continuation byte, so a sequence cut off at the end of the text
    // fails here before anything past it is read.
    if ((s[i] & 0xC0) != 0x80) return 0;
    // Each byte adds six bits: E2 82 AC starts at 2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // The smallest value for each length, indexed by len. It refuses overlong forms: C0 80 decodes
  // to 0, below the two-byte minimum 0x80.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

// Encodes cp as UTF-8 into out; gives the byte count, or 0 for a value that
// is no scalar value.
int EncodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) { out[0] = static_cast<char>(cp); return 1; }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  // Surrogates lie inside the three-byte range, so they must be refused before that branch.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  if (cp > 0x10FFFF) return 0;
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// On failure out still holds the part decoded so far; callers must discard it.
bool Utf8ToWide(const char* src, std::wstring* out) {
  out->clear();
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  while (*s) {
    char32_t cp;
    int len = DecodeUtf8(s, &cp);
    if (len == 0) return false;
    out->push_back(static_cast<wchar_t>(cp));
    s += len;
  }
  return true;
}

bool WideToUtf8(const wchar_t* src, std::string* out) {
  out->clear();
  char buf[4];
  for (; *src; ++src) {
    int len = EncodeUtf8(static_cast<char32_t>(*src), buf);
    if (len == 0) return false;
    out->append(buf, static_cast<std::size_t>(len));
  }
  return true;
}

}  // namespace

int AnsiToWide(const char* src, wchar_t* dst, int dst_chars) {
  if (!dst || dst_chars <= 0) return 0;
  // Emptied before any check that can fail, so every later return of 0 leaves a valid empty
  // string.
  dst[0] = L'\0';
  if (!src) return 0;
  std::wstring wide;
  if (!Utf8ToWide(src, &wide) || wide.size() + 1 > static_cast<std::size_t>(dst_chars)) return 0;
  std::wmemcpy(dst, wide.c_str(), wide.size() + 1);
  return static_cast<int>(wide.size() + 1);
}

int WideToAnsi(const wchar_t* src, char* dst, int dst_bytes) {
  if (!dst || dst_bytes <= 0) return 0;
  dst[0] = '\0';
  if (!src) return 0;
  std::string narrow;
  if (!WideToUtf8(src, &narrow) || narrow.size() + 1 > static_cast<std::size_t>(dst_bytes)) return 0;
  std::memcpy(dst, narrow.c_str(), narrow.size() + 1);
  return static_cast<int>(narrow.size() + 1);
}

std::wstring Widen(const std::string& utf8) {
  std::wstring out;
  if (!Utf8ToWide(utf8.c_str(), &out)) {
    // Undecodable bytes are kept one to one so that nothing is lost silently.
    out.clear();
    // One bad byte changes the treatment of the whole string: C3 A9 FF becomes the three
    // characters U+00C3, U+00A9 and U+00FF, although C3 A9 alone would have decoded to one.
    for (unsigned char c : utf8) out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

std::string Narrow(const std::wstring& wide) {
  std::string out;
  if (!WideToUtf8(wide.c_str(), &out)) {
    out.clear();
    // The fallback keeps ASCII only, so an é that could be encoded also becomes '?' when a lone
    // surrogate follows it.
    for (wchar_t c : wide) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

int FormatBounded(char* buf, std::size_t size, const char* format, std::va_list& args) {
  if (!buf || size == 0) return -1;
  int n = std::vsnprintf(buf, size, format, args);
  // vsnprintf reports the length the full text needs, without the terminator. "abcd" therefore
  // fails in 4 bytes and returns 4 in 5 bytes. The list is consumed by the call, so the caller
  // must not read from it again.
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    buf[0] = '\0';
    return -1;
  }
  return n;
}

int FormatBounded(char* buf, std::size_t size, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  int n = FormatBounded(buf, size, format, args);
  va_end(args);
  return n;
}

int FormatTruncated(char* buf, std::size_t size, const char* format, ...) {
  if (!buf || size == 0) return 0;
  std::va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, size, format, args);
  va_end(args);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  // "abcdef" in 4 bytes leaves "abc" and returns 3, not the 6 that vsnprintf reports.
  return static_cast<std::size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

std::string EscapeLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      // The backslash itself must be escaped, or a literal backslash followed by t would read back
      // as a tab.
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string UnescapeLine(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the end is kept. Otherwise the pair is consumed together, so an escaped
    // backslash followed by n does not turn into a newline; an unknown escape just loses its
    // backslash.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char c = text[++i];
    out.push_back(c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c);
  }
  return out;
}

// Copies ordinary text and rewrites each conversion separately: "%-8hs %ws %lu" becomes "%-8s %ls
// %lu". A null format gives an empty one.
std::wstring TranslateWideFormat(const wchar_t* format) {
  std::wstring out;
  if (!format) return out;
  for (const wchar_t* p = format; *p;) {
    if (*p != L'%') { out.push_back(*p++); continue; }
    out.push_back(*p++);
    if (*p == L'%') { out.push_back(*p++); continue; }
    // Flags, width, precision.
    while (*p && std::wcschr(L"-+ #0123456789.*", *p)) out.push_back(*p++);
    // Length modifiers; the Windows 'w' means wide, 'h' on s/c means narrow.
    bool narrow = false, wide = false;
    // Kept apart from the output because text conversions choose their own modifier and drop this
    // one; only the default case below writes it back, as in "%lu" or "%hhd".
    std::wstring length;
    while (*p && std::wcschr(L"hlLqjztw", *p)) {
      if (*p == L'w') wide = true;
      else if (*p == L'h' && (p[1] == L's' || p[1] == L'c' || p[1] == L'S' || p[1] == L'C')) narrow = true;
      else length.push_back(*p);
      ++p;
    }
    wchar_t conv = *p;
    if (!conv) break;
    ++p;
    switch (conv) {
      case L's': out += narrow ? L"s" : L"ls"; break;
      case L'S': out += wide ? L"ls" : L"s"; break;
      case L'c': out += narrow ? L"c" : L"lc"; break;
      case L'C': out += wide ? L"lc" : L"c"; break;
      default: out += length; out.push_back(conv); break;
    }
  }
  return out;
}

namespace {
// Formats a Windows wide format into a string; false when formatting fails.
bool FormatWideToString(const wchar_t* format, std::va_list args, std::wstring* out) {
  std::wstring fmt = TranslateWideFormat(format);
  std::vector<wchar_t> buf(256);
  for (;;) {
    std::va_list copy;
    // Each attempt consumes its list, so a retry with a larger buffer needs a fresh copy of the
    // arguments.
    va_copy(copy, args);
    int n = std::vswprintf(buf.data(), buf.size(), fmt.c_str(), copy);
    va_end(copy);
    if (n >= 0 && static_cast<std::size_t>(n) < buf.size()) {
      out->assign(buf.data(), static_cast<std::size_t>(n));
      return true;
    }
    // glibc gives -1 both for "does not fit" and for a real error; grow
    // until the size makes the first impossible.
    if (buf.size() > (std::size_t{1} << 24)) return false;
    // Sizes run from 2^8 to 2^26 characters in steps of four, so a real formatting error is
    // reported only after ten attempts.
    buf.resize(buf.size() * 4);
  }
}
}  // namespace

bool FormatWideString(std::wstring* out, const wchar_t* format, std::va_list& args) {
  return FormatWideToString(format, args, out);
}

int FormatWideBounded(wchar_t* buf, std::size_t size, const wchar_t* format, std::va_list& args) {
  if (!buf || size == 0) return -1;
  std::wstring text;
  // buf is not written until the text is complete, so an argument may point into buf itself.
  if (!FormatWideToString(format, args, &text) || text.size() + 1 > size) {
    buf[0] = L'\0';
    return -1;
  }
  std::wmemcpy(buf, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

int FormatWideBounded(wchar_t* buf, std::size_t size, const wchar_t* format, ...) {
  std::va_list args;
  va_start(args, format);
  int n = FormatWideBounded(buf, size, format, args);
  va_end(args);
  return n;
}

int FormatWideTruncated(wchar_t* buf, std::size_t size, const wchar_t* format, std::va_list& args) {
  if (!buf || size == 0) return 0;
  std::wstring text;
  if (!FormatWideToString(format, args, &text)) {
    buf[0] = L'\0';
    return 0;
  }
  // One place is reserved for the terminator: ten characters in a buffer of 8 are cut to 7, and 7
  // is returned.
  std::size_t n = text.size() < size ? text.size() : size - 1;
  std::wmemcpy(buf, text.c_str(), n);
  buf[n] = L'\0';
  return static_cast<int>(n);
}

int FormatWideTruncated(wchar_t* buf, std::size_t size, const wchar_t* format, ...) {
  std::va_list args;
  va_start(args, format);
  int n = FormatWideTruncated(buf, size, format, args);
  va_end(args);
  return n;
}

}  // namespace win32
