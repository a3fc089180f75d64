// The server-variable table every host fills and GetServerVariable reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hosts/ecb/server_variables.h"

namespace ecb = hosts::ecb;

namespace {

// Lookup ignores case but does not turn dashes into underscores. That happens when a header is
// added: User-Agent is stored as HTTP_USER_AGENT, so asking for HTTP_USER-AGENT finds nothing, nor
// does the bare header name.
TEST(ServerVariables, HeadersAreFoundWhateverTheCase) {
  ecb::ServerVariables v;
  v.set("CONTENT_TYPE", "text/xml");
  v.add_header("SOAPAction", "\"urn:a#b\"");
  v.add_header("User-Agent", "zeep");
  // Repeated headers merge into one value in order of arrival, joined by a comma and a space,
  // except Cookie, which is joined by a semicolon and a space.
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
      // ASSERT ends the test here, so the next line never dereferences a null pointer.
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
  // On entry size is the buffer's capacity; on success it becomes the bytes written with the NUL,
  // so "8080" gives 4 + 1 = 5. It must be reset before each call.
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
  // The fill shows whether a refused copy touches the buffer: 4096 + 1 = 4097 bytes do not fit,
  // and the first byte must still be z.
  std::memset(buf, 'z', sizeof buf);
  EXPECT_FALSE(v.copy_to("HTTP_X_LONGER", buf, size));
  EXPECT_EQ(size, 4097u);
  EXPECT_EQ(buf[0], 'z');
  // An unknown name leaves size alone, which sets it apart from a buffer that is too small.
  size = 77;
  EXPECT_FALSE(v.copy_to("NOT_THERE", buf, size));
  EXPECT_EQ(size, 77u);
}

TEST(ServerVariables, ClearForgetsButSetReplaces) {
  ecb::ServerVariables v;
  v.set("A", "1");
  // Names match without regard to case, so this replaces A and adds no second entry.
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
