#pragma once

#include <functional>
#include <utility>

namespace httpc {

// A piece of work to do while a step would otherwise only wait (a dial for its lookup or its
// connect), run at most once. It moves but does not copy, so that no copy runs it again.
class IdleWork {
 public:
  IdleWork() = default;
  explicit IdleWork(std::move_only_function<void()> work) : work_(std::move(work)) {}

  // Runs the work unless it has run (or there is none).
  void run() {
    if (work_) {
      std::move_only_function<void()> work = std::exchange(work_, nullptr);
      work();
    }
  }

 private:
  std::move_only_function<void()> work_;
};

}  // namespace httpc
