// The discovery component over real UDP on loopback: the test plays the base
// unit with a socket of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/datagram.h"
#include "discovery/discovery.h"
#include "discovery/udp_network.h"
#include "win32/text.h"

namespace {

using com::ComPtr;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

// A UDP socket bound to a loopback address that plays the base unit (or a
// stranger on the same network).
class FakeBaseUnit {
 public:
  // The port in local stays 0, so the kernel picks a free one and getsockname reads it back. Tests
  // can then run without agreeing on a fixed port.
  explicit FakeBaseUnit(const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address, &local.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~FakeBaseUnit() { ::close(fd_); }
  int port() const { return port_; }

  // The next datagram within 10 s (empty on time-out); remembers its sender.
  std::string Receive() {
    pollfd waiting{fd_, POLLIN, 0};
    // A time-out gives an empty string and no test failure here; it shows when the caller parses
    // or compares the result.
    if (::poll(&waiting, 1, 10000) != 1) return {};
    char buffer[2048];
    socklen_t length = sizeof peer_;
    // Filling peer_ is what lets Reply, and tests that pass peer() to another socket, reach the
    // component.
    ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer_), &length);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // Sends to whoever sent the last datagram.
  void Reply(const std::string& text) { SendTo(peer_, text); }
  void SendTo(const sockaddr_in& to, const std::string& text) {
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  const sockaddr_in& peer() const { return peer_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  sockaddr_in peer_{};
};

// Records every event; OnFound reads the whole report as the agent does.
class RecordingSink final : public ICpcDiscoverClientEvents {
 public:
  struct Found {
    std::string device, local, host, url;
    std::vector<BYTE> device_mac;
  };

  // Each successful query adds a reference that the caller must release. TearDown compares the
  // count, so a missing AddRef or Release shows up there.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == ICpcDiscoverClientEvents::kIid) {
      *object = static_cast<ICpcDiscoverClientEvents*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  // Reaching zero deletes nothing, because the sink is a member of the fixture. The count starts
  // at 1 for the fixture itself.
  ULONG Release() override { return --references_; }

  HRESULT OnFound(ICpcDiscoverResponse* response) override {
    Found found;
    BYTE device[4] = {}, local[4] = {};
    response->get_DeviceIPv4Address(device);
    response->get_LocalIPv4Address(local);
    found.device = Dotted(device);
    found.local = Dotted(local);
    BSTR host = nullptr, url = nullptr;
    response->get_DeviceHostName(&host);
    response->get_DeviceDDLUrl(&url);
    // A null string is read as empty, since Narrow is given the text directly. SysFreeString below
    // accepts null as well.
    found.host = win32::Narrow(host ? host : L"");
    found.url = win32::Narrow(url ? url : L"");
    SysFreeString(host);
    SysFreeString(url);
    SAFEARRAY* mac = nullptr;
    SAFEARRAY* local_mac = nullptr;
    response->get_DeviceMacAddress(&mac);
    response->get_LocalMacAddress(&local_mac);
    void* data = nullptr;
    // Access locks the array, and SafeArrayDestroy refuses a locked one, so the bytes are copied
    // out and the lock undone before the array is destroyed.
    SafeArrayAccessData(mac, &data);
    auto* bytes = static_cast<BYTE*>(data);
    found.device_mac.assign(bytes, bytes + mac->rgsabound[0].cElements);
    SafeArrayUnaccessData(mac);
    SafeArrayDestroy(mac);
    SafeArrayDestroy(local_mac);
    // The response may be gone after this, so everything needed has been copied into found by now.
    response->Release();
    // The exchange makes the hold work once: a second set_value on the same promise would throw.
    // The wait happens without mutex_, and the event is recorded only after it, so a held report
    // is missing from events_ until LetGo.
    if (hold_found_.exchange(false)) {
      entered_.set_value();
      release_.get_future().wait();
    }
    Record("found", &found);
    return S_OK;
  }
  HRESULT OnIgnoredEvent() override { return Record("ignored"); }
  HRESULT OnFoundReset() override { return Record("reset"); }
  HRESULT OnError(HRESULT error) override {
    // Stored before the event is recorded, so a test that has waited for the "error" event reads
    // the code that belongs to it or to a later one.
    last_error_ = error;
    return Record("error");
  }

  // Waits until count events have come; gives their names.
  std::vector<std::string> WaitEvents(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The wait ends after 10 s even if too few events came, and more than count may be returned.
    // Callers therefore compare the size or contents themselves.
    changed_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
    return events_;
  }
  Found LastFound() {
    std::lock_guard lock(mutex_);
    return found_;
  }
  HRESULT last_error() const { return last_error_; }
  int references() const { return references_; }

  // Makes the next OnFound wait for Release() after it has entered.
  void HoldNextFound() { hold_found_ = true; }
  // A promise hands out its future once, so this and the hold it belongs to can be used one time
  // per sink.
  std::future<void> Entered() { return entered_.get_future(); }
  void LetGo() { release_.set_value(); }

 private:
  static std::string Dotted(const BYTE b[4]) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
  }
  // The report and its event name change under one lock, so a test that sees "found" in the list
  // also finds its data in LastFound.
  HRESULT Record(const char* name, Found* found = nullptr) {
    std::lock_guard lock(mutex_);
    if (found) found_ = *found;
    events_.push_back(name);
    changed_.notify_all();
    return S_OK;
  }

  std::atomic<int> references_{1};
  std::atomic<HRESULT> last_error_{S_OK};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  Found found_;
  std::atomic<bool> hold_found_{false};
  std::promise<void> entered_, release_;
};

// The real sockets, counting the datagrams the component has taken in.
class CountingNetwork : public discovery::UdpNetworkWrapper {
 public:
  // Takes the network that is current at construction. The fixture installs this object only
  // later, in SetUp; installing it first would make it wrap itself.
  CountingNetwork() : UdpNetworkWrapper(discovery::UdpNetwork::Current()) {}
  discovery::ReceiveStatus ReceiveFrom(int socket, int timeout_ms, std::size_t max_bytes, std::string* payload,
                                       discovery::Ipv4Endpoint* from, std::uint32_t* arrival,
                                       std::string* error) override {
    auto status = UdpNetworkWrapper::ReceiveFrom(socket, timeout_ms, max_bytes, payload, from, arrival, error);
    // Counts what has left the socket, before the component has had a chance to parse or deliver
    // it.
    if (status == discovery::ReceiveStatus::kReceived) ++received_;
    return status;
  }
  int received() const { return received_; }

