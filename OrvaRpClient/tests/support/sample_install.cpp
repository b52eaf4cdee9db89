/*
 * Builds a throwaway gateway installation in a temporary folder and runs programs against it.
 * SampleInstall copies the example tree, writes a file registry that points to it and, when asked,
 * swaps environment variables of the test process until it is destroyed. Run takes a ChildProcess
 * from spawn to exit: a reader thread collects both outputs while the calling thread writes input
 * and polls for the end, with lock_ guarding the collected text. WaitFor is the polling loop
 * beneath the waits for log text, output and exit.
 */
#include "sample_install.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "registry/registry.h"
#include "win32/text.h"

extern char** environ;

namespace fs = std::filesystem;

namespace orva_test {

std::string SourceDir() {
  // This file lies in <source>/OrvaRpClient/tests/support.
  return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path().string();
}

std::string MakeTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so pattern then
  // holds the real name.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + pattern);
  return pattern;
}

// The condition is tested before the clock, so it runs at least once even with a zero deadline.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice. The socket is closed
// before the return, so the port is not reserved and a caller must expect to find it taken. Gives
// -1 on failure.
int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Flushed here so that a failed write shows in the stream state that is returned.
  out.flush();
  return static_cast<bool>(out);
}

// The document itself has about 74,000 characters (8000 references of 3, plus an entity of
// 50,000), but expanding it gives 8000 * 50,000 = 400,000,000.
std::string EntityExpansionPdl() {
  std::string references;
  for (int i = 0; i < 8000; ++i) references += "&e;";
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE pdl [<!ENTITY e \"" + std::string(50 * 1000, 'x') +
         "\">]>\n<pdl><userAgents><line><aor>" + references + "</aor></line></userAgents></pdl>\n";
}

namespace {
const char* const kSettings[] = {"WINDIR", "ORVA_REGISTRY_DIR", "ORVA_SERVICES_DIR"};
// Marks a variable that was not set, so that the destructor removes it rather than setting it to
// an empty text.
const char kUnset[] = "\x01";

void WriteInstallDir(const std::string& hive, const std::string& install_dir) {
  auto reg = registry::NewFileRegistry(hive);
  registry::HKEY key = nullptr;
  if (reg->CreateKey(registry::HKEY_LOCAL_MACHINE, L"SOFTWARE\\kestralon\\Kestralon Edge Gateway",
                     registry::KEY_ALL_ACCESS, &key, nullptr) != 0)
    throw std::runtime_error("cannot create the gateway's registry key in " + hive);
  std::wstring value = win32::Widen(install_dir);  // the path as UTF-8, like every text of the hive
  // The size is in bytes and counts the terminating null: 9 characters give 10 * sizeof(wchar_t),
  // which is 40 where wchar_t has four bytes.
  LONG result = reg->SetValue(key, L"Install_Dir", registry::REG_SZ,
                              reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  reg->CloseKey(key);
  if (result != 0) throw std::runtime_error("cannot write Install_Dir in " + hive);
}
}  // namespace

SampleInstall::SampleInstall(bool set_environment, const std::string& root_name_suffix,
                             const std::string& source_dir)
    : root_(MakeTempDir("orva-install")), set_environment_(set_environment) {
  // mkdtemp needs its X characters at the end of the name, so the suffix is added by renaming.
  if (!root_name_suffix.empty()) {
    std::string renamed = root_ + root_name_suffix;
    fs::rename(root_, renamed);
    root_ = renamed;
  }
  fs::copy(fs::path(source_dir.empty() ? SourceDir() : source_dir) / "examples" / "gateway", install_dir(),
           fs::copy_options::recursive);
  fs::create_directories(windows_dir());
  fs::create_directories(services_dir());
  WriteInstallDir(registry_dir(), install_dir());
  if (set_environment_) {
    for (const std::string& setting : Environment()) {
      std::string name = setting.substr(0, setting.find('='));
      const char* old = std::getenv(name.c_str());
      // The old value is copied before setenv, which may invalidate the pointer from getenv.
      saved_.emplace_back(name, old ? std::string(old) : std::string(kUnset));
      ::setenv(name.c_str(), setting.substr(name.size() + 1).c_str(), 1);
    }
  }
}

SampleInstall::~SampleInstall() {
  for (const auto& [name, value] : saved_) {
    if (value == kUnset)
      ::unsetenv(name.c_str());
    else
      ::setenv(name.c_str(), value.c_str(), 1);
  }
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string SampleInstall::ReadLog() const { return ReadFile(log_file()); }

// Reads the whole log again at each poll, so text written before the call counts too.
bool SampleInstall::WaitForLog(const std::string& text, std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return ReadLog().find(text) != std::string::npos; }, deadline);
}

std::vector<std::string> SampleInstall::Environment() const {
  return {std::string(kSettings[0]) + "=" + windows_dir(), std::string(kSettings[1]) + "=" + registry_dir(),
          std::string(kSettings[2]) + "=" + services_dir()};
}

std::vector<std::string> SampleInstall::ChildEnvironment() const { return EnvironmentWith(Environment()); }

// Inherited entries with an overridden name are dropped before the overrides are appended:
// WINDIR=/a with the override WINDIR=/b leaves only WINDIR=/b.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string item(*entry);
    std::string name = item.substr(0, item.find('='));
    bool replaced = false;
    for (const std::string& o : overrides)
      if (o.substr(0, o.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(item);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           bool own_process_group)
    : own_process_group_(own_process_group) {
  // Writing to a child that has ended must fail, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Without close-on-exec the child would inherit the write end of its own input and never see
  // that input end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    for (int fd : in_pipe) ::close(fd);
    return;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : in_pipe) ::close(fd);
    for (int fd : out_pipe) ::close(fd);
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_process_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own pid, which SignalGroup
    // relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path. An empty env stands for the
  // test's own environment, not for none.
  int rc = ::posix_spawn(&pid, argv.at(0).c_str(), &actions, &attributes, args.data(),
                         env.empty() ? environ : envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  stderr_fd_ = err_pipe[0];
  if (rc != 0) return;
  pid_ = pid;
  // Started last, because the thread reads the descriptors without a lock.
  reader_ = std::thread([this] { ReadOutput(); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && exit_code_ < 0) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(20));
  }
  CloseInput();
  // The reader is stopped and joined before its descriptors are closed, so it cannot poll a number
  // that has been reused. The flag is needed when another process still holds the outputs open.
  stop_reading_ = true;
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

void ChildProcess::ReadOutput() {
  // Reads both outputs until both reach their end (the child and every
  // process that inherited them are gone) or the object goes.
  bool out_open = stdout_fd_ >= 0, err_open = stderr_fd_ >= 0;
  while ((out_open || err_open) && !stop_reading_) {
    // poll skips a negative descriptor, so an ended output keeps its slot and index 0 stays
    // standard output.
    pollfd fds[2] = {{out_open ? stdout_fd_ : -1, POLLIN, 0}, {err_open ? stderr_fd_ : -1, POLLIN, 0}};
    // The timeout of 100 ms bounds how long a set stop_reading_ goes unnoticed.
    int n = ::poll(fds, 2, 100);
    if (n <= 0) continue;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive while text is still in the pipe, so an output ends only when read
      // gives 0 or a lasting error.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        std::lock_guard<std::mutex> guard(lock_);
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  output_ended_ = !out_open && !err_open;
}

bool ChildProcess::WaitForOutputEnd(std::chrono::milliseconds deadline) {
  return WaitFor([&] { return output_ended_.load(); }, deadline);
}

// A pipe may take only part of the text: if 4 of 10 bytes go through, the next round writes the
// other 6. False means that input is closed or a write failed, perhaps after some bytes were sent.
bool ChildProcess::Write(const std::string& text) {
  if (stdin_fd_ < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // Makes a second call harmless and later writes fail.
  stdin_fd_ = -1;
}

std::string ChildProcess::Stdout() const {
  std::lock_guard<std::mutex> guard(lock_);
  return out_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard<std::mutex> guard(lock_);
  return err_;
}

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds deadline) const {
  // Searches everything collected so far, so text split over two reads is still found.
  return WaitFor([&] { return Stdout().find(text) != std::string::npos; }, deadline);
}

int ChildProcess::Wait(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return -1;
  if (exit_code_ >= 0) return exit_code_;
  WaitFor(
      [&] {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // A child ended by a signal gives 128 plus its number, so SIGKILL (9) gives 137. The code
        // is kept, as the child can be reaped only once; it stays negative while the child runs.
        if (r == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_ >= 0;
      },
      deadline);
  return exit_code_;
}

void ChildProcess::Signal(int signal_number) {
  if (pid_ > 0 && exit_code_ < 0) ::kill(pid_, signal_number);
}

void ChildProcess::SignalGroup(int signal_number) {
  // A negative id addresses the whole group, which bears the child's pid only if the child was
  // started with its own group.
  if (pid_ > 0 && own_process_group_ && exit_code_ < 0) ::kill(-pid_, signal_number);
}

RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& input, std::chrono::milliseconds deadline) {
  RunResult result;
  {
    ChildProcess child(argv, env);
    if (!child.started()) return result;
    // The reader thread drains the outputs meanwhile, so a child that prints a lot while reading
    // its input does not block this write for good.
    child.Write(input);
    child.CloseInput();
    result.exit_code = child.Wait(deadline);
    // After a missed deadline the child is killed and reaped, but result.exit_code stays negative,
    // which tells a timeout from a child that died by itself.
    if (result.exit_code < 0) {
      child.Signal(SIGKILL);
      child.Wait();
    }
    // The exit can be seen before the reader has taken the last text from the pipes.
    child.WaitForOutputEnd();
    result.out = child.Stdout();
    result.err = child.Stderr();
  }
  return result;
}

}  // namespace orva_test
