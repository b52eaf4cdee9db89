/*
 * Implements the UDP network interface on Linux sockets, passing plain descriptors that the caller
 * gets from Open and gives back to Close. The implementation holds no state of its own, so one
 * shared instance serves as the default. A process-wide atomic pointer can put another
 * implementation in its place, which Current then returns. Failures come back as a status plus a
 * text built from errno.
 */
#include "discovery/udp_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace discovery {
namespace {

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The address is already in network order and is copied as it is; only the port is converted.
sockaddr_in ToSockaddr(const Ipv4Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = endpoint.address;
  address.sin_port = htons(endpoint.port);
  return address;
}

class SocketUdpNetwork : public UdpNetwork {
 public:
  int Open(const Ipv4Endpoint& local, std::string* error) override {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = ErrnoText("socket");
      return -1;
    }
    int on = 1;
    sockaddr_in address = ToSockaddr(local);
    // Packet info is switched on before bind, so it is in force before a datagram can reach the
    // port. The error text is built before close, which may change errno.
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      *error = ErrnoText("bind");
      ::close(fd);
      return -1;
    }
    return fd;
  }

  bool LocalEndpoint(int socket, Ipv4Endpoint* local, std::string* error) override {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      *error = ErrnoText("getsockname");
      return false;
    }
    local->address = address.sin_addr.s_addr;
    local->port = ntohs(address.sin_port);
    return true;
  }

  bool SendTo(int socket, const Ipv4Endpoint& peer, const std::string& payload, std::string* error) override {
    sockaddr_in address = ToSockaddr(peer);
    ssize_t sent = ::sendto(socket, payload.data(), payload.size(), MSG_NOSIGNAL,
                            reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (sent != static_cast<ssize_t>(payload.size())) {
      *error = sent < 0 ? ErrnoText("sendto") : std::string("sendto: datagram cut");
      return false;
    }
    return true;
  }

  ReceiveStatus ReceiveFrom(int socket, int timeout_ms, std::size_t max_bytes, std::string* payload,
                            Ipv4Endpoint* from, std::uint32_t* arrival, std::string* error) override {
    pollfd waiting{socket, POLLIN, 0};
    int ready = ::poll(&waiting, 1, timeout_ms);
    // An interrupted wait counts as a time-out, so kTimedOut can come before timeout_ms has
    // passed.
    if (ready == 0 || (ready < 0 && errno == EINTR)) return ReceiveStatus::kTimedOut;
    if (ready < 0) {
      *error = ErrnoText("poll");
      return ReceiveStatus::kFailed;
    }
    // One spare byte makes an oversized datagram visible: with max_bytes of 100, one of 150 bytes
    // comes back as 101, not as a plausible 100.
    payload->assign(max_bytes + 1, '\0');
    sockaddr_in sender{};
    // CMSG_FIRSTHDR reads this buffer as a cmsghdr, so a plain char array needs the alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec buffer{payload->data(), payload->size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // poll can report a datagram that the kernel then discards, for example on a bad checksum.
    // Without MSG_DONTWAIT the call could then block past the time-out.
    ssize_t received = ::recvmsg(socket, &message, MSG_DONTWAIT);
    if (received < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReceiveStatus::kTimedOut;
      *error = ErrnoText("recvmsg");
      return ReceiveStatus::kFailed;
    }
    payload->resize(static_cast<std::size_t>(received));
    from->address = sender.sin_addr.s_addr;
    from->port = ntohs(sender.sin_port);
    *arrival = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
        // ipi_addr is the destination address from the IP header, in network order. Without this
        // control message, arrival stays 0.
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(header), sizeof info);
        *arrival = info.ipi_addr.s_addr;
      }
    }
    return ReceiveStatus::kReceived;
  }

  void Close(int socket) override { ::close(socket); }
};

SocketUdpNetwork& DefaultNetwork() {
  // Never destroyed: the component of a global client closes its socket
  // during exit, after function-local statics would be gone.
  static SocketUdpNetwork* network = new SocketUdpNetwork;
  return *network;
}

// Null selects the default network. The pointer is not owned, so whoever sets it must keep the
// object alive while it is in use.
std::atomic<UdpNetwork*> current_network{nullptr};

}  // namespace

UdpNetwork* UdpNetwork::Current() {
  UdpNetwork* network = current_network.load();
  return network != nullptr ? network : &DefaultNetwork();
}

void UdpNetwork::SetCurrent(UdpNetwork* network) { current_network.store(network); }

}  // namespace discovery
