// The device description file, from the PSTN configuration to the file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "../../platform/httpapi/tests/http_test_client.h"
#include "OrvaRpClient.h"
#include "RpDdlFile.h"
#include "agent_under_limits.h"
#include "sample_install.h"
#include "xml_samples.h"

namespace {

using orva_test::ReadFile;
using orva_test::WriteFile;

// Read from the source tree at each call. One text serves every test here, whatever base name or
// channel count is in use, so the description can hold neither.
std::string Golden() { return ReadFile(orva_test::SourceDir() + "/OrvaRpClient/tests/golden/orvanta-40917.ddl"); }

// Sets the device file base name for one test.
class ScopedBaseName {
 public:
  // Plain strcpy both ways: the current name and the new one must each fit their buffer with the
  // closing null. Instances nest, the inner one putting back the outer one's name.
  explicit ScopedBaseName(const char* name) {
    std::strcpy(saved_, g_ddlPdlFileName);
    std::strcpy(g_ddlPdlFileName, name);
  }
  ~ScopedBaseName() { std::strcpy(g_ddlPdlFileName, saved_); }

 private:
  char saved_[260];
};

class DdlFileTest : public ::testing::Test {
 protected:
  std::string DdlPath(const std::string& base = "orvanta-40917") const {
    return place_.config_dir() + "/" + base + ".ddl";
  }
  std::string PstnConfig() const { return place_.config_dir() + "/pstn-config.xml"; }

