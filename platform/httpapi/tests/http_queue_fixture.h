// The fixture of the request queue's tests: a queue bound to a free port,
// the caller's side (receive a request, its body, answer it) with every wait
// bounded, and plain sockets for what the test client cannot do.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "http_test_client.h"
#include "httpapi/httpapi.h"

namespace httpapi_test {

using httpapi::Request;
using httpapi::RequestId;
using httpapi::USHORT;
using httptest::Client;

// Descriptors open in this process.
inline std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) count += entry.path().empty() ? 0 : 1;
  return count;
}

// Fills the process's descriptor table, under a soft limit of at most 4096,
// until released; then the limit is as it was.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    limited_ = true;
    for (int fd; (fd = ::dup(0)) >= 0;) filler_.push_back(fd);
    full_ = errno == EMFILE;
  }
  ~FullDescriptorTable() { Release(); }
  FullDescriptorTable(const FullDescriptorTable&) = delete;
  FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

  bool full() const { return full_; }
  void Release() {
    for (int fd : filler_) ::close(fd);
    filler_.clear();
    if (limited_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    limited_ = false;
  }

 private:
  rlimit saved_{};
  bool limited_ = false;
  bool full_ = false;
  std::vector<int> filler_;
};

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

  // A request on the client is served: its GET, or (body given) its POST.
  void ExpectServed(Client& client, const std::string& path, const std::string& body = "") {
    client.Send(body.empty() ? httptest::Get(path) : httptest::Post(path, body));
    ExpectServedAsSent(client, path, body);
  }
  // The request the client has sent whole is the next one the caller
  // gets, with the body given, and its answer (the path) arrives.
  void ExpectServedAsSent(Client& client, const std::string& path, const std::string& body = "") {
    Received got = Receive();
    ASSERT_EQ(got.result, 0u) << path;
    EXPECT_EQ(got.path, std::wstring(path.begin(), path.end()));
    std::string received;
    if (got.more_body) {
      EXPECT_EQ(ReceiveBody(got.id, &received), ERROR_HANDLE_EOF) << path;
    }
    EXPECT_EQ(received, body) << path;
    ASSERT_EQ(Answer(got.id, 200, "OK", path), 0u);
    auto reply = client.Read();
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->body, path);
  }

  HANDLE queue_ = nullptr;
  int port_ = 0;
};

}  // namespace httpapi_test
