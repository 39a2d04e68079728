#include "httpc/stream/tls_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "httpc/base/text.h"
#include "httpc/stream/dial.h"
#include "httpc/stream/tcp_stream.h"
#include "httpc/stream/trust_store.h"
#include "tests/support/scripted_stream.h"
#include "tests/unit/stream/tls_test_pki.h"

namespace httpc {
namespace {

using namespace std::string_view_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Credential;
using testing::LeafOptions;
using testing::ScopedEnv;
using testing::TestAuthority;
using testing::TlsTestServer;

// A made-up authority whose certificate is the only trusted root, through SSL_CERT_FILE.
class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest()
      : roots_file_(temp_.write("roots.pem", authority_.certificate_pem())),
        cert_file_("SSL_CERT_FILE", roots_file_),
        cert_dir_("SSL_CERT_DIR", temp_.path() + "/no-such-dir") {}

  std::shared_ptr<TlsContext> context(std::vector<std::string> alpn = {"http/1.1"}) {
    auto roots = make_trust_store(trust_locations_from_environment());
    EXPECT_TRUE(roots) << roots.error().text();
    auto created = TlsContext::create(std::move(alpn), roots ? roots->get() : nullptr);
    EXPECT_TRUE(created) << created.error().text();
    return created ? *created : nullptr;
  }

  // Dials the server and runs the handshake for `host`.
  Result<std::unique_ptr<Stream>> connect(std::uint16_t port, std::string_view host, HostKind kind,
                                          std::shared_ptr<TlsContext> tls) {
    auto tcp = dial("127.0.0.1", port, Deadline::after(seconds(5)));
    if (!tcp) {
      return std::unexpected(tcp.error());
    }
    return tls_handshake(std::move(tls), std::move(*tcp), host, kind, Deadline::after(seconds(5)));
  }

