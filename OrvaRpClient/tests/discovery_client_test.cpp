// The discovery client in the test process: reports handed to it as the
// component hands them, and its search loop against a UDP socket that plays
// the base unit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CCpcDiscoverClient.h"
#include "discovery/udp_network.h"
#include "OrvaRpClient.h"
#include "sample_install.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A report as the component gives it; each address read can be made to fail.
class FakeReport final : public ICpcDiscoverResponse {
 public:
  FakeReport(std::array<BYTE, 4> device, std::array<BYTE, 4> local, HRESULT device_result = S_OK,
             HRESULT local_result = S_OK)
      : device_(device), local_(local), device_result_(device_result), local_result_(local_result) {}

  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }
  HRESULT get_LocalMacAddress(SAFEARRAY** address) override { return Array(address); }
  HRESULT get_LocalIPv4Address(BYTE address[4]) override { return Address(local_, local_result_, address); }
  HRESULT get_DeviceMacAddress(SAFEARRAY** address) override { return Array(address); }
  HRESULT get_DeviceIPv4Address(BYTE address[4]) override { return Address(device_, device_result_, address); }
  HRESULT get_DeviceHostName(BSTR* name) override { return Text(L"rp-bu", name); }
  HRESULT get_DeviceDDLUrl(BSTR* url) override { return Text(L"http:8888/orvanta-40917.ddl", url); }

  // The component hands over one reference per report, which the client
  // gives back.
  FakeReport* Handed() {
    AddRef();
    return this;
  }
  int references() const { return references_; }

 private:
  static HRESULT Array(SAFEARRAY** out) {
    *out = SafeArrayCreateVector(VT_UI1, 0, 6);
    return S_OK;
  }
  static HRESULT Text(const wchar_t* text, BSTR* out) {
    *out = SysAllocString(text);
    return S_OK;
  }
  // A failed read still fills the bytes: only the result says it failed.
  static HRESULT Address(const std::array<BYTE, 4>& value, HRESULT result, BYTE out[4]) {
    std::memcpy(out, value.data(), 4);
    return result;
  }

  std::array<BYTE, 4> device_, local_;
  HRESULT device_result_, local_result_;
  std::atomic<int> references_{1};  // reports are handed over on several threads
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class DiscoveryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::strcpy(g_ddlPdlFileName, "orvanta-40917");
    g_newPdlReceived.store(0);
  }
  void TearDown() override { g_newPdlReceived.store(0); }

  // A provisioning file, and a gateway program that takes its time.
  void PostedWithSlowGateway(const char* seconds) {
    std::string pdl = place_.config_dir() + "/orvanta-40917.pdl";
    orva_test::WriteFile(pdl, "<pdl><userAgents><line><aor>101</aor></line></userAgents></pdl>");
    orva_test::WriteFile(place_.install_dir() + "/gateway-sleep-seconds", seconds);
  }
  bool GatewayRunStarted() { return !orva_test::ReadFile(place_.gateway_runs_file()).empty(); }
  std::size_t Reprovisionings() { return Count(place_.ReadLog(), "BU Discovery/Change Event"); }

  orva_test::SampleInstall place_;
  CCpcDiscoverClient client_;
};

