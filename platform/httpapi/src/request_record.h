// A parsed request and the record that ReceiveRequest writes for it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "httpapi/httpapi.h"
#include "url_cooking.h"

namespace httpapi {

struct ParsedRequest {
  Verb verb = Verb::Unknown;
  std::string verb_text;
  std::string raw_url;
  CookedUrlText url;
  std::vector<std::pair<std::string, std::string>> headers;
  unsigned version = 11;  // 10 or 11
  std::uint64_t header_bytes = 0;
  sockaddr_in remote{};
  sockaddr_in local{};
  bool keep_alive = true;
  bool has_body = false;
};

// Lays out the Request record and the texts it points to: with record null,
// only measures; otherwise writes them into record, which must hold the size
// that measuring gave. Gives the size in bytes.
std::size_t LayOutRequestRecord(const ParsedRequest& request, RequestId id, Request* record);

}  // namespace httpapi
