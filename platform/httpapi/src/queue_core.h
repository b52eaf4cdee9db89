// A request queue's shared state: the requests read whole on the I/O thread
// and waiting for the caller, the ones the caller works on, the listeners and
// the I/O thread itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "asio.h"
#include "httpapi/httpapi.h"
#include "request_record.h"
#include "spool.h"

namespace httpapi {

class Connection;

// Limits of one queue, from the environment when the queue is created.
struct Limits {
  // Bytes that request bodies read ahead and responses not yet written may
  // hold together, room for several bodies of the largest size.
  std::uint64_t max_spool_bytes = 128 * 1024 * 1024;  // ORVA_HTTP_MAX_SPOOL_BYTES
  std::chrono::milliseconds idle_timeout{120000};  // ORVA_HTTP_IDLE_TIMEOUT_MS
  std::chrono::milliseconds body_timeout{300000};  // ORVA_HTTP_BODY_TIMEOUT_MS
  std::uint64_t max_body_bytes = 1024 * 1024;  // ORVA_HTTP_MAX_BODY_BYTES
  // Open connections: a connection may hold a spool file besides its
  // socket, and the process keeps descriptors of its own, so half of what
  // the descriptor limit leaves after kReservedDescriptors.
  std::size_t max_connections = 480;
  static constexpr std::uint64_t kReservedDescriptors = 64;
  static Limits FromSettings();
};

// A part of a response on its way to the I/O thread: the head, then bytes.
struct Outgoing {
  std::string head;
  std::shared_ptr<Spool> body;  // may be null
  bool last = false;
  bool close_after = false;
};

// One request, from the moment its body has arrived whole until its response
// has been handed to the I/O thread or its connection is gone. `parsed` and
// `body` are written before the request is queued and only read afterwards;
// `body_offset` belongs to the caller's thread; the rest is guarded by the
// queue's mutex.
struct RequestState {
  explicit RequestState(std::shared_ptr<SpoolBudget> budget) : body(std::move(budget)) {}

  RequestId id = kNullRequestId;
  std::weak_ptr<Connection> connection;
  ParsedRequest parsed;
  Spool body;  // released once the caller has read it to its end

  std::uint64_t body_offset = 0;
  bool gone = false;
  bool response_started = false;
  std::optional<std::uint64_t> declared_length;  // Content-Length the caller gave
  std::string head;                               // waits for the length when none was given
  std::vector<std::shared_ptr<Spool>> held;       // likewise
  std::uint64_t body_bytes = 0;                   // handed over so far
};

struct QueueCore : std::enable_shared_from_this<QueueCore> {
  explicit QueueCore(Limits limits_in)
      : limits(limits_in), spool_budget(std::make_shared<SpoolBudget>(limits.max_spool_bytes)) {}

  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  std::deque<std::shared_ptr<RequestState>> ready;
  std::unordered_map<RequestId, std::shared_ptr<RequestState>> active;
  RequestId next_id = 1;
  std::map<std::wstring, std::shared_ptr<tcp::acceptor>> acceptors;

  const Limits limits;
  const std::shared_ptr<SpoolBudget> spool_budget;
  std::atomic<bool> stopping{false};
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
  // Open connections, touched only on the I/O thread. The map keeps each
  // alive while the caller works on its request and no I/O is pending.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;
  // Those whose request has not been handed to the caller (waiting for one,
  // part-way through its head or body, or refused) or that are closing
  // after their answer, in the order their wait began (I/O thread only).
  std::list<Connection*> evictable;
  // Pauses between failed accepts, cancelled at shutdown (I/O thread only).
  std::vector<std::weak_ptr<asio::steady_timer>> accept_pauses;
  // Listeners that wait for room among the connections (I/O thread only).
  std::vector<std::shared_ptr<tcp::acceptor>> waiting_for_room;

  void Enqueue(const std::shared_ptr<RequestState>& request);
  // The request's client has gone: a request still waiting is dropped and
  // never handed out, one being worked on gives 1229 from now on.
  void MarkGone(const std::shared_ptr<RequestState>& request);

  // On the I/O thread: accepts connections on the listener for good. A
  // connection past max_connections, or an accept that finds no descriptor
  // left, closes the evictable connection whose wait began longest ago to
  // make room. With none evictable, the listener waits until there is room;
  // a failed accept is retried after a pause that grows up to a second, so
  // that it never spins.
  void StartAccept(std::shared_ptr<tcp::acceptor> acceptor, std::chrono::milliseconds pause = {});
  void Accept(std::shared_ptr<tcp::acceptor> acceptor, std::chrono::milliseconds pause = {});

  // On the I/O thread: a connection has closed or become evictable;
  // listeners that wait for room go on.
  void RoomMayHaveChanged();
  bool HasRoom() const;
  // Closes the evictable connection but spared whose wait began longest
  // ago; false when there is none.
  bool CloseLongestWaiting(Connection* spared);

  // On the I/O thread: drops every listener and connection, so that run()
  // returns once their handlers have seen the cancellation.
  void Shutdown();
};

}  // namespace httpapi
