#include "httpc/base/http1_head.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "httpc/base/ascii.h"
#include "httpc/base/text.h"

namespace httpc {
namespace {

constexpr std::string_view kVersionPrefix = "HTTP/1.";
// "HTTP/1.x" and the blank after it.
constexpr std::size_t kVersionBytes = 8;

using ascii::is_blank;
using ascii::is_digit;

using ascii::is_token_char;
using ascii::to_lower;
using ascii::trim_blanks;

std::string quoted_line(std::string_view line) {
  return quote_start(line, kMaxQuotedLineBytes);
}

// Whether `line`, possibly incomplete, can still become a status line.
bool could_begin_status_line(std::string_view line) {
  const std::size_t prefix = std::min(line.size(), kVersionPrefix.size());
  if (line.substr(0, prefix) != kVersionPrefix.substr(0, prefix)) {
    return false;
  }
  if (line.size() > kVersionPrefix.size() && !is_digit(line[kVersionPrefix.size()])) {
    return false;
  }
  return line.size() <= kVersionBytes || line[kVersionBytes] == ' ';
}

Error malformed_response(std::string_view line) {
  return Error(ErrorKind::kProtocol, "malformed HTTP response " + quoted_line(line));
}

Error malformed_field_line(std::string_view line) {
  return Error(ErrorKind::kProtocol, "malformed response header line " + quoted_line(line));
}

// NUL and a CR not followed by LF may stand nowhere in a head (RFC 9112 section 2.2).
Result<void> check_control_bytes(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) {
    return fail(ErrorKind::kProtocol, "NUL byte in response headers");
  }
  if (line.find('\r') != std::string_view::npos) {
    return fail(ErrorKind::kProtocol, "bare CR in response headers");
  }
  return {};
}

}  // namespace

Http1HeadParser::Http1HeadParser(std::size_t max_bytes) : max_bytes_(max_bytes) {}

void Http1HeadParser::reset() {
  consumed_ = 0;
  line_.clear();
  state_ = State::kStatusLine;
  head_ = Http1Head{};
  error_.reset();
}

std::unexpected<Error> Http1HeadParser::fail_with(Error error) {
  state_ = State::kFailed;
  error_.emplace(error);
  line_.clear();
  line_.shrink_to_fit();
  return std::unexpected(std::move(error));
}

Result<std::size_t> Http1HeadParser::feed(std::string_view bytes) {
  if (state_ == State::kFailed) {
    return std::unexpected(*error_);
  }
  std::size_t position = 0;
  while (position < bytes.size() && state_ != State::kDone) {
    if (consumed_ == max_bytes_) {
      return fail_with(Error(ErrorKind::kHeadersTooLarge,
                             "response headers exceed " + std::to_string(max_bytes_) + " bytes"));
    }
    const std::string_view window =
        bytes.substr(position, std::min(bytes.size() - position, max_bytes_ - consumed_));
    const std::size_t line_feed = window.find('\n');
    const bool line_ends = line_feed != std::string_view::npos;
    const std::size_t taken = line_ends ? line_feed + 1 : window.size();
    line_.append(window.data(), line_ends ? line_feed : taken);
    consumed_ += taken;
    position += taken;
    if (line_ends) {
      if (auto completed = complete_line(); !completed) {
        return fail_with(std::move(completed.error()));
      }
      line_.clear();
    } else if (state_ == State::kStatusLine && line_.size() > kMaxQuotedLineBytes + 1 &&
               !could_begin_status_line(line_)) {
      // Fail early, without waiting for a line end that a non-HTTP peer may never send. The
      // line is long enough for the text to be the same as when its end had arrived too.
      return fail_with(malformed_response(line_));
    }
  }
  return position;
}

Error Http1HeadParser::end_of_input_error() const {
  if (state_ == State::kFailed) {
    return *error_;
  }
  if (consumed_ == 0) {
    return Error(ErrorKind::kUnexpectedEof,
                 "unexpected EOF: connection closed before the response headers");
  }
  if (state_ == State::kStatusLine && !could_begin_status_line(line_)) {
    return malformed_response(line_);
  }
  return Error(ErrorKind::kUnexpectedEof, "unexpected EOF in response headers");
}

Result<void> Http1HeadParser::complete_line() {
  std::string_view line = line_;
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (state_ == State::kStatusLine) {
    // Empty lines before a status line (a stray CRLF after an interim response) are skipped, as
    // RFC 9112 section 2.2 lets a recipient do; the head's byte limit bounds how many.
    if (line.empty()) {
      return {};
    }
    if (auto parsed = parse_status_line(line); !parsed) {
      return parsed;
    }
    state_ = State::kFields;
    return {};
  }
  if (line.empty()) {
    state_ = State::kDone;
    return {};
  }
  return parse_field_line(line);
}

// status-line = HTTP-version SP status-code SP [ reason-phrase ] (RFC 9112 section 4); the
// blank before an empty reason may be missing.
Result<void> Http1HeadParser::parse_status_line(std::string_view line) {
  if (line.size() < kVersionBytes + 1 || !could_begin_status_line(line)) {
    return std::unexpected(malformed_response(line));
  }
  if (auto checked = check_control_bytes(line); !checked) {
    return checked;
  }
  const std::string_view after_version = line.substr(kVersionBytes + 1);
  const std::string_view code = after_version.substr(0, after_version.find(' '));
  const bool three_digits = code.size() == 3 && std::all_of(code.begin(), code.end(), is_digit);
  if (!three_digits || code[0] == '0') {
    return fail(ErrorKind::kProtocol, "malformed HTTP status code " + quoted_line(code));
  }
  head_.major = 1;
  head_.minor = line[kVersionPrefix.size()] - '0';
  head_.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  head_.reason = after_version.size() > code.size() ? after_version.substr(code.size() + 1) : "";
  return {};
}

// field-line = field-name ":" OWS field-value OWS (RFC 9112 section 5); a line that begins with
// a blank continues the previous field's value (obs-fold, section 5.2).
Result<void> Http1HeadParser::parse_field_line(std::string_view line) {
  if (auto checked = check_control_bytes(line); !checked) {
    return checked;
  }
  if (is_blank(line.front())) {
    if (head_.headers.empty()) {
      return std::unexpected(malformed_field_line(line));
    }
    std::string& value = head_.headers.back().value;
    const std::string_view continuation = trim_blanks(line);
    if (!continuation.empty()) {
      if (!value.empty()) {
        value += ' ';
      }
      value.append(continuation);
    }
    return {};
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(malformed_field_line(line));
  }
  const std::string_view name = line.substr(0, colon);
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
    return fail(ErrorKind::kProtocol, "invalid response header name " + quoted_line(name));
  }
  if (head_.headers.size() == kMaxResponseHeaderFields) {
    return fail(ErrorKind::kHeadersTooLarge,
                "response headers exceed " + std::to_string(kMaxResponseHeaderFields) + " fields");
  }
  Header header;
  header.name.resize(name.size());
  std::transform(name.begin(), name.end(), header.name.begin(), to_lower);
  header.value = trim_blanks(line.substr(colon + 1));
  head_.headers.push_back(std::move(header));
  return {};
}

}  // namespace httpc
