#include "httpapi/httpapi.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// GCC 12 with sanitizers warns about Beast's parser (a false "maybe
// uninitialized" inside Boost's own optional).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include "files/files.h"
#include "win32/last_error.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace httpapi {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The largest request line plus headers taken (the Windows default).
constexpr std::size_t kHeaderLimit = 16 * 1024;
// Bytes of entity body read from a connection per request of the caller.
constexpr std::size_t kBodyReadSize = 16 * 1024;
constexpr long kDefaultIdleTimeoutMs = 120000;
// How long a connection that is being closed still takes what its peer
// sends, so that the peer reads the answer rather than a reset.
constexpr std::chrono::milliseconds kLingerTime{2000};

class Connection;

// One request from the moment its headers are parsed until its response is
// written or its connection is gone. Fields below "shared" are guarded by the
// queue's mutex; the parsed part is written once before the request is
// queued and read-only afterwards.
struct RequestState {
  RequestId id = kNullRequestId;
  std::weak_ptr<Connection> connection;

  Verb verb = Verb::Unknown;
  std::string verb_text;
  std::string raw_url;
  std::wstring full_url;
  std::size_t host_length = 0;
  std::size_t path_offset = 0;
  std::size_t path_length = 0;
  std::size_t query_offset = std::wstring::npos;
  std::vector<std::pair<std::string, std::string>> headers;
  unsigned version = 11;
  std::uint64_t header_bytes = 0;
  sockaddr_in remote{};
  sockaddr_in local{};
  bool keep_alive = true;
  bool has_body = false;
  bool expect_continue = false;

  // shared
  bool gone = false;
  std::string body_pending;
  std::size_t body_offset = 0;
  bool body_complete = false;
  bool body_read_in_flight = false;
  bool continue_sent = false;
  bool response_started = false;
  std::string response_head;
  std::string response_body;
  bool write_done = false;
};

struct QueueCore;

// A TCP connection on the I/O thread: reads and parses one request at a time
// and writes what the caller answers.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<QueueCore> core, tcp::socket socket);
  void Start() { ReadHeader(); }
  void Close();
  void ReadBody(bool send_continue);
  void WriteResponse(std::string data, bool close_after);

 private:
  void ReadHeader();
  void OnHeader(beast::error_code ec, std::size_t bytes);
  void WatchForHangUp();
  void ReadBodyInto();
  void OnBody(beast::error_code ec);
  void RefuseAndClose(int status, const char* reason);
  void LingerAndClose();
  void Drain();
  void LoseRequest();
  std::shared_ptr<RequestState> BuildRequest(std::size_t header_bytes);

  std::shared_ptr<QueueCore> core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::shared_ptr<RequestState> current_;
  std::string out_;
  char body_chunk_[kBodyReadSize];
  std::size_t body_chunk_used_ = 0;
  bool watching_ = false;
};

struct QueueCore : std::enable_shared_from_this<QueueCore> {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  std::deque<std::shared_ptr<RequestState>> ready;
  std::unordered_map<RequestId, std::shared_ptr<RequestState>> active;
  RequestId next_id = 1;
  std::map<std::wstring, std::shared_ptr<tcp::acceptor>> acceptors;

  std::chrono::milliseconds idle_timeout{kDefaultIdleTimeoutMs};
  std::atomic<bool> stopping{false};
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
  // Open connections, touched only on the I/O thread. The map keeps each
  // alive while the caller works on its request and no I/O is pending.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;

