#include "httpapi/httpapi.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "files/files.h"
#include "http_test_client.h"
#include "request_checks.h"
#include "win32/text.h"

namespace {

using httpapi::Request;
using httpapi::RequestId;
using httpapi::USHORT;
using httptest::Client;

// Descriptors open in this process.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) count += entry.path().empty() ? 0 : 1;
  return count;
}

// A request as the caller saw it, copied out of the receive buffer.
struct Received {
  ULONG result = 0;
  RequestId id = 0;
  httpapi::Verb verb = httpapi::Verb::Unknown;
  std::wstring full_url, host, path, query;
  std::string raw_url, remote;
  std::map<std::string, std::string> headers;
  bool more_body = false;
  std::uint64_t bytes_received = 0;
};

class HttpQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(api()->Initialize(), 0u);
    ASSERT_EQ(api()->CreateRequestQueue(&queue_), 0u);
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      int port = httptest::EphemeralPort();
      if (api()->AddUrl(queue_, Prefix(port).c_str()) == 0) port_ = port;
    }
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (queue_) api()->CloseRequestQueue(queue_);
    api()->Terminate();
  }

  static httpapi::HttpApi* api() { return httpapi::Current(); }
  static std::wstring Prefix(int port) { return L"http://+:" + std::to_wstring(port) + L"/"; }

  // The next request (or the one with the id), waiting for it no longer
  // than the usual wait: then the queue is closed, which ends the receive
  // with 995, so that a request that never comes fails the test instead of
  // hanging it.
  Received Receive(ULONG buffer_size = 64 * 1024, RequestId id = 0) {
    auto received = std::async(std::launch::async, [queue = queue_, buffer_size, id] {
      return ReceiveNow(queue, buffer_size, id);
    });
    if (received.wait_for(httptest::kWait) != std::future_status::ready) {
      api()->CloseRequestQueue(queue_);
      queue_ = nullptr;
    }
    return received.get();
  }

  static Received ReceiveNow(HANDLE queue, ULONG buffer_size, RequestId id) {
    std::vector<char> buffer(buffer_size);
    auto* record = reinterpret_cast<Request*>(buffer.data());
    ULONG bytes = 0;
    Received got;
    got.result = api()->ReceiveRequest(queue, id, 0, record, buffer_size, &bytes);
    if (got.result == ERROR_MORE_DATA) {
      got.id = record->request_id;
      got.bytes_received = bytes;  // the size needed
    }
    if (got.result != 0) return got;
    got.id = record->request_id;
    got.verb = record->verb;
    const httpapi::CookedUrl& url = record->cooked_url;
    got.full_url.assign(url.full_url, url.full_url_length / sizeof(wchar_t));
    got.host.assign(url.host, url.host_length / sizeof(wchar_t));
    got.path.assign(url.abs_path, url.abs_path_length / sizeof(wchar_t));
    if (url.query_string) got.query.assign(url.query_string, url.query_string_length / sizeof(wchar_t));
    got.raw_url.assign(record->raw_url, record->raw_url_length);
    for (USHORT i = 0; i < record->header_count; ++i)
      got.headers[std::string(record->headers[i].name, record->headers[i].name_length)] =
          std::string(record->headers[i].value, record->headers[i].value_length);
    got.more_body = record->flags & httpapi::kRequestFlagMoreEntityBodyExists;
    got.bytes_received = record->bytes_received;
    char text[INET_ADDRSTRLEN];
    got.remote = inet_ntop(AF_INET, &record->remote_address.sin_addr, text, sizeof text);
    return got;
  }

  ULONG Answer(RequestId id, USHORT status, const char* reason, const std::string& body,
               const char* content_type = nullptr) {
    httpapi::Response response{};
    response.status_code = status;
    response.reason = reason;
    response.reason_length = static_cast<USHORT>(std::strlen(reason));
    if (content_type) {
      response.known_headers[httpapi::kHeaderContentType].value = content_type;
      response.known_headers[httpapi::kHeaderContentType].length = static_cast<USHORT>(std::strlen(content_type));
    }
    httpapi::DataChunk chunk{};
    chunk.type = httpapi::DataChunkType::FromMemory;
    chunk.buffer = body.data();
    chunk.buffer_length = static_cast<ULONG>(body.size());
    if (!body.empty()) {
      response.entity_chunk_count = 1;
      response.entity_chunks = &chunk;
    }
    ULONG sent = 0;
    return api()->SendHttpResponse(queue_, id, 0, &response, &sent);
  }

  // Receives the whole body in chunks of chunk_size; gives the last result.
  ULONG ReceiveBody(RequestId id, std::string* body, ULONG chunk_size = 2048) {
    std::vector<char> chunk(chunk_size);
    for (;;) {
      ULONG got = 0;
      ULONG result = api()->ReceiveRequestEntityBody(queue_, id, 0, chunk.data(), chunk_size, &got);
      body->append(chunk.data(), got);
      if (result != 0) return result;
    }
  }

  // A connected plain socket, or -1.
  static int ConnectRaw(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && !Connect(fd, port)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static bool Connect(int fd, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // What arrives up to the end of a response head (or of the connection),
  // each read bounded by the usual wait.
  static std::string ReadHead(int fd) {
    std::string got;
    timeval wait{static_cast<time_t>(httptest::kWait.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char chunk[512];
    for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
      got.append(chunk, static_cast<std::size_t>(n));
    return got;
  }

  // A request that the I/O thread refuses, answered: what the I/O thread
  // had to do for events that came before it is done by then (a reset seen,
  // a request queued).
  void LetTheIoThreadCatchUp() {
    Client probe(port_);
    auto reply = probe.Request("\x01 refused\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
  }

  // A new client's GET is the next request the caller gets, and its answer
  // arrives.
  void ServeQuickGet() {
    Client quick(port_);
    quick.Send(httptest::Get("/quick"));
    Received got = Receive();
    ASSERT_EQ(got.result, 0u);
    EXPECT_EQ(got.path, L"/quick");
    ASSERT_EQ(Answer(got.id, 200, "OK", "q"), 0u);
    auto reply = quick.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "q");
  }

  HANDLE queue_ = nullptr;
  int port_ = 0;
};

TEST_F(HttpQueue, PrefixFormsPortsAndClashes) {
  for (const wchar_t* bad : {L"http://+:0/", L"http://+:65536/", L"http://+:8x8/", L"http://+:8080",
                             L"https://+:8080/", L"http://example.com:8080/", L""}) {
    EXPECT_EQ(api()->AddUrl(queue_, bad), ERROR_INVALID_PARAMETER) << win32::Narrow(bad);
  }
  EXPECT_EQ(api()->AddUrl(queue_, Prefix(port_).c_str()), ERROR_ALREADY_EXISTS);

  HANDLE other = nullptr;
  ASSERT_EQ(api()->CreateRequestQueue(&other), 0u);
  EXPECT_EQ(api()->AddUrl(other, Prefix(port_).c_str()), ERROR_ALREADY_EXISTS);  // port in use
  ASSERT_EQ(api()->RemoveUrl(queue_, Prefix(port_).c_str()), 0u);
  EXPECT_EQ(api()->RemoveUrl(queue_, Prefix(port_).c_str()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(api()->AddUrl(other, Prefix(port_).c_str()), 0u);  // free again
  EXPECT_EQ(api()->CloseRequestQueue(other), 0u);
  EXPECT_EQ(api()->AddUrl(other, Prefix(port_).c_str()), ERROR_INVALID_HANDLE);
}

TEST_F(HttpQueue, RequestRecordAndKeepAliveResponses) {
  Client client(port_);
  client.Send("GET /dir/a%20b.DDL?x=1&y=%41 HTTP/1.1\r\nHost: gw.local:1234\r\nX-Probe: yes\r\n\r\n");
  Received got = Receive();
  ASSERT_EQ(got.result, 0u);
  EXPECT_EQ(got.verb, httpapi::Verb::Get);
  std::wstring port = std::to_wstring(port_);
  EXPECT_EQ(got.full_url, L"http://gw.local:" + port + L"/dir/a b.DDL?x=1&y=%41");
  EXPECT_EQ(got.host, L"gw.local");
  EXPECT_EQ(got.path, L"/dir/a b.DDL");
  EXPECT_EQ(got.query, L"?x=1&y=%41");
  EXPECT_EQ(got.raw_url, "/dir/a%20b.DDL?x=1&y=%41");
  EXPECT_EQ(got.headers["X-Probe"], "yes");
  EXPECT_EQ(got.remote, "127.0.0.1");
  EXPECT_FALSE(got.more_body);
  EXPECT_GT(got.bytes_received, 60u);
  ASSERT_EQ(Answer(got.id, 200, "Fine As Given", "hello", "text/html"), 0u);
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->reason, "Fine As Given");
  EXPECT_EQ(reply->Header("content-type"), "text/html");
  EXPECT_EQ(reply->Header("content-length"), "5");
  EXPECT_EQ(reply->body, "hello");
  EXPECT_TRUE(reply->keep_alive);

  // The same connection carries the next request; no body still has a length.
  client.Send(httptest::Get("/second"));
  got = Receive();
  ASSERT_EQ(got.result, 0u);
  EXPECT_EQ(got.path, L"/second");
  EXPECT_TRUE(got.query.empty());
  ASSERT_EQ(Answer(got.id, 503, "Not Implemented", ""), 0u);
  reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->Header("content-length"), "0");
}

TEST_F(HttpQueue, HeadGetsHeadersOnlyAndFileBodiesAreSentWhole) {
  namespace fs = std::filesystem;
  fs::path file = fs::temp_directory_path() / ("httpapi-body-" + std::to_string(::getpid()));
  std::string content(40000, 'z');
  content += "end";
  std::ofstream(file, std::ios::binary) << content;
  HANDLE handle = files::Current()->OpenForReading(win32::Widen(file.string()).c_str());
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);

  Client client(port_);
  for (const char* verb : {"HEAD", "GET"}) {
    client.Send(std::string(verb) + " /file HTTP/1.1\r\nHost: h\r\n\r\n");
    Received got = Receive();
    ASSERT_EQ(got.result, 0u);
    httpapi::Response response{};
    response.status_code = 200;
    response.reason = "OK";
    response.reason_length = 2;
    ULONG sent = 0;
    ASSERT_EQ(api()->SendHttpResponse(queue_, got.id, httpapi::kSendFlagMoreData, &response, &sent), 0u);
    httpapi::DataChunk chunk{};
    chunk.type = httpapi::DataChunkType::FromFileHandle;
    chunk.starting_offset = 0;
    chunk.length = httpapi::kByteRangeToEof;
    chunk.file_handle = handle;
    ASSERT_EQ(api()->SendResponseEntityBody(queue_, got.id, 0, 1, &chunk, &sent), 0u);
    auto reply = client.Read(std::string(verb) == "HEAD");
    ASSERT_TRUE(reply) << verb;
    EXPECT_EQ(reply->Header("content-length"), std::to_string(content.size()));
    EXPECT_EQ(reply->body, std::string(verb) == "HEAD" ? "" : content);
  }
  files::Current()->Close(handle);
  fs::remove(file);
}

TEST_F(HttpQueue, SmallBufferGives234ThenTheSameRequestById) {
  Client client(port_);
  std::string long_header(3000, 'h');
  client.Send(httptest::Get("/big", "X-Long: " + long_header + "\r\n"));
  Received first = Receive(sizeof(Request) + 100);
  ASSERT_EQ(first.result, ERROR_MORE_DATA);
  EXPECT_NE(first.id, 0u);
  EXPECT_GT(first.bytes_received, 3000u);
  EXPECT_EQ(Receive(static_cast<ULONG>(sizeof(Request)) - 1, first.id).result, ERROR_INVALID_PARAMETER);
  Received again = Receive(static_cast<ULONG>(first.bytes_received), first.id);
  ASSERT_EQ(again.result, 0u);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.headers["X-Long"], long_header);
  ASSERT_EQ(Answer(again.id, 200, "OK", "x"), 0u);
  EXPECT_TRUE(client.Read());
}

TEST_F(HttpQueue, ARequestWhoseClientResetGives1229) {
  auto client = std::make_unique<Client>(port_);
  client->Send(httptest::Get("/big", "X-Long: " + std::string(3000, 'h') + "\r\n"));
  Received first = Receive(sizeof(Request) + 100);
  ASSERT_EQ(first.result, ERROR_MORE_DATA);
  client->Reset();
  ULONG result = ERROR_MORE_DATA;
  auto deadline = std::chrono::steady_clock::now() + httptest::kWait;
  while (result == ERROR_MORE_DATA && std::chrono::steady_clock::now() < deadline) {
    result = Receive(sizeof(Request) + 100, first.id).result;
    if (result == ERROR_MORE_DATA) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(result, ERROR_CONNECTION_INVALID);
  EXPECT_EQ(Answer(first.id, 200, "OK", "late"), ERROR_CONNECTION_INVALID);
}

// Requests still arriving, or cut off on the way, never reach the caller:
// the next request it gets is the one that arrived whole.
TEST_F(HttpQueue, HalfSentOrCutOffRequestsDoNotHoldUpOthers) {
  const std::string body_head = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n";
  Client half_header(port_);
  half_header.Send("GET /slow HTTP/1.1\r\nHost: h\r\nX-Partial: ");
  Client stalled_body(port_);
  stalled_body.Send(body_head + std::string(1000, 'b'));
  {
    Client cut_body(port_);
    cut_body.Send(body_head + std::string(1000, 'b'));
  }
  ServeQuickGet();
}

TEST_F(HttpQueue, OversizedAndMalformedRequestsAreAnsweredWithoutReachingTheCaller) {
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {httptest::Get("/", "X-Fill: " + std::string(17 * 1024, 'f') + "\r\n"), 431},
      {"GET / HTTP/1.1\r\nHost h\r\n\r\n", 400},
      {"\x01\x02 nonsense\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    Client bad(port_);
    auto reply = bad.Request(c.request);
    ASSERT_TRUE(reply) << c.status;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(bad.ClosedByServer());
  }
  Client good(port_);
  good.Send(httptest::Get("/after"));
  Received got = Receive();
  ASSERT_EQ(got.result, 0u);
  EXPECT_EQ(got.path, L"/after");  // the first request the caller sees
  Answer(got.id, 200, "OK", "");
}

TEST_F(HttpQueue, ChunkedBodyAfter100ContinueArrivesWholeBeforeTheRequest) {
  Client client(port_);
  client.Send(
      "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  client.Send("5\r\nhello\r\n");
  client.Send("6\r\n world\r\n0\r\n\r\n");
  Received got = Receive();
  ASSERT_EQ(got.result, 0u);
  EXPECT_TRUE(got.more_body);
  std::string body;
  EXPECT_EQ(ReceiveBody(got.id, &body, 4), ERROR_HANDLE_EOF);
  EXPECT_EQ(body, "hello world");
  ULONG none = 0;
  char byte;
  EXPECT_EQ(api()->ReceiveRequestEntityBody(queue_, got.id, 0, &byte, 1, &none), ERROR_HANDLE_EOF);
  ASSERT_EQ(Answer(got.id, 200, "OK", body), 0u);
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "hello world");
}

// A body larger than the memory bound goes through the temporary file.
TEST_F(HttpQueue, LargeBodyIsReceivedWholeInChunks) {
  std::string sent;
  for (int i = 0; sent.size() < 300000; ++i) sent += std::to_string(i) + ",";
  Client client(port_);
  client.Send(httptest::Post("/big", sent));
  Received got = Receive();
  ASSERT_EQ(got.result, 0u);
  std::string body;
  EXPECT_EQ(ReceiveBody(got.id, &body, 7000), ERROR_HANDLE_EOF);
  EXPECT_EQ(body, sent);
  Answer(got.id, 200, "OK", "");
  EXPECT_TRUE(client.Read());
}

// A response the caller gives is written out by the I/O side: a client that
// reads nothing holds up neither the caller nor other clients.
TEST_F(HttpQueue, ClientThatDoesNotReadALargeResponseHoldsUpNobody) {
  Client sleeper(port_);
  sleeper.Send(httptest::Get("/large"));
  Received large = Receive();
  ASSERT_EQ(large.result, 0u);
  auto answered = std::async(std::launch::async, [&] { return Answer(large.id, 200, "OK", std::string(32 << 20, 'L')); });
  ASSERT_EQ(answered.wait_for(httptest::kWait), std::future_status::ready);
  EXPECT_EQ(answered.get(), 0u);

  ServeQuickGet();
  auto late = sleeper.Read();  // the sleeper wakes up and still gets it whole
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body.size(), 32u << 20);
}

// The Content-Length the caller gives is what the peer waits for: a body of
// another size is refused, as the system's API refuses it.
TEST_F(HttpQueue, ContentLengthMustMatchTheBodySent) {
  struct Case {
    const char* name;
    const char* length;
    std::vector<std::string> sends;  // the last one ends the response
    std::vector<ULONG> results;
    bool refused_before_sending = false;  // the request can still be answered
  } cases[] = {
      {"one send, body shorter", "10", {"hello"}, {ERROR_INVALID_PARAMETER}},
      {"one send, body longer", "3", {"hello"}, {ERROR_INVALID_PARAMETER}},
      {"not a number", "1x", {"hello"}, {ERROR_INVALID_PARAMETER}, true},
      {"more data goes past it", "4", {"", "hello"}, {0, ERROR_INVALID_PARAMETER}},
      {"last send ends short", "10", {"", "hello", "!"}, {0, 0, ERROR_INVALID_PARAMETER}},
      {"adds up", "6", {"", "hello", "!"}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    Client client(port_);
    client.Send(httptest::Get("/x"));
    Received got = Receive();
    ASSERT_EQ(got.result, 0u) << c.name;
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
      httpapi::DataChunk chunk{};
      chunk.type = httpapi::DataChunkType::FromMemory;
      chunk.buffer = c.sends[i].data();
      chunk.buffer_length = static_cast<ULONG>(c.sends[i].size());
      USHORT chunks = c.sends[i].empty() ? 0 : 1;
      ULONG flags = i + 1 < c.sends.size() ? httpapi::kSendFlagMoreData : 0;
      ULONG sent = 0, result;
      if (i == 0) {
        httpapi::Response response{};
        response.status_code = 200;
        response.reason = "OK";
        response.reason_length = 2;
        response.known_headers[httpapi::kHeaderContentLength] = {static_cast<USHORT>(std::strlen(c.length)), c.length};
        response.entity_chunk_count = chunks;
        response.entity_chunks = &chunk;
        result = api()->SendHttpResponse(queue_, got.id, flags, &response, &sent);
      } else {
        result = api()->SendResponseEntityBody(queue_, got.id, flags, chunks, &chunk, &sent);
      }
      EXPECT_EQ(result, c.results[i]) << c.name << ", send " << i;
      if (result != 0) break;
    }
    if (c.results.back() == 0) {
      auto reply = client.Read();
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->body, "hello!");
    } else if (c.refused_before_sending) {
      EXPECT_EQ(Answer(got.id, 200, "OK", "late"), 0u) << c.name;
      EXPECT_TRUE(client.Read()) << c.name;
    } else {
      EXPECT_EQ(Answer(got.id, 200, "OK", "late"), ERROR_CONNECTION_INVALID) << c.name;
      EXPECT_FALSE(client.Read()) << c.name;  // no whole response, and the connection ends
    }
  }
}

