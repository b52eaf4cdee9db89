// Processes under a file-size limit. The agent program as its own process,
// as a shell would start it: the limit set in the child just before the program
// starts, the file-size signal at its default. Standard input stays open
// (the console agent ends at a key); its output goes nowhere.
//
//   auto agent = orva_test::AgentUnderFileSizeLimit::Start(ORVA_AGENT_EXE, env, 1 << 20);
//   httptest::Client client(agent->port());
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orva_test {

class AgentUnderFileSizeLimit {
 public:
  // Starts the agent with -http_port on free ports until one is taken (the
  // agent ends with 4 when a port was taken in between) and it accepts
  // connections; null when none could be had.
  static std::unique_ptr<AgentUnderFileSizeLimit> Start(const std::string& program,
                                                        const std::vector<std::string>& env, rlim_t file_size_limit);

  AgentUnderFileSizeLimit(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          rlim_t file_size_limit);
  // Kills the agent when it still runs, and reaps it.
  ~AgentUnderFileSizeLimit();
  AgentUnderFileSizeLimit(const AgentUnderFileSizeLimit&) = delete;
  AgentUnderFileSizeLimit& operator=(const AgentUnderFileSizeLimit&) = delete;

  bool started() const { return pid_ > 0; }
  int port() const { return port_; }
  void PressKey();
  // The wait status once the program has ended within the wait, else
  // nothing.
  std::optional<int> Ended(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int status_ = 0;
  bool ended_ = false;
  int port_ = 0;
};

// Runs step in this process with files limited to limit bytes and the
// file-size signal ignored, then ends the process with its result: for a
// death test's child.
[[noreturn]] void RunWithFileSizeLimit(rlim_t limit, const std::function<int()>& step);

// True when a TCP connection to the port on loopback is accepted.
bool Accepts(int port);

}  // namespace orva_test