  testing::TempDirectory temp_;
  TestAuthority authority_;
  std::string roots_file_;
  ScopedEnv cert_file_;
  ScopedEnv cert_dir_;
};

// A subjectAltName of DNS names given as raw DER, for names that the configuration syntax cannot
// carry (a NUL, control bytes). Each name is shorter than 128 bytes.
std::string dns_names_der(std::initializer_list<std::string_view> names) {
  std::string body;
  for (std::string_view name : names) {
    body += '\x82';  // [2] IMPLICIT IA5String: dNSName
    body += static_cast<char>(name.size());
    body += name;
  }
  const std::string sequence = std::string(1, '\x30') + static_cast<char>(body.size()) + body;
  std::string text = "DER:";
  for (const char c : sequence) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    text += kDigits[static_cast<unsigned char>(c) >> 4];
    text += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return text;
}

void send_and_close(SSL* ssl, int fd, bool close_notify) {
  SSL_write(ssl, "hello", 5);
  if (close_notify) {
    SSL_shutdown(ssl);
  }
  ::close(fd);
}

// Reads until the end of stream or an error; the bytes go to `received`.
Result<void> read_to_end(Stream& stream, std::string& received) {
  std::array<char, 4096> buffer{};
  for (int reads = 0; reads < 1000; ++reads) {
    auto count = stream.read_some(buffer, Deadline::after(seconds(5)));
    if (!count) {
      return std::unexpected(count.error());
    }
    if (*count == 0) {
      return {};
    }
    received.append(buffer.data(), *count);
  }
  return fail(ErrorKind::kIo, "no end of stream");
}

TEST_F(TlsStreamTest, ExchangesDataAndEndsCleanlyWithOrWithoutCloseNotify) {
  for (const bool close_notify : {true, false}) {
    const Credential leaf = authority_.issue({});
    TlsTestServer server(leaf, [&](SSL* ssl, int fd) {
      std::array<char, 4> request{};
      SSL_read(ssl, request.data(), request.size());
      send_and_close(ssl, fd, close_notify);
    });
    auto stream = connect(server.port(), "localhost", HostKind::kName, context());
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ((*stream)->negotiated_protocol(), "http/1.1");
    ASSERT_TRUE((*stream)->write_all("ping", Deadline::after(seconds(5))));
    std::string received;
    auto ended = read_to_end(**stream, received);
    EXPECT_TRUE(ended) << (ended ? "" : ended.error().text()) << " close_notify " << close_notify;
    EXPECT_EQ(received, "hello");
  }
}

TEST_F(TlsStreamTest, NegotiatesHttp2WhenBothSidesOfferIt) {
  const Credential leaf = authority_.issue({});
  TlsTestServer server(leaf, [](SSL*, int fd) { ::close(fd); }, {"h2", "http/1.1"});
  auto stream = connect(server.port(), "localhost", HostKind::kName, context({"h2", "http/1.1"}));
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ((*stream)->negotiated_protocol(), "h2");
}

TEST_F(TlsStreamTest, RejectsCertificatesThatDoNotHoldForTheHost) {
  struct Case {
    const char* label;
    LeafOptions leaf;
    const char* host;
    HostKind kind;
    std::string expected;
  };
  const std::string prefix = "tls: failed to verify certificate: x509: ";
  const Case cases[] = {
      {"wrong name",
       {"DNS:other.test"},
       "localhost",
       HostKind::kName,
       prefix + "certificate is not valid for \"localhost\" (it names \"other.test\")"},
      // The subject's common name is "localhost", but only the SANs count.
      {"no subject alternative names",
       {""},
       "localhost",
       HostKind::kName,
       prefix + "certificate is not valid for \"localhost\" (it names no host)"},
      {"IP literal against DNS names only",
       {"DNS:localhost,DNS:127.0.0.1"},
       "127.0.0.1",
       HostKind::kIpv4,
       prefix +
           "certificate is not valid for \"127.0.0.1\" (it names \"localhost\", \"127.0.0.1\")"},
      {"wildcard covers one label only",
       {"DNS:*.test"},
       "a.b.test",
       HostKind::kName,
       prefix + "certificate is not valid for \"a.b.test\" (it names \"*.test\")"},
      // Names are quoted as the certificate holds them: a NUL does not cut one short, and a
      // control byte cannot reach the terminal.
      {"NUL in a name",
       {dns_names_der({"example.com\0.evil.test"sv})},
       "example.com",
       HostKind::kName,
       prefix +
           R"(certificate is not valid for "example.com" (it names "example.com\x00.evil.test"))"},
      {"control bytes in a name",
       {dns_names_der({"a\x1b]0;x\a\n\x7f.test"sv, "b.test"sv})},
       "example.com",
       HostKind::kName,
       prefix +
           R"(certificate is not valid for "example.com" (it names "a\x1b]0;x\a\n\x7f.test", "b.test"))"},
      // At most four names are shown.
      {"four names, all shown",
       {"DNS:a.test,DNS:b.test,DNS:c.test,DNS:d.test"},
       "localhost",
       HostKind::kName,
       prefix + R"(certificate is not valid for "localhost" (it names "a.test", "b.test", )"
                R"("c.test", "d.test"))"},
      {"five names, four shown",
       {"DNS:a.test,DNS:b.test,DNS:c.test,DNS:d.test,DNS:e.test"},
       "localhost",
       HostKind::kName,
       prefix + R"(certificate is not valid for "localhost" (it names "a.test", "b.test", )"
                R"("c.test", "d.test", ...))"},
      {"a name of the longest shown whole",
       {"DNS:" + std::string(250, 'a') + ".test"},
       "localhost",
       HostKind::kName,
       prefix + "certificate is not valid for \"localhost\" (it names \"" + std::string(250, 'a') +
           ".test\")"},
      {"a long name, shown in part",
       {"DNS:" + std::string(300, 'a') + ".test"},
       "localhost",
       HostKind::kName,
       prefix + "certificate is not valid for \"localhost\" (it names \"" + std::string(255, 'a') +
           "\"...)"},
      {"expired",
       {"DNS:localhost", -30, -1},
       "localhost",
       HostKind::kName,
       prefix + "certificate has expired"},
      {"not yet valid",
       {"DNS:localhost", 1, 30},
       "localhost",
       HostKind::kName,
       prefix + "certificate is not yet valid"},
  };
  for (const Case& row : cases) {
    const Credential leaf = authority_.issue(row.leaf);
    TlsTestServer server(leaf, [](SSL*, int fd) { ::close(fd); });
    auto stream = connect(server.port(), row.host, row.kind, context());
    ASSERT_FALSE(stream) << row.label;
    EXPECT_EQ(stream.error().kind(), ErrorKind::kCertificate) << row.label;
    EXPECT_EQ(stream.error().text(), row.expected) << row.label;
  }
}

