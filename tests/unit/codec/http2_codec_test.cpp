/*
 * Drives the HTTP/2 codec against a scripted server and checks what comes out on both sides:
 * heads, bodies and errors at the client, requests and sent byte counts at the server. Apart from
 * the write-stall test, which wires up its own stream, the tests build a Connection, whose handler
 * answers a request given its stream id. A test then calls start() for the head and drain() or
 * read_body() for the body, in that order. Flow-control tests compare the server's count of DATA
 * bytes with the credit that WindowUpdateTap reads off the client's writes.
 */
#include "httpc/codec/http2_codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/codec/http2_test_server.h"

namespace httpc {
namespace {

using testing::hpack_literal;
using testing::Http2TestServer;
using testing::raw_frame;

// Frame types and flags for raw_frame(), which the tests use for frames that a well-behaved server
// would not send. kEndStream goes on DATA here, kEndHeaders on HEADERS or on the CONTINUATION that
// completes a header block.
constexpr std::uint8_t kDataFrame = 0x0;
constexpr std::uint8_t kHeadersFrame = 0x1;
constexpr std::uint8_t kSettingsFrame = 0x4;
constexpr std::uint8_t kPingFrame = 0x6;
constexpr std::uint8_t kContinuationFrame = 0x9;
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;

Request get_request() {
  return Request{"https", "example.test", "/", {}};
}

// Body bytes that show any loss, duplication or reordering.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Since 131 is odd, i * 131 takes all 256 byte values before it repeats, and i / 251 shifts
    // the next round so that the rounds differ. Bytes 0, 1 and 2 are 0, 131 and 6, while byte 256
    // is 1 and not 0 again. A block that is dropped, doubled or moved by 256 bytes therefore still
    // shows.
    bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  }
  return bytes;
}

// The body read to its end or error in reads of `chunk` bytes.
struct Drained {
  std::string body;
  // The read that ended the loop, with either its end or its error set. It stays
  // default-constructed if the body never ended.
  BodyRead last;
};
Drained drain(Codec& codec, std::size_t chunk = 16 * 1024) {
  Drained drained;
  std::string buffer(chunk, '\0');
  // The bound turns a body that keeps yielding reads without an end into a test failure instead of
  // an endless loop. It does not limit the time a single read may block.
  for (int reads = 0; reads < 100'000; ++reads) {
    BodyRead read = codec.read_body(buffer);
    // The bytes are taken before the end or error is looked at, so any that arrive together with
    // the last result still count as body.
    drained.body.append(buffer, 0, read.count);
    if (read.end || read.error) {
      drained.last = read;
      return drained;
    }
  }
  ADD_FAILURE() << "body did not end";
  return drained;
}

// The client's side of a connection that adds up the window each WINDOW_UPDATE it sends gives back,
// on the connection and on streams.
class WindowUpdateTap : public Stream {
 public:
  // Takes over the real stream. Calls pass through unchanged, and what the codec writes is also
  // parsed on the way.
  explicit WindowUpdateTap(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}

  // Total of the increments sent on stream 0. It includes the credit that first widens the
  // connection's window, so tests note the value early and subtract it.
  std::uint64_t connection_credit() const { return connection_credit_; }
  // Total over all streams other than 0, without telling them apart. It stands for one stream's
  // credit as long as the connection has carried just one request with a body.
  std::uint64_t stream_credit() const { return stream_credit_; }

  Result<std::size_t> read_some(std::span<char> buffer, Deadline deadline) override {
    return inner_->read_some(buffer, deadline);
  }
  Result<void> write_all(std::string_view bytes, Deadline deadline) override {
    // A write need not end where a frame ends, so the bytes are gathered here and whole frames are
    // taken off the front. The caller's bytes are still forwarded as they came, and are counted
    // before the inner write has succeeded.
    pending_.append(bytes);
    std::size_t at = skip_preface_ ? kPrefaceBytes : 0;
    // The client preface comes before the first frame and has no frame header. Until all 24 bytes
    // are there nothing can be parsed, so they stay in pending_ and the flag stays set. Once it is
    // cleared, at starts from 0 and this branch is not taken.
    if (pending_.size() < at) {
      return inner_->write_all(bytes, deadline);
    }
    skip_preface_ = false;
    while (pending_.size() - at >= kFrameHeaderBytes) {
      const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(pending_[at + i]); };
      // A frame header is nine bytes: a 24-bit length, the type, the flags and a 32-bit stream id.
      // Length bytes 0, 1, 2 make 258. The length leaves out the header itself, so a WINDOW_UPDATE
      // with its length of 4 takes 13 bytes in all.
      const std::size_t length =
          (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | std::size_t{byte(2)};
      // An incomplete payload stays in pending_ until a later write brings the rest. Going on
      // would read past the end of the buffer and lose the frame boundary for all that follows.
      if (pending_.size() - at < kFrameHeaderBytes + length) {
        break;
      }
      // The top bit of the stream id is reserved, as is that of the increment below, and is masked
      // off so that it cannot turn stream 0 into another one.
      const std::uint32_t stream_id = big_endian(pending_.data() + at + 5) & 0x7fffffff;
      if (byte(3) == kWindowUpdateFrame && length == 4) {
        const std::uint32_t increment =
            big_endian(pending_.data() + at + kFrameHeaderBytes) & 0x7fffffff;
        (stream_id == 0 ? connection_credit_ : stream_credit_) += increment;
      }
      at += kFrameHeaderBytes + length;
    }
    // Drops the preface and the frames already counted. What remains starts at a frame boundary,
    // which the next call depends on when it begins parsing at 0.
    pending_.erase(0, at);
    return inner_->write_all(bytes, deadline);
  }
  std::string_view negotiated_protocol() const override { return inner_->negotiated_protocol(); }
  bool has_pending_input() const override { return inner_->has_pending_input(); }
  void mark_input() override { inner_->mark_input(); }
  bool data_arrived_since_mark() const override { return inner_->data_arrived_since_mark(); }
  bool holds_unread_bytes() const override { return inner_->holds_unread_bytes(); }

 private:
  static constexpr std::size_t kPrefaceBytes = 24;
  static constexpr std::size_t kFrameHeaderBytes = 9;
  static constexpr std::uint8_t kWindowUpdateFrame = 0x8;

