#include "httpc/body/gzip_reader.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "httpc/body/isal_library.h"

namespace httpc {
namespace {

// One read decodes at most this many bytes, the most the decoder takes in one call.
constexpr std::size_t kMaxOutputPerRead = std::numeric_limits<std::uint32_t>::max();
// A match ends at most this far into a member's output when its distance (at most 32 KiB) reaches
// back before the member's start; its length is at most 258 (RFC 1951 section 3.2.5).
constexpr std::uint32_t kFarMatchWindow = 32 * 1024 + 258;

Error decode_error(int isal_status) {
  if (isal_status == ISAL_INCORRECT_CHECKSUM) {
    return Error(ErrorKind::kDecode, "gzip: invalid checksum");
  }
  return Error(ErrorKind::kDecode, "gzip: invalid compressed data");
}

Error truncated_error() {
  return Error(ErrorKind::kUnexpectedEof, "gzip: unexpected EOF");
}

std::uint8_t* as_bytes(char* data) {
  return reinterpret_cast<std::uint8_t*>(data);
}

}  // namespace

GzipReader::GzipReader(std::unique_ptr<BodyReader> source)
    : source_(std::move(source)),
      decoder_(std::make_unique<inflate_state>()),
      input_(std::make_unique<std::array<char, kGzipInputBufferBytes>>()) {
  decoder_->next_in = as_bytes(input_->data());
  decoder_->avail_in = 0;
}

GzipReader::~GzipReader() = default;

std::optional<BodyRead> GzipReader::await_input(std::size_t written) {
  if (!source_ended_) {
    // Hand over what is decoded rather than wait on the source with it.
    if (written > 0) {
      return BodyRead::bytes(written);
    }
    BodyRead piece = source_->read(std::span<char>(*input_));
    decoder_->next_in = as_bytes(input_->data());
    decoder_->avail_in = static_cast<std::uint32_t>(piece.count);
    source_error_ = std::move(piece.error);
    source_ended_ = piece.end || source_error_.has_value();
    return std::nullopt;
  }
  if (source_error_) {
    return finish(BodyRead::failed(*source_error_, written));
  }
  if (phase_ != Phase::kBetweenMembers) {
    return finish(BodyRead::failed(truncated_error(), written));
  }
  return finish(BodyRead::finished(written));
}

template <typename Call>
void GzipReader::keeping_positions(Call call) {
  inflate_state& decoder = *decoder_;
  std::uint8_t* const next_in = decoder.next_in;
  const std::uint32_t avail_in = decoder.avail_in;
  std::uint8_t* const next_out = decoder.next_out;
  const std::uint32_t avail_out = decoder.avail_out;
  call(decoder);
  decoder.next_in = next_in;
  decoder.avail_in = avail_in;
  decoder.next_out = next_out;
  decoder.avail_out = avail_out;
}

std::optional<Error> GzipReader::load_decoder() {
  const Result<isal_library::Functions>& isal = isal_library::functions();
  if (!isal) {
    return isal.error().with_context("gzip");
  }
  isal_ = &*isal;
  keeping_positions([&](inflate_state& decoder) { isal_->inflate_init(&decoder); });
  return std::nullopt;
}

void GzipReader::start_deflate() {
  keeping_positions([&](inflate_state& decoder) {
    isal_->inflate_reset(&decoder);
    // The header is parsed here (the decoder's own parser fails on a header CRC that spans two
    // inputs); the decoder checks the trailer's CRC-32 and length.
    decoder.crc_flag = ISAL_GZIP_NO_HDR_VER;
  });
}

BodyRead GzipReader::finish(BodyRead outcome) {
  final_outcome_ = outcome;
  final_outcome_->count = 0;
  return outcome;
}

BodyRead GzipReader::read(std::span<char> buffer) {
  if (final_outcome_) {
    return *final_outcome_;
  }
  inflate_state& decoder = *decoder_;
  const std::size_t capacity = std::min(buffer.size(), kMaxOutputPerRead);
  decoder.next_out = as_bytes(buffer.data());
  decoder.avail_out = static_cast<std::uint32_t>(capacity);
  const auto written = [&] { return capacity - decoder.avail_out; };

  for (;;) {
    switch (phase_) {
      case Phase::kBetweenMembers:
        if (decoder.avail_in == 0) {
          if (std::optional<BodyRead> outcome = await_input(written())) {
            return *outcome;
          }
          continue;
        }
        if (isal_ == nullptr) {
          if (std::optional<Error> failure = load_decoder()) {
            return finish(BodyRead::failed(std::move(*failure), written()));
          }
        }
        header_ = GzipHeaderParser();
        phase_ = Phase::kHeader;
        continue;

      case Phase::kHeader: {
        if (decoder.avail_in == 0) {
          if (std::optional<BodyRead> outcome = await_input(written())) {
            return *outcome;
          }
          continue;
        }
        const Result<GzipHeaderParser::Progress> progress =
            header_.consume(std::span<const std::uint8_t>(decoder.next_in, decoder.avail_in));
        if (!progress) {
          return finish(BodyRead::failed(progress.error(), written()));
        }
        decoder.next_in += progress->consumed;
        decoder.avail_in -= static_cast<std::uint32_t>(progress->consumed);
        if (progress->complete) {
          start_deflate();
          phase_ = Phase::kDeflate;
        }
        continue;
      }

      case Phase::kDeflate: {
        // The decoder runs first even without new input: it may hold output from the last read.
        const std::uint32_t avail_in_before = decoder.avail_in;
        const std::uint32_t avail_out_before = decoder.avail_out;
        const std::uint32_t member_out_before = decoder.total_out;
        const int status = isal_->inflate(&decoder);
        if (status < 0) {
          // The decoder copies a match that reaches back before the start of the member (from
          // its zeroed history, or an earlier member's) and may report the fault only symbols
          // later: bytes of a failing call that began where such a match is possible are no
          // part of the body. Past that window every distance is in range.
          if (status != ISAL_INCORRECT_CHECKSUM && member_out_before < kFarMatchWindow) {
            decoder.avail_out = avail_out_before;
          }
          return finish(BodyRead::failed(decode_error(status), written()));
        }
        if (decoder.block_state == ISAL_BLOCK_FINISH) {
          phase_ = Phase::kBetweenMembers;
          continue;
        }
        if (decoder.avail_out == 0) {
          return BodyRead::bytes(written());
        }
        if (decoder.avail_in == 0) {
          if (std::optional<BodyRead> outcome = await_input(written())) {
            return *outcome;
          }
          continue;
        }
        if (decoder.avail_in == avail_in_before && decoder.avail_out == avail_out_before) {
          // Neither input taken nor output made: the data cannot be decoded.
          return finish(BodyRead::failed(decode_error(ISAL_INVALID_BLOCK), written()));
        }
        continue;
      }
    }
  }
}

}  // namespace httpc
