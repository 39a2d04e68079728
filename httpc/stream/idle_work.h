#pragma once

#include <functional>
#include <utility>

namespace httpc {

// A piece of work to do while a step would otherwise only wait (a dial for its lookup or its
// connect), run at most once.
class IdleWork {
 public:
  IdleWork() = default;
  explicit IdleWork(std::function<void()> work) : work_(std::move(work)) {}

  // Runs the work unless it has run (or there is none).
  void run() {
    if (work_) {
      const std::function<void()> work = std::exchange(work_, nullptr);
      work();
    }
  }

 private:
  std::function<void()> work_;
};

}  // namespace httpc
