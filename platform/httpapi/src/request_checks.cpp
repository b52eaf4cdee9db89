/*
 * Chooses the status with which a request is refused, or none when it may go on. The functions
 * keep no state: the head is judged once it is parsed, the chunk framing while the body is read,
 * and parser errors when they occur. For transfer codings, the fields are first flattened into one
 * ordered list, so that several fields count the same as one field with commas.
 */
#include "request_checks.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace httpapi {
namespace {

constexpr Refusal kBadRequest{400, "Bad Request"};

std::string_view Trimmed(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string Lowered(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7F
  // can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every coding of every Transfer-Encoding field, in order, in lower case;
// empty list elements are dropped.
std::vector<std::string> TransferCodings(const http::request_header<>& head, bool* present) {
  std::vector<std::string> codings;
  *present = false;
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    *present = true;
    std::string_view value(field.value().data(), field.value().size());
    // For "gzip, chunked" (13 characters) start goes 0, 5, 14 and the loop ends. An empty value
    // gives one empty element, which is dropped.
    for (std::size_t start = 0; start <= value.size();) {
      std::size_t comma = std::min(value.find(',', start), value.size());
      std::string_view element = Trimmed(value.substr(start, comma - start));
      if (!element.empty()) codings.push_back(Lowered(element));
      start = comma + 1;
    }
  }
  return codings;
}

// The coding's name, without its parameters.
std::string_view CodingName(std::string_view coding) { return Trimmed(coding.substr(0, coding.find(';'))); }

}  // namespace

std::optional<Refusal> RefusalForHead(const http::request_header<>& head, bool chunked, std::size_t head_bytes) {
  if (head_bytes > kHeaderLimit) return Refusal{431, "Request Header Fields Too Large"};
  bool present = false;
  // A field holding only commas leaves the list empty but present set, so it is refused with 400
  // and not taken for a request without the field.
  std::vector<std::string> codings = TransferCodings(head, &present);
  if (!present) return std::nullopt;
  // Without chunked last (and only there) the body's end cannot be known;
  // an HTTP/1.0 request has no transfer codings at all.
  if (head.version() < 11 || codings.empty() || codings.back() != "chunked" || !chunked) return kBadRequest;
  if (codings.size() == 1) return std::nullopt;
  // The last coding is left out of the search. "chunked;a=1, chunked" gives 400, as parameters do
  // not hide the repeat, while "gzip, chunked" gives 501.
  bool chunked_before = std::any_of(codings.begin(), codings.end() - 1,
                                    [](const std::string& coding) { return CodingName(coding) == "chunked"; });
  if (chunked_before) return kBadRequest;
  return Refusal{501, "Not Implemented"};  // no coding but chunked is decoded here
}

bool OwesContinue(const http::request_header<>& head) {
  if (head.version() < 11) return false;
  auto expect = head.find(http::field::expect);
  // The whole value is compared without regard to case, so a list that merely contains
  // 100-continue does not match.
  return expect != head.end() && beast::iequals(expect->value(), "100-continue");
}

std::size_t ChunkFramingWindow(std::string_view input) {
  // Input that opens with the previous chunk's line break gets 16386 bytes, other input 16384.
  return kChunkFramingLimit + (input.starts_with("\r\n") ? 2 : 0);
}

Refusal RefusalForLongFraming(std::string_view pending) {
  // This skip must match ChunkFramingWindow: otherwise the previous chunk's line break would be
  // found below, and an overlong chunk-size line would get 431 instead of 400.
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  pending = pending.substr(0, kChunkFramingLimit);
  if (pending.find("\r\n") != std::string_view::npos) return Refusal{431, "Request Header Fields Too Large"};
  return kBadRequest;
}

std::optional<Refusal> RefusalForParseError(const beast::error_code& ec) {
  // Both limit errors belong to the parser's category too, so they must be tested before the
  // general 400.
  if (ec == http::error::header_limit) return Refusal{431, "Request Header Fields Too Large"};
  if (ec == http::error::body_limit) return Refusal{413, "Request Entity Too Large"};
  // Any parser error would serve here to obtain the category. Socket errors belong to other
  // categories and give no refusal.
  bool parse_error = ec.category() == http::make_error_code(http::error::bad_method).category();
  if (parse_error && ec != http::error::end_of_stream && ec != http::error::partial_message) return kBadRequest;
  return std::nullopt;
}

}  // namespace httpapi
