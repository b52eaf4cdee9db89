/* Preloaded into a real agent process by its tests: records every fsync and
 * fdatasync the process makes, one line each, "file <path>" or
 * "folder <path>" (the descriptor's path at the time of the call), appended
 * to the file that ORVA_FSYNC_RECORD names; then makes the call itself. So a
 * test sees the flushes that reach the system, below every wrapper of the
 * agent's own. Without the setting it only forwards. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void record(int fd) {
  const char* record_path = getenv("ORVA_FSYNC_RECORD");
  if (!record_path || !*record_path) return;
  struct stat st;
  char link[64], target[4096], line[4200];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0) length = 0;
  target[length] = '\0';
  const char* kind = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "folder" : "file";
  int written = snprintf(line, sizeof line, "%s %s\n", kind, target);
  if (written <= 0 || (size_t)written >= sizeof line) return;
  int out = open(record_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) return;
  /* One write of a whole line to a file opened for appending: lines of
   * concurrent calls do not mix. */
  ssize_t ignored = write(out, line, (size_t)written);
  (void)ignored;
  close(out);
}

int fsync(int fd) {
  static int (*next)(int);
  if (!next) next = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  record(fd);
  return next(fd);
}

int fdatasync(int fd) {
  static int (*next)(int);
  if (!next) next = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  record(fd);
  return next(fd);
}
