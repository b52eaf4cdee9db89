#include "spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace httpapi {
namespace {

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder && *folder ? folder : "/tmp";
}

// An unnamed file in the temporary folder: O_TMPFILE where the file system
// has it, else a named one that is unlinked at once.
int OpenAnonymousFile() {
  std::string folder = TemporaryFolder();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = folder + "/httpapi-spool-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

bool Spool::SpillToFile() {
  fd_ = OpenAnonymousFile();
  if (fd_ < 0) return false;
  if (!WriteAll(fd_, memory_.data(), memory_.size())) return false;
  std::string().swap(memory_);
  return true;
}

bool Spool::Append(const char* data, std::size_t size) {
  if (size == 0) return true;
  if (fd_ < 0 && memory_.size() + size > memory_limit_ && !SpillToFile()) return false;
  if (fd_ >= 0) {
    if (!WriteAll(fd_, data, size)) return false;
  } else {
    memory_.append(data, size);
  }
  size_ += size;
  return true;
}

long long Spool::ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const {
  if (offset >= size_) return 0;
  std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset));
  if (fd_ < 0) {
    std::memcpy(buffer, memory_.data() + offset, count);
    return static_cast<long long>(count);
  }
  ssize_t n;
  do {
    n = ::pread(fd_, buffer, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace httpapi
