#include "tail.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

int lines_to_show = 5;
int line_buffer_size = 128;
const char* program_name = "";
bool follow_mode = false;
bool reset_log = false;
char** file_names = nullptr;
int file_count = 0;
char windows_dir[260];
char log_path[260];

namespace {

// Reads back from the end and copies appended text in blocks of this size.
constexpr size_t kBlockSize = 128 * 1024;
char io_block[kBlockSize];

constexpr long kPollIntervalNs = 100L * 1000 * 1000;

// Decimal value with leading blanks and an optional sign, 0 without digits;
// values beyond the range of int are held at its bounds.
int parse_count(const char* text) {
  long value = strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

void write_out(const char* data, size_t length) { fwrite(data, 1, length, stdout); }

void grow_line(char** line) {
  if (line_buffer_size > INT_MAX / 2) {
    errno = ENOMEM;
    fatal_error("realloc");
  }
  line_buffer_size *= 2;
  char* larger = static_cast<char*>(realloc(*line, static_cast<size_t>(line_buffer_size)));
  if (larger == nullptr) fatal_error("realloc");
  *line = larger;
}

// Reads count bytes at offset; false on a read error or when the file ends
// before them (it was cut meanwhile).
bool read_at(int fd, char* into, size_t count, off_t offset) {
  while (count > 0) {
    ssize_t got = pread(fd, into, count, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    count -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

// Offset where the last `count` lines of the first `end` bytes start, found by
// reading back from the end; -1 on a read error.  The last byte ends the last
// line whether or not it is a line feed, so the search starts before it.
off_t start_of_last_lines(int fd, off_t end, int count) {
  if (count == 0) return end;
  int found = 0;
  off_t block_end = end - 1;
  while (block_end > 0) {
    size_t length = block_end < static_cast<off_t>(kBlockSize) ? static_cast<size_t>(block_end) : kBlockSize;
    off_t block_start = block_end - static_cast<off_t>(length);
    if (!read_at(fd, io_block, length, block_start)) return -1;
    while (const void* feed = memrchr(io_block, '\n', length)) {
      length = static_cast<size_t>(static_cast<const char*>(feed) - io_block);
      if (++found == count) return block_start + static_cast<off_t>(length) + 1;
    }
    block_end = block_start;
  }
  return 0;
}

// Prints the last lines of a regular file without reading what lies before
// them, and leaves the file positioned after the text printed.  False, with
// the file rewound, when the file is no regular file with a size (a pipe, a
// terminal, a /proc file) or could not be read: those are read forward.
bool print_last_lines_from_end(FILE* stream) {
  int fd = fileno(stream);
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) return false;
  off_t end = status.st_size;
  off_t position = start_of_last_lines(fd, end, lines_to_show);
  if (position < 0) {
    rewind(stream);
    return false;
  }
  while (position < end) {
    size_t length = end - position < static_cast<off_t>(kBlockSize) ? static_cast<size_t>(end - position) : kBlockSize;
    ssize_t got = pread(fd, io_block, length, position);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    write_out(io_block, static_cast<size_t>(got));
    position += got;
  }
  lseek(fd, position, SEEK_SET);
  return true;
}

// Reads the whole stream forward, keeping the newest lines.
void print_last_lines_by_reading(FILE* stream) {
  LineRing ring(static_cast<size_t>(lines_to_show));
  size_t length = 0;
  while (char* line = read_line(stream, &length)) ring.push(line, length);
  for (size_t index = 0; index < ring.size(); ++index) write_out(ring.text(index), ring.length(index));
}

// Whether a regular file's size reaches the descriptor's read position;
// true for anything else, which has no size to shrink.
bool size_covers_position(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return true;
  off_t position = lseek(fd, 0, SEEK_CUR);
  return position < 0 || status.st_size >= position;
}

// Opens a file for reading; a folder counts as a file that cannot be opened.
FILE* open_for_reading(const char* name) {
  FILE* stream = fopen(name, "r");
  struct stat status;
  if (stream != nullptr && fstat(fileno(stream), &status) == 0 && S_ISDIR(status.st_mode)) {
    fclose(stream);
    errno = EISDIR;
    return nullptr;
  }
  return stream;
}

// Fills windows_dir from WINDIR, or a folder in the user's home when it is
// unset; false when the directory does not fit.
bool read_windows_dir() {
  const char* dir = getenv("WINDIR");
  if (dir != nullptr && *dir != '\0') {
    return static_cast<size_t>(snprintf(windows_dir, sizeof windows_dir, "%s", dir)) < sizeof windows_dir;
  }
  const char* home = getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* user = getpwuid(getuid());
    home = user != nullptr ? user->pw_dir : "";
  }
  return static_cast<size_t>(snprintf(windows_dir, sizeof windows_dir, "%s/.local/share/kestralon/windows", home)) <
         sizeof windows_dir;
}

// Formats log_path; false when it does not fit.
bool format_log_path() {
  return static_cast<size_t>(snprintf(log_path, sizeof log_path, "%s/System32/drivers/brimletlog.txt", windows_dir)) <
         sizeof log_path;
}

void show_driver_log() {
  bool dir_fits = read_windows_dir();
  bool path_fits = format_log_path() && dir_fits;
  follow_mode = true;
  // A path cut short would name another file, which "-reset" would empty or create.
  if (!path_fits) {
    errno = ENAMETOOLONG;
    perror(log_path);
    return;
  }
  if (reset_log) {
    FILE* emptied = fopen(log_path, "w+");
    if (emptied != nullptr) fclose(emptied);
  }
  FILE* log = open_for_reading(log_path);
  if (log == nullptr) {
    perror(log_path);
    return;
  }
  printf("===== %s =====\n", log_path);
  tail_lines(log);
  fclose(log);
}

}  // namespace

void usage() { printf("Usage: %s [-reset] [-f] [-n lines] [filename ...]\n", program_name); }

void fatal_error(const char* operation) {
  if (operation != nullptr) perror(operation);
  exit(1);
}

void parse_args(int argc, char** argv) {
  file_count = 0;
  if (argc <= 1) return;
  if (argc == 2 && strcmp(argv[1], "-reset") == 0) {
    printf("Resetting the log file...\n");
    reset_log = true;
    return;
  }
  file_names = static_cast<char**>(malloc(sizeof(char*) * static_cast<size_t>(argc)));
  if (file_names == nullptr) fatal_error("malloc");
  for (int index = 1; index < argc; ++index) {
    const char* argument = argv[index];
    if (argument[0] != '-' || argument[1] == '\0') {
      char* copy = strdup(argument);
      if (copy == nullptr) fatal_error("malloc");
      file_names[file_count++] = copy;
      continue;
    }
    switch (argument[1]) {
      case 'f':
      case 'F':
        follow_mode = true;
        break;
      case 'n':
      case 'N':
        if (index + 1 >= argc) {
          usage();
          break;
        }
        lines_to_show = parse_count(argv[++index]);
        // The ring needs lines_to_show + 1 slots: a negative count is refused like 0.
        if (lines_to_show <= 0) {
          lines_to_show = 0;
          usage();
        }
        break;
      default:
        break;
    }
  }
  // Following never ends, so only the first file is shown and followed.
  if (follow_mode && file_count > 1) usage();
}

char* read_line(FILE* stream, size_t* length) {
  char* line = static_cast<char*>(malloc(static_cast<size_t>(line_buffer_size)));
  if (line == nullptr) fatal_error("malloc");
  size_t used = 0;
  int c;
  while ((c = getc_unlocked(stream)) != EOF) {
    // One byte stays free for the terminator.
    if (used + 1 >= static_cast<size_t>(line_buffer_size)) grow_line(&line);
    line[used++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (used == 0 || ferror(stream)) {
    free(line);
    return nullptr;
  }
  line[used] = '\0';
  *length = used;
  return line;
}

LineRing::~LineRing() {
  for (size_t slot = 0; slot < count_; ++slot) free(slots_[slot].text);
  free(slots_);
}

void LineRing::push(char* text, size_t length) {
  if (limit_ == 0) {
    free(text);
    return;
  }
  if (count_ == limit_) {
    free(slots_[oldest_].text);
    slots_[oldest_] = {text, length};
    oldest_ = (oldest_ + 1) % count_;
    return;
  }
  // Until the ring is full the lines lie in order from slot 0, so growing
  // keeps them where they are.
  if (count_ == capacity_) {
    size_t larger = capacity_ == 0 ? 16 : capacity_ * 2;
    if (larger > limit_) larger = limit_;
    Slot* grown = static_cast<Slot*>(realloc(slots_, larger * sizeof(Slot)));
    if (grown == nullptr) fatal_error(slots_ == nullptr ? "malloc" : "realloc");
    slots_ = grown;
    capacity_ = larger;
  }
  slots_[count_++] = {text, length};
}

void tail_lines(FILE* stream) {
  if (!print_last_lines_from_end(stream)) print_last_lines_by_reading(stream);
  if (follow_mode) dump(stream);
}

void dump(FILE* stream) {
  // Taken before the last lines show, so that a shrink right after them is seen.
  int fd = fileno(stream);
  bool size_tracks_reads = size_covers_position(fd);
  // What was printed so far shows before the first poll, not with the first
  // appended text.
  fflush(stdout);
  const timespec poll_interval{0, kPollIntervalNs};
  for (;;) {
    ssize_t got = read(fd, io_block, kBlockSize);
    if (got > 0) {
      write_out(io_block, static_cast<size_t>(got));
      fflush(stdout);
    } else if (got == 0) {
      clearerr(stream);
      // A file that shrank below the read position was emptied or cut (the
      // driver log's reset does so): its text starts again at its beginning.
      // A file whose size never covered what was read (/proc) tells nothing
      // by its size.
      bool covers = size_covers_position(fd);
      if (size_tracks_reads && !covers) {
        lseek(fd, 0, SEEK_SET);
        continue;
      }
      size_tracks_reads = covers;
      nanosleep(&poll_interval, nullptr);
    } else if (errno != EINTR) {
      fatal_error("dump: fgetc");
    }
  }
}

int tail_main(int argc, char** argv) {
  if (argc > 0) program_name = argv[0];
  usage();
  parse_args(argc, argv);
  if (file_count == 0) {
    show_driver_log();
    return 0;
  }
  for (int index = 0; index < file_count; ++index) {
    FILE* stream = open_for_reading(file_names[index]);
    if (stream == nullptr) {
      perror(file_names[index]);
      continue;
    }
    if (file_count > 1) printf("===== %s =====\n", file_names[index]);
    tail_lines(stream);
    fclose(stream);
  }
  return 0;
}
