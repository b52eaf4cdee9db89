// The whole provisioning road with real processes: the agent on a sample
// install and the base-unit simulator at other loopback addresses, over UDP
// and HTTP; hostile reports and files on the same road.
#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sample_install.h"

namespace {

using namespace std::chrono_literals;
using orva_test::ChildProcess;

const std::string kBaseUnitExe = std::string(ORVA_BINARY_DIR) + "/tools/base-unit/base-unit";
const std::string kStop = "--stop-service --svc-name Kestralon Edge Gateway";
const std::string kStart = "--start-service --svc-name Kestralon Edge Gateway";

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// One simulated base unit at its own loopback address, driven line by line.
class BaseUnit {
 public:
  BaseUnit(const std::string& address, std::vector<std::string> options,
           const std::vector<std::string>& env) {
    std::vector<std::string> argv = {kBaseUnitExe, "--address", address, "--stdin", "--timeout-ms", "20000"};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>(argv, env);
    EXPECT_TRUE(process_->WaitForStdout("listening ")) << process_->Stderr();
    std::smatch match;
    std::string out = process_->Stdout();
    if (std::regex_search(out, match, std::regex("listening [0-9.]+:([0-9]+)"))) port_ = match[1];
  }
  ~BaseUnit() {
    process_->Write("quit\n");
    process_->Wait(10s);
  }
  const std::string& port() const { return port_; }
  // Hands it command lines without waiting for their answers.
  void Send(const std::string& lines) { process_->Write(lines); }
  std::size_t Answers(const std::string& command) { return Count(process_->Stdout(), "ok " + command); }

  // Runs command; gives its "ok" line, or "" after a failure or time-out.
  std::string Run(const std::string& command) {
    std::size_t before = Count(process_->Stdout(), "\n");
    process_->Write(command + "\n");
    std::string answer;
    orva_test::WaitFor(
        [&] {
          auto lines = Lines(process_->Stdout());
          for (std::size_t i = before; i < lines.size(); ++i) {
            if (lines[i].rfind("ok " + command, 0) == 0 || lines[i].rfind("failed " + command, 0) == 0) {
              answer = lines[i];
              return true;
            }
          }
          return false;
        },
        30s);
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << command << ": " << answer << "\n" << process_->Stderr();
    return answer.rfind("ok ", 0) == 0 ? answer : "";
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string port_;
};

class RoadTest : public ::testing::Test {
 protected:
  void StartAgent(const std::string& base_unit_port, const std::string& device_file_name = "orvanta-40917") {
    for (int attempt = 0; attempt < 3; ++attempt) {
      http_port_ = std::to_string(orva_test::FreeTcpPort());
      std::vector<std::string> env = place_.ChildEnvironment();
      env.push_back("ORVA_BASE_UNIT_ADDRESS=127.0.0.2");
      env.push_back("ORVA_BASE_UNIT_PORT=" + base_unit_port);
      env.push_back("ORVA_DISCOVERY_ADDRESS=127.0.0.1");
      agent_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{ORVA_AGENT_EXE, "-http_port", http_port_, "-ddl_pdl_file_name", device_file_name},
          env);
      // The banner comes once the HTTP server listens; exit code 4 means the
      // port was taken in between.
      if (agent_->WaitForStdout("Press any key to exit the program.")) return;
      if (agent_->Wait(5s) != 4) break;
    }
    FAIL() << "the agent did not start:\n" << agent_->Stdout() << agent_->Stderr();
  }

  std::size_t Runs() { return Lines(orva_test::ReadFile(place_.gateway_runs_file())).size(); }
  std::size_t Reports() { return Count(agent_->Stdout(), "CCpcDiscoverClient::OnFound(): pICpcDiscoverResponse"); }
  std::size_t Errors() { return Count(agent_->Stdout(), "CCpcDiscoverClient::OnError(): Line: 379"); }
  std::size_t LogCount(const std::string& text) { return Count(place_.ReadLog(), text); }
  std::string Config(const std::string& name) { return orva_test::ReadFile(place_.config_dir() + "/" + name); }
  static std::string Golden(const std::string& name) {
    return orva_test::ReadFile(std::string(ORVA_SOURCE_DIR) + "/OrvaRpClient/tests/golden/" + name);
  }

