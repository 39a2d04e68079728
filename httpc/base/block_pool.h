#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>

namespace httpc {

// Memory blocks carved from one region the caller owns, each rounded up to a size class whose
// freed blocks are kept on a list of their own and handed out again. A short-lived program makes
// thousands of small allocations as it starts; taking one from a list or from the region's end
// costs a few instructions, and blocks freed and taken again keep the memory the run touches small.
// Blocks are never merged and never return to the system: the region's used part only grows, to
// the most blocks of each class that were held at once.
//
// One thread owns a pool: allocate() and release() are for it alone. Any thread may call
// release_from_any_thread(); the owner takes such blocks back when a class of its own runs dry.
class BlockPool {
 public:
  // Blocks of up to this many bytes come from the pool; a larger request is the caller's to serve.
  static constexpr std::size_t kMaxBlockBytes = 32 * 1024 - 8;
  // Every block starts at a multiple of this, as the C library's malloc guarantees.
  static constexpr std::size_t kAlignment = 16;

  // `region` starts at a multiple of kAlignment and outlives the pool and every block it gives.
  constexpr explicit BlockPool(std::span<std::byte> region)
      : region_(region.data()),
        region_bytes_(region.size()),
        // The first header sits just before the first multiple of kAlignment.
        used_(kAlignment - kHeaderBytes) {}

  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block of at least `bytes` bytes (0 gives the smallest block), or nullptr when `bytes` is over
  // kMaxBlockBytes or the region has no room left for its class.
  void* allocate(std::size_t bytes) {
    if (bytes > kLastStepBytes - kHeaderBytes) {
      return allocate_large(bytes);
    }
    return take((bytes + kHeaderBytes - 1) / kStepBytes);
  }

  // Takes back a block that allocate() gave. A pointer that is no block held (freed already,
  // inside a block, or its header overwritten) ends the process, as the C library's allocator
  // does, before it can corrupt a list.
  void release(void* block) {
    const std::size_t size_class = held_class(block);
    *header(block) = size_class | kFreeMark;
    link_free(block, size_class);
  }

  // release(), from any thread.
  void release_from_any_thread(void* block);

  // Whether `address` lies in the region, that is, whether a block there is this pool's.
  bool holds(const void* address) const {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const auto start = reinterpret_cast<std::uintptr_t>(region_);
    return at >= start && at - start < region_bytes_;
  }

  // The bytes the caller may use in a block that allocate() gave: `bytes` or more. Checks the
  // block as release() does.
  std::size_t capacity(const void* block) const {
    return class_bytes(held_class(block)) - kHeaderBytes;
  }

  // Bytes of the region that blocks have taken so far, held or freed.
  std::size_t used_bytes() const { return used_; }

 private:
  // Block sizes, a header of 8 bytes included, go up in steps of 16 bytes to kLastStepBytes, then
  // double to 32 KiB.
  static constexpr std::size_t kStepBytes = 16;
  static constexpr std::size_t kLastStepBytes = 1024;
  static constexpr std::size_t kStepClasses = kLastStepBytes / kStepBytes;
  static constexpr std::size_t kClasses = kStepClasses + 5;  // 2, 4, 8, 16 and 32 KiB
  static constexpr std::size_t kHeaderBytes = 8;
  // A header holds its block's class, with this mark while the block is free.
  static constexpr std::uint64_t kFreeMark = std::uint64_t{1} << 63;

  struct FreeBlock {
    FreeBlock* next;
  };

  static constexpr std::size_t class_bytes(std::size_t size_class) {
    return size_class < kStepClasses ? (size_class + 1) * kStepBytes
                                     : (2 * kLastStepBytes) << (size_class - kStepClasses);
  }
  // The header lies in the pool's own writable region, just before the block.
  static std::uint64_t* header(const void* block) {
    return reinterpret_cast<std::uint64_t*>(
        const_cast<std::byte*>(static_cast<const std::byte*>(block) - kHeaderBytes));
  }
  std::size_t held_class(const void* block) const {
    const auto offset =
        reinterpret_cast<std::uintptr_t>(block) - reinterpret_cast<std::uintptr_t>(region_);
    if (offset % kAlignment != 0 || offset < kAlignment || *header(block) >= kClasses) {
      std::abort();
    }
    return *header(block);
  }
  void link_free(void* block, std::size_t size_class) {
    free_[size_class] = ::new (block) FreeBlock{free_[size_class]};
  }
  void* take(std::size_t size_class) {
    if (FreeBlock* block = free_[size_class]) {
      free_[size_class] = block->next;
      *header(block) = size_class;
      return block;
    }
    return carve(size_class);
  }
  void* allocate_large(std::size_t bytes);
  void* carve(std::size_t size_class);
  void take_back_remote_blocks();

  std::byte* region_;
  std::size_t region_bytes_;
  std::size_t used_ = 0;
  FreeBlock* free_[kClasses] = {};
  std::atomic<FreeBlock*> released_elsewhere_{nullptr};
};

}  // namespace httpc
