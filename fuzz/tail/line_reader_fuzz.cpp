// tail's line reader on any bytes: the lines it gives are the input cut
// after each line feed, nothing lost or added, each with its terminator; the
// ring keeps exactly the newest of them.
//
// Input: one byte for the ring's limit (0 to 255), one for the line buffer's
// starting size (1 to 256 bytes, so that it doubles early and often), then
// the stream's bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tail.h"

namespace {

void check(bool holds, const char* what) {
  if (!holds) {
    fprintf(stderr, "line reader: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size <= 2) return 0;
  const size_t limit = data[0];
  line_buffer_size = 1 << (data[1] % 9);
  const char* text = reinterpret_cast<const char*>(data + 2);
  const size_t text_size = size - 2;
  FILE* stream = fmemopen(const_cast<char*>(text), text_size, "r");
  check(stream != nullptr, "fmemopen failed");

  std::vector<std::string> lines;
  std::string joined;
  {
    LineRing ring(limit);
    size_t length = 0;
    while (char* line = read_line(stream, &length)) {
      check(length > 0, "an empty line");
      check(line[length] == '\0', "no terminator after the line");
      const void* feed = memchr(line, '\n', length);
      check(feed == nullptr || feed == line + length - 1, "a line feed inside a line");
      check(lines.empty() || lines.back().back() == '\n', "a line after one without a line feed");
      lines.emplace_back(line, length);
      joined.append(line, length);
      ring.push(line, length);
    }
    check(joined == std::string(text, text_size), "the lines do not add up to the input");

    const size_t kept = lines.size() < limit ? lines.size() : limit;
    check(ring.size() == kept, "the ring keeps the wrong number of lines");
    for (size_t index = 0; index < kept; ++index) {
      const std::string& expected = lines[lines.size() - kept + index];
      check(ring.length(index) == expected.size() && memcmp(ring.text(index), expected.data(), expected.size()) == 0,
            "the ring holds another line than the newest ones");
    }
  }
  fclose(stream);
  return 0;
}
