#include "httpc/stream/certificate_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace httpc {

namespace {

// One DER element: its tag, the whole encoding and the content.
struct Element {
  unsigned char tag = 0;
  std::string_view whole;
  std::string_view content;
};

struct Header {
  unsigned char tag = 0;
  std::size_t header_size = 0;
  std::size_t length = 0;
};

// The tag and definite length at the start of `input` (single-byte tags, lengths of at most four
// bytes); nullopt when `input` is too short to hold them or they are of another form.
std::optional<Header> read_header(std::string_view input) {
  if (input.size() < 2) {
    return std::nullopt;
  }
  Header header{static_cast<unsigned char>(input[0]), 2, static_cast<unsigned char>(input[1])};
  if ((header.tag & 0x1f) == 0x1f) {
    return std::nullopt;
  }
  if (header.length >= 0x80) {
    const std::size_t length_bytes = header.length & 0x7f;
    if (length_bytes == 0 || length_bytes > 4 || input.size() < 2 + length_bytes) {
      return std::nullopt;
    }
    header.length = 0;
    for (std::size_t i = 0; i < length_bytes; ++i) {
      header.length = (header.length << 8) | static_cast<unsigned char>(input[2 + i]);
    }
    header.header_size += length_bytes;
  }
  return header;
}

// The element at the start of `input`, which it then leaves; nullopt when `input` does not hold
// all of it.
std::optional<Element> next_element(std::string_view& input) {
  const auto header = read_header(input);
  if (!header || input.size() - header->header_size < header->length) {
    return std::nullopt;
  }
  const std::size_t size = header->header_size + header->length;
  Element element{header->tag, input.substr(0, size),
                  input.substr(header->header_size, header->length)};
  input.remove_prefix(size);
  return element;
}

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
constexpr unsigned char kObjectIdentifier = 0x06;
constexpr unsigned char kExplicitVersion = 0xa0;

constexpr unsigned char kInvalid = 0xff;
constexpr unsigned char kLineBreak = 0xfe;

constexpr std::array<unsigned char, 256> base64_values() {
  std::array<unsigned char, 256> values{};
  values.fill(kInvalid);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  }
  values['\n'] = kLineBreak;
  values['\r'] = kLineBreak;
  return values;
}
constexpr std::array<unsigned char, 256> kBase64Values = base64_values();

// Decodes base64 lines, a prefix at a time, up to the first kMaxBytes bytes: a subject that
// ends beyond them is left to the PEM reader.
class Base64Lines {
 public:
  static constexpr std::size_t kMaxBytes = 4096;

  explicit Base64Lines(std::string_view text)
      : next_(text.data()), end_(text.data() + text.size()) {}

  // Decodes until at least `wanted` bytes are decoded or the text ends. Returns false once it
  // met anything but the alphabet and line ends (LF or CRLF), padding and empty lines included:
  // the bytes decoded up to there stay right. (An empty line would end a PEM header, making
  // what stands before it no data at all.)
  bool decode(std::size_t wanted) {
    char* out = decoded_.data() + filled_;
    const char* const out_end = decoded_.data() + std::min(wanted, kMaxBytes);
    while (out < out_end && next_ != end_) {
      // Four characters of the alphabet at once, as nearly all are.
      if (end_ - next_ >= 4) {
        const unsigned a = kBase64Values[static_cast<unsigned char>(next_[0])];
        const unsigned b = kBase64Values[static_cast<unsigned char>(next_[1])];
        const unsigned c = kBase64Values[static_cast<unsigned char>(next_[2])];
        const unsigned d = kBase64Values[static_cast<unsigned char>(next_[3])];
        if (group_size_ == 0 && (a | b | c | d) < 64) {
          const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
          out[0] = static_cast<char>(group >> 16);
          out[1] = static_cast<char>(group >> 8);
          out[2] = static_cast<char>(group);
          out += 3;
          next_ += 4;
          line_start_ = false;
          continue;
        }
      }
      const char character = *next_;
      const unsigned char value = kBase64Values[static_cast<unsigned char>(character)];
      const bool bad_line_end =
          value == kLineBreak &&
          (line_start_ || (character == '\r' && (end_ - next_ < 2 || next_[1] != '\n')));
      if (value == kInvalid || bad_line_end) {
        stopped_ = true;
        break;
      }
      ++next_;
      if (value == kLineBreak) {
        line_start_ = character == '\n';
        continue;
      }
      line_start_ = false;
      group_ = (group_ << 6) | value;
      if (++group_size_ == 4) {
        out[0] = static_cast<char>(group_ >> 16);
        out[1] = static_cast<char>(group_ >> 8);
        out[2] = static_cast<char>(group_);
        out += 3;
        group_ = 0;
        group_size_ = 0;
      }
    }
    filled_ = static_cast<std::size_t>(out - decoded_.data());
    return !stopped_;
  }

