#include "OrvaRpClient.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CCpcDiscoverClient.h"
#include "CRpHttpServer.h"
#include "GwInstallFolder.h"
#include "OrvaRpLog.h"
#include "OrvantaRpService.h"
#include "RpDdlFile.h"
#include "XmlFileHandler.h"
#include "console/console.h"
#include "sync/sync.h"
#include "win32/last_error.h"
#include "win32/text.h"

int g_httpPort;
char g_ddlPdlFileName[260];
int g_runAsService;
int g_uninstallService;
std::atomic<int> g_newPdlReceived{0};

// Constructed in this order before main and destroyed in the reverse order
// at exit: the HTTP server first, then the discovery client.
CCpcDiscoverClient gpCpcDiscoverClient;
CRpHttpServer RpHttpServerObj;

namespace {

const char kServiceName[] = "OrvantaRp";
const int kDefaultHttpPort = 8888;
const char kDefaultDdlPdlFileName[] = "orvanta-40917";

const char kUsage[] =
    "\nUsage: OrvaRpClient -http_port <port> -ddl_pdl_file_name <file name>\n\nOptions:\n"
    "\t-http_port\t\tnumber\tHTTP Port: 8888 or 8080 or other\n"
    "\t-ddl_pdl_file_name\tstring\torvanta-40917 or other (must conform to RP naming rules)\n"
    "\t-RunAsService\t\tstring\tInstall OrvantaRp Service\n"
    "\t-UninstallService\tstring\tUninstall OrvantaRp Service\n\n"
    "Example 1: OrvaRpClient -http_port 8888 -ddl_pdl_file_name orvanta-40917\n"
    "Example 2: OrvaRpClient -RunAsService\n"
    "Example 3: OrvaRpClient -UninstallService\n";

// The decimal value of text as the C library's atoi reads it (leading
// blanks, an optional sign, digits; 0 without digits), held within int.
int DecimalValue(const char* text) {
  errno = 0;
  long value = std::strtol(text, nullptr, 10);
  // Where long is wider than int, 3000000000 survives strtol and is held at INT_MAX here; where
  // both are equally wide, strtol has already limited it.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Removes from the configuration folder what the agent's own writes leave
// there when a run ends half-way (killed, crashed): the temporaries of its
// whole-file writes and the file of a POST still arriving. Nothing else
// removes them, so each such end would add to the folder for good. A
// symbolic link at the provisioning path has those of a POST left beside the
// file it leads to, in that file's folder.
void RemoveLeftTemporaries() {
  wchar_t folder[260];
  if (GwInstallFolder().GetConfigDir(folder, 260) != 0) return;  // the first start step fails on it
  const std::string config = win32::Narrow(folder);
  const std::string pdl_name = std::string(g_ddlPdlFileName) + ".pdl";
  for (const std::string& name : remove_left_temporaries(config, {pdl_name + kReceivingSuffix}))
    log_printf(LOG_INFO, "Removed '%s', left in the configuration folder by an earlier run\n", name.c_str());

  const std::string pdl_path = config + "/" + pdl_name;
  const std::string stored = replace_steps::FinalTarget(pdl_path);
  if (stored.empty() || stored == pdl_path) return;
  const std::size_t slash = stored.rfind('/');
  const std::string stored_folder = stored.substr(0, slash == 0 ? 1 : slash);
  const std::string receiving = stored.substr(slash + 1) + kReceivingSuffix;
  for (const std::string& name : remove_left_temporaries(stored_folder, {receiving}))
    log_printf(LOG_INFO, "Removed '%s', left beside '%s' by an earlier run\n", name.c_str(), stored.c_str());
}

}  // namespace

// Searches lower-cased copies, then carries the offset of the match back to the original; this
// works because lower-casing byte by byte keeps every position. Finding "-http_port" in
// "/-HTTP_Port" gives offset 1, so the result is text + 1. It points into the caller's text and
// must not be freed. An empty pattern matches at the start; null input or a failed copy gives
// null, the same as no match.
char* stristr(const char* text, const char* pattern) {
  if (!text || !pattern) return nullptr;
  if (!*pattern) return const_cast<char*>(text);
  char* text_copy = ::strdup(text);
  if (!text_copy) return nullptr;
  char* pattern_copy = ::strdup(pattern);
  if (!pattern_copy) {
    std::free(text_copy);
    return nullptr;
  }
  for (char* p = text_copy; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  for (char* p = pattern_copy; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  const char* found = std::strstr(text_copy, pattern_copy);
  char* result = found ? const_cast<char*>(text) + (found - text_copy) : nullptr;
  std::free(text_copy);
  std::free(pattern_copy);
  return result;
}

int parse_command_line(int argc, char* argv[]) {
  g_httpPort = -1;
  g_ddlPdlFileName[0] = '\0';
  for (int i = 0; i < argc; ++i) log_printf(LOG_INFO, "argv[%d]: %s\n", i, argv[i]);

  // The defaults go in before the loop, so they stand when an option is absent or comes last
  // without a value.
  g_httpPort = kDefaultHttpPort;
  std::strcpy(g_ddlPdlFileName, kDefaultDdlPdlFileName);

  // An option's value is examined as an argument of its own in the next step.
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    // Matching is by substring and ignores case, so "--HELP" counts as well as "help". A bare
    // start has argc 1 and ends here in the first round with the usage text.
    if (argc == 1 || stristr(arg, "help") || stristr(arg, "?") || stristr(arg, "/?")) {
      log_printf(LOG_INFO, "%s", kUsage);
      return 1;
    }
    const bool last = i == argc - 1;
    if (stristr(arg, "-http_port")) {
      if (last) {
        log_printf(LOG_ERROR, "No HTTP port was provided!\n");
      } else {
        g_httpPort = DecimalValue(argv[i + 1]);
        log_printf(LOG_INFO, "Using 'http_port': %d\n", g_httpPort);
      }
    } else if (stristr(arg, "-ddl_pdl_file_name")) {
      if (last) {
        log_printf(LOG_ERROR, "No 'ddl_pdl_file_name' was provided!\n");
      } else {
        std::strncpy(g_ddlPdlFileName, argv[i + 1], sizeof g_ddlPdlFileName - 1);
        // strncpy adds no terminator when the name fills all 259 characters, so the last one is
        // set by hand.
        g_ddlPdlFileName[sizeof g_ddlPdlFileName - 1] = '\0';
        log_printf(LOG_INFO, "Using 'ddl_pdl_file_name': %s\n", g_ddlPdlFileName);
      }
    } else if (stristr(arg, "-RunAsService")) {
      g_runAsService = 1;
    } else if (stristr(arg, "-UninstallService")) {
      g_uninstallService = 1;
    }
  }
  return 0;
}

int OrvaRpRun() {
  RemoveLeftTemporaries();
  if (create_ddl_file() != 0) {
    log_printf(LOG_ERROR, "%s(): failed to create ddl file!\n", "OrvaRpRun");
    return 2;
  }
  if (gpCpcDiscoverClient.Initialize(g_httpPort, g_ddlPdlFileName) != 0) {
    log_printf(LOG_ERROR, "%s(): 'gpCpcDiscoverClient.Initialize()' failed!\n", "OrvaRpRun");
    // A failed start leaves no discovery work behind to outlive the run.
    stop_discovery();
    return 3;
  }
  if (RpHttpServerObj.Initialize(g_httpPort, g_ddlPdlFileName) != 0) {
    log_printf(LOG_ERROR, "%s(): 'RpHttpServerObj.Initialize()' failed!\n", "OrvaRpRun");
    stop_discovery();
    return 4;
  }
  return 0;
}

void stop_discovery() { gpCpcDiscoverClient.Uninitialize(); }

void stop_agent() {
  stop_discovery();
  RpHttpServerObj.Stop();
}

// Returns as soon as the start sequence is done, without waiting; the caller must keep the process
// alive and call stop_agent afterwards. The parameters are not used.
int OrvantaRpConsoleAppMain(int, char*[], int) {
  int result = OrvaRpRun();
  if (result != 0) return result;
  std::printf("%s(): Line: %d\n\n", "OrvantaRpConsoleAppMain", __LINE__);
  std::fflush(stdout);
  return 0;
}

int OrvantaRpServiceMain() {
  int result = 1;
  bool dispatch = false;
  OrvantaRpService service(kServiceName);
  trace_to_debugger("OrvantaRpServiceMain", __LINE__);

  if (service.IsInstalled()) {
    dispatch = true;
    if (g_uninstallService) {
      dispatch = false;
      if (service.Uninstall()) result = 0;
    }
  } else if (service.Install()) {
    dispatch = true;
  }

  if (dispatch) {
    if (service.StartDispatcher()) {
      result = 0;
    } else if (win32::GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      log_wprintf(LOG_INFO,
                  L"Service installed; to start it, type this command:\n\tnet start %s /-http_port /8888 "
                  L"/-ddl_pdl_file_name /orvanta-40917\n\n",
                  service.m_wcServiceName);
      result = 0;
    }
  }
  return result;
}

void OrvantaRpService::Run(DWORD dwArgc, wchar_t** lpszArgv) {
  trace_to_debugger("OrvantaRpService::Run", __LINE__);
  // The start arguments are handed on but not interpreted.
  std::vector<std::string> arguments;
  for (DWORD i = 0; i < dwArgc && lpszArgv; ++i) arguments.push_back(win32::Narrow(lpszArgv[i]));
  std::vector<char*> argv;
  // The pointers are taken only once all strings are stored: growing the vector moves them, and
  // short strings keep their characters inside the moved object.
  for (std::string& a : arguments) argv.push_back(a.data());
  // The closing null follows the argv convention and is not counted: two arguments give a count of
  // 2 and three slots.
  argv.push_back(nullptr);

  int result = OrvantaRpConsoleAppMain(static_cast<int>(arguments.size()), argv.data(), 1);
  if (result != 0) {
    trace_to_debugger("OrvantaRpService::Run", __LINE__);
    // The manager learns why the service stopped from the service-specific
    // exit code: the failed start step.
    SetExitCodes(scm::ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(result));
    // No stop_agent here, because OrvaRpRun has already stopped discovery when a later step
    // failed.
    return;
  }
  trace_to_debugger("OrvantaRpService::Run", __LINE__);
  // Holds the service in Run while the agent works; returning earlier would go straight to the
  // shutdown.
  events::WaitForSingleObject(m_hStopEvent, INFINITE);
  trace_to_debugger("OrvantaRpService::Run", __LINE__);
  stop_agent();
}

int OrvaRpMain(int argc, char* argv[]) {
  trace_to_debugger("main", __LINE__);
  // A result of 1 means the usage text was logged, which also happens on a start without
  // arguments. If the service is installed, such a start is taken as a service start; otherwise
  // the program goes on in console mode.
  if (parse_command_line(argc, argv) == 1) {
    trace_to_debugger("main", __LINE__);
    OrvantaRpService service(kServiceName);
    if (service.IsInstalled()) {
      trace_to_debugger("main", __LINE__);
      return OrvantaRpServiceMain();
    }
    trace_to_debugger("main", __LINE__);
    log_printf(LOG_ERROR, "%s(): failed to parse CLI arguments! Using default values.\n", "main");
  } else {
    trace_to_debugger("main", __LINE__);
  }

  if (g_runAsService || g_uninstallService) return OrvantaRpServiceMain();

  int result = OrvantaRpConsoleAppMain(argc, argv, 0);
  if (result != 0) return result;

  std::fputs("\n********************************************\n", stdout);
  std::fputs("**** Press any key to exit the program. ****\n", stdout);
  std::fputs("********************************************\n", stdout);
  std::fflush(stdout);
  // Blocks the main thread until a key is pressed, while the agent serves in the background.
  console::_getch();
  stop_agent();
  return 0;
}
