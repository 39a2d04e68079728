#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace httpc::testing {

// Every way of cutting `input` into two pieces, and the whole input as one piece, for parsers that
// must give the same result however their input arrives.
inline std::vector<std::vector<std::string>> every_split(std::string_view input) {
  std::vector<std::vector<std::string>> splits;
  splits.push_back({std::string(input)});
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    splits.push_back({std::string(input.substr(0, cut)), std::string(input.substr(cut))});
  }
  return splits;
}

// `input` one byte at a time.
inline std::vector<std::string> byte_by_byte(std::string_view input) {
  std::vector<std::string> pieces;
  for (char c : input) {
    pieces.emplace_back(1, c);
  }
  return pieces;
}

}  // namespace httpc::testing
