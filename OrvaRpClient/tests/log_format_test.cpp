// The agent's log: line format, levels, CR LF storage, the unopenable log,
// concurrent callers and the text helpers.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "OrvaRpLog.h"
#include "sample_install.h"
#include "win32/last_error.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

LogTime FixedClock() { return LogTime{2008, 10, 1, 9, 5, 3, 7}; }

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = set_log_clock(FixedClock); }
  void TearDown() override { set_log_clock(previous_); }
  orva_test::SampleInstall place_;
  LogClock previous_ = nullptr;
};

TEST_F(LogTest, LinesCarryTimeStampAndLevelPrefixAndEndInCrLf) {
  log_printf(3, "%s(): failed to create ddl file!\n", "OrvaRpRun");
  EXPECT_EQ(place_.ReadLog(), "2008/10/1 9:5:3.7:Error:OrvaRpRun(): failed to create ddl file!\r\n");

  struct Case {
    int level;
    const char* expected;
  } cases[] = {
      {1, "2008/10/1 9:5:3.7:Info:a\r\nb\r\n"},
      {2, "2008/10/1 9:5:3.7:Warning:a\r\nb\r\n"},
      {4, "2008/10/1 9:5:3.7:Debug:a\r\nb\r\n"},
      {5, "a\r\nb\r\n"},   // outside 1..4: the message alone
      {-1, "a\r\nb\r\n"},
      {0, ""},             // nothing at all
  };
  for (const Case& c : cases) {
    fs::remove(place_.log_file());
    log_printf(c.level, "a\nb\n");
    EXPECT_EQ(place_.ReadLog(), c.expected) << "narrow, level " << c.level;
    fs::remove(place_.log_file());
    log_wprintf(c.level, L"%s\n%s\n", L"a", L"b");
    EXPECT_EQ(place_.ReadLog(), c.expected) << "wide, level " << c.level;
  }
}

TEST_F(LogTest, WideLoggerWritesNarrowTextAndAppends) {
  log_wprintf(1, L"Service installed; %s %S %d\n", L"OrvantaRp", "narrow", 7);
  log_printf(1, "second\n");
  EXPECT_EQ(place_.ReadLog(),
            "2008/10/1 9:5:3.7:Info:Service installed; OrvantaRp narrow 7\r\n2008/10/1 9:5:3.7:Info:second\r\n");
}

TEST_F(LogTest, UnopenableLogPrintsToConsoleAndTheNextMessageTriesAgain) {
  fs::create_directory(place_.log_file());  // a folder where the file should be
  testing::internal::CaptureStdout();
  log_printf(1, "lost\n");
  log_wprintf(1, L"lost too\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open log file!!\nFailed to open log file!!\n");
  fs::remove(place_.log_file());
  log_printf(1, "kept\n");
  EXPECT_EQ(place_.ReadLog(), "2008/10/1 9:5:3.7:Info:kept\r\n");
}

// A FIFO in place of the log, with or without a reader, is no log file:
// the line is refused at once, never written into the FIFO, and the log
// works again once a file is back.
TEST_F(LogTest, FifoInPlaceOfTheLogIsRefusedWithoutWaiting) {
  log_printf(1, "first\n");
  for (bool with_reader : {false, true}) {
    fs::remove(place_.log_file());
    ASSERT_EQ(::mkfifo(place_.log_file().c_str(), 0644), 0);
    int reader = with_reader ? ::open(place_.log_file().c_str(), O_RDONLY | O_NONBLOCK) : -1;
    testing::internal::CaptureStdout();
    auto logged = std::async(std::launch::async, [] {
      log_printf(1, "lost\n");
      log_wprintf(1, L"lost too\n");
    });
    bool returned = logged.wait_for(10s) == std::future_status::ready;
    if (!returned) {
      // Frees a logger stuck opening the FIFO, so that the test can end.
      int unblock = ::open(place_.log_file().c_str(), O_RDONLY | O_NONBLOCK);
      logged.wait();
      ::close(unblock);
    }
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(returned) << "the logger waited for a reader of the FIFO";
    EXPECT_EQ(console, "Failed to open log file!!\nFailed to open log file!!\n") << "reader: " << with_reader;
    if (reader >= 0) {
      char byte;
      EXPECT_LE(::read(reader, &byte, 1), 0) << "a line went into the FIFO";
      ::close(reader);
    }
  }
  fs::remove(place_.log_file());
  log_printf(1, "kept\n");
  EXPECT_EQ(place_.ReadLog(), "2008/10/1 9:5:3.7:Info:kept\r\n");
}

