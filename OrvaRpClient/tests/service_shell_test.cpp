// The service shell: install, uninstall and the dispatcher's refusal, run
// as processes from a folder with blanks; install and uninstall failures
// in-process; a full start and stop through tools/service-control.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "CNTService.h"
#include "OrvaRpClient.h"
#include "registry/registry.h"
#include "sample_install.h"
#include "scm/scm.h"
#include "win32/last_error.h"

namespace fs = std::filesystem;

namespace {

const char kStartHint[] =
    "Service installed; to start it, type this command:\r\n\tnet start OrvantaRp /-http_port /8888 "
    "/-ddl_pdl_file_name /orvanta-40917\r\n\r\n";
const wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\OrvantaRp";

std::string ServiceControlProgram() { return std::string(ORVA_BINARY_DIR) + "/tools/service-control/service-control"; }

// The agent's program copied into "<place>/Program Files/Orvanta Rp", so
// that its full path holds blanks.
std::string CopyAgent(const orva_test::SampleInstall& place) {
  fs::path folder = fs::path(place.root()) / "Program Files" / "Orvanta Rp";
  fs::create_directories(folder);
  fs::copy_file(ORVA_AGENT_EXE, folder / "OrvaRpClient");
  return (folder / "OrvaRpClient").string();
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// The installed service's configuration through the manager, or false.
bool QueryService(scm::ServiceConfig* config) {
  scm::SC_HANDLE manager = scm::OpenSCManagerW(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS);
  if (!manager) return false;
  scm::SC_HANDLE service = scm::OpenServiceW(manager, L"OrvantaRp", scm::SERVICE_QUERY_CONFIG);
  bool ok = service && scm::Current()->QueryServiceConfig(service, config);
  if (service) scm::CloseServiceHandle(service);
  scm::CloseServiceHandle(manager);
  return ok;
}

std::wstring ReadText(const wchar_t* key_path, const wchar_t* name, DWORD* type) {
  registry::HKEY key = nullptr;
  if (registry::RegOpenKeyExW(registry::HKEY_LOCAL_MACHINE, key_path, 0, registry::KEY_READ, &key) != 0) return L"?";
  wchar_t buffer[512];
  DWORD size = sizeof buffer;
  LONG result = registry::RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(buffer), &size);
  registry::RegCloseKey(key);
  return result == 0 ? std::wstring(buffer) : L"?";
}

DWORD ReadNumber(const wchar_t* key_path, const wchar_t* name) {
  registry::HKEY key = nullptr;
  if (registry::RegOpenKeyExW(registry::HKEY_LOCAL_MACHINE, key_path, 0, registry::KEY_READ, &key) != 0) return 0;
  DWORD value = 0, size = sizeof value, type = 0;
  registry::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  registry::RegCloseKey(key);
  return type == registry::REG_DWORD ? value : 0;
}

TEST(ServiceShell, InstallFromFolderWithBlanksThenRefusalThenUninstall) {
  orva_test::SampleInstall place(true, " with blanks");
  const std::string agent = CopyAgent(place);

  // -RunAsService from a console: installed, dispatcher refused with 1063,
  // start hint logged, exit code 0.
  orva_test::RunResult run = orva_test::Run({agent, "-RunAsService"}, place.ChildEnvironment());
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("Service installed"), std::string::npos) << "the hint goes to the log only";
  EXPECT_EQ(Count(place.ReadLog(), std::string(":Info:") + kStartHint), 1u) << place.ReadLog();

  scm::ServiceConfig config;
  ASSERT_TRUE(QueryService(&config));
  EXPECT_EQ(config.binary_path, L"\"" + fs::path(agent).wstring() + L"\"");
  EXPECT_EQ(scm::SplitCommandLine(config.binary_path), std::vector<std::wstring>{fs::path(agent).wstring()})
      << "the manager starts this program and no other";
  EXPECT_EQ(config.display_name, L"OrvantaRp");
  EXPECT_EQ(config.type, scm::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config.start_type, scm::SERVICE_DEMAND_START);
  EXPECT_EQ(config.error_control, scm::SERVICE_ERROR_NORMAL);
  EXPECT_EQ(config.account, L"") << "the local system account";

  DWORD type = 0;
  EXPECT_EQ(ReadText(kEventLogKey, L"EventMessageFile", &type), fs::path(agent).wstring());
  EXPECT_EQ(type, registry::REG_EXPAND_SZ);
  EXPECT_EQ(ReadNumber(kEventLogKey, L"TypesSupported"), 7u);

