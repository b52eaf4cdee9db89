/*
 * Checks how a parsed request is laid out as one block in a caller's buffer. A sample request is
 * first measured with a null record, then written to a buffer of that size plus a guard area, and
 * finally read back through the record's pointers. Each pointer is checked to lie inside the
 * measured size before its text is compared.
 */
#include "request_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Header values grow by 7 bytes each, so the first is empty and the following texts start at
// varying offsets.
httpapi::ParsedRequest Sample(std::size_t header_count) {
  httpapi::ParsedRequest request;
  request.verb = httpapi::Verb::Unknown;
  request.verb_text = "BREW";
  request.raw_url = "/pot?milk";
  request.url = httpapi::CookUrl(request.raw_url, "kitchen", "127.0.0.1", 80);
  for (std::size_t i = 0; i < header_count; ++i)
    request.headers.emplace_back("X-" + std::to_string(i), std::string(i * 7, 'v'));
  request.has_body = true;
  request.header_bytes = 123;
  return request;
}

// The size measured is the size written, and every text lies inside it.
TEST(HttpRequestRecord, MeasuresWhatItWritesAndEveryTextLiesInside) {
  for (std::size_t header_count : {0u, 1u, 5u, 40u}) {
    httpapi::ParsedRequest request = Sample(header_count);
    std::size_t size = httpapi::LayOutRequestRecord(request, 42, nullptr);
    // The 64 extra bytes hold a known pattern, and any change in them shows a write past the
    // measured size.
    std::vector<char> buffer(size + 64, '\x5a');
    auto* record = reinterpret_cast<httpapi::Request*>(buffer.data());
    EXPECT_EQ(httpapi::LayOutRequestRecord(request, 42, record), size);
    for (std::size_t i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '\x5a') << "written past the size";

    const char* begin = buffer.data();
    const char* end = begin + size;
    // The end is exclusive: a text whose terminator is the last byte of the record still counts as
    // inside.
    auto inside = [&](const void* p, std::size_t bytes) {
      const char* at = static_cast<const char*>(p);
      return at >= begin && at + bytes <= end;
    };
    EXPECT_EQ(record->request_id, 42u);
    EXPECT_EQ(record->flags, httpapi::kRequestFlagMoreEntityBodyExists);
    EXPECT_EQ(record->bytes_received, 123u);
    ASSERT_TRUE(inside(record->unknown_verb, 5));
    EXPECT_STREQ(record->unknown_verb, "BREW");
    ASSERT_TRUE(inside(record->raw_url, record->raw_url_length + 1));
    EXPECT_STREQ(record->raw_url, "/pot?milk");
    const httpapi::CookedUrl& url = record->cooked_url;
    // The cooked URL's lengths are in bytes, not characters, and leave out the terminator.
    ASSERT_TRUE(inside(url.full_url, url.full_url_length + sizeof(wchar_t)));
    EXPECT_EQ(std::wstring(url.full_url), L"http://kitchen:80/pot?milk");
    EXPECT_EQ(std::wstring(url.abs_path, url.abs_path_length / sizeof(wchar_t)), L"/pot");
    EXPECT_EQ(std::wstring(url.query_string), L"?milk");
    ASSERT_EQ(record->header_count, header_count);
    for (std::size_t i = 0; i < header_count; ++i) {
      const httpapi::Header& header = record->headers[i];
      ASSERT_TRUE(inside(&header, sizeof header));
      ASSERT_TRUE(inside(header.name, header.name_length + 1));
      ASSERT_TRUE(inside(header.value, header.value_length + 1));
      EXPECT_EQ(std::string(header.name), request.headers[i].first);
      EXPECT_EQ(std::string(header.value, header.value_length), request.headers[i].second);
    }
  }
}

}  // namespace