  // Goes through uint8_t because a plain char may be signed: a byte of 0xff would otherwise be
  // widened to all ones and overwrite the higher bytes. Bytes 0, 0, 16, 0 give 4096.
  static std::uint32_t big_endian(const char* bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
    }
    return value;
  }

  std::unique_ptr<Stream> inner_;
  // Bytes written by the codec but not yet parsed: part of the preface or the beginning of an
  // unfinished frame.
  std::string pending_;
  bool skip_preface_ = true;
  std::uint64_t connection_credit_ = 0;
  std::uint64_t stream_credit_ = 0;
};

// A server, and a codec connected to it.
struct Connection {
  explicit Connection(Http2TestServer::Handler handler) : server(std::move(handler)) {
    auto stream = std::make_unique<WindowUpdateTap>(server.client_stream());
    // The raw pointer has to be taken before the move below leaves stream empty. It may be used
    // for as long as the codec lives.
    tap = stream.get();
    auto created = Http2Codec::create(std::move(stream));
    // A constructor cannot use the ASSERT macros, which return from the function they are in. If
    // create() fails, the failure is recorded and codec stays null.
    EXPECT_TRUE(created.has_value());
    if (created) {
      codec = std::move(*created);
    }
  }
  Http2TestServer server;
  WindowUpdateTap* tap = nullptr;  // owned by the codec
  std::unique_ptr<Http2Codec> codec;
};

// A header list with :status alone, the least that makes a valid response head.
std::vector<Header> status(std::string code) {
  return {{":status", std::move(code)}};
}

// --- The request -----------------------------------------------------------------------------

TEST(Http2Codec, SendsExactlyThePseudoHeadersAndFieldsOfTheRequest) {
  // The handler's id is the stream of the request being answered, so the same handler can serve
  // later requests as well.
  Connection connection([](Http2TestServer& server, std::int32_t id) {
    server.headers(id, status("200"));
    server.data(id, "ok");
  });
  // The authority carries a port and the path a query, so either one being trimmed on the way
  // would show in the comparison below.
  const Request request{"https",
                        "example.test:8443",
                        "/a/b?c=d",
                        {{"referer", "https://example.test/"}, {"authorization", "Basic dTpw"}}};

  auto head = connection.codec->start(request);
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(drain(*connection.codec).body, "ok");

  const std::vector<std::vector<Header>> requests = connection.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The order is part of the check. HTTP/2 requires pseudo-headers ahead of regular fields, and
  // the request's own fields keep their order at the end. The user-agent and accept-encoding come
  // from the codec, as the request names neither.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {":method", "GET"},
      {":scheme", "https"},
      {":authority", "example.test:8443"},
      {":path", "/a/b?c=d"},
      {"user-agent", "pagefetch/2.0"},
      {"accept-encoding", "gzip"},
      {"referer", "https://example.test/"},
      {"authorization", "Basic dTpw"},
  };
  std::vector<std::pair<std::string, std::string>> sent;
  for (const Header& field : requests[0]) {
    sent.emplace_back(field.name, field.value);
  }
  EXPECT_EQ(sent, expected);
}

TEST(Http2Codec, AdvertisesNoPushTheHeaderLimitAndItsWindows) {
  Connection connection([](Http2TestServer& server, std::int32_t id) {
    server.headers(id, status("204"), /*end_stream=*/true);
  });
  // A head that has come back shows that the server got as far as the request. The client's
  // SETTINGS were sent ahead of it, so the values read below are in.
  ASSERT_TRUE(connection.codec->start(get_request()).has_value());

  const Http2TestServer::PeerSettings settings = connection.server.peer_settings();
  EXPECT_EQ(settings.enable_push, 0u);
  EXPECT_EQ(settings.max_header_list_size, kMaxResponseHeaderBytes);
  EXPECT_EQ(settings.initial_window_size, kHttp2StreamWindowBytes);
  // No setting covers the connection's window: SETTINGS_INITIAL_WINDOW_SIZE applies to streams,
  // and the connection grows through WINDOW_UPDATE on stream 0. Hence this value is checked apart
  // from the stream's.
  EXPECT_EQ(settings.connection_window, static_cast<std::int32_t>(kHttp2ConnectionWindowBytes));
  EXPECT_EQ(connection.codec->protocol(), "HTTP/2");
}

// --- The response ----------------------------------------------------------------------------

