#pragma once

// Defined in a build with AddressSanitizer, where OpenSSL's memory is never pooled.
#if defined(__SANITIZE_ADDRESS__)
#define HTTPC_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HTTPC_ADDRESS_SANITIZER 1
#endif
#endif

namespace httpc {

// Serves the memory OpenSSL allocates on the calling thread from a pool of size classes (see
// BlockPool) rather than from the C library's heap: most of what a fetch allocates is OpenSSL's
// tables and certificates as it starts, and the C library's general-purpose allocator spends
// about a tenth of the fetch's instructions on them. Blocks over the pool's largest class, the
// allocations of other threads and every block once the pool is full come from the C library.
//
// Call once, before anything of OpenSSL is used. Returns false, and changes nothing, when OpenSSL
// has already allocated memory, or in a build with AddressSanitizer, which then sees every block
// and its leak check every block left at the end.
bool pool_openssl_memory();

}  // namespace httpc
