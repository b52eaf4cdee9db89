// HTTP server stand-in: a request queue bound to URL prefixes, from which one
// caller receives request headers one at a time, receives entity bodies in
// chunks and sends responses as headers followed by bodies from memory or
// from file handles. Behind it, an I/O thread reads and parses many
// connections at once and queues a request only once its whole body has
// arrived (beyond 64 KiB it waits in an unnamed temporary file); it writes
// the responses out at the pace each client reads them. No call waits on a
// client's network, so a slow client never holds up the caller.
//
// Refused on the I/O thread, never queued, each answered before its
// connection closes: a request head (request line, header fields and the
// blank line after them) past 16384 bytes (431), a chunk-size line (size,
// extensions, line break) past 16384 bytes (400), a trailer section (the
// last chunk's line, the trailer fields and the blank line) past 16384
// bytes (431), a malformed request or body (400), a body framed by a
// transfer coding other than chunked alone (400 when chunked is not last,
// 501 for another coding before it), a body past ORVA_HTTP_MAX_BODY_BYTES
// (413), a body that is not whole within ORVA_HTTP_BODY_TIMEOUT_MS or
// stalls for ORVA_HTTP_IDLE_TIMEOUT_MS (408), a body that finds the spool
// at its bound (503) or cannot be spooled (500). A failure inside one
// connection's reading or writing ends that connection alone: a request
// not yet queued is answered 500 first.
//
// Request bodies read ahead and responses not yet written out share one
// spool of at most ORVA_HTTP_MAX_SPOOL_BYTES per queue. The settings are
// read when a queue is created.
//
// A queue keeps at most (RLIMIT_NOFILE - 64) / 2 connections open (at least
// one), the limit in force when it is created: the rest of the descriptors
// are left to spool files and the process's own. A connection past that
// bound, or one that finds no descriptor left, closes the connection whose
// current request, or wait for one, began longest ago among those whose
// request has not been queued for the caller (waiting for one, part-way
// through its head or body, or closing after an answer). A connection whose
// request is queued, with the caller, or being answered is never closed for
// room: with only those, new connections wait to be accepted until one
// closes or is answered.
//
// HTTP/1.1 requests with "Expect: 100-continue" get "100 Continue" before
// their body is read; HTTP/1.0 ones get no interim answer.
//
// A client that shuts down its sending side after its request still gets
// the answer, and then the connection closes; only a reset, or a write that
// fails, means the client has gone.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "win32/types.h"

