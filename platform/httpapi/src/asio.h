// Boost.Asio and Beast as the stand-in uses them.
#pragma once

// GCC 12 with sanitizers warns about Beast's parser (a false "maybe
// uninitialized" inside Boost's own optional).
#include <utility>  // Asio's awaitable needs std::exchange

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

namespace httpapi {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
}  // namespace httpapi
