// Bytes in over a loopback connection to a request queue: each request that
// arrives whole is handed to the caller, whose record must describe it
// within the buffer; anything else is refused with a 4xx, or the connection
// ends. The server must never stop answering.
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
#include <string>
#include <thread>
#include <vector>

#include "httpapi/httpapi.h"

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

// One queue for the whole run, and a caller that takes every request, reads
// its body and answers it.
struct Server {
  HANDLE queue = nullptr;
  int port = 0;

  Server() {
    ::setenv("ORVA_HTTP_IDLE_TIMEOUT_MS", "2000", 1);
    ::setenv("ORVA_HTTP_BODY_TIMEOUT_MS", "2000", 1);
    ::setenv("ORVA_HTTP_MAX_BODY_BYTES", "65536", 1);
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

// Status codes of the responses at the start of each "HTTP/1.1 " line.
void CheckStatuses(const std::string& received) {
  for (std::size_t at = received.find("HTTP/1.1 "); at != std::string::npos;
       at = received.find("HTTP/1.1 ", at + 1)) {
    if (at != 0 && received.compare(at - 2, 2, "\r\n") != 0) continue;
    int status = std::atoi(received.c_str() + at + 9);
    Check(status == 100 || status == 200 || status == 400 || status == 408 || status == 413 || status == 431);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& server = TheServer();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(Connect(fd, address));
  for (std::size_t sent = 0; sent < size;) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // refused and closed early
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The server ends every connection soon after its input ends; one that
  // stays open past the time-outs is a server that stopped answering.
  std::string received;
  for (;;) {
    Check(WaitFor(fd, POLLIN));
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  CheckStatuses(received);
  return 0;
}