namespace httpapi {

using RequestId = std::uint64_t;
inline constexpr RequestId kNullRequestId = 0;

enum class Verb { Unknown, Options, Get, Head, Post, Put, Delete, Trace, Connect, Patch };

// Request flag: more entity body is waiting to be received.
inline constexpr ULONG kRequestFlagMoreEntityBodyExists = 0x1;
// Send flag: more response data follows in a later send.
inline constexpr ULONG kSendFlagMoreData = 0x1;
// Byte range length meaning "up to the end of the file".
inline constexpr std::uint64_t kByteRangeToEof = ~std::uint64_t{0};

using USHORT = std::uint16_t;

// One request header as it arrived (name and value without terminators).
struct Header {
  const char* name;
  USHORT name_length;
  const char* value;
  USHORT value_length;
};

// The URL as the server understood it: scheme, host, port, decoded path and
// query. Lengths are in bytes, without the terminator; every pointer points
// into the full URL, which is terminated.
struct CookedUrl {
  USHORT full_url_length;
  USHORT host_length;
  USHORT abs_path_length;
  USHORT query_string_length;
  const wchar_t* full_url;
  const wchar_t* host;
  const wchar_t* abs_path;
  const wchar_t* query_string;  // from the '?', or nullptr without a query
};

// The record that ReceiveRequest writes at the start of the caller's buffer;
// the texts it points to follow it in the same buffer.
struct Request {
  ULONG flags;  // kRequestFlagMoreEntityBodyExists
  RequestId request_id;
  Verb verb;
  USHORT unknown_verb_length;
  const char* unknown_verb;  // the verb's text when verb is Verb::Unknown
  USHORT raw_url_length;
  const char* raw_url;  // the request target as sent
  CookedUrl cooked_url;
  USHORT major_version;
  USHORT minor_version;
  USHORT header_count;
  const Header* headers;
  std::uint64_t bytes_received;  // bytes of the request line and headers
  USHORT entity_chunk_count;     // entity chunks copied into the record: none here
  sockaddr_in remote_address;    // the peer (IPv4)
  sockaddr_in local_address;
};

enum class DataChunkType { FromMemory, FromFileHandle };

struct DataChunk {
  DataChunkType type;
  // FromMemory
  const void* buffer;
  ULONG buffer_length;
  // FromFileHandle
  std::uint64_t starting_offset;
  std::uint64_t length;  // kByteRangeToEof: to the end
  HANDLE file_handle;    // a handle of the file stand-in
};

enum KnownResponseHeader { kHeaderContentLength, kHeaderContentType, kKnownResponseHeaderCount };

struct KnownHeaderValue {
  USHORT length;
  const char* value;  // nullptr: the header is not sent
};

struct Response {
  USHORT status_code;
  USHORT reason_length;
  const char* reason;  // sent as given
  KnownHeaderValue known_headers[kKnownResponseHeaderCount];
  USHORT entity_chunk_count;
  const DataChunk* entity_chunks;
};

// The queue's spool is at its bound (ORVA_HTTP_MAX_SPOOL_BYTES).
inline constexpr ULONG ERROR_NOT_ENOUGH_QUOTA = 1816;

// Results are Windows system error codes: 0 success; 6 bad queue handle;
// 8 out of memory, or a body that cannot be spooled; 38 end of the entity
// body; 87 bad parameter; 183 URL already registered; 234 the request does
// not fit; 995 the queue was closed; 1229 the request's connection is gone;
// 1816 the spool is at its bound.
class HttpApi {
 public:
  virtual ~HttpApi() = default;

  // Starts the service for a server; 0 (repeated calls are counted).
  virtual ULONG Initialize() = 0;
  // Ends one Initialize; 0.
  virtual ULONG Terminate() = 0;

  // Creates a request queue; 0 with the handle in *queue (owned by the caller
  // until CloseRequestQueue), 8 when no I/O thread can be started.
  virtual ULONG CreateRequestQueue(HANDLE* queue) = 0;

  // Closes the queue: its connections are dropped and every pending or later
  // call on it fails with 995 (6 once it is gone). 0, or 6 for a bad handle.
  virtual ULONG CloseRequestQueue(HANDLE queue) = 0;

  // Binds "http://+:<port>/" (or "*" for the host) to the queue: listens on
  // every address at that port. 0; 87 for another form or a port outside 1 to
  // 65535; 183 when the prefix is already bound or the port is in use.
  virtual ULONG AddUrl(HANDLE queue, const wchar_t* prefix) = 0;

  // Stops listening on the prefix; 0, 2 when it is not bound, 995 when the
  // queue is being closed.
  virtual ULONG RemoveUrl(HANDLE queue, const wchar_t* prefix) = 0;

  // With id null: waits for the next request (one whose client reset its
  // connection while it waited is never handed out); with an id that an
  // earlier call gave with 234: takes that request again. Writes the Request record
  // and its texts into buffer and gives 0 with *bytes_returned the bytes
  // used; 234 with the record's RequestId set (when the buffer holds the
  // record) and *bytes_returned the size needed; 1229 when the request's
  // connection is gone; 87 for a buffer smaller than the record; 995 when the
  // queue is closed.
  virtual ULONG ReceiveRequest(HANDLE queue, RequestId id, ULONG flags, Request* buffer,
                               ULONG buffer_size, ULONG* bytes_returned) = 0;

  // Receives up to buffer_size bytes of the request's entity body, which has
  // arrived whole already: 0 with *bytes_returned > 0; 38 with 0 bytes at
  // the end of the body (its spool is released then); 1229 when the
  // connection is gone; 995 when the queue is closed.
  virtual ULONG ReceiveRequestEntityBody(HANDLE queue, RequestId id, ULONG flags, void* buffer,
                                         ULONG buffer_size, ULONG* bytes_returned) = 0;

