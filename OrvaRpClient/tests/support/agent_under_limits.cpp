/*
 * Starts a program by fork and execve under a lowered soft file-size limit, follows it by polling
 * waitpid, and kills and reaps it if it still runs when its object goes. Start picks a port,
 * constructs the object and polls until the port accepts or the process has ended. The reaped
 * status stays in the object, so later Ended calls give it again. RunWithFileSizeLimit limits the
 * calling process itself instead.
 */
#include "agent_under_limits.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sample_install.h"

namespace orva_test {

std::unique_ptr<AgentUnderFileSizeLimit> AgentUnderFileSizeLimit::Start(const std::string& program,
                                                                        const std::vector<std::string>& env,
                                                                        rlim_t file_size_limit) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = FreeTcpPort();
    auto agent = std::make_unique<AgentUnderFileSizeLimit>(
        std::vector<std::string>{program, "-http_port", std::to_string(port)}, env, file_size_limit);
    if (!agent->started()) return nullptr;
    if (!WaitFor([&] { return Accepts(port) || agent->Ended(); })) return nullptr;
    // Checked even after a successful connection, since another process holding the port may have
    // answered it.
    if (auto status = agent->Ended()) {
      if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 4) return nullptr;
      continue;  // the port was taken in between
    }
    agent->port_ = port;
    return agent;
  }
  return nullptr;
}

AgentUnderFileSizeLimit::AgentUnderFileSizeLimit(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env, rlim_t file_size_limit) {
  int input[2];
  // Close-on-exec shuts both pipe ends at execve; the copy that dup2 puts on descriptor 0 stays
  // open.
  if (::pipe2(input, O_CLOEXEC) != 0) return;
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = file_size_limit;
  // Built before the fork, so that the child allocates nothing before execve; the pointers borrow
  // the strings of argv and env.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(input[0], 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(input[0]);
  input_ = input[1];
}

AgentUnderFileSizeLimit::~AgentUnderFileSizeLimit() {
  if (input_ >= 0) ::close(input_);
  // Once reaped, the process id may belong to another process, so it is no longer signalled.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void AgentUnderFileSizeLimit::PressKey() { (void)!::write(input_, "q", 1); }

std::optional<int> AgentUnderFileSizeLimit::Ended(std::chrono::milliseconds wait) {
  auto reaped = [&] {
    // waitpid gives the status of an ended child once only, so ended_ keeps it from being asked
    // again.
    if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  };
  if (!reaped() && wait.count() > 0) WaitFor(reaped, wait);
  return ended_ ? std::optional<int>(status_) : std::nullopt;
}

void RunWithFileSizeLimit(rlim_t limit, const std::function<int()>& step) {
  ::signal(SIGXFSZ, SIG_IGN);
  // With the signal ignored, a write past the limit fails with EFBIG, which step can observe,
  // instead of ending the process.
  rlimit size_limit{limit, limit};
  ::setrlimit(RLIMIT_FSIZE, &size_limit);
  ::_exit(step());
}

// A completed handshake is enough, and the kernel can finish one for a listening socket before the
// program calls accept.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace orva_test
