#pragma once

#include <chrono>

namespace httpc {

using Clock = std::chrono::steady_clock;

// An absolute point in steady-clock time by which a logical step (connect, handshake, tunnel
// set-up) must be done. Deadlines are passed down, never durations, so that nested steps share the
// time that is left.
class Deadline {
 public:
  // A deadline that never expires.
  static Deadline never() { return Deadline(Clock::time_point::max()); }
  static Deadline after(Clock::duration duration) { return Deadline(Clock::now() + duration); }
  static Deadline at(Clock::time_point when) { return Deadline(when); }

  bool is_never() const { return when_ == Clock::time_point::max(); }
  bool expired() const { return !is_never() && Clock::now() >= when_; }
  Clock::time_point when() const { return when_; }

  // Time left, zero when expired; Clock::duration::max() for never.
  Clock::duration remaining() const {
    if (is_never()) {
      return Clock::duration::max();
    }
    const auto left = when_ - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
  }

  // The timeout argument for poll(2): -1 for never, else the milliseconds left, rounded up.
  int poll_timeout_ms() const {
    if (is_never()) {
      return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(remaining()).count();
    return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
  }

  // The earlier of the two.
  static Deadline earliest(Deadline a, Deadline b) { return a.when_ <= b.when_ ? a : b; }

 private:
  explicit Deadline(Clock::time_point when) : when_(when) {}
  Clock::time_point when_;
};

}  // namespace httpc