 private:
  std::atomic<int> received_{0};
};

// Each test gets a fresh client subscribed to sink_ and pointed at base_unit_ on loopback. SetUp
// installs the network and the environment before creating the client, then subscribes. TearDown
// undoes this in reverse, so the subscriber's reference count can be checked once the client has
// been let go.
class DiscoveryComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    discovery::UdpNetwork::SetCurrent(&network_);
    setenv("ORVA_BASE_UNIT_ADDRESS", "127.0.0.1", 1);
    // The port differs from run to run, because the base unit's socket was bound to whatever port
    // was free.
    setenv("ORVA_BASE_UNIT_PORT", std::to_string(base_unit_.port()).c_str(), 1);
    setenv("ORVA_DISCOVERY_ADDRESS", "127.0.0.1", 1);
    ASSERT_EQ(CoCreateInstance(CLSID_CpcDiscoverClient, nullptr, CLSCTX_INPROC_SERVER, ICpcDiscoverClient::kIid,
                               client_.put_void()),
              S_OK);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(client_.As(&container), S_OK);
    ASSERT_EQ(container->FindConnectionPoint(ICpcDiscoverClientEvents::kIid, point_.put()), S_OK);
    ASSERT_EQ(point_->Advise(&sink_, &cookie_), S_OK);
    ASSERT_NE(cookie_, 0u);
  }
  void TearDown() override {
    // A zero cookie means there is no subscription left to end. Tests that end it themselves set
    // the cookie to 0, otherwise this would run on a dead cookie or a released point_.
    if (cookie_ != 0) point_->Unadvise(cookie_);
    point_.Reset();
    client_.Reset();
    // Back at 1 means that every reference the component took was given back, leaving the
    // fixture's own.
    EXPECT_EQ(sink_.references(), 1) << "the component kept or lost a reference to the subscriber";
    // network_ dies with the fixture, so the global pointer must let go of it first. The next
    // fixture's CountingNetwork then wraps the default network again.
    discovery::UdpNetwork::SetCurrent(nullptr);
    CoUninitialize();
  }

  // Searches and gives the search datagram the base unit received.
  std::string SearchAndReceive() {
    EXPECT_EQ(client_->SetDeviceDDLUrl(L"http:8888/orvanta-40917.ddl"), S_OK);
    EXPECT_EQ(client_->Search(2000), S_OK);
    // Receiving also records the component's address as the peer, so this has to run before a test
    // calls Reply or uses peer().
    return base_unit_.Receive();
  }

