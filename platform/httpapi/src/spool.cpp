/*
 * Stores a growing run of bytes that moves at most once from memory to a file until Release
 * empties it. Append reserves budget first, then spills or writes, and raises size_ last, so size_
 * marks the end of the valid bytes and equals what Release must give back. The budget's counter is
 * atomic and can be shared between threads, whereas a Spool has no lock of its own.
 */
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
  // The open descriptor keeps the unlinked file alive; its space is freed when the descriptor is
  // closed.
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

bool WriteAt(int fd, std::uint64_t offset, const char* data, std::size_t size) {
  while (size > 0) {
    // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped.
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const char* data, std::size_t size) { return WriteAt(fd, 0, data, size); }

}  // namespace

bool SpoolBudget::Take(std::uint64_t bytes) {
  std::uint64_t held = held_.load();
  do {
    // Testing bytes against the limit first keeps the subtraction from wrapping. With a limit of
    // 100 and 90 held, taking 20 fails because 90 > 80. A failed exchange reloads held, and the
    // test runs again.
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

void Spool::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Swapping with an empty string frees the buffer, where clear() could keep its capacity.
  std::string().swap(memory_);
  if (budget_ && size_ > 0) budget_->Give(size_);
  size_ = 0;
}

bool Spool::SpillToFile() {
  int fd = OpenAnonymousFile();
  if (fd < 0) return false;
  if (!WriteAll(fd, memory_.data(), memory_.size())) {
    // close() may overwrite errno, which the caller of Append reads for the cause.
    int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  // Only now that the file holds everything does the spool switch over; an earlier failure leaves
  // the bytes in memory.
  fd_ = fd;
  std::string().swap(memory_);
  return true;
}

SpoolWrite Spool::Append(const char* data, std::size_t size) {
  if (size == 0) return SpoolWrite::Done;
  if (budget_ && !budget_->Take(size)) return SpoolWrite::OverBudget;
  bool written;
  // The bound is inclusive: at 65536, adding 536 bytes to 65000 stays in memory, and 537 spills. A
  // successful spill sets fd_, so the next branch writes the new bytes to the file.
  if (fd_ < 0 && memory_.size() + size > memory_limit_ && !SpillToFile()) {
    written = false;
  } else if (fd_ >= 0) {
    // A write that fails part way leaves bytes past the end; the next one
    // goes at the end as counted.
    written = WriteAt(fd_, size_, data, size);
  } else {
    memory_.append(data, size);
    written = true;
  }
  if (!written) {
    int error = errno;
    if (budget_) budget_->Give(size);
    errno = error;
    return SpoolWrite::Failed;
  }
  size_ += size;
  return SpoolWrite::Done;
}

long long Spool::ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const {
  if (offset >= size_) return 0;
  // Clamping to size_ hides bytes that a failed write left behind it: at size 100, a read of 64
  // from offset 90 gives 10.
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
