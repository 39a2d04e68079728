#include "httpc/stream/dial.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "httpc/stream/tcp_stream.h"
#include "tests/unit/stream/tls_test_pki.h"

namespace httpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LoopbackListener;

TEST(AttemptTime, IsAnEvenShareOfTheTimeLeftButAtLeastTwoSecondsAndAtMostAllOfIt) {
  struct Case {
    Clock::duration time_left;
    std::size_t addresses_left;
    Clock::duration expected;
  };
  const Case cases[] = {
      {seconds(30), 1, seconds(30)},
      {seconds(30), 3, seconds(10)},
      {seconds(30), 15, seconds(2)},
      {seconds(30), 16, seconds(2)},  // the share is below the floor
      {seconds(30), 0, seconds(30)},  // treated as one address
      {seconds(3), 2, seconds(2)},
      {milliseconds(1500), 4, milliseconds(1500)},  // the floor never exceeds the time left
      {Clock::duration::zero(), 2, Clock::duration::zero()},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(attempt_time(row.time_left, row.addresses_left), row.expected)
        << std::chrono::duration_cast<milliseconds>(row.time_left).count() << " ms, "
        << row.addresses_left << " addresses";
  }
}

int socket_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof(value);
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

TEST(Dial, ConnectsToAListeningLoopbackSocketWithKeepAliveAndNoDelay) {
  LoopbackListener listener;
  auto stream = dial("127.0.0.1", listener.port(), Deadline::after(seconds(5)));
  ASSERT_TRUE(stream) << stream.error().text();
  auto* tcp = dynamic_cast<TcpStream*>(stream->get());
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->peer(), "127.0.0.1:" + std::to_string(listener.port()));
  EXPECT_EQ(socket_option(tcp->fd(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(socket_option(tcp->fd(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(socket_option(tcp->fd(), IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveSeconds);
  EXPECT_EQ(socket_option(tcp->fd(), IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveSeconds);
  EXPECT_NE(::fcntl(tcp->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(Dial, ReportsARefusedConnectionNamingTheAddress) {
  const LoopbackListener refusing(testing::kRefuseConnections);
  const std::uint16_t closed_port = refusing.port();
  ASSERT_NE(closed_port, 0);
  auto stream = dial("127.0.0.1", closed_port, Deadline::after(seconds(5)));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), ErrorKind::kConnect);
  EXPECT_EQ(stream.error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused");
}

TEST(Dial, ReportsANameThatDoesNotResolve) {
  auto stream = dial("nosuch.invalid", 443, Deadline::after(seconds(20)));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), ErrorKind::kResolve);
  // Without a reachable resolver the reason is a temporary failure, not "no such host".
  EXPECT_TRUE(stream.error().text().starts_with("lookup nosuch.invalid: "))
      << stream.error().text();
}

TEST(Dial, ReportsAnExpiredDeadlineAsATimeOutNamingTheAddress) {
  LoopbackListener listener(0);
  listener.stall();
  auto stream = dial("127.0.0.1", listener.port(), Deadline::after(milliseconds(300)));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(stream.error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(listener.port()) + ": i/o timeout");
}

TEST(Dial, RunsTheWorkItIsGivenOnceInItsFirstWaitOrBeforeItSucceeds) {
  struct Case {
    const char* label;
    const char* host;
    bool stalls;
    Clock::duration time;
    std::optional<ErrorKind> failure;
  };
  const Case cases[] = {
      {"a literal", "127.0.0.1", false, seconds(5), std::nullopt},
      {"a name, resolved on a thread", "localhost", false, seconds(5), std::nullopt},
      // The wait for the connect is the only one; the dial ends in it.
      {"a connect that never settles", "127.0.0.1", true, milliseconds(300), ErrorKind::kTimeout},
      // No time for the lookup, none for a connect: the work runs in the lookup's wait, or it
      // would not run at all.
      {"a lookup past its time", "localhost", false, Clock::duration::zero(), ErrorKind::kTimeout},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    LoopbackListener listener(row.stalls ? 0 : 16);
    if (row.stalls) {
      listener.stall();
    }
    int runs = 0;
    auto stream =
        dial(row.host, listener.port(), Deadline::after(row.time), IdleWork([&runs] { ++runs; }));
    EXPECT_EQ(runs, 1);
    if (row.failure) {
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().kind(), *row.failure) << stream.error().text();
    } else {
      EXPECT_TRUE(stream) << stream.error().text();
    }
  }
}

// What a listener at one address of a dial does.
enum class Behaviour { kAccepts, kRefuses, kHangs };

struct RaceCase {
  const char* label;
  std::vector<std::pair<std::string, Behaviour>> addresses;  // in the resolver's order
  std::string winner;                                        // empty when the dial fails
  std::string error;                                         // "%p" stands for the port
};

// Sockets on one port at several loopback addresses, each behaving as asked. A refusing one is
// bound without listening, so that nothing else can take the port there meanwhile. The port is
// the kernel's pick for the first address; when another process holds it at a later address, the
// whole set is tried again on another port.
class Listeners {
 public:
  explicit Listeners(const RaceCase& row) {
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts && !ok_; ++attempt) {
      listeners_.clear();
      port_ = 0;
      ok_ = bind_all(row);
    }
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  bool bind_all(const RaceCase& row) {
    for (const auto& [address, behaviour] : row.addresses) {
      const int backlog = behaviour == Behaviour::kRefuses ? testing::kRefuseConnections
                          : behaviour == Behaviour::kHangs ? 0
                                                           : 16;
      auto& listener =
          listeners_.emplace_back(std::make_unique<LoopbackListener>(backlog, address, port_));
      if (!listener->valid()) {
        return false;
      }
      port_ = listener->port();
      if (behaviour == Behaviour::kHangs) {
        listener->stall();
      }
    }
    return true;
  }

  std::vector<std::unique_ptr<LoopbackListener>> listeners_;
  std::uint16_t port_ = 0;
  bool ok_ = false;
};

std::string with_port(std::string text, std::uint16_t port) {
  for (std::size_t at = text.find("%p"); at != std::string::npos; at = text.find("%p")) {
    text.replace(at, 2, std::to_string(port));
  }
  return text;
}

TEST(DialAddresses, TriesAddressesInTurnAndRacesTheFamilies) {
  const RaceCase cases[] = {
      {"the second address of a family after the first is refused",
       {{"127.0.0.1", Behaviour::kRefuses}, {"127.0.0.2", Behaviour::kAccepts}},
       "127.0.0.2:%p",
       ""},
      {"the other family after the first family's head start",
       {{"::1", Behaviour::kHangs}, {"127.0.0.1", Behaviour::kAccepts}},
       "127.0.0.1:%p",
       ""},
      {"the other family once the first has failed",
       {{"::1", Behaviour::kRefuses}, {"127.0.0.1", Behaviour::kAccepts}},
       "127.0.0.1:%p",
       ""},
      {"the first family when it answers within its head start",
       {{"127.0.0.1", Behaviour::kAccepts}, {"::1", Behaviour::kAccepts}},
       "127.0.0.1:%p",
       ""},
      {"all refused: the first address's error",
       {{"127.0.0.1", Behaviour::kRefuses}, {"::1", Behaviour::kRefuses}},
       "",
       "dial tcp 127.0.0.1:%p: connect: connection refused"},
  };
  for (const RaceCase& row : cases) {
    Listeners listeners(row);
    if (!listeners.ok()) {
      ADD_FAILURE() << row.label << ": no listener (loopback address missing?)";
      continue;
    }
    std::vector<std::string> addresses;
    for (const auto& entry : row.addresses) {
      addresses.push_back(entry.first);
    }
    auto stream = dial_addresses(addresses, listeners.port(), Deadline::after(seconds(10)));
    if (row.winner.empty()) {
      ASSERT_FALSE(stream) << row.label;
      EXPECT_EQ(stream.error().text(), with_port(row.error, listeners.port())) << row.label;
    } else {
      ASSERT_TRUE(stream) << row.label << ": " << stream.error().text();
      EXPECT_EQ(dynamic_cast<TcpStream&>(**stream).peer(), with_port(row.winner, listeners.port()))
          << row.label;
    }
  }
}

TEST(DialAddresses, StartsTheOtherFamilyAtOnceWhenTheFirstFails) {
  Listeners listeners(
      {"", {{"::1", Behaviour::kRefuses}, {"127.0.0.1", Behaviour::kAccepts}}, "", ""});
  ASSERT_TRUE(listeners.ok());
  const std::vector<std::string> addresses = {"::1", "127.0.0.1"};
  // A refusal on loopback is immediate, so a dial that starts the other family at once ends well
  // within the head start, which a dial that waits it out never does. A loaded machine may delay
  // a dial or two: one of several within the head start is the proof.
  constexpr int kAttempts = 5;
  Clock::duration quickest = Clock::duration::max();
  for (int attempt = 0; attempt < kAttempts && quickest >= kFallbackFamilyDelay; ++attempt) {
    const auto start = Clock::now();
    auto stream = dial_addresses(addresses, listeners.port(), Deadline::after(seconds(10)));
    ASSERT_TRUE(stream) << stream.error().text();
    quickest = std::min(quickest, Clock::now() - start);
  }
  EXPECT_LT(quickest, kFallbackFamilyDelay);
}

// Distinct loopback addresses, as many as asked for: 127.1.0.1, 127.1.0.2, ...
std::vector<std::string> loopback_addresses(std::size_t count) {
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i < count; ++i) {
    addresses.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  }
  return addresses;
}

TEST(DialAddresses, TriesEveryAddressUpToTheBoundAndSaysSoWhenTheBoundBites) {
  struct Case {
    const char* label;
    std::size_t addresses;  // the last one listens, the others refuse
    bool reached;
  };
  const Case cases[] = {
      {"the last of kMaxAddresses", kMaxAddresses, true},
      {"one past the bound", kMaxAddresses + 1, false},
  };
  for (const Case& row : cases) {
    const std::vector<std::string> addresses = loopback_addresses(row.addresses);
    LoopbackListener listener(16, addresses.back());
    ASSERT_TRUE(listener.valid()) << row.label;
    auto stream = dial_addresses(addresses, listener.port(), Deadline::after(seconds(20)));
    if (row.reached) {
      ASSERT_TRUE(stream) << row.label << ": " << stream.error().text();
      EXPECT_EQ(dynamic_cast<TcpStream&>(**stream).peer(),
                addresses.back() + ":" + std::to_string(listener.port()));
      continue;
    }
    ASSERT_FALSE(stream) << row.label;
    EXPECT_EQ(stream.error().text(), "dial tcp 127.1.0.1:" + std::to_string(listener.port()) +
                                         ": connect: connection refused; only the first " +
                                         std::to_string(kMaxAddresses) + " of " +
                                         std::to_string(row.addresses) + " addresses were tried");
  }
}

TEST(Dial, ReachesAnIpv4OnlyServerByANameThatAlsoHasAnIpv6Address) {
  // "localhost" usually gives ::1 and 127.0.0.1; the refused family must not stop the other.
  LoopbackListener listener;
  auto stream = dial("localhost", listener.port(), Deadline::after(seconds(5)));
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(dynamic_cast<TcpStream&>(**stream).peer(),
            "127.0.0.1:" + std::to_string(listener.port()));
}

}  // namespace
}  // namespace httpc
