#include "httpc/stream/openssl_memory.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "httpc/base/block_pool.h"

namespace httpc {

#ifdef HTTPC_ADDRESS_SANITIZER

bool pool_openssl_memory() {
  return false;
}

#else

namespace {

// A fetch holds about 0.5 MiB of OpenSSL's blocks at most; the rest of the region is room for
// redirects and reused connections. Pages of it that no block reaches are never touched.
constexpr std::size_t kPoolBytes = 4 * 1024 * 1024;

alignas(BlockPool::kAlignment) std::byte pool_region[kPoolBytes];
constinit BlockPool pool{std::span<std::byte>(pool_region)};
constinit bool pool_installed = false;
constinit thread_local bool owns_pool = false;

void* pooled_malloc(std::size_t bytes, const char* /*file*/, int /*line*/) {
  if (bytes == 0) {
    return nullptr;  // as OpenSSL's own allocator answers
  }
  if (owns_pool) {
    if (void* block = pool.allocate(bytes)) {
      return block;
    }
  }
  return std::malloc(bytes);
}

void pooled_free(void* block, const char* /*file*/, int /*line*/) {
  if (block == nullptr) {
    return;
  }
  if (!pool.holds(block)) {
    std::free(block);
  } else if (owns_pool) {
    pool.release(block);
  } else {
    pool.release_from_any_thread(block);
  }
}

void* pooled_realloc(void* block, std::size_t bytes, const char* file, int line) {
  if (block == nullptr) {
    return pooled_malloc(bytes, file, line);
  }
  if (bytes == 0) {
    pooled_free(block, file, line);  // as OpenSSL's own allocator does
    return nullptr;
  }
  if (!pool.holds(block)) {
    return std::realloc(block, bytes);
  }
  const std::size_t capacity = pool.capacity(block);
  if (bytes <= capacity) {
    return block;
  }
  void* moved = pooled_malloc(bytes, file, line);
  if (moved == nullptr) {
    return nullptr;  // the block stays the caller's, as with realloc
  }
  std::memcpy(moved, block, capacity);
  pooled_free(block, file, line);
  return moved;
}

}  // namespace

bool pool_openssl_memory() {
  if (pool_installed || CRYPTO_set_mem_functions(pooled_malloc, pooled_realloc, pooled_free) != 1) {
    return false;  // OpenSSL allocated already; its blocks stay the C library's
  }
  pool_installed = true;
  owns_pool = true;
  return true;
}

#endif

}  // namespace httpc
