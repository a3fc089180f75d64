// The SOAP endpoint over HTTP: port type choice, body intake, the two kinds
// of fault and their statuses, multipart/related requests.
#include "service/http/soap_dispatcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/startup.h"
#include "platform/rtl/exception.h"
#include "service/http/mime_parts.h"
#include "service/http/soap_invoker.h"
#include "tests/support/fake_server.h"
#include "tests/support/soap_envelopes.h"
#include "web/web_request.h"
#include "web/web_response.h"

namespace {

using service::http::THTTPSoapDispatcher;
using service::http::THTTPSoapMoxterInvoker;
using support::FakeRequest;
using support::FakeServer;

// The trailing space matters: the tests append the raw SOAPAction value or the URL path straight
// after it, quotes included, as in the row for "\"#x\"".
const std::string kNoClass = "No invokable class registered that implements interface inquire_v1.InquireSoap of (soap action/path) ";

// Holds copies of everything a check needs, because the fake server, request and response are
// locals of Post and are gone once it returns.
struct Reply {
  std::string status;
  std::string content_type;
  std::string body;
  bool handled = false;
  // Number of reads the fake server saw. Zero means the whole body came with the request or that
  // the request was refused before reading.
  std::size_t read_calls = 0;
};

class SoapEndpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app::register_invokables(); }
  SoapEndpoint() { dispatcher.Dispatcher = &invoker; }

  // Runs one request through the dispatcher. The content type is taken from the response object,
  // but status and body are read from the server, so SendResponse has to come before those two.
  Reply Post(FakeRequest r) {
    FakeServer server(std::move(r));
    web::TWebRequest request(server.ecb());
    web::TWebResponse response(request);
    Reply reply;
    reply.handled = dispatcher.DispatchRequest(module, request, response);
    reply.content_type = response.ContentType;
    response.SendResponse();
    reply.status = server.status_text();
    reply.body = server.body();
    reply.read_calls = server.read_calls();
    return reply;
  }
  // Without a soap_action the variable is not set at all, while an empty string sets it to an
  // empty value. The port type table uses both, and in both the path decides.
  Reply Post(std::string path, std::string body, std::optional<std::string> soap_action = std::nullopt) {
    FakeRequest r{.method = "POST", .path_info = std::move(path)};
    r.body = std::move(body);
    if (soap_action) r.variables["HTTP_SOAPACTION"] = *soap_action;
    return Post(std::move(r));
  }

  // The web module that hands the request over; the dispatcher only passes it on.
  struct : web::TWebSender {
  } module;
  // Declared before the dispatcher, which keeps a plain pointer to it, so the invoker is destroyed
  // after the dispatcher.
  THTTPSoapMoxterInvoker invoker;
  THTTPSoapDispatcher dispatcher;
};

