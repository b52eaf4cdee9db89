// The real agent program and the files around it: what its own writes left
// behind in the configuration folder goes at start and nothing else does, a
// registry file it cannot read ends its start instead of holding it, and a
// POST's flushes as they reach the system (seen by a preloaded recorder of
// fsync calls, below every wrapper of the agent's own).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../../platform/httpapi/tests/http_test_client.h"
#include "XmlFileHandler.h"
#include "agent_under_limits.h"
#include "sample_install.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The agent with no file-size limit.
std::unique_ptr<orva_test::AgentUnderFileSizeLimit> StartAgent(const std::vector<std::string>& env) {
  return orva_test::AgentUnderFileSizeLimit::Start(ORVA_AGENT_EXE, env, RLIM_INFINITY);
}

void EndAgent(orva_test::AgentUnderFileSizeLimit& agent) {
  agent.PressKey();
  auto status = agent.Ended(20s);
  ASSERT_TRUE(status) << "the agent did not end on its key";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// Temporaries of the agent's own beside its files (a whole-file write's
// ".new-" and six hex digits, the POST's "<name>.pdl.part") go at start;
// whatever only looks like one stays: a folder or a link of such a name
// (and what the link leads to), other names, another base name's file.
TEST(AgentFiles, StartRemovesTheTemporariesOfItsOwnWritesOnly) {
  orva_test::SampleInstall place;
  const std::string config = place.config_dir();
  const std::string outside = place.root() + "/outside.pdl";
  ASSERT_TRUE(orva_test::WriteFile(outside, "kept"));
  const std::vector<std::string> ours = {".new-0a1b2c", ".new-ffffff", ".new-000000", "orvanta-40917.pdl.part"};
  for (const std::string& name : ours) ASSERT_TRUE(orva_test::WriteFile(config + "/" + name, "left by a kill"));
  const std::vector<std::string> regular_look_alikes = {".new-notours", ".new-ABCDEF", ".new-12345", ".new-1234567",
                                                        "x.new-123456", "other.pdl.part", "orvanta-40917.pdl.part2"};
  for (const std::string& name : regular_look_alikes) ASSERT_TRUE(orva_test::WriteFile(config + "/" + name, "kept"));
  ASSERT_TRUE(fs::create_directory(config + "/.new-abcdef"));
  ASSERT_TRUE(orva_test::WriteFile(config + "/.new-abcdef/inside", "kept"));
  ASSERT_EQ(::symlink(outside.c_str(), (config + "/.new-123456").c_str()), 0);

  auto agent = StartAgent(place.ChildEnvironment());
  ASSERT_TRUE(agent) << "no agent started";
  for (const std::string& name : ours) EXPECT_FALSE(fs::exists(fs::symlink_status(config + "/" + name))) << name;
  for (const std::string& name : regular_look_alikes)
    EXPECT_EQ(orva_test::ReadFile(config + "/" + name), "kept") << name;
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(config + "/.new-abcdef")));
  EXPECT_EQ(orva_test::ReadFile(config + "/.new-abcdef/inside"), "kept");
  EXPECT_TRUE(fs::is_symlink(config + "/.new-123456"));
  EXPECT_EQ(orva_test::ReadFile(outside), "kept");
  EXPECT_TRUE(fs::exists(config + "/orvanta-40917.ddl")) << "the start went on";
  EXPECT_TRUE(place.WaitForLog("Removed '.new-0a1b2c', left in the configuration folder by an earlier run"));
  EndAgent(*agent);
}

// A symbolic link at the provisioning path: a POST's leftovers lie beside
// the file the link leads to (its receiving file, named after that file,
// and the re-indented copies), and go at start as well, by the same rule;
// a chain of links that does not end removes nothing more and the start
// goes on.
TEST(AgentFiles, StartRemovesAPostsTemporariesBesideTheFileALinkLeadsTo) {
  struct Case {
    const char* name;
    std::string link;      // what the link at the provisioning path holds, from the configuration folder
    std::string folder;    // the linked file's folder, under the install's root
    std::string receiving; // the POST's receiving file there
  } cases[] = {
      {"relative, into another folder", "../../elsewhere/kept.pdl", "elsewhere", "kept.pdl.part"},
      {"absolute, in the configuration folder", "", "gateway/config", "stored.xml.part"},
      {"a chain that does not end", "orvanta-40917.pdl", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orva_test::SampleInstall place;
    const std::string config = place.config_dir();
    const std::string folder = place.root() + "/" + c.folder;
    const std::string link = c.link.empty() ? config + "/stored.xml" : c.link;
    ASSERT_EQ(::symlink(link.c_str(), (config + "/orvanta-40917.pdl").c_str()), 0);
    std::vector<std::string> ours, kept;
    if (!c.folder.empty()) {
      fs::create_directories(folder);
      ASSERT_TRUE(orva_test::WriteFile(folder + "/" + fs::path(link).filename().string(), "stored"));
      ours = {".new-0a1b2c", c.receiving};
      kept = {".new-notours", c.receiving + "2", "other.pdl.part"};
      for (const std::string& name : ours) ASSERT_TRUE(orva_test::WriteFile(folder + "/" + name, "left by a kill"));
      for (const std::string& name : kept) ASSERT_TRUE(orva_test::WriteFile(folder + "/" + name, "kept"));
      ASSERT_TRUE(fs::create_directory(folder + "/.new-abcdef"));
      ASSERT_EQ(::symlink((folder + "/" + kept[0]).c_str(), (folder + "/.new-123456").c_str()), 0);
    }

    auto agent = StartAgent(place.ChildEnvironment());
    ASSERT_TRUE(agent) << "no agent started";
    EXPECT_TRUE(fs::exists(config + "/orvanta-40917.ddl")) << "the start went on";
    for (const std::string& name : ours) EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/" + name))) << name;
    for (const std::string& name : kept) EXPECT_EQ(orva_test::ReadFile(folder + "/" + name), "kept") << name;
    if (!c.folder.empty()) {
      EXPECT_EQ(orva_test::ReadFile(config + "/orvanta-40917.pdl"), "stored");
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder + "/.new-abcdef")));
      EXPECT_TRUE(fs::is_symlink(folder + "/.new-123456"));
    }
    EXPECT_TRUE(fs::is_symlink(config + "/orvanta-40917.pdl"));
    EndAgent(*agent);
  }
}

