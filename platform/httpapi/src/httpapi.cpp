// The API over the queues: handles are numbers, so a handle closed on one
// thread while another still uses it fails cleanly instead of pointing at
// freed memory. Every call works on state under the queue's mutex and hands
// network work to the I/O thread; none waits on a client.
#include "httpapi/httpapi.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connection.h"
#include "files/files.h"
#include "queue_core.h"
#include "win32/last_error.h"

namespace httpapi {
namespace {

// "http://+:<port>/" or "http://*:<port>/", port 1 to 65535.
bool ParsePrefix(const wchar_t* prefix, int* port) {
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

// A Content-Length value: decimal digits only.
bool ParseLength(const KnownHeaderValue& header, std::uint64_t* length) {
  if (header.length == 0 || header.length > 19) return false;
  std::uint64_t value = 0;
  for (USHORT i = 0; i < header.length; ++i) {
    char c = header.value[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *length = value;
  return true;
}

ULONG SpoolResult(SpoolWrite written) {
  switch (written) {
    case SpoolWrite::Done: return ERROR_SUCCESS;
    case SpoolWrite::OverBudget: return ERROR_NOT_ENOUGH_QUOTA;
    case SpoolWrite::Failed: break;
  }
  return ERROR_NOT_ENOUGH_MEMORY;
}

// Copies the chunks' bytes, files read in blocks, into a spool that the I/O
// thread writes out later: the caller may close its file at once.
ULONG CollectChunks(USHORT count, const DataChunk* chunks, Spool* out) {
  if (count > 0 && !chunks) return ERROR_INVALID_PARAMETER;
  // One block per thread, allocated once: every GET of a file comes here.
  static thread_local std::vector<char> block(kSpoolMemoryBytes);
  for (USHORT i = 0; i < count; ++i) {
    const DataChunk& chunk = chunks[i];
    if (chunk.type == DataChunkType::FromMemory) {
      if (chunk.buffer_length)
        if (ULONG result = SpoolResult(out->Append(static_cast<const char*>(chunk.buffer), chunk.buffer_length)))
          return result;
      continue;
    }
    files::FileApi* file_api = files::Current();
    std::uint64_t offset = chunk.starting_offset;
    std::uint64_t left = chunk.length;
    while (left > 0) {
      DWORD read = 0;
      DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(left, block.size()));
      if (!file_api->ReadAt(chunk.file_handle, offset, block.data(), want, &read)) {
        DWORD error = win32::GetLastError();
        return error ? error : ERROR_INVALID_PARAMETER;
      }
      if (read == 0) {
        if (chunk.length != kByteRangeToEof) return ERROR_HANDLE_EOF;
        break;
      }
      if (ULONG result = SpoolResult(out->Append(block.data(), read))) return result;
      offset += read;
      if (chunk.length != kByteRangeToEof) left -= read;
    }
  }
  return ERROR_SUCCESS;
}

// The spool, not the caller's data, kept the body from being taken.
bool IsSpoolFailure(ULONG collected) {
  return collected == ERROR_NOT_ENOUGH_QUOTA || collected == ERROR_NOT_ENOUGH_MEMORY;
}

// The fields that end every response head, and the blank line.
std::string EndOfHead(const ParsedRequest& request, std::uint64_t content_length) {
  std::string end = "Content-Length: " + std::to_string(content_length) + "\r\n";
  if (!request.keep_alive)
    end += "Connection: close\r\n";
  else if (request.version == 10)
    end += "Connection: keep-alive\r\n";
  return end + "\r\n";
}

std::string StatusHead(const Response& response) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status_code) + " ";
  if (response.reason) head.append(response.reason, response.reason_length);
  head += "\r\n";
  const KnownHeaderValue& type = response.known_headers[kHeaderContentType];
  if (type.value) head.append("Content-Type: ").append(type.value, type.length).append("\r\n");
  return head;
}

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
    auto core = std::make_shared<QueueCore>(Limits::FromSettings());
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
      request = Active(*core, id);
      if (!request) return core->closed ? ERROR_OPERATION_ABORTED : ERROR_CONNECTION_INVALID;
    }
    lock.unlock();
    std::size_t needed = LayOutRequestRecord(request->parsed, request->id, nullptr);
    if (bytes_returned) *bytes_returned = static_cast<ULONG>(needed);
    if (buffer_size < needed) {
      std::memset(buffer, 0, sizeof(Request));
      buffer->request_id = request->id;
      return ERROR_MORE_DATA;
    }
    LayOutRequestRecord(request->parsed, request->id, buffer);
    return ERROR_SUCCESS;
  }

  // The body arrived whole before the request was queued: this only copies.
  ULONG ReceiveRequestEntityBody(HANDLE queue, RequestId id, ULONG, void* buffer, ULONG buffer_size,
                                 ULONG* bytes_returned) override {
    std::shared_ptr<QueueCore> core = Find(queue);
    if (!core) return ERROR_INVALID_HANDLE;
    if (bytes_returned) *bytes_returned = 0;
    if (!buffer || buffer_size == 0) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<RequestState> request;
    {
      std::lock_guard<std::mutex> lock(core->mutex);
      request = Active(*core, id);
      if (!request) return core->closed ? ERROR_OPERATION_ABORTED : ERROR_CONNECTION_INVALID;
    }
    long long got = request->body.ReadAt(request->body_offset, static_cast<char*>(buffer), buffer_size);
    if (got < 0) return ERROR_CONNECTION_INVALID;
    if (got == 0) {
      request->body.Release();  // read whole: its spool is free for others
      return ERROR_HANDLE_EOF;
    }
    request->body_offset += static_cast<std::uint64_t>(got);
    if (bytes_returned) *bytes_returned = static_cast<ULONG>(got);
    return ERROR_SUCCESS;
  }

  ULONG SendHttpResponse(HANDLE queue, RequestId id, ULONG flags, const Response* response,
                         ULONG* bytes_sent) override {
    std::shared_ptr<QueueCore> core = Find(queue);
    if (!core) return ERROR_INVALID_HANDLE;
    if (bytes_sent) *bytes_sent = 0;
    if (!response) return ERROR_INVALID_PARAMETER;
    std::optional<std::uint64_t> declared;
    if (const KnownHeaderValue& length = response->known_headers[kHeaderContentLength]; length.value) {
      std::uint64_t value = 0;
      if (!ParseLength(length, &value)) return ERROR_INVALID_PARAMETER;
      declared = value;
    }
    auto body = std::make_shared<Spool>(core->spool_budget);
    ULONG collected = CollectChunks(response->entity_chunk_count, response->entity_chunks, body.get());
    std::lock_guard<std::mutex> lock(core->mutex);
    std::shared_ptr<RequestState> request = Active(*core, id);
    if (!request) return core->closed ? ERROR_OPERATION_ABORTED : ERROR_CONNECTION_INVALID;
    if (request->response_started) return ERROR_INVALID_PARAMETER;
    if (collected != ERROR_SUCCESS) {
      // Nothing has been sent: a chunk of the caller's that cannot be read
      // leaves the request to be answered otherwise; one the spool cannot
      // hold is answered here.
      if (IsSpoolFailure(collected)) GiveUp(*core, request, collected, false);
      return collected;
    }
    request->response_started = true;
    request->declared_length = declared;
    request->head = StatusHead(*response);
    return Proceed(*core, request, flags, std::move(body), bytes_sent);
  }

  ULONG SendResponseEntityBody(HANDLE queue, RequestId id, ULONG flags, USHORT chunk_count,
                               const DataChunk* chunks, ULONG* bytes_sent) override {
    std::shared_ptr<QueueCore> core = Find(queue);
    if (!core) return ERROR_INVALID_HANDLE;
    if (bytes_sent) *bytes_sent = 0;
    auto body = std::make_shared<Spool>(core->spool_budget);
    ULONG collected = CollectChunks(chunk_count, chunks, body.get());
    std::lock_guard<std::mutex> lock(core->mutex);
    std::shared_ptr<RequestState> request = Active(*core, id);
    if (!request) return core->closed ? ERROR_OPERATION_ABORTED : ERROR_CONNECTION_INVALID;
    if (!request->response_started) return ERROR_INVALID_PARAMETER;
    if (collected != ERROR_SUCCESS) {
      // While the head is still held, nothing has gone out.
      GiveUp(*core, request, collected, request->head.empty());
      return collected;
    }
    return Proceed(*core, request, flags, std::move(body), bytes_sent);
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

  // REQUIRES: the queue's mutex. Takes one send's body: with a Content-Length
  // from the caller, the response goes out as it comes and must add up to
  // that length; without one, it is held until the last send gives its
  // length. What is handed over is written by the I/O thread; the call does
  // not wait for it.
  static ULONG Proceed(QueueCore& core, const std::shared_ptr<RequestState>& request, ULONG flags,
                       std::shared_ptr<Spool> body, ULONG* bytes_sent) {
    bool last = !(flags & kSendFlagMoreData);
    std::uint64_t total = request->body_bytes + body->size();
    const std::optional<std::uint64_t>& declared = request->declared_length;
    if (declared && (total > *declared || (last && total != *declared))) {
      // The peer would wait for bytes that never come, or take the rest as
      // the next response: the response is given up with its connection.
      Abandon(core, request);
      return ERROR_INVALID_PARAMETER;
    }
    request->body_bytes = total;
    if (body->size() > 0 && request->parsed.verb != Verb::Head) request->held.push_back(std::move(body));
    if (!declared && !last) return ERROR_SUCCESS;

    std::vector<Outgoing> parts;
    if (!request->head.empty()) {
      std::string& head = request->head;
      head += EndOfHead(request->parsed, declared ? *declared : total);
      parts.push_back(Outgoing{std::move(head), nullptr});
      head.clear();
    }
    for (auto& held : request->held) parts.push_back(Outgoing{std::string(), std::move(held)});
    request->held.clear();
    if (parts.empty()) parts.push_back(Outgoing{});
    std::uint64_t handed = 0;
    for (const Outgoing& part : parts) handed += part.head.size() + (part.body ? part.body->size() : 0);
    parts.back().last = last;
    parts.back().close_after = last && !request->parsed.keep_alive;
    if (last) core.active.erase(request->id);
    asio::post(core.io, [weak = request->connection, parts = std::move(parts)]() mutable {
      if (auto connection = weak.lock())
        for (Outgoing& part : parts) connection->Send(std::move(part));
    });
    if (bytes_sent) *bytes_sent = static_cast<ULONG>(std::min<std::uint64_t>(handed, ~ULONG{0}));
    return ERROR_SUCCESS;
  }

  static void Abandon(QueueCore& core, const std::shared_ptr<RequestState>& request) {
    request->gone = true;
    core.active.erase(request->id);
    asio::post(core.io, [weak = request->connection] {
      if (auto connection = weak.lock()) connection->Close();
    });
  }

  // REQUIRES: the queue's mutex. Ends a request whose response cannot be
  // sent as the caller gave it, so that its client is not left waiting.
  // While nothing of the response has gone out, a fixed answer that needs
  // no spool goes instead: 503 when the spool is at its bound, else 500.
  // Once the head is out, the connection is dropped.
  static void GiveUp(QueueCore& core, const std::shared_ptr<RequestState>& request, ULONG why, bool head_out) {
    request->held.clear();
    if (head_out) return Abandon(core, request);
    request->response_started = true;
    core.active.erase(request->id);
    Outgoing answer;
    answer.head = why == ERROR_NOT_ENOUGH_QUOTA ? "HTTP/1.1 503 Service Unavailable\r\n"
                                                : "HTTP/1.1 500 Internal Server Error\r\n";
    answer.head += EndOfHead(request->parsed, 0);
    answer.last = true;
    answer.close_after = !request->parsed.keep_alive;
    asio::post(core.io, [weak = request->connection, answer = std::move(answer)]() mutable {
      if (auto connection = weak.lock()) connection->Send(std::move(answer));
    });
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