// A client that shuts down its sending side after its requests has sent
// them whole: each is served, and the connection ends after the answers.
TEST_F(HttpQueue, HalfClosedClientGetsItsAnswersThenTheConnectionEnds) {
  struct Sent {
    std::string request;
    std::string body;
  };
  struct Case {
    const char* name;
    std::vector<Sent> sent;
  } cases[] = {
      {"GET", {{httptest::Get("/one"), ""}}},
      {"POST", {{httptest::Post("/one", "posted body"), "posted body"}}},
      {"HTTP/1.0 GET", {{"GET /one HTTP/1.0\r\n\r\n", ""}}},
      {"two pipelined", {{httptest::Get("/one"), ""}, {httptest::Post("/two", std::string(100000, 'p')), std::string(100000, 'p')}}},
  };
  for (const Case& c : cases) {
    Client client(port_);
    for (const Sent& sent : c.sent) client.Send(sent.request);
    client.HalfClose();
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      Received got = Receive();
      ASSERT_EQ(got.result, 0u) << c.name;
      std::string body;
      if (got.more_body) {
        EXPECT_EQ(ReceiveBody(got.id, &body), ERROR_HANDLE_EOF) << c.name;
      }
      EXPECT_EQ(body, c.sent[i].body) << c.name;
      ASSERT_EQ(Answer(got.id, 200, "OK", "answer " + std::to_string(i)), 0u) << c.name;
    }
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      auto reply = client.Read();
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->body, "answer " + std::to_string(i)) << c.name;
    }
    EXPECT_TRUE(client.ClosedByServer()) << c.name;
  }
}

