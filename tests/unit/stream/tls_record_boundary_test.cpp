#include "httpc/stream/tls_record_boundary.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/split_feeder.h"

namespace httpc {
namespace {

// A record of content type 23 with a fragment of `length` bytes.
std::string record(std::size_t length) {
  std::string bytes = {'\x17', '\x03', '\x03', static_cast<char>(length >> 8),
                       static_cast<char>(length & 0xff)};
  return bytes + std::string(length, 'f');
}

TEST(TlsRecordBoundary, KnowsWhetherTheBytesEndWithACompleteRecord) {
  const std::string two = record(3) + record(300);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {record(0), true},
      {record(1), true},
      {record(16384 + 256), true},
      {two, true},
      {two.substr(0, 1), false},
      {two.substr(0, 4), false},               // inside the first header
      {two.substr(0, 6), false},               // inside the first fragment
      {two.substr(0, 8), true},                // the first record whole
      {two.substr(0, 12), false},              // inside the second header
      {two.substr(0, two.size() - 1), false},  // one byte short
      {record(0xffff) + record(2), true},      // the largest length field
      {record(0xffff).substr(0, 0xffff), false},
  };
  for (const auto& [bytes, at_end] : cases) {
    // Every split of the small inputs; all of them also byte by byte.
    auto ways = bytes.size() <= 1024 ? testing::every_split(bytes)
                                     : std::vector<std::vector<std::string>>{{bytes}};
    ways.push_back(testing::byte_by_byte(bytes));
    for (std::size_t way = 0; way < ways.size(); ++way) {
      TlsRecordBoundary boundary;
      for (const std::string& piece : ways[way]) {
        boundary.advance(piece);
      }
      EXPECT_EQ(boundary.at_record_end(), at_end) << bytes.size() << " bytes, way " << way;
    }
  }
}

}  // namespace
}  // namespace httpc
