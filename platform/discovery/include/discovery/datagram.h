// The datagrams that the discovery component and the base unit exchange over
// UDP. One datagram is UTF-8 text of at most kMaxDatagramBytes bytes:
//
//   RPDISCOVERY/1 <KIND>\n
//   <name>: <value>\n        (zero or more fields, in any order)
//
// Kinds: SEARCH (component to base unit; field "ddl-url"), FOUND (base unit
// to component; all fields optional: "base-unit-ip", "interface-ip" (each,
// when given, the address the datagram came from or arrived at),
// "base-unit-mac", "interface-mac", "host-name", "ddl-url"), RESET (the base
// unit withdraws itself), ERROR (field "code", an HRESULT in decimal or 0x
// hex). Any other kind is an event that the component reports as ignored.
// Lines may end in "\r\n"; field names are lower case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace discovery {

inline constexpr std::string_view kDatagramMagic = "RPDISCOVERY/1";
inline constexpr std::size_t kMaxDatagramBytes = 1400;

struct Datagram {
  std::string kind;  // "SEARCH", "FOUND", "RESET", "ERROR" or another word
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field called name, or nullopt.
  std::optional<std::string> Field(std::string_view name) const;
  void Set(std::string name, std::string value);
};

// Gives the datagram's text.
std::string EncodeDatagram(const Datagram& datagram);

// Parses text; nullopt with *error set when it is no datagram of this format
// (wrong first line, a line that is no "name: value", a field holding a
// NUL byte, too long).
std::optional<Datagram> ParseDatagram(std::string_view text, std::string* error);

// Dotted IPv4 text to the four address bytes in network order; nullopt when
// it is no dotted quad.
std::optional<std::uint32_t> ParseIpv4(std::string_view text);
// The four bytes (network order, as held in memory) as dotted text.
std::string FormatIpv4(std::uint32_t network_order);

// "00-11-22-aa-bb-cc" or "00:11:22:AA:BB:CC" (any count of bytes, empty
// text for none) to bytes; nullopt when malformed.
std::optional<std::vector<std::uint8_t>> ParseHardwareAddress(std::string_view text);

}  // namespace discovery
