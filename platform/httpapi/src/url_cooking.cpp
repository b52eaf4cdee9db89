/*
 * Builds the full URL in one string and records where its parts lie as it appends them. CookUrl
 * settles the host and the target first, splits off the query, decodes the path and only then
 * widens each part, so the offsets count wide characters, not bytes sent. Offsets rather than
 * pointers stay valid while the string grows. The port is the local one, whatever port the request
 * named.
 */
#include "url_cooking.h"

#include <cctype>
#include <cwchar>

#include "win32/text.h"

namespace httpapi {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::wstring WidenLoosely(const std::string& text) {
  // The extra element leaves room for the terminator, and wcslen then cuts the string to what was
  // converted.
  std::wstring wide(text.size() + 1, L'\0');
  if (win32::AnsiToWide(text.c_str(), wide.data(), static_cast<int>(wide.size())) > 0) {
    wide.resize(std::wcslen(wide.c_str()));
    return wide;
  }
  wide.clear();
  for (unsigned char c : text) wide.push_back(static_cast<wchar_t>(c));
  return wide;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // One pass, so decoded text is not decoded again: "%2541" becomes "%41". An invalid escape
    // copies just its '%', and the characters after it are looked at as usual.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      char decoded = static_cast<char>(high * 16 + low);
      // A decoded NUL would end the path early in WidenLoosely, which passes the text on as a C
      // string.
      if (high >= 0 && low >= 0 && decoded != '\0') {
        out.push_back(decoded);
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool StartsWithHttpScheme(std::string_view text) {
  static constexpr std::string_view kScheme = "http://";
  // The scheme alone, with nothing after it, does not count as an absolute target.
  if (text.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))) != kScheme[i]) return false;
  return true;
}

// The host without its port; a bracketed IPv6 host keeps its brackets.
std::string_view WithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  // An unbracketed host is cut at its last colon: "example:80" gives "example".
  std::size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

}  // namespace

CookedUrlText CookUrl(std::string_view target, std::string_view host_header, std::string_view local_address,
                      unsigned short local_port) {
  std::string_view host = host_header;
  if (StartsWithHttpScheme(target)) {
    std::size_t slash = target.find('/', 7);
    host = target.substr(7, slash == std::string_view::npos ? std::string_view::npos : slash - 7);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  host = WithoutPort(host);
  if (host.empty()) host = local_address;

  // The split comes before decoding, so an escaped question mark stays in the path: "/a%3Fb" gives
  // the path "/a?b" and no query.
  std::size_t question = target.find('?');
  std::string path = PercentDecode(target.substr(0, question));
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::wstring wide_path = WidenLoosely(path);

  CookedUrlText url;
  url.full_url = L"http://" + WidenLoosely(std::string(host));
  // Measured before the port is appended, so that it covers the host alone.
  url.host_length = url.full_url.size() - 7;
  url.full_url += L":" + std::to_wstring(local_port);
  url.path_offset = url.full_url.size();
  url.full_url += wide_path;
  url.path_length = wide_path.size();
  if (question != std::string_view::npos) {
    url.query_offset = url.full_url.size();
    url.full_url += WidenLoosely(std::string(target.substr(question)));
  }
  return url;
}

}  // namespace httpapi
