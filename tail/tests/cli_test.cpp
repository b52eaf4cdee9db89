// Command-line cases: arguments and files in; standard output, standard error
// and exit code out.  Every case whose file is marked is run a second time
// with that file fed through a pipe (the forward read), which must print the
// same bytes as reading back from the end of the regular file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tail_process.h"

namespace tailtest {
namespace {

std::string numbered_lines(int first, int last) {
  std::string text;
  for (int n = first; n <= last; ++n) text += "line " + std::to_string(n) + "\n";
  return text;
}

const std::string kLongLine = std::string(300, 'x') + "\n";

void write_fixtures(const std::filesystem::path& dir) {
  write_file(dir / "ten", numbered_lines(1, 10));
  write_file(dir / "three", "one\ntwo\nthree\n");
  write_file(dir / "noeol", "a\nb\nc");
  write_file(dir / "nul", std::string("a\nx\0y\nz\0\n", 9));
  write_file(dir / "long", "before\n" + kLongLine + "after\n");
  write_file(dir / "blank", "\n\n\n");
  write_file(dir / "empty", "");
  write_file(dir / "-", "dash 1\ndash 2\n");
  std::filesystem::create_directory(dir / "dir");
}

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int exit_code;
  const char* piped_file;  // fixture also fed through a pipe, or nullptr
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

std::string header(const std::string& name) { return "===== " + name + " =====\n"; }

const CliCase kCases[] = {
    {"LastTwoLines", {"-n", "2", "ten"}, kUsage + "line 9\nline 10\n", "", 0, "ten"},
    {"DefaultFiveLines", {"ten"}, kUsage + numbered_lines(6, 10), "", 0, "ten"},
    {"FewerLinesThanAsked", {"-n", "7", "three"}, kUsage + "one\ntwo\nthree\n", "", 0, "three"},
    {"CountZero", {"-n", "0", "ten"}, kUsage + kUsage, "", 0, "ten"},
    {"CountMissingKeepsFive", {"ten", "-n"}, kUsage + kUsage + numbered_lines(6, 10), "", 0, "ten"},
    {"NegativeCountRefusedAsZero", {"-n", "-3", "ten"}, kUsage + kUsage, "", 0, "ten"},
    {"CountWithBlanksAndSign", {"-N", " +3", "ten"}, kUsage + numbered_lines(8, 10), "", 0, "ten"},
    {"CountWithoutDigits", {"-n", "abc", "ten"}, kUsage + kUsage, "", 0, "ten"},
    {"TwoFilesWithHeaders",
     {"three", "-n", "1", "ten"},
     kUsage + header("three") + "three\n" + header("ten") + "line 10\n",
     "",
     0,
     nullptr},
    {"UnknownOptionsIgnored", {"-x", "--follow", "-n", "1", "ten"}, kUsage + "line 10\n", "", 0, "ten"},
    {"ResetWithFileIgnored", {"-reset", "-n", "1", "ten"}, kUsage + "line 10\n", "", 0, "ten"},
    {"LoneDashIsFileName", {"-n", "1", "-"}, kUsage + "dash 2\n", "", 0, "-"},
    {"MissingFileAmongOthers",
     {"three", "missing", "-n", "1", "ten"},
     kUsage + header("three") + "three\n" + header("ten") + "line 10\n",
     "missing: No such file or directory\n",
     0,
     nullptr},
    {"FolderIsReported", {"dir"}, kUsage, "dir: Is a directory\n", 0, nullptr},
    {"LastLineWithoutLineFeed", {"-n", "2", "noeol"}, kUsage + "b\nc", "", 0, "noeol"},
    {"OnlyLastLineWithoutLineFeed", {"-n", "1", "noeol"}, kUsage + "c", "", 0, "noeol"},
    {"NulBytesKept", {"-n", "2", "nul"}, kUsage + std::string("x\0y\nz\0\n", 7), "", 0, "nul"},
    {"BlankLines", {"-n", "2", "blank"}, kUsage + "\n\n", "", 0, "blank"},
    {"EmptyFile", {"empty"}, kUsage, "", 0, "empty"},
    {"LongLineThenAnotherFile",
     {"-n", "2", "long", "three"},
     kUsage + header("long") + kLongLine + "after\n" + header("three") + "two\nthree\n",
     "",
     0,
     "long"},
    {"FollowWithTwoFilesWarns", {"-n", "1", "-f", "missing", "missing2"}, kUsage + kUsage,
     "missing: No such file or directory\nmissing2: No such file or directory\n", 0, nullptr},
};

class TailCli : public testing::TestWithParam<CliCase> {};

void expect_run(const CliCase& c, const std::vector<std::string>& args, const std::string& out, bool piped,
                const std::string& input) {
  TempDir dir;
  write_fixtures(dir.path());
  TailProcess tail({.args = args, .cwd = dir.path(), .env = {}, .stdin_pipe = piped});
  if (piped) tail.feed_stdin(input);
  ASSERT_TRUE(tail.wait_for_exit()) << c.name << " did not end; output so far: " << tail.out();
  EXPECT_EQ(tail.out(), out);
  EXPECT_EQ(tail.err(), c.err);
  EXPECT_EQ(tail.exit_code(), c.exit_code);
}

TEST_P(TailCli, RegularFiles) {
  const CliCase& c = GetParam();
  expect_run(c, c.args, c.out, false, "");
}

TEST_P(TailCli, ThroughPipe) {
  const CliCase& c = GetParam();
  if (c.piped_file == nullptr) GTEST_SKIP() << "no single fixture to pipe";
  const std::string piped = c.piped_file;
  std::vector<std::string> args = c.args;
  // The file name's first appearance after option values; "-n"'s value is
  // skipped so that a count is never taken for the file.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-n" || args[i] == "-N") {
      ++i;
    } else if (args[i] == piped) {
      args[i] = "/dev/stdin";
      break;
    }
  }
  std::string out = c.out;
  if (size_t at = out.find(header(piped)); at != std::string::npos) {
    out.replace(at, header(piped).size(), header("/dev/stdin"));
  }
  TempDir fixtures;
  write_fixtures(fixtures.path());
  expect_run(c, args, out, true, read_file(fixtures.path() / piped));
}

