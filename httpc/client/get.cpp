#include "httpc/client/client.h"

#include <algorithm>
#include <optional>
#include <string>

#include "httpc/base/ascii.h"
#include "httpc/base/header.h"
#include "httpc/base/text.h"
#include "httpc/base/url_host.h"
#include "httpc/body/codec_body_reader.h"
#include "httpc/body/gzip_reader.h"
#include "httpc/client/connection_reuse.h"
#include "httpc/client/connector.h"
#include "httpc/client/proxy_env.h"
#include "httpc/client/redirect.h"

namespace httpc {
namespace {

// `Get "<url>": <cause>`. The URL shows up to kMaxShownUrlBytes, fewer when the cause (which may
// quote a Location of that size) leaves less room within kMaxErrorTextBytes.
Error in_get_context(const Error& cause, std::string_view shown_url) {
  constexpr std::size_t kFrameBytes = std::string_view("Get \"\"...: ").size();
  const std::size_t taken = cause.text().size() + kFrameBytes;
  const std::size_t room = taken < kMaxErrorTextBytes ? kMaxErrorTextBytes - taken : 0;
  return cause.with_context("Get " + quote_start(shown_url, std::min(kMaxShownUrlBytes, room)));
}

Request request_for(const Url& target, std::string_view target_host, const ProxyChoice& proxy,
                    const std::optional<std::string>& referer) {
  const std::string host_and_port = authority(target, target_host);
  Request request{target.scheme, host_and_port, request_target(target), {}};
  const bool plain_http_through_proxy =
      target.scheme == "http" &&
      (proxy.kind == ProxyChoice::Kind::kHttp || proxy.kind == ProxyChoice::Kind::kHttps);
  if (plain_http_through_proxy) {
    request.target = "http://" + host_and_port + request.target;
  }
  if (referer) {
    request.headers.push_back({"referer", *referer});
  }
  if (auto user = credentials(target)) {
    request.headers.push_back({"authorization", basic_credentials(*user)});
  }
  if (plain_http_through_proxy) {
    if (auto proxy_user = credentials(proxy.proxy)) {
      request.headers.push_back({"proxy-authorization", basic_credentials(*proxy_user)});
    }
  }
  return request;
}

// Whether the body is to be gzip-decoded: all Content-Encoding fields together, as one list, name
// exactly one coding and it is gzip (empty elements count for nothing). Any other list, gzip twice
// or gzip with another coding, is passed through as the server sent it: a body that we would only
// partly decode is better left whole.
bool is_gzip(const ResponseHead& head) {
  int codings = 0;
  bool gzip = false;
  for (const Header& header : head.headers) {
    if (header.name != "content-encoding") {
      continue;
    }
    for_each_list_element(header.value, [&](std::string_view coding) {
      if (!coding.empty()) {
        ++codings;
        gzip = ascii::equals_ignoring_case(coding, "gzip");
      }
      return true;
    });
  }
  return codings == 1 && gzip;
}

}  // namespace

Result<Response> get(std::string_view url_text) {
  auto page = parse_url(url_text);
  if (!page) {
    return std::unexpected(in_get_context(page.error(), url_text));
  }
  const Environment environment = Environment::from_process();
  Connector connector;

  Url current = std::move(*page);
  std::optional<std::string> referer;
  ConnectionReuse connections;

  for (int requests = 1;; ++requests) {
    const std::string shown_url = redacted(current);
    if (Result<void> supported = check_supported_scheme(current); !supported) {
      return std::unexpected(in_get_context(supported.error(), shown_url));
    }
    // Computed once per request, and refused here, before any byte goes out, when unusable:
    // every decision below reads this one value.
    auto host = host_of(current);
    if (!host) {
      return std::unexpected(in_get_context(host.error(), shown_url));
    }
    auto proxy = choose_proxy(environment, current, *host);
    if (!proxy) {
      return std::unexpected(in_get_context(proxy.error(), shown_url));
    }
    const Request request = request_for(current, host->wire, *proxy, referer);

    const ConnectionKey key = key_for(current, *host, *proxy);
    auto exchange =
        connections.send(key, request, [&] { return connector.connect(current, *host, *proxy); });
    if (!exchange) {
      return std::unexpected(in_get_context(exchange.error(), shown_url));
    }
    std::unique_ptr<Codec> codec = std::move(exchange->codec);
    ResponseHead head = std::move(exchange->head);

    const std::optional<std::string_view> location = head.find("location");
    auto step = next_redirect_step(head.status, location, current);
    if (!step) {
      return std::unexpected(in_get_context(step.error(), shown_url));
    }
    if (std::holds_alternative<FinalResponse>(*step)) {
      const bool gzip = is_gzip(head);
      std::unique_ptr<BodyReader> body = std::make_unique<CodecBodyReader>(std::move(codec));
      if (gzip) {
        body = std::make_unique<GzipReader>(std::move(body));
      }
      return Response(std::move(head), std::move(body));
    }

    if (requests == kMaxRequestsPerChain) {
      return std::unexpected(
          in_get_context(Error(ErrorKind::kRedirect, "stopped after 10 redirects"),
                         redact_location_as_written(*location)));
    }
    Url next = std::move(std::get<FollowRedirect>(*step).target);
    connections.set_aside(std::move(codec), key);
    referer = referer_for(current, next);
    current = std::move(next);
  }
}

}  // namespace httpc