// A SOAPAction with content decides alone: an unknown one fails even when the path ends in a valid
// port type. The path is used when the action is missing, empty or just a pair of quotes. Actions
// compare case-sensitively and only up to the '#', so "#wrongOperation" still reaches IwsTarvel;
// the last path segment compares without regard to case.
TEST_F(SoapEndpoint, PortTypeFromSoapActionOrLastPathSegment) {
  const std::string ok = test_support::double_response("1.5");
  struct Case {
    const char* path;
    std::optional<std::string> soap_action;
    std::string status;
    std::string body;
  };
  const std::string fault500 = "500 Internal Server Error";
  // "#x" and a lone quote are not treated as missing. Cut at the '#' or stripped of the quote they
  // leave an empty key, which selects InquireSoap, and that has no class to run, hence the
  // kNoClass text. A path ending in a slash has an empty last segment and matches nothing. In the
  // last row the fault text escapes the markup characters but keeps the quote.
  const Case cases[] = {
      {"/soap", "urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor", "200 OK", ok},
      {"/soap/Nope", "\"urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor\"", "200 OK", ok},
      {"/soap", "urn:wsTarvelIntf-IwsTarvel", "200 OK", ok},
      {"/soap", "\"urn:wsTarvelIntf-IwsTarvel\"", "200 OK", ok},
      {"/soap", "urn:wsTarvelIntf-IwsTarvel#wrongOperation", "200 OK", ok},
      {"/soap/IwsTarvel", "urn:wstarvelintf-iwstarvel#fncRetotnaValor", fault500,
       test_support::fixed_text_fault("No interface  registered for soap action 'urn:wstarvelintf-iwstarvel#fncRetotnaValor'")},
      {"/soap/IwsTarvel", "URN:wsTarvelIntf-IwsTarvel#fncRetotnaValor", fault500,
       test_support::fixed_text_fault("No interface  registered for soap action 'URN:wsTarvelIntf-IwsTarvel#fncRetotnaValor'")},
      {"/soap/IwsTarvel", "#x", fault500, test_support::fixed_text_fault(kNoClass + "#x")},
      {"/soap/IwsTarvel", "\"#x\"", fault500, test_support::fixed_text_fault(kNoClass + "\"#x\"")},
      {"/soap/IwsTarvel", "\"", fault500, test_support::fixed_text_fault(kNoClass + "\"")},
      {"/soap/IwsTarvel", std::nullopt, "200 OK", ok},
      {"/soap/IwsTarvel", "\"\"", "200 OK", ok},
      {"/soap/IWSTARVEL", std::nullopt, "200 OK", ok},
      {"/SOAP/iwstarvel", "", "200 OK", ok},
      {"/soapy/deeper/IwsTarvel", std::nullopt, "200 OK", ok},
      {"/soap", std::nullopt, fault500, test_support::fixed_text_fault("No interface  registered for URL '/soap'")},
      {"/soap/", std::nullopt, fault500, test_support::fixed_text_fault("No interface  registered for URL '/soap/'")},
      {"/soap/IwsTarvel/", std::nullopt, fault500, test_support::fixed_text_fault("No interface  registered for URL '/soap/IwsTarvel/'")},
      {"/soapx", std::nullopt, fault500, test_support::fixed_text_fault("No interface  registered for URL '/soapx'")},
      {"/soap/InquireSoap", std::nullopt, fault500, test_support::fixed_text_fault(kNoClass + "/soap/InquireSoap")},
      {"/soap/x", "<a&b>\"", fault500, test_support::fixed_text_fault("No interface  registered for soap action '&lt;a&amp;b&gt;\"'")},
  };
  for (const Case& c : cases) {
    // The envelope is the same for each row, so a difference in the reply can only come from how
    // the port type was chosen.
    const Reply r = Post(c.path, test_support::double_request("1.5"), c.soap_action);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.soap_action.value_or("(none)");
    // Holds for the 500 rows too: a dispatcher fault for a plain request is sent as text/xml.
    EXPECT_EQ(r.content_type, "text/xml");
    EXPECT_EQ(r.body, c.body) << c.path << " " << c.soap_action.value_or("(none)");
    EXPECT_TRUE(r.handled);
  }
}

TEST_F(SoapEndpoint, SoapActionHeaderLookups) {
  // The plain name first; then the capital HTTP_ name when that is empty.
  FakeRequest r{.method = "POST", .path_info = "/soap"};
  r.body = test_support::double_request("2.5");
  r.variables["SOAPAction"] = "urn:wsTarvelIntf-IwsTarvel";
  // Post takes its request by value, so r stays intact and can be altered and sent again.
  EXPECT_EQ(Post(r).body, test_support::double_response("2.5"));
  // Set to empty rather than erased, to show that an empty value under the plain name does not
  // stop the second lookup.
  r.variables["SOAPAction"] = "";
  r.variables["HTTP_SOAPACTION"] = "urn:wsTarvelIntf-IwsTarvel";
  EXPECT_EQ(Post(r).body, test_support::double_response("2.5"));
  // 4096 bytes do not fit the lookup buffer: absent, so the path decides.
  r.path_info = "/soap/IwsTarvel";
  // "urn:nothing#" has 12 characters, and 12 + 4084 = 4096. If the value were seen, its unknown
  // action would win over the path and give a fault, so a normal reply proves it was taken as
  // absent.
  r.variables["HTTP_SOAPACTION"] = "urn:nothing#" + std::string(4084, 'x');
  EXPECT_EQ(Post(r).body, test_support::double_response("2.5"));
}

