#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "httpc/base/body_read.h"
#include "httpc/base/error.h"
#include "httpc/body/body_reader.h"
#include "httpc/codec/codec.h"

namespace httpc {

// The final response of a GET: its head, and its body as the chain of readers delivers it
// (framing removed, gzip decoded where the client asked for it). It owns its connection.
class Response {
 public:
  Response(ResponseHead head, std::unique_ptr<BodyReader> body)
      : head_(std::move(head)), body_(std::move(body)) {}

  int status() const { return head_.status; }
  const std::vector<Header>& headers() const { return head_.headers; }

  // Reads the next bytes of the body. See BodyRead for the outcomes.
  BodyRead read(std::span<char> buffer) { return body_->read(buffer); }

 private:
  ResponseHead head_;
  std::unique_ptr<BodyReader> body_;
};

// GET of the absolute URL `url`, following redirects, through the proxies the environment names.
// Returns once the final response's head has arrived. Errors read `Get "URL": cause`.
Result<Response> get(std::string_view url);

}  // namespace httpc