TEST_F(TlsStreamTest, AcceptsAnIpLiteralNamedInTheIpSubjectAlternativeNames) {
  const Credential leaf = authority_.issue({"DNS:localhost,IP:127.0.0.1"});
  TlsTestServer server(leaf, [](SSL*, int fd) { ::close(fd); });
  auto stream = connect(server.port(), "127.0.0.1", HostKind::kIpv4, context());
  EXPECT_TRUE(stream) << stream.error().text();
}

TEST_F(TlsStreamTest, RejectsAChainFromAnUnknownAuthority) {
  const TestAuthority stranger("stranger");
  const Credential leaf = stranger.issue({});
  const std::string empty = temp_.write("empty.pem", "");
  const std::string no_dir = temp_.path() + "/no-such-dir";
  const std::string roots_dir = temp_.path() + "/roots-dir";
  std::filesystem::create_directory(roots_dir);
  temp_.write("roots-dir/root.pem", authority_.certificate_pem());
  const struct {
    std::string roots;
    std::string directory;
    std::string cause;
  } rows[] = {
      // With trusted roots from every place named, the issuer is what is missing.
      {roots_file_, roots_dir, "unable to get local issuer certificate"},
      // Else the places that gave none are what the user must hear about.
      {roots_file_, no_dir, "no trusted roots could be read from SSL_CERT_DIR " + quote(no_dir)},
      {empty, roots_dir,
       "no trusted roots could be read from SSL_CERT_FILE " + quote(empty) +
           " (no certificate in it)"},
      {empty, no_dir,
       "no trusted roots could be read from SSL_CERT_FILE " + quote(empty) +
           " (no certificate in it) or SSL_CERT_DIR " + quote(no_dir)},
  };
  for (const auto& row : rows) {
    ScopedEnv cert_file("SSL_CERT_FILE", row.roots);
    ScopedEnv cert_dir("SSL_CERT_DIR", row.directory);
    TlsTestServer server(leaf, [](SSL*, int fd) { ::close(fd); });
    auto stream = connect(server.port(), "localhost", HostKind::kName, context());
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind(), ErrorKind::kCertificate);
    EXPECT_EQ(stream.error().text(), "tls: failed to verify certificate: x509: " + row.cause);
  }
}

TEST_F(TlsStreamTest, TimesOutAgainstAServerThatNeverAnswers) {
  testing::LoopbackListener silent;  // the kernel completes the connection; nobody reads
  auto tcp = dial("127.0.0.1", silent.port(), Deadline::after(seconds(5)));
  ASSERT_TRUE(tcp) << tcp.error().text();
  auto stream = tls_handshake(context(), std::move(*tcp), "localhost", HostKind::kName,
                              Deadline::after(milliseconds(200)));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), ErrorKind::kTlsHandshakeTimeout);
  EXPECT_EQ(stream.error().text(), "TLS handshake timeout");
}

