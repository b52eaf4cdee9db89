// The line reader's buffer: it doubles for a long line and keeps that size for
// later lines and files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tail.h"

namespace {

struct TempStream {
  explicit TempStream(const std::string& content) : stream(tmpfile()) {
    fwrite(content.data(), 1, content.size(), stream);
    rewind(stream);
  }
  ~TempStream() { fclose(stream); }
  FILE* stream;
};

// Turns one read_line result into a string that the test can compare. The length, not the closing
// zero, sets the size of the copy, so zero bytes inside a line survive. The caller owns each
// returned line, hence the free.
std::string next_line(FILE* stream) {
  size_t length = 0;
  char* line = read_line(stream, &length);
  if (line == nullptr) return "<end>";
  std::string text(line, length);
  EXPECT_EQ(line[length], '\0');
  free(line);
  return text;
}

// The size must still be 128 here, so no earlier read in this process may have grown the buffer.
// The first line has 128 bytes plus a closing zero, 129 in all, which takes 256; the long line
// needs 302 and takes 512.
TEST(TailReadLine, BufferDoublesForALongLineAndStaysLarge) {
  ASSERT_EQ(line_buffer_size, 128);
  const std::string long_line = std::string(300, 'x') + "\n";
  TempStream first(std::string(127, 'a') + "\n" + long_line + "short\n");
  EXPECT_EQ(next_line(first.stream), std::string(127, 'a') + "\n");
  EXPECT_EQ(line_buffer_size, 256);
  EXPECT_EQ(next_line(first.stream), long_line);
  EXPECT_EQ(line_buffer_size, 512);
  EXPECT_EQ(next_line(first.stream), "short\n");
  EXPECT_EQ(next_line(first.stream), "<end>");

  // The explicit length 4 keeps the zero byte and what follows it, which a plain literal would
  // lose.
  TempStream second(std::string("q\0r\n", 4) + "last without feed");
  EXPECT_EQ(next_line(second.stream), std::string("q\0r\n", 4));
  EXPECT_EQ(next_line(second.stream), "last without feed");
  EXPECT_EQ(next_line(second.stream), "<end>");
  EXPECT_EQ(line_buffer_size, 512);
}

}  // namespace
