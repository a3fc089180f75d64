// The request parser with the host's limits: what it accepts, what it
// refuses with which status, and how much of a request it ever holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/embedded/request_parser.h"

namespace he = hosts::embedded;
namespace http = boost::beast::http;

namespace {

// The first number bounds the header bytes (max_header_bytes), the second the body. With these
// limits a head of 16384 bytes still passes, while a body of 1048577 bytes is refused with 413.
constexpr he::RequestLimits kDefault{16 * 1024, 1024 * 1024};
// Only the header limit grows here, so the same 64 KiB line can be shown refused with 431 under
// kDefault and accepted under this one.
constexpr he::RequestLimits kBig{128 * 1024, 1024 * 1024};
// A body limit of two 2048-byte chunks: the second chunk fills it exactly and a third must bring
// 413.
constexpr he::RequestLimits kSmallBody{16 * 1024, 4096};

// Reads the requests of one connection the way the host does: the input
// arrives in pieces, each request gets a new parser on the connection's head
// storage, bodies go through a small destination. Each request reads as
// "<method> <target> <body>" (plus " close" when the connection must end
// after it), a refusal as its status, an unfinished request as "more".
struct Connection {
  // The piece size must be above zero for any non-empty input. With zero, read() would append
  // nothing and never reach the end of its input.
  Connection(he::RequestLimits l, std::size_t p) : limits(l), piece(p) {}
  he::RequestLimits limits;
  std::size_t piece;
  // The high-water mark of unparsed bytes. It is not reset between calls of read(), so it covers
  // everything this connection has seen.
  std::size_t most_buffered = 0;
  // The last request's head.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string host;
  unsigned version = 0;
  // It outlives the parsers, since each request's parser is built on this same object. That reuse
  // is what lets a test notice fields left over from an earlier request.
  he::RequestHead head;

