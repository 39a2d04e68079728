#include "httpc/base/url.h"

#include <idn2.h>

#include <cstdint>
#include <memory>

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

struct Idn2Free {
  void operator()(std::uint8_t* p) const { idn2_free(p); }
};

// The UTS #46 lookup form of `name`: non-transitional first, as current browsers do, and
// transitional for the names that only the older mapping accepts. The error holds libidn2's
// reason for the non-transitional failure.
Result<std::string> idna_lookup(const std::string& name, std::string_view as_written) {
  const auto* input = reinterpret_cast<const std::uint8_t*>(name.c_str());
  int first_error = IDN2_OK;
  for (const int mapping : {IDN2_NONTRANSITIONAL, IDN2_TRANSITIONAL}) {
    std::uint8_t* raw_output = nullptr;
    const int rc = idn2_lookup_u8(input, &raw_output, mapping | IDN2_NFC_INPUT);
    const std::unique_ptr<std::uint8_t, Idn2Free> output(raw_output);
    if (rc == IDN2_OK && output) {
      return std::string(reinterpret_cast<const char*>(output.get()));
    }
    if (first_error == IDN2_OK) {
      first_error = rc;
    }
  }
  return fail(ErrorKind::kInvalidUrl, "invalid host name " +
                                          quote_start(as_written, kMaxShownHostBytes) + ": " +
                                          url_detail::lower_cased(idn2_strerror(first_error)));
}

}  // namespace

Result<std::string> wire_host(const Url& url) {
  if (url.host_kind != HostKind::kName) {
    return url.host;
  }
  if (url.host.empty()) {
    return fail(ErrorKind::kInvalidUrl, "missing host");
  }
  const std::string name = percent_decode(url.host);
  std::string ascii;
  if (is_ascii(name)) {
    ascii = url_detail::lower_cased(name);
  } else {
    Result<std::string> converted = idna_lookup(name, url.host);
    if (!converted) {
      return converted;
    }
    ascii = url_detail::lower_cased(*converted);
  }
  if (const char unfit = first_unfit_byte(ascii); unfit != 0) {
    return fail(ErrorKind::kInvalidUrl,
                "invalid host name " + quote_start(url.host, kMaxShownHostBytes) + ": character " +
                    quote(std::string_view(&unfit, 1)) + " not allowed");
  }
  return ascii;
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