  // Announces and waits until the agent has handled that report.
  void AnnounceAndWaitForReport(BaseUnit& base_unit) {
    std::size_t before = Reports();
    ASSERT_FALSE(base_unit.Run("announce").empty());
    ASSERT_TRUE(orva_test::WaitFor([&] { return Reports() > before; })) << agent_->Stdout();
  }
  // Sends a FOUND (with fields) and waits until the agent has had the error
  // it is reported as.
  void AnnounceAndWaitForError(BaseUnit& base_unit, const std::string& fields) {
    std::size_t before = Errors();
    ASSERT_FALSE(base_unit.Run("announce " + fields).empty());
    ASSERT_TRUE(orva_test::WaitFor([&] { return Errors() > before; })) << fields << "\n" << agent_->Stdout();
  }
  void PostAndWaitForFlag(BaseUnit& base_unit) {
    std::size_t before = LogCount("New PDL file recieved from BU.");
    ASSERT_FALSE(base_unit.Run("post").empty());
    ASSERT_TRUE(orva_test::WaitFor([&] { return LogCount("New PDL file recieved from BU.") > before; }));
  }
  void WaitForRuns(std::size_t count) {
    ASSERT_TRUE(orva_test::WaitFor([&] { return Runs() >= count; }, 60s)) << place_.ReadLog();
    // The start run has ended once its exit code is logged.
    ASSERT_TRUE(orva_test::WaitFor([&] { return LogCount("Process Exit Code") >= count; }, 30s));
  }
  std::vector<std::string> RunLines() { return Lines(orva_test::ReadFile(place_.gateway_runs_file())); }
  void PlaceProvisioningFile() {
    ASSERT_TRUE(orva_test::WriteFile(place_.config_dir() + "/orvanta-40917.pdl",
                                     "<pdl><userAgents><line><aor>301</aor></line></userAgents></pdl>"));
  }

  orva_test::SampleInstall place_;
  std::unique_ptr<ChildProcess> agent_;
  std::string http_port_;
};

TEST_F(RoadTest, BaseUnitProvisionsTheGatewayAndIsFollowedWhereverItMoves) {
  BaseUnit base_unit("127.0.0.2", {"--aor", "101", "--aor", "102", "--ddl-out", place_.root() + "/fetched.ddl"},
                     place_.ChildEnvironment());
  StartAgent(base_unit.port());
  ASSERT_FALSE(HasFatalFailure());

  // The component searches; the base unit fetches, posts and announces.
  std::string search = base_unit.Run("wait-search");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(search, match, std::regex("from ([0-9.]+:[0-9]+) url http:" + http_port_ +
                                                          "/orvanta-40917.ddl")))
      << search;
  const std::string component = match[1];
  ASSERT_FALSE(base_unit.Run("fetch").empty());
  EXPECT_EQ(orva_test::ReadFile(place_.root() + "/fetched.ddl"),
            orva_test::ReadFile(place_.config_dir() + "/orvanta-40917.ddl"));
  PostAndWaitForFlag(base_unit);
  AnnounceAndWaitForReport(base_unit);
  WaitForRuns(2);
  EXPECT_EQ(RunLines(), (std::vector<std::string>{kStop, kStart}));
  EXPECT_EQ(Config("sip-client-registration.xml"), Golden("road-sip-client-registration.xml"));
  EXPECT_EQ(Config("routing-rules.xml"), Golden("road-routing-rules.xml"));

  // The same address again, with no new provisioning file: nothing.
  AnnounceAndWaitForReport(base_unit);
  EXPECT_EQ(Runs(), 2u);
  EXPECT_EQ(LogCount("BU Discovery/Change Event"), 1u);

  // A new provisioning file, then the same address: again.
  PostAndWaitForFlag(base_unit);
  AnnounceAndWaitForReport(base_unit);
  WaitForRuns(4);

  // The base unit moves and announces without posting again: the file it
  // posted before is used, aimed at its new address.
  BaseUnit moved("127.0.0.3", {"--component", component}, place_.ChildEnvironment());
  AnnounceAndWaitForReport(moved);
  WaitForRuns(6);
  std::string registration = Config("sip-client-registration.xml");
  EXPECT_NE(registration.find("<address_of_record_uri>sip:102@127.0.0.3</address_of_record_uri>"), std::string::npos)
      << registration;
  EXPECT_NE(registration.find("<uri>sip:102@127.0.0.1:5060</uri>"), std::string::npos) << registration;
  EXPECT_NE(Config("routing-rules.xml").find("expr=\"sip:0@127.0.0.3:5060\""), std::string::npos);

