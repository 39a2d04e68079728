#include "httpc/stream/certificate_scan.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "tests/unit/stream/tls_test_pki.h"

namespace httpc {
namespace {

using testing::TestAuthority;

// What OpenSSL's PEM reader, as the trust store uses it, makes of the first block of `pem`: the
// subject's DER.
std::optional<std::string> subject_by_openssl(const std::string& pem) {
  BIO* memory = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  X509* certificate = nullptr;
  if (PEM_read_bio(memory, &label, &header, &data, &length) == 1) {
    const unsigned char* cursor = data;
    certificate = d2i_X509_AUX(nullptr, &cursor, length);
  }
  OPENSSL_free(label);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(memory);
  if (certificate == nullptr) {
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  const int der_length = i2d_X509_NAME(X509_get_subject_name(certificate), &der);
  std::string subject(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_length));
  OPENSSL_free(der);
  X509_free(certificate);
  return subject;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A self-signed certificate whose issuer and subject hold `units` long attributes each.
std::string long_named_certificate_pem(int units) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  X509_NAME* name = X509_NAME_new();
  for (int i = 0; i < units; ++i) {
    const std::string unit = "organisational unit " + std::to_string(i) + std::string(40, 'u');
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(unit.data()),
                               static_cast<int>(unit.size()), -1, 0);
  }
  X509_set_version(certificate, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
  X509_set_subject_name(certificate, name);
  X509_set_issuer_name(certificate, name);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  X509_sign(certificate, key, EVP_sha256());
  std::string pem = testing::pem_of(certificate);
  X509_NAME_free(name);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return pem;
}

TEST(PlainBlockSubject, ReadsThePlainFormAndLeavesOtherFormsToThePemReader) {
  // Issuer and subject end beyond the first bytes that the scan decodes.
  const std::string pem = long_named_certificate_pem(8);
  ASSERT_GT(pem.size(), 1200u);
  const std::string first_line_end = pem.substr(0, pem.find('\n', pem.find('\n') + 1));
  struct Case {
    const char* label;
    std::string pem;
    bool plain;
  };
  const Case cases[] = {
      {"as written", pem, true},
      {"CRLF line ends", replaced(pem, "\n", "\r\n"), true},
      {"short certificate", TestAuthority("short").certificate_pem(), true},
      {"subject beyond the first 4 KiB", long_named_certificate_pem(40), false},
      {"trusted form", replaced(pem, "CERTIFICATE", "TRUSTED CERTIFICATE"), true},
      // The PEM reader takes these; the scan leaves them to it.
      {"space after the first base64 line", replaced(pem, first_line_end, first_line_end + " "),
       false},
      {"a header",
       replaced(pem, "-----BEGIN CERTIFICATE-----\n",
                "-----BEGIN CERTIFICATE-----\nComment: x\n\n"),
       false},
      // A line that reads as empty once its blanks are stripped makes the lines before it
      // headers, though they look like the start of another certificate.
      {"a line of blanks",
       replaced(
           pem, "-----BEGIN CERTIFICATE-----\n",
           "-----BEGIN CERTIFICATE-----\n" + testing::other_certificate_start_line() + "\n \t\n"),
       false},
      {"a line of a byte from 0x80",
       replaced(
           pem, "-----BEGIN CERTIFICATE-----\n",
           "-----BEGIN CERTIFICATE-----\n" + testing::other_certificate_start_line() + "\n\xff\n"),
       false},
  };
  for (const Case& row : cases) {
    std::size_t position = 0;
    const auto block = next_certificate_block(row.pem, position);
    ASSERT_TRUE(block) << row.label;
    EXPECT_EQ(block->trusted_form, row.pem.find("TRUSTED") != std::string::npos) << row.label;
    const auto scanned = plain_block_subject(block->block);
    ASSERT_TRUE(subject_by_openssl(row.pem)) << row.label;
    if (row.plain) {
      ASSERT_TRUE(scanned) << row.label;
      EXPECT_EQ(scanned, subject_by_openssl(row.pem)) << row.label;
    } else {
      EXPECT_EQ(scanned, std::nullopt) << row.label;
    }
  }
}

TEST(PlainBlockSubject, GivesNothingForDamagedOrForeignBlocks) {
  const std::string pem = TestAuthority("scan root").certificate_pem();
  std::string truncated = pem.substr(0, pem.find('\n') + 30) + "\n-----END CERTIFICATE-----\n";
  // An empty line, even one after the subject, makes OpenSSL's PEM reader take the lines
  // before it for headers.
  const std::size_t last_line = pem.rfind('\n', pem.rfind("-----END") - 2);
  const std::string empty_line = pem.substr(0, last_line) + "\n" + pem.substr(last_line);
  const std::string blocks[] = {
      truncated,
      empty_line,
      replaced(empty_line, "\n", "\r\n"),
      replaced(pem, "MII", "MI*"),
      "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n",
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
  };
  for (const std::string& text : blocks) {
    std::size_t position = 0;
    const auto block = next_certificate_block(text, position);
    ASSERT_TRUE(block) << text;
    EXPECT_EQ(plain_block_subject(block->block), std::nullopt) << text;
  }
  // Blocks of other labels are passed over; an unended block ends the text.
  const std::string mixed = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + pem +
                            "-----BEGIN CERTIFICATE-----\nAAAA\n";
  std::size_t position = 0;
  auto first = next_certificate_block(mixed, position);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->block, pem.substr(0, pem.size() - 1));
  EXPECT_EQ(next_certificate_block(mixed, position), std::nullopt);
}

TEST(CertificateSubject, LooksOnlyInsideTheTbsCertificate) {
  const std::string pem = TestAuthority("scan root").certificate_pem();
  BIO* memory = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(memory, nullptr, nullptr, nullptr);
  BIO_free(memory);
  ASSERT_NE(certificate, nullptr);
  unsigned char* bytes = nullptr;
  const int length = i2d_X509(certificate, &bytes);
  std::string der(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  OPENSSL_free(bytes);
  EXPECT_EQ(certificate_subject(der), subject_by_openssl(pem));
  X509_free(certificate);
  // The TBSCertificate (30 81 xx or 30 82 xx xx after the certificate's header) cut down to
  // a few bytes: the fields after it belong to the certificate, not to it.
  const std::size_t tbs = static_cast<unsigned char>(der[1]) == 0x82 ? 4 : 3;
  ASSERT_EQ(static_cast<unsigned char>(der[tbs]), 0x30);
  const std::size_t length_bytes = static_cast<unsigned char>(der[tbs + 1]) & 0x7f;
  for (std::size_t i = 0; i < length_bytes; ++i) {
    der[tbs + 2 + i] = i + 1 == length_bytes ? '\x05' : '\0';
  }
  EXPECT_EQ(certificate_subject(der), std::nullopt);
}

struct Attribute {
  const char* field;
  int type;  // V_ASN1_* string type, or MBSTRING_ASC
  std::string value;
  int set = 0;  // 0: a new relative distinguished name; -1: joins the previous one
};

std::string name_der(const std::vector<Attribute>& attributes) {
  X509_NAME* name = X509_NAME_new();
  for (const Attribute& attribute : attributes) {
    std::string bytes = attribute.value;
    if (attribute.type == V_ASN1_BMPSTRING) {
      bytes.clear();
      for (char c : attribute.value) {
        bytes += '\0';
        bytes += c;
      }
    }
    X509_NAME_add_entry_by_txt(name, attribute.field, attribute.type,
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()), -1, attribute.set);
  }
  unsigned char* der = nullptr;
  const int length = i2d_X509_NAME(name, &der);
  std::string result(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  X509_NAME_free(name);
  return result;
}

bool openssl_finds_equal(const std::string& a, const std::string& b) {
  const auto* cursor_a = reinterpret_cast<const unsigned char*>(a.data());
  const auto* cursor_b = reinterpret_cast<const unsigned char*>(b.data());
  X509_NAME* name_a = d2i_X509_NAME(nullptr, &cursor_a, static_cast<long>(a.size()));
  X509_NAME* name_b = d2i_X509_NAME(nullptr, &cursor_b, static_cast<long>(b.size()));
  const bool equal = name_a != nullptr && name_b != nullptr && X509_NAME_cmp(name_a, name_b) == 0;
  X509_NAME_free(name_a);
  X509_NAME_free(name_b);
  return equal;
}

TEST(NameMatchKey, NamesOpenSslFindsEqualShareAKeyAndOthersMostlyDoNot) {
  constexpr int kPrintable = V_ASN1_PRINTABLESTRING;
  constexpr int kUtf8 = V_ASN1_UTF8STRING;
  constexpr int kBmp = V_ASN1_BMPSTRING;
  constexpr int kIa5 = V_ASN1_IA5STRING;
  struct Case {
    const char* label;
    std::vector<Attribute> a;
    std::vector<Attribute> b;
    bool equal;
  };
  const Case cases[] = {
      {"same bytes", {{"CN", kUtf8, "Root"}}, {{"CN", kUtf8, "Root"}}, true},
      {"case, spacing and string type",
       {{"C", kPrintable, "DE"}, {"CN", kPrintable, "Example Root CA"}},
       {{"C", kUtf8, "de"}, {"CN", kUtf8, "  example   root ca "}},
       true},
      {"UTF-16", {{"O", kBmp, "Example Org"}}, {{"O", kUtf8, "EXAMPLE ORG"}}, true},
      {"IA5", {{"CN", kIa5, "root.example"}}, {{"CN", kUtf8, "Root.Example"}}, true},
      {"attribute order within a set",
       {{"O", kUtf8, "Org"}, {"CN", kUtf8, "Root", -1}},
       {{"CN", kUtf8, "root"}, {"O", kUtf8, "org", -1}},
       true},
      {"other text", {{"CN", kUtf8, "Root A"}}, {{"CN", kUtf8, "Root B"}}, false},
      {"other attribute", {{"O", kUtf8, "Root"}}, {{"OU", kUtf8, "Root"}}, false},
      {"other order of sets",
       {{"O", kUtf8, "Org"}, {"CN", kUtf8, "Root"}},
       {{"CN", kUtf8, "Root"}, {"O", kUtf8, "Org"}},
       false},
      {"one set or two",
       {{"O", kUtf8, "Org"}, {"CN", kUtf8, "Root", -1}},
       {{"O", kUtf8, "Org"}, {"CN", kUtf8, "Root"}},
       false},
  };
  for (const Case& row : cases) {
    const std::string a = name_der(row.a);
    const std::string b = name_der(row.b);
    ASSERT_EQ(openssl_finds_equal(a, b), row.equal) << row.label;
    const auto key_a = name_match_key(a);
    const auto key_b = name_match_key(b);
    ASSERT_TRUE(key_a && key_b) << row.label;
    EXPECT_EQ(*key_a == *key_b, row.equal) << row.label;
  }
  EXPECT_EQ(name_match_key("\x30\x05\x31\x03"), std::nullopt);  // cut short
}

}  // namespace
}  // namespace httpc