// Window goes back to the server only as the reader takes bytes: however slowly it reads, the
// server is never more than a window ahead, and a body of several windows still flows. Yet what
// the reader has taken goes back soon, in small steps: a reader that keeps up never leaves the
// server short of window for want of our WINDOW_UPDATE.
TEST(Http2Codec, BodyLargerThanTheWindowsArrivesIntactAndTheServerStaysWithinThem) {
  // Two and a half windows force the server to stop and wait for credit more than once. The odd
  // 12345 bytes keep the end of the body off a window boundary.
  const std::string body = pattern(kHttp2StreamWindowBytes * 5 / 2 + 12345);
  // Small reads take most bytes from the codec's queue; large ones, straight from the frames.
  for (const std::size_t read_size : {std::size_t{3000}, std::size_t{256 * 1024}}) {
    SCOPED_TRACE(read_size);
    Connection connection([&body](Http2TestServer& server, std::int32_t id) {
      server.headers(id, {{":status", "200"}, {"content-length", std::to_string(body.size())}});
      server.data(id, body);
    });
    ASSERT_TRUE(connection.codec->start(get_request()).has_value());

    // Before any read the server fills the window, and stops there.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The server sends while the test does nothing, so the count is polled. The loop also ends
    // after 60 seconds, and the exact comparison that follows then reports how far the server got.
    while (connection.server.data_bytes_sent() < kHttp2StreamWindowBytes &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Equality checks both sides: a smaller count means the server was held back early, a larger
    // one that it went past the window it was given.
    EXPECT_EQ(connection.server.data_bytes_sent(), kHttp2StreamWindowBytes);

    // The connection's window was widened before any DATA came.
    const std::uint64_t setup_credit = connection.tap->connection_credit();
    std::string received;
    std::string buffer(read_size, '\0');
    std::uint64_t most_ahead = 0;
    // Owed bytes are those the reader has taken but no WINDOW_UPDATE has given back yet. They are
    // followed apart for stream and connection, because each has its own window and either one
    // running dry stops the server.
    std::uint64_t most_owed_on_stream = 0;
    std::uint64_t most_owed_on_connection = 0;
    for (int reads = 0; reads < 100'000; ++reads) {
      const BodyRead read = connection.codec->read_body(buffer);
      received.append(buffer, 0, read.count);
      // Measured after the read, so it covers bytes in transit as well as bytes waiting in the
      // codec. If the server has sent 100,000 bytes and the reader has 3,000, it is 97,000 ahead.
      const std::uint64_t ahead = connection.server.data_bytes_sent() - received.size();
      most_ahead = std::max(most_ahead, ahead);
      // The subtraction is unsigned. Credit given for bytes the reader has not taken yet would
      // wrap it to a huge number, so the limit below catches credit that comes too early as well
      // as credit that comes too late.
      most_owed_on_stream =
          std::max(most_owed_on_stream, received.size() - connection.tap->stream_credit());
      most_owed_on_connection =
          std::max(most_owed_on_connection,
                   received.size() - (connection.tap->connection_credit() - setup_credit));
      // The message dereferences the error, which works because the macro evaluates what is
      // streamed into it only when the assertion fails, that is, when there is an error.
      ASSERT_FALSE(read.error) << read.error->text();
      if (read.end) {
        break;
      }
    }
    EXPECT_LE(most_ahead, kHttp2StreamWindowBytes);
    // At most a sixteenth of a window may be held back at any read, which leaves the server at
    // least fifteen sixteenths to send into while an update is on its way.
    EXPECT_LE(most_owed_on_stream, kHttp2StreamWindowBytes / 16);
    EXPECT_LE(most_owed_on_connection, kHttp2ConnectionWindowBytes / 16);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies on a mismatch.
    EXPECT_TRUE(received == body) << "received " << received.size() << " of " << body.size();
    EXPECT_TRUE(connection.codec->reusable());
  }
}

// Padding counts against the window as DATA does, and the reader never sees it: it goes back all
// the same, or a server that pads every frame would drain the connection's window for good.
TEST(Http2Codec, PaddingComesBackAsWindow) {
  // One body byte and 255 bytes of padding per frame: eight MiB of window for 32 KiB of body.
  const std::string body = pattern(32 * 1024);
  Connection connection([&body](Http2TestServer& server, std::int32_t id) {
    server.headers(id, status("200"));
    server.padded_data(id, body, 1, 255);
  });
  // Taken before start(), so the arithmetic below relies on create() having widened the window
  // already. Credit added for that purpose later would pass for credit given back.
  const std::uint64_t setup_credit = connection.tap->connection_credit();
  ASSERT_TRUE(connection.codec->start(get_request()).has_value());
  const Drained drained = drain(*connection.codec);
  EXPECT_TRUE(drained.last.end);
  EXPECT_TRUE(drained.body == body);
  // Makes sure the padding was really sent and counted: 32,768 body bytes at 256 or more each come
  // to at least 8,388,608. Without that, the small debt checked below would prove nothing about
  // padding.
  ASSERT_GE(connection.server.data_bytes_sent(), 256 * body.size());
  const std::uint64_t owed =
      connection.server.data_bytes_sent() - (connection.tap->connection_credit() - setup_credit);
  EXPECT_LE(owed, kHttp2ConnectionWindowBytes / 16);
}

TEST(Http2Codec, SkipsInterimResponses) {
  Connection connection([](Http2TestServer& server, std::int32_t id) {
    server.headers(id, status("100"));
    server.headers(id, {{":status", "103"}, {"link", "</style.css>; rel=preload"}});
    server.headers(id, {{":status", "200"}, {"x-final", "yes"}});
    server.data(id, "done");
  });
  auto head = connection.codec->start(get_request());
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(head->status, 200);
  // One field means that the link of the 103 was not merged into the final head, and that :status
  // is reported through head->status and not among the headers.
  ASSERT_EQ(head->headers.size(), 1u);
  EXPECT_EQ(head->headers[0].name, "x-final");
  EXPECT_EQ(drain(*connection.codec).body, "done");
}

TEST(Http2Codec, TakesTheMostInterimResponsesAllowedAndFailsOnOneMore) {
  // Tests both sides of the boundary. The last accepted count must still lead to the final head
  // and its body; one more must fail start() even though a good final response follows it.
  for (const std::size_t interim : {kMaxHttp2InterimResponses, kMaxHttp2InterimResponses + 1}) {
    SCOPED_TRACE(interim);
    Connection connection([interim](Http2TestServer& server, std::int32_t id) {
      for (std::size_t i = 0; i < interim; ++i) {
        server.headers(id, status("103"));
      }
      server.headers(id, status("200"));
      server.data(id, "final");
    });
    auto head = connection.codec->start(get_request());
    if (interim <= kMaxHttp2InterimResponses) {
      ASSERT_TRUE(head.has_value()) << head.error().text();
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(drain(*connection.codec).body, "final");
      continue;
    }
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().kind(), ErrorKind::kProtocol);
    EXPECT_EQ(head.error().text(),
              "http2: malformed response from server: more than 32 interim responses");
  }
}

TEST(Http2Codec, TrailersAreNotBody) {
  Connection connection([](Http2TestServer& server, std::int32_t id) {
    server.headers(id, status("200"));
    // The stream has to stay open after the DATA, since trailers are a second HEADERS frame on it
    // and carry the END_STREAM themselves.
    server.data(id, "body", /*end_stream=*/false);
    server.headers(id, {{"x-checksum", "abc"}}, /*end_stream=*/true);
  });
  auto head = connection.codec->start(get_request());
  ASSERT_TRUE(head.has_value()) << head.error().text();
  const Drained drained = drain(*connection.codec);
  EXPECT_EQ(drained.body, "body");
  EXPECT_TRUE(drained.last.end);
  // The head was returned before the body was read, and reading on to the trailers must not add
  // their fields to it.
  EXPECT_FALSE(head->find("x-checksum").has_value());
}

TEST(Http2Codec, ReadsAfterTheEndRepeatTheEnd) {
  Connection connection([](Http2TestServer& server, std::int32_t id) {
    server.headers(id, status("204"), /*end_stream=*/true);
  });
  ASSERT_TRUE(connection.codec->start(get_request()).has_value());
  char buffer[16];
  // The first read meets the end of a response without a body. The second must give the same
  // answer at once, where waiting for more frames would hang.
  for (int i = 0; i < 2; ++i) {
    const BodyRead read = connection.codec->read_body(buffer);
    EXPECT_TRUE(read.end);
    EXPECT_EQ(read.count, 0u);
  }
}

// --- Malformed responses ---------------------------------------------------------------------

struct MalformedHead {
  const char* name;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string detail;  // the error text after "http2: malformed response from server: "
};

