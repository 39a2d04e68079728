#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "httpc/base/body_read.h"
#include "httpc/base/deadline.h"
#include "httpc/base/error.h"
#include "httpc/base/header.h"

namespace httpc {

// A request as the client means it; each codec renders it in its own wire format.
struct Request {
  std::string scheme;           // "https" or "http"
  std::string authority;        // "host" or "host:port": Host header, :authority
  std::string target;           // origin form "/path?q", or absolute form through an http proxy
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

// The ways a connection ends that leave a request unanswered if nothing came before them: a
// close, a close inside a TLS record, a reset.
inline bool ends_connection(const Error& error) {
  return error.kind() == ErrorKind::kUnexpectedEof || error.kind() == ErrorKind::kConnectionReset;
}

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

  // True when the current body has been read to its end (or given up by discard_body) and the
  // connection may carry the next request, as far as the responses so far tell. It does not look
  // below the codec: ready_for_next_request() does.
  virtual bool reusable() const = 0;

  // Whether, by what the current response's head says, the connection could carry another request
  // once this response is over: HTTP/1.1 keep-alive with a body framing that ends on its own (a
  // length, chunks; not the close), HTTP/2 while the server has not sent GOAWAY. Known as soon as
  // start() has returned, so that a connection nobody will reuse is closed before its body is read.
  virtual bool may_carry_another_request() const = 0;

  // Ends the current response without handing its body to anyone, to keep the connection for the
  // next request. HTTP/1.1 reads and drops the rest of the body: what has already arrived and what
  // arrives by `deadline`, up to `budget` bytes. HTTP/2 reads nothing: it cancels the stream
  // (RST_STREAM CANCEL). False when the connection cannot carry another request after all: the
  // body did not end by the deadline or within the budget, or failed; the codec is then only fit
  // to be closed.
  virtual bool discard_body(Deadline deadline, std::size_t budget) = 0;

  // True when the connection can carry the next request now: reusable(), and nothing the server
  // sent unasked waits anywhere in the stack (a byte in the codec's buffer, a TLS record, a byte,
  // a FIN or a reset at the socket). HTTP/2 first takes in the frames that have already arrived,
  // without waiting, and then asks that no GOAWAY and no close came among them, and that the
  // server's SETTINGS_MAX_CONCURRENT_STREAMS leaves a stream free: a request held back for want
  // of one would wait with no bound.
  virtual bool ready_for_next_request() = 0;

  // After start() failed: true when the server cannot have begun to answer the request. Both
  // protocols: the connection ended (a close or a reset, ends_connection) while the stream saw
  // nothing arrive since the request went out (Stream::data_arrived_since_mark: no byte at the
  // socket, or under TLS no record but whole ones that carry no data, such as close_notify or a
  // session ticket). HTTP/2 also: a GOAWAY whose last stream id lies below the request's stream,
  // or RST_STREAM REFUSED_STREAM, before any header block of the response (an interim one
  // included). On a connection that had carried an earlier request this is the race of a server
  // closing an idle connection, and the request may be sent once more on a new connection.
  virtual bool failed_before_response() const = 0;

  // "HTTP/1.1" or "HTTP/2", for diagnostics.
  virtual std::string_view protocol() const = 0;
};

}  // namespace httpc
