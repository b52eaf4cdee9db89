// The XML layer's file access: whole files read without waiting, files
// replaced whole, and the temporaries that an interrupted write leaves.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "XmlFileHandler.h"
#include "files/files.h"
#include "win32/text.h"

bool read_regular_file(const char* path, std::string* content) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened;
  bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  ssize_t got = -1;
  if (regular) {
    char buffer[65536];
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
      if (got > 0) content->append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return regular && got == 0;
}

namespace replace_steps {

namespace {
// A new file's name beside its target: this prefix and six lower-case hex
// digits, short whatever the target's name is, so it never makes a path too
// long that fits.
constexpr std::string_view kBesidePrefix = ".new-";
constexpr std::size_t kBesideDigits = 6;
}  // namespace

std::string FinalTarget(const std::string& path) {
  std::string current = path;
  // As many links as the system follows in one path before it gives up.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat entry;
    if (::lstat(current.c_str(), &entry) != 0) return current;  // nothing there yet: it is created
    // Through a link only a regular file is replaced: a device (/dev/null),
    // FIFO or folder it leads to is never swapped for a file beside it.
    if (!S_ISLNK(entry.st_mode)) return hops == 0 || S_ISREG(entry.st_mode) ? current : "";
    char link[PATH_MAX];
    ssize_t length = ::readlink(current.c_str(), link, sizeof link);
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof link) return "";
    std::string next(link, static_cast<std::size_t>(length));
    if (next[0] != '/') {
      std::size_t slash = current.rfind('/');
      next = current.substr(0, slash == std::string::npos ? 0 : slash + 1) + next;
    }
    current = next;
  }
  return "";
}

std::string CreateBeside(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string folder = path.substr(0, slash == std::string::npos ? 0 : slash + 1);
  struct stat original;
  bool had_original = ::stat(path.c_str(), &original) == 0;
  // Not mkstemp: its files are private (0600), and a file new to the folder
  // takes the mode the umask gives, as one the agent saves directly would.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long long seed = (static_cast<unsigned long long>(::getpid()) << 32) ^ counter.fetch_add(1) ^
                              static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    char name[16];
    std::snprintf(name, sizeof name, "%0*llx", static_cast<int>(kBesideDigits), seed % (1ULL << (4 * kBesideDigits)));
    std::string candidate = folder + std::string(kBesidePrefix) + name;
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return "";
    }
    if (had_original) {
      // Owner first: a change of owner clears the set-user-ID bits. A file
      // this process may not give away (EPERM) stays its own.
      int given = ::fchown(fd, original.st_uid, original.st_gid);
      (void)given;
      ::fchmod(fd, original.st_mode & 07777);
    }
    ::close(fd);
    return candidate;
  }
  return "";
}

bool IsBesideName(const std::string& name) {
  if (name.size() != kBesidePrefix.size() + kBesideDigits || !name.starts_with(kBesidePrefix)) return false;
  return std::all_of(name.begin() + kBesidePrefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void Remove(const std::string& written) { ::unlink(written.c_str()); }

bool Commit(const std::string& written, const std::string& path, FolderFlush folder_flush) {
  files::FileApi* file_api = files::Current();
  std::wstring wide_written = win32::Widen(written), wide_path = win32::Widen(path);
  HANDLE file = file_api->OpenForReading(wide_written.c_str());
  bool flushed = file != INVALID_HANDLE_VALUE && file_api->Flush(file);
  if (file != INVALID_HANDLE_VALUE) file_api->Close(file);
  if (!flushed || !file_api->Replace(wide_written.c_str(), wide_path.c_str())) {
    Remove(written);
    return false;
  }
  if (folder_flush == FolderFlush::kByCaller) return true;
  // In place; only its folder entry may not be on the disk yet.
  return file_api->FlushFolderOf(wide_path.c_str());
}

}  // namespace replace_steps

std::vector<std::string> remove_left_temporaries(const std::string& folder, const std::vector<std::string>& also) {
  std::vector<std::string> removed;
  int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return removed;
  DIR* listing = ::fdopendir(folder_fd);
  if (!listing) {
    ::close(folder_fd);
    return removed;
  }
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (replace_steps::IsBesideName(name) || std::find(also.begin(), also.end(), name) != also.end())
      candidates.push_back(name);
  }
  // Looked at without following a link; what is removed is the entry itself.
  for (const std::string& name : candidates) {
    struct stat entry;
    if (::fstatat(folder_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(entry.st_mode) &&
        ::unlinkat(folder_fd, name.c_str(), 0) == 0)
      removed.push_back(name);
  }
  ::closedir(listing);
  return removed;
}