// Runs body in a child process whose standard output goes to a pipe; gives
// that output once the child has ended (within 20 s) and its exit status.
struct ChildOutput {
  std::string out;
  int status = -1;
};
ChildOutput RunInChild(const std::function<void()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    body();
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  ChildOutput result;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{pipe_fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) {
      ::kill(pid, SIGKILL);
      break;
    }
    char buffer[512];
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

// Under a file-size limit the open log's writes fail (the file itself still
// opens): each such line prints the console line, and once writes work again
// the next line is in the file.
TEST_F(LogTest, LineThatCannotBeWrittenPrintsToConsoleAndTheNextOneIsStored) {
  log_printf(1, "before\n");
  const std::string before = place_.ReadLog();
  ChildOutput child = RunInChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    ::getrlimit(RLIMIT_FSIZE, &original);
    rlimit full = original;
    full.rlim_cur = before.size();  // not one byte more
    ::setrlimit(RLIMIT_FSIZE, &full);
    log_printf(1, "lost\n");
    log_wprintf(1, L"lost too\n");
    ::setrlimit(RLIMIT_FSIZE, &original);
    log_printf(1, "kept\n");
  });
  ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
  EXPECT_EQ(child.out, "Failed to open log file!!\nFailed to open log file!!\n");
  EXPECT_EQ(place_.ReadLog(), before + "2008/10/1 9:5:3.7:Info:kept\r\n");
}

// A line cut short by the file-size limit leaves the file mid-line: the next
// line that goes in starts on a line of its own, also when lines were lost
// in between; in a log made anew it starts at the top.
TEST_F(LogTest, LineCutShortIsEndedBeforeTheNextLine) {
  log_printf(1, "before\n");
  const std::string before = place_.ReadLog();
  const std::string stamp = "2008/10/1 9:5:3.7:Info:";
  for (bool log_removed_after_the_cut : {false, true}) {
    fs::remove(place_.log_file());
    log_printf(1, "before\n");
    ChildOutput child = RunInChild([&] {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit original{};
      ::getrlimit(RLIMIT_FSIZE, &original);
      rlimit full = original;
      full.rlim_cur = before.size() + 10;  // the new line's first 10 bytes
      ::setrlimit(RLIMIT_FSIZE, &full);
      log_printf(1, "cut short\n");
      log_wprintf(1, L"lost\n");  // nothing of it goes in
      ::setrlimit(RLIMIT_FSIZE, &original);
      if (log_removed_after_the_cut) fs::remove(place_.log_file());
      log_wprintf(1, L"kept\n");
      log_printf(1, "kept too\n");
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
    EXPECT_EQ(child.out, "Failed to open log file!!\nFailed to open log file!!\n");
    const std::string kept = stamp + "kept\r\n" + stamp + "kept too\r\n";
    EXPECT_EQ(place_.ReadLog(), log_removed_after_the_cut ? kept : before + stamp.substr(0, 10) + "\r\n" + kept)
        << "removed after the cut: " << log_removed_after_the_cut;
  }
}

// The descriptor the logger keeps open, found by the file it names.
int OpenLogDescriptor(const std::string& log_file) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == fs::path(log_file)) return std::stoi(entry.path().filename());
  }
  return -1;
}

// When only the open descriptor fails (here it was replaced by a read-only
// one) while the file itself is fine, the line goes to the file through a
// fresh descriptor and nothing shows on the console.
TEST_F(LogTest, FailingDescriptorIsDroppedAndTheLineStoredThroughAFreshOne) {
  log_printf(1, "before\n");
  const std::string before = place_.ReadLog();
  ChildOutput child = RunInChild([&] {
    int fd = OpenLogDescriptor(place_.log_file());
    if (fd < 0) ::_exit(3);
    int read_only = ::open("/dev/null", O_RDONLY);
    ::dup2(read_only, fd);
    ::close(read_only);
    log_printf(1, "kept\n");
  });
  ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
  ASSERT_NE(WEXITSTATUS(child.status), 3) << "the log's descriptor was not found";
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(place_.ReadLog(), before + "2008/10/1 9:5:3.7:Info:kept\r\n");
}