// A request whose client resets its connection while the request waits for
// the caller is dropped: the caller gets the next client's request, and
// nothing of the dropped one (connection, spooled body) stays open.
TEST_F(HttpQueue, QueuedRequestOfAClientThatResetIsNeverHandedOut) {
  const std::size_t descriptors = OpenDescriptors();
  struct Case {
    std::string request;
    bool queued_before_the_reset;  // else the reset may come with it
  } cases[] = {
      {httptest::Get("/gone"), true},
      {httptest::Post("/gone", std::string(200000, 'g')), true},
      {httptest::Get("/gone"), false},
  };
  for (const Case& c : cases) {
    Client leaving(port_);
    leaving.Send(c.request);
    if (c.queued_before_the_reset) LetTheIoThreadCatchUp();
    leaving.Reset();
    LetTheIoThreadCatchUp();  // the reset is seen
    // The caller waits before the next client comes: it looks at the dropped
    // request, if anything, after the reset alone.
    auto next = std::async(std::launch::async, [&] { return Receive(); });
    Client staying(port_);
    staying.Send(httptest::Get("/next"));
    Received got = next.get();
    ASSERT_EQ(got.result, 0u);
    EXPECT_EQ(got.path, L"/next");
    ASSERT_EQ(Answer(got.id, 200, "OK", "n"), 0u);
    EXPECT_TRUE(staying.Read());
  }
  EXPECT_TRUE(httptest::WaitUntil([&] { return OpenDescriptors() == descriptors; }))
      << OpenDescriptors() << " descriptors open, " << descriptors << " before";
}

