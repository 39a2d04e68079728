#pragma once

#include <cstdint>

// libidn2, loaded the first time a host name needs it: most runs see only ASCII names, and
// linking it (with the Unicode library it pulls in) cost 0.7 M instructions at every start.

namespace httpc::idna_library {

// The functions of libidn2 that the URL code uses, or nullptr for each when the library could
// not be loaded.
struct Functions {
  int (*lookup_u8)(const std::uint8_t* input, std::uint8_t** output, int flags) = nullptr;
  void (*free)(void* pointer) = nullptr;
  const char* (*strerror)(int code) = nullptr;

  bool loaded() const { return lookup_u8 != nullptr && free != nullptr && strerror != nullptr; }
};

// Loads libidn2 on the first call; later calls give the same answer.
const Functions& functions();

// The file name of the library, for an error that says it could not be loaded.
inline constexpr const char* kFileName = "libidn2.so.0";

}  // namespace httpc::idna_library
