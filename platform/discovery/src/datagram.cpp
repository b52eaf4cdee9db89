/*
 * Reads and writes the text form of discovery datagrams: a first line of magic, one space and a
 * kind, then one "name: value" line per field. Parsing is the strict side: it bounds the size,
 * checks the character set of kind and names, and reports the first failure as a reason text.
 * Encoding writes what it is given without those checks. The address helpers turn field values
 * into binary and back, and no function here keeps state between calls.
 */
#include "discovery/datagram.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>

namespace discovery {
namespace {

// A trailing '\r' goes too, so lines ending in CRLF parse like lines ending in LF. A leading '\r'
// stays.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool IsFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The cast matters because the ctype functions are undefined for negative char values, which
    // bytes from 0x80 up can be.
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return false;
    }
  }
  return true;
}

bool IsKind(std::string_view kind) {
  if (kind.empty()) return false;
  for (char c : kind) {
    if (!(std::isupper(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

}  // namespace

// The first match wins. ParseDatagram appends repeated names as they come, so the earliest of them
// is the one read here.
std::optional<std::string> Datagram::Field(std::string_view name) const {
  for (const auto& [field_name, value] : fields) {
    if (field_name == name) return value;
  }
  return std::nullopt;
}

void Datagram::Set(std::string name, std::string value) {
  for (auto& [field_name, field_value] : fields) {
    if (field_name == name) {
      field_value = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::move(name), std::move(value));
}

std::string EncodeDatagram(const Datagram& datagram) {
  std::string text(kDatagramMagic);
  text += ' ';
  text += datagram.kind;
  text += '\n';
  for (const auto& [name, value] : datagram.fields) {
    text += name;
    text += ": ";
    text += value;
    text += '\n';
  }
  return text;
}

std::optional<Datagram> ParseDatagram(std::string_view text, std::string* error) {
  auto fail = [error](const char* why) -> std::optional<Datagram> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (text.size() > kMaxDatagramBytes) return fail("datagram too long");
  std::size_t end = text.find('\n');
  std::string_view first = Trim(text.substr(0, end));
  // The + 2 stands for the space and at least one character of kind. Trim has already removed a
  // trailing space, so a magic with nothing after it fails here.
  if (first.substr(0, kDatagramMagic.size()) != kDatagramMagic || first.size() < kDatagramMagic.size() + 2 ||
      first[kDatagramMagic.size()] != ' ') {
    return fail("not a discovery datagram");
  }
  Datagram datagram;
  std::string_view kind = first.substr(kDatagramMagic.size() + 1);
  if (!IsKind(kind)) return fail("malformed kind");
  datagram.kind = std::string(kind);
  // Here end is the newline closing the line just handled, or npos once the last line is done.
  // Text without any newline skips the loop and gives a datagram with no fields.
  while (end != std::string_view::npos) {
    text.remove_prefix(end + 1);
    end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    if (line.empty()) continue;
    // Only the first colon splits, so "ddl-url: http:8888/x.ddl" keeps "http:8888/x.ddl" whole.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("field without ':'");
    std::string_view name = Trim(line.substr(0, colon));
    if (!IsFieldName(name)) return fail("malformed field name");
    // A NUL would cut the value wherever it is read as C text.
    if (line.find('\0') != std::string_view::npos) return fail("field holding a NUL byte");
    datagram.fields.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
  }
  return datagram;
}

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  // inet_pton takes exactly four decimal parts, which is the form we send.
  std::string copy(Trim(text));
  in_addr address{};
  if (copy.empty() || copy.find('\0') != std::string::npos || inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return address.s_addr;
}

std::string FormatIpv4(std::uint32_t network_order) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&network_order);
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
         std::to_string(bytes[3]);
}

std::optional<std::vector<std::uint8_t>> ParseHardwareAddress(std::string_view text) {
  text = Trim(text);
  std::vector<std::uint8_t> bytes;
  while (!text.empty()) {
    if (text.size() < 2) return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + 2, value, 16);
    // Both digits must be used up: from_chars accepts "1-" but stops after the '1', which the
    // pointer check catches.
    if (ec != std::errc() || ptr != text.data() + 2) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(value));
    text.remove_prefix(2);
    if (!text.empty()) {
      if (text.front() != '-' && text.front() != ':') return std::nullopt;
      text.remove_prefix(1);
      if (text.empty()) return std::nullopt;
    }
  }
  return bytes;
}

}  // namespace discovery
