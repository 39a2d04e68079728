#include "httpc/client/no_proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "httpc/base/ascii.h"

namespace httpc {
namespace {

// An IPv4 address is kept as its IPv4-mapped IPv6 form, so that one comparison serves both.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool is_v4 = false;
};

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// Addresses and ranges are short: anything longer is no address.
constexpr std::size_t kMaxAddressText = 64;
constexpr unsigned kMaxPort = 65535;

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddressText) {
    return std::nullopt;
  }
  const std::string terminated(text);
  IpAddress address;
  std::uint8_t v4[4];
  if (inet_pton(AF_INET, terminated.c_str(), v4) == 1) {
    std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), address.bytes.begin());
    std::copy(std::begin(v4), std::end(v4), address.bytes.begin() + kV4MappedPrefix.size());
    address.is_v4 = true;
    return address;
  }
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) {
    return address;
  }
  return std::nullopt;
}

// True when the first `prefix_bits` bits of the two addresses agree.
bool same_prefix(const IpAddress& a, const IpAddress& b, unsigned prefix_bits) {
  const unsigned whole_bytes = prefix_bits / 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole_bytes, b.bytes.begin())) {
    return false;
  }
  const unsigned rest_bits = prefix_bits % 8;
  if (rest_bits == 0) {
    return true;
  }
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest_bits));
  return (a.bytes[whole_bytes] & mask) == (b.bytes[whole_bytes] & mask);
}

std::optional<unsigned> parse_decimal(std::string_view digits, unsigned max) {
  if (digits.empty() || digits.size() > 5) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= max ? std::optional<unsigned>(value) : std::nullopt;
}

using ascii::lower_cased;

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string_view without_trailing_dot(std::string_view name) {
  return name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
}

// One entry of the list, split into its host part and its port.
struct Entry {
  std::string_view host;  // a name, an address, or an address range, without brackets
  std::optional<std::uint16_t> port;
};

std::optional<Entry> split_entry(std::string_view entry) {
  std::string_view host = entry;
  std::string_view port_text;
  if (entry.starts_with('[')) {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    host = entry.substr(1, close - 1);
    // Brackets hold an IPv6 address or range, as in a URL; a bracketed name is no entry.
    if (host.find(':') == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) {
        return std::nullopt;
      }
      port_text = rest.substr(1);
    }
  } else if (const std::size_t colon = entry.find(':');
             colon != std::string_view::npos &&
             entry.find(':', colon + 1) == std::string_view::npos) {
    // One colon separates a port; more make an IPv6 address without brackets.
    host = entry.substr(0, colon);
    port_text = entry.substr(colon + 1);
  }
  Entry split{host, std::nullopt};
  if (!port_text.empty() || entry.ends_with(':')) {
    const std::optional<unsigned> port = parse_decimal(port_text, kMaxPort);
    if (!port) {
      return std::nullopt;
    }
    split.port = static_cast<std::uint16_t>(*port);
  }
  return split;
}

// Whether an entry's host part (an address, a range, or a name) covers the target.
bool host_matches(std::string_view entry_host, const std::optional<IpAddress>& target_address,
                  std::string_view target_name) {
  if (const std::size_t slash = entry_host.find('/'); slash != std::string_view::npos) {
    const std::optional<IpAddress> network = parse_ip(entry_host.substr(0, slash));
    if (!network || !target_address || network->is_v4 != target_address->is_v4) {
      return false;
    }
    const std::optional<unsigned> bits =
        parse_decimal(entry_host.substr(slash + 1), network->is_v4 ? 32 : 128);
    if (!bits) {
      return false;
    }
    // An IPv4 prefix counts from the start of the address's IPv4 part.
    const unsigned offset = network->is_v4 ? 8 * kV4MappedPrefix.size() : 0;
    return same_prefix(*network, *target_address, offset + *bits);
  }
  if (const std::optional<IpAddress> address = parse_ip(entry_host)) {
    return target_address && address->bytes == target_address->bytes;
  }
  std::string_view name = without_trailing_dot(entry_host);
  const bool names_below = name.starts_with('.') || name.starts_with("*.");
  if (name.starts_with("*.")) {
    name.remove_prefix(1);
  }
  if (name.starts_with('.')) {
    name.remove_prefix(1);
  }
  if (name.empty()) {
    return false;
  }
  // The entry is read as the target's host was: in its ASCII form, and as an address where the
  // resolver would take it for one ("10.1"); a domain (".1") is only ever a name.
  const Result<Host> entry = host_of_name(name);
  if (!entry) {
    return false;
  }
  if (entry->kind != HostKind::kName && !names_below) {
    const std::optional<IpAddress> address = parse_ip(entry->canonical);
    return target_address && address && address->bytes == target_address->bytes;
  }
  if (target_address) {
    return false;
  }
  name = without_trailing_dot(entry->wire);
  return target_name == name || (target_name.size() > name.size() && target_name.ends_with(name) &&
                                 target_name[target_name.size() - name.size() - 1] == '.');
}

}  // namespace

bool no_proxy_matches(std::string_view no_proxy, const Host& host, std::uint16_t port) {
  const bool named = host.kind == HostKind::kName;
  const std::optional<IpAddress> target_address = named ? std::nullopt : parse_ip(host.canonical);
  const std::string_view target_name =
      named ? without_trailing_dot(host.canonical) : std::string_view();

  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string lowered = lower_cased(trimmed(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (lowered.empty()) {
      continue;
    }
    if (lowered == "*") {
      return true;
    }
    const std::optional<Entry> entry = split_entry(lowered);
    if (!entry || (entry->port && *entry->port != port)) {
      continue;
    }
    if (host_matches(entry->host, target_address, target_name)) {
      return true;
    }
  }
  return false;
}

bool is_loopback_host(const Host& host) {
  if (host.kind == HostKind::kName) {
    return without_trailing_dot(host.canonical) == "localhost";
  }
  const std::optional<IpAddress> address = parse_ip(host.canonical);
  if (!address) {
    return false;
  }
  constexpr std::array<std::uint8_t, 16> kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  const bool mapped =
      std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), address->bytes.begin());
  return address->bytes == kIpv6Loopback || (mapped && address->bytes[12] == 127);
}

}  // namespace httpc
