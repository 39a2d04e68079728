/*
 * Turns a parsed URL back into text and derives its port and login details. The three renderings
 * share compose(), and differ only in how they treat the user information and whether they keep
 * the fragment. Components are written as stored, without decoding or escaping.
 */
#include "httpc/base/url.h"

#include "httpc/base/text.h"

namespace httpc {
namespace {

enum class Userinfo { kAsIs, kPasswordHidden, kLeftOut };

bool has_authority(const Url& url) {
  return !url.host.empty() || url.userinfo.has_value() || url.port.has_value();
}

std::string compose(const Url& url, Userinfo userinfo, bool with_fragment) {
  std::string text = url.scheme;
  text += ':';
  // An empty authority is written out when the path would otherwise be read as one.
  const bool path_looks_like_authority = url.path.starts_with("//");
  if (has_authority(url) || path_looks_like_authority) {
    text += "//";
    if (url.userinfo && userinfo != Userinfo::kLeftOut) {
      const std::size_t colon = url.userinfo->find(':');
      // "user:pw" becomes "user:***"; without a colon there is no password part to replace, and
      // the text is written whole.
      if (userinfo == Userinfo::kPasswordHidden && colon != std::string::npos) {
        text.append(*url.userinfo, 0, colon);
        text += ":***";
      } else {
        text += *url.userinfo;
      }
      text += '@';
    }
    if (url.host_kind == HostKind::kIpv6) {
      text += '[';
      text += url.host;
      text += ']';
    } else {
      text += url.host;
    }
    if (url.port) {
      text += ':';
      text += std::to_string(*url.port);
    }
    // Keeps a relative path from running into the host or port: host "h" and path "a" give "h/a".
    if (!url.path.empty() && url.path.front() != '/') {
      text += '/';
    }
  }
  text += url.path;
  // Tests presence, not content, so an empty query still gets its '?'.
  if (url.query) {
    text += '?';
    text += *url.query;
  }
  if (with_fragment && url.fragment) {
    text += '#';
    text += *url.fragment;
  }
  return text;
}

}  // namespace

std::uint16_t Url::effective_port() const {
  if (port) {
    return *port;
  }
  if (scheme == "http") {
    return 80;
  }
  if (scheme == "https") {
    return 443;
  }
  if (scheme == "socks5") {
    return 1080;
  }
  return 0;
}

std::string Url::to_string() const {
  return compose(*this, Userinfo::kAsIs, true);
}

std::string redacted(const Url& url) {
  return compose(url, Userinfo::kPasswordHidden, true);
}

std::string without_credentials(const Url& url) {
  return compose(url, Userinfo::kLeftOut, false);
}

std::optional<Credentials> credentials(const Url& url) {
  if (!url.userinfo) {
    return std::nullopt;
  }
  // Split before decoding, so that an escaped colon stays inside its part: "a%3Ab:c" gives user
  // "a:b" and password "c".
  const std::string_view userinfo = *url.userinfo;
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    return Credentials{percent_decode(userinfo), ""};
  }
  return Credentials{percent_decode(userinfo.substr(0, colon)),
                     percent_decode(userinfo.substr(colon + 1))};
}

std::string basic_credentials(const Credentials& credentials) {
  return "Basic " + base64(credentials.user + ":" + credentials.password);
}

}  // namespace httpc