  std::string_view decoded() const { return std::string_view(decoded_.data(), filled_); }
  bool at_end() const { return stopped_ || next_ == end_; }

 private:
  const char* next_;
  const char* end_;
  std::array<char, kMaxBytes + 3> decoded_;  // only the first filled_ bytes are set
  std::size_t filled_ = 0;
  std::uint32_t group_ = 0;
  int group_size_ = 0;
  bool line_start_ = true;
  bool stopped_ = false;
};

bool is_string_tag(unsigned char tag) {
  // UTF8String, NumericString to IA5String, GraphicString to BMPString.
  return tag == 0x0c || (tag >= 0x12 && tag <= 0x16) || (tag >= 0x19 && tag <= 0x1e);
}

// FNV-1a, 64 bits.
constexpr std::uint64_t kHashStart = 0xcbf29ce484222325ULL;

std::uint64_t hash_byte(std::uint64_t hash, unsigned char byte) {
  return (hash ^ byte) * 0x100000001b3ULL;
}

std::uint64_t hash_bytes(std::uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash = hash_byte(hash, static_cast<unsigned char>(c));
  }
  return hash_byte(hash, 0xff);  // ends the part, so that two parts cannot run together
}

// A final mix, so that summing attributes' hashes does not let them cancel out.
std::uint64_t mixed(std::uint64_t hash) {
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  return hash;
}

// Each ASCII letter lower-cased, each digit as it is; 0 for every other byte.
constexpr std::array<unsigned char, 256> folded_letters_and_digits() {
  std::array<unsigned char, 256> folded{};
  for (int c = '0'; c <= '9'; ++c) {
    folded[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c);
  }
  for (int c = 'a'; c <= 'z'; ++c) {
    folded[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c);
    folded[static_cast<std::size_t>(c - 'a' + 'A')] = static_cast<unsigned char>(c);
  }
  return folded;
}
constexpr std::array<unsigned char, 256> kFoldedLetterOrDigit = folded_letters_and_digits();

// Hashes the ASCII letters and digits of a string value, lower-cased: what its canonical form
// keeps of them whatever the string type, case and spacing. BMPString is UTF-16,
// UniversalString UTF-32, every other type one byte a character (multi-byte UTF-8 and Latin-1
// bytes are not ASCII). nullopt for a length that is no whole number of characters.
std::optional<std::uint64_t> hash_letters_and_digits(std::uint64_t hash, unsigned char tag,
                                                     std::string_view value) {
  constexpr unsigned char kBmpString = 0x1e;
  constexpr unsigned char kUniversalString = 0x1c;
  const std::size_t width = tag == kBmpString ? 2 : tag == kUniversalString ? 4 : 1;
  if (value.size() % width != 0) {
    return std::nullopt;
  }
  if (width == 1) {
    for (const char c : value) {
      if (const unsigned char folded = kFoldedLetterOrDigit[static_cast<unsigned char>(c)]) {
        hash = hash_byte(hash, folded);
      }
    }
    return hash_byte(hash, 0xff);
  }
  for (std::size_t i = 0; i < value.size(); i += width) {
    bool high_zero = true;
    for (std::size_t j = 0; j + 1 < width; ++j) {
      high_zero = high_zero && value[i + j] == '\0';
    }
    const unsigned char folded =
        kFoldedLetterOrDigit[static_cast<unsigned char>(value[i + width - 1])];
    if (high_zero && folded != 0) {
      hash = hash_byte(hash, folded);
    }
  }
  return hash_byte(hash, 0xff);
}

