/*
 * Builds sample texts in memory, the XML by joining strings and the compressed forms with zlib and
 * liblzma. The banner also heads the first provisioning sample; otherwise the functions share
 * nothing and run in any order. A failed compression throws instead of returning partial output.
 */
#include "xml_samples.h"

#include <lzma.h>
#include <zlib.h>

#include <stdexcept>

namespace orva_test {

std::string BannerComment() {
  return "<!--\n" + std::string(80, '=') + "\n" + std::string(78, '=') + "\n  gateway provisioning, kept by hand\n" +
         std::string(79, '=') + "\n" + std::string(80, '=') + "\n-->\n";
}

std::vector<NamedXml> PdlsWithEqualSignsOutsideAttributes() {
  // head goes after the XML declaration, which must come first in a document.
  auto pdl = [](const std::string& line_content, const std::string& line_attributes = "",
                const std::string& head = "") {
    return "<?xml version=\"1.0\"?>\n" + head + "<pdl><userAgents><line" + line_attributes + "><aor>305</aor>" +
           line_content + "</line></userAgents></pdl>\n";
  };
  std::string url = "http://provisioning.example/lines?";
  std::string pairs, equals;
  for (int i = 0; i < 300; ++i) {
    // The separator is escaped to keep the attribute well-formed: k0=v0&amp;k1=v1 and so on, one
    // '=' per pair.
    url += (i ? "&amp;k" : "k") + std::to_string(i) + "=v" + std::to_string(i);
    pairs += " key" + std::to_string(i) + "=value";
    equals += "=";
  }
  return {
      {"a banner comment", pdl("", "", BannerComment())},
      {"an attribute holding a URL with 300 query parameters", pdl("", " href=\"" + url + "\"")},
      {"element text holding 300 key=value pairs", pdl("<note>" + pairs + "</note>")},
      {"a CDATA section with 300 '='", pdl("<note><![CDATA[" + equals + "]]></note>")},
  };
}

std::string Utf16le(const std::string& ascii) {
  std::string wide = "\xFF\xFE";
  // Braces make a two-character string, so 'A' becomes 41 00; only ASCII converts correctly this
  // way.
  for (char c : ascii) wide += std::string{c, '\0'};
  return wide;
}

std::string Gzipped(const std::string& text) {
  z_stream stream{};
  // 15 window bits, plus 16: a gzip header and trailer.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound covers the worst case, so the single Z_FINISH call below can complete.
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  // The size is taken and the stream released before the check, so a failure leaks nothing.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::string XzCompressed(const std::string& text) {
  std::string out(lzma_stream_buffer_bound(text.size()), '\0');
  // The encoder writes from this offset and advances it, leaving the compressed size.
  std::size_t used = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                              text.size(), reinterpret_cast<uint8_t*>(out.data()), &used, out.size()) != LZMA_OK)
    throw std::runtime_error("lzma_easy_buffer_encode failed");
  out.resize(used);
  return out;
}

}  // namespace orva_test
