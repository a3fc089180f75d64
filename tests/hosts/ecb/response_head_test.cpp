// The header block an extension hands over with its status, taken apart as
// every host sends it.
#include <gtest/gtest.h>

#include "hosts/ecb/response_head.h"

namespace ecb = hosts::ecb;

namespace {

struct HeadCase {
  const char* status;
  const char* block;
  int code;
  const char* reason;
  const char* lines;
  long long length;  // -1: none
  bool close;
};

const HeadCase kHeads[] = {
    {"200 OK", "Content-Type: text/xml\r\nContent-Length: 12\r\n\r\n", 200, "OK",
     "Content-Type: text/xml\r\nContent-Length: 12\r\n", 12, false},
    // The last-resort page: the reason is the failure message, blanks kept.
    {"500 Maximum number of concurrent connections exceeded.  Please try again later",
     "Content-Type: text/html\r\nContent-Length: 171\r\n\r\n", 500,
     "Maximum number of concurrent connections exceeded.  Please try again later",
     "Content-Type: text/html\r\nContent-Length: 171\r\n", 171, false},
    // No Content-Length line: the host must delimit the body itself.
    {"200 OK", "\r\n", 200, "OK", "", -1, false},
    {"200 OK", "", 200, "OK", "", -1, false},
    // A message with a line break cannot split the status line.
    {"500 bad\r\nSet-Cookie: x=1", "\r\n", 500, "bad  Set-Cookie: x=1", "", -1, false},
    // Lines that are not "token: value" are dropped; parsing stops at the empty line.
    {"200 OK", "X-A: 1\r\nnot a header\r\nBad Name: 2\r\n: empty\r\nX-B:  3 \r\n\r\nX-C: late\r\n", 200, "OK",
     "X-A: 1\r\nX-B: 3\r\n", -1, false},
    // Bare LF line ends are accepted.
    {"404 Not Found", "Content-Type: text/plain\nContent-Length: 3\n\n", 404, "Not Found",
     "Content-Type: text/plain\r\nContent-Length: 3\r\n", 3, false},
    // Framing is the host's: Transfer-Encoding and Connection are not passed on.
    {"200 OK", "Transfer-Encoding: chunked\r\nConnection: keep-alive, Close\r\nX: y\r\n\r\n", 200, "OK",
     "X: y\r\n", -1, true},
    // A length that is malformed or contradicts another one is not trusted.
    {"200 OK", "Content-Length: 12x\r\nX: y\r\n\r\n", 200, "OK", "X: y\r\n", -1, false},
    {"200 OK", "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 200, "OK", "", -1, false},
    {"200 OK", "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", 200, "OK", "Content-Length: 5\r\n", 5, false},
    // A status text without a code falls back on dwHttpStatusCode.
    {"", "\r\n", 200, "OK", "", -1, false},
    {"OK", "\r\n", 200, "OK", "", -1, false},
    {"2000 OK", "\r\n", 200, "OK", "", -1, false},
    {"403", "\r\n", 403, "", "", -1, false},
};

TEST(ResponseHead, TakesApartWhatTheExtensionSends) {
  for (const auto& c : kHeads) {
    ecb::ResponseHead h = ecb::parse_response_head(c.status, c.block);
    EXPECT_EQ(h.status, c.code) << c.status;
    EXPECT_EQ(h.reason, c.reason) << c.status;
    EXPECT_EQ(h.lines, c.lines) << c.block;
    EXPECT_EQ(h.content_length ? static_cast<long long>(*h.content_length) : -1, c.length) << c.block;
    EXPECT_EQ(h.close, c.close) << c.block;
  }
}

TEST(ResponseHead, FallsBackOnTheBlockStatusCode) {
  EXPECT_EQ(ecb::parse_response_head("", "", 404).status, 404);
  EXPECT_EQ(ecb::parse_response_head("", "", 404).reason, "Not Found");
  EXPECT_EQ(ecb::parse_response_head("garbage", "", 0).status, 500);
}

}  // namespace
