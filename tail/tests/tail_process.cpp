/*
 * Starts the program under test with fork and execve, with pipes on its output streams, and
 * collects what it prints until it ends or a deadline passes. The public waits and feed_stdin all
 * loop over pump, which does one poll round and appends to out_ or err_. An end that has closed is
 * marked by -1 in its descriptor, and a process that has been collected by -1 in pid_; the loops
 * and the cleanup rely on both marks. The rest builds the environment for the child and handles
 * temporary folders and files.
 */
#include "tail_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tailtest {
namespace {

// Close-on-exec keeps the original pipe ends out of the started program. An inherited write end
// would hold the pipe open and delay its end of file.
void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + strerror(errno));
}

// Copies the current environment without the names in `changes`, then adds those that have a
// value. A name therefore occurs once when replaced, and not at all when its value is nullopt.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (!changes.contains(text.substr(0, text.find('=')))) result.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// The pointers refer into `texts`, which must outlive them and stay unchanged. The null at the end
// is what execve needs to find the end of the list.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Under a sanitizer the cap is its allocator's, which then fails a larger
// request as malloc does instead of ending the program.
void add_sanitizer_cap(std::map<std::string, std::optional<std::string>>& env, size_t mib) {
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* current = getenv(name);
    std::string options = current != nullptr && *current != '\0' ? std::string(current) + ":" : "";
    env[name] = options + "max_allocation_size_mb=" + std::to_string(mib) + ":allocator_may_return_null=1";
  }
}

}  // namespace

TailProcess::TailProcess(const Launch& launch) {
  std::vector<std::string> argv_texts{"tail"};
  argv_texts.insert(argv_texts.end(), launch.args.begin(), launch.args.end());
  std::map<std::string, std::optional<std::string>> env = launch.env;
  if (launch.memory_limit_mib != 0 && kSanitized) add_sanitizer_cap(env, launch.memory_limit_mib);
  std::vector<std::string> env_texts = environment_with(env);
  // MiB to bytes: 64 becomes 67108864, and 0 stays 0, meaning no limit.
  const rlim_t address_space = static_cast<rlim_t>(launch.memory_limit_mib) << 20;
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);
  std::string cwd = launch.cwd.string();

  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  make_pipe(out_pipe);
  make_pipe(err_pipe);
  if (launch.stdin_pipe) make_pipe(in_pipe);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = launch.stdin_pipe ? in_pipe[0] : open("/dev/null", O_RDONLY);
    // The copies made by dup2 don't carry close-on-exec, so descriptors 0 to 2 stay open across
    // execve.
    dup2(in, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // A failed setup step shows up as exit code 126 (folder), 125 (limit) or 127 (execve). _exit
    // skips the exit handlers and stream buffers inherited from the test process.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (address_space != 0 && !kSanitized) {
      const rlimit limit{address_space, address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
    }
    execve(TAIL_PROGRAM, argv.data(), envp.data());
    _exit(127);
  }
  // The parent must give up its write ends, or reading would never reach end of file after the
  // program ends.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (launch.stdin_pipe) {
    close(in_pipe[0]);
    in_fd_ = in_pipe[1];
  }
}

TailProcess::~TailProcess() {
  kill_now();
  for (int fd : {out_fd_, err_fd_, in_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void TailProcess::pump(int timeout_ms, int stdin_fd, const char* data, size_t* left) {
  pollfd fds[3];
  int count = 0;
  for (int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
  }
  if (stdin_fd >= 0) fds[count++] = {stdin_fd, POLLOUT, 0};
  if (count == 0) return;
  if (poll(fds, static_cast<nfds_t>(count), timeout_ms) <= 0) return;
  for (int i = 0; i < count; ++i) {
    // A hang-up or error also sets revents, so the read below gets to see the end of the stream.
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == stdin_fd) {
      ssize_t wrote = write(stdin_fd, data, *left > 65536 ? 65536 : *left);
      if (wrote > 0) *left -= static_cast<size_t>(wrote);
      // After a real error, such as a closed reader, the remaining input is dropped, which ends
      // the loop in feed_stdin.
      if (wrote < 0 && errno != EINTR) *left = 0;
      continue;
    }
    char buffer[65536];
    ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
    bool is_out = fds[i].fd == out_fd_;
    if (got > 0) {
      (is_out ? out_ : err_).append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
}

void TailProcess::feed_stdin(const std::string& data) {
  // Without this, writing to a program that has already ended would kill the test process. The
  // setting stays in force for the whole process.
  signal(SIGPIPE, SIG_IGN);
  size_t left = data.size();
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    pump(100, in_fd_, data.data() + (data.size() - left), &left);
  }
  close(in_fd_);
  in_fd_ = -1;
}

bool TailProcess::wait_for_stdout(const std::string& expected) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // The size comparison saves a search while too little has arrived.
  while (out_.size() < expected.size() || out_.find(expected) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline || (out_fd_ < 0 && err_fd_ < 0)) return false;
    pump(100);
  }
  return true;
}

bool TailProcess::reap(bool block) {
  if (pid_ < 0) return true;
  int status = 0;
  pid_t done = waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (done != pid_) return false;
  // A program ended by a signal has no exit code and gives -1.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Forgetting the id keeps a later kill_now from signalling an unrelated process that got the
  // same number.
  pid_ = -1;
  return true;
}

bool TailProcess::wait_for_exit() {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // Output is drained before waiting, since a program blocked on a full pipe could not end. Both
  // loops share one deadline.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_now();
      return false;
    }
    pump(100);
  }
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_now();
      return false;
    }
    usleep(10000);
  }
  return true;
}

void TailProcess::kill_now() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  reap(true);
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tail-test-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
  // string.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failures without throwing, as a destructor must not throw.
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // The temporary stream closes at the end of the statement, so the text has been handed to the
  // file before returning. Truncating keeps the same file, which a process that has it open goes
  // on seeing.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void append_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ostringstream content;
  content << std::ifstream(path, std::ios::binary).rdbuf();
  return content.str();
}

}  // namespace tailtest