// The handshake's limit covers the whole handshake, not each read: a server that sends a byte
// now and then, never completing a record, is stopped at the limit.
TEST_F(TlsStreamTest, TimesOutAgainstAServerThatTricklesAtTheHandshake) {
  // A handshake record header announcing 16 KiB, then its body a byte at a time for a minute.
  const testing::TricklingServer trickler("\x16\x03\x03\x40\x00", std::string(1200, 'x'),
                                          milliseconds(50));
  auto tcp = dial("127.0.0.1", trickler.port(), Deadline::after(seconds(60)));
  ASSERT_TRUE(tcp) << tcp.error().text();
  auto stream = tls_handshake(context(), std::move(*tcp), "localhost", HostKind::kName,
                              Deadline::after(milliseconds(500)));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), ErrorKind::kTlsHandshakeTimeout);
  EXPECT_EQ(stream.error().text(), "TLS handshake timeout");
  EXPECT_LT(trickler.trickled(), 1200u) << "the trickle ran out before the handshake gave up";
}

TEST_F(TlsStreamTest, ReportsAResetUnderTlsAsTheReset) {
  const Credential leaf = authority_.issue({});
  TlsTestServer server(leaf, [](SSL* ssl, int fd) {
    SSL_write(ssl, "partial", 7);
    testing::close_with_reset(fd);
  });
  auto stream = connect(server.port(), "localhost", HostKind::kName, context());
  ASSERT_TRUE(stream) << stream.error().text();
  std::string received;
  auto ended = read_to_end(**stream, received);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::kConnectionReset);
  EXPECT_EQ(ended.error().text(),
            "read tcp 127.0.0.1:" + std::to_string(server.port()) + ": connection reset by peer");
  // The failure sticks: the stream does not pretend to recover.
  std::array<char, 8> buffer{};
  auto again = (*stream)->read_some(buffer, Deadline::after(seconds(1)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kConnectionReset);
}

