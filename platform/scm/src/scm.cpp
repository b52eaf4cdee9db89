/*
 * Stores installed services as one text record each and runs the service side of a process that a
 * manager started. Database calls check the handle, then the access it was opened with, and work
 * on the record under g_database_lock. The dispatcher reads a start line from the manager's
 * socket, runs the service main on a new thread and stays in a poll loop that passes controls to
 * the registered handler. Status reports go back over the same socket, and a stopped report wakes
 * the loop so that it ends. This side shares g_dispatch, so a process runs one dispatcher at a
 * time, and a handler can be registered only while it is active.
 */
#include "scm/scm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "win32/last_error.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace fs = std::filesystem;

namespace scm {

// Serves for both manager and service handles. IsLive compares is_manager with the kind the caller
// needs, so passing one kind for the other gives ERROR_INVALID_HANDLE.
struct HandleObject {
  bool is_manager = false;
  std::string folder;        // the database folder
  std::wstring name;         // the service (empty for a manager handle)
  // Fixed when the handle is made. The record can be deleted while the handle lives; later calls
  // then give ERROR_SERVICE_DOES_NOT_EXIST.
  std::string file;          // the service's record
  // The rights as the caller asked for them; they are tested when the handle is used, not when it
  // is opened.
  DWORD access = 0;
};

// Carries no data: a status handle is recognised by the address of g_status_handle.
struct StatusHandleObject {
  int unused = 0;
};

namespace {

// ---- helpers ----

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The name becomes a file name, so slashes and a leading dot are refused; the latter also covers
// "..". Tab and newline separate fields and lines in the channel. A name of 256 characters passes,
// one of 257 does not.
bool ValidServiceName(const wchar_t* name) {
  if (!name || !*name) return false;
  std::wstring text(name);
  if (text.size() > 256 || text[0] == L'.') return false;
  return text.find_first_of(L"/\\\n\r\t") == std::wstring::npos;
}

std::string Escape(const std::string& text) { return win32::EscapeLine(text); }
std::string Unescape(const std::string& text) { return win32::UnescapeLine(text); }

// ---- handles ----

std::mutex g_handles_lock;
// Holds a handle from NewHandle until CloseServiceHandle, so that a pointer can be looked up
// before it is followed.
std::unordered_set<HandleObject*> g_handles;

SC_HANDLE NewHandle(HandleObject object) {
  auto* handle = new HandleObject(std::move(object));
  std::lock_guard<std::mutex> guard(g_handles_lock);
  g_handles.insert(handle);
  return handle;
}

bool IsLive(SC_HANDLE handle, bool manager) {
  std::lock_guard<std::mutex> guard(g_handles_lock);
  // The order matters: the object is read only after the set has confirmed the pointer.
  return handle && g_handles.count(handle) && handle->is_manager == manager;
}

// ---- database records ----

std::mutex g_database_lock;

// The caller must hold g_database_lock, because the temporary name differs between processes but
// not between threads.
bool WriteRecord(const std::string& file, const ServiceConfig& config) {
  std::string temp = file + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << "name=" << Escape(win32::Narrow(config.name)) << '\n'
        << "display_name=" << Escape(win32::Narrow(config.display_name)) << '\n'
        << "type=" << config.type << '\n'
        << "start_type=" << config.start_type << '\n'
        << "error_control=" << config.error_control << '\n'
        << "binary_path=" << Escape(win32::Narrow(config.binary_path)) << '\n'
        << "account=" << Escape(win32::Narrow(config.account)) << '\n';
    // Brings out write errors that buffering would hide until the stream closes, before the file
    // takes the place of the record.
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  // The temporary file lies in the same folder, so the rename swaps in a complete record and a
  // reader does not see a partial one.
  fs::rename(temp, file, ec);
  if (ec) fs::remove(temp, ec);
  return !ec;
}

// Collects the key=value lines in any order and then fills config. Absent keys give empty text or
// 0, and the last of two equal keys wins.
bool ReadRecord(const std::string& file, ServiceConfig* config) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(in, line)) {
    // Only the first '=' splits the line, so binary_path=/opt/gw --mode=x keeps /opt/gw --mode=x
    // as its value.
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = Unescape(line.substr(eq + 1));
  }
  auto number = [&](const char* key) { return static_cast<DWORD>(std::strtoul(fields[key].c_str(), nullptr, 10)); };
  config->name = win32::Widen(fields["name"]);
  config->display_name = win32::Widen(fields["display_name"]);
  config->type = number("type");
  config->start_type = number("start_type");
  config->error_control = number("error_control");
  config->binary_path = win32::Widen(fields["binary_path"]);
  config->account = win32::Widen(fields["account"]);
  return true;
}

