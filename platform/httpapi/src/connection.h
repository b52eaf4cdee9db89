// A TCP connection on the I/O thread. It reads one request at a time, its
// headers and then its whole body (into a Spool, under an idle time-out per
// read and a deadline for the whole body), and only then queues it for the
// caller; it writes the response parts that the caller hands over, at the
// pace the peer reads them. Nothing here ever makes the caller wait on the
// network.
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
  void Start() { ReadHeader(); }
  void Close();
  // Writes a part of the response to the current request after the parts
  // before it; the last one ends the request.
  void Send(Outgoing part);

 private:
  static constexpr std::size_t kBlockSize = 16 * 1024;

  void ReadHeader();
  void ReadRestOfHeader();
  void BecomeIdle();
  void StopBeingIdle();
  void OnHeader(beast::error_code ec, std::size_t bytes);
  void SendContinueThenReadBody();
  void ReadBody();
  void OnBody(beast::error_code ec);
  void QueueCurrent();
  bool RefuseForError(beast::error_code ec);
  void RefuseAndClose(int status, const char* reason);
  void WatchForHangUp();
  bool WasReset();
  void WriteNext();
  void OnPartWritten();
  void LingerAndClose();
  void Drain();
  std::shared_ptr<RequestState> BuildRequest(std::size_t header_bytes);

  std::shared_ptr<QueueCore> core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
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
  // Its place among the queue's idle connections while nothing of a next
  // request has arrived: then it may be closed to make room.
  std::optional<std::list<Connection*>::iterator> idle_entry_;
};

}  // namespace httpapi
