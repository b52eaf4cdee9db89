/*
 * Implements the file interface on POSIX descriptors. An open narrows the path, checks what kind
 * of file it got, takes an exclusive flock without waiting and registers a heap-allocated handle
 * in a table guarded by a mutex. Later calls look the handle up in that table before dereferencing
 * it, so a value that is not registered ends in an invalid-handle error. Failures come back as a
 * return value plus the last error, mostly translated from errno. Callers reach all this through
 * an atomic pointer that falls back to one system instance.
 */
#include "files/files.h"

#include <cerrno>
#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "win32/last_error.h"
#include "win32/text.h"

namespace files {
namespace {

struct FileHandle {
  int fd;
};

// A null or empty path fails here with ERROR_INVALID_PARAMETER, before any system call, and leaves
// *out untouched.
bool ToPath(const wchar_t* path, std::string* out) {
  if (!path || !*path) {
    win32::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *out = win32::Narrow(path);
  return true;
}

class SystemFiles : public FileApi {
 public:
  HANDLE OpenForReading(const wchar_t* path) override { return Open(path, O_RDONLY, false); }
  // O_TRUNC is left out on purpose: it would empty the file during open, before the flock shows
  // whether another handle has it.
  HANDLE CreateAlways(const wchar_t* path) override { return Open(path, O_RDWR | O_CREAT, true); }

  bool Write(HANDLE file, const void* data, DWORD size, DWORD* written) override {
    *written = 0;
    int fd = Fd(file);
    if (fd < 0) return false;
    const char* bytes = static_cast<const char*>(data);
    // A single write may take fewer bytes than asked. With size 10 and 4 bytes taken, the next
    // round starts at bytes + 4 with 6 left. After a failure *written still tells how much went
    // out.
    while (*written < size) {
      ssize_t n = ::write(fd, bytes + *written, size - *written);
      if (n < 0) {
        if (errno == EINTR) continue;
        win32::SetLastErrorFromErrno(errno);
        return false;
      }
      *written += static_cast<DWORD>(n);
    }
    return true;
  }

  bool ReadAt(HANDLE file, std::uint64_t offset, void* buffer, DWORD size, DWORD* read) override {
    *read = 0;
    int fd = Fd(file);
    if (fd < 0) return false;
    ssize_t n;
    do {
      // pread leaves the descriptor's position alone, so reading back does not move the place
      // where the next Write continues. A short read is returned as it is, and a signal before any
      // data repeats the call.
      n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      win32::SetLastErrorFromErrno(errno);
      return false;
    }
    *read = static_cast<DWORD>(n);
    return true;
  }

  bool GetSize(HANDLE file, std::uint64_t* size) override {
    int fd = Fd(file);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      win32::SetLastErrorFromErrno(errno);
      return false;
    }
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
  }

  bool Flush(HANDLE file) override {
    int fd = Fd(file);
    if (fd < 0) return false;
    if (::fsync(fd) != 0) {
      win32::SetLastErrorFromErrno(errno);
      return false;
    }
    return true;
  }

  bool Close(HANDLE file) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Erasing under the lock lets one of two racing closes win; the other finds no entry and
      // fails instead of freeing the handle twice.
      if (live_.erase(file) == 0) {
        win32::SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
    }
    auto* handle = static_cast<FileHandle*>(file);
    ::close(handle->fd);  // releases the lock that kept others out
    delete handle;
    return true;
  }

  bool Replace(const wchar_t* from, const wchar_t* to) override {
    std::string source, target;
    if (!ToPath(from, &source) || !ToPath(to, &target)) return false;
    // rename works on names and ignores flock, so an open target can be replaced; its handle keeps
    // the old file.
    if (::rename(source.c_str(), target.c_str()) != 0) {
      win32::SetLastErrorFromErrno(errno);
      return false;
    }
    return true;
  }

  bool Delete(const wchar_t* path) override {
    std::string name;
    if (!ToPath(path, &name)) return false;
    if (::unlink(name.c_str()) != 0) {
      win32::SetLastErrorFromErrno(errno);
      return false;
    }
    return true;
  }

  bool FlushFolderOf(const wchar_t* path) override {
    std::string name;
    if (!ToPath(path, &name)) return false;
    std::size_t slash = name.rfind('/');
    // "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives the current folder.
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // ENOENT here means the folder itself is missing, hence the path code rather than the file
      // code.
      if (errno == ENOENT)
        win32::SetLastError(ERROR_PATH_NOT_FOUND);
      else
        win32::SetLastErrorFromErrno(errno);
      return false;
    }
    bool flushed = ::fsync(fd) == 0;
    // errno must be read before close, which may overwrite it.
    if (!flushed) win32::SetLastErrorFromErrno(errno);
    ::close(fd);
    return flushed;
  }

 private:
  HANDLE Open(const wchar_t* path, int flags, bool empty_it) {
    std::string name;
    if (!ToPath(path, &name)) return INVALID_HANDLE_VALUE;
    // Never waits: a FIFO at the path has no other end to wait for.
    int fd = ::open(name.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
      win32::SetLastErrorFromErrno(errno);
      return INVALID_HANDLE_VALUE;
    }
    // Only a regular file is a file here: a FIFO, folder or device at the
    // path is refused as one without access.
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      win32::SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // No sharing: a second handle on the same file is refused, and a file
    // open elsewhere is not emptied.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      win32::SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
    // Emptying comes after the kind check and the flock, so a refused open leaves the content as
    // it was.
    if (empty_it && ::ftruncate(fd, 0) != 0) {
      win32::SetLastErrorFromErrno(errno);
      ::close(fd);
      return INVALID_HANDLE_VALUE;
    }
    auto* handle = new FileHandle{fd};
    std::lock_guard<std::mutex> lock(mutex_);
    live_.insert(handle);
    return handle;
  }

  // Gives the descriptor of a registered handle, or -1 with ERROR_INVALID_HANDLE set, so callers
  // just return false.
  int Fd(HANDLE file) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!live_.count(file)) {
      win32::SetLastError(ERROR_INVALID_HANDLE);
      return -1;
    }
    return static_cast<FileHandle*>(file)->fd;
  }

  std::mutex mutex_;
  std::unordered_set<HANDLE> live_;
};

SystemFiles& System() {
  // Never destroyed: handles may be closed while static objects go away.
  static SystemFiles* system = new SystemFiles;
  return *system;
}

std::atomic<FileApi*> g_current{nullptr};

}  // namespace

FileApi* Current() {
  // Loaded once, so that a SetCurrent in between cannot turn a checked pointer into null.
  FileApi* api = g_current.load();
  return api ? api : &System();
}

void SetCurrent(FileApi* api) { g_current.store(api); }

}  // namespace files
