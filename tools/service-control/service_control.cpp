// service-control: plays the service control manager for the services of
// the database in ORVA_SERVICES_DIR.
//
//   service-control list                   the installed services
//   service-control query <service>        a service's configuration
//   service-control start <service> [arg]  starts the service and runs it
//                                          until it stops
//
// "start" runs the service's start command (split by the Windows rules,
// never through a shell) as a child process that gets its end of a local
// socket as descriptor 3, named in ORVA_SERVICE_CHANNEL. Each status the
// service reports is printed as a line
//   <service>: <STATE> (win32 exit code <n>, service exit code <n>)
// Controls are read from standard input, one per line: "stop", "shutdown",
// "interrogate" or a number; SIGINT and SIGTERM send "stop" (the service
// runs in a process group of its own, so that a terminal's Ctrl-C reaches
// only this tool). A stop or shutdown waits until the service accepts it
// (its start has finished).
// The exit code is 0 when the service reported STOPPED, 1 otherwise.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "scm/scm.h"
#include "win32/last_error.h"
#include "win32/text.h"

extern char** environ;

namespace {

constexpr int kChildChannelFd = 3;

volatile std::sig_atomic_t g_stop_requested = 0;

void OnSignal(int) { g_stop_requested = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: service-control list\n"
               "       service-control query <service>\n"
               "       service-control start <service> [start argument ...]\n");
  return 2;
}

// Opens the service for query; prints the reason and gives false on failure.
bool LoadConfig(const char* name, scm::ServiceConfig* config) {
  scm::SC_HANDLE manager = scm::OpenSCManagerW(nullptr, nullptr, scm::SC_MANAGER_CONNECT);
  if (!manager) {
    std::fprintf(stderr, "service-control: cannot open the service database %s (error %u)\n",
                 scm::DefaultDatabaseFolder().c_str(), win32::GetLastError());
    return false;
  }
  scm::SC_HANDLE service = scm::OpenServiceW(manager, win32::Widen(name).c_str(), scm::SERVICE_QUERY_CONFIG);
  bool ok = service && scm::Current()->QueryServiceConfig(service, config);
  DWORD error = win32::GetLastError();
  if (service) scm::CloseServiceHandle(service);
  scm::CloseServiceHandle(manager);
  if (!ok) std::fprintf(stderr, "service-control: %s: not installed (error %u)\n", name, error);
  return ok;
}

int Query(const char* name) {
  scm::ServiceConfig config;
  if (!LoadConfig(name, &config)) return 1;
  std::printf("name: %s\ndisplay name: %s\ntype: %u\nstart type: %u\nerror control: %u\ncommand: %s\naccount: %s\n",
              win32::Narrow(config.name).c_str(), win32::Narrow(config.display_name).c_str(), config.type,
              config.start_type, config.error_control, win32::Narrow(config.binary_path).c_str(),
              config.account.empty() ? "LocalSystem" : win32::Narrow(config.account).c_str());
  return 0;
}

int List() {
  // The database holds one "<name>.service" record per service.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(scm::DefaultDatabaseFolder(), ec)) {
    if (entry.path().extension() != ".service") continue;
    scm::ServiceConfig config;
    if (LoadConfig(entry.path().stem().c_str(), &config))
      std::printf("%s\t%s\n", win32::Narrow(config.name).c_str(), win32::Narrow(config.binary_path).c_str());
  }
  return 0;
}

DWORD ControlCode(const std::string& word) {
  if (word == "stop") return scm::SERVICE_CONTROL_STOP;
  if (word == "shutdown") return scm::SERVICE_CONTROL_SHUTDOWN;
  if (word == "interrogate") return scm::SERVICE_CONTROL_INTERROGATE;
  char* end = nullptr;
  unsigned long code = std::strtoul(word.c_str(), &end, 10);
  return (!word.empty() && *end == '\0') ? static_cast<DWORD>(code) : 0;
}

bool SendLine(int fd, const std::string& line) {
  std::string data = line + "\n";
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// The child's environment: ours with the channel named.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  std::string prefix = std::string(scm::kChannelVariable) + "=";
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  env.push_back(prefix + std::to_string(kChildChannelFd));
  return env;
}