// The request head (request line, header fields and the blank line after
// them) may have 16384 bytes, with or without a body behind it; one more
// byte is refused with 431.
TEST_F(HttpQueue, RequestHeadOf16384BytesIsTakenAndOneMoreIs431) {
  for (const std::string start : {"GET /limit HTTP/1.1\r\nHost: h\r\nX-Fill: ",
                                  "POST /limit HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nX-Fill: "}) {
    for (std::size_t size : {httpapi::kHeaderLimit, httpapi::kHeaderLimit + 1}) {
      std::string head = start + std::string(size - start.size() - 4, 'f') + "\r\n\r\n";
      ASSERT_EQ(head.size(), size);
      Client client(port_);
      client.Send(head + (start[0] == 'P' ? "hello" : ""));
      if (size > httpapi::kHeaderLimit) {
        auto reply = client.Read();
        ASSERT_TRUE(reply) << start << size;
        EXPECT_EQ(reply->status, 431);
        EXPECT_TRUE(client.ClosedByServer());
        continue;
      }
      Received got = Receive();
      ASSERT_EQ(got.result, 0u) << start;
      EXPECT_EQ(got.bytes_received, size);
      std::string body;
      if (got.more_body) ReceiveBody(got.id, &body);
      EXPECT_EQ(body, start[0] == 'P' ? "hello" : "");
      ASSERT_EQ(Answer(got.id, 200, "OK", "taken"), 0u);
      EXPECT_TRUE(client.Read());
    }
  }
}

