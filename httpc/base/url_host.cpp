#include "httpc/base/url_host.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "httpc/base/idna_library.h"
#include "httpc/base/text.h"
#include "httpc/base/url_chars.h"

namespace httpc {
namespace {

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

// The first byte of an ASCII host name that has no place in DNS, SNI or a Host header, or 0.
char first_unfit_byte(std::string_view ascii_name) {
  for (const char c : ascii_name) {
    if (!url_detail::is_unreserved_or_sub_delim(c)) {
      return c;
    }
  }
  return 0;
}

std::string_view without_trailing_dot(std::string_view name) {
  return name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
}

// DNS carries a name of at most 253 bytes, a trailing dot aside, in labels of at most 63
// (RFC 1035 section 2.3.4): a longer one can be resolved by no server, nor named in SNI.
constexpr std::size_t kMaxNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool has_long_label(std::string_view name) {
  for (std::size_t start = 0; start < name.size();) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    if (dot - start > kMaxLabelBytes) {
      return true;
    }
    start = dot + 1;
  }
  return false;
}

bool has_empty_label(std::string_view absolute_or_relative_name) {
  const std::string_view name = without_trailing_dot(absolute_or_relative_name);
  return name.empty() || name.starts_with('.') || name.ends_with('.') ||
         name.find("..") != std::string_view::npos;
}

struct Idn2Free {
  void operator()(std::uint8_t* p) const { idna_library::functions().free(p); }
};

std::unexpected<Error> invalid_name(std::string_view as_written, std::string_view reason) {
  return fail(ErrorKind::kInvalidUrl, "invalid host name " +
                                          quote_start(as_written, kMaxShownHostBytes) + ": " +
                                          std::string(reason));
}

// The UTS #46 lookup form of `name`: non-transitional first, as current browsers do, and
// transitional for the names that only the older mapping accepts. The error holds libidn2's
// reason for the non-transitional failure.
Result<std::string> idna_lookup(const std::string& name, std::string_view as_written) {
  const idna_library::Functions& idn2 = idna_library::functions();
  if (!idn2.loaded()) {
    return invalid_name(as_written, std::string("cannot map it to ASCII: ") +
                                        idna_library::kFileName + " could not be loaded");
  }
  const auto* input = reinterpret_cast<const std::uint8_t*>(name.c_str());
  int first_error = IDN2_OK;
  for (const int mapping : {IDN2_NONTRANSITIONAL, IDN2_TRANSITIONAL}) {
    std::uint8_t* raw_output = nullptr;
    const int rc = idn2.lookup_u8(input, &raw_output, mapping | IDN2_NFC_INPUT);
    const std::unique_ptr<std::uint8_t, Idn2Free> output(raw_output);
    if (rc == IDN2_OK && output) {
      return std::string(reinterpret_cast<const char*>(output.get()));
    }
    if (first_error == IDN2_OK) {
      first_error = rc;
    }
  }
  return invalid_name(as_written, url_detail::lower_cased(idn2.strerror(first_error)));
}

Result<std::string> ascii_form(const std::string& name, std::string_view as_written) {
  if (is_ascii(name)) {
    return url_detail::lower_cased(name);
  }
  Result<std::string> converted = idna_lookup(name, as_written);
  if (!converted) {
    return converted;
  }
  return url_detail::lower_cased(*converted);
}

// The dotted quad of `name` when the system resolver reads it as an IPv4 address: inet_aton's
// forms, of one to four parts in decimal, octal or hex, which getaddrinfo takes for an address
// before it asks any name service. `name` holds only bytes that first_unfit_byte() lets through,
// so inet_aton's leniency after a blank never comes into play.
std::optional<std::string> resolver_ipv4(std::string_view name) {
  in_addr address{};
  if (name.empty() || ::inet_aton(std::string(name).c_str(), &address) == 0) {
    return std::nullopt;
  }
  std::array<char, INET_ADDRSTRLEN> text{};
  if (::inet_ntop(AF_INET, &address, text.data(), text.size()) == nullptr) {
    return std::nullopt;
  }
  return std::string(text.data());
}

// RFC 5952 text of an IPv6 literal that the URL parser accepted.
std::string canonical_ipv6(const std::string& literal) {
  in6_addr address{};
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1 ||
      ::inet_ntop(AF_INET6, &address, text.data(), text.size()) == nullptr) {
    return literal;
  }
  return std::string(text.data());
}

// host_of() for a registered name, `name` once percent-decoded; errors quote `as_written`.
Result<Host> host_of_registered_name(const std::string& name, std::string_view as_written) {
  Result<std::string> ascii = ascii_form(name, as_written);
  if (!ascii) {
    return std::unexpected(std::move(ascii.error()));
  }
  if (const char unfit = first_unfit_byte(*ascii); unfit != 0) {
    return invalid_name(as_written,
                        "character " + quote(std::string_view(&unfit, 1)) + " not allowed");
  }
  if (without_trailing_dot(*ascii).empty()) {
    return invalid_name(as_written, "maps to an empty name");
  }
  if (has_empty_label(*ascii)) {
    return invalid_name(as_written, "empty label");
  }
  if (std::optional<std::string> address = resolver_ipv4(without_trailing_dot(*ascii))) {
    return Host{HostKind::kIpv4, std::move(*address), std::move(*ascii)};
  }
  // Checked on the mapped name, so that every spelling of one name meets the same limits.
  if (without_trailing_dot(*ascii).size() > kMaxNameBytes) {
    return invalid_name(as_written, "longer than " + std::to_string(kMaxNameBytes) + " bytes");
  }
  if (has_long_label(*ascii)) {
    return invalid_name(as_written,
                        "label longer than " + std::to_string(kMaxLabelBytes) + " bytes");
  }
  return Host{HostKind::kName, *ascii, *ascii};
}

}  // namespace

std::string_view Host::tls_name() const {
  return kind == HostKind::kName ? without_trailing_dot(canonical) : std::string_view(canonical);
}

Result<Host> host_of(const Url& url) {
  switch (url.host_kind) {
    case HostKind::kIpv4:
      return Host{HostKind::kIpv4, url.host, url.host};
    case HostKind::kIpv6:
      return Host{HostKind::kIpv6, canonical_ipv6(url.host), url.host};
    case HostKind::kName:
      break;
  }
  if (url.host.empty()) {
    return fail(ErrorKind::kInvalidUrl, "missing host");
  }
  return host_of_registered_name(percent_decode(url.host), url.host);
}

Result<Host> host_of_name(std::string_view name) {
  return host_of_registered_name(std::string(name), name);
}

Result<std::string> wire_host(const Url& url) {
  Result<Host> host = host_of(url);
  if (!host) {
    return std::unexpected(std::move(host.error()));
  }
  return std::move(host->wire);
}

Result<std::string> authority(const Url& url) {
  Result<std::string> host = wire_host(url);
  if (!host) {
    return host;
  }
  return authority(url, *host);
}

std::string authority(const Url& url, std::string_view url_wire_host) {
  std::string text = url.host_kind == HostKind::kIpv6 ? "[" + std::string(url_wire_host) + "]"
                                                      : std::string(url_wire_host);
  Url defaults;
  defaults.scheme = url.scheme;
  if (url.port && *url.port != defaults.effective_port()) {
    text += ':';
    text += std::to_string(*url.port);
  }
  return text;
}

}  // namespace httpc
