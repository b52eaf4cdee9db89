// Bytes kept in memory up to a bound, then in an anonymous temporary file:
// a request body read ahead or a response waiting for a slow reader never
// costs more memory than the bound. The file has no name, so nothing is left
// behind on any path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace httpapi {

inline constexpr std::size_t kSpoolMemoryBytes = 64 * 1024;

class Spool {
 public:
  explicit Spool(std::size_t memory_limit = kSpoolMemoryBytes) : memory_limit_(memory_limit) {}
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Adds bytes at the end; false (errno set) when the temporary file cannot
  // be made or written.
  bool Append(const char* data, std::size_t size);

  std::uint64_t size() const { return size_; }

  // Copies up to size bytes from offset into buffer; the count, 0 at the end,
  // or -1 (errno set) when the file cannot be read.
  long long ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const;

 private:
  bool SpillToFile();

  std::size_t memory_limit_;
  std::string memory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace httpapi
