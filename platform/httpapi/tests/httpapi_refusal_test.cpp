// What the I/O thread refuses before the caller hears of a request: heads
// past the limit, malformed requests and bodies, transfer codings other
// than chunked alone, bodies too large, too slow or past the spool's bound,
// and silent clients; time-outs too large to be deadlines; and the answers
// the server gives in place of responses the spool cannot hold.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "http_queue_fixture.h"
#include "request_checks.h"
#include "spool.h"

namespace {

using namespace httpapi_test;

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
    httptest::Ending got = httptest::AnswerAndEnd(port_, c.request);
    EXPECT_EQ(got.status, c.status);
    EXPECT_TRUE(got.closed) << c.status;
  }
  Client good(port_);
  good.Send(httptest::Get("/after"));
  Received got = Receive();
  ASSERT_EQ(got.result, 0u);
  EXPECT_EQ(got.path, L"/after");  // the first request the caller sees
  Answer(got.id, 200, "OK", "");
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
    httptest::Ending got = httptest::AnswerAndEnd(port_, c.request);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_TRUE(got.closed) << c.name;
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

// A time-out setting far past a year, which as a deadline would overflow
// into the past, and a request that arrives in two parts: the queue waits
// for the second part.
struct HugeTimeOut {
  const char* setting;
  const char* value;
  std::string first, rest;
  std::string body;  // the request's body once whole
};

void PrintTo(const HugeTimeOut& c, std::ostream* out) { *out << c.setting << "=" << c.value; }

class HttpQueueHugeTimeOut : public HttpQueue, public ::testing::WithParamInterface<HugeTimeOut> {
 protected:
  void SetUp() override {
    ::setenv(GetParam().setting, GetParam().value, 1);
    HttpQueue::SetUp();
    ::unsetenv(GetParam().setting);
  }
};

TEST_P(HttpQueueHugeTimeOut, ARequestInTwoPartsIsWaitedFor) {
  Client client(port_);
  client.Send(GetParam().first);
  LetTheIoThreadCatchUp();  // a deadline already past has been acted on by then
  client.Send(GetParam().rest);
  Received got = Receive();
  ASSERT_EQ(got.result, 0u);
  EXPECT_EQ(got.path, L"/two");
  std::string body;
  if (got.more_body) {
    EXPECT_EQ(ReceiveBody(got.id, &body), ERROR_HANDLE_EOF);
  }
  EXPECT_EQ(body, GetParam().body);
  ASSERT_EQ(Answer(got.id, 200, "OK", "waited"), 0u);
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "waited");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, HttpQueueHugeTimeOut,
    ::testing::Values(HugeTimeOut{"ORVA_HTTP_BODY_TIMEOUT_MS", "9223372036854",
                                  "POST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhello", "world",
                                  "helloworld"},
                      HugeTimeOut{"ORVA_HTTP_IDLE_TIMEOUT_MS", "9223372036854775807",
                                  "GET /two HTTP/1.1\r\nHost: h\r\n", "\r\n", ""}),
    [](const ::testing::TestParamInfo<HugeTimeOut>& info) {
      return std::string(info.param.setting).substr(std::strlen("ORVA_HTTP_"));
    });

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

// The spool holds one byte here: no response body fits.
class HttpQueueFullSpool : public HttpQueue {
 protected:
  void SetUp() override {
    ::setenv("ORVA_HTTP_MAX_SPOOL_BYTES", "1", 1);
    HttpQueue::SetUp();
    ::unsetenv("ORVA_HTTP_MAX_SPOOL_BYTES");
  }
};

