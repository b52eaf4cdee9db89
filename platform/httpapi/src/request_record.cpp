/*
 * Packs a request into one block: the fixed record, the header array, then the texts that both
 * point into. The same walk measures and writes, since Layout moves its offset alike with or
 * without a buffer. The two passes agree only if the request stays unchanged between them. The
 * pointers lead into the block itself, so a bytewise copy elsewhere would still point at the old
 * one.
 */
#include "request_record.h"

#include <cstring>

namespace httpapi {
namespace {

// Hands out consecutive parts of the buffer; with no buffer, only counts.
class Layout {
 public:
  explicit Layout(char* base) : base_(base) {}
  bool writing() const { return base_ != nullptr; }
  std::size_t used() const { return used_; }

  template <typename T>
  T* Take(std::size_t count) {
    // Nothing is aligned here; callers must take parts in an order that keeps each type on its
    // boundary.
    T* at = base_ ? reinterpret_cast<T*>(base_ + used_) : nullptr;
    used_ += count * sizeof(T);
    return at;
  }

  // Copies the text with its terminator; gives where it lies (null when counting).
  template <typename Char>
  const Char* Put(const std::basic_string<Char>& text) {
    Char* at = Take<Char>(text.size() + 1);
    if (at) std::memcpy(at, text.c_str(), (text.size() + 1) * sizeof(Char));
    return at;
  }

 private:
  char* base_;
  std::size_t used_ = 0;
};

USHORT Count(std::size_t n) { return static_cast<USHORT>(n); }
// Lengths of wide texts are in bytes without the terminator: with a 4-byte wchar_t, 5 characters
// give 20.
USHORT WideBytes(std::size_t chars) { return static_cast<USHORT>(chars * sizeof(wchar_t)); }

}  // namespace

std::size_t LayOutRequestRecord(const ParsedRequest& request, RequestId id, Request* record) {
  Layout layout(reinterpret_cast<char*>(record));
  // The order goes from the strictest alignment down: the structures, the wide URL, then the char
  // texts, which may start anywhere. A char text placed before the URL could leave it misaligned.
  Request* fixed = layout.Take<Request>(1);
  Header* headers = layout.Take<Header>(request.headers.size());
  const wchar_t* url = layout.Put(request.url.full_url);
  const char* verb = layout.Put(request.verb_text);
  const char* raw_url = layout.Put(request.raw_url);
  if (fixed) {
    // Zeroing makes every field not set below null or 0, such as unknown_verb for a known verb and
    // query_string for a URL without a query.
    std::memset(fixed, 0, sizeof(Request));
    fixed->flags = request.has_body ? kRequestFlagMoreEntityBodyExists : 0;
    fixed->request_id = id;
    fixed->verb = request.verb;
    if (request.verb == Verb::Unknown) {
      fixed->unknown_verb = verb;
      fixed->unknown_verb_length = Count(request.verb_text.size());
    }
    fixed->raw_url = raw_url;
    fixed->raw_url_length = Count(request.raw_url.size());
    CookedUrl& cooked = fixed->cooked_url;
    const CookedUrlText& text = request.url;
    cooked.full_url = url;
    cooked.full_url_length = WideBytes(text.full_url.size());
    cooked.host = url + 7;
    cooked.host_length = WideBytes(text.host_length);
    cooked.abs_path = url + text.path_offset;
    cooked.abs_path_length = WideBytes(text.path_length);
    if (text.query_offset != std::wstring::npos) {
      cooked.query_string = url + text.query_offset;
      cooked.query_string_length = WideBytes(text.full_url.size() - text.query_offset);
    }
    // The version is one number, major times ten plus minor: 11 gives 1 and 1, 10 gives 1 and 0.
    fixed->major_version = Count(request.version / 10);
    fixed->minor_version = Count(request.version % 10);
    fixed->header_count = Count(request.headers.size());
    fixed->headers = headers;
    fixed->bytes_received = request.header_bytes;
    fixed->entity_chunk_count = 0;
    fixed->remote_address = request.remote;
    fixed->local_address = request.local;
  }
  // This loop also runs when measuring, because the names and values count towards the size; only
  // the array entries need a buffer.
  for (std::size_t i = 0; i < request.headers.size(); ++i) {
    const auto& [name, value] = request.headers[i];
    const char* name_at = layout.Put(name);
    const char* value_at = layout.Put(value);
    if (layout.writing()) headers[i] = Header{name_at, Count(name.size()), value_at, Count(value.size())};
  }
  return layout.used();
}

}  // namespace httpapi
