#include "httpc/stream/dial.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errno_text.h"
#include "httpc/base/ascii.h"
#include "httpc/base/text.h"
#include "httpc/stream/tcp_stream.h"

namespace httpc {

Clock::duration attempt_time(Clock::duration time_left, std::size_t addresses_left) {
  const auto share = time_left / static_cast<Clock::rep>(std::max<std::size_t>(addresses_left, 1));
  return std::min(std::max(share, kMinimumAttemptTime), time_left);
}

namespace {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
  std::string text;  // "1.2.3.4:443", "[::1]:443"
};

std::string address_text(const sockaddr* address, std::uint16_t port) {
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  const void* raw =
      address->sa_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  if (::inet_ntop(address->sa_family, raw, buffer.data(), buffer.size()) == nullptr) {
    return host_port("?", port);
  }
  return host_port(buffer.data(), port);
}

// A resolver's addresses, the first kMaxAddresses of them, and how many it gave in all.
struct AddressList {
  std::vector<Address> kept;
  std::size_t found = 0;
};

void add_addresses(const addrinfo* list, std::uint16_t port, AddressList& into) {
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
        entry->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    ++into.found;
    if (into.kept.size() == kMaxAddresses) {
      continue;
    }
    Address address;
    std::copy_n(reinterpret_cast<const unsigned char*>(entry->ai_addr), entry->ai_addrlen,
                reinterpret_cast<unsigned char*>(&address.storage));
    address.length = entry->ai_addrlen;
    address.family = entry->ai_family;
    address.text = address_text(entry->ai_addr, port);
    into.kept.push_back(std::move(address));
  }
}

struct LookupOutcome {
  int status = 0;
  int system_errno = 0;
  AddressList addresses;
};

LookupOutcome lookup(const std::string& host, std::uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  LookupOutcome outcome;
  outcome.status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  outcome.system_errno = errno;
  if (outcome.status == 0) {
    add_addresses(list, port, outcome.addresses);
    ::freeaddrinfo(list);
  }
  return outcome;
}

// The state a lookup thread shares with its caller; the thread holds its own reference, so a
// caller that gave up waiting may return while the thread finishes on its own.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  LookupOutcome outcome;
};

// What the lookup thread needs; the thread owns it.
struct LookupJob {
  std::shared_ptr<PendingLookup> pending;
  std::string name;
  std::uint16_t port = 0;
};

void* run_lookup(void* argument) {
  const std::unique_ptr<LookupJob> job(static_cast<LookupJob*>(argument));
  LookupOutcome result = lookup(job->name, job->port, 0);
  const std::lock_guard lock(job->pending->mutex);
  job->pending->outcome = std::move(result);
  job->pending->done = true;
  job->pending->finished.notify_all();
  return nullptr;
}

// Starts `job` on a detached thread of its own; returns 0 or the error number of the failure.
// pthread_create rather than std::thread: a thread that cannot be made (the process limit
// reached, no memory for its stack) is then a lookup failure to report, not the end of the
// process. The thread keeps the default stack size: getaddrinfo runs whatever name service
// modules the system configures, whose stack needs are theirs to know, and a smaller stack saves
// nothing measurable (its pages are only reserved until touched).
int start_lookup_thread(std::unique_ptr<LookupJob> job) {
  pthread_attr_t attributes;
  if (const int failed = ::pthread_attr_init(&attributes); failed != 0) {
    return failed;
  }
  int failed = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (failed == 0) {
    pthread_t thread;
    failed = ::pthread_create(&thread, &attributes, run_lookup, job.get());
  }
  ::pthread_attr_destroy(&attributes);
  if (failed == 0) {
    (void)job.release();  // the thread owns it now
  }
  return failed;
}

// "lookup <host>: ", the host cut short when it is longer than any DNS name can be. It is in its
// wire form, which holds no byte that needs escaping.
std::string lookup_step(std::string_view host) {
  std::string step = "lookup " + std::string(host.substr(0, kMaxShownHostBytes));
  if (host.size() > kMaxShownHostBytes) {
    step += "...";
  }
  return step + ": ";
}

Error lookup_error(std::string_view host, const LookupOutcome& outcome) {
  const std::string where = lookup_step(host);
  switch (outcome.status) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return Error(ErrorKind::kResolve, where + "no such host");
    case EAI_SYSTEM:
      return Error(ErrorKind::kResolve, where + common::errno_text(outcome.system_errno));
    default: {
      return Error(ErrorKind::kResolve, where + ascii::lower_cased(::gai_strerror(outcome.status)));
    }
  }
}

