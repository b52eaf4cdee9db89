/*
 * Checks command-line splitting on a table of cases, and process handling with real child
 * processes. The fixture gives each of its tests a temporary folder, writes shell scripts there
 * and starts them through the free functions, so an installed wrapper is exercised too. Children
 * answer through their exit code or a file in that folder, and one waits for a file that the test
 * creates, which fixes the moment it may end.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "process/process.h"
#include "win32/last_error.h"
#include "win32/text.h"

namespace {

using process::PROCESS_INFORMATION;
using process::SplitCommandLine;

TEST(SplitCommandLine, FollowsTheWindowsQuotingRules) {
  struct Case {
    std::wstring line;
    std::vector<std::wstring> arguments;
  };
  // C++ escaping hides the real text: a\\\\\\\"b in the source is a, three backslashes, a quote
  // and b, and it must come out as a\"b.
  const Case cases[] = {
      {L"\"C:\\Program Files\\gw.exe\" --stop-service --svc-name \"Kestralon Edge Gateway\" ",
       {L"C:\\Program Files\\gw.exe", L"--stop-service", L"--svc-name", L"Kestralon Edge Gateway"}},
      {L"prog a\tb  c", {L"prog", L"a", L"b", L"c"}},
      {L"prog \"\" x", {L"prog", L"", L"x"}},
      {L"prog a\\\\\\\"b", {L"prog", L"a\\\"b"}},        // 3 backslashes + quote: \ and a literal quote
      {L"prog \"a\\\\\" b", {L"prog", L"a\\", L"b"}},    // 2 backslashes + quote: \ and the quote ends
      {L"prog a\\b\\\\c", {L"prog", L"a\\b\\\\c"}},      // backslashes without a quote stay
      {L"prog \"say \"\"hi\"\"\"", {L"prog", L"say \"hi\""}},
      {L"prog ab\"c d\"e", {L"prog", L"abc de"}},
      {L"C:\\dir\\\"x y\" z", {L"C:\\dir\\x y", L"z"}},  // the program takes no backslash rules
      {L"  ", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.arguments) << win32::Narrow(c.line);
  }
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real folder name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "process-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = folder_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is started.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  // Passes path as the application name, so the first word of line is only argv[0]. The line is
  // copied because CreateProcessW takes a writable buffer.
  static BOOL Start(const std::string& path, const std::wstring& line, PROCESS_INFORMATION* info) {
    std::wstring buffer = line;
    process::STARTUPINFOW startup{sizeof(process::STARTUPINFOW), 0};
    return process::CreateProcessW(win32::Widen(path).c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, info);
  }
  static void Close(PROCESS_INFORMATION& info) {
    EXPECT_TRUE(process::CloseHandle(info.hProcess));
    EXPECT_TRUE(process::CloseHandle(info.hThread));
  }
  // Signal 0 sends nothing and only tests whether the pid exists. A zombie still exists, so this
  // turns true only after the child has been collected.
  static bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }
  // The reaper works on another thread, so the pid disappears a little after the end of the
  // program; this polls every 10 ms for up to 20 seconds.
  static bool WaitUntilGone(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Gone(pid)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::string folder_;
};

TEST_F(ProcessTest, RunsTheProgramWithItsArgumentsAndGivesTheExitCode) {
  std::string out = folder_ + "/args.txt";
  // The brackets show where each argument starts and ends. The space in the script's name makes
  // the quotes around the first word of the command line necessary: without them "args" would
  // arrive as an extra argument.
  std::string program = Script("record args", "for a in \"$@\"; do echo \"[$a]\"; done > '" + out + "'\nexit 3");
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(Start(program, L"\"" + win32::Widen(program) + L"\" one \"two words\" \"quote\\\"d\"", &info));
  EXPECT_EQ(process::WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(process::GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 3u);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[one]\n[two words]\n[quote\"d]\n");
  Close(info);
  // The first close removed the record, and no handle was opened since, so the same value is now
  // unknown to the table.
  EXPECT_FALSE(process::CloseHandle(info.hProcess));
  EXPECT_EQ(win32::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(process::WaitForSingleObject(info.hProcess, 0), WAIT_FAILED);
}

TEST_F(ProcessTest, MissingOrUnrunnableProgramsAreNotStarted) {
  PROCESS_INFORMATION info{};
  EXPECT_FALSE(Start(folder_ + "/missing.exe", L"missing.exe", &info));
  EXPECT_EQ(win32::GetLastError(), ERROR_FILE_NOT_FOUND);
  std::string plain = folder_ + "/plain.exe";
  std::ofstream(plain) << "no program";
  // Without an execute bit the spawn fails; the test asks only for some error, not a particular
  // one.
  chmod(plain.c_str(), 0644);
  EXPECT_FALSE(Start(plain, L"plain.exe", &info));
  EXPECT_NE(win32::GetLastError(), 0u);
  // CreateProcessW zeroes *info before it tries to start anything, so a failed start leaves null
  // handles.
  EXPECT_EQ(info.hProcess, nullptr);
  // Called directly because Start always passes a path.
  EXPECT_FALSE(process::CreateProcessW(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                                       &info));
  EXPECT_EQ(win32::GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessTest, AProgramThatOutlivesTheWaitIsReapedWhenItEnds) {
  std::string release = folder_ + "/release";
  // The script runs until the release file appears, so the time-out and the STILL_ACTIVE check do
  // not depend on how fast the machine is.
  std::string program =
      Script("slow", "while [ ! -e '" + release + "' ]; do sleep 0.02; done\nexit 0");
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(Start(program, L"slow", &info));
  EXPECT_EQ(process::WaitForSingleObject(info.hProcess, 50), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(process::GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, process::STILL_ACTIVE);
  pid_t pid = static_cast<pid_t>(info.dwProcessId);
  Close(info);  // nobody waits any more
  // The release file does not exist yet, so the child must still be running although both of its
  // handles are closed.
  EXPECT_FALSE(Gone(pid));
  std::ofstream(release) << "go";
  EXPECT_TRUE(WaitUntilGone(pid)) << "the ended program stayed behind as a zombie";
}

TEST_F(ProcessTest, WrapperCanMakeOneCallFail) {
  struct NoWaits : process::ProcessesWrapper {
    using ProcessesWrapper::ProcessesWrapper;
    // Only the wait is replaced; starting, querying and closing still reach the default object.
    DWORD WaitForSingleObject(HANDLE, DWORD) override { return WAIT_FAILED; }
  } no_waits(process::Processes::Default());
  process::Processes::SetCurrent(&no_waits);
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(Start(Script("quick", "exit 0"), L"quick", &info));
  EXPECT_EQ(process::WaitForSingleObject(info.hProcess, 20000), WAIT_FAILED);
  // Ends the use of no_waits, which is a local object that SetCurrent does not own. The handle
  // stays valid because the wrapper had forwarded the start to the default object, so the next
  // wait succeeds.
  process::Processes::SetCurrent(nullptr);
  EXPECT_EQ(process::WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
  Close(info);
}

}  // namespace
