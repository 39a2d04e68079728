#include "httpc/base/block_pool.h"

namespace httpc {

void* BlockPool::allocate_large(std::size_t bytes) {
  if (bytes > kMaxBlockBytes) {
    return nullptr;
  }
  std::size_t size_class = kStepClasses;
  for (std::size_t limit = 2 * kLastStepBytes; limit < bytes + kHeaderBytes; limit *= 2) {
    ++size_class;
  }
  return take(size_class);
}

// A class whose list is empty: blocks other threads freed may refill it, else the region's end.
void* BlockPool::carve(std::size_t size_class) {
  if (released_elsewhere_.load(std::memory_order_relaxed) != nullptr) {
    take_back_remote_blocks();
    if (free_[size_class] != nullptr) {
      return take(size_class);
    }
  }
  const std::size_t block_bytes = class_bytes(size_class);
  if (region_bytes_ < used_ + block_bytes) {
    return nullptr;
  }
  void* block = region_ + used_ + kHeaderBytes;
  used_ += block_bytes;
  *header(block) = size_class;
  return block;
}

void BlockPool::release_from_any_thread(void* block) {
  *header(block) = held_class(block) | kFreeMark;
  auto* freed = ::new (block) FreeBlock{released_elsewhere_.load(std::memory_order_relaxed)};
  while (!released_elsewhere_.compare_exchange_weak(freed->next, freed, std::memory_order_release,
                                                    std::memory_order_relaxed)) {
  }
}

void BlockPool::take_back_remote_blocks() {
  FreeBlock* block = released_elsewhere_.exchange(nullptr, std::memory_order_acquire);
  while (block != nullptr) {
    FreeBlock* next = block->next;
    link_free(block, *header(block) & ~kFreeMark);
    block = next;
  }
}

}  // namespace httpc