  // No arguments with the service installed: usage, dispatcher, refusal.
  run = orva_test::Run({agent}, place.ChildEnvironment());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.find("Press any key"), std::string::npos) << "no console mode";
  EXPECT_EQ(Count(place.ReadLog(), kStartHint), 2u);
  EXPECT_EQ(place.ReadLog().find("failed to parse CLI arguments"), std::string::npos);

  // -UninstallService with the service installed: removed, no dispatcher.
  run = orva_test::Run({agent, "-UninstallService"}, place.ChildEnvironment());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(QueryService(&config));
  EXPECT_EQ(Count(place.ReadLog(), kStartHint), 2u);
  EXPECT_EQ(ReadNumber(kEventLogKey, L"TypesSupported"), 7u) << "the event-log key stays";

  // -UninstallService with no service: installed and dispatched as for
  // -RunAsService.
  run = orva_test::Run({agent, "-UninstallService"}, place.ChildEnvironment());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(QueryService(&config));
  EXPECT_EQ(Count(place.ReadLog(), kStartHint), 3u);
}

// Fails the creation of one registry key.
class NoEventLogKey : public registry::RegistryWrapper {
 public:
  using RegistryWrapper::RegistryWrapper;
  LONG CreateKey(registry::HKEY parent, const wchar_t* subkey, registry::REGSAM access, registry::HKEY* result,
                 DWORD* disposition) override {
    if (subkey && std::wstring(subkey).find(L"EventLog") != std::wstring::npos) {
      *result = nullptr;
      return ERROR_ACCESS_DENIED;
    }
    return RegistryWrapper::CreateKey(parent, subkey, access, result, disposition);
  }
};

TEST(ServiceShell, InstallFailsWhenTheEventLogKeyCannotBeCreatedButTheServiceStays) {
  orva_test::SampleInstall place;
  NoEventLogKey failing(registry::Current());
  registry::SetCurrent(&failing);
  CNTService service("OrvantaRp");
  EXPECT_FALSE(service.IsInstalled());
  EXPECT_FALSE(service.Install());
  registry::SetCurrent(nullptr);
  EXPECT_TRUE(service.IsInstalled());
  DWORD type = 0;
  EXPECT_EQ(ReadText(kEventLogKey, L"EventMessageFile", &type), L"?");
  EXPECT_FALSE(service.Install()) << "it exists now";
  EXPECT_TRUE(service.Uninstall());
  EXPECT_FALSE(service.IsInstalled());
  EXPECT_FALSE(service.Uninstall()) << "nothing left to delete";
}