// After the client's "ping" the server sends the row's records, then ends the connection: the
// stream tells whether any of what came can have carried data. Only whole records that cannot
// (a session ticket, a KeyUpdate, close_notify) leave it untouched.
TEST_F(TlsStreamTest, TellsWhetherDataCanHaveArrivedSinceTheMark) {
  using Send = void (*)(SSL*, int);
  struct Case {
    const char* name;
    int version;
    Send send;
    bool data;
  };
  const Case cases[] = {
      {"FIN alone", TLS1_3_VERSION, [](SSL*, int) {}, false},
      {"close_notify", TLS1_3_VERSION, [](SSL* ssl, int) { SSL_shutdown(ssl); }, false},
      {"TLS 1.2 close_notify", TLS1_2_VERSION, [](SSL* ssl, int) { SSL_shutdown(ssl); }, false},
      {"a session ticket, then close_notify", TLS1_3_VERSION,
       [](SSL* ssl, int) {
         SSL_new_session_ticket(ssl);
         SSL_do_handshake(ssl);
         SSL_shutdown(ssl);
       },
       false},
      {"a KeyUpdate", TLS1_3_VERSION,
       [](SSL* ssl, int) {
         SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED);
         SSL_do_handshake(ssl);
       },
       false},
      {"data", TLS1_3_VERSION, [](SSL* ssl, int) { SSL_write(ssl, "x", 1); }, true},
      {"TLS 1.2 data", TLS1_2_VERSION, [](SSL* ssl, int) { SSL_write(ssl, "x", 1); }, true},
      {"a session ticket, then data", TLS1_3_VERSION,
       [](SSL* ssl, int) {
         SSL_new_session_ticket(ssl);
         SSL_write(ssl, "x", 1);
       },
       true},
      {"3 bytes of a record header", TLS1_3_VERSION,
       [](SSL*, int fd) { ASSERT_EQ(::write(fd, "\x17\x03\x03", 3), 3); }, true},
      // Its type says handshake, but what the record held never came whole.
      {"half of a record", TLS1_2_VERSION,
       [](SSL*, int fd) { ASSERT_EQ(::write(fd, "\x16\x03\x03\x00\x20....", 9), 9); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Credential leaf = authority_.issue({});
    TlsTestServer server(leaf, [&c](SSL* ssl, int fd) {
      std::array<char, 4> request{};
      SSL_read(ssl, request.data(), request.size());
      c.send(ssl, fd);
      ::close(fd);
    });
    auto tls = context();
    ASSERT_EQ(SSL_CTX_set_max_proto_version(tls->native(), c.version), 1);
    auto stream = connect(server.port(), "localhost", HostKind::kName, tls);
    ASSERT_TRUE(stream) << stream.error().text();
    (*stream)->mark_input();
    ASSERT_TRUE((*stream)->write_all("ping", Deadline::after(seconds(5))));
    std::string received;
    // The end, clean or not, is what the row is about only through what came before it.
    static_cast<void>(read_to_end(**stream, received));
    EXPECT_EQ((*stream)->data_arrived_since_mark(), c.data);
  }
}

// After the client's "ping" the server answers (or not), then resets the connection, and the
// client's next write fails on the reset before it has read anything: a record that waits
// unread below TLS may be the answer, so it counts as arrived.
TEST_F(TlsStreamTest, CountsARecordLeftUnreadByAFailedWriteAsArrived) {
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answered" : "not answered");
    std::promise<void> answer_seen;
    std::promise<void> reset_sent;
    const Credential leaf = authority_.issue({});
    TlsTestServer server(leaf, [&](SSL* ssl, int fd) {
      std::array<char, 4> request{};
      SSL_read(ssl, request.data(), request.size());
      if (answered) {
        SSL_write(ssl, "HTTP/1.1 414 URI Too Long\r\n", 27);
        // A reset drops what its sender has not yet sent: the answer is let reach the client.
        answer_seen.get_future().wait_for(seconds(10));
      }
      testing::close_with_reset(fd);
      reset_sent.set_value();
    });
    auto stream = connect(server.port(), "localhost", HostKind::kName, context());
    ASSERT_TRUE(stream) << stream.error().text();
    (*stream)->mark_input();
    ASSERT_TRUE((*stream)->write_all("ping", Deadline::after(seconds(5))));
    for (int wait = 0; answered && !(*stream)->has_pending_input() && wait < 10000; ++wait) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    answer_seen.set_value();
    ASSERT_EQ(reset_sent.get_future().wait_for(seconds(10)), std::future_status::ready);
    Result<void> written;
    for (int attempt = 0; attempt < 10 && written; ++attempt) {
      written = (*stream)->write_all("data", Deadline::after(seconds(5)));
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::kConnectionReset);
    EXPECT_EQ((*stream)->data_arrived_since_mark(), answered);
  }
}

TEST_F(TlsStreamTest, KeepsTheLowerStreamsErrorDuringTheHandshake) {
  struct Case {
    const char* label;
    testing::ScriptedStream lower;
    ErrorKind kind;
    std::string text;
  };
  Case cases[] = {
      {"reset",
       testing::ScriptedStream().then_error(
           Error(ErrorKind::kConnectionReset, "read tcp 10.0.0.1:443: connection reset")),
       ErrorKind::kConnectionReset, "read tcp 10.0.0.1:443: connection reset"},
      {"close", testing::ScriptedStream().then_end(), ErrorKind::kTls,
       "tls: handshake failure: connection closed by server"},
      {"garbage", testing::ScriptedStream().then_bytes("HTTP/1.1 400 Bad Request\r\n\r\n"),
       ErrorKind::kTls, "tls: handshake failure: wrong version number"},
      {"timeout under a tunnel",
       testing::ScriptedStream().then_error(
           Error(ErrorKind::kTimeout, "read tcp 10.0.0.1:443: i/o timeout")),
       ErrorKind::kTlsHandshakeTimeout, "TLS handshake timeout"},
  };
  auto tls = context();
  for (Case& row : cases) {
    auto stream =
        tls_handshake(tls, std::make_unique<testing::ScriptedStream>(std::move(row.lower)),
                      "example.test", HostKind::kName, Deadline::after(seconds(5)));
    ASSERT_FALSE(stream) << row.label;
    EXPECT_EQ(stream.error().kind(), row.kind) << row.label;
    EXPECT_EQ(stream.error().text(), row.text) << row.label;
  }
}

