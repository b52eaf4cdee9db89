// Bytes in as one datagram: the parser either refuses them or gives a
// datagram that encodes back to text it parses the same way; every field
// value goes through the address parsers the component uses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "discovery/datagram.h"

namespace {

void Require(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto datagram = discovery::ParseDatagram(text, &error);
  if (!datagram) {
    Require(!error.empty());
    return 0;
  }
  Require(size <= discovery::kMaxDatagramBytes);
  Require(!datagram->kind.empty());

  std::string encoded = discovery::EncodeDatagram(*datagram);
  if (encoded.size() <= discovery::kMaxDatagramBytes) {
    auto again = discovery::ParseDatagram(encoded, &error);
    Require(again.has_value());
    Require(again->kind == datagram->kind);
    Require(again->fields == datagram->fields);
  }

  for (const auto& [name, value] : datagram->fields) {
    Require(datagram->Field(name).has_value());
    if (auto address = discovery::ParseIpv4(value)) {
      Require(discovery::ParseIpv4(discovery::FormatIpv4(*address)) == address);
    }
    if (auto bytes = discovery::ParseHardwareAddress(value)) Require(bytes->size() <= value.size() / 2 + 1);
  }
  return 0;
}