// Raw frames, since nghttp2 would lower-case names on the way out.
TEST(Http2Codec, MalformedHeadsFailTheRequest) {
  // Where a field is repeated or out of place, the error names the field that broke the rule: the
  // second :status, or the :status that follows x-a. The long name has 122 characters, of which "x
  // " and 98 letters, 100 in all, are shown before the closing quote and the dots. In the last row
  // the body's four bytes match the first content-length, so it is the second value that fails it.
  const MalformedHead cases[] = {
      {"missing :status", {{"content-type", "text/plain"}}, "missing :status"},
      {"status of two digits", {{":status", "20"}}, R"(invalid header field ":status")"},
      {"status that is not a number", {{":status", "2x0"}}, R"(invalid header field ":status")"},
      {"two statuses",
       {{":status", "200"}, {":status", "204"}},
       R"(invalid header field ":status")"},
      {"pseudo-header after a regular field",
       {{"x-a", "1"}, {":status", "200"}},
       R"(invalid header field ":status")"},
      {"request pseudo-header in a response",
       {{":status", "200"}, {":path", "/"}},
       R"(invalid header field ":path")"},
      {"connection-specific field",
       {{":status", "200"}, {"connection", "keep-alive"}},
       R"(invalid header field "connection")"},
      {"transfer-encoding",
       {{":status", "200"}, {"transfer-encoding", "chunked"}},
       R"(invalid header field "transfer-encoding")"},
      {"upper-case name",
       {{":status", "200"}, {"X-Upper", "1"}},
       R"(invalid header field "X-Upper")"},
      {"space in a name", {{":status", "200"}, {"x a", "1"}}, R"(invalid header field "x a")"},
      // Only the start of a long name is shown.
      {"space in a long name",
       {{":status", "200"}, {"x " + std::string(120, 'a'), "1"}},
       "invalid header field \"x " + std::string(98, 'a') + "\"..."},
      {"line feed in a value",
       {{":status", "200"}, {"x-a", "1\nx-b: 2"}},
       R"(invalid header field "x-a")"},
      {"value with leading white space",
       {{":status", "200"}, {"x-a", " 1"}},
       R"(invalid header field "x-a")"},
      {"invalid content-length",
       {{":status", "200"}, {"content-length", "1x"}},
       R"(invalid header field "content-length")"},
      {"two content-lengths",
       {{":status", "200"}, {"content-length", "4"}, {"content-length", "5"}},
       R"(invalid header field "content-length")"},
  };
  for (const MalformedHead& malformed : cases) {
    SCOPED_TRACE(malformed.name);
    Connection connection([&malformed](Http2TestServer& server, std::int32_t id) {
      std::string block;
      for (const auto& [name, value] : malformed.fields) {
        block += hpack_literal(name, value);
      }
      const auto stream = static_cast<std::uint32_t>(id);
      // The whole block fits in one HEADERS frame, and a complete body follows. A codec that
      // missed the bad field would thus return a head and fail the assertion below, not sit
      // waiting for more.
      server.raw(raw_frame(kHeadersFrame, kEndHeaders, stream, block) +
                 raw_frame(kDataFrame, kEndStream, stream, "body"));
    });
    auto head = connection.codec->start(get_request());
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().kind(), ErrorKind::kProtocol);
    EXPECT_EQ(head.error().text(), "http2: malformed response from server: " + malformed.detail);
  }
}

// The decoded header list counts name, value and 32 bytes per field, :status included.
std::vector<Header> header_list_of(std::size_t total_bytes) {
  std::vector<Header> fields = status("200");
  // The value "200", the name ":status" and the 32 bytes of overhead: 42.
  std::size_t used = 3 + 7 + 32;
  constexpr std::size_t kValueBytes = 4000;
  const std::string letters = pattern(kValueBytes);
  // Each round adds 4041 bytes: a 9-byte name, the value and 32. Stopping at 8128 or fewer leaves
  // more than 4087 after any round, so the last field fits. For a total of 10,485,760, 2593 rounds
  // leave 7405 bytes, and the last value gets 7405 - 6 - 32 = 7367. Counting names from 100000
  // keeps them all the same length.
  for (int i = 0; total_bytes - used > 2 * (kValueBytes + 64); ++i) {
    std::string name = "x-h" + std::to_string(100000 + i);
    std::string value(kValueBytes, 'a');
    for (std::size_t j = 0; j < kValueBytes; ++j) {
      // Maps the pattern to lower-case letters, which are valid in a header value, and shifts it
      // by i so that neighbouring fields carry different values.
      value[j] = static_cast<char>('a' + (static_cast<unsigned char>(letters[j]) + i) % 26);
    }
    // Has to come before the moves in the next statement, after which the sizes of name and value
    // can no longer be relied on.
    used += name.size() + value.size() + 32;
    fields.push_back({std::move(name), std::move(value)});
  }
  const std::string name = "x-last";
  fields.push_back({name, std::string(total_bytes - used - name.size() - 32, 'z')});
  return fields;
}

// A list this large spans hundreds of CONTINUATION frames.
TEST(Http2Codec, HeaderListAtTheLimitIsAccepted) {
  Connection connection([](Http2TestServer& server, std::int32_t id) {
    server.headers(id, header_list_of(kMaxResponseHeaderBytes));
    server.data(id, "body");
  });
  auto head = connection.codec->start(get_request());
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(drain(*connection.codec).body, "body");
}

TEST(Http2Codec, HeaderListOverTheLimitFails) {
  Connection connection([](Http2TestServer& server, std::int32_t id) {
    // A single byte beyond the accepted size, so the two tests together pin the exact limit. The
    // error has a kind of its own, apart from kProtocol.
    server.headers(id, header_list_of(kMaxResponseHeaderBytes + 1));
    server.data(id, "body");
  });
  auto head = connection.codec->start(get_request());
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind(), ErrorKind::kHeadersTooLarge);
  EXPECT_EQ(head.error().text(), "http2: response headers exceed 10 MiB");
}

