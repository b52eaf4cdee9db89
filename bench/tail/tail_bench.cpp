// Times our tail against another tail (coreutils) in one run on the same files:
//   tail_bench OTHER_TAIL BIG_FILE WORK_DIR
// 1. the last 5 lines of BIG_FILE, median of many runs;
// 2. following a file in WORK_DIR to which 200 MB are appended: the time from
//    the first append until all of it has come out, median of a few runs.
// Prints each time and the ratio ours / other.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kAppendTotal = 200u * 1000 * 1000;
constexpr size_t kAppendChunk = 1u << 20;
constexpr int kLastLinesRuns = 41;
constexpr int kFollowRuns = 5;

[[noreturn]] void die(const char* what) {
  perror(what);
  exit(2);
}

// Starts argv with standard output to a pipe; returns the pid and the read end.
pid_t start(const std::vector<std::string>& args, int* out_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    dup2(fds[1], 1);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  *out_fd = fds[0];
  return pid;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One run of `tail -n 5 file`, output drained; wall time in seconds.
double time_last_lines(const std::string& program, const std::string& file) {
  auto begin = Clock::now();
  int out_fd;
  pid_t pid = start({program, "-n", "5", file}, &out_fd);
  char buffer[65536];
  while (read(out_fd, buffer, sizeof buffer) > 0) {
  }
  close(out_fd);
  int status;
  waitpid(pid, &status, 0);
  return seconds_since(begin);
}

// Reads from fd until `wanted` bytes have come, or the deadline; false then.
bool read_bytes(int fd, size_t wanted, Clock::time_point deadline) {
  static char buffer[1 << 20];
  size_t got = 0;
  while (got < wanted) {
    if (Clock::now() > deadline) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// One run of following a file while 200 MB are appended to it; seconds from
// the first append until the last byte has been read from the follower.
double time_follow(const std::string& program, const std::string& dir, bool ours) {
  const std::string file = dir + "/followed.log";
  const std::string first_line = "ready\n";
  FILE* created = fopen(file.c_str(), "w");
  if (created == nullptr) die(file.c_str());
  fputs(first_line.c_str(), created);
  fclose(created);

  int out_fd;
  pid_t pid = start({program, "-f", file}, &out_fd);
  // Ours prints its usage line first; both then print the one line there is.
  const size_t before = (ours ? strlen("Usage: ") + program.size() + strlen(" [-reset] [-f] [-n lines] [filename ...]\n")
                              : 0) +
                        first_line.size();
  auto deadline = Clock::now() + std::chrono::seconds(60);
  if (!read_bytes(out_fd, before, deadline)) die("follower did not start");

  std::string chunk;
  while (chunk.size() + 100 <= kAppendChunk) {
    chunk += "2024/05/17 10:42:07.123 brimlet[3]: channel " + std::to_string(chunk.size() % 97) +
             " state change, timeslot assigned\n";
  }
  chunk.resize(kAppendChunk - 1);
  chunk += '\n';

  auto begin = Clock::now();
  std::thread appender([&] {
    int fd = open(file.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) die("open for append");
    for (size_t written = 0; written < kAppendTotal;) {
      size_t length = std::min(chunk.size(), kAppendTotal - written);
      ssize_t n = write(fd, chunk.data(), length);
      if (n <= 0) die("append");
      written += static_cast<size_t>(n);
    }
    close(fd);
  });
  bool complete = read_bytes(out_fd, kAppendTotal, deadline);
  double elapsed = seconds_since(begin);
  appender.join();
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  close(out_fd);
  unlink(file.c_str());
  if (!complete) die("follower did not print all appended text");
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s OTHER_TAIL BIG_FILE WORK_DIR\n", argv[0]);
    return 2;
  }
  const std::string ours = TAIL_PROGRAM;
  const std::string other = argv[1];
  const std::string big_file = argv[2];
  const std::string dir = argv[3];

  std::vector<double> ours_last, other_last;
  for (int run = 0; run < kLastLinesRuns; ++run) {
    ours_last.push_back(time_last_lines(ours, big_file));
    other_last.push_back(time_last_lines(other, big_file));
  }
  std::vector<double> ours_follow, other_follow;
  for (int run = 0; run < kFollowRuns; ++run) {
    ours_follow.push_back(time_follow(ours, dir, true));
    other_follow.push_back(time_follow(other, dir, false));
  }

  double last_ours = median(ours_last), last_other = median(other_last);
  double follow_ours = median(ours_follow), follow_other = median(other_follow);
  printf("last 5 lines of %s (median of %d runs)\n", big_file.c_str(), kLastLinesRuns);
  printf("  ours %.3f ms, coreutils %.3f ms, ratio ours/coreutils %.2f (goal <= 1.00)\n", last_ours * 1e3,
         last_other * 1e3, last_ours / last_other);
  printf("following while %zu MB are appended (median of %d runs)\n", kAppendTotal / 1000000, kFollowRuns);
  printf("  ours %.1f ms, coreutils %.1f ms, ratio ours/coreutils %.2f (goal <= 2.00)\n", follow_ours * 1e3,
         follow_other * 1e3, follow_ours / follow_other);
  return 0;
}
