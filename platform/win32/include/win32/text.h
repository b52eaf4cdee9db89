// Text conversions and bounded formatting with the semantics the agent
// relies on. On Linux the ANSI code page is UTF-8 and wide text is wchar_t.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace win32 {

// The va_list forms take the list by reference so that a literal 0 passed
// as the only argument of the variadic form can never select them.

// Converts the whole NUL-terminated UTF-8 text src, terminator included,
// into dst of dst_chars wide characters. Gives the characters written
// (terminator included), or 0 when src is not valid UTF-8 or the result does
// not fit; on 0 dst holds the empty string (when dst_chars > 0).
int AnsiToWide(const char* src, wchar_t* dst, int dst_chars);

// The reverse: wide text to UTF-8 into dst_bytes bytes. Gives the bytes
// written (terminator included), or 0 on a character that cannot be encoded
// or a result that does not fit; on 0 dst holds the empty string.
int WideToAnsi(const wchar_t* src, char* dst, int dst_bytes);

// Whole-string conversions for code that does not work in fixed buffers.
std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

// printf-style formatting into buf of size chars. Gives the characters
// written without the terminator, or -1 with buf set to "" when the text and
// its terminator do not fit (or size is 0, or the format fails).
int FormatBounded(char* buf, std::size_t size, const char* format, std::va_list& args);
int FormatBounded(char* buf, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Like FormatBounded, but cuts the text to fit instead of failing (the
// result is always terminated when size > 0). Gives the characters written.
int FormatTruncated(char* buf, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Wide formatting with the Windows meaning of the conversions: in a wide
// format "%s" and "%ws" take a wide string, "%S" and "%hs" a narrow one,
// "%c" a wide character. Gives the characters written without the
// terminator, or -1 with buf set to L"" when the text does not fit.
int FormatWideBounded(wchar_t* buf, std::size_t size, const wchar_t* format, std::va_list& args);
int FormatWideBounded(wchar_t* buf, std::size_t size, const wchar_t* format, ...);

// Like FormatWideBounded but cuts the text to fit (always terminated when
// size > 0). Gives the characters written.
int FormatWideTruncated(wchar_t* buf, std::size_t size, const wchar_t* format, std::va_list& args);
int FormatWideTruncated(wchar_t* buf, std::size_t size, const wchar_t* format, ...);

// Wide formatting as above into a string of any length; false (out
// unchanged) when the format fails.
bool FormatWideString(std::wstring* out, const wchar_t* format, std::va_list& args);

// Backslash escapes for one-line text records: '\\', '\t', '\n' and '\r'
// become "\\\\", "\\t", "\\n", "\\r"; UnescapeLine reverses it.
std::string EscapeLine(const std::string& text);
std::string UnescapeLine(const std::string& text);

// Rewrites a Windows wide format into the C library's wide format
// ("%s" -> "%ls", "%S" -> "%s", ...). Exposed for tests.
std::wstring TranslateWideFormat(const wchar_t* format);

}  // namespace win32
