// The response object: status, header block and what reaches the server.
#include "web/web_response.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_server.h"
#include "web/web_request.h"

namespace {

using web::TStringStream;
using web::TWebRequest;
using web::TWebResponse;
using support::FakeRequest;
using support::FakeServer;

// Members are built in declaration order, and each later one depends on the one before: the
// request keeps a reference to the server's control block and the response keeps one to the
// request. Reordering them would bind a reference to an object that isn't built yet.
struct Exchange {
  explicit Exchange(FakeRequest r = {}) : server(std::move(r)), request(server.ecb()), response(request) {}
  FakeServer server;
  TWebRequest request;
  TWebResponse response;
};

TEST(WebResponse, ReasonPhrases) {
  struct Case {
    int code;
    const char* phrase;
  };
  // The last four codes, 207, 413, 505 and 0, have no entry in the table and must give an empty
  // phrase.
  for (auto [code, phrase] : {Case{100, "Continue"}, Case{200, "OK"}, Case{203, "Non-Authoritative Information"},
                              Case{206, "Partial Content"}, Case{302, "Moved Temporarily"}, Case{305, "Use Proxy"},
                              Case{403, "Forbidden"}, Case{406, "None Acceptable"}, Case{412, "Unless True"},
                              Case{500, "Internal Server Error"}, Case{504, "Gateway Timeout"}, Case{207, ""},
                              Case{413, ""}, Case{505, ""}, Case{0, ""}}) {
    EXPECT_EQ(web::ReasonPhrase(code), phrase) << code;
  }
}

TEST(WebResponse, StatusCodeSetsThePhraseOnlyWhenItChanges) {
  Exchange x;
  // No status has been set yet, so this checks the initial member values.
  EXPECT_EQ(x.response.StatusText(), "200 OK");
  x.response.SetReasonString("Fine");
  x.response.SetStatusCode(200);  // same code: the phrase stays
  EXPECT_EQ(x.response.StatusText(), "200 Fine");
  x.response.SetStatusCode(500);
  EXPECT_EQ(x.response.StatusText(), "500 Internal Server Error");
  // 299 has no phrase, yet StatusText still writes the space after the number.
  x.response.SetStatusCode(299);
  EXPECT_EQ(x.response.StatusText(), "299 ");
}

TEST(WebResponse, HeaderBlockOrderAndContentLengthOnlyWithContent) {
  Exchange x;
  // Without text or a stream there is no Content-Length line at all, not one with 0.
  EXPECT_EQ(x.response.HeaderBlock(), "Content-Type: text/html\r\n\r\n");
  x.response.ContentType.clear();
  EXPECT_EQ(x.response.HeaderBlock(), "\r\n");

  x.response.ContentType = "text/xml";
  x.response.ContentEncoding = "gzip";
  x.response.ContentVersion = "1";
  x.response.Location = "http://x/";
  x.response.Title = "T";
  x.response.AddCustomHeader("X-One", "1");
  // The pair is stored, but its empty value keeps it out of the block expected below.
  x.response.AddCustomHeader("X-Empty", "");
  x.response.AddCustomHeader("X-Two", "2");
  x.response.SetContent("hello");
  // The order comes from HeaderBlock, not from the assignments above: Location was set after
  // ContentType but is written first. Custom headers keep the order they were added in, between
  // Title and Content-Version.
  EXPECT_EQ(x.response.HeaderBlock(),
            "Location: http://x/\r\nTitle: T\r\nX-One: 1\r\nX-Two: 2\r\nContent-Version: 1\r\n"
            "Content-Encoding: gzip\r\nContent-Type: text/xml\r\nContent-Length: 5\r\n\r\n");
}

TEST(WebResponse, SendWritesTheHeaderCallThenTheContentOnce) {
  Exchange x;
  x.response.SetStatusCode(403);
  x.response.SetContent("<p>no</p>");
  x.response.SendResponse();
  EXPECT_TRUE(x.response.Sent());
  EXPECT_EQ(x.server.header_calls(), 1);
  EXPECT_EQ(x.server.status_code(), 403u);
  EXPECT_EQ(x.server.status_text(), "403 Forbidden");
  EXPECT_EQ(x.server.header_block(), "Content-Type: text/html\r\nContent-Length: 9\r\n\r\n");
  EXPECT_EQ(x.server.body(), "<p>no</p>");
  EXPECT_EQ(x.server.writes(), std::vector<std::size_t>{9});
}

TEST(WebResponse, StreamIsSentInPiecesOf8192AndReleased) {
  Exchange x;
  std::string bytes(20000, '\0');
  // The pattern repeats every 26 bytes, and 8192 leaves a remainder of 2, so the second piece
  // starts with 'c' instead of 'a'. Swapped or repeated pieces would therefore fail the body
  // comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  x.response.SetContent("ignored while a stream is set");
  x.response.SetContentStream(std::make_unique<TStringStream>(bytes));
  EXPECT_EQ(x.response.ContentLength(), 20000);
  x.response.SendResponse();
  EXPECT_EQ(x.server.header_block(), "Content-Type: text/html\r\nContent-Length: 20000\r\n\r\n");
  // Two full pieces make 16384 bytes, which leaves 3616 for the last one.
  EXPECT_EQ(x.server.writes(), (std::vector<std::size_t>{8192, 8192, 3616}));
  EXPECT_EQ(x.server.body(), bytes);
  EXPECT_EQ(x.response.ContentStream(), nullptr);
}

TEST(WebResponse, ContentLengthFollowsTheStreamAndFallsBackToTheText) {
  Exchange x;
  x.response.SetContent("abc");
  EXPECT_EQ(x.response.ContentLength(), 3);
  x.response.SetContentStream(std::make_unique<TStringStream>(std::string(10, 'x')));
  x.response.SetContent("abcdef");  // a stream is set: the length stays the stream's
  EXPECT_EQ(x.response.ContentLength(), 10);
  x.response.SetContentStream(nullptr);
  // The six characters were stored while the stream was set, so removing the stream brings their
  // length back.
  EXPECT_EQ(x.response.ContentLength(), 6);
  // An empty stream still counts as content.
  x.response.SetContent("");
  x.response.SetContentStream(std::make_unique<TStringStream>(""));
  // The line depends on a stream being present, not on its size, so a length of 0 is written.
  EXPECT_EQ(x.response.HeaderBlock(), "Content-Type: text/html\r\nContent-Length: 0\r\n\r\n");
}

TEST(WebResponse, WithoutProtocolVersionOnlyTheBodyIsWritten) {
  FakeRequest r;
  // An empty protocol version makes SendResponse skip the status and header call.
  r.variables["SERVER_PROTOCOL"] = "";
  Exchange x(r);
  x.response.SetContent("body");
  x.response.SendResponse();
  EXPECT_EQ(x.server.header_calls(), 0);
  EXPECT_EQ(x.server.body(), "body");
  EXPECT_TRUE(x.response.Sent());
}

TEST(WebResponse, WriteFailuresAreIgnored) {
  Exchange x(FakeRequest{.fail_writes = true});
  x.response.SetContentStream(std::make_unique<TStringStream>(std::string(9000, 'z')));
  x.response.SendResponse();
  EXPECT_TRUE(x.response.Sent());
  // 9000 bytes are one full piece and 808 more. The second write shows that the loop goes on after
  // the first one fails.
  EXPECT_EQ(x.server.writes(), (std::vector<std::size_t>{8192, 808}));
}

}  // namespace
