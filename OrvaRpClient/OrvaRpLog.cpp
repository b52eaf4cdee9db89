#include "OrvaRpLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <mutex>
#include <string>

#include "debugout/debugout.h"
#include "win32/last_error.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

constexpr std::size_t kLineChars = 128000;
constexpr std::size_t kPathChars = 260;
constexpr std::size_t kTraceChars = 100;

// Every logger call runs whole under this lock: the line buffers below are
// shared by all threads, and a message must never mix with another.
std::recursive_mutex g_log_lock;

char g_line[kLineChars];
char g_time_stamp[kLineChars];
wchar_t g_wide_line[kLineChars];
char g_wide_time_stamp[kLineChars];
wchar_t g_wide_time_stamp_w[kLineChars];

LogTime LocalTime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  return LogTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                 local.tm_min,         local.tm_sec,     static_cast<unsigned>(now.tv_nsec / 1000000)};
}

std::atomic<LogClock> g_clock{nullptr};

const char* const kPrefixes[] = {nullptr, "%s:Info:", "%s:Warning:", "%s:Error:", "%s:Debug:"};
const wchar_t* const kWidePrefixes[] = {nullptr, L"%s:Info:", L"%s:Warning:", L"%s:Error:", L"%s:Debug:"};

bool HasPrefix(int level) { return level >= LOG_INFO && level <= LOG_DEBUG; }

// "<Windows directory>/OrvaRpClient.log", built in 260 wide characters.
std::string LogFilePath(const std::string& windows_directory) {
  wchar_t path[kPathChars];
  win32::FormatWideTruncated(path, kPathChars, L"%s/%s", win32::Widen(windows_directory).c_str(),
                             L"OrvaRpClient.log");
  return win32::Narrow(path);
}

// The log file stays open between lines. Before each line its path is looked
// up again: a file deleted, replaced or moved away is left, and the line goes
// to a file of that name, created anew. Only a regular file is taken: the
// open never waits (a FIFO in its place has no reader to wait for) and
// anything else counts as a log that cannot be opened. Guarded by
// g_log_lock.
struct OpenLog {
  std::string windows_directory;
  std::string path;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  // The file ends in a line cut short (a full disk, a size limit): the next
  // line goes after a line end of its own.
  bool ends_mid_line = false;

  bool StillThere() const {
    struct stat now;
    return fd >= 0 && ::stat(path.c_str(), &now) == 0 && now.st_dev == device && now.st_ino == inode;
  }

  void Drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  static int OpenForAppend(const std::string& file) {
    return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  }