  // Sends the response's status, reason and headers and its entity chunks.
  // With kSendFlagMoreData the body goes on in SendResponseEntityBody;
  // otherwise the response is complete. The chunks' bytes (files read in
  // blocks) are taken before this returns, so the caller may close its
  // files at once; the I/O thread writes them out afterwards. A
  // Content-Length given as a known header is sent as given, and the body
  // must add up to it: a send that goes past it, or a last send that ends
  // short, gives 87 and drops the connection (a value that is no number
  // gives 87 before anything is sent). Without one, the response is held
  // until the last send and Content-Length is the body's size. No body is
  // sent for HEAD. 0 with *bytes_sent the bytes handed over; 1229 when the
  // connection is gone; 87 when a response was already sent or a file chunk
  // cannot be read; 8 when the chunks cannot be spooled, 1816 when the spool
  // is at its bound. A file chunk that cannot be read sends nothing: the
  // request can still be answered, with a status only, say. Chunks that the
  // spool cannot hold are answered by the server itself, with a status and
  // no body (503 at the bound, else 500), which needs no spool: the request
  // is done then, and later calls give 1229.
  virtual ULONG SendHttpResponse(HANDLE queue, RequestId id, ULONG flags, const Response* response,
                                 ULONG* bytes_sent) = 0;

  // Sends more of the body; the last call (without kSendFlagMoreData)
  // completes the response. Results as SendHttpResponse; 87 when no response
  // headers were sent. Chunks that cannot be taken here give the response
  // up: while the head is still held (no Content-Length was given), the
  // server answers with a status and no body (503 at the spool's bound,
  // else 500); once it is out, the connection is dropped.
  virtual ULONG SendResponseEntityBody(HANDLE queue, RequestId id, ULONG flags, USHORT chunk_count,
                                       const DataChunk* chunks, ULONG* bytes_sent) = 0;
};

// The process-wide service the agent calls.
HttpApi* Current();

// Points Current() at api (not owned); nullptr restores the socket-backed one.
void SetCurrent(HttpApi* api);

// Forwards every call to a target; tests derive from it to make single
// calls fail.
class HttpApiWrapper : public HttpApi {
 public:
  explicit HttpApiWrapper(HttpApi* target) : target_(target) {}
  ULONG Initialize() override { return target_->Initialize(); }
  ULONG Terminate() override { return target_->Terminate(); }
  ULONG CreateRequestQueue(HANDLE* queue) override { return target_->CreateRequestQueue(queue); }
  ULONG CloseRequestQueue(HANDLE queue) override { return target_->CloseRequestQueue(queue); }
  ULONG AddUrl(HANDLE queue, const wchar_t* prefix) override { return target_->AddUrl(queue, prefix); }
  ULONG RemoveUrl(HANDLE queue, const wchar_t* prefix) override {
    return target_->RemoveUrl(queue, prefix);
  }
  ULONG ReceiveRequest(HANDLE queue, RequestId id, ULONG flags, Request* buffer, ULONG buffer_size,
                       ULONG* bytes_returned) override {
    return target_->ReceiveRequest(queue, id, flags, buffer, buffer_size, bytes_returned);
  }
  ULONG ReceiveRequestEntityBody(HANDLE queue, RequestId id, ULONG flags, void* buffer,
                                 ULONG buffer_size, ULONG* bytes_returned) override {
    return target_->ReceiveRequestEntityBody(queue, id, flags, buffer, buffer_size, bytes_returned);
  }
  ULONG SendHttpResponse(HANDLE queue, RequestId id, ULONG flags, const Response* response,
                         ULONG* bytes_sent) override {
    return target_->SendHttpResponse(queue, id, flags, response, bytes_sent);
  }
  ULONG SendResponseEntityBody(HANDLE queue, RequestId id, ULONG flags, USHORT chunk_count,
                               const DataChunk* chunks, ULONG* bytes_sent) override {
    return target_->SendResponseEntityBody(queue, id, flags, chunk_count, chunks, bytes_sent);
  }

 protected:
  HttpApi* target() const { return target_; }

 private:
  HttpApi* target_;
};

}  // namespace httpapi