// Once a port type has been found, errors are answered by the invoker as a SOAP server fault with
// status 200. The 500 faults elsewhere come from the dispatcher itself.
TEST_F(SoapEndpoint, FailuresWhileReadingOrInvokingAreEnvelopeFaultsWithStatus200) {
  struct Case {
    std::string body;
    std::string fault;
  };
  // The first body fails while its argument is converted, because the decimal sign must be a
  // point. The second fails on the operation name: IwsTarvel has two C++ overloads called
  // fncRetornaValor, yet a request under that bare name matches no operation.
  const Case cases[] = {
      {test_support::double_request("1,5"), "'1,5' is not a valid floating point value"},
      {test_support::request_envelope("<fncRetornaValor><pIntegerValue>1</pIntegerValue></fncRetornaValor>"),
       "No method named 'fncRetornaValor' is supported by interface 'IwsTarvel'"},
  };
  for (const Case& c : cases) {
    // The empty action selects the port type by path, the other one by namespace. The fault must
    // be the same, whichever way the interface was found.
    for (const char* action : {"", "urn:wsTarvelIntf-IwsTarvel#fncRetornaValor"}) {
      const Reply r = Post("/soap/IwsTarvel", c.body, std::string(action));
      EXPECT_EQ(r.status, "200 OK");
      EXPECT_EQ(r.content_type, "text/xml");
      EXPECT_EQ(r.body, test_support::server_fault(c.fault)) << action;
    }
  }
  // Not XML at all: still a fault envelope, and the next request is served.
  const Reply broken = Post("/soap/IwsTarvel", "<unclosed");
  EXPECT_EQ(broken.status, "200 OK");
  // Only the presence of a fault string is checked, so the wording of the XML parser's message is
  // left open.
  EXPECT_NE(broken.body.find("<faultstring>"), std::string::npos);
  EXPECT_EQ(Post("/soap/IwsTarvel", test_support::double_request("3")).body, test_support::double_response("3"));
}

