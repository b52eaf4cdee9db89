#include "queue_core.h"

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

}  // namespace

Limits Limits::FromSettings() {
  Limits limits;
  limits.max_spool_bytes = SizeSetting("ORVA_HTTP_MAX_SPOOL_BYTES", limits.max_spool_bytes);
  limits.idle_timeout = TimeoutSetting("ORVA_HTTP_IDLE_TIMEOUT_MS", limits.idle_timeout);
  limits.body_timeout = TimeoutSetting("ORVA_HTTP_BODY_TIMEOUT_MS", limits.body_timeout);
  limits.max_body_bytes = SizeSetting("ORVA_HTTP_MAX_BODY_BYTES", limits.max_body_bytes);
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
