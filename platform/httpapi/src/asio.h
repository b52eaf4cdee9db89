// Boost.Asio and Beast as the stand-in uses them.
#pragma once

// GCC 12 with sanitizers warns about Beast's parser (a false "maybe
// uninitialized" inside Boost's own optional).
#include <utility>  // Asio's awaitable needs std::exchange

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace httpapi {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
}  // namespace httpapi