  // It moves back, posting a file of its own lines first: again.
  BaseUnit back("127.0.0.2",
                {"--aor", "201", "--component", component, "--agent", "127.0.0.1:" + http_port_, "--post-target",
                 "/orvanta-40917.pdl"},
                place_.ChildEnvironment());
  PostAndWaitForFlag(back);
  AnnounceAndWaitForReport(back);
  WaitForRuns(8);
  EXPECT_NE(
      Config("sip-client-registration.xml").find("<address_of_record_uri>sip:201@127.0.0.2</address_of_record_uri>"),
      std::string::npos);
  EXPECT_EQ(RunLines(), (std::vector<std::string>{kStop, kStart, kStop, kStart, kStop, kStart, kStop, kStart}));

  // The key ends the agent.
  agent_->Write("x");
  EXPECT_EQ(agent_->Wait(20s), 0) << agent_->Stdout();
}

// A FOUND that names another base unit than its sender, or another
// interface than the one it arrived on, is an error: no restart, the
// registration keeps its addresses.
TEST_F(RoadTest, ReportsNamingOtherAddressesChangeNothing) {
  BaseUnit base_unit("127.0.0.2", {"--aor", "101"}, place_.ChildEnvironment());
  StartAgent(base_unit.port());
  ASSERT_FALSE(HasFatalFailure());
  std::string search = base_unit.Run("wait-search");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(search, match, std::regex("from ([0-9.]+:[0-9]+) ")));
  PostAndWaitForFlag(base_unit);
  AnnounceAndWaitForReport(base_unit);
  WaitForRuns(2);
  const std::string registration = Config("sip-client-registration.xml");
  const std::string routing = Config("routing-rules.xml");

  BaseUnit stranger("127.0.0.4", {"--component", match[1]}, place_.ChildEnvironment());
  AnnounceAndWaitForError(stranger, "base-unit-ip=127.0.0.5");
  AnnounceAndWaitForError(stranger, "base-unit-ip=127.0.0.2 interface-ip=127.0.0.9");
  AnnounceAndWaitForError(base_unit, "interface-ip=127.0.0.9");
  // Even right after a new provisioning file.
  PostAndWaitForFlag(base_unit);
  AnnounceAndWaitForError(stranger, "base-unit-ip=127.0.0.2");

  EXPECT_EQ(Reports(), 1u);
  EXPECT_EQ(LogCount("BU Discovery/Change Event"), 1u);
  EXPECT_EQ(Runs(), 2u);
  EXPECT_EQ(Config("sip-client-registration.xml"), registration);
  EXPECT_EQ(Config("routing-rules.xml"), routing);
  agent_->Write("x");
  EXPECT_EQ(agent_->Wait(20s), 0) << agent_->Stdout();
}

TEST_F(RoadTest, ProvisioningFileAlreadyInTheConfigurationFolderIsUsed) {
  PlaceProvisioningFile();
  ASSERT_FALSE(HasFatalFailure());
  BaseUnit base_unit("127.0.0.2", {}, place_.ChildEnvironment());
  StartAgent(base_unit.port());
  ASSERT_FALSE(HasFatalFailure());
  AnnounceAndWaitForReport(base_unit);
  WaitForRuns(2);
  EXPECT_NE(
      Config("sip-client-registration.xml").find("<address_of_record_uri>sip:301@127.0.0.2</address_of_record_uri>"),
      std::string::npos)
      << place_.ReadLog();
  agent_->Write("x");
  EXPECT_EQ(agent_->Wait(20s), 0);
}

