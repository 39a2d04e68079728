#include "httpc/stream/tcp_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "httpc/stream/dial.h"
#include "tests/unit/stream/tls_test_pki.h"

namespace httpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A dialed connection and the server's end of it.
class TcpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dialed = dial("127.0.0.1", listener_.port(), Deadline::after(seconds(5)));
    ASSERT_TRUE(dialed) << dialed.error().text();
    stream_ = std::move(*dialed);
    server_ = listener_.accept_one();
    ASSERT_GE(server_, 0);
  }
  void TearDown() override {
    if (server_ >= 0) {
      ::close(server_);
    }
  }
  std::string peer() const { return "127.0.0.1:" + std::to_string(listener_.port()); }

  testing::LoopbackListener listener_;
  std::unique_ptr<Stream> stream_;
  int server_ = -1;
};

TEST_F(TcpStreamTest, CarriesBytesBothWaysAndReadsAnOrderlyCloseAsZero) {
  ASSERT_TRUE(stream_->write_all("ping", Deadline::after(seconds(5))));
  std::array<char, 16> buffer{};
  ASSERT_EQ(::recv(server_, buffer.data(), buffer.size(), 0), 4);
  EXPECT_EQ(std::string_view(buffer.data(), 4), "ping");

  ASSERT_EQ(::send(server_, "pong", 4, 0), 4);
  ::close(server_);
  server_ = -1;
  auto first = stream_->read_some(buffer, Deadline::after(seconds(5)));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(std::string_view(buffer.data(), *first), "pong");
  auto end = stream_->read_some(buffer, Deadline::after(seconds(5)));
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(*end, 0u);
}

TEST_F(TcpStreamTest, ReportsAResetNamingThePeer) {
  testing::close_with_reset(server_);
  server_ = -1;
  std::array<char, 16> buffer{};
  auto read = stream_->read_some(buffer, Deadline::after(seconds(5)));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::kConnectionReset);
  EXPECT_EQ(read.error().text(), "read tcp " + peer() + ": connection reset by peer");
}

TEST_F(TcpStreamTest, ReportsAReadPastItsDeadlineAsATimeOut) {
  std::array<char, 16> buffer{};
  auto read = stream_->read_some(buffer, Deadline::after(milliseconds(50)));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(read.error().text(), "read tcp " + peer() + ": i/o timeout");
}

TEST_F(TcpStreamTest, WritesMoreThanTheSocketBuffersHoldOnceThePeerReads) {
  const std::string big(8 * 1024 * 1024, 'x');
  std::thread reader([fd = server_, expected = big.size()] {
    std::array<char, 65536> buffer{};
    std::size_t total = 0;
    while (total < expected) {
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) {
        return;
      }
      total += static_cast<std::size_t>(got);
    }
  });
  auto written = stream_->write_all(big, Deadline::after(seconds(10)));
  reader.join();
  EXPECT_TRUE(written) << written.error().text();
}

TEST_F(TcpStreamTest, ReportsAWriteToAResetConnectionAsAReset) {
  testing::close_with_reset(server_);
  server_ = -1;
  Result<void> written;
  // The first send may still be accepted locally; the reset shows on a later one.
  for (int attempt = 0; attempt < 10 && written; ++attempt) {
    written = stream_->write_all("data", Deadline::after(seconds(5)));
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::kConnectionReset);
  EXPECT_TRUE(written.error().text().starts_with("write tcp " + peer() + ": "))
      << written.error().text();
}

// Writes until one fails, as a request does whose connection the peer reset.
Result<void> write_until_refused(Stream& stream) {
  Result<void> written;
  // The first send may still be accepted locally; the reset shows on a later one.
  for (int attempt = 0; attempt < 10 && written; ++attempt) {
    written = stream.write_all("data", Deadline::after(seconds(5)));
  }
  return written;
}

// The peer answers, then resets: the write that fails leaves the answer unread in the socket,
// where it still counts as arrived. A reset alone brings nothing.
TEST(TcpStreamAfterReset, CountsBytesLeftUnreadByAFailedWriteAsArrived) {
  for (const std::string_view answer : {"", "HTTP/1.1 414 URI Too Long\r\n"}) {
    SCOPED_TRACE(answer);
    testing::LoopbackListener listener;
    auto stream = dial("127.0.0.1", listener.port(), Deadline::after(seconds(5)));
    ASSERT_TRUE(stream) << stream.error().text();
    const int server = listener.accept_one();
    ASSERT_GE(server, 0);
    (*stream)->mark_input();
    ASSERT_EQ(::send(server, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    // A reset drops what its sender has not yet sent: the answer is let reach us first.
    for (int wait = 0; !answer.empty() && !(*stream)->has_pending_input() && wait < 10000; ++wait) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    testing::close_with_reset(server);
    const Result<void> written = write_until_refused(**stream);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::kConnectionReset);
    EXPECT_EQ((*stream)->data_arrived_since_mark(), !answer.empty());
  }
}

}  // namespace
}  // namespace httpc
