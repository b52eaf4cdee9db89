// A small blocking HTTP client for tests: raw requests out, parsed responses
// in, every wait bounded so that a fault fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// GCC 12 with sanitizers warns about Beast's response parser (a false
// "maybe uninitialized" inside Boost's own optional).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

namespace httptest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr std::chrono::seconds kWait{20};

struct Reply {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keep_alive = false;

  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Client {
 public:
  explicit Client(int port) {
    stream_.expires_after(kWait);
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void Send(std::string_view data) {
    beast::error_code ec;
    asio::write(stream_.socket(), asio::buffer(data.data(), data.size()), ec);
  }

  // Reads one response; nullopt when the connection ends or the wait runs out.
  std::optional<Reply> Read(bool head_request = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head_request);
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    stream_.expires_after(kWait);
    http::async_read(stream_, buffer_, parser, [&](beast::error_code e, std::size_t) { ec = e; });
    io_.restart();
    io_.run();
    if (ec) return std::nullopt;
    Reply reply;
    const auto& message = parser.get();
    reply.status = static_cast<int>(message.result_int());
    reply.reason = std::string(message.reason());
    for (const auto& field : message) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = std::string(field.value());
    }
    reply.body = message.body();
    reply.keep_alive = message.keep_alive();
    return reply;
  }

  std::optional<Reply> Request(std::string_view raw, bool head_request = false) {
    Send(raw);
    return Read(head_request);
  }

  // True when the server closes the connection (within the wait) without
  // sending anything more.
  bool ClosedByServer() {
    char byte;
    beast::error_code ec;
    std::size_t got = 0;
    if (buffer_.size() > 0) return false;
    stream_.expires_after(kWait);
    stream_.async_read_some(asio::buffer(&byte, 1), [&](beast::error_code e, std::size_t n) {
      ec = e;
      got = n;
    });
    io_.restart();
    io_.run();
    return got == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  // Shuts down the sending side only, as HTTP/1.0 clients and `nc -N` do
  // after their request: the server sees the end of the input, and the
  // client still reads.
  void HalfClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  // Ends the connection with a reset, as a client that gives up does.
  void Reset() {
    beast::error_code ignored;
    stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    Close();
  }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buffer_;
};

inline std::string Get(const std::string& target, const std::string& extra_headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

inline std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer to a request sent on a connection of its own: its status (0
// when none came) and whether the server then closed the connection, as it
// does after every refusal.
struct Ending {
  int status = 0;
  bool closed = false;
};
inline Ending AnswerAndEnd(int port, std::string_view request) {
  Client client(port);
  auto reply = client.Request(request);
  if (!reply) return {};
  return {reply->status, client.ClosedByServer()};
}

// Polls condition every 5 ms until it holds (true) or the wait runs out.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait = kWait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A port free at the moment of the call (bound to port 0, then released).
inline int EphemeralPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace httptest
