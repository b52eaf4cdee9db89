#include "connection.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "request_checks.h"

namespace httpapi {
namespace {

// How long a connection that is being closed still takes what its peer
// sends, so that the peer reads the answer rather than a reset.
constexpr std::chrono::milliseconds kLingerTime{2000};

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

}  // namespace

Connection::Connection(std::shared_ptr<QueueCore> core, tcp::socket socket)
    : core_(std::move(core)), stream_(std::move(socket)), body_timer_(stream_.get_executor()) {
  buffer_.reserve(kBlockSize);  // reads take what has arrived, not 512 bytes at a time
}

template <bool answer_failure, class Handler>
auto Connection::Guarded(Handler handler) {
  return [self = shared_from_this(), handler = std::move(handler)](auto&&... args) mutable {
    try {
      handler(std::forward<decltype(args)>(args)...);
    } catch (...) {
      self->Fail(answer_failure);
    }
  };
}

// A request not yet handed to the caller can still be answered; one that
// was is the caller's to answer, and its connection just ends.
void Connection::Fail(bool answer) noexcept {
  try {
    if (answer && !core_->stopping && evictable_entry_ && refusal_.empty()) {
      current_.reset();
      return RefuseAndClose(500, "Internal Server Error");
    }
  } catch (...) {
  }
  try {
    Close();
  } catch (...) {
  }
}

void Connection::Start() {
  try {
    ReadHeader();
  } catch (...) {
    Fail(true);
  }
}

void Connection::Close() {
  auto self = shared_from_this();
  StopBeingEvictable();
  core_->connections.erase(this);
  if (current_) {
    core_->MarkGone(current_);
    current_.reset();
  }
  out_.clear();
  body_timer_.cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  core_->RoomMayHaveChanged();
}

void Connection::BecomeEvictable() {
  if (evictable_entry_) return;
  evictable_entry_ = core_->evictable.insert(core_->evictable.end(), this);
  core_->RoomMayHaveChanged();
}

void Connection::StopBeingEvictable() {
  if (!evictable_entry_) return;
  core_->evictable.erase(*evictable_entry_);
  evictable_entry_.reset();
}

// The head as a whole must arrive within the idle time-out. From the start
// of the wait for it until the request is queued, the connection may be
// closed to make room.
void Connection::ReadHeader() {
  if (core_->stopping) return;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(core_->limits.max_body_bytes);
  parser_->eager(false);  // the head alone: the body is read under its own limits
  head_bytes_ = 0;
  BecomeEvictable();
  stream_.expires_after(core_->limits.idle_timeout);
  ParseHead();  // a pipelined request may be here already
}

void Connection::ParseHead() {
  while (buffer_.size() > 0) {
    beast::error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    head_bytes_ += used;
    if (parser_->is_header_done()) return OnHeader(head_bytes_);
    if (ec && ec != http::error::need_more) return RefuseForParseError(ec);
    if (used == 0) break;
  }
  stream_.async_read_some(buffer_.prepare(kBlockSize), Guarded<true>([this](beast::error_code ec, std::size_t bytes) {
    if (core_->stopping) return;
    if (ec) return Close();  // the peer left, timed out or reset, or room was made
    buffer_.commit(bytes);
    ParseHead();
  }));
}

void Connection::OnHeader(std::size_t bytes) {
  if (auto refusal = RefusalForHead(parser_->get().base(), parser_->chunked(), bytes))
    return RefuseAndClose(refusal->status, refusal->reason);
  current_ = BuildRequest(bytes);
  if (!current_->parsed.has_body) return QueueCurrent();
  body_deadline_ = std::chrono::steady_clock::now() + core_->limits.body_timeout;
  parser_->eager(true);
  if (OwesContinue(parser_->get().base())) return SendContinueThenReadBody();
  ParseBody();
}

// Answers a malformed or oversized request and closes.
void Connection::RefuseForParseError(beast::error_code ec) {
  current_.reset();  // never queued: the caller does not hear of it
  if (auto refusal = RefusalForParseError(ec)) return RefuseAndClose(refusal->status, refusal->reason);
  Close();
}

void Connection::SendContinueThenReadBody() {
  static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  stream_.expires_after(core_->limits.idle_timeout);
  asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                    Guarded<true>([this](beast::error_code ec, std::size_t) {
                      if (core_->stopping) return;
                      if (ec) return Close();
                      ParseBody();
                    }));
}