// A file whose one entity would expand it thousands of times is stored as
// posted but never parses: no flag, and the registration step fails as for
// any file that does not parse.
TEST_F(RoadTest, EntityExpansionFileNeverExpands) {
  const std::string bomb = place_.root() + "/bomb.pdl";
  ASSERT_TRUE(orva_test::WriteFile(bomb, orva_test::EntityExpansionPdl()));
  BaseUnit base_unit("127.0.0.2", {"--pdl", bomb}, place_.ChildEnvironment());
  StartAgent(base_unit.port());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(base_unit.Run("post").empty());
  ASSERT_TRUE(place_.WaitForLog("libxml2_format_file(): failed to parse the file")) << place_.ReadLog();
  EXPECT_EQ(LogCount("New PDL file recieved from BU."), 0u);
  EXPECT_EQ(Config("orvanta-40917.pdl"), orva_test::ReadFile(bomb));

  // The first report runs the re-provisioning, which stops at the file.
  AnnounceAndWaitForReport(base_unit);
  ASSERT_TRUE(place_.WaitForLog("BU Discovery/Change Event"));
  EXPECT_TRUE(place_.WaitForLog("XmlFileHandler::ReadFile(): Unable to load XML document into the parser"))
      << place_.ReadLog();
  EXPECT_EQ(Runs(), 0u);
  EXPECT_EQ(Config("sip-client-registration.xml"), "");
  agent_->Write("x");
  EXPECT_EQ(agent_->Wait(20s), 0) << agent_->Stderr();
}

// Provisioning file paths that fit 260 characters, up to 259, are
// re-indented and raise the flag.
TEST_F(RoadTest, LongestProvisioningFilePathsAreTakenIn) {
  BaseUnit base_unit("127.0.0.2", {"--aor", "101"}, place_.ChildEnvironment());
  for (std::size_t length : {std::size_t{255}, std::size_t{259}}) {
    std::size_t folder = place_.config_dir().size() + 1;
    ASSERT_LT(folder + 4, length);
    std::string name(length - folder - 4, 'n');  // "<folder>/<name>.pdl"
    StartAgent(base_unit.port(), name);
    ASSERT_FALSE(HasFatalFailure());
    BaseUnit poster("127.0.0.2", {"--aor", "101", "--agent", "127.0.0.1:" + http_port_, "--post-target", "/x.pdl"},
                    place_.ChildEnvironment());
    std::string path = place_.config_dir() + "/" + name + ".pdl";
    ASSERT_EQ(path.size(), length);
    PostAndWaitForFlag(poster);
    EXPECT_NE(orva_test::ReadFile(path).find("<aor>101</aor>"), std::string::npos) << length;
    agent_->Write("x");
    EXPECT_EQ(agent_->Wait(20s), 0);
  }
}

// Two base units announce in turn as fast as they can while each
// re-provisioning takes its time: the component keeps a bounded number of
// reports and drops the rest, so the gateway restarts a bounded number of
// times.
TEST_F(RoadTest, FloodOfReportsRestartsTheGatewayBoundedTimes) {
  PlaceProvisioningFile();
  ASSERT_TRUE(orva_test::WriteFile(place_.install_dir() + "/gateway-sleep-seconds", "0.05"));
  BaseUnit first("127.0.0.2", {}, place_.ChildEnvironment());
  StartAgent(first.port());
  ASSERT_FALSE(HasFatalFailure());
  std::string search = first.Run("wait-search");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(search, match, std::regex("from ([0-9.]+:[0-9]+) ")));
  BaseUnit second("127.0.0.3", {"--component", match[1]}, place_.ChildEnvironment());

  constexpr std::size_t kEach = 100;
  std::string announces;
  for (std::size_t i = 0; i < kEach; ++i) announces += "announce\n";
  first.Send(announces);
  second.Send(announces);
  ASSERT_TRUE(
      orva_test::WaitFor([&] { return first.Answers("announce") == kEach && second.Answers("announce") == kEach; }));

  // Events are delivered in order: once an error sent after the flood has
  // come through, every report kept before it has been handled.
  bool drained = false;
  for (int attempt = 0; attempt < 30 && !drained; ++attempt) {
    std::size_t before = Errors();
    first.Run("error");
    drained = orva_test::WaitFor([&] { return Errors() > before; }, 5s);
  }
  ASSERT_TRUE(drained) << agent_->Stdout();
  EXPECT_LT(Reports(), 2 * kEach / 4) << "every report was kept";
  EXPECT_LT(LogCount("BU Discovery/Change Event"), 2 * kEach / 4);
  // Which reports are kept depends on how fast the first re-provisioning
  // runs; at least the first report always is.
  EXPECT_GE(LogCount("BU Discovery/Change Event"), 1u);
  EXPECT_NE(agent_->Stderr().find("dropping what comes"), std::string::npos) << agent_->Stderr();
  agent_->Write("x");
  EXPECT_EQ(agent_->Wait(30s), 0);
}

}  // namespace