// Lower-casing the file name is what makes names match without regard to case: MyAgent and MYAGENT
// both lead to myagent.service, with no search of the folder.
std::string RecordFile(const std::string& folder, const wchar_t* name) {
  return win32::JoinPath(folder, Lower(win32::Narrow(name)) + ".service");
}

// ---- the service side: one running service per process ----

struct Dispatch {
  std::mutex lock;
  bool active = false;
  int channel = -1;
  // A pipe that interrupts the poll loop: Wake writes to the second end and DeliverControls polls
  // the first. Both are -1 when there is no pipe.
  int wake[2] = {-1, -1};
  std::wstring service_name;
  LPHANDLER_FUNCTION handler = nullptr;
  bool stopped_reported = false;
  bool service_main_returned = false;
  std::mutex write_lock;
};

Dispatch g_dispatch;
StatusHandleObject g_status_handle;

// Callers set their end flag before calling this. In the opposite order the loop could consume the
// byte, see no flag and go back to sleep.
void Wake() {
  char byte = 1;
  if (g_dispatch.wake[1] >= 0) (void)!::write(g_dispatch.wake[1], &byte, 1);
}

// Repeats because send may accept only part of the data. MSG_NOSIGNAL turns a vanished manager
// into a false result; otherwise SIGPIPE would by default end the process.
bool SendLine(int fd, const std::string& line) {
  std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one line from fd into *line using *pending as buffer; false at the
// end of the stream.
bool ReadLine(int fd, std::string* pending, std::string* line) {
  for (;;) {
    // One recv can bring several lines. If start and control lines arrive together, the first is
    // returned and the second stays in *pending, which must be passed to whoever reads next.
    std::size_t nl = pending->find('\n');
    if (nl != std::string::npos) {
      *line = pending->substr(0, nl);
      pending->erase(0, nl + 1);
      return true;
    }
    char buffer[512];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // An unfinished last line is not returned; its bytes remain in *pending.
    if (n <= 0) return false;
    pending->append(buffer, static_cast<std::size_t>(n));
  }
}

// The channel that the manager gave this process, or -1.
int ChannelFromEnvironment() {
  const char* value = std::getenv(kChannelVariable);
  if (!value || !*value) return -1;
  char* end = nullptr;
  long fd = std::strtol(value, &end, 10);
  // The whole value must be a number, so 12x is refused instead of being read as 12.
  if (*end != '\0' || fd < 0 || fd > 65535) return -1;
  struct stat info {};
  // Confirms that the number names an open socket in this process, which rules out a leftover
  // variable that points to a closed descriptor or a plain file.
  if (::fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) return -1;
  return static_cast<int>(fd);
}

class FileServiceManager : public ServiceManager {
 public:
  explicit FileServiceManager(std::string folder) : folder_(std::move(folder)) {}

  SC_HANDLE OpenSCManager(DWORD access) override {
    std::string folder = Folder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) {
      win32::SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    // The folder is stored in the handle, and service handles copy it from there, so a changed
    // setting does not move a session to another database.
    return NewHandle(HandleObject{true, folder, L"", "", access});
  }

  SC_HANDLE CreateService(SC_HANDLE manager, const wchar_t* name, const wchar_t* display_name, DWORD access,
                          DWORD service_type, DWORD start_type, DWORD error_control, const wchar_t* binary_path,
                          const wchar_t* account) override {
    if (!IsLive(manager, true)) return Fail(ERROR_INVALID_HANDLE);
    if (!(manager->access & SC_MANAGER_CREATE_SERVICE)) return Fail(ERROR_ACCESS_DENIED);
    if (!ValidServiceName(name)) return Fail(ERROR_INVALID_NAME);
    if (!binary_path || !*binary_path) return Fail(ERROR_INVALID_PARAMETER);
    std::string file = RecordFile(manager->folder, name);
    // Covers the existence test and the write together, so two threads cannot both find the name
    // free and install it.
    std::lock_guard<std::mutex> guard(g_database_lock);
    std::error_code ec;
    if (fs::exists(file, ec)) return Fail(ERROR_SERVICE_EXISTS);
    ServiceConfig config;
    config.name = name;
    // A service without a display name is shown under its own name.
    config.display_name = display_name ? display_name : name;
    config.type = service_type;
    config.start_type = start_type;
    config.error_control = error_control;
    config.binary_path = binary_path;
    config.account = account ? account : L"";
    if (!WriteRecord(file, config)) return Fail(ERROR_ACCESS_DENIED);
    // NewHandle takes g_handles_lock while g_database_lock is held, here and in OpenService. Other
    // code must not take them in the reverse order.
    return NewHandle(HandleObject{false, manager->folder, name, file, access});
  }

  SC_HANDLE OpenService(SC_HANDLE manager, const wchar_t* name, DWORD access) override {
    if (!IsLive(manager, true)) return Fail(ERROR_INVALID_HANDLE);
    if (!ValidServiceName(name)) return Fail(ERROR_INVALID_NAME);
    std::string file = RecordFile(manager->folder, name);
    std::lock_guard<std::mutex> guard(g_database_lock);
    std::error_code ec;
    // The record is not parsed here, so even a damaged one can be opened and then deleted.
    if (!fs::is_regular_file(file, ec)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    return NewHandle(HandleObject{false, manager->folder, name, file, access});
  }

  // Removes the record but not the handle, which must still be released with CloseServiceHandle.
  BOOL DeleteService(SC_HANDLE service) override {
    if (!IsLive(service, false)) return FailBool(ERROR_INVALID_HANDLE);
    if (!(service->access & DELETE)) return FailBool(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> guard(g_database_lock);
    std::error_code ec;
    if (!fs::exists(service->file, ec)) return FailBool(ERROR_SERVICE_DOES_NOT_EXIST);
    if (!fs::remove(service->file, ec)) return FailBool(ERROR_ACCESS_DENIED);
    return TRUE;
  }

  BOOL QueryServiceConfig(SC_HANDLE service, ServiceConfig* config) override {
    // A null config is reported with the same code as a bad handle.
    if (!IsLive(service, false) || !config) return FailBool(ERROR_INVALID_HANDLE);
    if (!(service->access & SERVICE_QUERY_CONFIG)) return FailBool(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> guard(g_database_lock);
    if (!ReadRecord(service->file, config)) return FailBool(ERROR_SERVICE_DOES_NOT_EXIST);
    return TRUE;
  }

  BOOL CloseServiceHandle(SC_HANDLE handle) override {
    {
      std::lock_guard<std::mutex> guard(g_handles_lock);
      // Removal from the set decides which of two concurrent closers goes on to delete the object.
      if (!handle || !g_handles.erase(handle)) return FailBool(ERROR_INVALID_HANDLE);
    }
    delete handle;
    return TRUE;
  }

  // Blocks the calling thread for the life of the service. The start line is checked before the
  // shared state is touched, so a failed start leaves g_dispatch as it was.
  BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYW* table) override {
    int channel = ChannelFromEnvironment();
    if (channel < 0) return FailBool(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    if (!table) return FailBool(ERROR_INVALID_PARAMETER);
    {
      std::lock_guard<std::mutex> guard(g_dispatch.lock);
      if (g_dispatch.active) return FailBool(ERROR_SERVICE_ALREADY_RUNNING);
    }
    // The channel belongs to this dispatcher alone: the agent's own child
    // processes must neither inherit it nor see it named.
    ::fcntl(channel, F_SETFD, FD_CLOEXEC);
    ::unsetenv(kChannelVariable);

    // pending may already hold controls that arrived with the start line; it is handed on to
    // DeliverControls so that they are not lost.
    std::string pending, line;
    if (!ReadLine(channel, &pending, &line)) return FailBool(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    std::vector<std::string> start = SplitChannelFields(line);
    if (start.size() < 2 || start[0] != "start") return FailBool(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    std::wstring name = win32::Widen(start[1]);
    // The table must end with an entry whose name is null. If no name matches, the loop stops
    // there and the check after it reports the unknown service.
    const SERVICE_TABLE_ENTRYW* entry = table;
    for (; entry->lpServiceName; ++entry)
      if (Lower(win32::Narrow(entry->lpServiceName)) == Lower(start[1])) break;
    if (!entry->lpServiceName || !entry->lpServiceProc) return FailBool(ERROR_SERVICE_DOES_NOT_EXIST);

    {
      // Set up before the thread starts, because the service main may register its handler at once
      // and that fails unless active is true.
      std::lock_guard<std::mutex> guard(g_dispatch.lock);
      g_dispatch.active = true;
      g_dispatch.channel = channel;
      g_dispatch.service_name = entry->lpServiceName;
      g_dispatch.handler = nullptr;
      g_dispatch.stopped_reported = false;
      g_dispatch.service_main_returned = false;
      // Without a pipe the dispatcher still works: the poll loop then notices the end of the
      // service at its timeout.
      if (::pipe2(g_dispatch.wake, O_CLOEXEC) != 0) g_dispatch.wake[0] = g_dispatch.wake[1] = -1;
    }

    // The service main gets the service name and the start arguments.
    std::vector<std::wstring> arguments{entry->lpServiceName};
    // Fields 0 and 1 are the word start and the service name. The fields start, gw, -v thus give
    // the service main two arguments, the name as the table spells it and -v.
    for (std::size_t i = 2; i < start.size(); ++i) arguments.push_back(win32::Widen(start[i]));
    LPSERVICE_MAIN_FUNCTIONW service_main = entry->lpServiceProc;
    // The strings are copied into the thread's function and live there until the service main
    // returns; mutable lets argv point to writable characters.
    std::thread service_thread([arguments, service_main]() mutable {
      std::vector<wchar_t*> argv;
      for (std::wstring& a : arguments) argv.push_back(a.data());
      // The closing null follows the C convention for argv and is not counted in argc.
      argv.push_back(nullptr);
      service_main(static_cast<DWORD>(arguments.size()), argv.data());
      {
        std::lock_guard<std::mutex> guard(g_dispatch.lock);
        g_dispatch.service_main_returned = true;
      }
      Wake();
    });

    DeliverControls(channel, pending);
    // A service may report stopped before its main returns. Waiting here keeps the channel and the
    // pipe open while that thread can still use them.
    service_thread.join();

    std::lock_guard<std::mutex> guard(g_dispatch.lock);
    g_dispatch.active = false;
    g_dispatch.handler = nullptr;
    for (int& fd : g_dispatch.wake) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    {
      // Waits for a status line that is being sent. Later reports find -1 and fail, where the old
      // number might by then belong to another file.
      std::lock_guard<std::mutex> write_guard(g_dispatch.write_lock);
      ::close(channel);
      g_dispatch.channel = -1;
    }
    return TRUE;
  }

  SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const wchar_t* name, LPHANDLER_FUNCTION handler) override {
    std::lock_guard<std::mutex> guard(g_dispatch.lock);
    if (!g_dispatch.active) {
      win32::SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return nullptr;
    }
    if (!name || Lower(win32::Narrow(name)) != Lower(win32::Narrow(g_dispatch.service_name))) {
      win32::SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
      return nullptr;
    }
    // A second registration replaces the first, and the next control goes to the new handler.
    g_dispatch.handler = handler;
    return &g_status_handle;
  }

  // Sends the record as one line of decimal numbers. An own-process service that is running and
  // accepts stop, with all else 0, gives the fields status, 16, 4, 1, 0, 0, 0, 0.
  BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) override {
    if (handle != &g_status_handle || !status) return FailBool(ERROR_INVALID_HANDLE);
    std::vector<std::string> fields{"status"};
    for (DWORD value : {status->dwServiceType, status->dwCurrentState, status->dwControlsAccepted,
                        status->dwWin32ExitCode, status->dwServiceSpecificExitCode, status->dwCheckPoint,
                        status->dwWaitHint})
      fields.push_back(std::to_string(value));
    bool sent;
    {
      std::lock_guard<std::mutex> guard(g_dispatch.write_lock);
      sent = g_dispatch.channel >= 0 && SendLine(g_dispatch.channel, JoinChannelFields(fields));
    }
    // Done even when the send failed, so that the dispatcher still ends after the manager has
    // gone.
    if (status->dwCurrentState == SERVICE_STOPPED) {
      {
        std::lock_guard<std::mutex> guard(g_dispatch.lock);
        g_dispatch.stopped_reported = true;
      }
      Wake();
    }
    return sent ? TRUE : FailBool(ERROR_CONNECTION_INVALID);
  }

 private:
  std::string Folder() const { return folder_.empty() ? DefaultDatabaseFolder() : folder_; }

  static SC_HANDLE Fail(DWORD code) {
    win32::SetLastError(code);
    return nullptr;
  }
  static BOOL FailBool(DWORD code) {
    win32::SetLastError(code);
    return FALSE;
  }

  // Delivers the manager's controls to the handler on this thread until the
  // service reported stopped or its service main returned. When the manager
  // goes away, the service gets one shutdown control, as at a system
  // shutdown, so that it still ends.
  static void DeliverControls(int channel, std::string pending) {
    // Written as the manager would send it, so that Deliver treats it like a received control.
    const std::string shutdown = "control\t" + std::to_string(SERVICE_CONTROL_SHUTDOWN);
    bool channel_open = true;
    bool shutdown_pending = false;  // the manager went before a handler was registered
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(g_dispatch.lock);
        // Tested first in each round, so no further control reaches the handler once the stop has
        // been noticed.
        if (g_dispatch.stopped_reported || g_dispatch.service_main_returned) return;
      }
      // Tried again each round until the service has registered a handler, because the manager's
      // end is seen just once.
      if (shutdown_pending && Deliver(shutdown)) shutdown_pending = false;
      std::string line;
      // Lines already buffered go first: poll knows nothing of bytes that were read earlier and
      // could wait although a control is at hand. With a full line in pending, ReadLine returns
      // without touching the socket.
      if (channel_open && pending.find('\n') != std::string::npos) {
        ReadLine(channel, &pending, &line);
        Deliver(line);
        continue;
      }
      // poll skips negative descriptors, which covers both a closed channel and a missing pipe.
      pollfd fds[2] = {{channel_open ? channel : -1, POLLIN, 0}, {g_dispatch.wake[0], POLLIN, 0}};
      // The one-second limit bounds the delay of a retried shutdown, and of noticing the end when
      // no pipe exists.
      int n = ::poll(fds, 2, 1000);
      if (n <= 0) continue;
      if (fds[1].revents & POLLIN) {
        // The bytes carry no meaning beyond the wake-up; they are removed so that the next poll
        // can sleep again.
        char drain[16];
        (void)!::read(g_dispatch.wake[0], drain, sizeof drain);
      }
      if (channel_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[512];
        ssize_t got = ::recv(channel, buffer, sizeof buffer, 0);
        if (got > 0) {
          pending.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          // A socket at its end stays readable, so polling it further would turn the loop into a
          // busy one.
          channel_open = false;
          shutdown_pending = !Deliver(shutdown);
        }
      }
    }
  }

  // Gives the control line to the handler; false when no handler is
  // registered yet (or the line is no control).
  static bool Deliver(const std::string& line) {
    std::vector<std::string> fields = SplitChannelFields(line);
    if (fields.size() != 2 || fields[0] != "control") return false;
    LPHANDLER_FUNCTION handler;
    {
      std::lock_guard<std::mutex> guard(g_dispatch.lock);
      // Copied so that the handler runs without the lock. A handler that reports SERVICE_STOPPED
      // takes the same lock in SetServiceStatus and would otherwise deadlock.
      handler = g_dispatch.handler;
    }
    if (!handler) return false;
    handler(static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10)));
    return true;
  }

  std::string folder_;
};

