#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Reading just enough of a PEM certificate to know its subject, without OpenSSL: the trust store
// holds ~150 roots and a verification wants one or two of them, so the others are only scanned.

namespace httpc {

// One PEM certificate block of a text.
struct PemCertificateBlock {
  std::string_view block;     // from "-----BEGIN" to the end of the END line's dashes
  bool trusted_form = false;  // "TRUSTED CERTIFICATE": trust settings follow the certificate
};

// The first certificate block of `text` at or after `position`, which then points past it;
// blocks of other labels (keys, parameters) are passed over. nullopt at the end.
std::optional<PemCertificateBlock> next_certificate_block(std::string_view text,
                                                          std::size_t& position);

// The DER bytes of the subject name of the certificate (or trusted certificate: the
// certificate, then its trust settings) that `der` begins with, found without decoding the
// certificate (RFC 5280 section 4.1: Certificate, TBSCertificate, [0] version, serial, signature
// algorithm, issuer, validity, subject).
std::optional<std::string_view> certificate_subject(std::string_view der);

// The subject name's DER of a PEM certificate block, decoded from as few of its base64 bytes as
// that takes. nullopt when the block is not in the plain form (base64 lines straight after the
// BEGIN line, each ending in LF or CRLF) or holds no certificate; such blocks are left to
// OpenSSL's PEM reader.
std::optional<std::string> plain_block_subject(std::string_view block);

// A key that two names share whenever OpenSSL's name comparison finds them equal (it compares
// canonical forms: string types converted to UTF-8, ASCII case folded, white space collapsed):
// a hash of, per relative distinguished name, its attributes in any order, each its type and,
// for a string value, its ASCII letters and digits lower-cased, for any other value the raw
// bytes. Names of unequal keys are never equal; names of equal keys need the full comparison.
// nullopt when `name_der` does not parse.
std::optional<std::uint64_t> name_match_key(std::string_view name_der);

}  // namespace httpc