// A body framed by anything but chunked alone is refused before the caller
// hears of it, and the connection closes: its end could not be found, or it
// would reach the caller still coded.
TEST_F(HttpQueue, TransferCodingsOtherThanChunkedAloneAreRefused) {
  const std::string post = "POST /coded HTTP/1.1\r\nHost: h\r\n";
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: taken, with the body "hello"
  } cases[] = {
      {"gzip alone", post + "Transfer-Encoding: gzip\r\n\r\n" + body, 400},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n" + body, 400},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + body, 400},
      {"chunked not last, two fields", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + body, 400},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + body, 400},
      {"chunked with a parameter", post + "Transfer-Encoding: chunked;x=1\r\n\r\n" + body, 400},
      {"empty", post + "Transfer-Encoding: \r\n\r\n" + body, 400},
      {"gzip with a length", post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"length then gzip", post + "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\nhello", 400},
      {"HTTP/1.0 chunked", "POST /coded HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 400},
      {"gzip before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + body, 501},
      {"gzip before chunked, two fields", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 501},
      {"chunked in capitals among empty elements", post + "Transfer-Encoding: , CHUNKED ,\r\n\r\n" + body, 0},
  };
  for (const Case& c : cases) {
    Client client(port_);
    client.Send(c.request);
    if (c.status == 0) {
      Received got = Receive();
      ASSERT_EQ(got.result, 0u) << c.name;
      EXPECT_EQ(got.path, L"/coded") << c.name;
      std::string received;
      EXPECT_EQ(ReceiveBody(got.id, &received), ERROR_HANDLE_EOF);
      EXPECT_EQ(received, "hello") << c.name;
      ASSERT_EQ(Answer(got.id, 200, "OK", ""), 0u);
      EXPECT_TRUE(client.Read()) << c.name;
      continue;
    }
    auto reply = client.Read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_TRUE(client.ClosedByServer()) << c.name;
  }
  ServeQuickGet();  // the first request the caller sees
}

