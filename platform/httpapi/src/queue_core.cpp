#include "queue_core.h"

#include <algorithm>

#include "connection.h"
#include "win32/settings.h"

namespace httpapi {
namespace {

constexpr std::chrono::milliseconds kFirstAcceptPause{10};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

template <typename T>
T PositiveSettingOr(const char* name, T fallback) {
  long value = win32::IntSettingOr(name, -1);
  return value > 0 ? T(value) : fallback;
}

}  // namespace

Limits Limits::FromSettings() {
  Limits limits;
  limits.max_spool_bytes = PositiveSettingOr("ORVA_HTTP_MAX_SPOOL_BYTES", limits.max_spool_bytes);
  limits.idle_timeout = PositiveSettingOr("ORVA_HTTP_IDLE_TIMEOUT_MS", limits.idle_timeout);
  limits.body_timeout = PositiveSettingOr("ORVA_HTTP_BODY_TIMEOUT_MS", limits.body_timeout);
  limits.max_body_bytes = PositiveSettingOr("ORVA_HTTP_MAX_BODY_BYTES", limits.max_body_bytes);
  return limits;
}

void QueueCore::Enqueue(const std::shared_ptr<RequestState>& request) {
  std::lock_guard<std::mutex> lock(mutex);
  if (closed) return;
  request->id = next_id++;
  ready.push_back(request);
  changed.notify_all();
}

void QueueCore::MarkGone(const std::shared_ptr<RequestState>& request) {
  std::lock_guard<std::mutex> lock(mutex);
  request->gone = true;
  active.erase(request->id);
  std::erase(ready, request);
  changed.notify_all();
}

void QueueCore::StartAccept(std::shared_ptr<tcp::acceptor> acceptor, std::chrono::milliseconds pause) {
  acceptor->async_accept([self = shared_from_this(), acceptor, pause](beast::error_code ec, tcp::socket socket) {
    if (self->stopping || !acceptor->is_open()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      auto next = std::clamp(pause * 2, kFirstAcceptPause, kLongestAcceptPause);
      auto timer = std::make_shared<asio::steady_timer>(self->io, next);
      std::erase_if(self->accept_pauses, [](const auto& weak) { return weak.expired(); });
      self->accept_pauses.push_back(timer);
      timer->async_wait([self, acceptor, timer, next](beast::error_code) {
        if (self->stopping || !acceptor->is_open()) return;
        self->StartAccept(acceptor, next);
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(self, std::move(socket));
    self->connections[connection.get()] = connection;
    connection->Start();
    self->StartAccept(acceptor);
  });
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
  std::vector<std::shared_ptr<Connection>> alive;
  for (auto& [raw, connection] : connections) alive.push_back(connection);
  for (auto& connection : alive) connection->Close();
  for (auto& weak : accept_pauses)
    if (auto timer = weak.lock()) timer->cancel();
  accept_pauses.clear();
  work.reset();
}

}  // namespace httpapi
