/*
 * Runs the accept loop of a request queue and keeps its request lists in step with the caller.
 * StartAccept waits until a client is pending, parks the listener when there is no room, and
 * otherwise passes it to Accept, which registers and starts the connection and returns to
 * StartAccept. RoomMayHaveChanged puts parked listeners back into that loop. Connections, pauses
 * and parked listeners belong to the I/O thread and need no lock, while the request lists and the
 * listener map are taken under the mutex.
 */
#include "queue_core.h"

#include <sys/resource.h>

#include <algorithm>

#include "connection.h"
#include "win32/settings.h"

namespace httpapi {
namespace {

constexpr std::chrono::milliseconds kFirstAcceptPause{10};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

// Sizes past a tebibyte are typing errors, not limits; time-outs past a year
// are taken as a year, which also keeps deadline arithmetic from overflowing.
constexpr long long kLargestSizeSetting = 1LL << 40;
constexpr long long kLongestTimeoutMs = 365LL * 24 * 60 * 60 * 1000;

std::uint64_t SizeSetting(const char* name, std::uint64_t fallback) {
  return static_cast<std::uint64_t>(
      win32::NumberSettingOr(name, static_cast<long long>(fallback), 1, kLargestSizeSetting));
}

std::chrono::milliseconds TimeoutSetting(const char* name, std::chrono::milliseconds fallback) {
  return std::chrono::milliseconds(
      win32::NumberSettingOr(name, fallback.count(), 1, kLongestTimeoutMs, win32::AboveRange::kClamp));
}

// Half of what the descriptor limit in force leaves after the reserve, at
// least one.
std::size_t ConnectionBound() {
  rlimit descriptors{};
  // When the limit cannot be read, the built-in default bound applies.
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0) return Limits{}.max_connections;
  std::uint64_t limit = descriptors.rlim_cur;
  // Returning early also keeps the unsigned subtraction below from wrapping. With a limit of 1024
  // the result is (1024 - 64) / 2 = 480; with 66 or less it is 1.
  if (limit <= Limits::kReservedDescriptors + 2) return 1;
  return static_cast<std::size_t>((limit - Limits::kReservedDescriptors) / 2);
}

// The first code is the process's own descriptor limit, the second the system-wide one.
bool OutOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

Limits Limits::FromSettings() {
  Limits limits;
  limits.max_spool_bytes = SizeSetting("ORVA_HTTP_MAX_SPOOL_BYTES", limits.max_spool_bytes);
  limits.idle_timeout = TimeoutSetting("ORVA_HTTP_IDLE_TIMEOUT_MS", limits.idle_timeout);
  limits.body_timeout = TimeoutSetting("ORVA_HTTP_BODY_TIMEOUT_MS", limits.body_timeout);
  limits.max_body_bytes = SizeSetting("ORVA_HTTP_MAX_BODY_BYTES", limits.max_body_bytes);
  limits.max_connections = ConnectionBound();
  return limits;
}

void QueueCore::Enqueue(const std::shared_ptr<RequestState>& request) {
  std::lock_guard<std::mutex> lock(mutex);
  // A request that arrives after closing is dropped without an id. Ids are given under the same
  // lock as the push, so the ready list is in id order.
  if (closed) return;
  request->id = next_id++;
  ready.push_back(request);
  changed.notify_all();
}

void QueueCore::MarkGone(const std::shared_ptr<RequestState>& request) {
  std::lock_guard<std::mutex> lock(mutex);
  request->gone = true;
  // The request may be in either list or in neither, and erasing what is absent does nothing. The
  // flag stays set for whoever still holds the request.
  active.erase(request->id);
  std::erase(ready, request);
  changed.notify_all();
}

// A connection is taken only once one is waiting and there is room for it:
// the number open stays within the bound.
void QueueCore::StartAccept(std::shared_ptr<tcp::acceptor> acceptor, std::chrono::milliseconds pause) {
  acceptor->async_wait(tcp::acceptor::wait_read, [self = shared_from_this(), acceptor, pause](beast::error_code ec) {
    // Errors other than a cancelled wait go on to Accept, whose own failure path does the pausing.
    if (self->stopping || !acceptor->is_open() || ec == asio::error::operation_aborted) return;
    // A parked listener has no operation pending, so only RoomMayHaveChanged can set it going
    // again.
    if (!self->HasRoom()) return self->waiting_for_room.push_back(acceptor);
    self->Accept(acceptor, pause);
  });
}

void QueueCore::Accept(std::shared_ptr<tcp::acceptor> acceptor, std::chrono::milliseconds pause) {
  acceptor->async_accept([self = shared_from_this(), acceptor, pause](beast::error_code ec, tcp::socket socket) {
    if (self->stopping || !acceptor->is_open()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // One connection is given up and the accept repeated at once, with the pause back at zero;
      // without an evictable one the pause below applies.
      if (OutOfDescriptors(ec) && self->CloseLongestWaiting(nullptr)) return self->Accept(acceptor);
      // Successive failures wait 10, 20, 40 ms and so on up to 640, then 1000. A successful accept
      // starts again from zero.
      auto next = std::clamp(pause * 2, kFirstAcceptPause, kLongestAcceptPause);
      auto timer = std::make_shared<asio::steady_timer>(self->io, next);
      std::erase_if(self->accept_pauses, [](const auto& weak) { return weak.expired(); });
      self->accept_pauses.push_back(timer);
      // The handler owns the timer, as accept_pauses holds only weak references. Its error code
      // can be ignored because the check inside covers a cancelled pause: Shutdown closes the
      // listeners before it cancels timers.
      timer->async_wait([self, acceptor, timer, next](beast::error_code) {
        if (self->stopping || !acceptor->is_open()) return;
        self->StartAccept(acceptor, next);
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Connection> connection;
    try {
      connection = std::make_shared<Connection>(self, std::move(socket));
      self->connections[connection.get()] = connection;
    } catch (...) {
      connection.reset();  // this one connection could not be set up: it closes
    }
    if (connection) {
      connection->Start();
      // With a bound of 480, the 481st connection displaces the one waiting longest. The newcomer
      // is spared because it may itself have become evictable on starting.
      if (self->connections.size() > self->limits.max_connections) self->CloseLongestWaiting(connection.get());
    }
    self->StartAccept(acceptor);
  });
}

// Room for one more: under the bound, or an evictable connection to close
// when it comes.
bool QueueCore::HasRoom() const { return connections.size() < limits.max_connections || !evictable.empty(); }

bool QueueCore::CloseLongestWaiting(Connection* spared) {
  // The list is in order of waiting, so the first match is the oldest. The loop ends with that
  // close, so its iterator is not used again even if closing changes the list.
  for (Connection* connection : evictable) {
    if (connection == spared) continue;
    connection->Close();
    return true;
  }
  return false;
}

void QueueCore::RoomMayHaveChanged() {
  if (stopping || waiting_for_room.empty() || !HasRoom()) return;
  std::vector<std::shared_ptr<tcp::acceptor>> listeners;
  // The list is emptied first because each listener goes through the whole wait again: if two
  // resume and there is room for one client, the other listener parks once more.
  listeners.swap(waiting_for_room);
  for (auto& acceptor : listeners)
    if (acceptor->is_open()) StartAccept(acceptor);
}

void QueueCore::Shutdown() {
  std::map<std::wstring, std::shared_ptr<tcp::acceptor>> listening;
  {
    std::lock_guard<std::mutex> lock(mutex);
    listening.swap(acceptors);
  }
  for (auto& [prefix, acceptor] : listening) {
    beast::error_code ignored;
    acceptor->close(ignored);
  }
  // The copied references keep each connection alive and let Close remove map entries without
  // disturbing the loop.
  std::vector<std::shared_ptr<Connection>> alive;
  for (auto& [raw, connection] : connections) alive.push_back(connection);
  for (auto& connection : alive) connection->Close();
  for (auto& weak : accept_pauses)
    if (auto timer = weak.lock()) timer->cancel();
  accept_pauses.clear();
  waiting_for_room.clear();
  // Without the work guard, run() can return as soon as the remaining handlers are done.
  work.reset();
}

}  // namespace httpapi