  bool Reopen() {
    Drop();
    fd = OpenForAppend(path);
    if (fd < 0 && errno == ENOENT) {
      win32::WindowsDirectory();  // makes the folder when it is missing
      fd = OpenForAppend(path);
    }
    struct stat opened;
    if (fd >= 0 && (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) Drop();
    if (fd < 0) return false;
    if (opened.st_dev != device || opened.st_ino != inode) ends_mid_line = false;  // another file
    device = opened.st_dev;
    inode = opened.st_ino;
    return true;
  }

  // The descriptor to append to, or -1 when the file cannot be opened.
  int Get() {
    std::string directory = win32::SettingOr("WINDIR", win32::DefaultDataDir() + "/windows");
    if (directory != windows_directory) {
      windows_directory = directory;
      path = LogFilePath(directory);
    } else if (StillThere()) {
      return fd;
    }
    return Reopen() ? fd : -1;
  }
};

// Never destroyed: a line logged while static objects go away at exit still
// finds it.
OpenLog& TheOpenLog() {
  static OpenLog* open_log = new OpenLog;
  return *open_log;
}

// Writes what is left of data from *written on; false when a write fails.
bool WriteAll(int fd, const std::string& data, std::size_t* written) {
  while (*written < data.size()) {
    ssize_t n = ::write(fd, data.data() + *written, data.size() - *written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    *written += static_cast<std::size_t>(n);
  }
  return true;
}

void ReportLostLine() {
  std::fputs("Failed to open log file!!\n", stdout);
  std::fflush(stdout);
}

// Stores the text as a text stream on Windows does: every "\n" as CR LF.
// One write per line, so the line is in the file when this returns. A write
// that fails may be the descriptor's alone (the file made read-only or
// immutable under it): the descriptor is dropped and the file opened once
// more for the rest of the line. A line of which only a part went in leaves
// the file mid-line, and the next line starts on a line of its own.
void AppendToLogFile(const std::string& text) {
  std::lock_guard<std::recursive_mutex> guard(g_log_lock);
  OpenLog& open_log = TheOpenLog();
  int fd = open_log.Get();
  if (fd < 0) return ReportLostLine();
  std::string stored;
  stored.reserve(text.size() + 16);
  if (open_log.ends_mid_line) stored = "\r\n";
  for (char c : text) {
    if (c == '\n') stored.push_back('\r');
    stored.push_back(c);
  }
  std::size_t written = 0;
  bool whole = WriteAll(fd, stored, &written);
  if (!whole) {
    fd = open_log.Reopen() ? open_log.fd : -1;
    whole = fd >= 0 && WriteAll(fd, stored, &written);
  }
  if (written > 0) open_log.ends_mid_line = !whole;
  if (!whole) ReportLostLine();
}

}  // namespace

LogClock set_log_clock(LogClock clock) { return g_clock.exchange(clock); }

int format_time_stamp(char* buffer, std::size_t size) {
  LogClock clock = g_clock.load();
  LogTime t = clock ? clock() : LocalTime();
  return win32::FormatTruncated(buffer, size, "%d/%d/%d %d:%d:%d.%u", t.year, t.month, t.day, t.hour, t.minute,
                                t.second, t.millisecond);
}

void log_printf(int level, const char* format, ...) {
  if (level == LOG_NONE) return;
  std::lock_guard<std::recursive_mutex> guard(g_log_lock);
  g_line[0] = '\0';
  format_time_stamp(g_time_stamp, kLineChars);
  std::size_t length = 0;
  if (HasPrefix(level))
    length = static_cast<std::size_t>(win32::FormatTruncated(g_line, kLineChars, kPrefixes[level], g_time_stamp));
  std::va_list args;
  va_start(args, format);
  if (std::vsnprintf(g_line + length, kLineChars - length, format, args) < 0) g_line[length] = '\0';
  va_end(args);
  append_log_line(g_line);
}

void log_wprintf(int level, const wchar_t* format, ...) {
  if (level == LOG_NONE) return;
  std::lock_guard<std::recursive_mutex> guard(g_log_lock);
  g_wide_line[0] = L'\0';
  format_time_stamp(g_wide_time_stamp, kLineChars);
  ansi_to_wide(g_wide_time_stamp, g_wide_time_stamp_w, static_cast<int>(kLineChars));
  std::size_t length = 0;
  if (HasPrefix(level))
    length = static_cast<std::size_t>(
        win32::FormatWideTruncated(g_wide_line, kLineChars, kWidePrefixes[level], g_wide_time_stamp_w));
  std::va_list args;
  va_start(args, format);
  win32::FormatWideTruncated(g_wide_line + length, kLineChars - length, format, args);
  va_end(args);
  append_log_line_w(g_wide_line);
}

void append_log_line(const char* text) { AppendToLogFile(text ? text : ""); }

void append_log_line_w(const wchar_t* text) { AppendToLogFile(win32::Narrow(text ? text : L"")); }

int ansi_to_wide(const char* source, wchar_t* destination, int destination_chars) {
  return win32::AnsiToWide(source, destination, destination_chars);
}

int wide_to_ansi(const wchar_t* source, char* destination, int destination_chars) {
  return win32::WideToAnsi(source, destination, destination_chars);
}

void console_printf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// A line of any length: a cut one would lose its end of line and run into
// the next.
void console_wprintf(const wchar_t* format, ...) {
  std::wstring line;
  std::va_list args;
  va_start(args, format);
  bool formatted = win32::FormatWideString(&line, format, args);
  va_end(args);
  if (!formatted) return;
  std::fputs(win32::Narrow(line).c_str(), stdout);
  std::fflush(stdout);
}

void print_last_error(const char* function_name) {
  DWORD code = win32::GetLastError();
  std::wstring text = win32::SystemMessageText(code);
  console_printf("%s():", function_name ? function_name : "");
  console_wprintf(L"%s (GetLastError() returned: %d)\n", text.c_str(), static_cast<int>(code));
}

int format_to_buffer(char* buffer, std::size_t size, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  int n = win32::FormatBounded(buffer, size, format, args);
  va_end(args);
  return n;
}

void trace_to_debugger(const char* function_name, int line) {
  char narrow[kTraceChars];
  wchar_t wide[kTraceChars + 4];
  win32::FormatTruncated(narrow, kTraceChars, "%s(): Line: %d\n", function_name, line);
  ansi_to_wide(narrow, wide, static_cast<int>(kTraceChars + 4));
  debugout::OutputDebugStringW(wide);
}
