// The discovery component: one UDP socket, a thread that receives the base
// unit's datagrams, a bounded queue of their events, a thread that delivers
// them, and the COM faces around them.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "discovery/datagram.h"
#include "discovery/discovery.h"
#include "discovery/udp_network.h"
#include "win32/settings.h"
#include "win32/text.h"

const CLSID CLSID_CpcDiscoverClient = {0x12BA9C4D, 0x34B9, 0x4748, {0x98, 0x28, 0xDE, 0x51, 0x3A, 0x41, 0xC2, 0x7C}};

namespace discovery {
namespace {

using com::ComPtr;

// How long one receive waits before the loop looks at stop_ again, so Stop may wait about this
// long for the receiver. It is also the pause after a failed receive.
constexpr int kReceivePollMs = 100;
constexpr HRESULT kMalformedDatagram = MakeHResult(0x8007000Du);  // ERROR_INVALID_DATA as an HRESULT
// A FOUND that names a base unit other than its sender, or an interface
// other than the one it arrived on.
constexpr HRESULT kForeignAddress = E_ACCESSDENIED;
constexpr long kDefaultBaseUnitPort = 48888;

// What one FOUND datagram says, completed from where it came from.
struct Report {
  std::vector<std::uint8_t> local_mac;
  std::uint32_t local_address = 0;
  std::vector<std::uint8_t> device_mac;
  std::uint32_t device_address = 0;
  std::wstring host_name;
  std::wstring ddl_url;
};

// Empty input still gives a real array of length 0, so a null result means that the allocation
// failed. GiveArray relies on that to tell E_OUTOFMEMORY from an empty address.
SAFEARRAY* ToByteArray(const std::vector<std::uint8_t>& bytes) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  if (array == nullptr || bytes.empty()) return array;
  void* data = nullptr;
  if (SUCCEEDED(SafeArrayAccessData(array, &data))) {
    std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(array);
  }
  return array;
}

// One report as a COM object. report_ does not change after construction, so the getters need no
// lock when several subscribers read the same object; each array or string handed out is a fresh
// copy.
class Response final : public ICpcDiscoverResponse {
 public:
  explicit Response(Report report) : report_(std::move(report)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == ICpcDiscoverResponse::kIid) {
      *object = static_cast<ICpcDiscoverResponse*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return count_.Add(); }
  ULONG Release() override {
    ULONG left = count_.Drop();
    if (left == 0) delete this;
    return left;
  }

  HRESULT get_LocalMacAddress(SAFEARRAY** address) override { return GiveArray(report_.local_mac, address); }
  HRESULT get_LocalIPv4Address(BYTE address[4]) override { return GiveAddress(report_.local_address, address); }
  HRESULT get_DeviceMacAddress(SAFEARRAY** address) override { return GiveArray(report_.device_mac, address); }
  HRESULT get_DeviceIPv4Address(BYTE address[4]) override { return GiveAddress(report_.device_address, address); }
  HRESULT get_DeviceHostName(BSTR* name) override { return GiveString(report_.host_name, name); }
  HRESULT get_DeviceDDLUrl(BSTR* url) override { return GiveString(report_.ddl_url, url); }

 private:
  ~Response() = default;

