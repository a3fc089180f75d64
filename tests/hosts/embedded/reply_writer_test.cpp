// The reply as it goes on the wire: framing by Content-Length, chunks or the
// end of the connection, the statuses and methods without a body, the host's
// own replies, and when the connection must end afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosts/embedded/reply_writer.h"

namespace he = hosts::embedded;

namespace {

// Collects what the writer sends; can be told to fail.
class Wire : public he::ReplyOutput {
 public:
  std::string bytes;
  int writes = 0;
  bool fail = false;
  bool write_all(const char* data, std::size_t size) override {
    ++writes;
    if (fail) return false;
    bytes.append(data, size);
    return true;
  }
};

// The Date line changes with the clock: it must be there once, in the head,
// and is shown as "{date}".
std::string without_date(const std::string& wire) {
  const auto at = wire.find("Date: ");
  const auto head_end = wire.find("\r\n\r\n");
  if (at == std::string::npos || at > head_end) return wire;
  const auto end = wire.find("\r\n", at);
  return wire.substr(0, at) + "{date}" + wire.substr(end + 2);
}

struct ReplyCase {
  const char* name;
  he::ReplyContext context;
  const char* status;  // nullptr: the extension sends no header
  const char* block;
  std::vector<std::string> writes;
  bool succeeded;
  const char* wire;
  bool closes;
  int logged_status;
  uint64_t logged_bytes;
};

const he::ReplyContext k11{11, true, false};
const he::ReplyContext k11close{11, false, false};
const he::ReplyContext k10{10, true, false};
const he::ReplyContext k10close{10, false, false};
const he::ReplyContext kHead{11, true, true};

const ReplyCase kReplies[] = {
    {"length kept", k11, "200 OK", "Content-Type: text/xml\r\nContent-Length: 5\r\n\r\n", {"he", "llo"}, true,
     "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 5\r\n{date}\r\nhello", false, 200, 5},
    // More than declared would be read as the next reply: clipped, then closed.
    {"length clipped", k11, "200 OK", "Content-Length: 5\r\n\r\n", {"hello world", "!"}, true,
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n{date}\r\nhello", true, 200, 5},
    // Fewer than declared: the client would wait for the rest.
    {"length short", k11, "200 OK", "Content-Length: 10\r\n\r\n", {"abc"}, true,
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n{date}\r\nabc", true, 200, 3},
    {"chunked", k11, "200 OK", "Content-Type: text/xml\r\n\r\n", {"abc", std::string(17, 'x')}, true,
     "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n{date}Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
     "11\r\nxxxxxxxxxxxxxxxxx\r\n0\r\n\r\n",
     false, 200, 20},
    // An empty write is not the last chunk.
    {"chunked, empty write", k11, "200 OK", "\r\n", {"ab", "", "c"}, true,
     "HTTP/1.1 200 OK\r\n{date}Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", false, 200, 3},
    // The extension's own framing headers are not passed on.
    {"framing is the host's", k11, "200 OK", "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n", {"ab"}, true,
     "HTTP/1.1 200 OK\r\n{date}Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\nab\r\n0\r\n\r\n", true,
     200, 2},
    // HTTP/1.0 has no chunks: the end of the connection ends the body.
    {"1.0 without length", k10, "200 OK", "\r\n", {"abc"}, true,
     "HTTP/1.1 200 OK\r\n{date}Connection: close\r\n\r\nabc", true, 200, 3},
    {"1.0 keep-alive", k10, "200 OK", "Content-Length: 2\r\n\r\n", {"ok"}, true,
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n{date}Connection: keep-alive\r\n\r\nok", false, 200, 2},
    {"1.0 without keep-alive", k10close, "200 OK", "Content-Length: 2\r\n\r\n", {"ok"}, true,
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n{date}Connection: close\r\n\r\nok", true, 200, 2},
    {"1.1 close asked", k11close, "200 OK", "Content-Length: 2\r\n\r\n", {"ok"}, true,
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n{date}Connection: close\r\n\r\nok", true, 200, 2},
    // HEAD and the statuses without a body: the head only, never chunked.
    {"head", kHead, "200 OK", "Content-Length: 5\r\n\r\n", {"hello"}, true,
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n{date}\r\n", false, 200, 0},
    {"head without length", kHead, "200 OK", "\r\n", {"hello"}, true, "HTTP/1.1 200 OK\r\n{date}\r\n", false, 200,
     0},
    {"204", k11, "204 No Content", "\r\n", {"x"}, true, "HTTP/1.1 204 No Content\r\n{date}\r\n", false, 204, 0},
    {"304", k11, "304 Not Modified", "ETag: \"a\"\r\n\r\n", {}, true,
     "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n{date}\r\n", false, 304, 0},
    // Body bytes before any header: the extension writes the reply itself.
    {"raw", k11, nullptr, nullptr, {"HTTP/1.0 200 OK\r\n\r\n", "raw"}, true, "HTTP/1.0 200 OK\r\n\r\nraw", true,
     200, 22},
    // Nothing written at all: the host says how the call ended.
    {"nothing, success", k11, nullptr, nullptr, {}, true, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n{date}\r\n",
     false, 200, 0},
    {"nothing, failure", k11, nullptr, nullptr, {}, false,
     "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n{date}\r\n", false, 500, 0},
};

TEST(ReplyWriter, FramesWhatTheExtensionSends) {
  for (const auto& c : kReplies) {
    Wire wire;
    he::ReplyWriter w(wire);
    w.reset(c.context);
    if (c.status) {
      EXPECT_TRUE(w.send_header(c.status, c.block, 200, false)) << c.name;
    }
    for (const auto& piece : c.writes) {
      uint32_t size = static_cast<uint32_t>(piece.size());
      EXPECT_TRUE(w.write(piece.data(), size)) << c.name;
    }
    w.finish(c.succeeded, false);
    EXPECT_EQ(without_date(wire.bytes), c.wire) << c.name;
    EXPECT_EQ(w.closes(), c.closes) << c.name;
    EXPECT_EQ(w.status(), c.logged_status) << c.name;
    EXPECT_EQ(w.body_bytes(), c.logged_bytes) << c.name;
  }
}

TEST(ReplyWriter, OneHeadPerReplyAndTheHostCanInsistOnClosing) {
  Wire wire;
  he::ReplyWriter w(wire);
  w.reset(k11);
  // A status text without a code takes the block's status code.
  EXPECT_TRUE(w.send_header("", "Content-Length: 0\r\n\r\n", 404, true));
  EXPECT_FALSE(w.send_header("200 OK", "\r\n", 200, false));
  w.finish(true, false);
  EXPECT_EQ(without_date(wire.bytes), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n{date}Connection: close\r\n\r\n");
  EXPECT_TRUE(w.closes());

  // The next request on the connection starts afresh.
  wire.bytes.clear();
  w.reset(k11);
  EXPECT_TRUE(w.send_header("200 OK", "Content-Length: 0\r\n\r\n", 200, false));
  w.finish(true, false);
  EXPECT_EQ(without_date(wire.bytes), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n{date}\r\n");
  EXPECT_FALSE(w.closes());
}

TEST(ReplyWriter, HostRepliesCarryTheirStatusAsText) {
  struct Row {
    he::ReplyContext context;
    int status;
    bool close;
    const char* wire;
    bool closes;
    uint64_t logged_bytes;
    const char* fields = "";
  };
  const Row rows[] = {
      {k11, 404, false,
       "HTTP/1.1 404 Not Found\r\n{date}Content-Type: text/plain\r\nContent-Length: 14\r\n\r\n404 Not Found\n",
       false, 14},
      {k11, 413, true,
       "HTTP/1.1 413 Content Too Large\r\n{date}Content-Type: text/plain\r\nContent-Length: 22\r\n"
       "Connection: close\r\n\r\n413 Content Too Large\n",
       true, 22},
      {k10close, 505, false,
       "HTTP/1.1 505 HTTP Version Not Supported\r\n{date}Content-Type: text/plain\r\nContent-Length: 31\r\n"
       "Connection: close\r\n\r\n505 HTTP Version Not Supported\n",
       true, 31},
      // HEAD: the length the body would have, no body.
      {kHead, 404, false, "HTTP/1.1 404 Not Found\r\n{date}Content-Type: text/plain\r\nContent-Length: 14\r\n\r\n",
       false, 0},
      // Fields of the host's own go before Connection.
      {k11, 503, true,
       "HTTP/1.1 503 Service Unavailable\r\n{date}Content-Type: text/plain\r\nContent-Length: 24\r\n"
       "Retry-After: 1\r\nConnection: close\r\n\r\n503 Service Unavailable\n",
       true, 24, "Retry-After: 1\r\n"},
  };
  for (const auto& r : rows) {
    Wire wire;
    he::ReplyWriter w(wire);
    w.reset(r.context);
    w.host_reply(r.status, r.close, r.fields);
    EXPECT_EQ(without_date(wire.bytes), r.wire) << r.status;
    EXPECT_EQ(w.closes(), r.closes) << r.status;
    EXPECT_EQ(w.body_bytes(), r.logged_bytes) << r.status;
  }
}

TEST(ReplyWriter, WritesInBatchesAndStopsAtTheFirstFailure) {
  Wire wire;
  he::ReplyWriter w(wire);
  w.reset(k11);
  ASSERT_TRUE(w.send_header("200 OK", "Content-Length: 200000\r\n\r\n", 200, false));
  const std::string piece(1000, 'a');
  uint32_t size = static_cast<uint32_t>(piece.size());
  ASSERT_TRUE(w.write(piece.data(), size));
  EXPECT_EQ(wire.writes, 0);  // small pieces wait for the batch
  for (int i = 0; i < 70; ++i) {
    size = static_cast<uint32_t>(piece.size());
    ASSERT_TRUE(w.write(piece.data(), size));
  }
  EXPECT_EQ(wire.writes, 1);
  wire.fail = true;
  bool failed = false;
  for (int i = 0; i < 70 && !failed; ++i) {
    size = static_cast<uint32_t>(piece.size());
    failed = !w.write(piece.data(), size);
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(w.write_failed());
  const int writes = wire.writes;
  size = static_cast<uint32_t>(piece.size());
  EXPECT_FALSE(w.write(piece.data(), size));
  w.finish(true, false);
  EXPECT_EQ(wire.writes, writes);  // nothing more is tried on a failed connection
}

}  // namespace