int Start(const char* name, int argc, char** argv) {
  scm::ServiceConfig config;
  if (!LoadConfig(name, &config)) return 1;
  std::vector<std::wstring> command = scm::SplitCommandLine(config.binary_path);
  if (command.empty() || command[0].empty()) {
    std::fprintf(stderr, "service-control: %s: empty start command\n", name);
    return 1;
  }

  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    std::perror("service-control: socketpair");
    return 1;
  }
  std::vector<std::string> args;
  for (const std::wstring& a : command) args.push_back(win32::Narrow(a));
  std::vector<char*> child_argv;
  for (std::string& a : args) child_argv.push_back(a.data());
  child_argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> child_env;
  for (std::string& e : env) child_env.push_back(e.data());
  child_env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, channel[1], kChildChannelFd);
  // The service leads a process group of its own: a terminal's Ctrl-C
  // reaches this tool's group only, and the service ends through the stop
  // control that the tool sends, never by the signal.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attributes, child_argv.data(), child_env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(channel[1]);
  if (rc != 0) {
    std::fprintf(stderr, "service-control: cannot start %s: %s\n", args[0].c_str(), std::strerror(rc));
    ::close(channel[0]);
    return 1;
  }
  const int fd = channel[0];

  std::vector<std::string> start{"start", win32::Narrow(config.name)};
  for (int i = 0; i < argc; ++i) start.emplace_back(argv[i]);
  SendLine(fd, scm::JoinChannelFields(start));

  std::deque<DWORD> pending;  // controls waiting until the service accepts them
  scm::SERVICE_STATUS last{};
  bool have_status = false, stopped = false, input_open = true;
  std::string from_service, from_input;
  const std::string service_name = win32::Narrow(config.name);

  auto acceptable = [&](DWORD control) {
    if (!have_status || last.dwCurrentState == scm::SERVICE_STOPPED) return false;
    if (control == scm::SERVICE_CONTROL_INTERROGATE) return true;
    if (last.dwCurrentState != scm::SERVICE_RUNNING) return false;
    if (control == scm::SERVICE_CONTROL_STOP) return (last.dwControlsAccepted & scm::SERVICE_ACCEPT_STOP) != 0;
    if (control == scm::SERVICE_CONTROL_SHUTDOWN)
      return (last.dwControlsAccepted & scm::SERVICE_ACCEPT_SHUTDOWN) != 0;
    return true;
  };

  for (bool channel_open = true; channel_open;) {
    if (g_stop_requested) {
      g_stop_requested = 0;
      pending.push_back(scm::SERVICE_CONTROL_STOP);
    }
    while (!pending.empty() && acceptable(pending.front())) {
      SendLine(fd, scm::JoinChannelFields({"control", std::to_string(pending.front())}));
      pending.pop_front();
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {input_open ? 0 : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, 200);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buffer[1024];
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = ::read(0, buffer, sizeof buffer);
      if (got <= 0) {
        input_open = false;
      } else {
        from_input.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t nl; (nl = from_input.find('\n')) != std::string::npos;) {
          std::string word = from_input.substr(0, nl);
          from_input.erase(0, nl + 1);
          while (!word.empty() && (word.back() == '\r' || word.back() == ' ')) word.pop_back();
          if (word.empty()) continue;
          if (DWORD code = ControlCode(word))
            pending.push_back(code);
          else
            std::fprintf(stderr, "service-control: unknown control \"%s\"\n", word.c_str());
        }
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        channel_open = false;
        continue;
      }
      from_service.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t nl; (nl = from_service.find('\n')) != std::string::npos;) {
        std::vector<std::string> fields = scm::SplitChannelFields(from_service.substr(0, nl));
        from_service.erase(0, nl + 1);
        if (fields.size() != 8 || fields[0] != "status") continue;
        DWORD v[7];
        for (int i = 0; i < 7; ++i) v[i] = static_cast<DWORD>(std::strtoul(fields[i + 1].c_str(), nullptr, 10));
        last = scm::SERVICE_STATUS{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
        have_status = true;
        if (last.dwCurrentState == scm::SERVICE_STOPPED) stopped = true;
        std::printf("%s: %s (win32 exit code %u, service exit code %u)\n", service_name.c_str(),
                    scm::StateName(last.dwCurrentState), last.dwWin32ExitCode, last.dwServiceSpecificExitCode);
        std::fflush(stdout);
      }
    }
  }
  ::close(fd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%s: process exited with code %d\n", service_name.c_str(), exit_code);
  std::fflush(stdout);
  return stopped ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "list" && argc == 2) return List();
  if (command == "query" && argc == 3) return Query(argv[2]);
  if (command == "start" && argc >= 3) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return Start(argv[2], argc - 3, argv + 3);
  }
  return Usage();
}