TEST_F(DiscoveryClientTest, QueryInterfaceGivesOnlyTheEventInterface) {
  void* object = &client_;
  EXPECT_EQ(client_.QueryInterface(IConnectionPoint::kIid, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(client_.QueryInterface(ICpcDiscoverClientEvents::kIid, &object), S_OK);
  EXPECT_EQ(object, static_cast<ICpcDiscoverClientEvents*>(&client_));
  EXPECT_EQ(client_.QueryInterface(IID_IUnknown, &object), S_OK);
  EXPECT_EQ(client_.Release(), 2u);
  EXPECT_EQ(client_.Release(), 1u);
}

TEST_F(DiscoveryClientTest, FirstReportRunsTheReprovisioningWithItsAddresses) {
  FakeReport report({10, 0, 0, 200}, {10, 0, 0, 5});
  EXPECT_EQ(client_.OnFound(report.Handed()), S_OK);
  EXPECT_EQ(report.references(), 1);
  EXPECT_TRUE(client_.Found());
  EXPECT_EQ(client_.BaseUnitAddress(), L"10.0.0.200");
  EXPECT_EQ(client_.InterfaceAddress(), L"10.0.0.5");
  std::string log = place_.ReadLog();
  EXPECT_NE(log.find("Found Response Point Base Unit at IPAddr: 10.0.0.200"), std::string::npos);
  EXPECT_NE(log.find("BU Response was received on Local NIC   : 10.0.0.5"), std::string::npos);
  // No provisioning file yet: the registration step fails and nothing else
  // is touched.
  EXPECT_NE(log.find("Unable to load XML document into the parser"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(place_.config_dir() + "/sip-client-registration.xml"));
  EXPECT_FALSE(std::filesystem::exists(place_.config_dir() + "/routing-rules.xml"));
  EXPECT_FALSE(std::filesystem::exists(place_.gateway_runs_file()));
}

TEST_F(DiscoveryClientTest, SameAddressRunsAgainOnlyAfterANewProvisioningFile) {
  FakeReport report({192, 168, 1, 20}, {192, 168, 1, 5});
  client_.OnFound(report.Handed());
  client_.OnFound(report.Handed());
  EXPECT_EQ(Reprovisionings(), 1u);

  g_newPdlReceived.store(1);
  client_.OnFound(report.Handed());
  EXPECT_EQ(Reprovisionings(), 2u);
  EXPECT_EQ(g_newPdlReceived.load(), 0);

  FakeReport moved({192, 168, 1, 21}, {192, 168, 1, 5});
  client_.OnFound(moved.Handed());
  EXPECT_EQ(Reprovisionings(), 3u);
  EXPECT_EQ(report.references(), 1);
}

TEST_F(DiscoveryClientTest, ReportWithAnAddressThatCannotBeReadIsIgnored) {
  struct Case {
    const char* unreadable;
    HRESULT device, local;
  };
  g_newPdlReceived.store(1);
  std::size_t ignored = 0;
  for (const Case& c : {Case{"both", E_FAIL, E_FAIL}, Case{"the base unit's", E_FAIL, S_OK},
                        Case{"the interface's", S_OK, E_POINTER}}) {
    FakeReport broken({192, 168, 1, 20}, {192, 168, 1, 5}, c.device, c.local);
    EXPECT_EQ(client_.OnFound(broken.Handed()), S_OK) << c.unreadable;
    EXPECT_EQ(broken.references(), 1) << c.unreadable;
    EXPECT_EQ(client_.BaseUnitAddress(), L"0.0.0.0") << c.unreadable;
    EXPECT_EQ(client_.InterfaceAddress(), L"0.0.0.0") << c.unreadable;
    EXPECT_EQ(Reprovisionings(), 0u) << c.unreadable;
    EXPECT_EQ(g_newPdlReceived.load(), 1) << c.unreadable << ": the flag belongs to the next good report";
    EXPECT_EQ(Count(place_.ReadLog(), "Report ignored."), ++ignored) << c.unreadable;
  }
}

TEST_F(DiscoveryClientTest, NullReportAndResetOnlyMoveTheFoundMark) {
  EXPECT_EQ(client_.OnFound(nullptr), S_OK);
  EXPECT_TRUE(client_.Found());
  EXPECT_EQ(client_.OnIgnoredEvent(), S_OK);
  EXPECT_EQ(client_.OnError(E_FAIL), S_OK);
  EXPECT_TRUE(client_.Found());
  EXPECT_EQ(client_.OnFoundReset(), S_OK);
  EXPECT_FALSE(client_.Found());
  EXPECT_EQ(Reprovisionings(), 0u);
}

TEST_F(DiscoveryClientTest, UninitializeWaitsForTheReprovisioningInProgress) {
  PostedWithSlowGateway("0.5");
  FakeReport report({127, 0, 0, 2}, {127, 0, 0, 1});
  auto reprovisioning = std::async(std::launch::async, [&] { return client_.OnFound(report.Handed()); });
  // The gateway's stop is under way.
  ASSERT_TRUE(orva_test::WaitFor([&] { return GatewayRunStarted(); }));
  client_.Uninitialize();
  // Back only once the re-provisioning is over: both gateway runs have ended.
  EXPECT_EQ(Count(place_.ReadLog(), "Process Exit Code"), 2u) << "the start was cut off";
  EXPECT_EQ(Count(orva_test::ReadFile(place_.gateway_runs_file()), "\n"), 2u);
  reprovisioning.get();
}

TEST_F(DiscoveryClientTest, OneReprovisioningAtATimeAndAFilePostedMeanwhileCounts) {
  PostedWithSlowGateway("0.3");
  FakeReport report({127, 0, 0, 2}, {127, 0, 0, 1});
  auto first = std::async(std::launch::async, [&] { return client_.OnFound(report.Handed()); });
  ASSERT_TRUE(orva_test::WaitFor([&] { return GatewayRunStarted(); }));
  // A provisioning file arrives while the first re-provisioning runs, and the
  // base unit reports again at once.
  g_newPdlReceived.store(1);
  auto second = std::async(std::launch::async, [&] { return client_.OnFound(report.Handed()); });
  first.get();
  second.get();
  EXPECT_EQ(orva_test::ReadFile(place_.gateway_runs_file()),
            "--stop-service --svc-name Kestralon Edge Gateway\n--start-service --svc-name Kestralon Edge Gateway\n"
            "--stop-service --svc-name Kestralon Edge Gateway\n--start-service --svc-name Kestralon Edge Gateway\n");
  EXPECT_EQ(g_newPdlReceived.load(), 0);
}

// Receives the component's searches on loopback and notes when each came.
class SearchCounter {
 public:
  SearchCounter() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~SearchCounter() { ::close(fd_); }
  int port() const { return port_; }
  // The time of the next search (nullopt after 15 s without one).
  std::optional<Clock::time_point> Next() {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 15000) != 1) return std::nullopt;
    char buffer[2048];
    if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return std::nullopt;
    return Clock::now();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(DiscoveryClientTest, SearchPausesFollowTheFoundMarkAndUninitializeCutsThemShort) {
  SearchCounter base_unit;
  setenv("ORVA_BASE_UNIT_ADDRESS", "127.0.0.1", 1);
  setenv("ORVA_BASE_UNIT_PORT", std::to_string(base_unit.port()).c_str(), 1);
  setenv("ORVA_DISCOVERY_ADDRESS", "127.0.0.1", 1);
  ASSERT_EQ(client_.Initialize(8888, "orvanta-40917"), 0) << place_.ReadLog();
  EXPECT_NE(place_.ReadLog().find("wcDDLUri: http:8888/orvanta-40917.ddl"), std::string::npos);

  auto gap = [&](Clock::time_point* last) {
    auto next = base_unit.Next();
    EXPECT_TRUE(next) << "no search";
    if (!next) return 0ms;
    auto between = std::chrono::duration_cast<std::chrono::milliseconds>(*next - *last);
    *last = *next;
    return between;
  };
  auto first = base_unit.Next();
  ASSERT_TRUE(first);
  Clock::time_point last = *first;
  // The two pauses are 2010 and 6000 ms; the gaps are read when the test
  // takes each search in, late by however long it waited for the processor,
  // so each is told from the other by the halfway mark.
  auto not_found = gap(&last);
  EXPECT_GE(not_found, 1900ms);
  EXPECT_LT(not_found, 4000ms);

  client_.OnFound(nullptr);  // the mark alone
  gap(&last);                // the pause under way may have been chosen before the mark
  auto found = gap(&last);
  EXPECT_GT(found, 4000ms);

  // Stopping in the middle of a 6000 ms pause does not wait it out.
  auto start = Clock::now();
  EXPECT_EQ(client_.Uninitialize(), 0);
  EXPECT_LT(Clock::now() - start, 3000ms);
  unsetenv("ORVA_BASE_UNIT_PORT");
}

}  // namespace

namespace {

// Every search datagram fails to leave.
class FailingSends : public discovery::UdpNetworkWrapper {
 public:
  FailingSends() : UdpNetworkWrapper(discovery::UdpNetwork::Current()) {}
  bool SendTo(int, const discovery::Ipv4Endpoint&, const std::string&, std::string* error) override {
    *error = "refused by the test";
    return false;
  }
};

TEST_F(DiscoveryClientTest, FailedSearchIsLoggedAndTheLoopGoesOn) {
  FailingSends network;
  discovery::UdpNetwork::SetCurrent(&network);
  setenv("ORVA_DISCOVERY_ADDRESS", "127.0.0.1", 1);
  ASSERT_EQ(client_.Initialize(8888, "orvanta-40917"), 0);
  EXPECT_TRUE(orva_test::WaitFor(
      [&] { return Count(place_.ReadLog(), "CCpcDiscoverClient::DoRpDiscovery(): Line: 50: 'Search()' failed!") >= 2; }));
  client_.Uninitialize();
  discovery::UdpNetwork::SetCurrent(nullptr);
}

}  // namespace
