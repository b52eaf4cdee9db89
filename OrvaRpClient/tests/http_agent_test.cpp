// The real agent program on a sample install: its HTTP service as the base
// unit uses it, a port already taken, what is no file at a served path, and
// settings that cannot be taken.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../platform/httpapi/tests/http_test_client.h"
#include "sample_install.h"

namespace {

using namespace std::chrono_literals;
using orva_test::ChildProcess;

TEST(HttpAgent, PortInUseMakesTheAgentGive4) {
  orva_test::SampleInstall place;
  httptest::asio::io_context io;
  httptest::asio::ip::tcp::acceptor holder(io, {httptest::asio::ip::make_address("127.0.0.1"), 0});
  std::string port = std::to_string(holder.local_endpoint().port());
  orva_test::RunResult run = orva_test::Run({ORVA_AGENT_EXE, "-http_port", port}, place.ChildEnvironment(), "", 30s);
  EXPECT_EQ(run.exit_code, 4) << run.out << run.err;
  EXPECT_NE(place.ReadLog().find("HttpAddUrl failed with return code"), std::string::npos) << place.ReadLog();
  EXPECT_NE(run.out.find("listening for requests on the following url: http://+:" + port + "/\n"), std::string::npos);
}

// The console agent on a free port, its receive loop started; a null
// process when five ports in a row were taken in between.
struct RunningAgent {
  std::unique_ptr<ChildProcess> process;
  int port = 0;
};
RunningAgent StartAgent(const orva_test::SampleInstall& place, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env = place.Environment();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string port = std::to_string(orva_test::FreeTcpPort());
    auto agent = std::make_unique<ChildProcess>(std::vector<std::string>{ORVA_AGENT_EXE, "-http_port", port},
                                                orva_test::EnvironmentWith(env));
    if (!agent->started()) return {};
    bool running = orva_test::WaitFor([&] {
      return agent->Stdout().find("CRpHttpServer::DoReceiveRequests(): start") != std::string::npos ||
             agent->Stdout().find("Press any key") != std::string::npos || agent->Wait(0ms) >= 0;
    });
    if (!running) return {};
    if (agent->Wait(0ms) == 4) continue;  // the port was taken in between
    if (!agent->WaitForStdout("CRpHttpServer::DoReceiveRequests(): start")) return {};
    return {std::move(agent), std::stoi(port)};
  }
  return {};
}

TEST(HttpAgent, ServesTheDeviceDescriptionAndTakesTheProvisioningFile) {
  orva_test::SampleInstall place;
  RunningAgent running = StartAgent(place);
  ASSERT_TRUE(running.process) << "no agent started";
  ChildProcess& agent = *running.process;
  httptest::Client client(running.port);
  auto ddl = client.Request(httptest::Get("/orvanta-40917.ddl"));
  ASSERT_TRUE(ddl);
  EXPECT_EQ(ddl->status, 200);
  EXPECT_EQ(ddl->body, orva_test::ReadFile(place.config_dir() + "/orvanta-40917.ddl"));
  EXPECT_NE(ddl->body.find("mac5060"), std::string::npos);

  const std::string pdl = "<pdl><userAgents><line><aor>201</aor></line></userAgents></pdl>";
  auto posted = client.Request(httptest::Post("/orvanta-40917.pdl", pdl));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, pdl);
  EXPECT_TRUE(place.WaitForLog("New PDL file recieved from BU."));
  auto fetched = client.Request(httptest::Get("/orvanta-40917.pdl"));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->body, orva_test::ReadFile(place.config_dir() + "/orvanta-40917.pdl"));

  agent.Write("q");  // any key ends the console agent
  EXPECT_EQ(agent.Wait(20s), 0);
  agent.WaitForOutputEnd();
  const std::string out = agent.Stdout();
  std::size_t loop_end = out.find("CRpHttpServer::DoReceiveRequests(): end\n");
  std::size_t joined = out.find("CRpHttpServer::~CRpHttpServer(): Terminate HTTP Server Thread rc: OK\n");
  std::size_t statics_go = out.find("CRpHttpServer::~CRpHttpServer(): Line:");
  ASSERT_NE(loop_end, std::string::npos) << out;
  ASSERT_NE(joined, std::string::npos) << out;
  ASSERT_NE(statics_go, std::string::npos) << out;
  // The receive thread has ended and was waited for before main returned,
  // while the objects it uses still existed.
  EXPECT_LT(loop_end, statics_go) << out;
  EXPECT_LT(joined, statics_go) << out;
}

// A FIFO in place of the log holds up no request: each line the agent cannot
// log shows on the console, and the answer comes.
TEST(HttpAgent, FifoInPlaceOfTheLogHoldsUpNoRequest) {
  orva_test::SampleInstall place;
  RunningAgent running = StartAgent(place);
  ASSERT_TRUE(running.process) << "no agent started";
  ChildProcess& agent = *running.process;
  ASSERT_EQ(::unlink(place.log_file().c_str()), 0);
  ASSERT_EQ(::mkfifo(place.log_file().c_str(), 0644), 0);

  httptest::Client client(running.port);
  auto ddl = client.Request(httptest::Get("/orvanta-40917.ddl"));
  ASSERT_TRUE(ddl) << "no answer while the log is a FIFO";
  EXPECT_EQ(ddl->status, 200);
  EXPECT_TRUE(agent.WaitForStdout("Failed to open log file!!\n")) << agent.Stdout();

  ASSERT_EQ(::unlink(place.log_file().c_str()), 0);
  auto greeting = client.Request(httptest::Get("/"));
  ASSERT_TRUE(greeting);
  EXPECT_TRUE(place.WaitForLog("Got a GET request for")) << "the log did not come back as a file";
  agent.Write("q");
  EXPECT_EQ(agent.Wait(20s), 0) << agent.Stderr();
}

