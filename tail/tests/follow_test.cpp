// Following: another process appends to the file while tail runs; each test
// waits for the expected output with a deadline and then kills tail.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tail_process.h"

namespace tailtest {
namespace {

Launch in(const TempDir& dir, std::vector<std::string> args) {
  return {.args = std::move(args), .cwd = dir.path(), .env = {}, .stdin_pipe = false};
}

TEST(TailFollow, PrintsWhatIsAppended) {
  TempDir dir;
  write_file(dir.path() / "log", "one\ntwo\nthree\n");
  TailProcess tail(in(dir, {"-f", "-n", "2", "log"}));
  std::string expected = kUsage + "two\nthree\n";
  ASSERT_TRUE(tail.wait_for_stdout(expected)) << tail.out();
  append_file(dir.path() / "log", "four\n");
  expected += "four\n";
  ASSERT_TRUE(tail.wait_for_stdout(expected)) << tail.out();
  // More than one copy block at once, and a line split across two writes.
  std::string bulk;
  for (int n = 0; n < 40000; ++n) bulk += "bulk line " + std::to_string(n) + "\n";
  append_file(dir.path() / "log", bulk + "half");
  append_file(dir.path() / "log", " and rest\n");
  expected += bulk + "half and rest\n";
  ASSERT_TRUE(tail.wait_for_stdout(expected)) << tail.out().size() << " of " << expected.size() << " bytes";
  EXPECT_TRUE(tail.out() == expected);
  EXPECT_EQ(tail.err(), "");
}

// Reading /proc/self/mem from offset 0 fails (nothing is mapped there): the
// last-lines read gives nothing, the follow loop's read error ends the run.
TEST(TailFollow, ReadErrorEndsTheRunWithExitCodeOne) {
  TempDir dir;
  for (bool follow : {false, true}) {
    std::vector<std::string> args{"/proc/self/mem"};
    if (follow) args.insert(args.begin(), "-f");
    TailProcess tail(in(dir, args));
    ASSERT_TRUE(tail.wait_for_exit()) << (follow ? "-f: " : "") << tail.out();
    EXPECT_EQ(tail.out(), kUsage);
    EXPECT_EQ(tail.err(), follow ? "dump: fgetc: Input/output error\n" : "");
    EXPECT_EQ(tail.exit_code(), follow ? 1 : 0);
  }
}

struct Change {
  const char* file;
  const char* text;
  bool rewrite = false;  // the file is emptied first; otherwise the text is appended
};

struct FollowCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> files;  // name, content
  std::vector<std::string> args;
  std::string shown;                                      // before any append
  std::vector<Change> changes;                            // in this order
  std::string out;                                        // in the end
  std::string err;
};

void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.name; }

const FollowCase kFollowCases[] = {
    {"AppendedTextContinuesAnUnterminatedLastLine",
     {{"log", "a\nb\nc"}},
     {"-f", "log"},
     kUsage + "a\nb\nc",
     {{"log", "d\ne\n"}},
     kUsage + "a\nb\ncd\ne\n",
     ""},
    {"UpperCaseFFollows",
     {{"log", "a\nb\n"}},
     {"-F", "-n", "1", "log"},
     kUsage + "b\n",
     {{"log", "c\n"}},
     kUsage + "b\nc\n",
     ""},
    // The new text is shorter than the old, so the shrink shows whenever the
    // next poll comes.
    {"EmptiedFileIsReadAgainFromItsStart",
     {{"log", "old line one\nold line two\n"}},
     {"-f", "log"},
     kUsage + "old line one\nold line two\n",
     {{"log", "new\n", true}, {"log", "more\n"}},
     kUsage + "old line one\nold line two\nnew\nmore\n",
     ""},
    {"CountZeroPrintsOnlyNewText",
     {{"log", "old\n"}},
     {"-n", "0", "-f", "log"},
     kUsage + kUsage,
     {{"log", "new\n"}},
     kUsage + kUsage + "new\n",
     ""},
    {"WithTwoFilesOnlyTheFirstIsShownAndFollowed",
     {{"first", "f1\n"}, {"second", "s1\n"}},
     {"-f", "first", "second"},
     kUsage + kUsage + "===== first =====\nf1\n",
     {{"second", "s2\n"}, {"first", "f2\n"}},
     kUsage + kUsage + "===== first =====\nf1\nf2\n",
     ""},
    {"MissingFirstFileFollowsTheNext",
     {{"second", "s1\n"}},
     {"-f", "missing", "second"},
     kUsage + kUsage + "===== second =====\ns1\n",
     {{"second", "s2\n"}},
     kUsage + kUsage + "===== second =====\ns1\ns2\n",
     "missing: No such file or directory\n"},
};

class TailFollowCases : public testing::TestWithParam<FollowCase> {};

TEST_P(TailFollowCases, PrintsAppendedText) {
  const FollowCase& c = GetParam();
  TempDir dir;
  for (const auto& [name, content] : c.files) write_file(dir.path() / name, content);
  TailProcess tail(in(dir, c.args));
  ASSERT_TRUE(tail.wait_for_stdout(c.shown)) << tail.out();
  for (const Change& change : c.changes) {
    (change.rewrite ? write_file : append_file)(dir.path() / change.file, change.text);
  }
  ASSERT_TRUE(tail.wait_for_stdout(c.out)) << tail.out();
  EXPECT_EQ(tail.out(), c.out);
  EXPECT_EQ(tail.err(), c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, TailFollowCases, testing::ValuesIn(kFollowCases),
                         [](const testing::TestParamInfo<FollowCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tailtest