// Parses what has arrived of the body, each block of it into the spool, and
// reads on until it is whole. The parser sees at most a window of the input
// at once, so a chunk-size line or trailer section is held whole only up to
// its limit.
void Connection::ParseBody() {
  while (buffer_.size() > 0 && !parser_->is_done()) {
    std::string_view input(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    std::size_t window = std::min(input.size(), ChunkFramingWindow(input));
    auto& body = parser_->get().body();
    body.data = read_block_;
    body.size = sizeof read_block_;
    beast::error_code ec;
    std::size_t used = parser_->put(asio::buffer(input.data(), window), ec);
    buffer_.consume(used);
    if (!SpoolBlock()) return;
    if (ec == http::error::need_more) {
      if (used > 0) continue;  // the window may have cut what follows: offer it again from its start
      if (window < ChunkFramingWindow(input)) break;  // the rest is still to come
      current_.reset();
      Refusal refusal = RefusalForLongFraming(input);
      return RefuseAndClose(refusal.status, refusal.reason);
    }
    if (ec && ec != http::error::need_buffer) return RefuseForParseError(ec);
    if (used == 0) break;
  }
  if (parser_->is_done()) return QueueCurrent();
  ReadMoreOfBody();
}

// What the parser put into the read block goes to the spool; false when the
// spool refused it and the request has been answered.
bool Connection::SpoolBlock() {
  std::size_t got = sizeof read_block_ - parser_->get().body().size;
  if (got == 0) return true;
  SpoolWrite written = current_->body.Append(read_block_, got);
  if (written == SpoolWrite::Done) return true;
  current_.reset();
  // Past the spool's bound the server is busy with other clients' data; a
  // body that cannot be written at all is its own fault.
  if (written == SpoolWrite::OverBudget)
    RefuseAndClose(503, "Service Unavailable");
  else
    RefuseAndClose(500, "Internal Server Error");
  return false;
}

// The stream's own time-out closes the socket; a body's is answered 408
// first, so it has a timer of its own that only cancels the read.
void Connection::ReadMoreOfBody() {
  stream_.expires_never();
  body_timer_.expires_at(std::min(std::chrono::steady_clock::now() + core_->limits.idle_timeout, body_deadline_));
  std::uint64_t read = ++body_reads_;
  body_timed_out_ = false;
  body_timer_.async_wait(Guarded([this, read](beast::error_code ec) {
    if (ec || read != body_reads_ || core_->stopping) return;
    body_timed_out_ = true;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }));
  stream_.async_read_some(buffer_.prepare(kBlockSize), Guarded<true>([this](beast::error_code ec, std::size_t bytes) {
    OnBodyRead(ec, bytes);
  }));
}

void Connection::OnBodyRead(beast::error_code ec, std::size_t bytes) {
  ++body_reads_;  // the timer of this read no longer applies
  body_timer_.cancel();
  if (core_->stopping || !current_) return;
  if (ec) {
    current_.reset();
    if (body_timed_out_) return RefuseAndClose(408, "Request Timeout");
    return Close();  // cut off or reset
  }
  buffer_.commit(bytes);
  ParseBody();
}

void Connection::QueueCurrent() {
  stream_.expires_never();
  StopBeingEvictable();
  core_->Enqueue(current_);
  WatchForHangUp();
}

std::shared_ptr<RequestState> Connection::BuildRequest(std::size_t header_bytes) {
  auto request = std::make_shared<RequestState>(core_->spool_budget);
  const auto& message = parser_->get();
  ParsedRequest& parsed = request->parsed;
  request->connection = weak_from_this();
  parsed.verb = VerbOf(message.method());
  parsed.verb_text = std::string(message.method_string());
  parsed.raw_url = std::string(message.target());
  parsed.version = message.version();
  parsed.header_bytes = header_bytes;
  parsed.keep_alive = parser_->keep_alive();
  parsed.has_body = !parser_->is_done();
  for (const auto& field : message)
    parsed.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  beast::error_code ec;
  tcp::endpoint remote = stream_.socket().remote_endpoint(ec);
  tcp::endpoint local = stream_.socket().local_endpoint(ec);
  parsed.remote = ToSockaddr(remote);
  parsed.local = ToSockaddr(local);
  auto host = message.find(http::field::host);
  std::string_view host_header;
  if (host != message.end()) host_header = std::string_view(host->value().data(), host->value().size());
  parsed.url = CookUrl(parsed.raw_url, host_header, local.address().to_string(), local.port());
  return request;
}

// While a request waits for the caller or is worked on, notices a peer that
// resets the connection: a waiting request is dropped, one being worked on
// gives 1229 at once. A peer that only shuts down its sending side has sent
// its whole request and still reads the answer; its end of input is read
// after the response, as the next request would be, and ends the connection.
void Connection::WatchForHangUp() {
  if (WasReset()) return Close();  // a reset seen before the watch began
  watching_ = true;
  stream_.socket().async_wait(tcp::socket::wait_error, Guarded([this](beast::error_code ec) {
    if (ec || !watching_ || core_->stopping) return;
    watching_ = false;
    if (WasReset()) return Close();
    WatchForHangUp();  // urgent data, which no one reads
  }));
}

bool Connection::WasReset() {
  pollfd probe{stream_.socket().native_handle(), 0, 0};
  return ::poll(&probe, 1, 0) == 1 && (probe.revents & (POLLERR | POLLHUP)) != 0;
}

void Connection::Send(Outgoing part) {
  if (core_->stopping || !current_) return;
  try {
    if (watching_) {
      watching_ = false;
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    out_.push_back(std::move(part));
    if (!writing_) WriteNext();
  } catch (...) {
    Fail(false);
  }
}

// Writes the front part's head with its next block, or its next block.
void Connection::WriteNext() {
  if (out_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  Outgoing& part = out_.front();
  long long block = 0;
  if (part.body) {
    block = part.body->ReadAt(out_offset_, write_block_, sizeof write_block_);
    if (block < 0) return Close();
  }
  std::array<asio::const_buffer, 2> buffers{asio::buffer(part.head),
                                            asio::buffer(write_block_, static_cast<std::size_t>(block))};
  stream_.expires_after(core_->limits.idle_timeout);
  asio::async_write(stream_, buffers, Guarded([this, block](beast::error_code ec, std::size_t) {
    if (core_->stopping || !current_) return;
    if (ec) return Close();
    Outgoing& written = out_.front();
    written.head.clear();
    out_offset_ += static_cast<std::uint64_t>(block);
    if (written.body && out_offset_ < written.body->size()) return WriteNext();
    OnPartWritten();
  }));
}

void Connection::OnPartWritten() {
  Outgoing done = std::move(out_.front());
  out_.pop_front();
  out_offset_ = 0;
  if (!done.last) return WriteNext();
  writing_ = false;
  stream_.expires_never();
  current_.reset();
  if (done.close_after) return LingerAndClose();
  ReadHeader();
}

void Connection::RefuseAndClose(int status, const char* reason) {
  refusal_ = "HTTP/1.1 " + std::to_string(status) + " " + reason +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  stream_.expires_after(core_->limits.idle_timeout);
  asio::async_write(stream_, asio::buffer(refusal_), Guarded([this](beast::error_code ec, std::size_t) {
    if (core_->stopping) return;
    if (ec) return Close();
    LingerAndClose();
  }));
}

// Closing a socket with unread data in it resets the connection, and a peer
// that is still sending may then lose the answer: stop sending, drop what
// still arrives for a while, then close. Meanwhile the connection holds no
// request of the caller's and may be closed to make room.
void Connection::LingerAndClose() {
  BecomeEvictable();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(std::min<std::chrono::milliseconds>(core_->limits.idle_timeout, kLingerTime));
  Drain();
}

void Connection::Drain() {
  stream_.async_read_some(asio::buffer(read_block_), Guarded([this](beast::error_code ec, std::size_t) {
    if (core_->stopping) return;
    if (ec) return Close();  // the peer is done, or the time is up
    Drain();
  }));
}

}  // namespace httpapi
