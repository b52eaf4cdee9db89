// Bytes kept in memory up to a bound, then in an anonymous temporary file:
// a request body read ahead or a response waiting for a slow reader never
// costs more memory than the bound. The file has no name, so nothing is left
// behind on any path. All the spools of a queue draw on one budget, so that
// clients that never read cannot fill the temporary folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace httpapi {

inline constexpr std::size_t kSpoolMemoryBytes = 64 * 1024;

// The bytes that a queue's spools may hold together, in memory and in files.
class SpoolBudget {
 public:
  explicit SpoolBudget(std::uint64_t limit) : limit_(limit) {}
  // False, taking nothing, when the bytes would go past the limit.
  bool Take(std::uint64_t bytes);
  void Give(std::uint64_t bytes) { held_.fetch_sub(bytes); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

enum class SpoolWrite { Done, OverBudget, Failed };

class Spool {
 public:
  explicit Spool(std::shared_ptr<SpoolBudget> budget, std::size_t memory_limit = kSpoolMemoryBytes)
      : budget_(std::move(budget)), memory_limit_(memory_limit) {}
  ~Spool() { Release(); }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Adds bytes at the end: OverBudget when the budget cannot take them,
  // Failed (errno set) when the temporary file cannot be made or written.
  // Either way the spool is as it was.
  SpoolWrite Append(const char* data, std::size_t size);

  std::uint64_t size() const { return size_; }

  // Copies up to size bytes from offset into buffer; the count, 0 at the end,
  // or -1 (errno set) when the file cannot be read.
  long long ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const;

  // Drops every byte and gives them back to the budget; the spool is empty.
  void Release();

 private:
  bool SpillToFile();

  std::shared_ptr<SpoolBudget> budget_;
  std::size_t memory_limit_;
  std::string memory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace httpapi
