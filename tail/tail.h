// tail: prints the last lines of text files and follows them; without file
// names it shows and follows the driver log under the Windows directory.
#pragma once

#include <cstddef>
#include <cstdio>

// Settings, all filled before any file is read.
extern int lines_to_show;
extern int line_buffer_size;
extern const char* program_name;
extern bool follow_mode;
extern bool reset_log;
extern char** file_names;
extern int file_count;
extern char windows_dir[260];
extern char log_path[260];

void usage();
[[noreturn]] void fatal_error(const char* operation);
void parse_args(int argc, char** argv);

// One whole line, line feed included (none on the file's last line when it
// has no line feed), in a new heap buffer of which *length bytes are the line
// and one more byte is a terminator; nullptr at the end of the file or after a
// read error.  Lines may hold NUL bytes.
char* read_line(FILE* stream, size_t* length);

// The newest lines of a stream read forward, at most `limit` of them, each a
// buffer from read_line that the ring owns.  Its room grows as lines arrive,
// so a large limit costs only the lines actually held.
class LineRing {
 public:
  explicit LineRing(size_t limit) : limit_(limit) {}
  ~LineRing();
  LineRing(const LineRing&) = delete;
  LineRing& operator=(const LineRing&) = delete;

  // Takes the line over; past the limit the oldest line is freed.
  void push(char* text, size_t length);
  size_t size() const { return count_; }
  // The index-th kept line, oldest first.
  const char* text(size_t index) const { return slots_[(oldest_ + index) % count_].text; }
  size_t length(size_t index) const { return slots_[(oldest_ + index) % count_].length; }

 private:
  struct Slot {
    char* text;
    size_t length;
  };
  size_t limit_;
  Slot* slots_ = nullptr;
  size_t capacity_ = 0;
  size_t count_ = 0;
  size_t oldest_ = 0;
};

void tail_lines(FILE* stream);
[[noreturn]] void dump(FILE* stream);
int tail_main(int argc, char** argv);