// A response body that cannot be taken (a file that cannot be read here)
// leaves a request that has sent nothing to be answered otherwise; once the
// headers are out, the response is given up with its connection, so the
// client is not left waiting for the rest. Nothing stays open after either.
TEST_F(HttpQueue, BodyThatCannotBeTakenLeavesTheRequestAnswerableOrEndsItsConnection) {
  const std::size_t descriptors = OpenDescriptors();
  httpapi::DataChunk unreadable{};
  unreadable.type = httpapi::DataChunkType::FromFileHandle;
  unreadable.length = httpapi::kByteRangeToEof;
  unreadable.file_handle = reinterpret_cast<HANDLE>(std::intptr_t{987654});
  httpapi::Response response{};
  response.status_code = 200;
  response.reason = "OK";
  response.reason_length = 2;
  response.known_headers[httpapi::kHeaderContentLength] = {2, "10"};
  ULONG sent = 0;
  {
    Client client(port_);
    client.Send(httptest::Get("/whole"));
    Received got = Receive();
    ASSERT_EQ(got.result, 0u);
    response.entity_chunk_count = 1;
    response.entity_chunks = &unreadable;
    EXPECT_NE(api()->SendHttpResponse(queue_, got.id, 0, &response, &sent), 0u);
    ASSERT_EQ(Answer(got.id, 500, "Internal Server Error", ""), 0u);
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
  }
  {
    Client client(port_);
    client.Send(httptest::Get("/in-parts"));
    Received got = Receive();
    ASSERT_EQ(got.result, 0u);
    response.entity_chunk_count = 0;
    ASSERT_EQ(api()->SendHttpResponse(queue_, got.id, httpapi::kSendFlagMoreData, &response, &sent), 0u);
    EXPECT_NE(api()->SendResponseEntityBody(queue_, got.id, 0, 1, &unreadable, &sent), 0u);
    EXPECT_FALSE(client.Read());  // the headers, then the end
    EXPECT_EQ(Answer(got.id, 500, "Internal Server Error", ""), ERROR_CONNECTION_INVALID);
  }
  EXPECT_TRUE(httptest::WaitUntil([&] { return OpenDescriptors() == descriptors; }))
      << OpenDescriptors() << " descriptors open, " << descriptors << " before";
}

