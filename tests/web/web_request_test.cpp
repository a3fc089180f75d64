// The request object over a fake server's control block.
#include "web/web_request.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/rtl/exception.h"
#include "tests/support/fake_server.h"

namespace {

using web::TMethodType;
using web::TWebRequest;
using support::FakeRequest;
using support::FakeServer;

// "POSTS" and the empty method check that the whole word is compared and not a prefix; unlisted
// methods fall to mtAny.
TEST(WebRequest, MethodTypeIgnoresCaseAndKnowsFourMethods) {
  struct Case {
    const char* method;
    TMethodType type;
  };
  for (auto [method, type] : {Case{"GET", TMethodType::mtGet}, Case{"get", TMethodType::mtGet},
                              Case{"Put", TMethodType::mtPut}, Case{"post", TMethodType::mtPost},
                              Case{"HEAD", TMethodType::mtHead}, Case{"OPTIONS", TMethodType::mtAny},
                              Case{"DELETE", TMethodType::mtAny}, Case{"", TMethodType::mtAny},
                              Case{"POSTS", TMethodType::mtAny}}) {
    // A named variable, because the control block handed to the request lives inside the server.
    FakeServer server(FakeRequest{.method = method});
    EXPECT_EQ(TWebRequest(server.ecb()).MethodType(), type) << method;
  }
}

TEST(WebRequest, FieldByNameTriesTheHttpPrefixAndDropsValuesThatDoNotFit) {
  FakeRequest r;
  // Unknown to the server although present in the map, so this lookup misses just as an absent
  // name does and the prefixed one is tried.
  r.variables["SOAPAction"] = std::nullopt;
  r.variables["HTTP_SOAPACTION"] = "urn:x";
  // The largest value that fits: 4095 characters and the zero byte fill 4096.
  r.variables["HTTP_X_FIT"] = std::string(4095, 'a');
  r.variables["HTTP_X_LONG"] = std::string(4096, 'b');
  r.variables["HTTP_X_HUGE"] = std::string(100000, 'c');
  r.variables["SCRIPT_NAME"] = "/prjTarvel";
  // A decoy: SCRIPT_NAME itself is found, so the prefixed name must not be asked for, as the list
  // below confirms.
  r.variables["HTTP_SCRIPT_NAME"] = "not this one";
  FakeServer server(r);
  TWebRequest request(server.ecb());

  EXPECT_EQ(request.GetFieldByName("SOAPACTION"), "urn:x");
  EXPECT_EQ(request.GetFieldByName("X_FIT"), std::string(4095, 'a'));
  EXPECT_EQ(request.GetFieldByName("X_LONG"), "");  // 4096 bytes and the zero byte do not fit
  EXPECT_EQ(request.GetFieldByName("X_HUGE"), "");
  EXPECT_EQ(request.ScriptName(), "/prjTarvel");
  EXPECT_EQ(request.GetFieldByName("NOWHERE"), "");

  // The lookups so far, in order: the prefix only after a miss.
  const std::vector<std::string> asked{"SOAPACTION", "HTTP_SOAPACTION", "X_FIT",   "HTTP_X_FIT",
                                       "X_LONG",     "HTTP_X_LONG",     "X_HUGE",  "HTTP_X_HUGE",
                                       "SCRIPT_NAME", "NOWHERE",        "HTTP_NOWHERE"};
  // Also shows that a value too long is not asked for again with a larger buffer: HTTP_X_LONG and
  // HTTP_X_HUGE appear once each.
  EXPECT_EQ(server.variables_asked(), asked);
}

TEST(WebRequest, ItemsComeFromTheBlockAndTheirServerVariables) {
  FakeRequest r{.method = "POST", .path_info = "/soap/IwsTarvel", .query = "a=1", .path_translated = "/srv/x"};
  // Replaces the whole map, and must come before the server is built, since the server works on
  // its own copy.
  r.variables = {{"HTTP_HOST", "example.org"},     {"SERVER_PORT", "8080"},
                 {"CONTENT_TYPE", "text/xml"},      {"HTTP_USER_AGENT", "agent"},
                 {"SERVER_PROTOCOL", "HTTP/1.0"},   {"URL", "/prjTarvel/soap/IwsTarvel"},
                 {"REMOTE_ADDR", "127.0.0.1"},      {"HTTP_COOKIE", "c=1"}};
  r.body = "12345";
  FakeServer server(r);
  TWebRequest request(server.ecb());
  EXPECT_EQ(request.Method(), "POST");
  EXPECT_EQ(request.PathInfo(), "/soap/IwsTarvel");
  EXPECT_EQ(request.Query(), "a=1");
  EXPECT_EQ(request.PathTranslated(), "/srv/x");
  EXPECT_EQ(request.Host(), "example.org");
  EXPECT_EQ(request.ServerPort(), 8080);
  EXPECT_EQ(request.ContentType(), "text/xml");
  // The body has five bytes, and both the block's total and the default CONTENT_LENGTH are taken
  // from it.
  EXPECT_EQ(request.ContentLength(), 5);
  EXPECT_EQ(request.UserAgent(), "agent");
  // The value given above wins over the server's default of HTTP/1.1.
  EXPECT_EQ(request.ProtocolVersion(), "HTTP/1.0");
  EXPECT_EQ(request.URL(), "/prjTarvel/soap/IwsTarvel");
  EXPECT_EQ(request.RemoteAddr(), "127.0.0.1");
  EXPECT_EQ(request.Cookie(), "c=1");
  // No HTTP_REFERER was given, and a missing variable reads as an empty string.
  EXPECT_EQ(request.Referer(), "");
}

TEST(WebRequest, IntegerItems) {
  struct Case {
    const char* text;
    // The marker works because none of the texts below stands for the number -2.
    std::int64_t value;  // -2: fails
  };
  // An empty text means -1, yet a single space fails. Leading spaces and a sign are accepted;
  // trailing characters, inner spaces and a number too large for the type are not.
  for (auto [text, value] : {Case{"", -1}, Case{"0", 0}, Case{"80", 80}, Case{"  443", 443}, Case{"+7", 7},
                             Case{"-5", -5}, Case{"12x", -2}, Case{"abc", -2}, Case{"8 0", -2},
                             Case{"99999999999999999999", -2}, Case{" ", -2}}) {
    FakeRequest r;
    r.variables["SERVER_PORT"] = text;
    FakeServer server(r);
    TWebRequest request(server.ecb());
    if (value != -2) {
      EXPECT_EQ(request.ServerPort(), value) << text;
      continue;
    }
    try {
      request.ServerPort();
      ADD_FAILURE() << "no failure for '" << text << "'";
    } catch (const platform::rtl::EConvertError& e) {
      // The message quotes the text unchanged, spaces included.
      EXPECT_EQ(e.Message(), std::string("'") + text + "' is not a valid integer value");
    }
  }
}

TEST(WebRequest, ContentIsWhatWasDeliveredAndTheRestIsRead) {
  FakeRequest r{.method = "POST"};
  r.body = "0123456789abcdefghij";
  r.delivered = 8;
  r.read_piece = 5;
  FakeServer server(r);
  TWebRequest request(server.ecb());
  // Just the first 8 of 20 bytes; asking for them must not read the rest, or the call count below
  // would be higher.
  EXPECT_EQ(request.Content(), "01234567");
  EXPECT_EQ(request.ContentLength(), 20);
  char buffer[64];
  std::string rest;
  // Ends on 0, the end of the body, and would end on -1 too, so a failure shows up as a short
  // `rest`.
  for (std::int64_t n; (n = request.ReadClient(buffer, sizeof buffer)) > 0;) rest.append(buffer, n);
  EXPECT_EQ(rest, "89abcdefghij");
  EXPECT_EQ(server.read_calls(), 4u);  // 5 + 5 + 2, then 0

  FakeRequest failing = r;
  failing.fail_reads = true;
  FakeServer broken(failing);
  // -1 keeps a failed read apart from the end of the body, which gives 0.
  EXPECT_EQ(TWebRequest(broken.ecb()).ReadClient(buffer, sizeof buffer), -1);
}

TEST(WebRequest, QueryValuesDecodeAndIgnoreTheNameCase) {
  struct Case {
    const char* query;
    const char* name;
    const char* value;
  };
  // "+" becomes a space and "%%" a single percent sign; of two equal names the first wins.
  // Decoding comes before the split: "k%3Dv=1" turns into "k=v=1", whose name is "k" and value
  // "v=1", so a search for "k=v" finds nothing.
  for (auto [query, name, value] : {
           Case{"a=1&b=2", "b", "2"},
           Case{"INTF=IwsTarvel", "intf", "IwsTarvel"},
           Case{"x=a+b%20c%%", "x", "a b c%"},
           Case{"x=%41%62", "X", "Ab"},
           Case{"x=1&x=2", "x", "1"},
           Case{"x", "x", ""},
           Case{"x=1&", "x", "1"},
           Case{"a=1\r\nb=2", "b", "2"},
           Case{"a=1\r\n\r\nb=2&c==3", "c", "=3"},
           Case{"k%3Dv=1", "k=v", ""},  // the name ends at the first "=" of the decoded entry
           Case{"", "a", ""},
       }) {
    FakeServer server(FakeRequest{.query = query});
    TWebRequest request(server.ecb());
    EXPECT_EQ(request.QueryFieldValue(name), value) << query;
  }
  FakeServer server(FakeRequest{.query = "a=1\r\nb=2&&c=3&"});
  TWebRequest request(server.ecb());
  // "\r\n" separates entries like "&" does. The empty entry between two "&" is kept, while a "&"
  // at the end adds none.
  EXPECT_EQ(request.QueryFields(), (std::vector<std::string>{"a=1", "b=2", "", "c=3"}));
}

// Positions count from 1 within the failing entry, not the whole query, and point at the percent
// sign: in "ccc=ok%zz" six characters precede it, so it is 7. An escape cut off by the end gets a
// different message from one with bad digits.
TEST(WebRequest, QueryFailuresNameTheEntryPositionAndKeepWhatWasDecoded) {
  struct Case {
    const char* query;
    const char* message;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"a=1&b=%4G", "Invalid URL encoded character (%4G) at position 3", {"a=1"}},
      {"x=%4", "Error decoding URL style (%XX) encoded string at position 3", {}},
      {"x=%", "Error decoding URL style (%XX) encoded string at position 3", {}},
      {"a=1&b=2&ccc=ok%zz", "Invalid URL encoded character (%zz) at position 7", {"a=1", "b=2"}},
  };
  for (const Case& c : cases) {
    FakeServer server(FakeRequest{.query = c.query});
    // One request object serves both calls, because the point is what the first, failing call
    // leaves behind.
    TWebRequest request(server.ecb());
    try {
      request.QueryFields();
      ADD_FAILURE() << c.query;
    } catch (const platform::rtl::EConvertError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    // Attached before it was filled: the second request does not fail.
    EXPECT_EQ(request.QueryFields(), c.kept) << c.query;
    // The cases that keep anything begin with a=1, so this lookup shows that the partial list is
    // usable by name as well.
    if (!c.kept.empty()) {
      EXPECT_EQ(request.QueryFieldValue("a"), "1");
    }
  }
}

}  // namespace
