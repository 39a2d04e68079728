#include "httpc/codec/http1_body_framing.h"

#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "httpc/base/ascii.h"
#include "httpc/base/text.h"

namespace httpc {
namespace {

using ascii::equals_ignoring_case;
using ascii::is_blank;

// A decimal number below 2^63, as Content-Length may give it (RFC 9110 section 8.6).
std::optional<std::uint64_t> parse_length(std::string_view digits) {
  constexpr std::uint64_t kMaxLength = std::numeric_limits<std::int64_t>::max();
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMaxLength - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Result<std::optional<std::uint64_t>> content_length(const std::vector<Header>& headers) {
  std::optional<std::uint64_t> length;
  for (const Header& header : headers) {
    if (header.name != "content-length") {
      continue;
    }
    std::optional<Error> error;
    for_each_list_element(header.value, [&](std::string_view element) {
      const std::optional<std::uint64_t> parsed = parse_length(element);
      if (!parsed) {
        error.emplace(ErrorKind::kProtocol,
                      "invalid Content-Length " + quote_start(header.value, kMaxQuotedLineBytes));
        return false;
      }
      if (length && *length != *parsed) {
        error.emplace(ErrorKind::kProtocol, "invalid Content-Length: differing values " +
                                                std::to_string(*length) + " and " +
                                                std::to_string(*parsed));
        return false;
      }
      length = parsed;
      return true;
    });
    if (error) {
      return std::unexpected(std::move(*error));
    }
  }
  return length;
}

Result<FramingChoice> choose_framing(const Http1Head& head) {
  if ((head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304) {
    return FramingChoice{BodyFraming::kNone, 0, false};
  }
  // The codings of all Transfer-Encoding fields, in order, make one list. Transfer codings are
  // hop-by-hop and the recipient removes them, and a server may apply none but chunked to a
  // request that, like ours, sends no TE field: any other coding fails the response, naming it,
  // since reading through it would hand on bytes still so coded. "identity", the old name of no
  // coding at all that some servers still send, is dropped wherever it stands; a list of nothing
  // else is no Transfer-Encoding, so Content-Length frames the body as the servers that send it
  // mean it to, though the connection, dubious, carries no further request.
  bool has_transfer_encoding = false;
  bool names_a_coding = false;
  std::string all_codings;
  std::string unsupported_codings;
  std::size_t chunked_count = 0;
  bool last_is_chunked = false;
  for (const Header& header : head.headers) {
    if (header.name != "transfer-encoding") {
      continue;
    }
    has_transfer_encoding = true;
    if (!all_codings.empty()) {
      all_codings += ", ";
    }
    all_codings += header.value;
    for_each_list_element(header.value, [&](std::string_view coding) {
      if (coding.empty()) {
        return true;
      }
      names_a_coding = true;
      if (equals_ignoring_case(coding, "identity")) {
        return true;
      }
      last_is_chunked = equals_ignoring_case(coding, "chunked");
      if (last_is_chunked) {
        ++chunked_count;
      } else {
        unsupported_codings += unsupported_codings.empty() ? "" : ", ";
        unsupported_codings += coding;
      }
      return true;
    });
  }
  auto length = content_length(head.headers);
  if (has_transfer_encoding) {
    if (!names_a_coding || (last_is_chunked && chunked_count > 1)) {
      return fail(ErrorKind::kProtocol,
                  "invalid Transfer-Encoding " + quote_start(all_codings, kMaxQuotedLineBytes));
    }
    if (!unsupported_codings.empty()) {
      return fail(ErrorKind::kProtocol, "unsupported transfer coding " +
                                            quote_start(unsupported_codings, kMaxQuotedLineBytes));
    }
    if (last_is_chunked) {
      const bool forbids_reuse = head.minor == 0 || !length.has_value() || length->has_value();
      return FramingChoice{BodyFraming::kChunked, 0, forbids_reuse};
    }
  }
  if (!length) {
    return std::unexpected(std::move(length.error()));
  }
  if (length->has_value()) {
    return FramingChoice{BodyFraming::kContentLength, **length, has_transfer_encoding};
  }
  return FramingChoice{BodyFraming::kUntilClose, 0, false};
}

Error content_length_eof_error(std::uint64_t received, std::uint64_t length) {
  return Error(ErrorKind::kUnexpectedEof, "unexpected EOF: connection closed after " +
                                              std::to_string(received) + " of " +
                                              std::to_string(length) + " body bytes");
}

Error chunked_eof_error() {
  return Error(ErrorKind::kUnexpectedEof, "unexpected EOF in chunked body");
}

namespace {

using ascii::is_token_char;

std::size_t token_length(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size() && is_token_char(text[length])) {
    ++length;
  }
  return length;
}

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) {
    text.remove_prefix(1);
  }
  return text;
}

// The length of the quoted-string at the start of `text` (RFC 9110 section 5.6.4), or 0 when
// it is not one or is not closed.
std::size_t quoted_string_length(std::string_view text) {
  if (text.empty() || text.front() != '"') {
    return 0;
  }
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (text[i] == '"') {
      return i + 1;
    }
    if (text[i] == '\\') {
      ++i;
      if (i == text.size()) {
        return 0;
      }
      continue;
    }
    if ((byte < 0x20 && text[i] != '\t') || byte == 0x7f) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

// chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] ), where `text` is
// what follows the first ";" of the line.
bool valid_chunk_extensions(std::string_view text) {
  while (true) {
    text = skip_blanks(text);
    const std::size_t name = token_length(text);
    if (name == 0) {
      return false;
    }
    text = skip_blanks(text.substr(name));
    if (!text.empty() && text.front() == '=') {
      text = skip_blanks(text.substr(1));
      std::size_t value = token_length(text);
      if (value == 0) {
        value = quoted_string_length(text);
      }
      if (value == 0) {
        return false;
      }
      text = skip_blanks(text.substr(value));
    }
    if (text.empty()) {
      return true;
    }
    if (text.front() != ';') {
      return false;
    }
    text.remove_prefix(1);
  }
}

std::unexpected<Error> ChunkedDecoder::fail_with(std::string text) {
  state_ = State::kFailed;
  error_.emplace(ErrorKind::kProtocol, "malformed chunked encoding: " + std::move(text));
  return std::unexpected(*error_);
}

Result<ChunkedDecoder::Progress> ChunkedDecoder::decode(std::span<const char> input,
                                                        std::span<char> output) {
  if (state_ == State::kFailed) {
    return std::unexpected(*error_);
  }
  Progress progress;
  while (progress.consumed < input.size() && state_ != State::kDone) {
    if (state_ == State::kData) {
      const std::size_t room = output.size() - progress.produced;
      if (room == 0) {
        break;
      }
      std::size_t count = std::min(input.size() - progress.consumed, room);
      if (remaining_ < count) {
        count = static_cast<std::size_t>(remaining_);
      }
      // memmove: in place, the output trails the input.
      std::memmove(output.data() + progress.produced, input.data() + progress.consumed, count);
      progress.produced += count;
      progress.consumed += count;
      remaining_ -= count;
      if (remaining_ == 0) {
        state_ = State::kDataCr;
      }
      continue;
    }
    if (auto stepped = step(input[progress.consumed]); !stepped) {
      // The body bytes before the fault go out first; the next call reports it.
      if (progress.produced > 0) {
        return progress;
      }
      return std::unexpected(std::move(stepped.error()));
    }
    ++progress.consumed;
  }
  return progress;
}

// chunk = chunk-size [ chunk-ext ] CRLF chunk-data CRLF; last-chunk = 1*"0" [ chunk-ext ] CRLF,
// then trailer-section CRLF.
Result<void> ChunkedDecoder::step(char c) {
  if (state_ == State::kSize || state_ == State::kSizeBlanks || state_ == State::kExtension ||
      state_ == State::kSizeLineLf) {
    if (++size_line_bytes_ > kMaxChunkSizeLineBytes) {
      return fail_with("chunk size line exceeds " + std::to_string(kMaxChunkSizeLineBytes) +
                       " bytes");
    }
  }
  switch (state_) {
    case State::kSize: {
      const int digit = ascii::hex_value(c);
      if (digit >= 0) {
        if (size_digits_ == kMaxChunkSizeDigits) {
          return fail_with("chunk size has more than " + std::to_string(kMaxChunkSizeDigits) +
                           " hex digits");
        }
        ++size_digits_;
        chunk_size_ = chunk_size_ * 16 + static_cast<std::uint64_t>(digit);
        return {};
      }
      if (size_digits_ == 0) {
        return fail_with("invalid chunk size");
      }
      if (is_blank(c)) {
        state_ = State::kSizeBlanks;
        return {};
      }
      [[fallthrough]];
    }
    case State::kSizeBlanks:
      if (is_blank(c)) {
        return {};
      }
      if (c == ';') {
        state_ = State::kExtension;
        return {};
      }
      if (c == '\r') {
        state_ = State::kSizeLineLf;
        return {};
      }
      if (c == '\n') {
        return fail_with("bare LF in chunk size line");
      }
      return fail_with("invalid chunk size");
    case State::kExtension:
      // An extension's quoted string can hold neither CR nor LF, so either ends the extensions.
      if (c == '\r' || c == '\n') {
        if (!valid_chunk_extensions(extensions_)) {
          return fail_with("invalid chunk extension");
        }
        extensions_.clear();
        if (c == '\n') {
          return fail_with("bare LF in chunk size line");
        }
        state_ = State::kSizeLineLf;
        return {};
      }
      extensions_.push_back(c);
      return {};
    case State::kSizeLineLf:
      return c == '\n' ? end_size_line() : fail_with("bare CR in chunk size line");
    case State::kDataCr:
      if (c == '\r') {
        state_ = State::kDataLf;
        return {};
      }
      return fail_with("missing CRLF after chunk data");
    case State::kDataLf:
      if (c != '\n') {
        return fail_with("missing CRLF after chunk data");
      }
      state_ = State::kSize;
      return {};
    case State::kTrailerLine:
      if (++trailer_bytes_ > kMaxChunkedTrailerBytes) {
        return fail_with("trailers exceed " + std::to_string(kMaxChunkedTrailerBytes) + " bytes");
      }
      if (c == '\n') {
        state_ = trailer_line_empty_ ? State::kDone : State::kTrailerLine;
        trailer_line_empty_ = true;
      } else if (c != '\r') {
        trailer_line_empty_ = false;
      }
      return {};
    case State::kData:
    case State::kDone:
    case State::kFailed:
      break;
  }
  return {};
}

Result<void> ChunkedDecoder::end_size_line() {
  size_line_bytes_ = 0;
  size_digits_ = 0;
  remaining_ = chunk_size_;
  chunk_size_ = 0;
  state_ = remaining_ == 0 ? State::kTrailerLine : State::kData;
  return {};
}

}  // namespace httpc