// A response whose body the spool cannot hold never leaves its client
// waiting: while nothing of it has gone out, the server answers 503 itself
// (a status without a body needs no spool) and the connection goes on as
// the request asked; once the head is out, the connection ends. The caller
// hears 1816, and that the request is done. Nothing stays open once the
// clients have left.
TEST_F(HttpQueueFullSpool, ABodyTheSpoolCannotHoldGets503OrEndsItsConnection) {
  const std::size_t descriptors = OpenDescriptors();
  const std::string greeting = "Hey! You hit the server \r\n";
  struct Case {
    const char* name;
    std::string request;
    bool body_sent_apart;        // headers with more data to come, then the body
    const char* content_length;  // given with the headers, or none
    bool answered_503;           // else the connection ends without an answer
    bool goes_on;                // the connection takes the next request
  } cases[] = {
      {"one send", httptest::Get("/foo"), false, nullptr, true, true},
      {"one send, HTTP/1.0", "GET /foo HTTP/1.0\r\n\r\n", false, nullptr, true, false},
      {"body apart, headers held for its length", httptest::Get("/foo"), true, nullptr, true, true},
      {"body apart, headers out with a length", httptest::Get("/foo"), true, "26", false, false},
  };
  for (const Case& c : cases) {
    Client client(port_);
    client.Send(c.request);
    Received got = Receive();
    ASSERT_EQ(got.result, 0u) << c.name;
    httpapi::DataChunk chunk{};
    chunk.type = httpapi::DataChunkType::FromMemory;
    chunk.buffer = greeting.data();
    chunk.buffer_length = static_cast<ULONG>(greeting.size());
    httpapi::Response response{};
    response.status_code = 200;
    response.reason = "OK";
    response.reason_length = 2;
    if (c.content_length)
      response.known_headers[httpapi::kHeaderContentLength] = {static_cast<USHORT>(std::strlen(c.content_length)),
                                                               c.content_length};
    ULONG sent = 0;
    if (c.body_sent_apart) {
      ASSERT_EQ(api()->SendHttpResponse(queue_, got.id, httpapi::kSendFlagMoreData, &response, &sent), 0u) << c.name;
      EXPECT_EQ(api()->SendResponseEntityBody(queue_, got.id, 0, 1, &chunk, &sent), httpapi::ERROR_NOT_ENOUGH_QUOTA)
          << c.name;
    } else {
      response.entity_chunk_count = 1;
      response.entity_chunks = &chunk;
      EXPECT_EQ(api()->SendHttpResponse(queue_, got.id, 0, &response, &sent), httpapi::ERROR_NOT_ENOUGH_QUOTA)
          << c.name;
    }
    EXPECT_EQ(Answer(got.id, 503, "Service Unavailable", ""), ERROR_CONNECTION_INVALID) << c.name;
    auto reply = client.Read();
    if (c.answered_503) {
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->status, 503) << c.name;
      EXPECT_EQ(reply->body, "") << c.name;
    } else {
      EXPECT_FALSE(reply) << c.name;  // the head, then the end
    }
    if (!c.goes_on) {
      if (c.answered_503) {
        EXPECT_TRUE(client.ClosedByServer()) << c.name;
      }
      continue;
    }
    client.Send(httptest::Get("/next"));
    Received next = Receive();
    ASSERT_EQ(next.result, 0u) << c.name;
    EXPECT_EQ(next.path, L"/next") << c.name;
    ASSERT_EQ(Answer(next.id, 204, "No Content", ""), 0u) << c.name;
    reply = client.Read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 204) << c.name;
  }
  EXPECT_TRUE(httptest::WaitUntil([&] { return OpenDescriptors() == descriptors; }))
      << OpenDescriptors() << " descriptors open, " << descriptors << " before";
}

// A body that cannot be spooled at all (its temporary folder is missing) is
// answered 500 by the server.
TEST_F(HttpQueue, AResponseBodyThatCannotBeSpooledGets500) {
  Client client(port_);
  client.Send(httptest::Get("/large"));
  Received got = Receive();
  ASSERT_EQ(got.result, 0u);
  const char* folder = std::getenv("TMPDIR");
  const std::string saved = folder ? folder : "";
  ::setenv("TMPDIR", "/nonexistent-httpapi-spool-folder", 1);
  ULONG result = Answer(got.id, 200, "OK", std::string(httpapi::kSpoolMemoryBytes + 1, 's'));
  if (folder)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_EQ(result, ERROR_NOT_ENOUGH_MEMORY);
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "");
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
