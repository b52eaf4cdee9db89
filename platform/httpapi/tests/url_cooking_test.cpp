/*
 * Runs a table of request targets and Host headers through the URL cooking, with a fixed local
 * address and port 8888. The result is one full URL plus offsets and lengths, so host, path and
 * query are checked as slices of that string.
 */
#include "url_cooking.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* target;
  const char* host_header;
  const wchar_t* full_url;
  const wchar_t* host;
  const wchar_t* path;
  const wchar_t* query;  // nullptr: no query
};

// An escape that is cut short, malformed or stands for a null character stays as text. An absolute
// target overrides the Host header, an empty header falls back to the local address, and "*" gains
// a slash.
const Case kCases[] = {
    {"/x.ddl", "gw.local", L"http://gw.local:8888/x.ddl", L"gw.local", L"/x.ddl", nullptr},
    {"/x.ddl", "gw.local:1234", L"http://gw.local:8888/x.ddl", L"gw.local", L"/x.ddl", nullptr},
    {"/a%20b.DDL?x=1&y=%41", "h", L"http://h:8888/a b.DDL?x=1&y=%41", L"h", L"/a b.DDL", L"?x=1&y=%41"},
    {"/?", "h", L"http://h:8888/?", L"h", L"/", L"?"},
    {"/nul%00stays%4", "h", L"http://h:8888/nul%00stays%4", L"h", L"/nul%00stays%4", nullptr},
    {"/bad%zzhex", "h", L"http://h:8888/bad%zzhex", L"h", L"/bad%zzhex", nullptr},
    {"/", "", L"http://10.0.0.5:8888/", L"10.0.0.5", L"/", nullptr},
    {"/v6", "[::1]:80", L"http://[::1]:8888/v6", L"[::1]", L"/v6", nullptr},
    {"HTTP://abs.host:99/p?q", "ignored", L"http://abs.host:8888/p?q", L"abs.host", L"/p", L"?q"},
    {"http://abs.host", "ignored", L"http://abs.host:8888/", L"abs.host", L"/", nullptr},
    {"*", "h", L"http://h:8888/*", L"h", L"/*", nullptr},
    {"/caf%C3%A9", "h", L"http://h:8888/caf\u00e9", L"h", L"/caf\u00e9", nullptr},
    {"/raw\xff", "h", L"http://h:8888/raw\u00ff", L"h", L"/raw\u00ff", nullptr},
};

TEST(HttpUrlCooking, TargetsFromTheTable) {
  for (const Case& c : kCases) {
    httpapi::CookedUrlText url = httpapi::CookUrl(c.target, c.host_header, "10.0.0.5", 8888);
    SCOPED_TRACE(c.target);
    EXPECT_EQ(url.full_url, c.full_url);
    EXPECT_EQ(url.full_url.substr(7, url.host_length), c.host);
    EXPECT_EQ(url.full_url.substr(url.path_offset, url.path_length), c.path);
    if (c.query) {
      // A bare "?" still counts as a query of one character; only a target without one gives npos.
      ASSERT_NE(url.query_offset, std::wstring::npos);
      EXPECT_EQ(url.full_url.substr(url.query_offset), c.query);
    } else {
      EXPECT_EQ(url.query_offset, std::wstring::npos);
    }
  }
}

}  // namespace
