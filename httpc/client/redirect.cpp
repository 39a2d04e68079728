#include "httpc/client/redirect.h"

#include <algorithm>
#include <string>

#include "httpc/base/text.h"

namespace httpc {

Result<RedirectStep> next_redirect_step(int status, std::optional<std::string_view> location,
                                        const Url& current) {
  const bool always_followed = status == 301 || status == 302 || status == 303;
  const bool followed_with_location = status == 307 || status == 308;
  if (!always_followed && !followed_with_location) {
    return FinalResponse{};
  }
  // An empty Location names no target, as if the field were absent.
  if (!location || location->empty()) {
    if (followed_with_location) {
      return FinalResponse{};
    }
    return fail(ErrorKind::kRedirect, std::to_string(status) + " response missing Location header");
  }
  auto target = resolve_reference(current, *location);
  if (!target) {
    const std::string shown = redact_location_as_written(*location);
    std::string cause = target.error().text();
    if (shown != *location) {
      // The parser may have quoted a piece of the password (a "port" that a '/' in it cut
      // off), so the cause is that of the Location with its password hidden.
      const Result<Url> shown_target = resolve_reference(current, shown);
      cause = shown_target ? "invalid user information" : shown_target.error().text();
    }
    return fail(ErrorKind::kRedirect, "failed to parse Location header " +
                                          quote_start(shown, kMaxShownUrlBytes) + ": " + cause);
  }
  return FollowRedirect{std::move(*target)};
}

std::optional<std::string> referer_for(const Url& previous, const Url& next) {
  if (previous.scheme == "https" && next.scheme == "http") {
    return std::nullopt;
  }
  // The previous request went out with this authority, so it has one.
  auto host_and_port = authority(previous);
  if (!host_and_port) {
    return std::nullopt;
  }
  return previous.scheme + "://" + *host_and_port + request_target(previous);
}

namespace {

bool is_all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A password is hidden wherever it may stand. In "user:secret@host" it runs from the first ':'
// of the user information to the last '@' of the authority. A '/', '?' or '#' in a password ends
// the authority early ("user:sec/ret@host"): what follows the ':' then reads as a port that is
// no number, and with an '@' later in the Location, everything from that ':' to the last '@'
// may be the password.
std::string redact_location_as_written(std::string_view location) {
  const std::size_t authority_start = location.find("//");
  if (authority_start == std::string_view::npos) {
    return std::string(location);
  }
  const std::size_t user_start = authority_start + 2;
  std::size_t authority_end = location.find_first_of("/?#", user_start);
  if (authority_end == std::string_view::npos) {
    authority_end = location.size();
  }
  const std::string_view authority = location.substr(user_start, authority_end - user_start);
  const std::size_t at = authority.rfind('@');
  std::size_t colon = std::string_view::npos;
  std::size_t hidden_end = std::string_view::npos;
  if (at != std::string_view::npos) {
    colon = authority.substr(0, at).find(':');
    hidden_end = user_start + at;
  } else if (!authority.starts_with('[')) {
    colon = authority.find(':');
    const std::size_t last_at = location.rfind('@');
    if (colon != std::string_view::npos &&
        (last_at == std::string_view::npos || last_at < authority_end ||
         is_all_digits(authority.substr(colon + 1)))) {
      colon = std::string_view::npos;
    }
    hidden_end = last_at;
  }
  if (colon == std::string_view::npos) {
    return std::string(location);
  }
  std::string redacted(location.substr(0, user_start + colon + 1));
  redacted += "***";
  redacted += location.substr(hidden_end);
  return redacted;
}

}  // namespace httpc