// The limit holds for each header list on its own: a head and trailers each at the limit make
// no list over it.
TEST(Http2Codec, AHeadAndTrailersEachAtTheLimitAreAcceptedTogether) {
  Connection connection([](Http2TestServer& server, std::int32_t id) {
    server.headers(id, header_list_of(kMaxResponseHeaderBytes));
    server.data(id, "body", /*end_stream=*/false);
    // The builder puts a :status in front, which trailers may not have. Asking for 42 bytes more
    // and then removing that field leaves a list of exactly the limit.
    std::vector<Header> trailers = header_list_of(kMaxResponseHeaderBytes + 42);
    trailers.erase(trailers.begin());  // :status, 42 bytes
    server.headers(id, trailers, /*end_stream=*/true);
  });
  auto head = connection.codec->start(get_request());
  ASSERT_TRUE(head.has_value()) << head.error().text();
  const Drained drained = drain(*connection.codec);
  EXPECT_EQ(drained.body, "body");
  EXPECT_FALSE(drained.last.error) << drained.last.error->text();
  EXPECT_TRUE(drained.last.end);
}

TEST(Http2Codec, TrailersOverTheLimitFailTheBody) {
  Connection connection([](Http2TestServer& server, std::int32_t id) {
    server.headers(id, status("200"));
    server.data(id, "body", /*end_stream=*/false);
    // The same construction, one byte over the limit once :status is gone. The head is small, so
    // start() succeeds and the error can surface only while the body is read, after the bytes that
    // came before it.
    std::vector<Header> trailers = header_list_of(kMaxResponseHeaderBytes + 1 + 42);
    trailers.erase(trailers.begin());  // :status, 42 bytes
    server.headers(id, trailers, /*end_stream=*/true);
  });
  ASSERT_TRUE(connection.codec->start(get_request()).has_value());
  const Drained drained = drain(*connection.codec);
  EXPECT_EQ(drained.body, "body");
  ASSERT_TRUE(drained.last.error);
  EXPECT_EQ(drained.last.error->kind(), ErrorKind::kHeadersTooLarge);
}

// --- Failures part-way -----------------------------------------------------------------------

struct BodyFailure {
  const char* name;
  std::function<void(Http2TestServer&, std::int32_t)> answer;
  std::string body;  // what the reader gets before the error
  ErrorKind kind;
  std::string text;
};

TEST(Http2Codec, BodyFailuresDeliverTheBytesReceivedThenTheError) {
  const std::string prefix = pattern(1000);
  // The two content-length rows differ in what the reader gets. At 1000 bytes of 2000 the
  // shortfall is known only at END_STREAM, so all 1000 are delivered first. At 1000 bytes of 999
  // none are expected, not even the 999 that would fit. With GOAWAY, covering the stream promises
  // no complete answer, so the close is still an unexpected end.
  const BodyFailure cases[] = {
      {"stream reset",
       [&](Http2TestServer& server, std::int32_t id) {
         server.headers(id, status("200"));
         server.data(id, prefix, false);
         server.reset(id, NGHTTP2_INTERNAL_ERROR);
       },
       prefix, ErrorKind::kConnectionReset, "http2: stream reset by server: internal error"},
      {"connection closed",
       [&](Http2TestServer& server, std::int32_t id) {
         server.headers(id, {{":status", "200"}, {"content-length", "5000"}});
         server.data(id, prefix, false);
         server.close();
       },
       prefix, ErrorKind::kUnexpectedEof,
       "http2: connection closed before the response was complete"},
      {"GOAWAY that covers the stream, then the connection closed",
       [&](Http2TestServer& server, std::int32_t id) {
         server.headers(id, status("200"));
         server.data(id, prefix, false);
         server.goaway(id);
         server.close();
       },
       prefix, ErrorKind::kUnexpectedEof,
       "http2: connection closed before the response was complete"},
      {"DATA short of content-length",
       [&](Http2TestServer& server, std::int32_t id) {
         server.headers(id, {{":status", "200"}, {"content-length", "2000"}});
         server.data(id, prefix, true);
       },
       prefix, ErrorKind::kProtocol,
       "http2: malformed response from server: body length does not match content-length 2000"},
      {"DATA beyond content-length",
       [&](Http2TestServer& server, std::int32_t id) {
         server.headers(id, {{":status", "200"}, {"content-length", "999"}});
         server.data(id, prefix, true);
       },
       "", ErrorKind::kProtocol,
       "http2: malformed response from server: body length does not match content-length 999"},
      {"DATA on stream 0",
       [&](Http2TestServer& server, std::int32_t id) {
         server.headers(id, status("200"));
         server.data(id, prefix, false);
         server.raw(raw_frame(kDataFrame, 0, 0, "x"));
       },
       prefix, ErrorKind::kProtocol, "http2: protocol error by server: data: stream_id == 0"},
  };
  // Reads smaller than the bytes that came (queued) and larger (copied straight to the reader).
  for (const std::size_t read_size : {std::size_t{100}, std::size_t{64 * 1024}}) {
    for (const BodyFailure& failure : cases) {
      SCOPED_TRACE(failure.name);
      SCOPED_TRACE(read_size);
      Connection connection(failure.answer);
      ASSERT_TRUE(connection.codec->start(get_request()).has_value());
      const Drained drained = drain(*connection.codec, read_size);
      EXPECT_EQ(drained.body, failure.body);
      ASSERT_TRUE(drained.last.error);
      EXPECT_EQ(drained.last.error->kind(), failure.kind);
      EXPECT_EQ(drained.last.error->text(), failure.text);
      // Holds for the stream reset too, although HTTP/2 itself would let the connection outlive
      // the reset of one stream.
      EXPECT_FALSE(connection.codec->reusable());

      char buffer[16];
      // The error sticks: another read gives no bytes and the same text, and neither blocks nor
      // reports a clean end.
      const BodyRead again = connection.codec->read_body(buffer);
      EXPECT_EQ(again.count, 0u);
      ASSERT_TRUE(again.error);
      EXPECT_EQ(again.error->text(), failure.text);
    }
  }
}

// The count of CONTINUATION frames after one HEADERS frame is bounded: the most allowed make a
// head like any other, one more fails it.
TEST(Http2Codec, TakesTheMostContinuationFramesAllowedAndFailsOnOneMore) {
  for (const std::size_t count : {kHttp2MaxContinuations, kHttp2MaxContinuations + 1}) {
    SCOPED_TRACE(count);
    // Stream 1 is written out because the frames are built before there is a request, and a
    // client's first stream is always 1. Without END_HEADERS the block stays open for the
    // CONTINUATION frames.
    std::string frames = raw_frame(kHeadersFrame, 0, 1, hpack_literal(":status", "200"));
    for (std::size_t i = 0; i < count; ++i) {
      // Only the last frame carries END_HEADERS. With a count of 3 the flags are 0, 0 and
      // kEndHeaders. Nothing else may come between these frames, so they are joined and sent as
      // one piece.
      frames += raw_frame(kContinuationFrame, i + 1 == count ? kEndHeaders : 0, 1,
                          hpack_literal("x-a", "b"));
    }
    frames += raw_frame(kDataFrame, kEndStream, 1, "body");
    Connection connection([&frames](Http2TestServer& server, std::int32_t) { server.raw(frames); });
    auto head = connection.codec->start(get_request());
    if (count <= kHttp2MaxContinuations) {
      ASSERT_TRUE(head.has_value()) << head.error().text();
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(drain(*connection.codec).body, "body");
      continue;
    }
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().kind(), ErrorKind::kProtocol);
    EXPECT_EQ(head.error().text(), "http2: too many continuation frames following a header frame");
  }
}

