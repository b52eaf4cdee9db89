// Bytes in over a loopback connection to a request queue: each request that
// arrives whole is handed to the caller, whose record must describe it
// within the buffer, and answered; anything else (chunk-size lines and
// trailer sections past their bound included) is refused, or the
// connection ends. A model of the server's parse, on the same parser and
// the same checks, says what the input is owed: the answers, in order, that
// the client must get before the connection ends. Each input is sent twice,
// once with the sending side shut down after it (as HTTP/1.0 clients do)
// and once left open; a request that arrived whole and got no answer fails
// either way. The server must never stop answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "asio.h"
#include "httpapi/httpapi.h"
#include "request_checks.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool Inside(const std::vector<char>& buffer, ULONG used, const void* at, std::size_t bytes) {
  const char* p = static_cast<const char*>(at);
  return p >= buffer.data() && p + bytes <= buffer.data() + used;
}

// The record and every text it points to lie in the bytes the call said it
// used, with the lengths it gives.
void CheckRecord(const std::vector<char>& buffer, ULONG used) {
  const auto* record = reinterpret_cast<const httpapi::Request*>(buffer.data());
  const httpapi::CookedUrl& url = record->cooked_url;
  Check(Inside(buffer, used, url.full_url, url.full_url_length + sizeof(wchar_t)));
  Check(url.full_url[url.full_url_length / sizeof(wchar_t)] == L'\0');
  Check(Inside(buffer, used, url.host, url.host_length));
  Check(Inside(buffer, used, url.abs_path, url.abs_path_length));
  if (url.query_string) Check(Inside(buffer, used, url.query_string, url.query_string_length));
  Check(Inside(buffer, used, record->raw_url, record->raw_url_length + 1u));
  if (record->verb == httpapi::Verb::Unknown)
    Check(Inside(buffer, used, record->unknown_verb, record->unknown_verb_length + 1u));
  for (httpapi::USHORT i = 0; i < record->header_count; ++i) {
    const httpapi::Header& header = record->headers[i];
    Check(Inside(buffer, used, &header, sizeof header));
    Check(Inside(buffer, used, header.name, header.name_length + 1u));
    Check(Inside(buffer, used, header.value, header.value_length + 1u));
  }
}

constexpr std::uint64_t kMaxBody = 65536;

// One queue for the whole run, and a caller that takes every request, reads
// its body and answers it.
struct Server {
  HANDLE queue = nullptr;
  int port = 0;

  Server() {
    // Every input arrives at once: no time-out is due before the client is
    // done, and none may cut an answer short.
    ::setenv("ORVA_HTTP_IDLE_TIMEOUT_MS", "30000", 1);
    ::setenv("ORVA_HTTP_BODY_TIMEOUT_MS", "30000", 1);
    ::setenv("ORVA_HTTP_MAX_BODY_BYTES", std::to_string(kMaxBody).c_str(), 1);
    httpapi::HttpApi* api = httpapi::Current();
    Check(api->Initialize() == 0 && api->CreateRequestQueue(&queue) == 0);
    for (int candidate = 20000 + ::getpid() % 20000; port == 0; ++candidate) {
      std::wstring prefix = L"http://+:" + std::to_wstring(candidate) + L"/";
      if (api->AddUrl(queue, prefix.c_str()) == 0) port = candidate;
    }
    std::thread([this] { Serve(); }).detach();
  }

  void Serve() {
    httpapi::HttpApi* api = httpapi::Current();
    std::vector<char> buffer(4096);
    httpapi::RequestId id = httpapi::kNullRequestId;
    for (;;) {
      auto* record = reinterpret_cast<httpapi::Request*>(buffer.data());
      ULONG used = 0;
      ULONG result = api->ReceiveRequest(queue, id, 0, record, static_cast<ULONG>(buffer.size()), &used);
      if (result == ERROR_MORE_DATA) {
        id = record->request_id;
        Check(used > buffer.size());
        buffer.resize(used);
        continue;
      }
      id = httpapi::kNullRequestId;
      if (result == ERROR_CONNECTION_INVALID) continue;
      Check(result == 0);
      CheckRecord(buffer, used);
      char body[1024];
      ULONG got = 0;
      while (api->ReceiveRequestEntityBody(queue, record->request_id, 0, body, sizeof body, &got) == 0) Check(got > 0);
      httpapi::Response response{};
      response.status_code = 200;
      response.reason = "OK";
      response.reason_length = 2;
      ULONG sent = 0;
      api->SendHttpResponse(queue, record->request_id, 0, &response, &sent);
    }
  }
};

// libFuzzer's time-out timer raises SIGALRM, which interrupts a blocking
// call on this thread with EINTR; the calls below go on after it.