// The addresses of `host`, IP literals without a lookup; names are resolved on a thread of their
// own so that `deadline` holds even when the resolver hangs; `while_waiting` runs while it
// resolves.
Result<AddressList> resolve(std::string_view host, std::uint16_t port, Deadline deadline,
                            IdleWork& while_waiting) {
  const std::string name(host);
  LookupOutcome outcome = lookup(name, port, AI_NUMERICHOST);
  if (outcome.status != 0) {
    auto pending = std::make_shared<PendingLookup>();
    if (const int failed =
            start_lookup_thread(std::make_unique<LookupJob>(LookupJob{pending, name, port}));
        failed != 0) {
      return fail(ErrorKind::kResolve, lookup_step(name) + common::errno_text(failed));
    }
    while_waiting.run();
    std::unique_lock lock(pending->mutex);
    if (deadline.is_never()) {
      pending->finished.wait(lock, [&] { return pending->done; });
    } else if (!pending->finished.wait_until(lock, deadline.when(),
                                             [&] { return pending->done; })) {
      return fail(ErrorKind::kTimeout, lookup_step(name) + "i/o timeout");
    }
    outcome = std::move(pending->outcome);
  }
  if (outcome.status != 0) {
    return std::unexpected(lookup_error(host, outcome));
  }
  if (outcome.addresses.kept.empty()) {
    return fail(ErrorKind::kResolve, lookup_step(name) + "no such host");
  }
  return std::move(outcome.addresses);
}

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Socket() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

Error connect_error(const Address& address, int error_number) {
  return Error(ErrorKind::kConnect,
               "dial tcp " + address.text + ": connect: " + common::errno_text(error_number));
}

Error attempt_timeout(const std::string& where) {
  return Error(ErrorKind::kTimeout, "dial tcp " + where + ": i/o timeout");
}