// One way to fail before any final head. There is no body to compare, as start() itself returns
// the error.
struct HeadFailure {
  const char* name;
  std::function<void(Http2TestServer&, std::int32_t)> answer;
  ErrorKind kind;
  std::string text;
};

TEST(Http2Codec, FailuresBeforeTheHeadFailTheRequestWithoutRetry) {
  const std::string endless_continuations = [] {
    std::string frames = raw_frame(kHeadersFrame, 0, 1, hpack_literal(":status", "200"));
    // No frame ends the block, so a codec that waited for END_HEADERS before it counted would
    // never return. Twice the limit makes sure the bound is passed well before the frames run out.
    for (std::size_t i = 0; i < 2 * kHttp2MaxContinuations; ++i) {
      frames += raw_frame(kContinuationFrame, 0, 1, hpack_literal("x-a", "b"));
    }
    return frames;
  }();
  // goaway(0) names 0 as the last stream handled, which leaves stream 1 unprocessed. Each PING and
  // each SETTINGS frame calls for an acknowledgement, so 20,000 in one write make the client owe
  // replies faster than it sends them. Stream 3 is a number the client itself would have to open,
  // so HEADERS on it look like a request.
  const HeadFailure cases[] = {
      {"REFUSED_STREAM",
       [](Http2TestServer& server, std::int32_t id) { server.reset(id, NGHTTP2_REFUSED_STREAM); },
       ErrorKind::kConnectionReset, "http2: stream reset by server: refused stream"},
      {"GOAWAY that leaves the request unprocessed",
       [](Http2TestServer& server, std::int32_t) { server.goaway(0); }, ErrorKind::kConnectionReset,
       "http2: server sent GOAWAY (no error) without processing the request"},
      {"connection closed", [](Http2TestServer& server, std::int32_t) { server.close(); },
       ErrorKind::kUnexpectedEof, "http2: connection closed before the response was complete"},
      {"endless CONTINUATION frames",
       [&](Http2TestServer& server, std::int32_t) { server.raw(endless_continuations); },
       ErrorKind::kProtocol, "http2: too many continuation frames following a header frame"},
      {"PING flood",
       [](Http2TestServer& server, std::int32_t) {
         std::string pings;
         for (int i = 0; i < 20'000; ++i) {
           pings += raw_frame(kPingFrame, 0, 0, std::string(8, 'p'));
         }
         server.raw(pings);
       },
       ErrorKind::kProtocol,
       "http2: flooding was detected in this http/2 session, and it must be closed"},
      {"SETTINGS flood",
       [](Http2TestServer& server, std::int32_t) {
         std::string settings;
         for (int i = 0; i < 20'000; ++i) {
           settings += raw_frame(kSettingsFrame, 0, 0, "");
         }
         server.raw(settings);
       },
       ErrorKind::kProtocol,
       "http2: flooding was detected in this http/2 session, and it must be closed"},
      {"HEADERS for a stream never opened",
       [](Http2TestServer& server, std::int32_t) {
         server.raw(raw_frame(kHeadersFrame, kEndHeaders, 3, hpack_literal(":status", "200")));
       },
       ErrorKind::kProtocol,
       "http2: protocol error by server: request headers: client received request"},
  };
  for (const HeadFailure& failure : cases) {
    SCOPED_TRACE(failure.name);
    Connection connection(failure.answer);
    auto head = connection.codec->start(get_request());
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().kind(), failure.kind);
    EXPECT_EQ(head.error().text(), failure.text);
    EXPECT_FALSE(connection.codec->reusable());
    // The server saw one request: the codec reports the failure and does not resend, not even
    // after REFUSED_STREAM, where HTTP/2 would allow it.
    EXPECT_EQ(connection.server.requests().size(), 1u);
  }
}

// A connection whose writes stop getting through once `stalled` is set: each write then fails
// as a write whose deadline expired would, after noting how far off that deadline was.
class StallingStream final : public Stream {
 public:
  StallingStream(std::unique_ptr<Stream> lower, std::shared_ptr<std::atomic<bool>> stalled)
      : lower_(std::move(lower)), stalled_(std::move(stalled)) {}

  Result<std::size_t> read_some(std::span<char> buffer, Deadline deadline) override {
    return lower_->read_some(buffer, deadline);
  }
  Result<void> write_all(std::string_view bytes, Deadline deadline) override {
    // The flag is read at each write, so writes before the stall, the request among them, go
    // through as usual.
    if (!stalled_->load()) {
      return lower_->write_all(bytes, deadline);
    }
    // Noting the time left and failing at once lets the test check the deadline the codec chose
    // without waiting for it to pass.
    stalled_deadline_left = deadline.remaining();
    return std::unexpected(Error(ErrorKind::kTimeout, "write tcp 127.0.0.1:443: i/o timeout"));
  }
  std::string_view negotiated_protocol() const override { return "h2"; }
  bool has_pending_input() const override { return lower_->has_pending_input(); }
  void mark_input() override { lower_->mark_input(); }
  bool data_arrived_since_mark() const override { return lower_->data_arrived_since_mark(); }
  bool holds_unread_bytes() const override { return lower_->holds_unread_bytes(); }

  // Empty until a write has stalled; a later stalled write replaces the value.
  std::optional<Clock::duration> stalled_deadline_left;

 private:
  std::unique_ptr<Stream> lower_;
  // Shared with the server's handler, which sets it, and atomic so that setting it from another
  // thread is well defined.
  std::shared_ptr<std::atomic<bool>> stalled_;
};