  // Lets a report come and keeps the subscriber inside OnFound until
  // sink_.LetGo().
  void HoldSinkInsideFound() {
    // Armed before the search, so the first report to come is the one held.
    sink_.HoldNextFound();
    auto entered = sink_.Entered();
    SearchAndReceive();
    base_unit_.Reply("RPDISCOVERY/1 FOUND\n");
    // A failed ASSERT returns from this helper only, not from the test. That is why callers check
    // HasFatalFailure before going on.
    ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
  }

  // Waits until the component has taken in count datagrams.
  bool WaitReceived(int count) {
    // Checks every millisecond for up to 10 s and returns false on time-out, leaving the caller to
    // report it.
    for (auto deadline = std::chrono::steady_clock::now() + 10s; network_.received() < count;) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Members are destroyed in reverse order, so client_ and point_ go before the sink, the socket
  // and the network that they may still use.
  CountingNetwork network_;
  FakeBaseUnit base_unit_;
  RecordingSink sink_;
  ComPtr<ICpcDiscoverClient> client_;
  ComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
};

TEST(DatagramTest, EncodesAndParsesTheFormat) {
  discovery::Datagram found;
  found.kind = "FOUND";
  found.Set("base-unit-ip", "10.0.0.200");
  EXPECT_EQ(discovery::EncodeDatagram(found), "RPDISCOVERY/1 FOUND\nbase-unit-ip: 10.0.0.200\n");

  std::string error;
  // Covers CRLF line ends, two spaces after the colon and a space before the line end, all of
  // which are trimmed away. The colon inside the URL must survive.
  auto parsed = discovery::ParseDatagram("RPDISCOVERY/1 SEARCH\r\nddl-url:  http:8888/x.ddl \r\n", &error);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, "SEARCH");
  EXPECT_EQ(parsed->Field("ddl-url"), "http:8888/x.ddl");

  for (std::string_view bad : {""sv, "HELLO"sv, "RPDISCOVERY/1"sv, "RPDISCOVERY/2 FOUND\n"sv,
                               "RPDISCOVERY/1 FOUND\nno colon\n"sv, "RPDISCOVERY/1 FOUND\nBad-Name: x\n"sv,
                               "RPDISCOVERY/1 FOUND\nbase-unit-ip: 127.0.0.10\0junk\n"sv,
                               "RPDISCOVERY/1 FOUND\nhost-name: rp\0\n"sv, "RPDISCOVERY/1 FOUND\nddl-url:\0\n"sv}) {
    EXPECT_FALSE(discovery::ParseDatagram(bad, &error)) << testing::PrintToString(std::string(bad));
  }
  EXPECT_FALSE(discovery::ParseIpv4("10.0.0"));
  EXPECT_FALSE(discovery::ParseIpv4("127.0.0.10\0junk"sv));
  EXPECT_EQ(discovery::FormatIpv4(*discovery::ParseIpv4("10.0.0.200")), "10.0.0.200");
  // Separators may be mixed and hex digits may be in either case. The next check leaves a single
  // digit at the end, which is refused.
  EXPECT_EQ(discovery::ParseHardwareAddress("00-1a:FF"), (std::vector<std::uint8_t>{0x00, 0x1a, 0xff}));
  EXPECT_FALSE(discovery::ParseHardwareAddress("00-1"));
}

TEST_F(DiscoveryComponentTest, SearchCarriesTheDeviceDescriptionUrl) {
  // The parser accepts a null error pointer when the reason is not wanted.
  auto search = discovery::ParseDatagram(SearchAndReceive(), nullptr);
  ASSERT_TRUE(search);
  EXPECT_EQ(search->kind, "SEARCH");
  EXPECT_EQ(search->Field("ddl-url"), "http:8888/orvanta-40917.ddl");
  EXPECT_EQ(client_->SetOptions(0), S_OK);
  // A negative time-out is refused as an invalid argument.
  EXPECT_EQ(client_->Search(-1), E_INVALIDARG);
  EXPECT_EQ(client_->SetDeviceDDLUrl(nullptr), E_POINTER);
}

