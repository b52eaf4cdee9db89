// Provisioning and configuration files as people write them, for the tests
// of the XML layer and of what reads it, and compressed forms of a text.
#pragma once

#include <string>
#include <vector>

namespace orva_test {

// A banner of four lines of 78 to 80 '=' in one comment, as files kept by
// hand are often headed; ends with a line feed.
std::string BannerComment();

struct NamedXml {
  const char* name;
  std::string text;
};
// Well-formed provisioning files with one line (aor 305) that hold hundreds
// of '=' outside start tags, or inside attribute values: a banner comment,
// an attribute holding a URL with 300 query parameters, element text
// holding 300 key=value pairs, a CDATA section with 300 '='.
std::vector<NamedXml> PdlsWithEqualSignsOutsideAttributes();

// text (ASCII) as UTF-16, little-endian, behind its byte order mark.
std::string Utf16le(const std::string& ascii);

// text compressed as a gzip file, and as an xz file.
std::string Gzipped(const std::string& text);
std::string XzCompressed(const std::string& text);

}  // namespace orva_test
