// Without file names: the driver log under the Windows directory, shown,
// followed and, with "-reset", emptied first.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tail_process.h"

namespace tailtest {
namespace {

namespace fs = std::filesystem;

// Gives each test its own Windows folder inside a temporary directory and points the launched tail
// at it through WINDIR. A tail that opens the log follows it without end, so those tests wait for
// expected output; only runs that cannot open the log wait for an exit.
class TailDriverLog : public testing::Test {
 protected:
  fs::path windows() const { return dir_.path() / "win"; }
  fs::path log() const { return windows() / "System32" / "drivers" / "brimletlog.txt"; }
  std::string header() const { return "===== " + log().string() + " =====\n"; }

  // Creates the folders too, since tail creates at most the log file itself. Tests that skip this
  // call start without a Windows folder.
  void make_log(const std::string& content) {
    fs::create_directories(log().parent_path());
    write_file(log(), content);
  }

  Launch launch(std::vector<std::string> args) const {
    return {.args = std::move(args), .cwd = {}, .env = {{"WINDIR", windows().string()}}, .stdin_pipe = false};
  }

  TempDir dir_;
};

TEST_F(TailDriverLog, NoArgumentsShowsLastFiveLinesAndFollows) {
  make_log("d1\nd2\nd3\nd4\nd5\nd6\nd7\n");
  TailProcess tail(launch({}));
  const std::string shown = kUsage + header() + "d3\nd4\nd5\nd6\nd7\n";
  ASSERT_TRUE(tail.wait_for_stdout(shown)) << tail.out();
  // Appending before the first output was seen could make d8 one of the last five lines and push
  // d3 out.
  append_file(log(), "d8 from the driver\n");
  ASSERT_TRUE(tail.wait_for_stdout(shown + "d8 from the driver\n")) << tail.out();
  EXPECT_EQ(tail.out(), shown + "d8 from the driver\n");
  EXPECT_EQ(tail.err(), "");
}

// Options alone leave file_count at 0, so tail_main still takes the driver log, now with
// lines_to_show at 1.
TEST_F(TailDriverLog, CountWithoutFileNamesAppliesToTheLog) {
  make_log("d1\nd2\nd3\n");
  TailProcess tail(launch({"-n", "1"}));
  ASSERT_TRUE(tail.wait_for_stdout(kUsage + header() + "d3\n")) << tail.out();
}

TEST_F(TailDriverLog, ResetEmptiesTheLogThenFollows) {
  make_log("old 1\nold 2\n");
  TailProcess tail(launch({"-reset"}));
  const std::string shown = kUsage + "Resetting the log file...\n" + header();
  ASSERT_TRUE(tail.wait_for_stdout(shown)) << tail.out();
  // The header is printed after the log was emptied, so once it has arrived the size can be
  // checked without a race.
  EXPECT_EQ(fs::file_size(log()), 0u);
  append_file(log(), "new 1\n");
  ASSERT_TRUE(tail.wait_for_stdout(shown + "new 1\n")) << tail.out();
  EXPECT_EQ(tail.out(), shown + "new 1\n");
}

// One tail follows the log while another resets it, twice; each time the
// driver's next text is shorter than what the follower had read, so the
// follower sees the log shrink whenever it next polls.
TEST_F(TailDriverLog, FollowerGoesOnAfterAnotherTailResetsTheLog) {
  make_log("old 1\nold 2\nold 3\nold 4\nold 5\nold 6\n");
  TailProcess follower(launch({}));
  std::string expected = kUsage + header() + "old 2\nold 3\nold 4\nold 5\nold 6\n";
  ASSERT_TRUE(follower.wait_for_stdout(expected)) << follower.out();
  // The follower has read 36 bytes at first; the new texts have 22 and then 13. Each leaves the
  // file shorter than the read position, even if the follower misses the moment when it was empty.
  for (const char* text : {"after the first reset\n", "second reset\n"}) {
    {
      TailProcess reset(launch({"-reset"}));
      ASSERT_TRUE(reset.wait_for_stdout(kUsage + "Resetting the log file...\n" + header())) << reset.out();
    }
    ASSERT_EQ(fs::file_size(log()), 0u);
    append_file(log(), text);
    expected += text;
    ASSERT_TRUE(follower.wait_for_stdout(expected)) << follower.out();
  }
  EXPECT_EQ(follower.out(), expected);
  EXPECT_EQ(follower.err(), "");
}

TEST_F(TailDriverLog, ResetCreatesAMissingLogInAnExistingFolder) {
  fs::create_directories(log().parent_path());
  TailProcess tail(launch({"-reset"}));
  ASSERT_TRUE(tail.wait_for_stdout(kUsage + "Resetting the log file...\n" + header())) << tail.err();
  EXPECT_TRUE(fs::exists(log()));
}

TEST_F(TailDriverLog, MissingLogIsReportedAndEndsTheRun) {
  for (const char* argument : {"", "-reset"}) {
    std::vector<std::string> args;
    // The empty string stands for a run without arguments; passed on, it would be taken as a file
    // name.
    if (*argument != '\0') args.push_back(argument);
    TailProcess tail(launch(args));
    ASSERT_TRUE(tail.wait_for_exit());
    EXPECT_EQ(tail.out(), kUsage + (args.empty() ? "" : "Resetting the log file...\n"));
    // With "-reset" the failed attempt to create the log is silent, so both runs report just the
    // failed opening for reading.
    EXPECT_EQ(tail.err(), log().string() + ": No such file or directory\n");
    EXPECT_EQ(tail.exit_code(), 0);
    EXPECT_FALSE(fs::exists(windows()));
  }
}

TEST_F(TailDriverLog, UnsetWindowsDirectoryIsUnderHome) {
  const fs::path home = dir_.path() / "home";
  const fs::path default_log = home / ".local/share/kestralon/windows/System32/drivers/brimletlog.txt";
  fs::create_directories(default_log.parent_path());
  write_file(default_log, "from home\n");
  // read_windows_dir treats an empty WINDIR like an unset one, and both rounds must end up under
  // HOME.
  for (const std::optional<std::string>& windir : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    TailProcess tail({.args = {}, .cwd = {}, .env = {{"WINDIR", windir}, {"HOME", home.string()}}, .stdin_pipe = false});
    ASSERT_TRUE(tail.wait_for_stdout(kUsage + "===== " + default_log.string() + " =====\nfrom home\n"))
        << tail.out() << tail.err();
  }
}

// A log path that does not fit its 260 bytes must not be cut short: the cut
// path would name another file, which "-reset" would create.
TEST_F(TailDriverLog, TooLongPathIsRefusedNotCut) {
  // A folder of 240 bytes fits its 260 bytes; the log path under it does not.
  const size_t base_length = dir_.path().string().size();
  // Leaves at least one character for the folder name below: a base of 20 bytes gives 219 letters,
  // and 20 + 1 + 219 is 240.
  if (base_length + 2 > 240) GTEST_SKIP() << "temporary folder too long: " << dir_.path();
  const fs::path long_windows = dir_.path() / std::string(240 - 1 - base_length, 'w');
  const fs::path drivers = long_windows / "System32" / "drivers";
  fs::create_directories(drivers);
  TailProcess tail(
      {.args = {"-reset"}, .cwd = {}, .env = {{"WINDIR", long_windows.string()}}, .stdin_pipe = false});
  ASSERT_TRUE(tail.wait_for_exit());
  // perror prints the path as cut to the buffer, so only the end of the message is compared.
  EXPECT_NE(tail.err().find(": File name too long\n"), std::string::npos) << tail.err();
  EXPECT_EQ(tail.exit_code(), 0);
  // The full path would take 240 + 32 = 272 bytes. Cut to 259 it would end in "/drivers/b", so a
  // reset that went ahead would leave a file named "b" in this folder. The folder has to exist for
  // this check to notice that.
  EXPECT_TRUE(fs::is_empty(drivers));
}

}  // namespace
}  // namespace tailtest
