#pragma once

#include <memory>
#include <span>

#include "httpc/base/body_read.h"
#include "httpc/body/body_reader.h"
#include "httpc/codec/codec.h"

namespace httpc {

// The first stage of the body chain: the current response's body as the codec delivers it, with
// its framing removed and its content coding kept. Owns the codec, and with it the connection.
class CodecBodyReader : public BodyReader {
 public:
  // `codec` must not be null and must have started the exchange whose body is to be read.
  explicit CodecBodyReader(std::unique_ptr<Codec> codec) : codec_(std::move(codec)) {}

  BodyRead read(std::span<char> buffer) override;

  const Codec& codec() const { return *codec_; }

 private:
  std::unique_ptr<Codec> codec_;
};

}  // namespace httpc