Result<Socket> open_socket(const Address& address) {
  Socket socket(::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (socket.get() < 0) {
    return fail(ErrorKind::kConnect,
                "dial tcp " + address.text + ": socket: " + common::errno_text(errno));
  }
  const int on = 1;
  const int keep_alive = kKeepAliveSeconds;
  const struct {
    int level;
    int name;
    const int* value;
  } options[] = {{IPPROTO_TCP, TCP_NODELAY, &on},
                 {SOL_SOCKET, SO_KEEPALIVE, &on},
                 {IPPROTO_TCP, TCP_KEEPIDLE, &keep_alive},
                 {IPPROTO_TCP, TCP_KEEPINTVL, &keep_alive}};
  for (const auto& option : options) {
    if (::setsockopt(socket.get(), option.level, option.name, option.value, sizeof(int)) != 0) {
      return fail(ErrorKind::kConnect,
                  "dial tcp " + address.text + ": setsockopt: " + common::errno_text(errno));
    }
  }
  return socket;
}

// One family's addresses, tried one after the other.
struct Family {
  std::vector<const Address*> addresses;
  std::size_t next = 0;
  bool started = false;
  // The attempt in flight, if any.
  Socket socket;
  const Address* current = nullptr;
  Deadline attempt_deadline = Deadline::never();

  bool in_flight() const { return current != nullptr; }
  bool exhausted() const { return started && !in_flight() && next == addresses.size(); }
};

class Dialer {
 public:
  // `list` holds at least one address.
  Dialer(AddressList list, Deadline deadline, std::string target, IdleWork& while_waiting)
      : addresses_(std::move(list.kept)),
        found_(list.found),
        deadline_(deadline),
        target_(std::move(target)),
        while_waiting_(while_waiting) {
    const int first_family = addresses_.front().family;
    for (const Address& address : addresses_) {
      (address.family == first_family ? primary_ : fallback_).addresses.push_back(&address);
    }
  }

  Result<std::unique_ptr<Stream>> run() {
    const Deadline fallback_start = Deadline::after(kFallbackFamilyDelay);
    start(primary_);
    while (!winner_) {
      if (!fallback_.started && !fallback_.addresses.empty() &&
          (fallback_start.expired() || primary_.exhausted())) {
        start(fallback_);
        continue;
      }
      if (primary_.exhausted() && (fallback_.addresses.empty() || fallback_.exhausted())) {
        return std::unexpected(all_failed());
      }
      if (deadline_.expired()) {
        const Family& family = primary_.in_flight() ? primary_ : fallback_;
        return std::unexpected(
            attempt_timeout(family.in_flight() ? family.current->text : target_));
      }
      wait(fallback_.started || fallback_.addresses.empty() ? Deadline::never() : fallback_start);
    }
    Family& other = winner_ == &primary_ ? fallback_ : primary_;
    other.socket.reset();
    while_waiting_.run();  // a connect that succeeded at once left no wait to fill
    return std::make_unique<TcpStream>(winner_->socket.release(), winner_->current->text);
  }

 private:
  Error all_failed() const {
    Error error = first_error_.value_or(attempt_timeout(target_));
    if (found_ <= addresses_.size()) {
      return error;
    }
    return Error(error.kind(), error.text() + "; only the first " +
                                   std::to_string(addresses_.size()) + " of " +
                                   std::to_string(found_) + " addresses were tried");
  }

  void record(Error error) {
    if (!first_error_) {
      first_error_.emplace(std::move(error));
    }
  }

  // Starts connecting to the family's next address that does not fail at once.
  void start(Family& family) {
    family.started = true;
    family.socket.reset();
    family.current = nullptr;
    while (family.next < family.addresses.size() && !winner_) {
      const Address& address = *family.addresses[family.next];
      const std::size_t addresses_left = family.addresses.size() - family.next;
      ++family.next;
      auto socket = open_socket(address);
      if (!socket) {
        record(std::move(socket.error()));
        continue;
      }
      const int status = ::connect(
          socket->get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
      if (status != 0 && errno != EINPROGRESS && errno != EINTR) {
        record(connect_error(address, errno));
        continue;
      }
      family.socket = std::move(*socket);
      family.current = &address;
      family.attempt_deadline =
          deadline_.is_never()
              ? Deadline::never()
              : Deadline::after(attempt_time(deadline_.remaining(), addresses_left));
      if (status == 0) {
        winner_ = &family;
      }
      return;
    }
  }

  // Waits for the attempts in flight until one settles, an attempt's time is up, or `wake_up`.
  void wait(Deadline wake_up) {
    // Before the time-out is taken from the deadlines, so that the work counts against them.
    while_waiting_.run();
    std::array<pollfd, 2> entries{};
    std::array<Family*, 2> owners{};
    std::size_t count = 0;
    Deadline until = Deadline::earliest(deadline_, wake_up);
    for (Family* family : {&primary_, &fallback_}) {
      if (family->in_flight()) {
        entries[count] = pollfd{.fd = family->socket.get(), .events = POLLOUT, .revents = 0};
        owners[count] = family;
        ++count;
        until = Deadline::earliest(until, family->attempt_deadline);
      }
    }
    const int ready = ::poll(entries.data(), count, until.poll_timeout_ms());
    if (ready < 0) {
      return;  // EINTR: the caller loops
    }
    for (std::size_t i = 0; i < count && !winner_; ++i) {
      Family& family = *owners[i];
      if (entries[i].revents != 0) {
        settle(family);
      } else if (family.attempt_deadline.expired() && !deadline_.expired()) {
        record(attempt_timeout(family.current->text));
        start(family);
      }
    }
  }

  void settle(Family& family) {
    int error_number = 0;
    socklen_t length = sizeof(error_number);
    if (::getsockopt(family.socket.get(), SOL_SOCKET, SO_ERROR, &error_number, &length) != 0) {
      error_number = errno;
    }
    if (error_number == 0) {
      winner_ = &family;
      return;
    }
    record(connect_error(*family.current, error_number));
    start(family);
  }

  std::vector<Address> addresses_;
  std::size_t found_;  // addresses_ and those kMaxAddresses left out
  Deadline deadline_;
  std::string target_;  // "host:port", for a time-out with no address in flight
  IdleWork& while_waiting_;
  Family primary_;
  Family fallback_;
  Family* winner_ = nullptr;
  std::optional<Error> first_error_;
};

}  // namespace

Result<std::unique_ptr<Stream>> dial(std::string_view host, std::uint16_t port, Deadline deadline,
                                     IdleWork while_waiting) {
  auto addresses = resolve(host, port, deadline, while_waiting);
  if (!addresses) {
    return std::unexpected(std::move(addresses.error()));
  }
  Dialer dialer(std::move(*addresses), deadline, host_port(host, port), while_waiting);
  return dialer.run();
}

Result<std::unique_ptr<Stream>> dial_addresses(std::span<const std::string> addresses,
                                               std::uint16_t port, Deadline deadline,
                                               IdleWork while_waiting) {
  AddressList resolved;
  for (const std::string& literal : addresses) {
    if (resolved.kept.size() == kMaxAddresses) {
      ++resolved.found;
      continue;
    }
    LookupOutcome outcome = lookup(literal, port, AI_NUMERICHOST);
    if (outcome.status != 0 || outcome.addresses.kept.empty()) {
      return fail(ErrorKind::kConnect,
                  "dial tcp " + host_port(literal, port) + ": invalid address");
    }
    std::move(outcome.addresses.kept.begin(), outcome.addresses.kept.end(),
              std::back_inserter(resolved.kept));
    resolved.found += outcome.addresses.found;
  }
  if (resolved.kept.empty()) {
    return fail(ErrorKind::kConnect, "dial tcp: no address");
  }
  Dialer dialer(std::move(resolved), deadline, host_port(addresses.front(), port), while_waiting);
  return dialer.run();
}

}  // namespace httpc