// The TCP stream below TLS, with every write's deadline noted; once `stall` is set, a write with a
// deadline fails as one the peer never takes would when the deadline passes, and one without a
// deadline fails at once as well, with a text that says it would have waited forever.
class StallingWrites final : public Stream {
 public:
  explicit StallingWrites(std::unique_ptr<Stream> lower) : lower_(std::move(lower)) {}
  Result<std::size_t> read_some(std::span<char> buffer, Deadline deadline) override {
    return lower_->read_some(buffer, deadline);
  }
  Result<void> write_all(std::string_view bytes, Deadline deadline) override {
    if (!stall) {
      return lower_->write_all(bytes, deadline);
    }
    stalled_deadline = deadline;
    if (deadline.is_never()) {
      return fail(ErrorKind::kIo, "a write that would wait forever");
    }
    return fail(ErrorKind::kTimeout, "write tcp 127.0.0.1:1: i/o timeout");
  }
  bool has_pending_input() const override { return lower_->has_pending_input(); }
  void mark_input() override { lower_->mark_input(); }
  bool data_arrived_since_mark() const override { return lower_->data_arrived_since_mark(); }
  bool holds_unread_bytes() const override { return lower_->holds_unread_bytes(); }

  bool stall = false;
  std::optional<Deadline> stalled_deadline;

 private:
  std::unique_ptr<Stream> lower_;
};

TEST_F(TlsStreamTest, AWriteMadeInsideAReadWaitsAtMostTheWriteStallLimit) {
  // OpenSSL writes on its own account while a read runs: here the answer to a TLS 1.2
  // HelloRequest, as it would a KeyUpdate answer or an alert. The server stops reading; the
  // body's read has no deadline, and yet that write must not wait forever.
  const Credential leaf = authority_.issue({});
  TlsTestServer server(leaf, [](SSL* ssl, int fd) {
    std::array<char, 4> request{};
    SSL_read(ssl, request.data(), request.size());
    SSL_renegotiate(ssl);
    SSL_do_handshake(ssl);  // sends the HelloRequest
    pollfd entry{fd, POLLIN, 0};
    ::poll(&entry, 1, 5000);  // until the client is gone
    ::close(fd);
  });
  auto tls = context();
  ASSERT_EQ(SSL_CTX_set_max_proto_version(tls->native(), TLS1_2_VERSION), 1);
  auto tcp = dial("127.0.0.1", server.port(), Deadline::after(seconds(5)));
  ASSERT_TRUE(tcp) << tcp.error().text();
  auto lower = std::make_unique<StallingWrites>(std::move(*tcp));
  StallingWrites& stalling = *lower;
  auto stream = tls_handshake(tls, std::move(lower), "localhost", HostKind::kName,
                              Deadline::after(seconds(5)));
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_TRUE((*stream)->write_all("ping", Deadline::after(seconds(5))));
  stalling.stall = true;

  std::array<char, 64> buffer{};
  auto read = (*stream)->read_some(buffer, Deadline::never());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(read.error().text(), "tls: server stopped reading the connection for 15 s");
  ASSERT_TRUE(stalling.stalled_deadline.has_value());
  EXPECT_GT(stalling.stalled_deadline->remaining(), kWriteStallLimit - seconds(5));
  EXPECT_LE(stalling.stalled_deadline->remaining(), kWriteStallLimit);
}