// A FIFO at the gateway key's values file, with no writer: the agent's
// start does not wait on it but ends at once with its failure to write the
// device description (2), as for any unreadable install folder.
TEST(AgentFiles, FifoAtTheRegistryValuesEndsTheStartWithItsUsualFailure) {
  orva_test::SampleInstall place;
  const std::string values = place.registry_dir() + "/SOFTWARE/kestralon/Kestralon Edge Gateway/.values";
  ASSERT_TRUE(fs::is_regular_file(values));
  ASSERT_EQ(::unlink(values.c_str()), 0);
  ASSERT_EQ(::mkfifo(values.c_str(), 0644), 0);
  orva_test::RunResult run =
      orva_test::Run({ORVA_AGENT_EXE, "-http_port", std::to_string(orva_test::FreeTcpPort())},
                     place.ChildEnvironment(), "", 30s);
  EXPECT_EQ(run.exit_code, 2) << "-1: it still waited after 30 s\n" << run.out << run.err;
  EXPECT_NE(place.ReadLog().find(":Error:OrvaRpRun(): failed to create ddl file!\r\n"), std::string::npos)
      << place.ReadLog();
  EXPECT_TRUE(fs::is_fifo(values));
}

// The flushes a POST makes, as the system sees them: the file that becomes
// the stored one, then its folder, each once, before the 200; through a link
// at the provisioning path, the file it leads to and that file's folder.
TEST(AgentFiles, PostFlushesTheStoredFileThenItsFolderOnce) {
  orva_test::SampleInstall place;
  const std::string record = place.root() + "/fsyncs";
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> env = place.Environment();
  env.push_back(std::string("LD_PRELOAD=") + ORVA_FSYNC_RECORDER);
  env.push_back("ORVA_FSYNC_RECORD=" + record);
  // The recorder comes ahead of AddressSanitizer's run-time, which is fine.
  env.push_back(std::string("ASAN_OPTIONS=") + (asan_options ? asan_options : "") + ":verify_asan_link_order=0");
  auto agent = StartAgent(orva_test::EnvironmentWith(env));
  ASSERT_TRUE(agent) << "no agent started";
  ASSERT_FALSE(orva_test::ReadFile(record).empty()) << "the recorder saw none of the start's flushes";
  const std::string config = fs::canonical(place.config_dir()).string();

  const std::string elsewhere = place.root() + "/elsewhere";
  ASSERT_TRUE(fs::create_directory(elsewhere));
  struct Case {
    const char* name;
    std::string body;
    std::string stored_file;  // the name the stored file has when it is flushed; "*": a re-indented copy's
    std::string folder;       // the stored file's folder
    std::string link = "";    // where a link at the provisioning path leads; "" for none
  } cases[] = {
      {"XML, re-indented", "<pdl><userAgents><line><aor>201</aor></line></userAgents></pdl>", "*", config},
      {"not XML, stored as sent", "plain text", "orvanta-40917.pdl.part", config},
      {"XML, through a link into another folder", "<pdl><userAgents><line><aor>202</aor></line></userAgents></pdl>",
       "*", fs::canonical(elsewhere).string(), elsewhere + "/kept.pdl"},
      {"not XML, through a link into another folder", "plain text", "kept.pdl.part",
       fs::canonical(elsewhere).string(), elsewhere + "/kept.pdl"},
  };
  httptest::Client client(agent->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.link.empty() && !fs::is_symlink(place.config_dir() + "/orvanta-40917.pdl")) {
      fs::remove(place.config_dir() + "/orvanta-40917.pdl");
      ASSERT_EQ(::symlink(c.link.c_str(), (place.config_dir() + "/orvanta-40917.pdl").c_str()), 0);
    }
    ASSERT_TRUE(orva_test::WriteFile(record, ""));
    auto reply = client.Request(httptest::Post("/orvanta-40917.pdl", c.body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    std::vector<std::string> lines;
    std::istringstream recorded(orva_test::ReadFile(record));
    for (std::string line; std::getline(recorded, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << orva_test::ReadFile(record);
    const std::string file_prefix = "file " + c.folder + "/";
    ASSERT_EQ(lines[0].rfind(file_prefix, 0), 0u) << lines[0];
    const std::string flushed = lines[0].substr(file_prefix.size());
    if (c.stored_file == "*")
      EXPECT_TRUE(replace_steps::IsBesideName(flushed)) << flushed;
    else
      EXPECT_EQ(flushed, c.stored_file);
    EXPECT_EQ(lines[1], "folder " + c.folder);
  }
  EXPECT_TRUE(fs::is_symlink(place.config_dir() + "/orvanta-40917.pdl"));
  EXPECT_NE(orva_test::ReadFile(elsewhere + "/kept.pdl").find("plain text"), std::string::npos);
  EndAgent(*agent);
}

}  // namespace