// The path alone selects this port type. Finding IwsTarvel in its answer also shows that the list
// reflects what was registered for the suite.
TEST_F(SoapEndpoint, OtherPortTypesAnswerToo) {
  const Reply r = Post("/soap/IWSDLPublish", test_support::request_envelope("<GetPortTypeList/>"));
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_NE(r.body.find("GetPortTypeListResponse"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("IwsTarvel"), std::string::npos) << r.body;
}

TEST_F(SoapEndpoint, BodyIsReadAcrossReadClientUpToContentLength) {
  const std::string envelope = test_support::double_request("4.25");
  // The number of bytes handed over with the request itself: none, one, some, or the whole
  // envelope. The rest has to be fetched through ReadClient.
  for (std::size_t delivered : {std::size_t{0}, std::size_t{1}, std::size_t{37}, envelope.size()}) {
    FakeRequest r{.method = "POST", .path_info = "/soap/IwsTarvel"};
    // Bytes past Content-Length are never read: they would break the XML.
    r.body = envelope + "garbage";
    // Set explicitly to the envelope's size, since the body is seven bytes longer than that.
    r.variables["CONTENT_LENGTH"] = std::to_string(envelope.size());
    r.delivered = delivered;
    r.read_piece = 13;
    const Reply reply = Post(r);
    EXPECT_EQ(reply.body, test_support::double_response("4.25")) << delivered;
    // Rounds up the bytes still missing divided by 13. With 100 missing, (100 + 12) / 13 gives 8
    // reads; with none missing, 12 / 13 gives 0. An extra read after the last needed byte would
    // therefore fail the check. The min keeps the unsigned subtraction from wrapping.
    EXPECT_EQ(reply.read_calls, (envelope.size() - std::min(delivered, envelope.size()) + 12) / 13) << delivered;
  }
}

TEST_F(SoapEndpoint, BodyFailuresAreDispatcherFaults) {
  const std::string envelope = test_support::double_request("1.5");
  FakeRequest r{.method = "POST", .path_info = "/soap/IwsTarvel"};
  r.body = envelope;
  // Leaves part of the body to be read, so the read failures below can actually occur.
  r.delivered = 10;

  FakeRequest longer = r;
  // Promises 50 bytes more than exist, so the input ends before the announced length is reached.
  longer.variables["CONTENT_LENGTH"] = std::to_string(envelope.size() + 50);
  FakeRequest failing = r;
  failing.fail_reads = true;
  FakeRequest lying = r;  // claims just under the maximum, sends a few bytes
  // A length equal to the maximum passes the size check, so the expected fault is the read error
  // and not the size message.
  lying.variables["CONTENT_LENGTH"] = std::to_string(THTTPSoapDispatcher::kDefaultMaxRequestSize);
  FakeRequest not_a_number = r;
  // Digits followed by a letter are rejected as a whole; the leading 12 is not used as a length.
  not_a_number.variables["CONTENT_LENGTH"] = "12a";
  for (const auto& [request, fault] : {std::pair{longer, std::string("Stream read error")},
                                       std::pair{failing, std::string("Stream read error")},
                                       std::pair{lying, std::string("Stream read error")},
                                       std::pair{not_a_number, std::string("'12a' is not a valid integer value")}}) {
    const Reply reply = Post(request);
    EXPECT_EQ(reply.status, "500 Internal Server Error");
    EXPECT_EQ(reply.content_type, "text/xml");
    EXPECT_EQ(reply.body, test_support::fixed_text_fault(fault));
  }
}

TEST_F(SoapEndpoint, MaximumRequestSize) {
  const std::string envelope = test_support::double_request("1.5");
  // The limit is inclusive: a body of exactly this size is accepted, and one byte less in the
  // limit below refuses the same body.
  dispatcher.SetMaxRequestSize(static_cast<std::int64_t>(envelope.size()));
  EXPECT_EQ(Post("/soap/IwsTarvel", envelope).body, test_support::double_response("1.5"));

  dispatcher.SetMaxRequestSize(static_cast<std::int64_t>(envelope.size()) - 1);
  FakeRequest r{.method = "POST", .path_info = "/soap/IwsTarvel"};
  r.body = envelope;
  // Nothing is delivered up front, so a read count of zero proves that the announced length alone
  // caused the refusal.
  r.delivered = 0;
  const std::string fault = test_support::fixed_text_fault("The request exceeds the maximum request size of " +
                                            std::to_string(envelope.size() - 1) + " bytes");
  Reply reply = Post(r);
  EXPECT_EQ(reply.status, "500 Internal Server Error");
  EXPECT_EQ(reply.body, fault);
  EXPECT_EQ(reply.read_calls, 0u);  // refused before reading

  // Without Content-Length the body is read to its end, within the maximum.
  r.variables["CONTENT_LENGTH"] = std::nullopt;
  reply = Post(r);
  // The same text as before, though the excess can now be noticed only while reading.
  EXPECT_EQ(reply.body, fault);
  dispatcher.SetMaxRequestSize(THTTPSoapDispatcher::kDefaultMaxRequestSize);
  r.read_piece = 100;
  EXPECT_EQ(Post(r).body, test_support::double_response("1.5"));
}

// The multipart check is case-sensitive and needs the full type name, so "Multipart/Related" and
// the shortened "multipart/relate" are both read as plain envelopes. The bodies contain no
// delimiter line, so treating one as multipart would end in a fault.
TEST_F(SoapEndpoint, AnyContentTypeButMultipartRelatedIsAPlainEnvelope) {
  for (const char* type : {"text/xml", "text/xml; charset=utf-8", "application/octet-stream", "",
                           "Multipart/Related; boundary=x", "multipart/relate"}) {
    FakeRequest r{.method = "POST", .path_info = "/soap/IwsTarvel"};
    r.body = test_support::double_request("7");
    r.variables["CONTENT_TYPE"] = type;
    EXPECT_EQ(Post(r).body, test_support::double_response("7")) << type;
  }
}

TEST_F(SoapEndpoint, MultipartRelatedRequests) {
  const std::string envelope = test_support::double_request("8.5");
  // The envelope is the first part; the binary part after it must not disturb the call.
  const std::string message = "--part-boundary\r\nContent-Type: text/xml\r\nContent-ID: <root>\r\n\r\n" + envelope +
                              "\r\n--part-boundary\r\nContent-Type: application/octet-stream\r\n\r\nBINARY\r\n"
                              "--part-boundary--\r\n";
  FakeRequest r{.method = "POST", .path_info = "/soap/IwsTarvel"};
  r.variables["CONTENT_TYPE"] = "multipart/related; type=\"text/xml\"; boundary=part-boundary";
  r.body = message;
  Reply reply = Post(r);
  EXPECT_EQ(reply.status, "200 OK");
  // A successful answer is plain text/xml even though the request was multipart.
  EXPECT_EQ(reply.content_type, "text/xml");
  EXPECT_EQ(reply.body, test_support::double_response("8.5"));

  // An envelope that cannot be taken from the message: the fault goes out
  // as a multipart reply.
  r.body = "--part-boundary\r\nContent-Type: text/xml\r\n\r\n" + envelope;  // never closed
  reply = Post(r);
  EXPECT_EQ(reply.status, "500 Internal Server Error");
  EXPECT_EQ(reply.content_type, service::http::MimeReplyContentType());
  // Compared with the literal as well, so a change inside MimeReplyContentType cannot pass
  // unnoticed. The boundary and the start id given here must match the delimiter and Content-ID in
  // the body below.
  EXPECT_EQ(reply.content_type,
            "multipart/related; type=\"text/xml\"; boundary=\"MIME_boundary_of_the_SOAP_reply\"; "
            "start=\"<soap-envelope>\"");
  EXPECT_EQ(reply.body,
            "--MIME_boundary_of_the_SOAP_reply\r\nContent-Type: text/xml; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\nContent-ID: <soap-envelope>\r\n\r\n" +
                test_support::fixed_text_fault("Invalid multipart/related message") +
                "\r\n--MIME_boundary_of_the_SOAP_reply--\r\n");
}

// The function gets only the message, so it must find the boundary in the first delimiter line and
// not in the Content-Type header.
TEST(MimeRootPart, TakesTheFirstPartOfTheMessage) {
  struct Case {
    std::string message;
    std::optional<std::string> root;  // nullopt: invalid
  };
  // Text before the first delimiter and blanks after it are skipped. The line break before the
  // closing delimiter belongs to the delimiter, so "line1\r\nline2" keeps only its inner break,
  // and the fourth row yields an empty part. Invalid are a missing or empty boundary, headers
  // without a blank line after them, and a part that is never closed.
  const Case cases[] = {
      {"--b\r\nContent-Type: text/xml\r\n\r\n<e/>\r\n--b--\r\n", "<e/>"},
      {"preamble\r\n--b\r\n\r\n<e/>\r\n--b\r\n\r\nmore\r\n--b--", "<e/>"},
      {"--b  \r\nX: 1\r\n\r\nline1\r\nline2\r\n--b--", "line1\r\nline2"},
      {"--b\r\n\r\n\r\n--b--", ""},
      {"no delimiter at all", std::nullopt},
      {"--\r\n\r\nx\r\n----", std::nullopt},
      {"--b\r\nX: 1", std::nullopt},
      {"--b\r\n\r\n<e/>", std::nullopt},
  };
  for (const Case& c : cases) {
    // Tests whether a value is present, not whether it is empty: an empty root part is a valid
    // result.
    if (c.root) {
      EXPECT_EQ(service::http::MimeRootPart(c.message), *c.root) << c.message;
    } else {
      EXPECT_THROW(service::http::MimeRootPart(c.message), platform::rtl::Exception) << c.message;
    }
  }
}

TEST(DispatcherFaultText, EscapesAndStaysWellFormedUtf8) {
  struct Case {
    std::string message;
    std::string escaped;
  };
  // Valid sequences of two, three and four bytes pass unchanged. Each bad byte becomes its own
  // replacement character (EF BF BD), so the overlong pair C0 AF and the cut-off E2 82 both give
  // two. The bell is replaced because XML 1.0 does not allow it, while a tab is allowed. Quotes
  // need no escaping in element text.
  const Case cases[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d\"e'f"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"latin1 \xE9!", "latin1 \xEF\xBF\xBD!"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"bell\x07 tab\t", "bell\xEF\xBF\xBD tab\t"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(service::http::DispatcherFault(c.message), test_support::fixed_text_fault(c.escaped));
}

// An invoker that throws something that is not an exception object.
struct ThrowsNonException final : service::http::IHTTPSoapDispatch {
  void DispatchSOAP(std::string_view, std::string_view, std::string_view, std::string&,
                    service::http::TWebServiceBindingType&) override {
    // An int matches no handler for exception classes, so the dispatcher cannot turn it into a
    // fault with a message.
    throw 42;
  }
};

TEST_F(SoapEndpoint, ReportsNotHandledOnlyForNonExceptions) {
  ThrowsNonException odd;
  dispatcher.Dispatcher = &odd;
  const Reply r = Post("/soap/IwsTarvel", test_support::double_request("1"));
  EXPECT_FALSE(r.handled);
  // No fault is written in this case: the response goes out with status 200 and an empty body, and
  // only the return value tells the caller that something failed.
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.body, "");
}

}  // namespace
