// The URL as the server understood it, from what the request sent: a pure
// function of the request target, its Host header and the local address.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace httpapi {

// "http://<host>:<port><path>[?query]" with offsets into it: the host comes
// from an absolute target, else from the Host header (without its port),
// else from the local address; the path is percent-decoded (a "%00" stays as
// sent), the query is kept as sent. Bytes that are no UTF-8 are taken one by
// one.
struct CookedUrlText {
  std::wstring full_url;
  std::size_t host_length = 0;  // the host starts after "http://"
  std::size_t path_offset = 0;
  std::size_t path_length = 0;
  std::size_t query_offset = std::wstring::npos;  // at the '?', npos without a query
};

CookedUrlText CookUrl(std::string_view target, std::string_view host_header, std::string_view local_address,
                      unsigned short local_port);

}  // namespace httpapi