INSTANTIATE_TEST_SUITE_P(Cases, TailCli, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CliCase>& info) { return info.param.name; });

// Lines of many lengths, one longer than any read-back block, so that the
// start of the last lines falls on and across block edges.
std::string mixed_length_fixture() {
  std::string text;
  for (int n = 0; n < 6000; ++n) {
    text += std::to_string(n) + ":" + std::string(static_cast<size_t>((n * 7919) % 1500), 'a' + n % 26) + "\n";
    if (n == 3000) text += std::string(300000, 'L') + "\n";
  }
  return text + "unterminated";
}

std::string last_lines(const std::string& text, size_t count) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  if (text.empty() || count == 0) return "";
  return text.substr(starts[starts.size() - std::min(count, starts.size())]);
}

TEST(TailLargeFile, BothRoadsPrintTheSameLastLines) {
  TempDir dir;
  const std::string text = mixed_length_fixture();
  write_file(dir.path() / "big", text);
  // 6002 lines in all: counts below, at and above it fill the ring, fill it
  // exactly and leave it growing.
  for (size_t count : {1, 2, 3003, 3004, 6001, 6002, 100000}) {
    const std::string expected = kUsage + last_lines(text, count);
    std::vector<std::string> args{"-n", std::to_string(count)};
    for (bool piped : {false, true}) {
      args.resize(2);
      args.push_back(piped ? "/dev/stdin" : "big");
      TailProcess tail({.args = args, .cwd = dir.path(), .env = {}, .stdin_pipe = piped});
      if (piped) tail.feed_stdin(text);
      ASSERT_TRUE(tail.wait_for_exit());
      EXPECT_TRUE(tail.out() == expected) << "count " << count << (piped ? " through a pipe" : " from the file")
                                          << ": " << tail.out().size() << " bytes, expected " << expected.size();
    }
  }
}

// The ring for a pipe holds the lines that arrive, not the count asked for:
// under a cap far below what a count of slots would take, every line of a
// short input is still printed.
TEST(TailMemory, HugeCountOnAPipeHoldsOnlyTheLinesThatArrive) {
  TempDir dir;
  const std::string text = numbered_lines(1, 10);
  for (const char* count : {"2147483647", "100000000"}) {
    TailProcess tail({.args = {"-n", count, "/dev/stdin"},
                      .cwd = dir.path(),
                      .env = {},
                      .stdin_pipe = true,
                      .memory_limit_mib = 256});
    tail.feed_stdin(text);
    ASSERT_TRUE(tail.wait_for_exit()) << count;
    EXPECT_EQ(tail.out(), kUsage + text) << count;
    EXPECT_EQ(tail.err(), "") << count;
    EXPECT_EQ(tail.exit_code(), 0) << count;
  }
}

}  // namespace
}  // namespace tailtest
