// What the I/O thread refuses in a request before it is queued, and the
// interim answer it gives, shared with anything that must predict them (the
// fuzz target's model).
#pragma once

#include <cstddef>
#include <optional>

#include "asio.h"

namespace httpapi {

// The largest request head taken: the request line, the header fields and
// the blank line that ends them, 16 KiB.
inline constexpr std::size_t kHeaderLimit = 16 * 1024;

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

// The answer to a parse error: 431 past the header limit, 413 past the body
// limit, 400 for anything malformed; none for an input that just ended.
std::optional<Refusal> RefusalForParseError(const beast::error_code& ec);

}  // namespace httpapi