// The first reply names no address, so the reported ones must come from the datagram itself: its
// sender as device and its arrival address as local. The URL is not in the reply either; it is the
// one set for the search.
TEST_F(DiscoveryComponentTest, FoundReportsWhereTheDatagramCameFromAndArrived) {
  SearchAndReceive();
  base_unit_.Reply("RPDISCOVERY/1 FOUND\n");
  ASSERT_EQ(sink_.WaitEvents(1), std::vector<std::string>{"found"});
  auto found = sink_.LastFound();
  EXPECT_EQ(found.device, "127.0.0.1");
  EXPECT_EQ(found.local, "127.0.0.1");
  EXPECT_EQ(found.url, "http:8888/orvanta-40917.ddl");

  // Fields that name the same addresses are taken.
  base_unit_.Reply(
      "RPDISCOVERY/1 FOUND\nbase-unit-ip: 127.0.0.1\ninterface-ip: 127.0.0.1\nbase-unit-mac: 00-11-22-33-44-55\n"
      "host-name: rp-bu\n");
  // Waiting for the second event first makes sure LastFound no longer gives the first report.
  ASSERT_EQ(sink_.WaitEvents(2).size(), 2u);
  found = sink_.LastFound();
  EXPECT_EQ(found.device, "127.0.0.1");
  EXPECT_EQ(found.local, "127.0.0.1");
  EXPECT_EQ(found.host, "rp-bu");
  EXPECT_EQ(found.device_mac, (std::vector<BYTE>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
}

// A host on the same network claims to be the base unit elsewhere, or says
// the report arrived on another interface: an error, never a report.
TEST_F(DiscoveryComponentTest, FoundNamingOtherAddressesIsAnError) {
  SearchAndReceive();
  FakeBaseUnit stranger("127.0.0.3");
  const std::vector<std::pair<FakeBaseUnit*, std::string>> spoofs = {
      {&stranger, "base-unit-ip: 127.0.0.1\n"},
      {&stranger, "base-unit-ip: 127.0.0.2\ninterface-ip: 127.0.0.1\n"},
      {&base_unit_, "interface-ip: 10.0.0.5\n"},
      {&base_unit_, "base-unit-ip: 127.0.0.1\ninterface-ip: 127.0.0.2\n"},
  };
  std::size_t events = 0;
  for (const auto& [sender, fields] : spoofs) {
    sender->SendTo(base_unit_.peer(), "RPDISCOVERY/1 FOUND\n" + fields);
    // Waiting after every send ties each result to its own datagram.
    EXPECT_EQ(sink_.WaitEvents(++events).back(), "error") << fields;
    EXPECT_EQ(sink_.last_error(), E_ACCESSDENIED) << fields;
  }
  // The stranger's own report, naming nothing, is where it came from.
  stranger.SendTo(base_unit_.peer(), "RPDISCOVERY/1 FOUND\n");
  EXPECT_EQ(sink_.WaitEvents(++events).back(), "found");
  EXPECT_EQ(sink_.LastFound().device, "127.0.0.3");
  EXPECT_EQ(sink_.LastFound().local, "127.0.0.1");
}

// While one event is being delivered, a flood queues at most 16 events; the
// rest is dropped with one line for the whole run of drops.
TEST_F(DiscoveryComponentTest, FloodQueuesABoundedNumberOfEvents) {
  // With the sink held inside the first report, nothing queued behind it can be delivered, so the
  // queue must reach its limit.
  HoldSinkInsideFound();
  ASSERT_FALSE(HasFatalFailure());
  testing::internal::CaptureStderr();
  // Starts at 1 because the held report has already been received. The first batch raises it to
  // 11, and ten batches to 101.
  int sent = 1;
  bool all_taken_in = true;
  for (int batch = 0; batch < 10 && all_taken_in; ++batch) {
    for (int i = 0; i < 10; ++i, ++sent) base_unit_.Reply("RPDISCOVERY/1 FOUND\n");
    // Paced so that the socket's own buffer never drops one.
    all_taken_in = WaitReceived(sent);
  }
  sink_.LetGo();
  ASSERT_TRUE(all_taken_in) << network_.received() << " of " << sent;
  // The held report and the 16 queued ones make 17. The other 84 of the 101 were dropped.
  ASSERT_EQ(sink_.WaitEvents(17).size(), 17u);
  // Sent only after the 17 events have been delivered, so the queue has room again. Its arrival as
  // the 18th event shows that delivery carries on after a run of drops.
  base_unit_.Reply("RPDISCOVERY/1 RESET\n");
  std::vector<std::string> events = sink_.WaitEvents(18);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(events.size(), 18u);
  EXPECT_EQ(std::count(events.begin(), events.end(), "found"), 17);
  EXPECT_EQ(events.back(), "reset");
  // The 84 drops must leave a single line in the log, and that line must mention dropping.
  std::size_t lines = std::count(log.begin(), log.end(), '\n');
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("dropping"), std::string::npos) << log;
}

// The datagrams are sent back to back, so the list also checks that events keep the order of
// arrival. An unknown kind such as STATUS becomes "ignored". Of the four errors, the first is the
// ERROR datagram and the other three come from an impossible address, a NUL byte and text without
// the magic.
TEST_F(DiscoveryComponentTest, OtherDatagramsBecomeTheirEventsInOrder) {
  SearchAndReceive();
  base_unit_.Reply("RPDISCOVERY/1 RESET\n");
  base_unit_.Reply("RPDISCOVERY/1 STATUS\n");
  base_unit_.Reply("RPDISCOVERY/1 ERROR\ncode: 0x80070005\n");
  base_unit_.Reply("RPDISCOVERY/1 FOUND\nbase-unit-ip: 300.1.1.1\n");
  // The address before the NUL is the sender's own: still malformed.
  base_unit_.Reply(std::string("RPDISCOVERY/1 FOUND\nbase-unit-ip: 127.0.0.1\0junk\n"sv));
  base_unit_.Reply("not a datagram");
  EXPECT_EQ(sink_.WaitEvents(6), (std::vector<std::string>{"reset", "ignored", "error", "error", "error", "error"}));
  // This is the HRESULT form of ERROR_INVALID_DATA, left by the last datagram. The 0x80070005 sent
  // earlier has been overwritten by then.
  EXPECT_EQ(sink_.last_error(), MakeHResult(0x8007000Du));
}

TEST_F(DiscoveryComponentTest, UnadviseWaitsForTheEventInProgress) {
  HoldSinkInsideFound();
  ASSERT_FALSE(HasFatalFailure());
  // Runs on another thread because the call is expected to block until LetGo, which this thread
  // has yet to call.
  auto unadvised = std::async(std::launch::async, [&] { return point_->Unadvise(cookie_); });
  // Still blocked after 200 ms counts as waiting. A slow machine can't fail this check, since
  // delay only makes a time-out more likely.
  EXPECT_EQ(unadvised.wait_for(200ms), std::future_status::timeout) << "Unadvise did not wait for OnFound";
  sink_.LetGo();
  EXPECT_EQ(unadvised.get(), S_OK);
  EXPECT_EQ(sink_.WaitEvents(1), std::vector<std::string>{"found"});
  // The cookie is used up by the first call, so a second one finds no connection.
  EXPECT_EQ(point_->Unadvise(cookie_), CONNECT_E_NOCONNECTION);
  cookie_ = 0;
}

TEST_F(DiscoveryComponentTest, LastReleaseWaitsForTheEventInProgress) {
  HoldSinkInsideFound();
  ASSERT_FALSE(HasFatalFailure());
  // Still subscribed: the last release ends the subscription itself.
  auto released = std::async(std::launch::async, [&] {
    // Both pointers are dropped without Unadvise, so the release has to end the subscription and
    // wait for OnFound by itself.
    point_.Reset();
    client_.Reset();
  });
  EXPECT_EQ(released.wait_for(200ms), std::future_status::timeout) << "the release did not wait for OnFound";
  sink_.LetGo();
  released.get();
  EXPECT_EQ(sink_.WaitEvents(1), std::vector<std::string>{"found"});
  // point_ is null now, so TearDown must not call Unadvise through it. It still checks that the
  // sink's reference was given back.
  cookie_ = 0;
}

TEST_F(DiscoveryComponentTest, ConnectionPointRefusesWhatItDoesNotOffer) {
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(client_.As(&container), S_OK);
  ComPtr<IConnectionPoint> other;
  // Only the events interface has a connection point. Even IUnknown, which the sink also answers
  // to, is refused, and other stays empty.
  EXPECT_EQ(container->FindConnectionPoint(IID_IUnknown, other.put()), CONNECT_E_NOCONNECTION);
  EXPECT_FALSE(other);
  IID iid{};
  EXPECT_EQ(point_->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, ICpcDiscoverClientEvents::kIid);
  ComPtr<IUnknown> unknown;
  // The connection point is an object apart from the client, reached through the container and not
  // by querying the client.
  EXPECT_EQ(client_->QueryInterface(IConnectionPoint::kIid, unknown.put_void()), E_NOINTERFACE);
}

// Does without the fixture, whose SetUp requires the creation to succeed. COM is therefore started
// and ended here.
TEST(DiscoveryComponentSettingsTest, BadBaseUnitAddressFailsTheCreation) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  // A host name is not accepted in place of a dotted address, and the mistake shows at creation,
  // not at the first search.
  setenv("ORVA_BASE_UNIT_ADDRESS", "base-unit.example", 1);
  ComPtr<ICpcDiscoverClient> client;
  EXPECT_EQ(CoCreateInstance(CLSID_CpcDiscoverClient, nullptr, CLSCTX_INPROC_SERVER, ICpcDiscoverClient::kIid,
                             client.put_void()),
            E_INVALIDARG);
  // The environment belongs to the whole process, so the bad value is removed before other tests
  // create a client.
  unsetenv("ORVA_BASE_UNIT_ADDRESS");
  CoUninitialize();
}

}  // namespace
