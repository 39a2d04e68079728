#pragma once

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include "httpc/base/error.h"

// ISA-L, loaded the first time a body with a gzip content coding is decoded: most bodies come
// uncoded, and linking it cost every start its share of the loader's work. The types and constants
// are the header's; only the calls go through this table.

namespace httpc::isal_library {

// The functions of ISA-L that the gzip reader and header parser call, each named as in the
// library less an "isal_" prefix.
struct Functions {
  decltype(&::crc32_gzip_refl) crc32_gzip_refl = nullptr;
  decltype(&::isal_inflate_init) inflate_init = nullptr;
  decltype(&::isal_inflate_reset) inflate_reset = nullptr;
  decltype(&::isal_inflate) inflate = nullptr;
};

// Loads the library on the first call, from any thread; later calls give the same answer. Fails
// with "cannot load libisal.so.2: <the loader's reason>" on a broken installation.
const Result<Functions>& functions();

inline constexpr const char* kFileName = "libisal.so.2";

}  // namespace httpc::isal_library