  void Enqueue(const std::shared_ptr<RequestState>& request) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return;
    request->id = next_id++;
    ready.push_back(request);
    changed.notify_all();
  }

  void MarkGone(const std::shared_ptr<RequestState>& request) {
    std::lock_guard<std::mutex> lock(mutex);
    request->gone = true;
    active.erase(request->id);
    changed.notify_all();
  }

  void DeliverBody(const std::shared_ptr<RequestState>& request, const char* data, std::size_t size,
                   bool complete) {
    std::lock_guard<std::mutex> lock(mutex);
    request->body_pending.append(data, size);
    request->body_complete = complete;
    request->body_read_in_flight = false;
    changed.notify_all();
  }

  void WriteFinished(const std::shared_ptr<RequestState>& request) {
    std::lock_guard<std::mutex> lock(mutex);
    request->write_done = true;
    changed.notify_all();
  }

  void StartAccept(std::shared_ptr<tcp::acceptor> acceptor) {
    acceptor->async_accept([self = shared_from_this(), acceptor](beast::error_code ec, tcp::socket socket) {
      if (self->stopping || !acceptor->is_open()) return;
      if (!ec) {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<Connection>(self, std::move(socket));
        self->connections[connection.get()] = connection;
        connection->Start();
      }
      self->StartAccept(acceptor);
    });
  }

  // On the I/O thread: drops every listener and connection, so that run()
  // returns once their handlers have seen the cancellation.
  void Shutdown() {
    std::map<std::wstring, std::shared_ptr<tcp::acceptor>> listening;
    {
      std::lock_guard<std::mutex> lock(mutex);
      listening.swap(acceptors);
    }
    for (auto& [prefix, acceptor] : listening) {
      beast::error_code ignored;
      acceptor->close(ignored);
    }
    std::vector<std::shared_ptr<Connection>> alive;
    for (auto& [raw, connection] : connections) alive.push_back(connection);
    for (auto& connection : alive) connection->Close();
    work.reset();
  }
};

Connection::Connection(std::shared_ptr<QueueCore> core, tcp::socket socket)
    : core_(std::move(core)), stream_(std::move(socket)) {
  buffer_.reserve(kBodyReadSize);  // reads take what has arrived, not 512 bytes at a time
}

void Connection::Close() {
  auto self = shared_from_this();
  core_->connections.erase(this);
  if (current_) LoseRequest();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

void Connection::LoseRequest() {
  core_->MarkGone(current_);
  current_.reset();
}

void Connection::ReadHeader() {
  if (core_->stopping) return;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  stream_.expires_after(core_->idle_timeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                            self->OnHeader(ec, bytes);
                          });
}

void Connection::OnHeader(beast::error_code ec, std::size_t bytes) {
  if (core_->stopping) return;
  // A parser with a caller-supplied body buffer asks for one as soon as the
  // headers are done.
  if (ec == http::error::need_buffer && parser_->is_header_done()) ec = {};
  if (ec) {
    if (ec == http::error::header_limit) return RefuseAndClose(431, "Request Header Fields Too Large");
    if (ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return RefuseAndClose(400, "Bad Request");
    return Close();  // the peer left, timed out or reset
  }
  stream_.expires_never();
  current_ = BuildRequest(bytes);
  core_->Enqueue(current_);
  if (!current_->has_body && buffer_.size() == 0) WatchForHangUp();
}

// While the caller handles a request without a body, notices a peer that
// hangs up, so the request's later calls give 1229 at once.
void Connection::WatchForHangUp() {
  watching_ = true;
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->watching_ || self->core_->stopping) return;
    self->watching_ = false;
    char probe;
    ssize_t n = ::recv(self->stream_.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) self->Close();
    // Data waiting is the next request; it is read after the response.
  });
}

void Connection::ReadBody(bool send_continue) {
  if (core_->stopping || !current_) return;
  if (send_continue) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(core_->idle_timeout);
    asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (self->core_->stopping) return;
                        if (ec) return self->Close();
                        self->ReadBody(false);
                      });
    return;
  }
  body_chunk_used_ = 0;
  ReadBodyInto();
}

void Connection::ReadBodyInto() {
  auto& body = parser_->get().body();
  body.data = body_chunk_ + body_chunk_used_;
  body.size = sizeof body_chunk_ - body_chunk_used_;
  stream_.expires_after(core_->idle_timeout);
  http::async_read_some(stream_, buffer_, *parser_,
                        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
}

void Connection::OnBody(beast::error_code ec) {
  if (core_->stopping || !current_) return;
  if (ec == http::error::need_buffer) ec = {};
  if (ec) return Close();  // cut off, timed out or malformed
  body_chunk_used_ = sizeof body_chunk_ - parser_->get().body().size;
  // Hands over as much as has arrived, up to a full chunk.
  beast::error_code ignored;
  bool more_waiting = buffer_.size() > 0 || stream_.socket().available(ignored) > 0;
  if (!parser_->is_done() && (body_chunk_used_ == 0 || (more_waiting && body_chunk_used_ < sizeof body_chunk_)))
    return ReadBodyInto();
  stream_.expires_never();
  core_->DeliverBody(current_, body_chunk_, body_chunk_used_, parser_->is_done());
}

void Connection::WriteResponse(std::string data, bool close_after) {
  if (core_->stopping) return;
  if (watching_) {
    watching_ = false;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }
  out_ = std::move(data);
  stream_.expires_after(core_->idle_timeout);
  asio::async_write(stream_, asio::buffer(out_),
                    [self = shared_from_this(), close_after](beast::error_code ec, std::size_t) {
                      if (self->core_->stopping || !self->current_) return;
                      if (ec) return self->Close();
                      self->core_->WriteFinished(self->current_);
                      self->current_.reset();
                      if (close_after) return self->LingerAndClose();
                      self->ReadHeader();
                    });
}

void Connection::RefuseAndClose(int status, const char* reason) {
  out_ = "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  stream_.expires_after(core_->idle_timeout);
  asio::async_write(stream_, asio::buffer(out_),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (self->core_->stopping) return;
                      if (ec) return self->Close();
                      self->LingerAndClose();
                    });
}

