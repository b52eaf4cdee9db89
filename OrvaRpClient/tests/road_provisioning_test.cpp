// The whole provisioning road with real processes: the agent on a sample
// install and the base-unit simulator at other loopback addresses, over UDP
// and HTTP.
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
  void StartAgent(const std::string& base_unit_port) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      http_port_ = std::to_string(orva_test::FreeTcpPort());
      std::vector<std::string> env = place_.ChildEnvironment();
      env.push_back("ORVA_BASE_UNIT_ADDRESS=127.0.0.2");
      env.push_back("ORVA_BASE_UNIT_PORT=" + base_unit_port);
      env.push_back("ORVA_DISCOVERY_ADDRESS=127.0.0.1");
      agent_ = std::make_unique<ChildProcess>(std::vector<std::string>{ORVA_AGENT_EXE, "-http_port", http_port_},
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

  orva_test::SampleInstall place_;
  std::unique_ptr<ChildProcess> agent_;
  std::string http_port_;
};

TEST_F(RoadTest, BaseUnitProvisionsTheGatewayAndOnlyItsOwnPostsCount) {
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

  // A base unit at a new address posts its own file and announces: again,
  // aimed at it.
  BaseUnit moved("127.0.0.3",
                 {"--aor", "201", "--component", component, "--agent", "127.0.0.1:" + http_port_, "--post-target",
                  "/orvanta-40917.pdl"},
                 place_.ChildEnvironment());
  PostAndWaitForFlag(moved);
  AnnounceAndWaitForReport(moved);
  WaitForRuns(6);
  std::string registration = Config("sip-client-registration.xml");
  EXPECT_NE(registration.find("<address_of_record_uri>sip:201@127.0.0.3</address_of_record_uri>"), std::string::npos)
      << registration;
  EXPECT_NE(Config("routing-rules.xml").find("expr=\"sip:0@127.0.0.3:5060\""), std::string::npos);

  // A provisioning file posted by another peer: logged, not acted on.
  BaseUnit stranger("127.0.0.4",
                    {"--aor", "999", "--agent", "127.0.0.1:" + http_port_, "--post-target", "/orvanta-40917.pdl"},
                    place_.ChildEnvironment());
  PostAndWaitForFlag(stranger);
  AnnounceAndWaitForReport(moved);
  EXPECT_TRUE(place_.WaitForLog("not by the BU at 127.0.0.3! It is not used."));
  EXPECT_EQ(Config("sip-client-registration.xml"), registration);
  EXPECT_EQ(Runs(), 6u);
  EXPECT_EQ(RunLines(), (std::vector<std::string>{kStop, kStart, kStop, kStart, kStop, kStart}));

  // The key ends the agent.
  agent_->Write("x");
  EXPECT_EQ(agent_->Wait(20s), 0) << agent_->Stdout();
}

}  // namespace
