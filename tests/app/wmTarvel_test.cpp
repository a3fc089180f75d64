// TWebModule1: where each request ends up.
#include "app/wmTarvel.h"

#include <gtest/gtest.h>

#include <string>

#include "app/startup.h"
#include "extension/isapi_application.h"
#include "tests/support/fake_server.h"
#include "tests/support/soap_envelopes.h"

namespace {

using app::TWebModule1;
using support::FakeRequest;
using support::FakeServer;

// Copies of all that one request produced, because the fake server they are read from is gone when
// Send returns.
struct Answer {
  std::uint32_t result;
  std::string status;
  std::string headers;
  std::string body;
};

class WebModule1Routes : public ::testing::Test {
 protected:
  // Runs once for the suite, before the first test, whereas the constructor below runs for each
  // test and gives it an application of its own.
  static void SetUpTestSuite() { app::register_invokables(); }
  WebModule1Routes() {
    app.RegisterWebModuleClass([] { return std::make_unique<TWebModule1>(); });
  }
  // Sends one request through the application's entry point. The port is a parameter because it
  // reaches the page as text, which lets a test supply one that is not a number.
  Answer Send(const char* method, const char* path, std::string body = {}, const char* port = "80") {
    FakeRequest r{.method = method, .path_info = path};
    r.variables = {{"HTTP_HOST", "example.org"}, {"SERVER_PORT", port}, {"SCRIPT_NAME", "/prjTarvel"}};
    r.body = std::move(body);
    FakeServer server(r);
    Answer a;
    a.result = app.HttpExtensionProc(&server.ecb());
    a.status = server.status_text();
    a.headers = server.header_block();
    a.body = server.body();
    return a;
  }
  extension::TISAPIApplication app;
};

TEST_F(WebModule1Routes, EachRequestReachesItsHandler) {
  const Answer info = Send("GET", "/");
  ASSERT_EQ(info.status, "200 OK");
  // rfind with position 0 matches only at the very start, so this is a prefix check.
  ASSERT_EQ(info.body.rfind("<html><head><META name=\"serviceInspection\" content=\"inspection.wsil\">", 0), 0u)
      << info.body.substr(0, 200);
  const Answer listing = Send("GET", "/wsdl");
  // The two pages must differ, or the table below could not tell which handler answered.
  ASSERT_NE(listing.body, info.body);
  ASSERT_NE(listing.body.find("IwsTarvel"), std::string::npos);
  const std::string soap_reply = test_support::double_response("1.5");

  struct Case {
    const char* method;
    const char* path;
    std::string body;  // expected
  };
  const std::string request = test_support::double_request("1.5");
  // Each case sends the same SOAP body, so method and path alone decide the answer. POST under
  // /soap reaches the SOAP handler in any letter case, and "/soapx/" matches as well, while GET or
  // PUT on the same path falls back to the overview page. "/wsdlx" is taken by the WSDL side but
  // yields an empty body, not the overview.
  const Case cases[] = {
      {"GET", "/", info.body},          {"POST", "/", info.body},
      {"HEAD", "/", info.body},         {"POST", "", info.body},
      {"GET", "/soap/IwsTarvel", info.body}, {"PUT", "/soap/IwsTarvel", info.body},
      {"GET", "/anything", info.body},  {"POST", "/soap/IwsTarvel", soap_reply},
      {"POST", "/SOAP/IwsTarvel", soap_reply}, {"post", "/soapx/IwsTarvel", soap_reply},
      {"POST", "/wsdl/", listing.body}, {"GET", "/wsdlx", ""},
  };
  for (const Case& c : cases) {
    const Answer a = Send(c.method, c.path, request);
    EXPECT_EQ(a.result, static_cast<std::uint32_t>(HSE_STATUS_SUCCESS)) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
  }
  // The publisher's mask ignores case too; what it answers for a path other
  // than its own spellings is its own business, but never the overview.
  const Answer upper = Send("GET", "/WSDL");
  EXPECT_EQ(upper.status, "200 OK");
  EXPECT_NE(upper.body, info.body);
  const Answer soap = Send("POST", "/soap/IwsTarvel", request);
  EXPECT_EQ(soap.headers, "Content-Type: text/xml\r\nContent-Length: " + std::to_string(soap_reply.size()) + "\r\n\r\n");
  const Answer wsil = Send("GET", "/inspection.wsil");
  EXPECT_EQ(wsil.headers.rfind("Content-Type: text/xml\r\n", 0), 0u);
  // The script name from the request variables must appear in the link, so the listing points back
  // at the address that was called.
  EXPECT_NE(wsil.body.find("/prjTarvel/wsdl/IwsTarvel"), std::string::npos);
}

TEST_F(WebModule1Routes, FailureInsideServiceInfoGivesTheFailurePage) {
  // The port "8<0" makes integer conversion fail while the overview page is being built. The "<"
  // comes back as &lt; in the page, and the path of the request closes it.
  const Answer a = Send("GET", "/", {}, "8<0");
  const std::string page =
      "<html><body><h1>Internal Application Error</h1>\r\n<p>'8&lt;0' is not a valid integer value\r\n"
      "<p><hr width=\"100%\"><i>/</i></body></html>";
  EXPECT_EQ(a.result, static_cast<std::uint32_t>(HSE_STATUS_ERROR));
  EXPECT_EQ(a.status, "500 Internal Server Error");
  EXPECT_EQ(a.headers, "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n");
  EXPECT_EQ(a.body, page);
  // The module stays usable.
  EXPECT_EQ(Send("GET", "/").status, "200 OK");
}

}  // namespace