constexpr std::chrono::seconds kServerWait{10};

// Waits for the events on the socket; false when the server stays silent
// for kServerWait.
bool WaitFor(int fd, short events) {
  const auto deadline = std::chrono::steady_clock::now() + kServerWait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{fd, events, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready == 1) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// An interrupted connect goes on in the background: then it waits for its end.
bool Connect(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR || !WaitFor(fd, POLLOUT)) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

Server& TheServer() {
  static Server* server = new Server;  // lives for the run
  return *server;
}

// What an input is owed: the status of each answer in order (100 before the
// body of an HTTP/1.1 request that asks for it, 200 for a request that
// arrives whole, the refusal that ends the connection), and whether the
// server ends the connection after the last. A request cut off by the end
// of the input is owed nothing but the 100 it may have had.
struct Owed {
  std::vector<int> statuses;
  bool closes = false;
};

Owed Model(std::string_view input) {
  namespace http = httpapi::http;
  Owed owed;
  auto refuse = [&](int status) {
    owed.statuses.push_back(status);
    owed.closes = true;
    return owed;
  };
  while (!input.empty()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(httpapi::kHeaderLimit);
    parser.body_limit(kMaxBody);
    parser.eager(false);
    httpapi::beast::error_code ec;
    std::size_t head = parser.put(httpapi::asio::buffer(input.data(), input.size()), ec);
    if (ec == http::error::need_more) return owed;
    if (ec) {
      std::optional<httpapi::Refusal> refusal = httpapi::RefusalForParseError(ec);
      Check(refusal.has_value());
      return refuse(refusal->status);
    }
    if (auto refusal = httpapi::RefusalForHead(parser.get().base(), parser.chunked(), head))
      return refuse(refusal->status);
    input.remove_prefix(head);
    if (!parser.is_done() && httpapi::OwesContinue(parser.get().base())) owed.statuses.push_back(100);
    parser.eager(true);
    while (!parser.is_done()) {
      // As the server does: a chunk-size line or trailer section that does
      // not end within the window is refused, one cut off by the end of the
      // input is owed nothing.
      std::size_t window = std::min(input.size(), httpapi::ChunkFramingWindow(input));
      std::size_t used = parser.put(httpapi::asio::buffer(input.data(), window), ec);
      input.remove_prefix(used);
      if (ec == http::error::need_more) {
        if (used > 0) continue;
        if (window < httpapi::ChunkFramingWindow(input)) return owed;
        return refuse(httpapi::RefusalForLongFraming(input).status);
      }
      if (!ec && used == 0) return owed;
      if (ec) {
        std::optional<httpapi::Refusal> refusal = httpapi::RefusalForParseError(ec);
        Check(refusal.has_value());
        return refuse(refusal->status);
      }
    }
    owed.statuses.push_back(200);
    if (!parser.keep_alive()) {
      owed.closes = true;
      return owed;
    }
  }
  return owed;
}

// The answers in what arrived, interim ones included: every answer here
// has an empty body, so what arrives is a run of heads.
std::vector<int> Statuses(const std::string& received, std::size_t* whole_bytes) {
  std::vector<int> statuses;
  std::size_t at = 0;
  for (std::size_t end; (end = received.find("\r\n\r\n", at)) != std::string::npos; at = end + 4) {
    Check(received.compare(at, 9, "HTTP/1.1 ") == 0);
    statuses.push_back(std::atoi(received.c_str() + at + 9));
  }
  *whole_bytes = at;
  return statuses;
}

// Sends the input, half-closing after it or not, and reads until every
// answer owed has come, and then the end of the connection where the
// server owes it or the input was half-closed. The answers must be the ones
// owed, and nothing may follow the end.
void Exchange(const std::uint8_t* data, std::size_t size, const Owed& owed, bool half_close) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(TheServer().port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(Connect(fd, address));
  for (std::size_t sent = 0; sent < size;) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // refused and closed early
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  const bool end_due = half_close || owed.closes;
  std::string received;
  std::vector<int> statuses;
  std::size_t whole_bytes = 0;
  bool ended = false;
  while (!ended && (end_due || statuses.size() < owed.statuses.size())) {
    Check(WaitFor(fd, POLLIN));  // a server that stays silent has stopped answering
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    received.append(chunk, static_cast<std::size_t>(n));
    statuses = Statuses(received, &whole_bytes);
  }
  ::close(fd);
  Check(statuses == owed.statuses);  // an answer dropped, added or wrong
  Check(whole_bytes == received.size());  // no answer cut short
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TheServer();
  Owed owed = Model(std::string_view(reinterpret_cast<const char*>(data), size));
  Exchange(data, size, owed, true);
  Exchange(data, size, owed, false);
  return 0;
}
