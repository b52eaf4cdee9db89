// Crowds of connections: past the queue's connection bound, or with no
// descriptor left, the connection whose wait for a request, or whose
// request still arriving, began longest ago is closed to make room; one
// whose request the caller holds never is.
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "http_queue_fixture.h"

namespace {

using namespace httpapi_test;

// A queue created under a lower descriptor limit (128 bounds it to
// (128 - 64) / 2 = 32 connections, 66 to one); the limit goes back up at
// once, so that the test's own clients are not bound by it.
class HttpQueueBound : public HttpQueue {
 protected:
  static constexpr std::size_t kBound = 32;
  explicit HttpQueueBound(rlim_t descriptor_limit = 128) : descriptor_limit_(descriptor_limit) {}
  void SetUp() override {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, descriptor_limit_);
    ASSERT_EQ(low.rlim_cur, descriptor_limit_);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    HttpQueue::SetUp();
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }

  const rlim_t descriptor_limit_;
};

class HttpQueueBoundOne : public HttpQueueBound {
 protected:
  HttpQueueBoundOne() : HttpQueueBound(66) {}
};

// Connections in the listen queue of the port, accepted by nobody yet (the
// listener's receive queue in /proc/net/tcp).
std::size_t NotYetAccepted(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "0A" || local.size() < 5 || std::stoi(local.substr(local.size() - 4), nullptr, 16) != port) continue;
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return 0;
}

// A crowd part-way through its requests fills every slot but one, held by
// a request at the caller: one byte of a head, half a head, half a body, or
// nothing yet. A new client's POST, then another's GET, each closes the
// connection whose wait began longest ago and is served; the rest of the
// crowd stays and completes its requests, and the request at the caller is
// answered.
TEST_F(HttpQueueBound, ACrowdPartWayThroughItsRequestsMakesRoomOldestFirst) {
  struct Kind {
    std::string sent, rest, path, body;
  } kinds[] = {
      {"G", "ET /one-byte HTTP/1.1\r\nHost: h\r\n\r\n", "/one-byte", ""},
      {"GET /half-head HTTP/1.1\r\nHost: h\r\n", "\r\n", "/half-head", ""},
      {"POST /half-body HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhello", "world", "/half-body",
       "helloworld"},
      {"", httptest::Get("/silent"), "/silent", ""},
  };
  constexpr std::size_t kKinds = sizeof kinds / sizeof kinds[0];
  std::vector<std::unique_ptr<Client>> crowd;
  for (std::size_t i = 0; i + 1 < kBound; ++i) {
    crowd.push_back(std::make_unique<Client>(port_));
    crowd.back()->Send(kinds[i % kKinds].sent);
  }
  Client at_caller(port_);
  at_caller.Send(httptest::Get("/held"));
  Received held = Receive();  // what the crowd sent before it has been read by then
  ASSERT_EQ(held.result, 0u);
  EXPECT_EQ(held.path, L"/held");

  Client post(port_);
  ExpectServed(post, "/post", "posted");
  Client get(port_);
  ExpectServed(get, "/get");

  EXPECT_TRUE(crowd[0]->ClosedByServer());
  EXPECT_TRUE(crowd[1]->ClosedByServer());
  for (std::size_t i = crowd.size() - kKinds; i < crowd.size(); ++i) {
    const Kind& kind = kinds[i % kKinds];
    crowd[i]->Send(kind.rest);
    ExpectServedAsSent(*crowd[i], kind.path, kind.body);
  }
  ASSERT_EQ(Answer(held.id, 200, "OK", "held"), 0u);
  auto reply = at_caller.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "held");
}

// Idle connections, six times the bound, past a request at the caller: the
// oldest are closed, the newest is still served, and so is a new POST.
TEST_F(HttpQueueBound, IdleConnectionsPastTheBoundMakeRoomLongestIdleFirst) {
  Client at_caller(port_);
  at_caller.Send(httptest::Get("/held"));
  Received held = Receive();
  ASSERT_EQ(held.result, 0u);
  std::vector<std::unique_ptr<Client>> idle;
  for (std::size_t i = 0; i < 6 * kBound; ++i) idle.push_back(std::make_unique<Client>(port_));
  Client post(port_);
  ExpectServed(post, "/post", "posted");
  for (std::size_t i = 0; i < 4 * kBound; ++i) ASSERT_TRUE(idle[i]->ClosedByServer()) << "idle connection " << i;
  ExpectServed(*idle.back(), "/newest");
  ASSERT_EQ(Answer(held.id, 200, "OK", "held"), 0u);
  EXPECT_TRUE(at_caller.Read());
}

// With the bound at one, a client part-way through its head holds nobody
// off: the next client closes it and is served.
TEST_F(HttpQueueBoundOne, OneClientPartWayThroughAHeadIsClosedForTheNext) {
  Client half_head(port_);
  half_head.Send("GET /half-head HTTP/1.1\r\nHost: h\r\n");
  Client next(port_);
  ExpectServed(next, "/next", "posted");
  EXPECT_TRUE(half_head.ClosedByServer());
}

// A connection whose request the caller holds is never closed for room: a
// new connection waits to be accepted until the holder's connection closes
// (its client resets it) or its answer has been written (then it waits for
// a next request, and is closed for the new one).
TEST_F(HttpQueueBoundOne, ANewConnectionWaitsWhileTheCallerHoldsEveryRequest) {
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "the held request answered" : "the holder resets");
    Client holder(port_);
    holder.Send(httptest::Get("/held"));
    Received held = Receive();
    ASSERT_EQ(held.result, 0u);
    Client late(port_);
    late.Send(httptest::Get("/late"));
    // The listener has seen it and found no room.
    ASSERT_TRUE(httptest::WaitUntil([&] { return NotYetAccepted(port_) == 1; }));
    if (answered) {
      ASSERT_EQ(Answer(held.id, 200, "OK", "held"), 0u);
      auto reply = holder.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, "held");
      ExpectServedAsSent(late, "/late");
      EXPECT_TRUE(holder.ClosedByServer());
    } else {
      holder.Reset();
      ExpectServedAsSent(late, "/late");
      EXPECT_EQ(Answer(held.id, 200, "OK", "held"), ERROR_CONNECTION_INVALID);
    }
  }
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
