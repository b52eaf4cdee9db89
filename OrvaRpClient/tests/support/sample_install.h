// Test support shared by the agent's tests: a sample gateway install in a
// fresh temporary folder, waiting with a deadline, free ports and child
// processes.
//
//   orva_test::SampleInstall place;          // makes the place and sets
//                                             // WINDIR, ORVA_REGISTRY_DIR,
//                                             // ORVA_SERVICES_DIR here
//   place.config_dir();  place.log_file();   // paths
//   orva_test::WaitFor([&] { return place.ReadLog().find("...") != npos; });
//   orva_test::ChildProcess agent({ORVA_AGENT_EXE, "-http_port", port},
//                                 place.ChildEnvironment());
//
// The destructor removes the folder and restores the three settings.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


namespace orva_test {

// The source tree these tests belong to.
std::string SourceDir();

// Makes a new, empty, uniquely named folder under $TMPDIR (or /tmp).
std::string MakeTempDir(const std::string& prefix = "orva-test");

// Polls condition every 10 ms until it holds (true) or the deadline passes
// (false).
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds deadline = std::chrono::seconds(20));

// A TCP port on loopback that was free a moment ago (bind port 0, read it,
// close). Callers retry when the port was taken in between.
int FreeTcpPort();

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the content of a file; false when it cannot be written.
bool WriteFile(const std::string& path, const std::string& content);

// A provisioning file of about 74 kB whose one aor refers 8000 times to an
// internal entity of 50 kB: expanded, 400 MB of text.
std::string EntityExpansionPdl();

class SampleInstall {
 public:
  // Copies the sample install of source_dir/examples/gateway to
  // <root>/gateway, writes the hive <root>/registry with "Install_Dir" =
  // <root>/gateway (through the registry stand-in), creates <root>/windows
  // and <root>/services. With set_environment the three settings point at
  // them in this process until the object goes. root_name_suffix is added to
  // the folder's name (e.g. " with blanks"). An empty source_dir means this
  // source tree.
  explicit SampleInstall(bool set_environment = true, const std::string& root_name_suffix = "",
                         const std::string& source_dir = "");
  ~SampleInstall();
  SampleInstall(const SampleInstall&) = delete;
  SampleInstall& operator=(const SampleInstall&) = delete;

  const std::string& root() const { return root_; }
  std::string install_dir() const { return root_ + "/gateway"; }
  std::string config_dir() const { return install_dir() + "/config"; }
  std::string bin_dir() const { return install_dir() + "/bin"; }
  std::string gateway_program() const { return bin_dir() + "/kestralon-gateway.exe"; }
  // The lines the stand-in gateway program appends, one per run.
  std::string gateway_runs_file() const { return install_dir() + "/gateway-runs.log"; }
  std::string windows_dir() const { return root_ + "/windows"; }
  std::string registry_dir() const { return root_ + "/registry"; }
  std::string services_dir() const { return root_ + "/services"; }
  std::string log_file() const { return windows_dir() + "/OrvaRpClient.log"; }

  // The agent's log as it stands (CR LF line ends included); empty if none.
  std::string ReadLog() const;
  // True once text appears in the log within the deadline.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

  // "WINDIR=...", "ORVA_REGISTRY_DIR=...", "ORVA_SERVICES_DIR=...".
  std::vector<std::string> Environment() const;
  // This process's environment with the three settings replaced by
  // Environment(): what a child process of a test should get.
  std::vector<std::string> ChildEnvironment() const;

 private:
  std::string root_;
  bool set_environment_;
  std::vector<std::pair<std::string, std::string>> saved_;  // name, old value ("\x01" when unset)
};

// The environment of this process, with every "NAME=value" of overrides
// replacing (or adding) its variable.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides);

// A program run as a child process (never through a shell), with its
// standard input on a pipe and standard output and error captured.
class ChildProcess {
 public:
  // Starts argv[0] (a path) with argv and env ("NAME=value"; empty: this
  // process's environment). The child's output is read in the background.
  // With own_process_group the child leads a process group of its own, as a
  // shell's foreground job does, so that SignalGroup reaches it and its
  // children but not this process.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               bool own_process_group = false);
  // Kills the child (SIGKILL) when it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes text to the child's standard input; false when the pipe is gone.
  bool Write(const std::string& text);
  // Closes the child's standard input (end of input).
  void CloseInput();

  // Output so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // True once text appears in standard output within the deadline.
  bool WaitForStdout(const std::string& text,
                     std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

  // Waits for the child to end; its exit code (128 + signal when killed), or
  // -1 when it still runs at the deadline.
  int Wait(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Sends a signal to the child.
  void Signal(int signal_number);
  // Sends a signal to the child's whole process group, as a terminal's
  // Ctrl-C does (only for a child started with own_process_group).
  void SignalGroup(int signal_number);
  // After Wait: waits (up to the deadline) until both outputs reached their
  // end, so that Stdout() and Stderr() are complete; false at the deadline
  // (a grandchild still holds them open).
  bool WaitForOutputEnd(std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  void ReadOutput();

  pid_t pid_ = -1;
  bool own_process_group_ = false;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int exit_code_ = -1;
  std::string out_;
  std::string err_;
  mutable std::mutex lock_;
  std::atomic<bool> output_ended_{false};
  std::atomic<bool> stop_reading_{false};
  std::thread reader_;
};

// Runs a program to its end: exit code (-1 on time-out, the child is then
// killed) and its output.
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              const std::string& input = "",
              std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace orva_test
