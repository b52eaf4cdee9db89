// The agent's log: levelled, time-stamped lines appended to
// "OrvaRpClient.log" in the Windows directory, one open/write/close per
// message; plus the text helpers every part of the agent uses.
#pragma once

#include <cstddef>

// Levels of log_printf/log_wprintf. Any other non-zero value writes the
// message alone, without time stamp and prefix.
enum LogLevel { LOG_NONE = 0, LOG_INFO = 1, LOG_WARNING = 2, LOG_ERROR = 3, LOG_DEBUG = 4 };

// Appends one message (printf conventions) to the log file.
void log_printf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends one message with a wide format: "%s" and "%ws" take wide strings.
void log_wprintf(int level, const wchar_t* format, ...);

// Append one finished line to the log file; when it cannot be opened (or is
// no regular file) or the line cannot be written, print
// "Failed to open log file!!\n" to standard output and drop the line.
void append_log_line(const char* text);
void append_log_line_w(const wchar_t* text);

// Writes the local time "%d/%d/%d %d:%d:%d.%u" into buffer (cut to fit);
// gives the characters written.
int format_time_stamp(char* buffer, std::size_t size);

// The clock of the time stamps: the local time unless replaced (tests use a
// fixed clock). set_log_clock(nullptr) restores the local time; it gives the
// clock it replaced.
struct LogTime {
  int year, month, day, hour, minute, second;
  unsigned millisecond;
};
using LogClock = LogTime (*)();
LogClock set_log_clock(LogClock clock);

// Writes the trace line "<function>(): Line: <line>\n" to the debugger
// output (formatted into 100 characters at most, passed on as wide text).
void trace_to_debugger(const char* function_name, int line);

// Whole-string conversions between the ANSI code page (UTF-8 here) and wide
// text, terminator included. The destination holds at most
// destination_chars characters (260 when not given, the size of the agent's
// name and path buffers). Give the characters written, or 0 with an empty
// destination when the text cannot be converted or does not fit.
int ansi_to_wide(const char* source, wchar_t* destination, int destination_chars = 260);
int wide_to_ansi(const wchar_t* source, char* destination, int destination_chars = 260);

// Progress lines on standard output, whole whatever their length, flushed at
// once (the agent's output is often a pipe). The wide form takes Windows
// wide formats ("%s" is wide).
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void console_wprintf(const wchar_t* format, ...);

// Prints "<function>():" and the wide line
// "<system text> (GetLastError() returned: <code>)\n" to standard output.
void print_last_error(const char* function_name);

// printf-style formatting into buffer of size characters; gives the
// characters written, or -1 with an empty buffer when the text does not fit.
int format_to_buffer(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