// Whether `lines` (which follow a line end) hold a line that OpenSSL's PEM reader may take for
// an empty one: it strips the bytes up to ' ' from a line's end (and, comparing signed chars,
// those from 0x80), so a line of blanks, controls or such bytes reads as empty. Any line that
// begins with one of them counts.
bool has_empty_line(std::string_view lines) {
  const char* line = lines.data();
  const char* const end = lines.data() + lines.size();
  while (line < end) {
    const auto first = static_cast<unsigned char>(*line);
    if (first <= ' ' || first >= 0x80) {
      return true;
    }
    const void* line_end = std::memchr(line, '\n', static_cast<std::size_t>(end - line));
    if (line_end == nullptr) {
      return false;
    }
    line = static_cast<const char*>(line_end) + 1;
  }
  return false;
}

// certificate_subject() of a prefix of the encoding: the certificate's and the TBSCertificate's
// headers must be there, not all of their contents. Where this prefix gives no answer and a
// longer one could, `wanted` is the length of the prefix that holds the element the answer
// waits for (or its header); else 0.
std::optional<std::string_view> subject_in_prefix(std::string_view der, std::size_t& wanted) {
  wanted = 0;
  // The prefix length that holds the whole element at `at` (or, unreadable, its longest header).
  const auto holding = [&](std::string_view at) {
    const std::size_t offset = static_cast<std::size_t>(at.data() - der.data());
    const auto header = read_header(at);
    return header ? offset + header->header_size + header->length : offset + 6;
  };
  std::string_view rest = der;
  bool cut = false;                          // the prefix ends inside the TBSCertificate
  for (int level = 0; level < 2; ++level) {  // Certificate, TBSCertificate
    const auto header = read_header(rest);
    if (!header) {
      if (rest.size() < 6) {
        wanted = holding(rest);
      }
      return std::nullopt;
    }
    if (header->tag != kSequence) {
      return std::nullopt;
    }
    rest.remove_prefix(header->header_size);
    cut = rest.size() < header->length;
    rest = rest.substr(0, header->length);  // what follows is not part of it
  }
  // [0] version, serial, signature algorithm, issuer, validity, then the subject.
  const bool has_version = !rest.empty() && static_cast<unsigned char>(rest[0]) == kExplicitVersion;
  for (int skipped = 0; skipped <= (has_version ? 5 : 4); ++skipped) {
    const std::string_view at = rest;
    auto element = next_element(rest);
    if (!element) {
      if (cut) {
        wanted = holding(at);
      }
      return std::nullopt;
    }
    if (skipped == (has_version ? 5 : 4)) {
      return element->tag == kSequence ? std::optional(element->whole) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<PemCertificateBlock> next_certificate_block(std::string_view text,
                                                          std::size_t& position) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  while (true) {
    const std::size_t begin = text.find(kBegin, position);
    const std::size_t label_start = begin + kBegin.size();
    const std::size_t label_end =
        begin == std::string_view::npos ? begin : text.find(kDashes, label_start);
    if (label_end == std::string_view::npos) {
      position = text.size();
      return std::nullopt;
    }
    const std::string_view label = text.substr(label_start, label_end - label_start);
    // The END line of this label: "-----END " label "-----".
    std::size_t end = label_end;
    while (true) {
      end = text.find(kEnd, end);
      if (end == std::string_view::npos) {
        position = text.size();
        return std::nullopt;
      }
      const std::string_view rest = text.substr(end + kEnd.size());
      if (rest.starts_with(label) && rest.substr(label.size()).starts_with(kDashes)) {
        break;
      }
      end += kEnd.size();
    }
    position = end + kEnd.size() + label.size() + kDashes.size();
    if (label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE") {
      return PemCertificateBlock{text.substr(begin, position - begin),
                                 label == "TRUSTED CERTIFICATE"};
    }
  }
}

std::optional<std::string_view> certificate_subject(std::string_view der) {
  std::string_view rest = der;
  auto certificate = next_element(rest);
  if (!certificate || certificate->tag != kSequence) {
    return std::nullopt;
  }
  std::string_view content = certificate->content;
  if (!next_element(content)) {  // the TBSCertificate must be whole too
    return std::nullopt;
  }
  std::size_t wanted = 0;
  return subject_in_prefix(der, wanted);
}

std::optional<std::string> plain_block_subject(std::string_view block) {
  // The BEGIN line is "-----BEGIN " label "-----" alone; the base64 lines follow.
  const std::size_t line_end = block.find('\n');
  if (line_end == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view begin_line = block.substr(0, line_end);
  if (begin_line.ends_with('\r')) {
    begin_line.remove_suffix(1);
  }
  if (begin_line.size() < 16 || !begin_line.ends_with("-----")) {
    return std::nullopt;
  }
  // OpenSSL's PEM reader takes a line with a colon, and all lines before an empty one, for
  // headers: such a block's data may start further on than its first base64 line.
  const std::string_view lines = block.substr(line_end + 1);
  if (lines.find(':') != std::string_view::npos || has_empty_line(lines)) {
    return std::nullopt;
  }
  Base64Lines body(lines);
  // Decoded only as far as the subject: a first part, within which many subjects end, then up
  // to the end of whichever element the search waits for.
  for (std::size_t wanted = 224;;) {
    const bool clean = body.decode(wanted);
    if (auto subject = subject_in_prefix(body.decoded(), wanted)) {
      return std::string(*subject);
    }
    if (!clean || wanted <= body.decoded().size() || body.at_end() ||
        body.decoded().size() >= Base64Lines::kMaxBytes) {
      return std::nullopt;
    }
  }
}

std::optional<std::uint64_t> name_match_key(std::string_view name_der) {
  auto name = next_element(name_der);
  if (!name || name->tag != kSequence || !name_der.empty()) {
    return std::nullopt;
  }
  std::uint64_t key = kHashStart;
  std::string_view rdns = name->content;
  while (!rdns.empty()) {
    auto rdn = next_element(rdns);
    if (!rdn || rdn->tag != kSet) {
      return std::nullopt;
    }
    // The order within a set does not count: its attributes' hashes are summed.
    std::uint64_t attributes = 0;
    std::string_view avas = rdn->content;
    if (avas.empty()) {
      continue;  // an empty set adds nothing to the canonical form
    }
    while (!avas.empty()) {
      auto ava = next_element(avas);
      if (!ava || ava->tag != kSequence) {
        return std::nullopt;
      }
      std::string_view parts = ava->content;
      auto type = next_element(parts);
      auto value = next_element(parts);
      if (!type || type->tag != kObjectIdentifier || !value || !parts.empty()) {
        return std::nullopt;
      }
      constexpr unsigned char kConstructed = 0x20;
      if ((value->tag & kConstructed) != 0 &&
          is_string_tag(static_cast<unsigned char>(value->tag & ~kConstructed))) {
        return std::nullopt;  // a string in pieces: BER, which only the full comparison reads
      }
      std::uint64_t attribute = hash_bytes(kHashStart, type->content);
      if (is_string_tag(value->tag)) {
        auto folded =
            hash_letters_and_digits(hash_byte(attribute, 's'), value->tag, value->content);
        if (!folded) {
          return std::nullopt;
        }
        attribute = *folded;
      } else {
        attribute = hash_bytes(hash_byte(hash_byte(attribute, 'r'), value->tag), value->content);
      }
      attributes += mixed(attribute);
    }
    for (int shift = 0; shift < 64; shift += 8) {
      key = hash_byte(key, static_cast<unsigned char>(attributes >> shift));
    }
  }
  return key;
}

}  // namespace httpc
