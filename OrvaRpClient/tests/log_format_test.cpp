// The agent's log: line format, levels, CR LF storage, the unopenable log,
// concurrent callers and the text helpers.
#include <gtest/gtest.h>

#include <filesystem>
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
