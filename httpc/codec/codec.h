#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "httpc/base/body_read.h"
#include "httpc/base/error.h"
#include "httpc/base/header.h"

namespace httpc {

// A request as the client means it; each codec renders it in its own wire format.
struct Request {
  std::string scheme;     // "https" or "http"
  std::string authority;  // "host" or "host:port": Host header, :authority
  std::string target;     // origin form "/path?q", or absolute form through an http proxy
  std::vector<Header> headers;  // further fields: referer, authorization, proxy-authorization
};

// A final response's head; interim 1xx responses never show here.
struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;

  // The value of the first field named `name` (lower case), if any.
  std::optional<std::string_view> find(std::string_view name) const {
    for (const Header& header : headers) {
      if (header.name == name) {
        return header.value;
      }
    }
    return std::nullopt;
  }
};

// One HTTP connection speaking one wire format (HTTP/1.1 or HTTP/2). It owns its stream stack.
// One exchange at a time: start() a request, then read its body to the end before the next
// start(). The codec never retries a request.
class Codec {
 public:
  virtual ~Codec() = default;

  // Sends `request` and waits, without a time limit, for the final response's head.
  virtual Result<ResponseHead> start(const Request& request) = 0;

  // Reads the current response's body with its transfer framing removed (chunk headers, DATA
  // frames) but its content coding kept. See BodyRead for the outcomes.
  virtual BodyRead read_body(std::span<char> buffer) = 0;

  // True when the current body has been read to its end and the connection may carry the next
  // request.
  virtual bool reusable() const = 0;

  // "HTTP/1.1" or "HTTP/2", for diagnostics.
  virtual std::string_view protocol() const = 0;
};

}  // namespace httpc
