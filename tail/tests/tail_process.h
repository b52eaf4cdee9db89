// Runs the tail program as a real process with captured standard output and
// error, and gives tests unique temporary folders.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tailtest {

inline constexpr std::chrono::seconds kDeadline{15};

struct Launch {
  std::vector<std::string> args;  // after the program name, which is "tail"
  std::filesystem::path cwd;      // empty: the test's own
  // Environment changes: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  bool stdin_pipe = false;  // otherwise /dev/null
  // Caps the memory the program may allocate, in MiB (0: no cap): its
  // address space, or under a sanitizer, whose shadow memory needs more, the
  // sanitizer allocator's largest block.
  size_t memory_limit_mib = 0;
};

class TailProcess {
 public:
  explicit TailProcess(const Launch& launch);
  ~TailProcess();
  TailProcess(const TailProcess&) = delete;
  TailProcess& operator=(const TailProcess&) = delete;

  // Writes everything to the program's standard input and closes it, reading
  // its output meanwhile.
  void feed_stdin(const std::string& data);
  // Reads output until standard output holds `expected` in full (true) or the
  // deadline passes or the program ends first (false).
  bool wait_for_stdout(const std::string& expected);
  // Waits for the program to end; false at the deadline (it is killed then).
  bool wait_for_exit();
  void kill_now();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  int exit_code() const { return exit_code_; }

 private:
  // One round of reading whatever is there, waiting up to `timeout_ms`.
  void pump(int timeout_ms, int stdin_fd = -1, const char* data = nullptr, size_t* left = nullptr);
  bool reap(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  std::string out_;
  std::string err_;
  int exit_code_ = -1;
};

// A fresh folder under $TMPDIR (or /tmp), removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
void append_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// The usage line as the program prints it when started as "tail".
inline const std::string kUsage = "Usage: tail [-reset] [-f] [-n lines] [filename ...]\n";

}  // namespace tailtest