TEST_F(HttpQueue, ClosingTheQueueEndsAPendingReceive) {
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    api()->CloseRequestQueue(queue_);
  });
  EXPECT_EQ(Receive().result, ERROR_OPERATION_ABORTED);
  closer.join();
  EXPECT_EQ(Receive().result, ERROR_INVALID_HANDLE);
  queue_ = nullptr;
}

// Small limits, so that the cases are quick: bodies of at most 1000 bytes,
// 300 ms for a whole body, a long idle time-out.
class HttpQueueLimits : public HttpQueue {
 protected:
  void SetUp() override {
    ::setenv("ORVA_HTTP_MAX_BODY_BYTES", "1000", 1);
    ::setenv("ORVA_HTTP_BODY_TIMEOUT_MS", "300", 1);
    ::setenv("ORVA_HTTP_IDLE_TIMEOUT_MS", "60000", 1);
    HttpQueue::SetUp();
    ::unsetenv("ORVA_HTTP_MAX_BODY_BYTES");
    ::unsetenv("ORVA_HTTP_BODY_TIMEOUT_MS");
    ::unsetenv("ORVA_HTTP_IDLE_TIMEOUT_MS");
  }
};

TEST_F(HttpQueueLimits, BadOrOversizedBodiesAreAnsweredBeforeTheConnectionCloses) {
  const std::string head = "POST /up HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"chunk size not hex", chunked + "zz\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk longer than its size", chunked + "2\r\nhello\r\n0\r\n\r\n", 400},
      {"length past the limit", head + "Content-Length: 1001\r\n\r\n" + std::string(1001, 'x'), 413},
      {"length past the limit, body not sent", head + "Content-Length: 99999999\r\n\r\n", 413},
      {"chunks past the limit", chunked + "3e8\r\n" + std::string(1000, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    Client bad(port_);
    auto reply = bad.Request(c.request);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_TRUE(bad.ClosedByServer()) << c.name;
  }
  Client good(port_);
  good.Send(httptest::Post("/fits", std::string(1000, 'y')));
  Received got = Receive();
  ASSERT_EQ(got.result, 0u);
  EXPECT_EQ(got.path, L"/fits");  // the first request the caller sees
  std::string body;
  EXPECT_EQ(ReceiveBody(got.id, &body), ERROR_HANDLE_EOF);
  EXPECT_EQ(body.size(), 1000u);
  Answer(got.id, 200, "OK", "");
}

// One byte well within every idle time-out, for ever: the body's deadline
// ends it.
TEST_F(HttpQueueLimits, TricklingBodyIsCutAtItsDeadlineWith408) {
  // A plain socket: one thread writes to it while this one reads.
  int trickler = ConnectRaw(port_);
  ASSERT_GE(trickler, 0);
  const std::string head = "POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 900\r\n\r\n";
  ASSERT_EQ(::send(trickler, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    for (int i = 0; i < 800 && !stop; ++i) {
      if (::send(trickler, "x", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::string reply = ReadHead(trickler);
  stop = true;
  drip.join();
  ::close(trickler);
  EXPECT_EQ(reply.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << reply;
  ServeQuickGet();
}

// With no descriptor left, a waiting connection cannot be accepted: the
// server pauses between attempts instead of spinning, and takes the
// connection once descriptors are free again.
TEST_F(HttpQueue, AcceptWithoutDescriptorsBacksOffAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need free descriptors";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // made before the table is full
  ASSERT_GE(client, 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  bool connected = Connect(client, port_);

  // Over a stretch of wall time, a spinning accept would take a whole core.
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::getrusage(RUSAGE_SELF, &after);
  auto wall = std::chrono::steady_clock::now() - start;
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  EXPECT_LT(cpu(after) - cpu(before), wall / 2);

  const std::string request = httptest::Get("/after");
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  Received got = Receive();
  ASSERT_EQ(got.result, 0u);
  EXPECT_EQ(got.path, L"/after");
  ASSERT_EQ(Answer(got.id, 200, "OK", "a"), 0u);
  std::string reply = ReadHead(client);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
  ::close(client);
}

// The spool holds at most 40 MiB here; clients that do not read their
// answers hold their part of it until they leave.
class HttpQueueSpool : public HttpQueue {
 protected:
  static constexpr std::size_t kSpoolBytes = 40 << 20;
  void SetUp() override {
    ::setenv("ORVA_HTTP_MAX_SPOOL_BYTES", std::to_string(kSpoolBytes).c_str(), 1);
    ::setenv("ORVA_HTTP_MAX_BODY_BYTES", std::to_string(kSpoolBytes).c_str(), 1);
    HttpQueue::SetUp();
    ::unsetenv("ORVA_HTTP_MAX_SPOOL_BYTES");
    ::unsetenv("ORVA_HTTP_MAX_BODY_BYTES");
  }
};

TEST_F(HttpQueueSpool, AResponseLargerThanTheSpoolIsRefusedBeforeAnythingIsSent) {
  Client client(port_);
  client.Send(httptest::Get("/huge"));
  Received got = Receive();
  ASSERT_EQ(got.result, 0u);
  EXPECT_EQ(Answer(got.id, 200, "OK", std::string(kSpoolBytes + 1, 'h')), httpapi::ERROR_NOT_ENOUGH_QUOTA);
  ASSERT_EQ(Answer(got.id, 503, "Service Unavailable", ""), 0u);
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
}

// While a client that reads nothing holds most of the spool, a body that
// does not fit in the rest is answered 503 and never reaches the caller;
// once that client has gone, the same body is taken.
TEST_F(HttpQueueSpool, BodiesPastTheSpoolGet503UntilTheClientsHoldingItLeave) {
  Client sleeper(port_);
  sleeper.Send(httptest::Get("/large"));
  Received large = Receive();
  ASSERT_EQ(large.result, 0u);
  ASSERT_EQ(Answer(large.id, 200, "OK", std::string(32 << 20, 'L')), 0u);  // more than the sockets buffer

  const std::string post = httptest::Post("/fits-later", std::string(9 << 20, 'b'));
  Client refused(port_);
  auto reply = refused.Request(post);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_TRUE(refused.ClosedByServer());

  sleeper.Reset();
  LetTheIoThreadCatchUp();
  Client taken(port_);
  taken.Send(post);
  Received got = Receive();
  ASSERT_EQ(got.result, 0u);
  EXPECT_EQ(got.path, L"/fits-later");  // the first request the caller sees after the large one
  std::string body;
  EXPECT_EQ(ReceiveBody(got.id, &body, 1 << 20), ERROR_HANDLE_EOF);
  EXPECT_EQ(body.size(), 9u << 20);
  ASSERT_EQ(Answer(got.id, 200, "OK", ""), 0u);
  EXPECT_TRUE(taken.Read());
}

// A body read to its end no longer holds the spool: its echo fits where
// body and echo together would not.
TEST_F(HttpQueueSpool, ABodyReadWholeLeavesItsSpoolToTheAnswer) {
  const std::string sent(30 << 20, 'e');
  Client client(port_);
  client.Send(httptest::Post("/echo", sent));
  Received got = Receive();
  ASSERT_EQ(got.result, 0u);
  std::string body;
  EXPECT_EQ(ReceiveBody(got.id, &body, 1 << 20), ERROR_HANDLE_EOF);
  ASSERT_EQ(body.size(), sent.size());
  ASSERT_EQ(Answer(got.id, 200, "OK", body), 0u);
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.size(), sent.size());
}

TEST(HttpQueueIdle, SilentClientIsDroppedAfterTheIdleTimeOut) {
  ::setenv("ORVA_HTTP_IDLE_TIMEOUT_MS", "200", 1);
  httpapi::HttpApi* api = httpapi::Current();
  HANDLE queue = nullptr;
  ASSERT_EQ(api->CreateRequestQueue(&queue), 0u);
  ::unsetenv("ORVA_HTTP_IDLE_TIMEOUT_MS");
  int port = 0;
  for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
    int candidate = httptest::EphemeralPort();
    if (api->AddUrl(queue, (L"http://+:" + std::to_wstring(candidate) + L"/").c_str()) == 0) port = candidate;
  }
  ASSERT_NE(port, 0);
  Client in_headers(port);
  in_headers.Send("GET / HTTP/1.1\r\nHost:");
  EXPECT_TRUE(in_headers.ClosedByServer());
  Client idle(port);
  EXPECT_TRUE(idle.ClosedByServer());

  // A body that stops arriving is answered 408 and never reaches the caller.
  Client in_body(port);
  auto reply = in_body.Request("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 408);
  EXPECT_TRUE(in_body.ClosedByServer());
  api->CloseRequestQueue(queue);
}

}  // namespace