  orva_test::SampleInstall place_;
  // Declared after the install, so it is destroyed first and the earlier name is back before the
  // install goes.
  ScopedBaseName base_name_{"orvanta-40917"};
};

TEST_F(DdlFileTest, SampleInstallGivesTheGoldenDescription) {
  // An empty expected text would let an empty description pass the comparison below.
  ASSERT_FALSE(Golden().empty());
  ASSERT_EQ(create_ddl_file(), 0);
  EXPECT_EQ(ReadFile(DdlPath()), Golden());
  std::string log = place_.ReadLog();
  EXPECT_NE(log.find(":Debug:create_ddl_file()\r\n"), std::string::npos);
  // The closing line end is part of the match, so 460 would not pass for 46. The next check shows
  // the same count reaching the class that writes the file.
  EXPECT_NE(log.find(":Debug:create_ddl_file(): numberOfVoiceChannels: 46\r\n"), std::string::npos);
  EXPECT_NE(log.find(":Debug:RpDdlFile::CreateDdlFile(): numberOfVoiceChannels: 46\r\n"), std::string::npos);

  // A second start writes the same file again.
  ASSERT_TRUE(WriteFile(DdlPath(), "stale"));
  // Without the stale text, a second call that wrote nothing would still pass.
  ASSERT_EQ(create_ddl_file(), 0);
  EXPECT_EQ(ReadFile(DdlPath()), Golden());
}

TEST_F(DdlFileTest, OneLineWhateverTheChannelCount) {
  std::string groups;
  // Each group counts for 23 channels, so five give the 115 looked for in the log. They share one
  // name, which shows that groups are counted without regard to duplicates.
  for (int i = 0; i < 5; ++i) groups += "<group><name>g</name></group>";
  ASSERT_TRUE(WriteFile(PstnConfig(), "<?xml version=\"1.0\"?><pstnConfig><callControl><isdn><groups>" + groups +
                                          "</groups></isdn></callControl></pstnConfig>"));
  ScopedBaseName gw1("gw1");
  ASSERT_EQ(create_ddl_file(), 0);
  EXPECT_EQ(ReadFile(DdlPath("gw1")), Golden());
  // The file name follows the global at the time of the call, so nothing appears under the
  // fixture's own name.
  EXPECT_FALSE(std::filesystem::exists(DdlPath()));
  EXPECT_NE(place_.ReadLog().find("create_ddl_file(): numberOfVoiceChannels: 115\r\n"), std::string::npos);
}

TEST_F(DdlFileTest, NoUsableConfigurationMeansNoDescriptionAndNoStart) {
  struct Case {
    const char* what;
    const char* content;  // null: no file
    const char* logged;
  };
  // The first two fail while loading. The other three are well-formed but have no group at
  // pstnConfig/callControl/isdn/groups, so the search finds nothing.
  const Case cases[] = {
      {"no file", nullptr, "XmlFileHandler::ReadFile(): Unable to load XML document into the parser"},
      {"malformed", "<pstnConfig><callControl>", "XmlFileHandler::ReadFile(): Unable to load XML document into the parser"},
      {"no group", "<pstnConfig><callControl><isdn><groups/></isdn></callControl></pstnConfig>",
       "XmlFileHandler::FindString(): Search returned no hits!"},
      {"other root", "<config><callControl><isdn><groups><group/></groups></isdn></callControl></config>",
       "XmlFileHandler::FindString(): Search returned no hits!"},
      {"groups elsewhere", "<pstnConfig><isdn><groups><group/></groups></isdn></pstnConfig>",
       "XmlFileHandler::FindString(): Search returned no hits!"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's content, without which the case with no file would read an old
    // one; removing an absent file is no error.
    std::filesystem::remove(PstnConfig());
    if (c.content) {
      ASSERT_TRUE(WriteFile(PstnConfig(), c.content));
    }
    // The log grows over the cases and several expect the same message, so only text written after
    // this point counts.
    std::size_t mark = place_.ReadLog().size();
    EXPECT_EQ(create_ddl_file(), 1) << c.what;
    EXPECT_EQ(OrvaRpRun(), 2) << c.what;
    EXPECT_FALSE(std::filesystem::exists(DdlPath())) << c.what;
    EXPECT_NE(place_.ReadLog().find(c.logged, mark), std::string::npos) << c.what;
  }
}

TEST_F(DdlFileTest, NoInstallFolderMeansNoStart) {
  std::string empty_hive = orva_test::MakeTempDir("orva-empty-hive");
  // The variable is changed after the fixture is set up, so the test relies on it being read again
  // by the calls below.
  setenv("ORVA_REGISTRY_DIR", empty_hive.c_str(), 1);
  EXPECT_EQ(create_ddl_file(), 1);
  EXPECT_EQ(OrvaRpRun(), 2);
  // Set back before the temporary folder is deleted, so the variable never names a folder that is
  // gone.
  setenv("ORVA_REGISTRY_DIR", place_.registry_dir().c_str(), 1);
  std::filesystem::remove_all(empty_hive);
  EXPECT_FALSE(std::filesystem::exists(DdlPath()));
}

TEST_F(DdlFileTest, DescriptionThatCannotBeSavedKeepsTheEarlierFile) {
  ASSERT_TRUE(WriteFile(DdlPath(), "earlier"));
  // A folder in the place of the file: the save fails.
  ScopedBaseName folder_name("taken");
  std::filesystem::create_directory(DdlPath("taken"));
  RpDdlFile ddl;
  // A failed save gives 2 from the class itself, unlike the 1 that create_ddl_file() gives in the
  // tests above.
  EXPECT_EQ(ddl.CreateDdlFile(46, "taken"), 2);
  EXPECT_TRUE(std::filesystem::is_directory(DdlPath("taken")));
  EXPECT_EQ(ReadFile(DdlPath()), "earlier");
  EXPECT_NE(place_.ReadLog().find("XmlFileHandler::WriteFile(): Unable to save updated XML document"),
            std::string::npos);
}

}  // namespace

namespace {

// The agent program on the sample install: the description is its first step.
TEST(DdlFileAgent, AgentWritesTheDescriptionAtStartOrDoesNotStart) {
  orva_test::SampleInstall place(false);
  std::string ddl = place.config_dir() + "/orvanta-40917.ddl";
  {
    orva_test::ChildProcess agent({ORVA_AGENT_EXE, "-http_port", std::to_string(orva_test::FreeTcpPort())},
                                  place.ChildEnvironment());
    ASSERT_TRUE(agent.started());
    // The agent writes in its own time, so this polls; comparing the whole text keeps a
    // half-written file from passing.
    EXPECT_TRUE(orva_test::WaitFor([&] { return ReadFile(ddl) == Golden(); }));
    agent.CloseInput();
  }
  // Removed so that a description found at the end could only come from the second agent.
  std::filesystem::remove(ddl);
  std::filesystem::remove(place.config_dir() + "/pstn-config.xml");
  orva_test::ChildProcess agent({ORVA_AGENT_EXE, "-http_port", std::to_string(orva_test::FreeTcpPort())},
                                place.ChildEnvironment());
  // Waiting for the failure in the log comes first: checked sooner, the file would be absent
  // merely because the agent had not got that far.
  EXPECT_TRUE(place.WaitForLog("OrvaRpRun(): failed to create ddl file!"));
  EXPECT_FALSE(std::filesystem::exists(ddl));
}


// A gateway whose PSTN configuration opens with a banner comment, as files
// kept by hand are often headed: the agent starts and serves the
// description.
TEST(DdlFileAgent, ConfigurationOpeningWithABannerComment) {
  orva_test::SampleInstall place(false);
  const std::string pstn_config = place.config_dir() + "/pstn-config.xml";
  std::string config = ReadFile(pstn_config);
  const std::string declaration_end = "?>\n";
  // Guards the insert below: with no match, npos plus the 3 characters would wrap round to 2 and
  // put the banner inside the declaration.
  ASSERT_NE(config.find(declaration_end), std::string::npos);
  // An XML declaration is only allowed at the very start, so the banner goes right after it.
  config.insert(config.find(declaration_end) + declaration_end.size(), orva_test::BannerComment());
  ASSERT_TRUE(WriteFile(pstn_config, config));
  auto agent = orva_test::AgentUnderFileSizeLimit::Start(ORVA_AGENT_EXE, place.ChildEnvironment(), RLIM_INFINITY);
  ASSERT_TRUE(agent) << place.ReadLog();
  auto reply = httptest::Client(agent->port()).Request(httptest::Get("/orvanta-40917.ddl"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, Golden());
  EXPECT_NE(place.ReadLog().find("create_ddl_file(): numberOfVoiceChannels: 46"), std::string::npos);
  agent->PressKey();
  // Checks only that the agent ended within the 20 seconds, not its exit status.
  EXPECT_TRUE(agent->Ended(std::chrono::seconds(20)));
}

}  // namespace