TEST(Http2Codec, AServerThatStopsReadingFailsTheExchangeAfterTheWriteStallLimit) {
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  Http2TestServer server([stalled](Http2TestServer& peer, std::int32_t) {
    // The flag is set before the PING goes out. The other way round, the acknowledgement could be
    // written before the stall began, and start() would then wait for an answer that never comes.
    stalled->store(true);
    peer.raw(raw_frame(kPingFrame, 0, 0, std::string(8, 'p')));  // its ack cannot be written
  });
  auto stream = std::make_unique<StallingStream>(server.client_stream(), stalled);
  // Kept so that the recorded deadline can be read after the codec has taken ownership.
  StallingStream* stalling = stream.get();
  auto codec = Http2Codec::create(std::move(stream));
  ASSERT_TRUE(codec.has_value());
  auto head = (*codec)->start(get_request());
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind(), ErrorKind::kTimeout);
  // The codec puts its own text in place of the stream's, while the kind stays kTimeout.
  EXPECT_EQ(head.error().text(), "http2: server stopped reading the connection for 15 s");
  ASSERT_TRUE(stalling->stalled_deadline_left.has_value());
  // The deadline must be a fresh one of about kWriteStallLimit for this write. With the 15 seconds
  // that the error text names, the time left must be above 10 and at most 15; the 5 seconds of
  // slack allow for a slow machine.
  EXPECT_GT(*stalling->stalled_deadline_left, kWriteStallLimit - std::chrono::seconds(5));
  EXPECT_LE(*stalling->stalled_deadline_left, kWriteStallLimit);
}

// --- The connection --------------------------------------------------------------------------

TEST(Http2Codec, NextRequestReusesTheConnectionOnANewStream) {
  Connection connection([](Http2TestServer& server, std::int32_t id) {
    server.headers(id, status("200"));
    server.data(id, "stream " + std::to_string(id));
  });
  // Client streams have odd numbers that go up, so the second request runs on stream 3. The server
  // echoes the id in the body, which proves that the answer belongs to the new stream.
  for (const char* expected : {"stream 1", "stream 3"}) {
    auto head = connection.codec->start(get_request());
    ASSERT_TRUE(head.has_value()) << head.error().text();
    EXPECT_EQ(drain(*connection.codec).body, expected);
    EXPECT_TRUE(connection.codec->reusable());
  }
  EXPECT_EQ(connection.server.requests().size(), 2u);
}

// The window of the dropped body comes back too, or each redirect would shrink the connection's.
TEST(Http2Codec, NextRequestAfterAnUnreadBodyCancelsItAndStillWorks) {
  Connection connection([](Http2TestServer& server, std::int32_t id) {
    server.headers(id, status("200"));
    server.data(id, id == 1 ? pattern(6 * 1024 * 1024) : "second");
  });
  const std::uint64_t setup_credit = connection.tap->connection_credit();
  ASSERT_TRUE(connection.codec->start(get_request()).has_value());
  char buffer[10];
  // Ten bytes of six MiB are read, so nearly all of the first body is still unread when the next
  // request starts. No discard_body() comes between, which leaves the cancelling to start().
  ASSERT_EQ(connection.codec->read_body(buffer).count, sizeof buffer);

  auto head = connection.codec->start(get_request());
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(drain(*connection.codec).body, "second");
  // The server wrote all of the first body before it read the second request, so all of it has
  // arrived by the second one's end.
  const std::uint64_t owed =
      connection.server.data_bytes_sent() - (connection.tap->connection_credit() - setup_credit);
  EXPECT_LE(owed, kHttp2ConnectionWindowBytes / 16);
}

TEST(Http2Codec, GoawayThatCoversTheStreamLetsItCompleteButEndsReuse) {
  const std::string body = pattern(5000);
  for (bool mid_body : {false, true}) {
    SCOPED_TRACE(mid_body ? "GOAWAY mid-body" : "GOAWAY after the body");
    Connection connection([&](Http2TestServer& server, std::int32_t id) {
      server.headers(id, status("200"));
      if (mid_body) {
        // The GOAWAY names this very stream as the last one handled, so the remaining 4000 bytes
        // must still be delivered.
        server.data(id, body.substr(0, 1000), false);
        server.goaway(id);
        server.data(id, body.substr(1000));
      } else {
        server.data(id, body);
        server.goaway(id);
      }
    });
    ASSERT_TRUE(connection.codec->start(get_request()).has_value());
    const Drained drained = drain(*connection.codec, 700);
    EXPECT_EQ(drained.body, body);
    EXPECT_TRUE(drained.last.end);
    if (!mid_body) {
      // The GOAWAY comes after END_STREAM: the reader sees it when it asks again.
      auto next = connection.codec->start(get_request());
      EXPECT_FALSE(next.has_value());
    }
    // In the mid-body case the GOAWAY was taken in on the way to the end, so no further request is
    // needed to learn of it.
    EXPECT_FALSE(connection.codec->reusable());
  }
}

