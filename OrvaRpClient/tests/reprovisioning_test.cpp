// BuDiscoveryEvent on a sample install: registration, routing rules and the
// gateway's restart, each step only after the one before it.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BuDiscoveryEvent.h"
#include "GwProcessControl.h"
#include "OrvaRpClient.h"
#include "sample_install.h"

namespace {

const char kPdl[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<pdl><userAgents><line><aor>101</aor></line>"
    "<line><aor>102</aor></line></userAgents></pdl>\n";

class ReprovisioningTest : public ::testing::Test {
 protected:
  // BuDiscoveryEvent is given only addresses; the name of the provisioning file reaches it through
  // this global. It carries no extension and must match the file that Posted() writes, or the
  // event finds nothing to read.
  void SetUp() override { std::strcpy(g_ddlPdlFileName, "orvanta-40917"); }

  // A provisioning file in the configuration folder, however it came there.
  void Posted() { ASSERT_TRUE(orva_test::WriteFile(place_.config_dir() + "/orvanta-40917.pdl", kPdl)); }
  bool Exists(const std::string& name) { return std::filesystem::exists(place_.config_dir() + "/" + name); }
  std::string Runs() { return orva_test::ReadFile(place_.gateway_runs_file()); }

  orva_test::SampleInstall place_;
};

TEST_F(ReprovisioningTest, WritesBothFilesThenStopsAndStartsTheGateway) {
  Posted();
  EXPECT_EQ(BuDiscoveryEvent(L"192.168.1.10", L"192.168.1.20"), 0) << place_.ReadLog();
  std::string registration = orva_test::ReadFile(place_.config_dir() + "/sip-client-registration.xml");
  // Looks for 102, the second line of kPdl, at the first address passed in, which is the base
  // unit's.
  EXPECT_NE(registration.find("<address_of_record_uri>sip:102@192.168.1.10</address_of_record_uri>"),
            std::string::npos);
  EXPECT_NE(orva_test::ReadFile(place_.config_dir() + "/routing-rules.xml").find("sip:0@192.168.1.10:5060"),
            std::string::npos);
  // Equality, not a search: exactly one stop followed by one start, with no further runs.
  EXPECT_EQ(Runs(),
            "--stop-service --svc-name Kestralon Edge Gateway\n--start-service --svc-name Kestralon Edge Gateway\n");
  EXPECT_NE(place_.ReadLog().find(
                "BU Discovery/Change Event: BU IP Address: 192.168.1.10, Event received on NIC IP Address: "
                "192.168.1.20"),
            std::string::npos);
}

TEST_F(ReprovisioningTest, NoProvisioningFileYetTouchesNothingElse) {
  // Nothing was posted in this test's fresh install, so the event fails at its first step and
  // neither the routing rules nor the gateway are reached.
  EXPECT_EQ(BuDiscoveryEvent(L"192.168.1.10", L"192.168.1.20"), 1);
  EXPECT_FALSE(Exists("sip-client-registration.xml"));
  EXPECT_FALSE(Exists("routing-rules.xml"));
  EXPECT_EQ(Runs(), "");
}

TEST_F(ReprovisioningTest, MissingGatewayProgramFailsTheStopAndKeepsTheFiles) {
  Posted();
  // Only the program goes; the configuration folder stays usable, so both files can still be
  // written before the restart fails.
  std::filesystem::remove(place_.gateway_program());
  // The same failure is followed outwards through three layers: StopGateway gives 2, while
  // restart_gateway and BuDiscoveryEvent each give 1.
  EXPECT_EQ(GwProcessControl().StopGateway(), 2) << "process not created";
  EXPECT_EQ(restart_gateway(), 1);
  EXPECT_EQ(BuDiscoveryEvent(L"192.168.1.10", L"192.168.1.20"), 1);
  EXPECT_NE(place_.ReadLog().find("Failed to stop the GateWay!"), std::string::npos);
  // The log covers all three calls above, so none of them went on to a start after its failed
  // stop.
  EXPECT_EQ(place_.ReadLog().find("Failed to start the GateWay!"), std::string::npos);
  EXPECT_TRUE(Exists("sip-client-registration.xml"));
  EXPECT_TRUE(Exists("routing-rules.xml"));
}

}  // namespace
