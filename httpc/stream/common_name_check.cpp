/*
 * Walks the subject's common names in order and looks up each plausible host name among the leaf's
 * DNS alternative names, stopping at the first without an exact match. Names are compared as views
 * into OpenSSL's strings; the one returned is copied.
 */
#include "httpc/stream/common_name_check.h"

#include <string_view>

#include <openssl/x509v3.h>

namespace httpc {
namespace {

bool looks_like_host_name(std::string_view text) {
  bool has_dot = false;
  bool has_letter = false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    has_letter = has_letter || letter;
    has_dot = has_dot || c == '.';
    if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '.' && c != '*') {
      return false;
    }
  }
  return has_dot && has_letter;
}

// Borrows the string's bytes, so it must not outlive them; the stored length keeps any embedded
// zero byte.
std::string_view text_of(const ASN1_STRING* string) {
  return std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)),
                          static_cast<std::size_t>(ASN1_STRING_length(string)));
}

bool is_dns_alt_name(const X509* leaf, std::string_view name) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  // Null also when the extension is repeated or undecodable: the name then counts as uncopied.
  if (names == nullptr) {
    return false;
  }
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
    found = entry->type == GEN_DNS && text_of(entry->d.dNSName) == name;
  }
  // The decoded list belongs to the caller.
  GENERAL_NAMES_free(names);
  return found;
}

}  // namespace

std::optional<std::string> common_name_outside_alt_names(const X509* leaf) {
  const X509_NAME* subject = X509_get_subject_name(leaf);
  // The search resumes after the index given, so -1 starts at the first entry.
  for (int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); at >= 0;
       at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    const std::string_view name = text_of(value);
    if (looks_like_host_name(name) && !is_dns_alt_name(leaf, name)) {
      return std::string(name);
    }
  }
  return std::nullopt;
}

}  // namespace httpc