// Only a server that says it did not act on the request lets it be sent again elsewhere.
TEST(Http2Codec, TellsAFailureBeforeTheResponseFromOtherFailures) {
  struct Case {
    const char* name;
    std::function<void(Http2TestServer&, std::int32_t)> refuse_second;
    bool before_response;
  };
  // The stream ids decide the GOAWAY rows: goaway(1) lies below stream 3 and disowns the request,
  // while goaway(id) covers it and leaves open whether it was acted on.
  const Case cases[] = {
      {"GOAWAY below the stream", [](Http2TestServer& s, std::int32_t) { s.goaway(1); }, true},
      {"REFUSED_STREAM",
       [](Http2TestServer& s, std::int32_t id) { s.reset(id, NGHTTP2_REFUSED_STREAM); }, true},
      {"another reset",
       [](Http2TestServer& s, std::int32_t id) { s.reset(id, NGHTTP2_INTERNAL_ERROR); }, false},
      // Once any answer to the request has come, an interim one too, it is never sent again,
      // whatever the server says afterwards.
      {"REFUSED_STREAM after an interim response",
       [](Http2TestServer& s, std::int32_t id) {
         s.headers(id, status("103"));
         s.reset(id, NGHTTP2_REFUSED_STREAM);
       },
       false},
      {"GOAWAY below the stream after an interim response",
       [](Http2TestServer& s, std::int32_t id) {
         s.headers(id, status("103"));
         s.goaway(1);
       },
       false},
      {"GOAWAY that covers the stream, then the close",
       [](Http2TestServer& s, std::int32_t id) {
         s.goaway(id);
         s.close();
       },
       false},
      // The race of a server closing the idle connection as the request arrives.
      {"the close before any byte", [](Http2TestServer& s, std::int32_t) { s.close(); }, true},
      // Whatever came before the close was not shown to be no answer.
      {"a frame for the connection, then the close",
       [](Http2TestServer& s, std::int32_t) {
         // The length of 4 is passed because the payload begins with a zero byte, at which a plain
         // literal would end. The bytes are an increment of 4096 for stream 0, a valid frame that
         // says nothing about the request.
         s.raw(raw_frame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string("\0\0\x10\0", 4)));
         s.close();
       },
       false},
      {"part of a frame header, then the close",
       [](Http2TestServer& s, std::int32_t id) {
         // Four of the nine header bytes, the length and the type. No frame can be made of them,
         // yet something did arrive, so the request no longer counts as unanswered.
         s.raw(raw_frame(NGHTTP2_HEADERS, 0, static_cast<std::uint32_t>(id), "").substr(0, 4));
         s.close();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection([&](Http2TestServer& server, std::int32_t id) {
      if (id == 1) {
        // END_STREAM on the head finishes the first exchange, so the connection is idle when the
        // second request starts.
        server.headers(id, status("302"), true);
      } else {
        c.refuse_second(server, id);
      }
    });
    ASSERT_TRUE(connection.codec->start(get_request()).has_value());
    // A request that succeeded leaves the query false, so the value checked below comes from the
    // second one.
    EXPECT_FALSE(connection.codec->failed_before_response());
    auto second = connection.codec->start(get_request());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(connection.codec->failed_before_response(), c.before_response)
        << second.error().text();
  }
}

// A request with no stream to go on would wait until the server lifts its limit: the connection
// is not ready, and a request started all the same fails at once, unsent.
TEST(Http2Codec, NoFreeStreamSlotRulesTheConnectionOut) {
  Connection connection([](Http2TestServer& server, std::int32_t id) {
    // Ahead of the head, so that it has been taken in when start() returns.
    server.settings({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 0}});
    server.headers(id, status("302"), true);
  });
  // The limit of 0 arrives while stream 1 is open and does not end it. It bars new streams, so
  // this request completes and the next has nowhere to go.
  ASSERT_TRUE(connection.codec->start(get_request()).has_value());
  ASSERT_TRUE(connection.codec->discard_body(Deadline::after(std::chrono::seconds(1)), 0));
  EXPECT_FALSE(connection.codec->ready_for_next_request());
  auto next = connection.codec->start(get_request());
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().text(), "http2: server allows no new stream");
  // Nothing was sent, so the request may be made again on another connection. The server's count
  // of one request below confirms it.
  EXPECT_TRUE(connection.codec->failed_before_response());
  EXPECT_EQ(connection.server.requests().size(), 1u);
}

TEST(Http2Codec, DiscardingABodyCancelsItsStreamAndKeepsTheConnection) {
  Connection connection([](Http2TestServer& server, std::int32_t id) {
    server.headers(id, status(id == 1 ? "302" : "200"));
    // The last argument is false for stream 1, so its body never ends. Reading on to the end would
    // hang; cancelling the stream is the way to free the connection.
    server.data(id, id == 1 ? "a body without its end" : "second", id != 1);
  });
  ASSERT_TRUE(connection.codec->start(get_request()).has_value());
  // Asked while the body is still unfinished. ready_for_next_request() is asked after the discard,
  // once the old stream is out of the way.
  ASSERT_TRUE(connection.codec->may_carry_another_request());
  EXPECT_TRUE(connection.codec->discard_body(Deadline::after(std::chrono::seconds(1)), 0));
  EXPECT_TRUE(connection.codec->ready_for_next_request());
  auto head = connection.codec->start(get_request());
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(drain(*connection.codec).body, "second");
}

// A server may answer our RST_STREAM with one of its own, or have sent more of the cancelled
// stream before ours reached it: that ends or feeds the cancelled stream, never the request sent
// after it.
TEST(Http2Codec, FramesOfTheCancelledStreamDoNotFailTheNextRequest) {
  constexpr std::uint8_t kRstStreamFrame = 0x3;
  const auto reset = [](std::uint32_t code) {
    // RST_STREAM carries its error code as four bytes, highest first, so a code of 8 becomes 0, 0,
    // 0, 8. The braces make a string of four characters and keep the zeros. The frame names stream
    // 1, the one that is cancelled.
    const std::string code_bytes = {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                                    static_cast<char>(code >> 8), static_cast<char>(code)};
    return raw_frame(kRstStreamFrame, 0, 1, code_bytes);
  };
  struct Row {
    const char* label;
    std::string late_frames;  // on stream 1, once the next request is in, ahead of its answer
  };
  const Row rows[] = {
      {"RST_STREAM CANCEL", reset(NGHTTP2_CANCEL)},
      {"RST_STREAM STREAM_CLOSED", reset(NGHTTP2_STREAM_CLOSED)},
      {"RST_STREAM INTERNAL_ERROR", reset(NGHTTP2_INTERNAL_ERROR)},
      {"more DATA", raw_frame(kDataFrame, 0, 1, "more of the body")},
      {"the last DATA", raw_frame(kDataFrame, kEndStream, 1, "the end of the body")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Connection connection([&row](Http2TestServer& server, std::int32_t id) {
      if (id == 1) {
        server.headers(id, status("302"));
        server.data(id, "a body without its end", /*end_stream=*/false);
        return;
      }
      // The second request has reached the server by now, and the client cancelled stream 1 before
      // sending it. The late frames therefore arrive while stream 3 is waiting for its head, where
      // a mix-up of streams would do harm.
      server.raw(row.late_frames);
      server.headers(id, status("200"));
      server.data(id, "second");
    });
    ASSERT_TRUE(connection.codec->start(get_request()).has_value());
    ASSERT_TRUE(connection.codec->discard_body(Deadline::after(std::chrono::seconds(60)), 0));
    auto head = connection.codec->start(get_request());
    ASSERT_TRUE(head.has_value()) << head.error().text();
    const Drained drained = drain(*connection.codec);
    EXPECT_EQ(drained.body, "second");
    EXPECT_FALSE(drained.last.error) << drained.last.error->text();
    EXPECT_TRUE(drained.last.end);
    // The late frames must not count against the connection either: after the second body it can
    // still take another request.
    EXPECT_TRUE(connection.codec->reusable());
  }
}

}  // namespace
}  // namespace httpc
