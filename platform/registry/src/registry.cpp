/*
 * Serves the Windows-shaped registry calls from folders and text files. The Reg functions go
 * through Current() to a registry, by default a FileRegistry. Its OpenKey and CreateKey share
 * Resolve, which walks the folders and hands out a KeyObject; QueryValue and SetValue turn that
 * handle back into a folder with Locate. Nothing is cached: a query parses the key's whole values
 * file, and a store parses it and then replaces it whole. All FileRegistry objects share g_handles
 * and the two locks, and where both locks are held, g_hive_lock is taken first.
 */
#include "registry/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "win32/settings.h"
#include "win32/text.h"

namespace fs = std::filesystem;

namespace registry {

// What a handle points to. It carries its own hive folder, so a key opened earlier stays with that
// folder even when ORVA_REGISTRY_DIR changes later.
struct KeyObject {
  bool is_hive_root = false;  // the HKEY_LOCAL_MACHINE sentinel
  std::string hive;           // the hive folder this handle belongs to
  std::string path;           // the key's folder relative to the hive ("" for the root)
  // The rights asked for at opening, tested bit by bit on use. KEY_READ (0x20019) contains
  // KEY_QUERY_VALUE (0x0001) but not KEY_SET_VALUE (0x0002), so SetValue on such a handle gives 5.
  REGSAM access = 0;
};

namespace {

// Recognised by its address, not by its content: it is not in g_handles, CloseKey leaves it alone,
// and Locate gives the calling registry's hive in place of the empty one here.
KeyObject g_local_machine{true, "", "", KEY_ALL_ACCESS};

const char kValuesFile[] = ".values";

// Live handles, so that a stale or foreign pointer gives 6 instead of a crash.
std::mutex g_handles_lock;
std::unordered_set<KeyObject*> g_handles;

// One lock for every file operation of every registry in this process.
std::mutex g_hive_lock;

// Looks the pointer up without following it, so a closed handle is refused without reading freed
// memory. Null is not in the set and gives false.
bool IsLiveHandle(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return true;
  std::lock_guard<std::mutex> guard(g_handles_lock);
  return g_handles.count(key) != 0;
}

HKEY NewHandle(const std::string& hive, const std::string& path, REGSAM access) {
  auto* key = new KeyObject{false, hive, path, access};
  std::lock_guard<std::mutex> guard(g_handles_lock);
  g_handles.insert(key);
  return key;
}

// Changes ASCII letters only and ignores the locale. The bytes of other UTF-8 characters pass
// unchanged, so names that differ in the case of an accented letter stay different.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Splits a key path at '\'; false for an empty component, ".", ".." or a
// name that would collide with the values file.
bool SplitKeyPath(const wchar_t* subkey, std::vector<std::string>* parts) {
  // A null or empty subkey gives no parts and true, which makes Resolve open the parent itself.
  // "a\b" gives "a" and "b"; "\a", "a\" and "a\\b" (two backslashes) each have an empty component
  // and give false.
  parts->clear();
  if (!subkey || !*subkey) return true;
  std::string path = win32::Narrow(subkey);
  std::string part;
  auto flush = [&]() {
    // "." and ".." would let a key path leave its folder, and a '/' inside a name would become a
    // second folder level on disk. The values file's name is refused in any ASCII case.
    if (part.empty() || part == "." || part == ".." || Lower(part) == kValuesFile ||
        part.find('/') != std::string::npos)
      return false;
    parts->push_back(part);
    part.clear();
    return true;
  };
  for (char c : path) {
    if (c == '\\') {
      if (!flush()) return false;
    } else {
      part.push_back(c);
    }
  }
  // The last component has no '\' after it, so it is checked and stored here.
  return flush();
}

// Finds the entry of folder whose name matches name without regard to case.
std::string FindEntry(const fs::path& folder, const std::string& name) {
  // The exact spelling is tried first, which spares the scan and decides between folders that
  // differ only in case. Otherwise the spelling found on disk is returned; an empty result means
  // that there is no such folder.
  std::error_code ec;
  if (fs::is_directory(folder / name, ec)) return name;
  std::string wanted = Lower(name);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (Lower(entry) == wanted && it->is_directory(ec)) return entry;
  }
  return {};
}

std::string Escape(const std::string& text) { return win32::EscapeLine(text); }
std::string Unescape(const std::string& text) { return win32::UnescapeLine(text); }

struct Value {
  std::string name;  // UTF-8
  DWORD type = REG_NONE;
  std::string text;  // REG_SZ / REG_EXPAND_SZ, UTF-8
  // For REG_DWORD exactly 4 bytes in the machine's byte order. ReadValues and SetValue see to
  // that, and WriteValues copies 4 bytes without looking at the size.
  std::vector<BYTE> bytes;  // every other type
};

const char* TypeName(DWORD type) {
  switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_DWORD: return "REG_DWORD";
    default: return "REG_BINARY";
  }
}

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// Reads the values of a key's file into *values (none when the key has no
// file): false when its file cannot be read, something other than a regular
// file standing there included. Opened without waiting: a FIFO there would
// hold the caller, and every other caller behind the hive's lock, until a
// writer came.
bool ReadValues(const fs::path& file, std::vector<Value>* values) {
  values->clear();
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A missing file is a key without values, so a first SetValue can go on and create it. Any other
  // failure must be reported, or SetValue would take the file for empty and replace it.
  if (fd < 0) return errno == ENOENT;
  struct stat opened;
  std::string content;
  // Asks the open descriptor rather than the path, so the file checked is the file read.
  bool readable = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  while (readable) {
    char buffer[4096];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      content.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      readable = false;
    }
  }
  ::close(fd);
  if (!readable) return false;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t tab1 = line.find('\t');
    std::size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    // Escaping keeps tabs out of names, so the first two tabs bound the type and the name. A line
    // with fewer is skipped, and is gone once SetValue next rewrites the file.
    if (tab2 == std::string::npos) continue;
    Value value;
    std::string type = line.substr(0, tab1);
    value.name = Unescape(line.substr(tab1 + 1, tab2 - tab1 - 1));
    std::string data = line.substr(tab2 + 1);
    if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
      value.type = type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
      value.text = Unescape(data);
    } else if (type == "REG_DWORD") {
      value.type = REG_DWORD;
      DWORD number = static_cast<DWORD>(std::strtoul(data.c_str(), nullptr, 10));
      value.bytes.resize(4);
      std::memcpy(value.bytes.data(), &number, 4);
    } else {
      value.type = REG_BINARY;
      // Takes two hex digits a byte: "0aff" gives 0x0a and 0xff. A single digit left at the end is
      // ignored.
      for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        value.bytes.push_back(static_cast<BYTE>(std::strtoul(data.substr(i, 2).c_str(), nullptr, 16)));
    }
    values->push_back(std::move(value));
  }
  return true;
}