// What is no regular file at the provisioning file's path is answered as a
// missing file, at once: a FIFO without a writer (whose open would wait for
// one), a folder, a device. The service goes on and the agent ends on its
// key.
TEST(HttpAgent, NoRegularFileAtTheProvisioningPathIsAnsweredAsMissing) {
  orva_test::SampleInstall place;
  RunningAgent running = StartAgent(place);
  ASSERT_TRUE(running.process) << "no agent started";
  ChildProcess& agent = *running.process;
  const std::string pdl = place.config_dir() + "/orvanta-40917.pdl";
  const std::string url = "/orvanta-40917.pdl";
  struct Case {
    const char* name;
    std::function<bool()> make;
  } cases[] = {
      {"FIFO", [&] { return ::mkfifo(pdl.c_str(), 0644) == 0; }},
      {"folder", [&] { return std::filesystem::create_directory(pdl); }},
      {"device", [&] { return ::symlink("/dev/zero", pdl.c_str()) == 0; }},
  };
  httptest::Client client(running.port);
  for (const Case& c : cases) {
    std::filesystem::remove(pdl);
    ASSERT_TRUE(c.make()) << c.name;
    auto reply = client.Request(httptest::Get(url));
    ASSERT_TRUE(reply) << c.name << ": no answer";
    EXPECT_EQ(reply->status, 404) << c.name;
    EXPECT_EQ(reply->body, "Error: Failed to open 'pdl' file!!\r\n") << c.name;
  }
  std::filesystem::remove(pdl);
  ASSERT_TRUE(orva_test::WriteFile(pdl, "<pdl/>"));
  auto served = client.Request(httptest::Get(url));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "<pdl/>");

  agent.Write("q");
  EXPECT_EQ(agent.Wait(20s), 0) << agent.Stderr();
}

// A setting that cannot be taken gives one warning line on the agent's
// standard error, naming the setting, the value refused and the value used;
// the agent serves with that value: a body of exactly the default size limit
// is taken, one byte more is refused.
TEST(HttpAgent, HttpSettingThatCannotBeTakenIsWarnedAboutAndTheDefaultServes) {
  const std::string kMaxBody = "ORVA_HTTP_MAX_BODY_BYTES";
  const std::string kDefaultMaxBody = "1048576";
  struct Case {
    std::string name;
    std::string value;
    std::string used;
  } cases[] = {
      {kMaxBody, "0", kDefaultMaxBody},
      {kMaxBody, "-1", kDefaultMaxBody},
      {kMaxBody, "abc", kDefaultMaxBody},
      {kMaxBody, "1e6", kDefaultMaxBody},
      {kMaxBody, " 100", kDefaultMaxBody},
      {kMaxBody, "0x100", kDefaultMaxBody},
      {kMaxBody, "99999999999999999999", kDefaultMaxBody},
      {"ORVA_HTTP_BODY_TIMEOUT_MS", "99999999999999999999", "31536000000"},  // a year: clamped
  };
  const std::string at_the_limit(1048576, 'b');
  for (const Case& c : cases) {
    const std::string setting = c.name + "=\"" + c.value + "\"";
    orva_test::SampleInstall place;
    RunningAgent running = StartAgent(place, {c.name + "=" + c.value});
    ASSERT_TRUE(running.process) << "no agent started with " << setting;
    ChildProcess& agent = *running.process;

    std::vector<std::string> warnings;
    const std::string err = agent.Stderr();
    for (std::size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = err.substr(start, end - start);
      if (line.find(c.name) != std::string::npos) warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 1u) << setting << ", standard error:\n" << err;
    EXPECT_NE(warnings[0].find(setting), std::string::npos) << warnings[0];
    const std::string using_end = "using " + c.used;
    EXPECT_EQ(warnings[0].substr(warnings[0].size() - std::min(warnings[0].size(), using_end.size())), using_end)
        << warnings[0];

    auto ddl = httptest::Client(running.port).Request(httptest::Get("/orvanta-40917.ddl"));
    ASSERT_TRUE(ddl) << setting;
    EXPECT_EQ(ddl->status, 200) << setting;
    auto taken = httptest::Client(running.port).Request(httptest::Post("/orvanta-40917.pdl", at_the_limit));
    ASSERT_TRUE(taken) << setting;
    EXPECT_EQ(taken->status, 200) << setting;
    EXPECT_EQ(httptest::AnswerAndEnd(running.port, httptest::Post("/orvanta-40917.pdl", at_the_limit + "b")).status,
              413)
        << setting;
    agent.Write("q");
    EXPECT_EQ(agent.Wait(20s), 0) << setting;
  }
}

}  // namespace