  // Returns at the first refusal, at the first request that ends the connection, or when the input
  // runs out. Unparsed bytes live in a local string, so a second call starts with an empty buffer
  // but the same head storage.
  std::vector<std::string> read(std::string_view input) {
    std::vector<std::string> out;
    std::string buffered;
    std::size_t fed = 0;
    for (;;) {
      he::RequestParser parser(head, limits);
      std::string body;
      for (;;) {
        char room[7];  // small, so the body crosses the destination's end often
        boost::beast::error_code ec;
        const auto got = parser.parse(boost::asio::buffer(buffered), room, sizeof room, ec);
        // Consumed bytes are dropped and written ones kept before the error is looked at, because
        // a call that stops with need_more or need_buffer may still have made progress.
        buffered.erase(0, got.consumed);
        body.append(room, got.written);
        // This has to come before the test for an empty buffer. A request whose last byte is also
        // the last one buffered would otherwise ask for more input and be reported as "more".
        if (!ec && parser.is_done()) break;
        // More input is needed when the parser says so, and also when it reports no error but the
        // buffer is empty or nothing was consumed. Parsing the same bytes again would then get no
        // further.
        if (ec == http::error::need_more || (!ec && (buffered.empty() || got.consumed == 0))) {
          if (fed == input.size()) {
            // Input that ends between two requests adds nothing. The got_some() half catches a
            // request whose bytes were all consumed already, such as a Content-Length of 5
            // followed by only "ab".
            if (!buffered.empty() || parser.got_some()) out.push_back("more");
            return out;
          }
          const std::size_t n = std::min(piece, input.size() - fed);
          buffered.append(input.substr(fed, n));
          fed += n;
          // Measured right after the append, the only place where the buffer grows, so no peak is
          // missed.
          most_buffered = std::max(most_buffered, buffered.size());
          continue;
        }
        // need_buffer only means that room is full, so the loop goes round and parses on into an
        // emptied one. An 11-byte body, for instance, cannot fit in one call with 7 bytes of room.
        // Other errors are final.
        if (ec && ec != http::error::need_buffer) {
          out.push_back(std::to_string(he::RequestParser::status_for(ec)));
          return out;
        }
      }
      const he::RequestHead& h = parser.head();
      fields.clear();
      for (std::size_t i = 0; i < h.field_count(); ++i) {
        fields.emplace_back(h.field(i).name, h.field(i).value);
        // string_to_field ignores case, so a name sent as "hOST" must carry the same id as "Host".
        EXPECT_EQ(h.field(i).id, http::string_to_field(h.field(i).name));
      }
      host = h[http::field::host];
      version = h.version();
      // The space after the target is always there, so a request without a body reads "GET /a ",
      // and one that also closes has two spaces, as in "GET /  close".
      out.push_back(std::string(h.method()) + " " + std::string(h.target()) + " " + body +
                    (parser.keeps_connection() ? "" : " close"));
      // Whatever follows a closing request stays unread, so the request behind the chunked
      // HTTP/1.0 case must not show up in the result.
      if (!parser.keeps_connection()) return out;
    }
  }
};

// Rest is raw chunk framing, so a case can put broken sizes or trailers there. Head goes in front
// of Transfer-Encoding and must bring its own line ends.
std::string chunked(std::string_view rest, std::string_view head = "") {
  return "POST /c HTTP/1.1\r\nHost: x\r\n" + std::string(head) + "Transfer-Encoding: chunked\r\n\r\n" +
         std::string(rest);
}
// The field must end with its own CR LF; the one added here is the empty line that closes the
// head.
std::string get_with(std::string_view field) { return "GET /g HTTP/1.1\r\nHost: x\r\n" + std::string(field) + "\r\n"; }
std::string repeat(std::string_view s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}
const std::string k64("X-Big: " + std::string(65536, 'a') + "\r\n");
const std::string kTrailer64("X-T: " + std::string(65534, 't') + "\r\n");
// Placed behind another request, it shows that the parser stopped at exactly the right byte: one
// too many or too few would spoil this request line.
const std::string kFollow = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";

struct Case {
  const char* name;
  std::string input;
  // Points at one of the namespace-scope constants above, which stay valid after cases() has
  // returned.
  const he::RequestLimits* limits;
  std::vector<std::string> expected;
};

// The four cases around the header limit differ by single bytes. The request line takes 116 bytes,
// "Host: x" with its line end 9, "X: " 3 and the closing line ends 4, which makes 132. A value of
// 16384 - 132 bytes thus gives a head of exactly 16384, which passes, and one more byte gives 431.
// Without Host and the ending, 119 bytes are fixed: an unfinished head of 16384 is refused at
// once, since its end can no longer fit, while 16383 still waits for more.
std::vector<Case> cases() {
  // Limits also apply to sums. Forty trailers of 507 bytes make 20280, over 16384, though each is
  // short, and 5000 plain one-byte chunks pass although their framing and data come to 30000
  // bytes. Size 100001 is hexadecimal for 1048577, one over the body limit, hence 413. A 1 with
  // sixteen zeros is 2^64, which no 64-bit number holds, and counts as malformed: 400.
  return {
      {"pipelined requests", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n"
                             "\r\nhello world" + kFollow, &kDefault, {"GET /a ", "POST /b hello world", "GET /next "}},
      {"64 KiB field under a 128 KiB limit", get_with(k64) + kFollow, &kBig, {"GET /g ", "GET /next "}},
      {"64 KiB field at the default limit", get_with(k64), &kDefault, {"431"}},
      // The request line counts too, however the head is cut into pieces.
      {"unfinished head as long as the limit",
       "GET /" + std::string(100, 't') + " HTTP/1.1\r\nX: " + std::string(16 * 1024 - 119, 'v'), &kDefault,
       {"431"}},
      {"head a byte longer than the limit",
       "GET /" + std::string(100, 't') + " HTTP/1.1\r\nHost: x\r\nX: " + std::string(16 * 1024 - 131, 'v') + "\r\n\r\n",
       &kDefault, {"431"}},
      {"head as long as the limit",
       "GET /" + std::string(100, 't') + " HTTP/1.1\r\nHost: x\r\nX: " + std::string(16 * 1024 - 132, 'v') + "\r\n\r\n",
       &kDefault, {"GET /" + std::string(100, 't') + " "}},
      {"unfinished head a byte shorter",
       "GET /" + std::string(100, 't') + " HTTP/1.1\r\nX: " + std::string(16 * 1024 - 120, 'v'), &kDefault,
       {"more"}},
      {"folded field over 4 KiB", get_with("X-F: " + std::string(3000, 'a') + "\r\n " + std::string(3000, 'b') + "\r\n"),
       &kDefault, {"431"}},
      {"64 KiB trailer under a 128 KiB limit", chunked("5\r\nhello\r\n0\r\n" + kTrailer64 + "\r\n") + kFollow, &kBig,
       {"POST /c hello", "GET /next "}},
      {"64 KiB trailer at the default limit", chunked("5\r\nhello\r\n0\r\n" + kTrailer64 + "\r\n"), &kDefault, {"431"}},
      {"trailers summing over the limit", chunked("0\r\n" + repeat("X-T: " + std::string(500, 't') + "\r\n", 40) + "\r\n"),
       &kDefault, {"431"}},
      {"head and trailer together over the limit",
       chunked("0\r\nX-T: " + std::string(9000, 't') + "\r\n\r\n", "X-A: " + std::string(9000, 'a') + "\r\n"), &kDefault,
       {"431"}},
      {"chunk extensions", chunked("5;a=b;c=\"d e\"\r\nhello\r\n3 ; q\r\n!!!\r\n0;z\r\n\r\n"), &kDefault,
       {"POST /c hello!!!"}},
      {"unterminated quote in a chunk extension", chunked("800;q=\"x\r\n" + std::string(3000, 'z')), &kSmallBody,
       {"400"}},
      {"one huge chunk extension", chunked("5;e=" + std::string(20000, 'e') + "\r\nhello\r\n0\r\n\r\n"), &kDefault,
       {"431"}},
      {"many chunk extensions", chunked(repeat("1;e=" + std::string(60, 'e') + "\r\nx\r\n", 300) + "0\r\n\r\n"),
       &kDefault, {"431"}},
      {"chunk size behind 20000 zeros", chunked(std::string(20000, '0') + "5\r\nhello\r\n0\r\n\r\n"), &kDefault,
       {"431"}},
      {"many small chunks", chunked(repeat("1\r\nx\r\n", 5000) + "0\r\n\r\n"), &kDefault,
       {"POST /c " + std::string(5000, 'x')}},
      {"gzip", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + kFollow, &kDefault, {"400"}},
      {"xchunked with a length",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 31\r\n\r\n" + kFollow, &kDefault,
       {"400"}},
      {"chunked, gzip", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", &kDefault,
       {"400"}},
      {"chunked twice", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", &kDefault,
       {"400"}},
      {"empty coding list", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n", &kDefault, {"400"}},
      {"gzip, chunked", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nzz\r\n0\r\n\r\n",
       &kDefault, {"POST /c zz"}},
      {"chunked on HTTP/1.0", "POST /c HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "2\r\nab\r\n0\r\n\r\n" + kFollow, &kDefault, {"POST /c ab close"}},
      {"size zz", chunked("zz\r\nhello\r\n0\r\n\r\n"), &kDefault, {"400"}},
      {"size -5", chunked("-5\r\nhello\r\n0\r\n\r\n"), &kDefault, {"400"}},
      {"size 0x10", chunked("0x10\r\n0123456789abcdef\r\n0\r\n\r\n"), &kDefault, {"400"}},
      {"size of 2^64", chunked("10000000000000000\r\nhello\r\n0\r\n\r\n"), &kDefault, {"400"}},
      {"size over the body limit", chunked("100001\r\nhello\r\n0\r\n\r\n"), &kDefault, {"413"}},
      {"chunks summing over the body limit", chunked(repeat("800\r\n" + std::string(0x800, 'b') + "\r\n", 3)),
       &kSmallBody, {"413"}},
      {"Content-Length over the body limit", "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n",
       &kDefault, {"413"}},
      {"data longer than its size", chunked("3\r\nabcdef\r\n0\r\n\r\n"), &kDefault, {"400"}},
      {"no CR LF after the data", chunked("3\r\nabcXY0\r\n\r\n"), &kDefault, {"400"}},
      {"no Host on HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", &kDefault, {"400"}},
      {"no Host on HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", &kDefault, {"GET /  close"}},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", &kDefault, {"400"}},
      {"two Host fields on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", &kDefault, {"400"}},
      {"two Content-Lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       &kDefault, {"400"}},
      {"Content-Length and chunked", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked"
                                     "\r\n\r\n0\r\n\r\n", &kDefault, {"400"}},
      {"unfinished", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nab", &kDefault, {"more"}},
  };
}

TEST(RequestParser, AcceptsAndRefusesAlikeWhateverPiecesTheBytesComeIn) {
  for (const Case& c : cases()) {
    // The whole input at once, then byte by byte so that every possible split occurs, then a size
    // that cuts long lines in several places.
    for (std::size_t piece : {c.input.size(), std::size_t{1}, std::size_t{1000}}) {
      Connection conn{*c.limits, piece};
      EXPECT_EQ(conn.read(c.input), c.expected) << c.name << ", pieces of " << piece;
      // Nothing is buffered beyond the header limit and what one read adds.
      if (piece < c.input.size()) {
        // Body bytes leave through the destination, so only the header limit counts here. For
        // single bytes under kDefault the bound is 16384 + 64 + 1 = 16449. With the input in one
        // piece the check would hold whatever the parser did.
        EXPECT_LE(conn.most_buffered, c.limits->max_header_bytes + 64 + piece) << c.name;
      }
    }
  }
}

TEST(RequestParser, HostValues) {
  struct HostCase {
    std::string_view value;
    bool valid;
  };
  // A port may be empty after its colon but a host may not, and a percent sign needs two hex
  // digits: "%41" passes, "a%4" does not.
  constexpr HostCase kHosts[] = {
      {"a.example", true},      {"a.example:8080", true},  {"[::1]:8080", true},  {"127.0.0.1", true},
      {"xn--d-%41.example", true}, {"a.example:", true},   {"", false},           {":8080", false},
      {"a.example, b.example", false}, {"a b", false},     {"a.example:8x", false}, {"[::1", false},
      {"[]", false},            {"a%4", false},            {"a/b", false},        {"a@b", false},
  };
  for (auto [value, valid] : kHosts) {
    EXPECT_EQ(he::valid_host_value(value), valid) << value;
    Connection conn{kDefault, 4096};
    const std::string request = "GET / HTTP/1.1\r\nHost: " + std::string(value) + "\r\n\r\n";
    // The same verdict must come out of a full request, so this fails if the parser stops applying
    // the check that valid_host_value makes.
    EXPECT_EQ(conn.read(request), std::vector<std::string>{valid ? "GET / " : "400"}) << value;
  }
}

TEST(RequestParser, KeepsTheHeadAndDropsTrailers) {
  Connection conn{kDefault, 5};
  // The trailer repeats Host on purpose: if trailers were merged into the head, the host would
  // become "evil". The other fields have spaces around a value and a folded line, which must come
  // out trimmed and joined by one space.
  const std::string first =
      chunked("3\r\nabc\r\n0\r\nX-Trailer: t\r\nHost: evil\r\n\r\n", "SOAPAction:  \"urn:a#b\" \r\nX-F: one\r\n two\r\n");
  EXPECT_EQ(conn.read(first), std::vector<std::string>{"POST /c abc"});
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(conn.fields, (Fields{{"Host", "x"}, {"SOAPAction", "\"urn:a#b\""}, {"X-F", "one two"},
                                 {"Transfer-Encoding", "chunked"}}));
  EXPECT_EQ(conn.host, "x");
  // The next request on the connection sees nothing of the first.
  EXPECT_EQ(conn.read("GET /second HTTP/1.0\r\nhOST: y\r\n\r\n"), std::vector<std::string>{"GET /second  close"});
  // The name keeps the spelling it was sent with, while the lookup behind conn.host finds it
  // regardless of case.
  EXPECT_EQ(conn.fields, (Fields{{"hOST", "y"}}));
  EXPECT_EQ(conn.host, "y");
  // Major times ten plus minor, so HTTP/1.0 is 10.
  EXPECT_EQ(conn.version, 10u);
}

TEST(RequestParser, AnEndlessLineIsRefusedWithinTheLimit) {
  // The parser is fed the way a socket would: 16 KiB reads that never end
  // the line. It refuses before it holds much more than the header limit.
  const std::string starts[] = {chunked("5;e="), chunked("0\r\n"), chunked(""), chunked("5\r\nhello\r\n0\r\nX-T: ")};
  // Paired by index with starts: an endless extension, trailer lines without the closing empty
  // line, a chunk size of zeros, and one endless trailer value.
  const std::string fills[] = {"e", "X-T: tttttttttt\r\n", "0", "t"};
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    he::RequestHead head;
    he::RequestParser parser(head, kDefault);
    std::string buffered = starts[i];
    std::string read(16 * 1024, '\0');
    // The 17-byte trailer line does not divide 16384: 963 lines leave 13 bytes. The next read
    // therefore continues a cut line, which is still a valid, longer value.
    for (std::size_t k = 0; k < read.size(); ++k) read[k] = fills[i][k % fills[i].size()];
    boost::beast::error_code ec;
    // Counts all bytes ever fed, whereas buffered holds just those not yet consumed. A parser that
    // swallowed an endless line without counting it would keep buffered small, and only total
    // would show it.
    std::size_t total = buffered.size();
    char room[4096];
    for (;;) {
      const auto got = parser.parse(boost::asio::buffer(buffered), room, sizeof room, ec);
      buffered.erase(0, got.consumed);
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) break;
      // After need_buffer with bytes left over, the loop parses again without reading.
      if (ec == http::error::need_more || buffered.empty()) {
        // A failed ASSERT leaves the test, so a parser that never refuses ends here instead of
        // looping for good.
        ASSERT_LT(total, 100u * 1024 * 1024) << i << ": never refused";
        buffered += read;
        total += read.size();
      }
    }
    EXPECT_EQ(he::RequestParser::status_for(ec), 431) << i;
    EXPECT_LE(buffered.size(), kDefault.max_header_bytes + 64 + read.size()) << i;
    // The bound is 65536 bytes. As the start itself takes some, the refusal must come by the third
    // read.
    EXPECT_LE(total, 2 * kDefault.max_header_bytes + 2 * read.size()) << i;
  }
}

}  // namespace