// HTTP/2 forbids renegotiating TLS 1.2 once the connection is up; HTTP/1.1 allows it (a server
// may ask for a client certificate that way). The server asks in both and notes whether the new
// handshake came about.
TEST_F(TlsStreamTest, RenegotiatesOverHttp1ButNeverOverHttp2) {
  for (const std::string protocol : {"http/1.1", "h2"}) {
    SCOPED_TRACE(protocol);
    const Credential leaf = authority_.issue({});
    std::atomic<bool> renegotiated{false};
    {
      TlsTestServer server(leaf,
                           [&renegotiated](SSL* ssl, int fd) {
                             std::array<char, 4> bytes{};
                             SSL_read(ssl, bytes.data(), bytes.size());
                             SSL_renegotiate(ssl);
                             SSL_do_handshake(ssl);  // sends the HelloRequest
                             // Takes in the client's answer, record by record: the new handshake
                             // to its end, or a refusal. Hanging up then ends the client's read.
                             SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
                             for (int records = 0;
                                  records < 100 && SSL_renegotiate_pending(ssl) == 1; ++records) {
                               const int got = SSL_read(ssl, bytes.data(), bytes.size());
                               if (got <= 0 && SSL_get_error(ssl, got) != SSL_ERROR_WANT_READ) {
                                 break;
                               }
                             }
                             renegotiated = SSL_renegotiate_pending(ssl) == 0;
                             ::close(fd);
                           },
                           {protocol});
      auto tls = context({protocol});
      ASSERT_EQ(SSL_CTX_set_max_proto_version(tls->native(), TLS1_2_VERSION), 1);
      auto stream = connect(server.port(), "localhost", HostKind::kName, tls);
      ASSERT_TRUE(stream) << stream.error().text();
      ASSERT_EQ((*stream)->negotiated_protocol(), protocol);
      ASSERT_TRUE((*stream)->write_all("ping", Deadline::after(seconds(5))));
      std::array<char, 64> buffer{};
      // No data comes: the read takes in the HelloRequest and answers it, then meets the
      // server's hang-up.
      auto read = (*stream)->read_some(buffer, Deadline::after(seconds(60)));
      EXPECT_FALSE(read && *read > 0) << "bytes the server never sent";
    }
    EXPECT_EQ(renegotiated.load(), protocol == "http/1.1");
  }
}

TEST_F(TlsStreamTest, RunsOverAnotherTlsStream) {
  // The inner server's bytes are relayed by the outer server, as an https proxy's tunnel does.
  const Credential inner_leaf = authority_.issue({"DNS:origin.test"});
  TlsTestServer inner(inner_leaf, [](SSL* ssl, int fd) { send_and_close(ssl, fd, true); });
  const Credential outer_leaf = authority_.issue({"DNS:proxy.test"});
  TlsTestServer outer(outer_leaf, [port = inner.port()](SSL* ssl, int fd) {
    auto relay = dial("127.0.0.1", port, Deadline::after(seconds(5)));
    if (relay) {
      // Relays in turns until either side closes; the exchange here is short.
      std::array<char, 16384> buffer{};
      for (int turns = 0; turns < 100; ++turns) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {dynamic_cast<TcpStream&>(**relay).fd(), POLLIN, 0}};
        if (::poll(entries, 2, 5000) <= 0) {
          break;
        }
        if (entries[0].revents != 0 || SSL_pending(ssl) > 0) {
          const int got = SSL_read(ssl, buffer.data(), buffer.size());
          if (got <= 0 || !(*relay)->write_all({buffer.data(), static_cast<std::size_t>(got)},
                                               Deadline::after(seconds(5)))) {
            break;
          }
        }
        if (entries[1].revents != 0) {
          auto got = (*relay)->read_some(buffer, Deadline::after(seconds(5)));
          if (!got || *got == 0 || SSL_write(ssl, buffer.data(), static_cast<int>(*got)) <= 0) {
            break;
          }
        }
      }
      SSL_shutdown(ssl);
    }
    ::close(fd);
  });
  auto tunnel = connect(outer.port(), "proxy.test", HostKind::kName, context());
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  auto stream = tls_handshake(context(), std::move(*tunnel), "origin.test", HostKind::kName,
                              Deadline::after(seconds(5)));
  ASSERT_TRUE(stream) << stream.error().text();
  std::string received;
  auto ended = read_to_end(**stream, received);
  EXPECT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(received, "hello");
}

}  // namespace
}  // namespace httpc