// Null selects the default manager. The pointer is borrowed, so an installed manager must outlive
// its use here.
std::atomic<ServiceManager*> g_current{nullptr};

}  // namespace

std::string DefaultDatabaseFolder() {
  return win32::SettingOr("ORVA_SERVICES_DIR", win32::JoinPath(win32::DefaultDataDir(), "services"));
}

std::unique_ptr<ServiceManager> NewServiceManager(const std::string& folder) {
  return std::make_unique<FileServiceManager>(folder);
}

ServiceManager* Current() {
  static FileServiceManager* default_manager = new FileServiceManager("");  // never destroyed: used until exit
  // Read anew at each call, so handles opened before a SetCurrent go to the new manager
  // afterwards.
  ServiceManager* current = g_current.load();
  return current ? current : default_manager;
}

void SetCurrent(ServiceManager* manager) { g_current.store(manager); }

SC_HANDLE OpenSCManagerW(const wchar_t*, const wchar_t*, DWORD access) { return Current()->OpenSCManager(access); }

SC_HANDLE CreateServiceW(SC_HANDLE manager, const wchar_t* name, const wchar_t* display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control, const wchar_t* binary_path,
                         const wchar_t*, DWORD*, const wchar_t*, const wchar_t* account, const wchar_t*) {
  return Current()->CreateService(manager, name, display_name, access, service_type, start_type, error_control,
                                  binary_path, account);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* name, DWORD access) {
  return Current()->OpenService(manager, name, access);
}

