/*
 * Checks command-line splitting, channel-field escaping, the folder-backed service database and
 * the service dispatcher. The database tests each get a fresh temporary folder and read the last
 * error straight after a refused call. The dispatcher test plays the manager over a socket pair:
 * ManagerEnd sends start and control lines, TwoThreadService answers with status lines, and the
 * order of those lines shows how its two threads cooperate. Thread ids and arguments are compared
 * only after the dispatcher thread has been joined.
 */
#include "scm/scm.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/last_error.h"

namespace fs = std::filesystem;
using namespace scm;

namespace {

TEST(SplitCommandLine, FollowsTheWindowsRules) {
  // Each case pairs a raw line with the arguments it must yield. A quoted empty string still
  // counts as an argument, so p "" gives two, while an empty line gives none at all.
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"\"/opt/with blanks/OrvaRpClient\"", {L"/opt/with blanks/OrvaRpClient"}},
      {L"/bin/prog a  b\tc", {L"/bin/prog", L"a", L"b", L"c"}},
      {L"\"C:\\Program Files\\x.exe\" \"one two\" three", {L"C:\\Program Files\\x.exe", L"one two", L"three"}},
      {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},        // 3 backslashes + quote: one backslash, literal quote
      {L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},      // 2 backslashes + quote: one backslash, quoting
      {L"p a\\b\\ \"q\"\"r\"", {L"p", L"a\\b\\", L"q\"r"}},  // plain backslashes; "" inside quotes
      {L"p \"\"", {L"p", L""}},
      {L"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << "for " << fs::path(c.line);
}

TEST(ChannelFields, RoundTripEscapedFields) {
  // Tab separates fields and newline ends a channel line, so both must be escaped inside a field,
  // and so must the backslash that marks an escape. The empty last field checks that a trailing
  // separator is not dropped.
  std::vector<std::string> fields{"start", "Orvanta Rp", "a\tb", "back\\slash", "new\nline", ""};
  EXPECT_EQ(SplitChannelFields(JoinChannelFields(fields)), fields);
}

class ServiceDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/scm-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    manager_ = NewServiceManager(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string folder_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(ServiceDatabase, CreateQueryDeleteAndTheirFailures) {
  SC_HANDLE scm = manager_->OpenSCManager(SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE service = manager_->CreateService(scm, L"OrvantaRp", L"OrvantaRp", SERVICE_ALL_ACCESS,
                                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                              L"\"/opt/a b/OrvaRpClient\"", nullptr);
  ASSERT_NE(service, nullptr);
  // The name differs from the existing one only in case and must still count as a duplicate.
  EXPECT_EQ(manager_->CreateService(scm, L"orvantarp", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"x", nullptr),
            nullptr);
  EXPECT_EQ(win32::GetLastError(), ERROR_SERVICE_EXISTS);
  EXPECT_TRUE(manager_->CloseServiceHandle(service));

  // Lookup ignores case too, yet the configuration read below gives back the name as it was
  // spelled at creation.
  SC_HANDLE query = manager_->OpenService(scm, L"ORVANTARP", SERVICE_QUERY_CONFIG);
  ASSERT_NE(query, nullptr);
  ServiceConfig config;
  ASSERT_TRUE(manager_->QueryServiceConfig(query, &config));
  EXPECT_EQ(config.name, L"OrvantaRp");
  EXPECT_EQ(config.binary_path, L"\"/opt/a b/OrvaRpClient\"");
  EXPECT_EQ(config.type, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config.start_type, SERVICE_DEMAND_START);
  EXPECT_TRUE(config.account.empty());
  // Rights are fixed when the handle is opened: this one carries only SERVICE_QUERY_CONFIG, so
  // deletion is refused and the service survives for the next step.
  EXPECT_FALSE(manager_->DeleteService(query)) << "opened without the right to delete";
  EXPECT_EQ(win32::GetLastError(), ERROR_ACCESS_DENIED);
  manager_->CloseServiceHandle(query);

  SC_HANDLE doomed = manager_->OpenService(scm, L"OrvantaRp", DELETE);
  EXPECT_TRUE(manager_->DeleteService(doomed));
  manager_->CloseServiceHandle(doomed);
  EXPECT_EQ(manager_->OpenService(scm, L"OrvantaRp", SERVICE_QUERY_CONFIG), nullptr);
  EXPECT_EQ(win32::GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // A name with path parts must be rejected as invalid, which is a different error from the one
  // for a well-formed name that is absent.
  EXPECT_EQ(manager_->OpenService(scm, L"../escape", SERVICE_QUERY_CONFIG), nullptr);
  EXPECT_EQ(win32::GetLastError(), ERROR_INVALID_NAME);
  EXPECT_TRUE(manager_->CloseServiceHandle(scm));
  // The first close ended the handle, so a second one has to report failure.
  EXPECT_FALSE(manager_->CloseServiceHandle(scm));
}

TEST(Dispatcher, RefusesWith1063WithoutTheManagersChannel) {
  ::unsetenv(kChannelVariable);
  // The null entry ends the table. The lambda captures nothing, which lets it convert to the plain
  // function pointer the table holds.
  static const SERVICE_TABLE_ENTRYW table[] = {{L"OrvantaRp", [](DWORD, wchar_t**) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(win32::GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  ::setenv(kChannelVariable, "0", 1);  // standard input is no socket here
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(win32::GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  ::unsetenv(kChannelVariable);
  // With no dispatcher connected there is nothing to register with, so the result is a null
  // handle.
  EXPECT_EQ(RegisterServiceCtrlHandlerW(L"OrvantaRp", [](DWORD) {}), nullptr);
}

// A service as the agent's shell is written: its main reports from the
// service thread, its handler from the dispatcher's thread, both on one
// guarded record.
struct TwoThreadService {
  // Guards stop_requested, handle and status. It is not recursive, so Report must be called
  // without holding it.
  static inline std::mutex lock;
  static inline std::condition_variable stopped;
  static inline bool stop_requested = false;
  static inline SERVICE_STATUS_HANDLE handle = nullptr;
  static inline SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  static inline std::thread::id handler_thread;
  static inline std::vector<std::wstring> arguments;

  // Zero stands for "no change": the record is sent again as it is. Sending under the lock keeps
  // the reports of the two threads whole and in the order of their state changes.
  static void Report(DWORD state) {
    std::lock_guard<std::mutex> guard(lock);
    if (state) status.dwCurrentState = state;
    SetServiceStatus(handle, &status);
  }
  static void Main(DWORD argc, wchar_t** argv) {
    for (DWORD i = 0; i < argc; ++i) arguments.push_back(argv[i]);
    {
      // Held across registration so that a control arriving at once waits in Report until handle
      // has been stored. The block ends before the first Report, which takes the same lock.
      std::lock_guard<std::mutex> guard(lock);
      handle = RegisterServiceCtrlHandlerW(L"Demo", Handler);
      if (!handle) return;
    }
    Report(SERVICE_START_PENDING);
    Report(SERVICE_RUNNING);
    {
      std::unique_lock<std::mutex> guard(lock);
      // The predicate covers a stop requested before this wait begins, as well as spurious
      // wake-ups.
      stopped.wait(guard, [] { return stop_requested; });
    }
    Report(SERVICE_STOPPED);
  }
  static void Handler(DWORD control) {
    handler_thread = std::this_thread::get_id();
    if (control == SERVICE_CONTROL_STOP) {
      // Reported before stop_requested is set. In the other order Main could wake and send
      // SERVICE_STOPPED first, and the pending state would then follow the final one.
      Report(SERVICE_STOP_PENDING);
      std::lock_guard<std::mutex> guard(lock);
      stop_requested = true;
      stopped.notify_all();
      return;
    }
    // Other controls, such as interrogate, get the current status back unchanged.
    Report(0);
  }
};

// The manager's end of the channel: lines with a bound on each wait.
class ManagerEnd {
 public:
  explicit ManagerEnd(int fd) : fd_(fd) {}
  // The newline ends the message for the reader; the added 1 in the length counts it.
  void Send(const std::string& line) { ASSERT_GT(::send(fd_, (line + "\n").data(), line.size() + 1, 0), 0); }
  // The state field of the next status line; "" on time-out or end.
  std::string NextState() {
    // Buffered lines are used up before the socket is read again, because one recv may bring
    // several status lines or only part of one. For example, START_PENDING and RUNNING may arrive
    // together: the first call returns one and leaves the other in pending_.
    for (;;) {
      std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::vector<std::string> fields = SplitChannelFields(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        // A status line has eight fields, with the tag first and the state number third.
        return fields.size() == 8 && fields[0] == "status" ? StateName(std::stoul(fields[2])) : "bad line";
      }
      pollfd readable{fd_, POLLIN, 0};
      // The ten seconds bound each poll, not the whole call. A silent peer gives "", which makes
      // the caller's comparison fail instead of hanging the test.
      if (::poll(&readable, 1, 10000) != 1) return "";
      char buffer[256];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return "";
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

TEST(Dispatcher, RunsTheServiceOnItsThreadAndDeliversControlsOnTheCallingOne) {
  int fds[2];
  // The dispatcher finds fds[0] through the environment variable; the test keeps fds[1] as the
  // manager's end.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::setenv(kChannelVariable, std::to_string(fds[0]).c_str(), 1);
  static const SERVICE_TABLE_ENTRYW table[] = {{L"Demo", TwoThreadService::Main}, {nullptr, nullptr}};
  // Starts at -1, which is neither TRUE nor FALSE, so a call that never returned cannot pass for a
  // result.
  std::atomic<int> dispatched{-1};
  std::thread::id dispatcher_thread;
  std::thread dispatcher([&] {
    dispatcher_thread = std::this_thread::get_id();
    dispatched = StartServiceCtrlDispatcherW(table);
  });
  ManagerEnd manager(fds[1]);
  // The socket buffers this line, so it does not matter whether the dispatcher is already reading.
  // The fields after "start" become the argv of Main, with the service name first.
  manager.Send(JoinChannelFields({"start", "Demo", "-x", "two words"}));
  EXPECT_EQ(manager.NextState(), "START_PENDING");
  EXPECT_EQ(manager.NextState(), "RUNNING");
  manager.Send("control\t4");  // interrogate: the status as it stands
  EXPECT_EQ(manager.NextState(), "RUNNING");
  manager.Send("control\t1");
  EXPECT_EQ(manager.NextState(), "STOP_PENDING");
  EXPECT_EQ(manager.NextState(), "STOPPED");
  // Joining makes the plain variables written by the other thread readable here.
  dispatcher.join();
  EXPECT_EQ(dispatched, TRUE);
  EXPECT_EQ(TwoThreadService::handler_thread, dispatcher_thread);
  EXPECT_EQ(TwoThreadService::arguments, (std::vector<std::wstring>{L"Demo", L"-x", L"two words"}));
  EXPECT_EQ(std::getenv(kChannelVariable), nullptr) << "the channel stays named for child processes";
  ::close(fds[1]);
}

}  // namespace
