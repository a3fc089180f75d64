// What every host shares: the header block an extension hands over and the
// server-variable table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hosts/ecb/response_head.h"
#include "hosts/ecb/server_variables.h"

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

TEST(ServerVariables, HeadersAreFoundWhateverTheCase) {
  ecb::ServerVariables v;
  v.set("CONTENT_TYPE", "text/xml");
  v.add_header("SOAPAction", "\"urn:a#b\"");
  v.add_header("User-Agent", "zeep");
  v.add_header("accept", "text/html");
  v.add_header("Accept", "text/xml");
  v.add_header("Cookie", "a=1");
  v.add_header("cookie", "b=2");
  struct Row {
    const char* name;
    const char* value;  // nullptr: unknown
  };
  const Row rows[] = {
      {"HTTP_SOAPACTION", "\"urn:a#b\""}, {"http_soapaction", "\"urn:a#b\""}, {"HTTP_SoapAction", "\"urn:a#b\""},
      {"HTTP_USER_AGENT", "zeep"},        {"HTTP_USER-AGENT", nullptr},       {"SOAPAction", nullptr},
      {"HTTP_ACCEPT", "text/html, text/xml"}, {"HTTP_COOKIE", "a=1; b=2"}, {"content_type", "text/xml"},
      {"HTTP_", nullptr},
  };
  for (const auto& r : rows) {
    const std::string* got = v.find(r.name);
    if (r.value == nullptr) {
      EXPECT_EQ(got, nullptr) << r.name;
    } else {
      ASSERT_NE(got, nullptr) << r.name;
      EXPECT_EQ(*got, r.value) << r.name;
    }
  }
  EXPECT_EQ(ecb::header_variable_name("Content-Type"), "HTTP_CONTENT_TYPE");
}

TEST(ServerVariables, CopiesLikeGetServerVariable) {
  ecb::ServerVariables v;
  v.set("SERVER_PORT", "8080");
  v.set("EMPTY", "");
  v.add_header("X-Long", std::string(4095, 'a'));
  v.add_header("X-Longer", std::string(4096, 'a'));
  char buf[4096];
  uint32_t size = sizeof buf;
  ASSERT_TRUE(v.copy_to("server_port", buf, size));
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(buf, "8080");
  size = sizeof buf;
  ASSERT_TRUE(v.copy_to("EMPTY", buf, size));
  EXPECT_EQ(size, 1u);
  EXPECT_STREQ(buf, "");
  // 4095 bytes and the NUL just fit; one more does not, and says what it needs.
  size = sizeof buf;
  EXPECT_TRUE(v.copy_to("HTTP_X_LONG", buf, size));
  EXPECT_EQ(size, 4096u);
  size = sizeof buf;
  std::memset(buf, 'z', sizeof buf);
  EXPECT_FALSE(v.copy_to("HTTP_X_LONGER", buf, size));
  EXPECT_EQ(size, 4097u);
  EXPECT_EQ(buf[0], 'z');
  size = 77;
  EXPECT_FALSE(v.copy_to("NOT_THERE", buf, size));
  EXPECT_EQ(size, 77u);
}

TEST(ServerVariables, ClearForgetsButSetReplaces) {
  ecb::ServerVariables v;
  v.set("A", "1");
  v.set("a", "2");
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(*v.find("A"), "2");
  v.clear();
  EXPECT_EQ(v.find("A"), nullptr);
  // Storage kept from before the clear does not leak old values.
  v.add("B", "fresh");
  v.add_header("X", "new");
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(*v.find("b"), "fresh");
  EXPECT_EQ(*v.find("HTTP_X"), "new");
}

}  // namespace
