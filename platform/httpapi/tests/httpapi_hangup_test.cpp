// Clients that leave: a reset drops the request, a half-close does not, and
// requests cut off on the way never reach the caller.
#include <memory>
#include <thread>

#include "http_queue_fixture.h"

namespace {

using namespace httpapi_test;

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

}  // namespace
