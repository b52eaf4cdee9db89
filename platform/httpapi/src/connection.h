// A TCP connection on the I/O thread. It reads one request at a time, its
// headers and then its whole body (into a Spool, under an idle time-out per
// read and a deadline for the whole body), and only then queues it for the
// caller; it writes the response parts that the caller hands over, at the
// pace the peer reads them. Nothing here ever makes the caller wait on the
// network, and nothing that fails inside one connection's handlers reaches
// past that connection.
#pragma once

#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <optional>

#include "asio.h"
#include "queue_core.h"

namespace httpapi {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<QueueCore> core, tcp::socket socket);
  void Start();
  void Close();
  // Writes a part of the response to the current request after the parts
  // before it; the last one ends the request.
  void Send(Outgoing part);

 private:
  static constexpr std::size_t kBlockSize = 16 * 1024;

  // Wraps a completion handler of this connection: an exception thrown in
  // it ends this connection alone, answered 500 first when answer_failure
  // is set and no answer has begun.
  template <bool answer_failure = false, class Handler>
  auto Guarded(Handler handler);
  void Fail(bool answer) noexcept;

  void ReadHeader();
  void ParseHead();
  void OnHeader(std::size_t bytes);
  void SendContinueThenReadBody();
  void ParseBody();
  void ReadMoreOfBody();
  void OnBodyRead(beast::error_code ec, std::size_t bytes);
  bool SpoolBlock();
  void QueueCurrent();
  void RefuseForParseError(beast::error_code ec);
  void RefuseAndClose(int status, const char* reason);
  void WatchForHangUp();
  bool WasReset();
  void WriteNext();
  void OnPartWritten();
  void LingerAndClose();
  void Drain();
  void BecomeEvictable();
  void StopBeingEvictable();
  std::shared_ptr<RequestState> BuildRequest(std::size_t header_bytes);

  std::shared_ptr<QueueCore> core_;
  beast::tcp_stream stream_;
  // What has arrived and is not parsed yet: at most a head, or a chunk-size
  // line or trailer section, and one read.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::size_t head_bytes_ = 0;
  std::shared_ptr<RequestState> current_;
  std::chrono::steady_clock::time_point body_deadline_;
  asio::steady_timer body_timer_;
  std::uint64_t body_reads_ = 0;
  bool body_timed_out_ = false;
  char read_block_[kBlockSize];

  std::deque<Outgoing> out_;
  bool writing_ = false;
  std::uint64_t out_offset_ = 0;
  std::string refusal_;
  char write_block_[kBlockSize];
  bool watching_ = false;
  // Its place among the connections that may be closed to make room, from
  // the start of its wait for a request until that request is handed to
  // the caller, and again once its answer is written.
  std::optional<std::list<Connection*>::iterator> evictable_entry_;
};

}  // namespace httpapi