// Writes a temporary file beside the target and renames it over the old one, so a reader opening
// the file finds either the old values or the new ones, not half of them. The process id and the
// counter keep the temporary names of concurrent writers apart, as in ".values.tmp.1234.0".
bool WriteValues(const fs::path& file, const std::vector<Value>& values) {
  static std::atomic<unsigned> counter{0};
  fs::path temp = file;
  temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const Value& value : values) {
      out << TypeName(value.type) << '\t' << Escape(value.name) << '\t';
      if (IsText(value.type)) {
        out << Escape(value.text);
      } else if (value.type == REG_DWORD) {
        DWORD number = 0;
        std::memcpy(&number, value.bytes.data(), 4);
        out << number;
      } else {
        static const char kHex[] = "0123456789abcdef";
        for (BYTE b : value.bytes) out << kHex[b >> 4] << kHex[b & 15];
      }
      out << '\n';
    }
    // Pushes the buffered text out so that a failed write, on a full disk for instance, shows
    // before the rename; the old values file is then left as it was.
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temp, file, ec);
  if (ec) fs::remove(temp, ec);
  return !ec;
}

bool SameName(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// Holds only its folder setting; open keys live outside it, in g_handles. A handle from one
// FileRegistry therefore works in another and still leads to the hive it was opened in.
class FileRegistry : public Registry {
 public:
  explicit FileRegistry(std::string folder) : folder_(std::move(folder)) {}

  LONG OpenKey(HKEY parent, const wchar_t* subkey, REGSAM access, HKEY* result) override {
    return Resolve(parent, subkey, access, false, result, nullptr);
  }

  LONG CreateKey(HKEY parent, const wchar_t* subkey, REGSAM access, HKEY* result,
                 DWORD* disposition) override {
    return Resolve(parent, subkey, access, true, result, disposition);
  }

  LONG QueryValue(HKEY key, const wchar_t* name, DWORD* type, BYTE* data, DWORD* data_size) override {
    if (!IsLiveHandle(key)) return ERROR_INVALID_HANDLE;
    std::string hive, path;
    REGSAM access = Locate(key, &hive, &path);
    if (!(access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    std::string wanted = name ? win32::Narrow(name) : std::string();
    std::lock_guard<std::mutex> guard(g_hive_lock);
    std::vector<Value> values;
    // A key without a values file gives an empty list and ends in 2 below; a file that cannot be
    // read gives 5.
    if (!ReadValues(fs::path(hive) / path / kValuesFile, &values)) return ERROR_ACCESS_DENIED;
    for (const Value& value : values) {
      if (!SameName(value.name, wanted)) continue;
      std::vector<BYTE> bytes = value.bytes;
      if (IsText(value.type)) {
        std::wstring wide = win32::Widen(value.text);
        // The terminator counts: with a 4-byte wchar_t, "abc" takes (3 + 1) * 4 = 16 bytes.
        bytes.resize((wide.size() + 1) * sizeof(wchar_t));
        std::memcpy(bytes.data(), wide.c_str(), bytes.size());
      }
      // Set before the size checks, so a caller that only asks for the size, or whose buffer is
      // too small, learns the type too.
      if (type) *type = value.type;
      DWORD needed = static_cast<DWORD>(bytes.size());
      if (!data_size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
      if (!data) {
        *data_size = needed;
        return ERROR_SUCCESS;
      }
      if (*data_size < needed) {
        *data_size = needed;
        return ERROR_MORE_DATA;
      }
      std::memcpy(data, bytes.data(), needed);
      *data_size = needed;
      return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
  }

  LONG SetValue(HKEY key, const wchar_t* name, DWORD type, const BYTE* data, DWORD data_size) override {
    if (!IsLiveHandle(key)) return ERROR_INVALID_HANDLE;
    std::string hive, path;
    REGSAM access = Locate(key, &hive, &path);
    if (!(access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    if (data_size && !data) return ERROR_INVALID_PARAMETER;
    Value value;
    value.name = name ? win32::Narrow(name) : std::string();
    value.type = type;
    if (IsText(type)) {
      std::wstring wide;
      // Bytes after the last whole character are dropped. Text without a terminator is taken to
      // its end.
      const std::size_t chars = data_size / sizeof(wchar_t);
      for (std::size_t i = 0; i < chars; ++i) {
        wchar_t c;
        // Copied bytewise because the caller's data need not be aligned for wchar_t.
        std::memcpy(&c, data + i * sizeof(wchar_t), sizeof c);
        if (c == L'\0') break;
        wide.push_back(c);
      }
      value.text = win32::Narrow(wide);
    } else if (type == REG_DWORD) {
      if (data_size != 4) return ERROR_INVALID_PARAMETER;
      value.bytes.assign(data, data + 4);
    } else if (type == REG_BINARY || type == REG_NONE) {
      // The file format has no name for REG_NONE, so such a value is stored as REG_BINARY and
      // reads back with that type.
      value.type = REG_BINARY;
      value.bytes.assign(data, data + data_size);
    } else {
      return ERROR_INVALID_PARAMETER;
    }
    // Held from the read to the write; otherwise two threads storing different values in one key
    // could each write back a list without the other's.
    std::lock_guard<std::mutex> guard(g_hive_lock);
    fs::path file = fs::path(hive) / path / kValuesFile;
    std::vector<Value> values;
    if (!ReadValues(file, &values)) return ERROR_ACCESS_DENIED;
    bool replaced = false;
    for (Value& existing : values) {
      if (SameName(existing.name, value.name)) {
        // Replaces the name as well, so storing "PORT" over "Port" keeps the position in the file
        // but takes the new spelling.
        existing = value;
        replaced = true;
      }
    }
    if (!replaced) values.push_back(value);
    return WriteValues(file, values) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  }

  LONG CloseKey(HKEY key) override {
    if (!key) return ERROR_INVALID_HANDLE;
    if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    {
      std::lock_guard<std::mutex> guard(g_handles_lock);
      // The erase decides who owns the object: of two threads closing the same handle, one removes
      // it and goes on to delete it, and the other gets 6.
      if (!g_handles.erase(key)) return ERROR_INVALID_HANDLE;
    }
    delete key;
    return ERROR_SUCCESS;
  }

 private:
  std::string Hive() const { return folder_.empty() ? DefaultHiveFolder() : folder_; }

  // Gives the hive, folder and access of a live handle.
  REGSAM Locate(HKEY key, std::string* hive, std::string* path) const {
    if (key == HKEY_LOCAL_MACHINE) {
      *hive = Hive();
      path->clear();
      return KEY_ALL_ACCESS;
    }
    *hive = key->hive;
    *path = key->path;
    return key->access;
  }

  // Walks from the parent's folder one component at a time and gives a new handle for the last.
  // The parent's own access rights are not consulted; the new handle gets the rights asked for.
  LONG Resolve(HKEY parent, const wchar_t* subkey, REGSAM access, bool create, HKEY* result,
               DWORD* disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (!parent || !IsLiveHandle(parent)) return ERROR_INVALID_HANDLE;
    std::vector<std::string> parts;
    if (!SplitKeyPath(subkey, &parts)) return ERROR_INVALID_PARAMETER;
    std::string hive, path;
    Locate(parent, &hive, &path);
    std::lock_guard<std::mutex> guard(g_hive_lock);
    std::error_code ec;
    fs::path folder = fs::path(hive) / path;
    if (create) {
      // Makes the hive folder on first use, or a parent folder removed since it was opened. This
      // does not count as creating a key: the disposition reflects only the components of subkey.
      fs::create_directories(folder, ec);
      if (ec) return ERROR_ACCESS_DENIED;
    } else if (!fs::is_directory(folder, ec)) {
      return ERROR_FILE_NOT_FOUND;
    }
    bool created = false;
    for (const std::string& part : parts) {
      std::string entry = FindEntry(folder, part);
      if (entry.empty()) {
        if (!create) return ERROR_FILE_NOT_FOUND;
        // False without an error means that the folder is already there, for instance because
        // another process made it after FindEntry looked, and the walk goes on.
        if (!fs::create_directory(folder / part, ec) && ec) return ERROR_PATH_NOT_FOUND;
        entry = part;
        created = true;
      }
      folder /= entry;
      // Collects the spelling on disk: opening "SOFTWARE\demo" where the folders are "Software"
      // and "Demo" gives "Software/Demo".
      path = path.empty() ? entry : path + "/" + entry;
    }
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(hive, path, access);
    return ERROR_SUCCESS;
  }

  std::string folder_;
};

Registry* DefaultRegistry() {
  static FileRegistry* instance = new FileRegistry("");  // never destroyed: used until exit
  return instance;
}

// Null stands for the default registry. Only the pointer is atomic; an installed object must
// outlive the calls that still use it.
std::atomic<Registry*> g_current{nullptr};

}  // namespace

HKEY const HKEY_LOCAL_MACHINE = &g_local_machine;

std::string DefaultHiveFolder() {
  return win32::SettingOr("ORVA_REGISTRY_DIR", win32::JoinPath(win32::DefaultDataDir(), "registry"));
}

std::unique_ptr<Registry> NewFileRegistry(const std::string& folder) {
  return std::make_unique<FileRegistry>(folder);
}

Registry* Current() {
  // Loaded once, so that a SetCurrent(nullptr) between the test and the return cannot make this
  // give null.
  Registry* current = g_current.load();
  return current ? current : DefaultRegistry();
}

void SetCurrent(Registry* registry) { g_current.store(registry); }

// This and the calls below look up Current() each time, so a handle opened before a SetCurrent
// goes to the newly installed registry afterwards.
LONG RegOpenKeyExW(HKEY parent, const wchar_t* subkey, DWORD, REGSAM access, HKEY* result) {
  return Current()->OpenKey(parent, subkey, access, result);
}

LONG RegCreateKeyExW(HKEY parent, const wchar_t* subkey, DWORD, wchar_t*, DWORD, REGSAM access, void*,
                     HKEY* result, DWORD* disposition) {
  return Current()->CreateKey(parent, subkey, access, result, disposition);
}

LONG RegQueryValueExW(HKEY key, const wchar_t* name, DWORD*, DWORD* type, BYTE* data, DWORD* data_size) {
  return Current()->QueryValue(key, name, type, data, data_size);
}

LONG RegSetValueExW(HKEY key, const wchar_t* name, DWORD, DWORD type, const BYTE* data, DWORD data_size) {
  return Current()->SetValue(key, name, type, data, data_size);
}

LONG RegCloseKey(HKEY key) { return Current()->CloseKey(key); }

}  // namespace registry