// The file is kept open between lines, yet a log deleted, replaced or moved
// away while the agent runs gets the next line in a file of its name.
TEST_F(LogTest, DeletedReplacedOrMovedLogIsCreatedAnewAtTheNextLine) {
  log_printf(1, "first\n");
  fs::remove(place_.log_file());
  log_printf(1, "after delete\n");
  EXPECT_EQ(place_.ReadLog(), "2008/10/1 9:5:3.7:Info:after delete\r\n");

  const std::string other = place_.log_file() + ".new";
  { std::ofstream(other) << "replacement\n"; }
  fs::rename(other, place_.log_file());
  log_wprintf(1, L"after replace\n");
  EXPECT_EQ(place_.ReadLog(), "replacement\n2008/10/1 9:5:3.7:Info:after replace\r\n");

  const std::string moved = place_.log_file() + ".old";
  fs::rename(place_.log_file(), moved);
  log_printf(1, "after move\n");
  EXPECT_EQ(place_.ReadLog(), "2008/10/1 9:5:3.7:Info:after move\r\n");
  std::ifstream old_file(moved);
  std::string old_text((std::istreambuf_iterator<char>(old_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(old_text, "replacement\n2008/10/1 9:5:3.7:Info:after replace\r\n");
}

TEST_F(LogTest, ConcurrentCallersNeverMixTheirLines) {
  set_log_clock(nullptr);  // the real clock
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        if (i % 2)
          log_printf(1, "%d:%s\n", t, payload.c_str());
        else
          log_wprintf(2, L"%d:%S\n", t, payload.c_str());
      }
    });
  for (auto& thread : threads) thread.join();

  std::string log = place_.ReadLog();
  int lines = 0;
  for (std::size_t start = 0; start < log.size();) {
    std::size_t end = log.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    std::string line = log.substr(start, end - start);
    std::size_t colon = line.rfind(':');
    ASSERT_NE(colon, std::string::npos) << line;
    int t = line[colon - 1] - '0';
    EXPECT_EQ(line.substr(colon + 1), std::string(200, static_cast<char>('a' + t))) << line;
    ++lines;
    start = end + 2;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(LogText, MessageLongerThanTheLineIsCut) {
  orva_test::SampleInstall place;
  std::string huge(200000, 'x');
  log_printf(5, "%s", huge.c_str());
  EXPECT_EQ(place.ReadLog().size(), 127999u);  // the line's capacity less its terminator
}

TEST(LogText, ConversionsGiveZeroAndAnEmptyDestinationWhenTheyFail) {
  wchar_t wide[8] = L"garbage";
  EXPECT_EQ(ansi_to_wide("0123456789", wide, 8), 0);
  EXPECT_STREQ(wide, L"");
  EXPECT_EQ(ansi_to_wide("\xff\xfe", wide, 8), 0) << "not UTF-8";
  EXPECT_STREQ(wide, L"");
  EXPECT_EQ(ansi_to_wide("gw1", wide, 8), 4);
  EXPECT_STREQ(wide, L"gw1");

  char narrow[4] = "abc";
  EXPECT_EQ(wide_to_ansi(L"\u00e9\u00e9", narrow, 4), 0) << "four bytes and the terminator do not fit";
  EXPECT_STREQ(narrow, "");
  EXPECT_EQ(wide_to_ansi(L"\u00e9", narrow, 4), 3);
  EXPECT_STREQ(narrow, "\xc3\xa9");

  char buffer[6] = "zzzzz";
  EXPECT_EQ(format_to_buffer(buffer, sizeof buffer, "%s", "123456"), -1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(format_to_buffer(buffer, sizeof buffer, "%d", 12345), 5);
  EXPECT_STREQ(buffer, "12345");

  char stamp[6];
  set_log_clock(FixedClock);
  EXPECT_EQ(format_time_stamp(stamp, sizeof stamp), 5);
  EXPECT_STREQ(stamp, "2008/");
  set_log_clock(nullptr);
}

TEST(LogText, PrintLastErrorShowsFunctionTextAndCode) {
  win32::SetLastError(2);
  testing::internal::CaptureStdout();
  print_last_error("GwInstallFolder::GetConfigDir");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "GwInstallFolder::GetConfigDir():The system cannot find the file specified.\r\n"
            " (GetLastError() returned: 2)\n");
}

}  // namespace
