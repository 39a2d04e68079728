/*
 * Hands each read straight to the codec, returning its outcome unchanged.
 */
#include "httpc/body/codec_body_reader.h"

namespace httpc {

BodyRead CodecBodyReader::read(std::span<char> buffer) {
  return codec_->read_body(buffer);
}

}  // namespace httpc
