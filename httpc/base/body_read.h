#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "httpc/base/error.h"

namespace httpc {

// The outcome of one read of a body: `count` bytes were put in the caller's buffer (they count as
// read even when `error` is set); `end` says the body is complete. With neither `end` nor `error`,
// `count` is at least 1. After `end` or `error`, further reads repeat the same outcome with
// count 0.
struct BodyRead {
  std::size_t count = 0;
  bool end = false;
  std::optional<Error> error;

  static BodyRead bytes(std::size_t count) { return {count, false, std::nullopt}; }
  static BodyRead finished(std::size_t count = 0) { return {count, true, std::nullopt}; }
  static BodyRead failed(Error error, std::size_t count = 0) {
    return {count, false, std::move(error)};
  }
};

}  // namespace httpc
