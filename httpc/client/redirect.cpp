#include "httpc/client/redirect.h"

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
    return fail(ErrorKind::kRedirect,
                "failed to parse Location header " +
                    quote_start(redact_location_as_written(*location), kMaxShownUrlBytes) + ": " +
                    target.error().text());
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
  if (at == std::string_view::npos) {
    return std::string(location);
  }
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    return std::string(location);
  }
  std::string redacted(location.substr(0, user_start + colon + 1));
  redacted += "***";
  redacted += location.substr(user_start + at);
  return redacted;
}

}  // namespace httpc