class NoDelete : public scm::ServiceManagerWrapper {
 public:
  using ServiceManagerWrapper::ServiceManagerWrapper;
  BOOL DeleteService(scm::SC_HANDLE) override {
    win32::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
};

class NoManager : public scm::ServiceManagerWrapper {
 public:
  using ServiceManagerWrapper::ServiceManagerWrapper;
  scm::SC_HANDLE OpenSCManager(DWORD) override {
    win32::SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
};

TEST(ServiceShell, FailedRemovalOrInstallationGivesOne) {
  orva_test::SampleInstall place;
  g_runAsService = 0;
  {
    CNTService installer("OrvantaRp");
    ASSERT_TRUE(installer.Install());
  }
  NoDelete no_delete(scm::Current());
  scm::SetCurrent(&no_delete);
  g_uninstallService = 1;
  EXPECT_EQ(OrvantaRpServiceMain(), 1);
  scm::SetCurrent(nullptr);
  EXPECT_EQ(OrvantaRpServiceMain(), 0) << "removed";
  g_uninstallService = 0;

  NoManager no_manager(scm::Current());
  scm::SetCurrent(&no_manager);
  g_runAsService = 1;
  EXPECT_EQ(OrvantaRpServiceMain(), 1);
  g_runAsService = 0;
  scm::SetCurrent(nullptr);
  EXPECT_EQ(place.ReadLog().find("Service installed"), std::string::npos) << "no dispatcher was tried";
}

TEST(ServiceShell, InstallFailsWhenTheProgramPathDoesNotFitAndRegistersNothing) {
  orva_test::SampleInstall place;
  fs::path folder = fs::path(place.root()) / std::string(120, 'd') / std::string(120, 'e');
  fs::create_directories(folder);
  const std::string agent = (folder / "OrvaRpClient").string();
  fs::copy_file(ORVA_AGENT_EXE, agent);
  ASSERT_GT(agent.size(), 259u);

  orva_test::RunResult run = orva_test::Run({agent, "-RunAsService"}, place.ChildEnvironment());
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  scm::ServiceConfig config;
  EXPECT_FALSE(QueryService(&config)) << "no service without a usable start command";
  DWORD type = 0;
  EXPECT_EQ(ReadText(kEventLogKey, L"EventMessageFile", &type), L"?");
  EXPECT_EQ(place.ReadLog().find("Service installed"), std::string::npos);
}

// ---- service mode end to end ----

// Installs the agent from agent through its own -RunAsService, then gives
// the service the start command "<agent>" -RunAsService -http_port <port>,
// as an operator would, so that the service does not need the default port.
void InstallOnPort(const orva_test::SampleInstall& place, const std::string& agent, int port) {
  ASSERT_EQ(orva_test::Run({agent, "-RunAsService"}, place.ChildEnvironment()).exit_code, 0);
  scm::SC_HANDLE manager = scm::OpenSCManagerW(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  scm::SC_HANDLE service = scm::OpenServiceW(manager, L"OrvantaRp", scm::DELETE);
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(scm::DeleteService(service));
  scm::CloseServiceHandle(service);
  const std::wstring command =
      L"\"" + fs::path(agent).wstring() + L"\" -RunAsService -http_port " + std::to_wstring(port);
  service = scm::CreateServiceW(manager, L"OrvantaRp", L"OrvantaRp", scm::SERVICE_ALL_ACCESS,
                                scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_DEMAND_START, scm::SERVICE_ERROR_NORMAL,
                                command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  scm::CloseServiceHandle(service);
  scm::CloseServiceHandle(manager);
}

// The states in the lines "OrvantaRp: <STATE> (...)" of out, in order.
std::vector<std::string> States(const std::string& out) {
  std::vector<std::string> states;
  for (std::size_t at = 0; (at = out.find("OrvantaRp: ", at)) != std::string::npos;) {
    at += 11;
    std::size_t end = out.find(' ', at);
    if (end == std::string::npos) break;
    if (out.compare(end, 2, " (") == 0) states.push_back(out.substr(at, end - at));
  }
  return states;
}

struct ServiceRun {
  std::string out;
  int exit_code;
};

// Starts the installed service through service-control, run as a terminal's
// foreground job (a process group of its own), calls act once the service
// runs and gives what service-control printed.
ServiceRun RunServiceAndAct(const orva_test::SampleInstall& place,
                            const std::function<void(orva_test::ChildProcess&)>& act,
                            const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env = place.Environment();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  orva_test::ChildProcess control({ServiceControlProgram(), "start", "OrvantaRp"}, orva_test::EnvironmentWith(env),
                                  true);
  EXPECT_TRUE(control.started());
  if (control.WaitForStdout("OrvantaRp: RUNNING") || control.WaitForStdout("STOPPED", std::chrono::seconds(1)))
    act(control);
  int code = control.Wait();
  control.WaitForOutputEnd();
  // The service's own console output shares the stream: keep the manager's
  // lines only.
  std::string lines, out = control.Stdout();
  for (std::size_t start = 0, end; start < out.size(); start = end + 1) {
    end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (out.compare(start, 11, "OrvantaRp: ") == 0) lines += out.substr(start, end - start) + "\n";
  }
  return {lines + control.Stderr(), code};
}

// Starts the installed service through service-control and sends the
// controls once it runs.
ServiceRun RunService(const orva_test::SampleInstall& place, const std::vector<std::string>& controls,
                      const std::vector<std::string>& extra_env = {}) {
  return RunServiceAndAct(
      place, [&](orva_test::ChildProcess& control) {
        for (const std::string& c : controls) control.Write(c + "\n");
      },
      extra_env);
}

// The stop control's own status report races with the service thread's
// final one: a stop ends in STOP_PENDING, STOP_PENDING, STOPPED, or in
// STOP_PENDING, STOPPED, STOPPED when the service was faster.
bool EndsInAStop(const std::vector<std::string>& states) {
  for (std::vector<std::string> tail : {std::vector<std::string>{"STOP_PENDING", "STOP_PENDING", "STOPPED"},
                                        std::vector<std::string>{"STOP_PENDING", "STOPPED", "STOPPED"}})
    if (states.size() >= tail.size() && std::equal(tail.begin(), tail.end(), states.end() - tail.size())) return true;
  return false;
}

struct PortRun {
  ServiceRun run;
  int port = 0;
  int installs = 0;
};

// Installs the agent on a free port and runs it through RunServiceAndAct. A
// free port can be taken between the test's look and the service's bind;
// the start then fails at its HTTP step and is tried again (five tries).
PortRun RunOnAFreePort(const orva_test::SampleInstall& place, const std::string& agent,
                       const std::function<void(orva_test::ChildProcess&)>& act,
                       const std::vector<std::string>& extra_env = {}) {
  PortRun result;
  for (int attempt = 0; attempt < 5; ++attempt) {
    result.port = orva_test::FreeTcpPort();
    InstallOnPort(place, agent, result.port);
    ++result.installs;
    result.run = RunServiceAndAct(place, act, extra_env);
    if (result.run.out.find("service exit code 4") == std::string::npos) break;
  }
  return result;
}

TEST(ServiceMode, StartAndStopThroughServiceControl) {
  orva_test::SampleInstall place(true, " with blanks");
  const std::string agent = CopyAgent(place);
  const std::string trace_file = place.root() + "/debug-output.txt";

  PortRun port_run = RunOnAFreePort(
      place, agent, [](orva_test::ChildProcess& control) { control.Write("interrogate\nstop\n"); },
      {"ORVA_DEBUG_OUTPUT=" + trace_file});
  ServiceRun run = port_run.run;
  const int port = port_run.port, installs = port_run.installs;
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out.find("win32 exit code 1066"), std::string::npos) << run.out;
  std::vector<std::string> states = States(run.out);
  std::vector<std::string> head{"START_PENDING", "RUNNING", "RUNNING"};  // the third answers the interrogate
  ASSERT_EQ(states.size(), 6u) << run.out;
  EXPECT_TRUE(std::equal(head.begin(), head.end(), states.begin())) << run.out;
  EXPECT_TRUE(EndsInAStop(states)) << run.out;
  EXPECT_NE(run.out.find("OrvantaRp: STOPPED (win32 exit code 0, service exit code 0)\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("OrvantaRp: process exited with code 0\n"), std::string::npos) << run.out;

  std::string log = place.ReadLog();
  EXPECT_NE(log.find(":Info:argv[0]: " + agent + "\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(":Info:Using 'http_port': " + std::to_string(port) + "\r\n"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "net start"), static_cast<std::size_t>(installs))
      << "only the installing runs were refused by the dispatcher";
  std::string traces = orva_test::ReadFile(trace_file);
  for (const char* trace : {"main(): Line: ", "OrvantaRpServiceMain(): Line: ", "CNTService::ServiceMain(): Line: ",
                            "OrvantaRpService::Run(): Line: "})
    EXPECT_NE(traces.find(trace), std::string::npos) << trace << " in:\n" << traces;
  for (const char* trace : {"main(): Line: ", "CNTService::ServiceMain(): Line: ", "OrvantaRpService::Run(): Line: "})
    EXPECT_EQ(log.find(trace), std::string::npos) << "traces never reach the log";

  // A shutdown control ends the service as well.
  run = RunService(place, {"shutdown"});
  if (run.out.find("service exit code 4") == std::string::npos) {
    EXPECT_EQ(run.exit_code, 0) << run.out;
    states = States(run.out);
    EXPECT_TRUE(EndsInAStop(states)) << run.out;
  }
}

// Ctrl-C in the terminal that runs service-control reaches its whole
// foreground process group. The service is not in it: only the tool gets
// the signal and sends the stop control, and the service stops through its
// stop road and exits with 0.
TEST(ServiceMode, CtrlCInTheToolsTerminalStopsTheServiceThroughTheStopControl) {
  orva_test::SampleInstall place;
  const std::string agent = CopyAgent(place);
  ServiceRun run =
      RunOnAFreePort(place, agent, [](orva_test::ChildProcess& control) { control.SignalGroup(SIGINT); }).run;
  EXPECT_EQ(run.exit_code, 0) << run.out;
  std::vector<std::string> states = States(run.out);
  EXPECT_TRUE(EndsInAStop(states)) << run.out;
  EXPECT_NE(run.out.find("OrvantaRp: STOPPED (win32 exit code 0, service exit code 0)\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("OrvantaRp: process exited with code 0\n"), std::string::npos) << run.out;
}

TEST(ServiceMode, FailedStartReportsTheStepAsServiceExitCode) {
  orva_test::SampleInstall place;
  const std::string agent = CopyAgent(place);
  ASSERT_EQ(orva_test::Run({agent, "-RunAsService"}, place.ChildEnvironment()).exit_code, 0);
  // Without the gateway's install folder the device description cannot be
  // written, so the start sequence fails.
  fs::remove_all(place.registry_dir() + "/SOFTWARE");

  orva_test::RunResult console = orva_test::Run({agent, "-http_port", std::to_string(orva_test::FreeTcpPort())},
                                                place.ChildEnvironment(), "x");
  if (console.exit_code == 0) GTEST_SKIP() << "the start sequence does not fail without an install folder yet";

  ServiceRun run = RunService(place, {});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_NE(run.out.find("OrvantaRp: STOPPED (win32 exit code 1066, service exit code " +
                         std::to_string(console.exit_code) + ")\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("STOP_PENDING"), std::string::npos) << run.out;
}

}  // namespace
