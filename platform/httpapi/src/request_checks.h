// What the I/O thread refuses in a request before it is queued, and the
// interim answer it gives, shared with anything that must predict them (the
// fuzz target's model).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "asio.h"

namespace httpapi {

// The largest request head taken: the request line, the header fields and
// the blank line that ends them, 16 KiB.
inline constexpr std::size_t kHeaderLimit = 16 * 1024;

// The largest chunk-size line (size, extensions and line break) and the
// largest trailer section (the last chunk's line, the trailer fields and the
// blank line), each held whole before it is parsed, 16 KiB.
inline constexpr std::size_t kChunkFramingLimit = 16 * 1024;

struct Refusal {
  int status;
  const char* reason;
};

// A head that was parsed whole but is refused: past kHeaderLimit (431), or
// a body framed by transfer codings other than chunked alone: chunked not
// last, chunked twice or in an HTTP/1.0 request (400), another coding
// before it (501). head_bytes is the size of the head as received; chunked
// whether the parser reads the body as chunked.
std::optional<Refusal> RefusalForHead(const http::request_header<>& head, bool chunked, std::size_t head_bytes);

// Whether a head whose body is still to come is answered "100 Continue"
// first: an HTTP/1.1 request that asks for it. HTTP/1.0 has no interim
// answers, and its clients do not expect one.
bool OwesContinue(const http::request_header<>& head);

// How many bytes of a body's input, starting where its parse stands, the
// parser is offered at once: a chunk-size line or trailer section that does
// not end within them is past kChunkFramingLimit. The line break that ends
// the chunk before is not counted.
std::size_t ChunkFramingWindow(std::string_view input);

// The answer to a body whose parse stands before a chunk-size line or
// trailer section that has not ended within ChunkFramingWindow(pending):
// 431 for a trailer section (its chunk-size line has ended), 400 for a
// chunk-size line.
Refusal RefusalForLongFraming(std::string_view pending);

// The answer to a parse error: 431 past the header limit, 413 past the body
// limit, 400 for anything malformed; none for an input that just ended.
std::optional<Refusal> RefusalForParseError(const beast::error_code& ec);

}  // namespace httpapi
