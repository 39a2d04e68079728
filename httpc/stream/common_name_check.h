#pragma once

#include <optional>
#include <string>

#include <openssl/x509.h>

namespace httpc {

// Web PKI certificates may repeat a host name in the subject's common name only as a
// character-for-character copy of one of their DNS subject alternative names. Names are checked
// against the alternative names alone; this catches a certificate whose common name claims a
// name that they do not hold. Returns the first common name that looks like a host name (it has
// a dot and a letter, and only letters, digits, '-', '.' and '*') and is no such copy.
std::optional<std::string> common_name_outside_alt_names(const X509* leaf);

}  // namespace httpc
