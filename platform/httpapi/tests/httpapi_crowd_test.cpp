// Crowds of idle connections: past the queue's connection bound, or with no
// descriptor left, the longest-idle connection is closed to make room, and
// one with a request in progress never is.
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "http_queue_fixture.h"

namespace {

using namespace httpapi_test;

// A queue created under a descriptor limit of 128, which bounds it to
// (128 - 64) / 2 = 32 connections; the limit goes back up at once, so that
// the test's own clients are not bound by it.
class HttpQueueBound : public HttpQueue {
 protected:
  static constexpr std::size_t kBound = 32;
  void SetUp() override {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 128);
    ASSERT_EQ(low.rlim_cur, 128u);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    HttpQueue::SetUp();
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }

  // A GET on the client is answered.
  void ExpectServed(Client& client, const std::string& path) {
    client.Send(httptest::Get(path));
    Received got = Receive();
    ASSERT_EQ(got.result, 0u) << path;
    EXPECT_EQ(got.path, std::wstring(path.begin(), path.end()));
    ASSERT_EQ(Answer(got.id, 200, "OK", path), 0u);
    auto reply = client.Read();
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->body, path);
  }
};

// Requests in progress (one at the caller, a head and a body half sent),
// then six times the bound of idle connections, then a POST and a GET: the
// POST and the GET are served, the oldest idle connections have been
// closed, the newest is still served, and every request in progress
// completes.
TEST_F(HttpQueueBound, IdleConnectionsPastTheBoundMakeRoomLongestIdleFirst) {
  Client at_caller(port_);
  at_caller.Send(httptest::Get("/held"));
  Received held = Receive();
  ASSERT_EQ(held.result, 0u);
  Client half_head(port_);
  half_head.Send("GET /half-head HTTP/1.1\r\nHost: h\r\n");
  Client half_body(port_);
  half_body.Send("POST /half-body HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhello");
  LetTheIoThreadCatchUp();  // their first bytes have been read

  std::vector<std::unique_ptr<Client>> idle;
  for (std::size_t i = 0; i < 6 * kBound; ++i) idle.push_back(std::make_unique<Client>(port_));

  Client post(port_);
  post.Send(httptest::Post("/post", "posted"));
  Received posted = Receive();
  ASSERT_EQ(posted.result, 0u);
  EXPECT_EQ(posted.path, L"/post");
  std::string body;
  EXPECT_EQ(ReceiveBody(posted.id, &body), ERROR_HANDLE_EOF);
  EXPECT_EQ(body, "posted");
  ASSERT_EQ(Answer(posted.id, 200, "OK", ""), 0u);
  EXPECT_TRUE(post.Read());
  Client get(port_);
  ExpectServed(get, "/get");

  for (std::size_t i = 0; i < 4 * kBound; ++i) ASSERT_TRUE(idle[i]->ClosedByServer()) << "idle connection " << i;
  ExpectServed(*idle.back(), "/newest");

  ASSERT_EQ(Answer(held.id, 200, "OK", "held"), 0u);
  auto reply = at_caller.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "held");
  half_head.Send("\r\n");
  Received got = Receive();
  ASSERT_EQ(got.result, 0u);
  EXPECT_EQ(got.path, L"/half-head");
  ASSERT_EQ(Answer(got.id, 200, "OK", ""), 0u);
  EXPECT_TRUE(half_head.Read());
  half_body.Send("world");
  got = Receive();
  ASSERT_EQ(got.result, 0u);
  body.clear();
  EXPECT_EQ(ReceiveBody(got.id, &body), ERROR_HANDLE_EOF);
  EXPECT_EQ(body, "helloworld");
  ASSERT_EQ(Answer(got.id, 200, "OK", ""), 0u);
  EXPECT_TRUE(half_body.Read());
}

// With every connection of the bound busy in a request, a new one waits to
// be accepted: once a request has been answered, its connection is the one
// idle connection, and it is closed to make room for the new one.
TEST_F(HttpQueueBound, ANewConnectionWaitsUntilAConnectionIsIdle) {
  std::vector<std::unique_ptr<Client>> busy;
  for (std::size_t i = 0; i + 1 < kBound; ++i) {
    busy.push_back(std::make_unique<Client>(port_));
    busy.back()->Send("GET /half-head HTTP/1.1\r\nHost: h\r\n");
  }
  Client held(port_);
  held.Send(httptest::Get("/held"));
  Received got = Receive();  // the half heads before it have been read by then
  ASSERT_EQ(got.result, 0u);
  Client late(port_);
  late.Send(httptest::Get("/late"));
  ASSERT_EQ(Answer(got.id, 200, "OK", "held"), 0u);
  auto reply = held.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "held");
  EXPECT_TRUE(held.ClosedByServer());

  got = Receive();
  ASSERT_EQ(got.result, 0u);
  EXPECT_EQ(got.path, L"/late");
  ASSERT_EQ(Answer(got.id, 200, "OK", "late"), 0u);
  reply = late.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "late");
  busy.back()->Send("\r\n");  // never closed for room
  got = Receive();
  ASSERT_EQ(got.result, 0u);
  EXPECT_EQ(got.path, L"/half-head");
  ASSERT_EQ(Answer(got.id, 200, "OK", ""), 0u);
  EXPECT_TRUE(busy.back()->Read());
}

// With no descriptor left, a new connection cannot be accepted until an idle
// one is closed: the longest-idle goes, the newcomer is served at once, and
// the other idle connections stay.
TEST_F(HttpQueue, NoDescriptorLeftClosesTheLongestIdleConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need free descriptors";
#endif
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Client>(port_));
  LetTheIoThreadCatchUp();  // all three have been accepted
  int newcomer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // made before the table is full
  ASSERT_GE(newcomer, 0);
  FullDescriptorTable table;
  ASSERT_TRUE(table.full());

  bool connected = Connect(newcomer, port_);
  const std::string request = httptest::Get("/newcomer");
  bool sent = connected && ::send(newcomer, request.data(), request.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(request.size());
  Received got;
  if (sent) got = Receive();
  if (got.result == 0 && sent) Answer(got.id, 200, "OK", "n");
  table.Release();
  ASSERT_TRUE(sent);
  ASSERT_EQ(got.result, 0u);
  EXPECT_EQ(got.path, L"/newcomer");
  std::string reply = ReadHead(newcomer);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
  ::close(newcomer);

  EXPECT_TRUE(idle[0]->ClosedByServer());
  for (int i : {1, 2}) {
    idle[i]->Send(httptest::Get("/stayed"));
    Received stayed = Receive();
    ASSERT_EQ(stayed.result, 0u) << i;
    ASSERT_EQ(Answer(stayed.id, 200, "OK", ""), 0u);
    EXPECT_TRUE(idle[i]->Read()) << i;
  }
}

}  // namespace