  static HRESULT GiveArray(const std::vector<std::uint8_t>& bytes, SAFEARRAY** out) {
    if (out == nullptr) return E_POINTER;
    *out = ToByteArray(bytes);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  static HRESULT GiveAddress(std::uint32_t address, BYTE out[4]) {
    if (out == nullptr) return E_POINTER;
    std::memcpy(out, &address, 4);
    return S_OK;
  }
  static HRESULT GiveString(const std::wstring& text, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  com::RefCount count_;
  Report report_;
};

// What one event calls on each subscriber.
using Event = std::function<void(ICpcDiscoverClientEvents*)>;

// The events received but not delivered yet, at most kMaxUndeliveredEvents:
// a flood of datagrams costs bounded memory and bounded work. What comes
// while it is full is dropped, with one line on standard error for each run
// of drops.
class EventQueue {
 public:
  // Counts waiting events; the one being delivered has already left the queue. With one in
  // progress and 16 waiting, the next datagram's event is dropped.
  static constexpr std::size_t kMaxUndeliveredEvents = 16;

  // Queues event unless the queue is full or closed.
  void Push(Event event) {
    std::lock_guard lock(lock_);
    if (closed_) return;
    // A full queue drops instead of blocking, so a slow subscriber cannot hold up the receive loop
    // or Stop's join. If four events come while 16 wait, the first prints the line and the other
    // three go silently; the next event that fits clears the flag.
    if (events_.size() >= kMaxUndeliveredEvents) {
      if (!dropping_) {
        std::cerr << "discovery: " << kMaxUndeliveredEvents
                  << " events wait for delivery; dropping what comes until there is room\n";
      }
      dropping_ = true;
      return;
    }
    dropping_ = false;
    events_.push_back(std::move(event));
    ready_.notify_one();
  }

  // Waits for the next event; nullopt once the queue is closed.
  std::optional<Event> Pop() {
    std::unique_lock lock(lock_);
    ready_.wait(lock, [this] { return closed_ || !events_.empty(); });
    if (closed_) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

  // Drops what is queued and ends every Pop.
  void Close() {
    // Declared outside the lock's scope, so the queued events, and the reports they hold, are
    // destroyed after the lock is free.
    std::deque<Event> dropped;
    {
      std::lock_guard lock(lock_);
      closed_ = true;
      dropped.swap(events_);
    }
    ready_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Event> events_;
  bool closed_ = false;
  bool dropping_ = false;
};

// The socket, the subscribers and two threads: one receives the datagrams
// and queues their events, one delivers them. Shared between the COM object
// and its threads, so that a last Release made from inside an event can let
// the delivery thread finish on its own.
class Engine {
 public:
  // Takes over the open socket, which the destructor closes. The network is not owned and must
  // outlive the engine, which keeps using it even if SetCurrent installs another later.
  Engine(UdpNetwork* network, int socket, Ipv4Endpoint base_unit)
      : network_(network), socket_(socket), base_unit_(base_unit) {}
  ~Engine() { network_->Close(socket_); }

  static void Start(const std::shared_ptr<Engine>& engine) {
    // Each thread's lambda holds a shared_ptr, so the engine and its socket live until both loops
    // have ended. The owner must call Stop before it lets go; otherwise the loops would keep the
    // engine alive for good.
    engine->receiver_ = std::thread([engine] { engine->ReceiveLoop(); });
    engine->deliverer_ = std::thread([engine] { engine->DeliveryLoop(); });
  }

  // Ends both threads: joins them, or lets the delivery thread end by itself
  // when called on it. Gives the subscribers it still held, for the caller
  // to release.
  std::map<DWORD, ComPtr<ICpcDiscoverClientEvents>> Stop() {
    // stop_ ends the receive loop after at most about one poll and makes Advise refuse new sinks.
    // Closing the queue wakes the delivery thread, which would otherwise sleep in Pop and never be
    // joined.
    stop_.store(true);
    queue_.Close();
    if (receiver_.joinable()) receiver_.join();
    // A last Release inside an event arrives here on the delivery thread, which cannot join
    // itself. Once detached, it returns from the event, finds the queue closed and drops its
    // shared_ptr, which may be the last one and so close the socket.
    if (std::this_thread::get_id() == deliverer_.get_id()) {
      deliverer_.detach();
    } else if (deliverer_.joinable()) {
      deliverer_.join();
    }
    // An Advise that passed its stop_ test under this lock has its sink in the map by now, and
    // later ones are refused, so no subscriber is left behind.
    std::lock_guard lock(sinks_lock_);
    return std::move(sinks_);
  }

  // Sends from the socket that the receive loop reads, so an answer to the sender's port reaches
  // that loop. interval_ms is checked for its sign and has no other effect here.
  HRESULT Search(LONG interval_ms) {
    if (interval_ms < 0) return E_INVALIDARG;
    Datagram search;
    search.kind = "SEARCH";
    {
      std::lock_guard lock(url_lock_);
      if (!ddl_url_.empty()) search.Set("ddl-url", ddl_url_);
    }
    std::string error;
    if (!network_->SendTo(socket_, base_unit_, EncodeDatagram(search), &error)) return E_FAIL;
    return S_OK;
  }

  void SetDdlUrl(std::string url) {
    std::lock_guard lock(url_lock_);
    ddl_url_ = std::move(url);
  }

  HRESULT Advise(IUnknown* sink, DWORD* cookie) {
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    ComPtr<ICpcDiscoverClientEvents> events;
    // Done before the lock is taken, since QueryInterface is the subscriber's code and could call
    // back into Advise or Unadvise, which take the same lock.
    if (FAILED(sink->QueryInterface(ICpcDiscoverClientEvents::kIid, events.put_void())) || !events) {
      return CONNECT_E_CANNOTCONNECT;
    }
    std::lock_guard lock(sinks_lock_);
    if (stop_.load()) return CONNECT_E_ADVISELIMIT;
    *cookie = next_cookie_++;
    sinks_.emplace(*cookie, std::move(events));
    return S_OK;
  }

  // Erases the sink first, then waits for a delivery in progress. A delivery that starts after the
  // erase no longer copies the sink, so none calls it once the wait is over. The reference in
  // removed goes last, outside both locks.
  HRESULT Unadvise(DWORD cookie) {
    ComPtr<ICpcDiscoverClientEvents> removed;
    {
      std::lock_guard lock(sinks_lock_);
      auto found = sinks_.find(cookie);
      if (found == sinks_.end()) return CONNECT_E_NOCONNECTION;
      removed = std::move(found->second);
      sinks_.erase(found);
    }
    // An event in progress may still be calling the sink: wait for it, unless
    // this is that event calling back.
    if (std::this_thread::get_id() != deliverer_.get_id()) {
      std::lock_guard wait(delivery_lock_);
    }
    return S_OK;
  }

 private:
  void ReceiveLoop() {
    std::string payload;
    Ipv4Endpoint from;
    std::uint32_t arrival = 0;
    std::string error;
    while (!stop_.load()) {
      // The limit passed is 1400 bytes, and the network gives up to one byte more: a payload of
      // 1401 bytes shows that the datagram was too long, and ParseDatagram refuses it.
      ReceiveStatus status =
          network_->ReceiveFrom(socket_, kReceivePollMs, kMaxDatagramBytes, &payload, &from, &arrival, &error);
      if (stop_.load()) break;
      if (status == ReceiveStatus::kTimedOut) continue;
      if (status == ReceiveStatus::kFailed) {
        queue_.Push([](ICpcDiscoverClientEvents* sink) { sink->OnError(E_FAIL); });
        // Without the pause a socket that keeps failing would make this loop spin; with it there
        // are at most about ten errors a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(kReceivePollMs));
        continue;
      }
      queue_.Push(EventOf(payload, from, arrival));
    }
  }

  void DeliveryLoop() {
    while (std::optional<Event> event = queue_.Pop()) Deliver(*event);
  }

  // Runs on the receive thread. Parsing and checking happen here and the result is captured in the
  // event, so the delivery thread has nothing left to do but call the sinks.
  Event EventOf(const std::string& payload, const Ipv4Endpoint& from, std::uint32_t arrival) {
    std::string problem;
    std::optional<Datagram> datagram = ParseDatagram(payload, &problem);
    if (!datagram) return Error(kMalformedDatagram);
    if (datagram->kind == "FOUND") {
      HRESULT refused = S_OK;
      std::optional<Report> report = ReportOf(*datagram, from, arrival, &refused);
      if (!report) return Error(refused);
      ComPtr<ICpcDiscoverResponse> response;
      // Attach takes over the reference the new object starts with. The lambda's copy keeps the
      // report alive while the event is queued and lets it go if the event is dropped. Two
      // subscribers get the same object, each with a reference of its own.
      response.Attach(new Response(std::move(*report)));
      return [response](ICpcDiscoverClientEvents* sink) {
        response->AddRef();  // the subscriber's reference
        sink->OnFound(response.get());
      };
    }
    if (datagram->kind == "RESET") return [](ICpcDiscoverClientEvents* sink) { sink->OnFoundReset(); };
    if (datagram->kind == "ERROR") return Error(ErrorCodeOf(*datagram));
    return [](ICpcDiscoverClientEvents* sink) { sink->OnIgnoredEvent(); };
  }

  static Event Error(HRESULT code) {
    return [code](ICpcDiscoverClientEvents* sink) { sink->OnError(code); };
  }

  // The report of a FOUND: the addresses are where the datagram came from
  // and where it arrived; fields that name them must agree (*refused:
  // kForeignAddress), other fields must be well-formed (E_INVALIDARG).
  std::optional<Report> ReportOf(const Datagram& datagram, const Ipv4Endpoint& from, std::uint32_t arrival,
                                 HRESULT* refused) {
    Report report;
    report.device_address = from.address;
    report.local_address = arrival;
    *refused = E_INVALIDARG;
    // *refused stays E_INVALIDARG unless an address differs, so the other nullopt returns mean a
    // malformed value. Both sides are in network order and compare directly. An absent field is
    // not checked, and the report keeps the datagram's own addresses.
    for (auto [name, expected] : {std::pair{"base-unit-ip", from.address}, std::pair{"interface-ip", arrival}}) {
      if (auto text = datagram.Field(name)) {
        auto address = ParseIpv4(*text);
        if (!address) return std::nullopt;
        if (*address != expected) {
          *refused = kForeignAddress;
          return std::nullopt;
        }
      }
    }
    for (auto [name, bytes] : {std::pair{"base-unit-mac", &report.device_mac},
                               std::pair{"interface-mac", &report.local_mac}}) {
      if (auto text = datagram.Field(name)) {
        auto parsed = ParseHardwareAddress(*text);
        if (!parsed) return std::nullopt;
        *bytes = std::move(*parsed);
      }
    }
    report.host_name = win32::Widen(datagram.Field("host-name").value_or(""));
    // Without a URL of its own the report carries the one set for searches, which may be empty.
    // The lock is needed because SetDdlUrl runs on a caller's thread.
    if (auto url = datagram.Field("ddl-url")) {
      report.ddl_url = win32::Widen(*url);
    } else {
      std::lock_guard lock(url_lock_);
      report.ddl_url = win32::Widen(ddl_url_);
    }
    return report;
  }

  // Base 0 accepts decimal and 0x hex: 0x80070005 is read as 2147942405, which the casts turn into
  // the HRESULT -2147024891. That negative decimal gives the same bits, since stoul wraps it and
  // the cast keeps the low 32. Text without a number, or one too large for stoul, throws and gives
  // E_FAIL.
  static HRESULT ErrorCodeOf(const Datagram& datagram) {
    auto text = datagram.Field("code");
    if (!text) return E_FAIL;
    try {
      return static_cast<HRESULT>(static_cast<std::uint32_t>(std::stoul(*text, nullptr, 0)));
    } catch (const std::exception&) {
      return E_FAIL;
    }
  }

  // Calls event on every subscriber, one event at a time.
  void Deliver(const Event& event) {
    // Held for the whole round, so that Unadvise can wait for it. The sinks are copied with their
    // references and called without sinks_lock_, so a subscriber may call Advise or Unadvise from
    // inside the event. This takes delivery_lock_ before sinks_lock_; Unadvise does not hold both
    // at once.
    std::lock_guard delivering(delivery_lock_);
    std::vector<ComPtr<ICpcDiscoverClientEvents>> sinks;
    {
      std::lock_guard lock(sinks_lock_);
      for (const auto& [cookie, sink] : sinks_) sinks.push_back(sink);
    }
    for (const auto& sink : sinks) event(sink.get());
  }

  UdpNetwork* network_;
  int socket_;
  Ipv4Endpoint base_unit_;
  std::thread receiver_;
  std::thread deliverer_;
  std::atomic<bool> stop_{false};
  EventQueue queue_;
  std::mutex delivery_lock_;  // held while an event is delivered
  std::mutex sinks_lock_;
  std::map<DWORD, ComPtr<ICpcDiscoverClientEvents>> sinks_;
  DWORD next_cookie_ = 1;
  std::mutex url_lock_;
  std::string ddl_url_;
};

class DiscoverClient;

// The connection point of ICpcDiscoverClientEvents; lives inside the
// component and shares its reference count.
class EventsConnectionPoint final : public IConnectionPoint {
 public:
  explicit EventsConnectionPoint(DiscoverClient* owner) : owner_(owner) {}
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetConnectionInterface(IID* iid) override {
    if (iid == nullptr) return E_POINTER;
    *iid = ICpcDiscoverClientEvents::kIid;
    return S_OK;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;

 private:
  // A plain pointer without a reference: the point is a member of its owner, and a counted
  // reference would keep the owner alive forever.
  DiscoverClient* owner_;
};

class DiscoverClient final : public ICpcDiscoverClient, public IConnectionPointContainer {
 public:
  explicit DiscoverClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)), point_(this) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // Both bases derive from IUnknown, so a request for IUnknown must give the same side each
    // time: COM callers compare that pointer to tell whether two interfaces belong to one object.
    if (iid == IID_IUnknown || iid == ICpcDiscoverClient::kIid) {
      *object = static_cast<ICpcDiscoverClient*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
      *object = static_cast<IConnectionPointContainer*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return count_.Add(); }
  ULONG Release() override {
    ULONG left = count_.Drop();
    if (left == 0) delete this;
    return left;
  }

  HRESULT Search(LONG interval_ms) override { return engine_->Search(interval_ms); }
  HRESULT UnusedSlot2() override { return E_NOTIMPL; }
  HRESULT UnusedSlot3() override { return E_NOTIMPL; }
  HRESULT UnusedSlot4() override { return E_NOTIMPL; }
  HRESULT SetDeviceDDLUrl(const OLECHAR* url) override {
    if (url == nullptr) return E_POINTER;
    try {
      engine_->SetDdlUrl(win32::Narrow(url));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  HRESULT UnusedSlot6() override { return E_NOTIMPL; }
  HRESULT UnusedSlot7() override { return E_NOTIMPL; }
  HRESULT UnusedSlot8() override { return E_NOTIMPL; }
  HRESULT SetOptions(LONG options) override {
    options_.store(options);
    return S_OK;
  }

  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    if (point == nullptr) return E_POINTER;
    if (iid != ICpcDiscoverClientEvents::kIid) {
      *point = nullptr;
      return CONNECT_E_NOCONNECTION;
    }
    *point = &point_;
    // This counts on the owner, so a caller that holds just the connection point keeps the
    // component and its threads running.
    point_.AddRef();
    return S_OK;
  }

  Engine& engine() { return *engine_; }

 private:
  ~DiscoverClient() {
    // The subscribers are released outside the engine's locks: a release may
    // call back into whoever subscribed.
    auto sinks = engine_->Stop();
    sinks.clear();
  }

  com::RefCount count_;
  std::shared_ptr<Engine> engine_;
  EventsConnectionPoint point_;
  std::atomic<LONG> options_{0};
};

HRESULT EventsConnectionPoint::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}
ULONG EventsConnectionPoint::AddRef() { return owner_->AddRef(); }
ULONG EventsConnectionPoint::Release() { return owner_->Release(); }
HRESULT EventsConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (container == nullptr) return E_POINTER;
  *container = owner_;
  owner_->AddRef();
  return S_OK;
}
HRESULT EventsConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) { return owner_->engine().Advise(sink, cookie); }
HRESULT EventsConnectionPoint::Unadvise(DWORD cookie) { return owner_->engine().Unadvise(cookie); }

// A null port_name gives port 0, which lets the system choose. A named port is asked for with the
// bounds 1 to 65535, which fit the 16-bit cast. The address must be dotted IPv4, as no name lookup
// is done here.
std::optional<Ipv4Endpoint> EndpointSetting(const char* address_name, const char* fallback_address,
                                            const char* port_name, long fallback_port) {
  std::string address_text = win32::SettingOr(address_name, fallback_address);
  auto address = ParseIpv4(address_text);
  if (!address) {
    std::cerr << "discovery: " << address_name << " is no IPv4 address: " << address_text << "\n";
    return std::nullopt;
  }
  long long port = port_name ? win32::NumberSettingOr(port_name, fallback_port, 1, 65535) : 0;
  return Ipv4Endpoint{*address, static_cast<std::uint16_t>(port)};
}

HRESULT CreateDiscoverClient(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto base_unit = EndpointSetting("ORVA_BASE_UNIT_ADDRESS", "127.0.0.1", "ORVA_BASE_UNIT_PORT", kDefaultBaseUnitPort);
  auto local = EndpointSetting("ORVA_DISCOVERY_ADDRESS", "0.0.0.0", nullptr, 0);
  if (!base_unit || !local) return E_INVALIDARG;
  UdpNetwork* network = UdpNetwork::Current();
  std::string error;
  int socket = network->Open(*local, &error);
  if (socket < 0) {
    std::cerr << "discovery: cannot open the UDP socket: " << error << "\n";
    return E_FAIL;
  }
  auto engine = std::make_shared<Engine>(network, socket, *base_unit);
  Engine::Start(engine);
  auto* client = new DiscoverClient(std::move(engine));
  // The client starts with one reference and QueryInterface adds the caller's; the Release then
  // gives up the first. For an iid the client does not know, that Release is the last: it stops
  // both threads, the engine closes the socket, and *object stays null.
  HRESULT hr = client->QueryInterface(iid, object);
  client->Release();
  return hr;
}

// Runs with the static initialisation of this source file, so nobody has to call a setup function.
// The CLSID is defined in the same file, so linking that constant brings the registration along.
const bool registered = [] {
  com::RegisterClassFactory(CLSID_CpcDiscoverClient, CreateDiscoverClient);
  return true;
}();

}  // namespace
}  // namespace discovery
