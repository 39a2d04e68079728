#include "httpc/stream/openssl_memory.h"

#include <cstring>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include <gtest/gtest.h>

namespace httpc {
namespace {

// Before main, as pagefetch does it first thing: every other test of this program, the TLS ones
// with their servers on threads of their own among them, then runs on the pool.
const bool pooled = pool_openssl_memory();

TEST(OpenSslMemory, IsPooledOnceBeforeOpenSslAllocates) {
#ifdef HTTPC_ADDRESS_SANITIZER
  EXPECT_FALSE(pooled);
#else
  EXPECT_TRUE(pooled);
#endif
  EXPECT_FALSE(pool_openssl_memory());
}

// A block grown step by step from the smallest class past the largest, which leaves the pool
// for the C library, keeps every byte written so far; a size of 0 answers as OpenSSL's own
// allocator does.
TEST(OpenSslMemory, ReallocationKeepsTheBytesAcrossEveryClass) {
  EXPECT_EQ(OPENSSL_malloc(0), nullptr);
  auto* block = static_cast<unsigned char*>(OPENSSL_malloc(1));
  ASSERT_NE(block, nullptr);
  block[0] = 0;
  std::size_t size = 1;
  while (size < 100 * 1024) {
    const std::size_t grown = size + size / 3 + 1;
    block = static_cast<unsigned char*>(OPENSSL_realloc(block, grown));
    ASSERT_NE(block, nullptr);
    for (std::size_t i = size; i < grown; ++i) {
      block[i] = static_cast<unsigned char>(i % 251);
    }
    size = grown;
    for (std::size_t i = 0; i < size; ++i) {
      ASSERT_EQ(block[i], static_cast<unsigned char>(i % 251)) << "at " << i << " of " << size;
    }
  }
  block = static_cast<unsigned char*>(OPENSSL_realloc(block, 10));
  ASSERT_NE(block, nullptr);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(block[i], static_cast<unsigned char>(i % 251));
  }
  EXPECT_EQ(OPENSSL_realloc(block, 0), nullptr);
  OPENSSL_free(nullptr);
}

// Blocks made on this thread and freed, grown or made on another: each thread's work stays its
// own, and this thread's blocks are sound after the other is done with them.
TEST(OpenSslMemory, OtherThreadsAllocateAndFreeSafely) {
  std::vector<void*> made_here;
  for (int i = 0; i < 1000; ++i) {
    made_here.push_back(OPENSSL_zalloc(static_cast<std::size_t>(16 + i % 300)));
    ASSERT_NE(made_here.back(), nullptr);
  }
  std::thread other([&] {
    for (std::size_t i = 0; i < made_here.size(); ++i) {
      if (i % 2 == 0) {
        OPENSSL_free(made_here[i]);
      } else {
        void* grown = OPENSSL_realloc(made_here[i], 4000);
        std::memset(grown, 1, 4000);
        OPENSSL_free(grown);
      }
    }
    std::vector<void*> made_there;
    for (int i = 0; i < 1000; ++i) {
      made_there.push_back(OPENSSL_malloc(64));
      std::memset(made_there.back(), 2, 64);
    }
    for (void* block : made_there) {
      OPENSSL_free(block);
    }
  });
  other.join();
  std::vector<unsigned char*> again;
  for (int i = 0; i < 2000; ++i) {
    auto* block = static_cast<unsigned char*>(OPENSSL_zalloc(100));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[99], 0);
    std::memset(block, 3, 100);
    again.push_back(block);
  }
  for (unsigned char* block : again) {
    EXPECT_EQ(block[0], 3);
    OPENSSL_free(block);
  }
}

}  // namespace
}  // namespace httpc
