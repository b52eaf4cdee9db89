// Chunk-size lines and trailer sections are held whole before they are
// parsed: each may have 16384 bytes, and one past it is answered (400 for a
// chunk-size line, 431 for a trailer section) while the client is still
// sending it. The server goes on serving everyone else.
#include <atomic>
#include <thread>

#include "http_queue_fixture.h"
#include "request_checks.h"

namespace {

using namespace httpapi_test;

constexpr std::size_t kLimit = 16384;
static_assert(httpapi::kChunkFramingLimit == kLimit);

const std::string kChunkedGet = "GET /framed HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kChunkedPost = "POST /framed HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunk-size line of exactly `size` bytes (line break included) for a
// chunk of "hello", padded with an extension.
std::string ChunkLine(std::size_t size) {
  std::string line = "5;x=" + std::string(size - 6, 'e') + "\r\n";
  EXPECT_EQ(line.size(), size);
  return line;
}

// A trailer section of exactly `size` bytes: the last chunk's line, one
// trailer field, the blank line.
std::string TrailerSection(std::size_t size) {
  std::string section = "0\r\nX-T: " + std::string(size - 12, 't') + "\r\n\r\n";
  EXPECT_EQ(section.size(), size);
  return section;
}

TEST_F(HttpQueue, ChunkLinesAndTrailerSectionsUpToTheLimitAreTakenOneMoreIsRefused) {
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: taken, with the body "hello"
  } cases[] = {
      {"chunk line at the limit, first", kChunkedPost + ChunkLine(kLimit) + "hello\r\n0\r\n\r\n", 0},
      {"chunk line past the limit, first", kChunkedPost + ChunkLine(kLimit + 1) + "hello\r\n0\r\n\r\n", 400},
      {"chunk line at the limit, after data",
       kChunkedPost + "0002\r\nhe\r\n" + ChunkLine(kLimit).replace(0, 1, "3") + "llo\r\n0\r\n\r\n", 0},
      {"chunk line past the limit, after data",
       kChunkedPost + "2\r\nhe\r\n" + ChunkLine(kLimit + 1).replace(0, 1, "3") + "llo\r\n0\r\n\r\n", 400},
      {"trailer section at the limit, after data", kChunkedPost + "5\r\nhello\r\n" + TrailerSection(kLimit), 0},
      {"trailer section past the limit, after data", kChunkedPost + "5\r\nhello\r\n" + TrailerSection(kLimit + 1),
       431},
      {"last chunk line past the limit", kChunkedPost + "5\r\nhello\r\n0;" + std::string(kLimit, 'e') + "\r\n\r\n",
       400},
  };
  for (const Case& c : cases) {
    Client client(port_);
    client.Send(c.request);
    if (c.status != 0) {
      auto reply = client.Read();
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->status, c.status) << c.name;
      EXPECT_TRUE(client.ClosedByServer()) << c.name;
      continue;
    }
    SCOPED_TRACE(c.name);
    ExpectServedAsSent(client, "/framed", "hello");
  }
  ServeQuickGet();  // the first request the caller sees past the taken ones
}

// Hostile framing, streamed by a thread of its own while the answer is
// read (the server stops reading it at the limit): each is refused,
// nothing reaches the caller, and the next client is served.
TEST_F(HttpQueue, HostileChunkLinesAndTrailersAreRefusedWhileStillArriving) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::string start;  // sent first
    std::string piece;  // then sent over and over, up to `total` bytes
    std::size_t total;
    std::string end;  // then sent, when the server still reads
    const char* status_line;
  } cases[] = {
      {"chunk line with 8 MiB of extension", kChunkedPost + "5;", "e", 8 * kMiB, "\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"8 MiB of leading zeros", kChunkedPost, "0", 8 * kMiB, "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"GET with a trailer field of 65534 bytes", kChunkedGet + "0\r\nX: ", "a", 65534, "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"trailer field of 8 MiB after data", kChunkedPost + "5\r\nhello\r\n0\r\nX: ", "a", 8 * kMiB, "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"8 MiB of trailer lines", kChunkedPost + "5\r\nhello\r\n0\r\n", "X-Trailer: value\r\n", 8 * kMiB, "\r\n",
       "HTTP/1.1 431 "},
  };
  for (const Case& c : cases) {
    int fd = ConnectRaw(port_);
    ASSERT_GE(fd, 0) << c.name;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
      if (::send(fd, c.start.data(), c.start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(c.start.size())) return;
      std::string block;
      while (block.size() < 64 * 1024) block += c.piece;
      while (!stop && sent < c.total) {
        std::size_t want = std::min(block.size(), c.total - sent);
        ssize_t n = ::send(fd, block.data(), want, MSG_NOSIGNAL);
        if (n <= 0) return;  // the server has closed
        sent += static_cast<std::size_t>(n);
      }
      if (!stop) ::send(fd, c.end.data(), c.end.size(), MSG_NOSIGNAL);
    });
    std::string reply = ReadHead(fd);
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << c.name << ": " << reply;
  }
  ServeQuickGet();
}

}  // namespace
