// The trust store's cheap reading of certificates, against OpenSSL's own.
// Input: one byte choosing the mode, then
//   even: a text of PEM blocks, as a bundle or a directory's file holds them;
//   odd:  two DER names, the first up to a NUL.
//
// Properties: where the scan gives a block's subject and OpenSSL's PEM reader decodes the
// block, the subject is the one in OpenSSL's DER; the scan walks any text to its end. Two names
// that OpenSSL's comparison finds equal never have different match keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "fuzz/fuzz_input.h"
#include "httpc/stream/certificate_scan.h"

namespace {

using httpc::fuzzing::check;

std::optional<std::string> der_by_openssl(std::string_view block) {
  BIO* memory = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  std::optional<std::string> der;
  if (memory != nullptr && PEM_read_bio(memory, &label, &header, &data, &length) == 1) {
    der.emplace(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  OPENSSL_free(label);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(memory);
  ERR_clear_error();
  return der;
}

void check_blocks(std::string_view text) {
  std::size_t position = 0;
  std::size_t blocks = 0;
  while (auto block = httpc::next_certificate_block(text, position)) {
    check(position <= text.size() && ++blocks <= text.size(), "the scan moves forward");
    check(text.substr(0, position).ends_with(block->block), "a block ends where the scan stands");
    const auto scanned = httpc::plain_block_subject(block->block);
    if (!scanned) {
      continue;
    }
    const auto der = der_by_openssl(block->block);
    const auto subject = der ? httpc::certificate_subject(*der) : std::nullopt;
    if (subject) {
      check(*scanned == *subject, "the scanned subject is the one OpenSSL decodes");
    }
  }
}

X509_NAME* decoded_name(std::string_view der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  X509_NAME* name = d2i_X509_NAME(nullptr, &cursor, static_cast<long>(der.size()));
  ERR_clear_error();
  return name;
}

void check_names(std::string_view a, std::string_view b) {
  X509_NAME* name_a = decoded_name(a);
  X509_NAME* name_b = decoded_name(b);
  if (name_a != nullptr && name_b != nullptr && X509_NAME_cmp(name_a, name_b) == 0) {
    // The key of the bytes OpenSSL read: d2i may stop before the end of its input.
    const unsigned char* der_a = nullptr;
    const unsigned char* der_b = nullptr;
    std::size_t length_a = 0;
    std::size_t length_b = 0;
    X509_NAME_get0_der(name_a, &der_a, &length_a);
    X509_NAME_get0_der(name_b, &der_b, &length_b);
    const auto key_a = httpc::name_match_key({reinterpret_cast<const char*>(der_a), length_a});
    const auto key_b = httpc::name_match_key({reinterpret_cast<const char*>(der_b), length_b});
    if (key_a && key_b) {
      check(*key_a == *key_b, "names OpenSSL finds equal share a match key");
    }
  }
  X509_NAME_free(name_a);
  X509_NAME_free(name_b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  httpc::fuzzing::FuzzInput input(data, size);
  if (input.byte() % 2 == 0) {
    check_blocks(input.rest());
  } else {
    const std::string_view first = input.field();
    check_names(first, input.rest());
  }
  return 0;
}
