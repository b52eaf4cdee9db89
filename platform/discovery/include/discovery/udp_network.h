// The UDP service under the discovery component: one narrow interface, the
// socket-backed implementation behind Current(), and a wrapper that tests
// subclass to make a single call fail.
#pragma once

#include <cstdint>
#include <string>

namespace discovery {

struct Ipv4Endpoint {
  std::uint32_t address = 0;  // network order, as held in memory
  std::uint16_t port = 0;     // host order
};

enum class ReceiveStatus { kReceived, kTimedOut, kFailed };

class UdpNetwork {
 public:
  virtual ~UdpNetwork() = default;

  // Opens a UDP socket bound to local (port 0: any free one) that also learns
  // the arrival address of each datagram; a socket number >= 0, or -1 with
  // *error describing the failure. The caller owns the socket (Close).
  virtual int Open(const Ipv4Endpoint& local, std::string* error) = 0;

  // The endpoint the socket is bound to; false with *error when unknown.
  virtual bool LocalEndpoint(int socket, Ipv4Endpoint* local, std::string* error) = 0;

  // Sends payload as one datagram to peer; true when it was sent, false with
  // *error otherwise.
  virtual bool SendTo(int socket, const Ipv4Endpoint& peer, const std::string& payload, std::string* error) = 0;

  // Waits up to timeout_ms for one datagram: kReceived with its payload
  // (cut to max_bytes + 1 so that an oversized one shows), its sender and the
  // local address it arrived on; kTimedOut; or kFailed with *error.
  virtual ReceiveStatus ReceiveFrom(int socket, int timeout_ms, std::size_t max_bytes, std::string* payload,
                                    Ipv4Endpoint* from, std::uint32_t* arrival, std::string* error) = 0;

  // Closes the socket; the number is invalid afterwards.
  virtual void Close(int socket) = 0;

  // The network the component uses; SetCurrent(nullptr) restores the
  // socket-backed default. The caller keeps ownership of what it sets.
  static UdpNetwork* Current();
  static void SetCurrent(UdpNetwork* network);
};

// Forwards every call to target (which the wrapper does not own).
class UdpNetworkWrapper : public UdpNetwork {
 public:
  explicit UdpNetworkWrapper(UdpNetwork* target) : target_(target) {}
  int Open(const Ipv4Endpoint& local, std::string* error) override { return target_->Open(local, error); }
  bool LocalEndpoint(int socket, Ipv4Endpoint* local, std::string* error) override {
    return target_->LocalEndpoint(socket, local, error);
  }
  bool SendTo(int socket, const Ipv4Endpoint& peer, const std::string& payload, std::string* error) override {
    return target_->SendTo(socket, peer, payload, error);
  }
  ReceiveStatus ReceiveFrom(int socket, int timeout_ms, std::size_t max_bytes, std::string* payload,
                            Ipv4Endpoint* from, std::uint32_t* arrival, std::string* error) override {
    return target_->ReceiveFrom(socket, timeout_ms, max_bytes, payload, from, arrival, error);
  }
  void Close(int socket) override { target_->Close(socket); }

 private:
  UdpNetwork* target_;
};

}  // namespace discovery