// Closing a socket with unread data in it resets the connection, and a peer
// that is still sending may then lose the answer: stop sending, drop what
// still arrives for a while, then close.
void Connection::LingerAndClose() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(std::min<std::chrono::milliseconds>(core_->idle_timeout, kLingerTime));
  Drain();
}

void Connection::Drain() {
  stream_.async_read_some(asio::buffer(body_chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->core_->stopping) return;
    if (ec) return self->Close();  // the peer is done, or the time is up
    self->Drain();
  });
}

Verb VerbOf(http::verb verb) {
  switch (verb) {
    case http::verb::get: return Verb::Get;
    case http::verb::head: return Verb::Head;
    case http::verb::post: return Verb::Post;
    case http::verb::put: return Verb::Put;
    case http::verb::delete_: return Verb::Delete;
    case http::verb::options: return Verb::Options;
    case http::verb::trace: return Verb::Trace;
    case http::verb::connect: return Verb::Connect;
    case http::verb::patch: return Verb::Patch;
    default: return Verb::Unknown;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// UTF-8 text as wide text; bytes that are no UTF-8 are taken one by one.
std::wstring WidenLoosely(const std::string& text) {
  std::wstring wide(text.size() + 1, L'\0');
  if (win32::AnsiToWide(text.c_str(), wide.data(), static_cast<int>(wide.size())) > 0) {
    wide.resize(std::wcslen(wide.c_str()));
    return wide;
  }
  wide.clear();
  for (unsigned char c : text) wide.push_back(static_cast<wchar_t>(c));
  return wide;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        char decoded = static_cast<char>(high * 16 + low);
        if (decoded != '\0') {
          out.push_back(decoded);
          i += 2;
          continue;
        }
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

sockaddr_in ToSockaddr(const tcp::endpoint& endpoint) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(endpoint.port());
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4()) out.sin_addr.s_addr = htonl(address.to_v4().to_uint());
  return out;
}

std::shared_ptr<RequestState> Connection::BuildRequest(std::size_t header_bytes) {
  auto request = std::make_shared<RequestState>();
  const auto& message = parser_->get();
  request->connection = weak_from_this();
  request->verb = VerbOf(message.method());
  request->verb_text = std::string(message.method_string());
  request->raw_url = std::string(message.target());
  request->version = message.version();
  request->header_bytes = header_bytes;
  request->keep_alive = parser_->keep_alive();
  request->has_body = !parser_->is_done();
  for (const auto& field : message) {
    request->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (beast::iequals(field.name_string(), "Expect") && beast::iequals(field.value(), "100-continue"))
      request->expect_continue = true;
  }
  beast::error_code ec;
  tcp::endpoint remote = stream_.socket().remote_endpoint(ec);
  tcp::endpoint local = stream_.socket().local_endpoint(ec);
  request->remote = ToSockaddr(remote);
  request->local = ToSockaddr(local);

  // Cooked URL: http://host:port/path?query, the host from an absolute
  // target or the Host header (without its port), else the local address.
  std::string target = request->raw_url;
  std::string host;
  if (target.size() > 7 && beast::iequals(target.substr(0, 7), "http://")) {
    std::size_t slash = target.find('/', 7);
    host = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  } else if (auto it = message.find(http::field::host); it != message.end()) {
    host = std::string(it->value());
  }
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (std::size_t colon = host.rfind(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  if (host.empty()) host = local.address().to_string();
  std::size_t question = target.find('?');
  std::string path = target.substr(0, question);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::wstring wide_path = WidenLoosely(PercentDecode(path));

  std::wstring& url = request->full_url;
  url = L"http://" + WidenLoosely(host);
  request->host_length = url.size() - 7;
  url += L":" + std::to_wstring(local.port());
  request->path_offset = url.size();
  url += wide_path;
  request->path_length = wide_path.size();
  if (question != std::string::npos) {
    request->query_offset = url.size();
    url += WidenLoosely(target.substr(question));
  }
  return request;
}

// Handles are numbers: a handle closed on one thread while another still uses
// it fails cleanly instead of pointing at freed memory.
class SocketHttpApi : public HttpApi {
 public:
  ULONG Initialize() override {
    ++initialized_;
    return ERROR_SUCCESS;
  }
  ULONG Terminate() override {
    if (initialized_ > 0) --initialized_;
    return ERROR_SUCCESS;
  }

  ULONG CreateRequestQueue(HANDLE* queue) override {
    auto core = std::make_shared<QueueCore>();
    long timeout = win32::IntSettingOr("ORVA_HTTP_IDLE_TIMEOUT_MS", kDefaultIdleTimeoutMs);
    if (timeout > 0) core->idle_timeout = std::chrono::milliseconds(timeout);
    core->work.emplace(core->io.get_executor());
    try {
      core->io_thread = std::thread([core_raw = core.get()] { core_raw->io.run(); });
    } catch (const std::system_error&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::uintptr_t id = next_handle_++;
    queues_[id] = core;
    *queue = reinterpret_cast<HANDLE>(id);
    return ERROR_SUCCESS;
  }

  ULONG CloseRequestQueue(HANDLE queue) override {
    std::shared_ptr<QueueCore> core;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = queues_.find(reinterpret_cast<std::uintptr_t>(queue));
      if (it == queues_.end()) return ERROR_INVALID_HANDLE;
      core = it->second;
      queues_.erase(it);
    }
    {
      std::lock_guard<std::mutex> lock(core->mutex);
      core->closed = true;
      core->changed.notify_all();
    }
    core->stopping = true;
    asio::post(core->io, [core] { core->Shutdown(); });
    if (core->io_thread.get_id() == std::this_thread::get_id())
      core->io_thread.detach();
    else
      core->io_thread.join();
    return ERROR_SUCCESS;
  }

  ULONG AddUrl(HANDLE queue, const wchar_t* prefix) override {
    std::shared_ptr<QueueCore> core = Find(queue);
    if (!core) return ERROR_INVALID_HANDLE;
    int port = 0;
    if (!ParsePrefix(prefix, &port)) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(core->mutex);
    if (core->closed) return ERROR_OPERATION_ABORTED;
    if (core->acceptors.count(prefix)) return ERROR_ALREADY_EXISTS;
    auto acceptor = std::make_shared<tcp::acceptor>(core->io);
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      if (ec == asio::error::address_in_use) return ERROR_ALREADY_EXISTS;
      if (ec == asio::error::access_denied) return ERROR_ACCESS_DENIED;
      return ERROR_INVALID_PARAMETER;
    }
    core->acceptors[prefix] = acceptor;
    asio::post(core->io, [core, acceptor] { core->StartAccept(acceptor); });
    return ERROR_SUCCESS;
  }

  ULONG RemoveUrl(HANDLE queue, const wchar_t* prefix) override {
    std::shared_ptr<QueueCore> core = Find(queue);
    if (!core) return ERROR_INVALID_HANDLE;
    if (!prefix) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<tcp::acceptor> acceptor;
    {
      std::lock_guard<std::mutex> lock(core->mutex);
      if (core->closed) return ERROR_OPERATION_ABORTED;
      auto it = core->acceptors.find(prefix);
      if (it == core->acceptors.end()) return ERROR_FILE_NOT_FOUND;
      acceptor = it->second;
      core->acceptors.erase(it);
    }
    // The listener is closed on the I/O thread, where its accept is pending;
    // the port is free again when this returns. A queue closed meanwhile
    // may have stopped that thread: then nothing else touches the listener.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(core->io, [acceptor, closed] {
      beast::error_code ignored;
      acceptor->close(ignored);
      closed->set_value();
    });
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (core->io.stopped()) {
        beast::error_code ignored;
        acceptor->close(ignored);
        break;
      }
    }
    return ERROR_SUCCESS;
  }

  ULONG ReceiveRequest(HANDLE queue, RequestId id, ULONG, Request* buffer, ULONG buffer_size,
                       ULONG* bytes_returned) override {
    std::shared_ptr<QueueCore> core = Find(queue);
    if (!core) return ERROR_INVALID_HANDLE;
    if (bytes_returned) *bytes_returned = 0;
    if (!buffer || buffer_size < sizeof(Request)) return ERROR_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lock(core->mutex);
    std::shared_ptr<RequestState> request;
    if (id == kNullRequestId) {
      for (;;) {
        core->changed.wait(lock, [&] { return core->closed || !core->ready.empty(); });
        if (core->closed) return ERROR_OPERATION_ABORTED;
        request = std::move(core->ready.front());
        core->ready.pop_front();
        if (!request->gone) break;
      }
      core->active[request->id] = request;
    } else {
      if (core->closed) return ERROR_OPERATION_ABORTED;
      auto it = core->active.find(id);
      if (it == core->active.end()) return ERROR_CONNECTION_INVALID;
      request = it->second;
    }
    ULONG needed = RecordSize(*request);
    if (bytes_returned) *bytes_returned = needed;
    if (buffer_size < needed) {
      std::memset(buffer, 0, sizeof(Request));
      buffer->request_id = request->id;
      return ERROR_MORE_DATA;
    }
    WriteRecord(*request, buffer);
    return ERROR_SUCCESS;
  }

  ULONG ReceiveRequestEntityBody(HANDLE queue, RequestId id, ULONG, void* buffer, ULONG buffer_size,
                                 ULONG* bytes_returned) override {
    std::shared_ptr<QueueCore> core = Find(queue);
    if (!core) return ERROR_INVALID_HANDLE;
    if (bytes_returned) *bytes_returned = 0;
    if (!buffer || buffer_size == 0) return ERROR_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lock(core->mutex);
    std::shared_ptr<RequestState> request = Active(*core, id);
    if (!request) return core->closed ? ERROR_OPERATION_ABORTED : ERROR_CONNECTION_INVALID;
    if (!request->has_body) return ERROR_HANDLE_EOF;
    for (;;) {
      if (core->closed) return ERROR_OPERATION_ABORTED;
      std::size_t available = request->body_pending.size() - request->body_offset;
      if (available > 0) {
        std::size_t n = std::min<std::size_t>(available, buffer_size);
        std::memcpy(buffer, request->body_pending.data() + request->body_offset, n);
        request->body_offset += n;
        if (request->body_offset == request->body_pending.size()) {
          request->body_pending.clear();
          request->body_offset = 0;
        }
        if (bytes_returned) *bytes_returned = static_cast<ULONG>(n);
        return ERROR_SUCCESS;
      }
      if (request->body_complete) return ERROR_HANDLE_EOF;
      if (request->gone) return ERROR_CONNECTION_INVALID;
      if (!request->body_read_in_flight) {
        request->body_read_in_flight = true;
        bool send_continue = request->expect_continue && !request->continue_sent;
        request->continue_sent = true;
        asio::post(core->io, [weak = request->connection, send_continue] {
          if (auto connection = weak.lock()) connection->ReadBody(send_continue);
        });
      }
      core->changed.wait(lock);
    }
  }

  ULONG SendHttpResponse(HANDLE queue, RequestId id, ULONG flags, const Response* response,
                         ULONG* bytes_sent) override {
    std::shared_ptr<QueueCore> core = Find(queue);
    if (!core) return ERROR_INVALID_HANDLE;
    if (bytes_sent) *bytes_sent = 0;
    if (!response) return ERROR_INVALID_PARAMETER;
    std::string body;
    if (ULONG result = ReadChunks(response->entity_chunk_count, response->entity_chunks, &body))
      return result;
    std::string head = "HTTP/1.1 " + std::to_string(response->status_code) + " ";
    if (response->reason) head.append(response->reason, response->reason_length);
    head += "\r\n";
    const KnownHeaderValue& type = response->known_headers[kHeaderContentType];
    if (type.value) head += "Content-Type: " + std::string(type.value, type.length) + "\r\n";

    std::unique_lock<std::mutex> lock(core->mutex);
    std::shared_ptr<RequestState> request = Active(*core, id);
    if (!request) return core->closed ? ERROR_OPERATION_ABORTED : ERROR_CONNECTION_INVALID;
    if (request->response_started) return ERROR_INVALID_PARAMETER;
    request->response_started = true;
    request->response_head = std::move(head);
    request->response_body = std::move(body);
    return Proceed(*core, request, flags, lock, bytes_sent);
  }

  ULONG SendResponseEntityBody(HANDLE queue, RequestId id, ULONG flags, USHORT chunk_count,
                               const DataChunk* chunks, ULONG* bytes_sent) override {
    std::shared_ptr<QueueCore> core = Find(queue);
    if (!core) return ERROR_INVALID_HANDLE;
    if (bytes_sent) *bytes_sent = 0;
    std::string body;
    if (ULONG result = ReadChunks(chunk_count, chunks, &body)) return result;
    std::unique_lock<std::mutex> lock(core->mutex);
    std::shared_ptr<RequestState> request = Active(*core, id);
    if (!request) return core->closed ? ERROR_OPERATION_ABORTED : ERROR_CONNECTION_INVALID;
    if (!request->response_started) return ERROR_INVALID_PARAMETER;
    std::size_t before = request->response_body.size();
    request->response_body += body;
    ULONG result = Proceed(*core, request, flags, lock, bytes_sent);
    if (result == ERROR_SUCCESS && bytes_sent && (flags & kSendFlagMoreData))
      *bytes_sent = static_cast<ULONG>(request->response_body.size() - before);
    return result;
  }

 private:
  std::shared_ptr<QueueCore> Find(HANDLE queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(reinterpret_cast<std::uintptr_t>(queue));
    return it == queues_.end() ? nullptr : it->second;
  }

  static std::shared_ptr<RequestState> Active(QueueCore& core, RequestId id) {
    if (core.closed) return nullptr;
    auto it = core.active.find(id);
    return it == core.active.end() ? nullptr : it->second;
  }

  // "http://+:<port>/" or "http://*:<port>/", port 1 to 65535.
  static bool ParsePrefix(const wchar_t* prefix, int* port) {
    if (!prefix) return false;
    std::wstring text(prefix);
    if (text.size() < 11 || text.compare(0, 7, L"http://") != 0) return false;
    if (text[7] != L'+' && text[7] != L'*') return false;
    if (text[8] != L':' || text.back() != L'/') return false;
    std::wstring digits = text.substr(9, text.size() - 10);
    if (digits.empty() || digits.size() > 5) return false;
    int value = 0;
    for (wchar_t c : digits) {
      if (c < L'0' || c > L'9') return false;
      value = value * 10 + (c - L'0');
    }
    if (value < 1 || value > 65535) return false;
    *port = value;
    return true;
  }

  static ULONG ReadChunks(USHORT count, const DataChunk* chunks, std::string* out) {
    for (USHORT i = 0; i < count; ++i) {
      const DataChunk& chunk = chunks[i];
      if (chunk.type == DataChunkType::FromMemory) {
        if (chunk.buffer_length) out->append(static_cast<const char*>(chunk.buffer), chunk.buffer_length);
        continue;
      }
      files::FileApi* file_api = files::Current();
      std::uint64_t offset = chunk.starting_offset;
      std::uint64_t left = chunk.length;
      char block[16384];
      while (left > 0) {
        DWORD read = 0;
        DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(left, sizeof block));
        if (!file_api->ReadAt(chunk.file_handle, offset, block, want, &read)) {
          DWORD error = win32::GetLastError();
          return error ? error : ERROR_INVALID_PARAMETER;
        }
        if (read == 0) {
          if (chunk.length != kByteRangeToEof) return ERROR_HANDLE_EOF;
          break;
        }
        out->append(block, read);
        offset += read;
        if (chunk.length != kByteRangeToEof) left -= read;
      }
    }
    return ERROR_SUCCESS;
  }

  // With more data to come, keeps what was sent; otherwise writes the whole
  // response and waits for it to leave.
  static ULONG Proceed(QueueCore& core, const std::shared_ptr<RequestState>& request, ULONG flags,
                       std::unique_lock<std::mutex>& lock, ULONG* bytes_sent) {
    if (flags & kSendFlagMoreData) {
      if (bytes_sent) *bytes_sent = static_cast<ULONG>(request->response_head.size() + request->response_body.size());
      return ERROR_SUCCESS;
    }
    bool close_after = !request->keep_alive || (request->has_body && !request->body_complete);
    std::string out = std::move(request->response_head);
    out += "Content-Length: " + std::to_string(request->response_body.size()) + "\r\n";
    if (close_after)
      out += "Connection: close\r\n";
    else if (request->version == 10)
      out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (request->verb != Verb::Head) out += request->response_body;
    request->response_body.clear();
    ULONG size = static_cast<ULONG>(out.size());
    asio::post(core.io, [weak = request->connection, data = std::move(out), close_after]() mutable {
      if (auto connection = weak.lock()) connection->WriteResponse(std::move(data), close_after);
    });
    core.changed.wait(lock, [&] { return core.closed || request->gone || request->write_done; });
    if (!request->write_done) return core.closed ? ERROR_OPERATION_ABORTED : ERROR_CONNECTION_INVALID;
    core.active.erase(request->id);
    if (bytes_sent) *bytes_sent = size;
    return ERROR_SUCCESS;
  }

  static ULONG RecordSize(const RequestState& request) {
    std::size_t size = sizeof(Request) + request.headers.size() * sizeof(Header);
    size += (request.full_url.size() + 1) * sizeof(wchar_t);
    size += request.verb_text.size() + 1 + request.raw_url.size() + 1;
    for (const auto& [name, value] : request.headers) size += name.size() + 1 + value.size() + 1;
    return static_cast<ULONG>(size);
  }

  static void WriteRecord(const RequestState& request, Request* record) {
    std::memset(record, 0, sizeof(Request));
    char* base = reinterpret_cast<char*>(record);
    std::size_t used = sizeof(Request);
    auto* headers = reinterpret_cast<Header*>(base + used);
    used += request.headers.size() * sizeof(Header);
    auto* url = reinterpret_cast<wchar_t*>(base + used);
    std::memcpy(url, request.full_url.c_str(), (request.full_url.size() + 1) * sizeof(wchar_t));
    used += (request.full_url.size() + 1) * sizeof(wchar_t);
    auto put_text = [&](const std::string& text) {
      char* at = base + used;
      std::memcpy(at, text.c_str(), text.size() + 1);
      used += text.size() + 1;
      return static_cast<const char*>(at);
    };
    auto bytes = [](std::size_t chars) { return static_cast<USHORT>(chars * sizeof(wchar_t)); };

    record->flags = request.has_body ? kRequestFlagMoreEntityBodyExists : 0;
    record->request_id = request.id;
    record->verb = request.verb;
    if (request.verb == Verb::Unknown) {
      record->unknown_verb = put_text(request.verb_text);
      record->unknown_verb_length = static_cast<USHORT>(request.verb_text.size());
    } else {
      put_text(request.verb_text);
    }
    record->raw_url = put_text(request.raw_url);
    record->raw_url_length = static_cast<USHORT>(request.raw_url.size());
    CookedUrl& cooked = record->cooked_url;
    cooked.full_url = url;
    cooked.full_url_length = bytes(request.full_url.size());
    cooked.host = url + 7;
    cooked.host_length = bytes(request.host_length);
    cooked.abs_path = url + request.path_offset;
    cooked.abs_path_length = bytes(request.path_length);
    if (request.query_offset != std::wstring::npos) {
      cooked.query_string = url + request.query_offset;
      cooked.query_string_length = bytes(request.full_url.size() - request.query_offset);
    }
    record->major_version = static_cast<USHORT>(request.version / 10);
    record->minor_version = static_cast<USHORT>(request.version % 10);
    record->header_count = static_cast<USHORT>(request.headers.size());
    record->headers = headers;
    for (std::size_t i = 0; i < request.headers.size(); ++i) {
      const auto& [name, value] = request.headers[i];
      headers[i].name = put_text(name);
      headers[i].name_length = static_cast<USHORT>(name.size());
      headers[i].value = put_text(value);
      headers[i].value_length = static_cast<USHORT>(value.size());
    }
    record->bytes_received = request.header_bytes;
    record->entity_chunk_count = 0;
    record->remote_address = request.remote;
    record->local_address = request.local;
  }

  std::atomic<int> initialized_{0};
  std::mutex mutex_;
  std::uintptr_t next_handle_ = 1;
  std::unordered_map<std::uintptr_t, std::shared_ptr<QueueCore>> queues_;
};

SocketHttpApi& System() {
  // Never destroyed: a queue may be closed while static objects go away.
  static SocketHttpApi* system = new SocketHttpApi;
  return *system;
}

std::atomic<HttpApi*> g_current{nullptr};

}  // namespace

HttpApi* Current() {
  HttpApi* api = g_current.load();
  return api ? api : &System();
}

void SetCurrent(HttpApi* api) { g_current.store(api); }

}  // namespace httpapi