BOOL DeleteService(SC_HANDLE service) { return Current()->DeleteService(service); }
BOOL CloseServiceHandle(SC_HANDLE handle) { return Current()->CloseServiceHandle(handle); }
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  return Current()->StartServiceCtrlDispatcher(table);
}
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const wchar_t* name, LPHANDLER_FUNCTION handler) {
  return Current()->RegisterServiceCtrlHandler(name, handler);
}
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  return Current()->SetServiceStatus(handle, status);
}

std::string JoinChannelFields(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Tabs inside a field are escaped, so a bare tab can only be a separator.
    if (i) line.push_back('\t');
    line += Escape(fields[i]);
  }
  return line;
}

// Splits first and unescapes each field afterwards. An empty line gives one empty field, so the
// result has at least one element and callers may read the first without a check.
std::vector<std::string> SplitChannelFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      field.push_back(line[i]);
      field.push_back(line[++i]);
    } else if (line[i] == '\t') {
      fields.push_back(Unescape(field));
      field.clear();
    } else {
      field.push_back(line[i]);
    }
  }
  // The last field has no tab after it and is added here, even when it is empty.
  fields.push_back(Unescape(field));
  return fields;
}

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    // The header has no constants for this state and the next two, hence the bare numbers.
    case 5: return "CONTINUE_PENDING";
    case 6: return "PAUSE_PENDING";
    case 7: return "PAUSED";
    default: return "UNKNOWN";
  }
}

}  // namespace scm
