// The publisher inside the real web module and application object: the
// routes that reach it and the failure that it leaves to the web module.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/startup.h"
#include "app/wmTarvel.h"
#include "extension/isapi_application.h"
#include "tests/publishing/publisher_expected.h"
#include "tests/support/fake_server.h"

namespace publishing {
namespace {

using namespace expected;

class PublisherInModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app::register_invokables(); }

  void SetUp() override {
    app_.RegisterWebModuleClass([] {
      auto module = std::make_unique<app::TWebModule1>();
      // The pages are titled after the library; here that is prjTarvel.so
      // in a directory without a port configuration file.
      module->WSDLHTMLPublish1->SetModulePath("/nonexistent/prjTarvel.so");
      return module;
    });
  }

  // The result code tells the server whether the extension succeeded; it is separate from the HTTP
  // status line.
  struct Served {
    std::uint32_t result;
    std::string status_text, header_block, body;
  };
  Served Serve(std::string method, std::string path, std::string port = "80") {
    support::FakeRequest request;
    request.method = std::move(method);
    request.path_info = std::move(path);
    request.variables["HTTP_HOST"] = "example.org";
    request.variables["SERVER_PORT"] = std::move(port);
    request.variables["SCRIPT_NAME"] = "/prjTarvel";
    support::FakeServer server(std::move(request));
    const std::uint32_t result = app_.HttpExtensionProc(&server.ecb());
    return {result, server.status_text(), server.header_block(), server.body()};
  }

  extension::TISAPIApplication app_;
};

// The length counts bytes, which is what size() of the expected page gives.
std::string html_block(std::size_t length, std::string_view type = "text/html") {
  return "Content-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST_F(PublisherInModule, EachRouteReachesItsAnswer) {
  struct Case {
    std::string_view method, path;
    std::string status, block, body;
  };
  const std::string overview = overview_page(kBase);
  const std::string listing = listing_page("http://example.org/prjTarvel/wsdl");
  const std::string wsil = inspection(kBase);
  // The methods vary on purpose: PUT and DELETE are answered just like GET, and HEAD gets the
  // length and body of the full document.
  const Case cases[] = {
      {"GET", "/", "200 OK", html_block(overview.size()), overview},
      {"POST", "", "200 OK", html_block(overview.size()), overview},      // the default action, pass 3
      {"GET", "/soap/IwsTarvel", "200 OK", html_block(overview.size()), overview},
      {"HEAD", "/inspection.wsil", "200 OK", html_block(wsil.size(), "text/xml"), wsil},
      {"GET", "/wsdl", "200 OK", html_block(listing.size()), listing},
      {"PUT", "/wsdl/IwsTarvel", "200 OK", html_block(kIwsTarvelDefault.size(), "text/xml"), kIwsTarvelDefault},
      {"GET", "/WSDL/IwsTarvel", "200 OK", "\r\n", ""},  // reaches the publisher, which answers nothing
      {"DELETE", "/wsdl/admin", "403 Forbidden", html_block(kForbiddenPage.size()), std::string(kForbiddenPage)},
  };
  for (const Case& c : cases) {
    const Served s = Serve(std::string(c.method), std::string(c.path));
    // Success is expected for the 403 case as well, because a refusal is a complete answer and not
    // a failure of the extension.
    EXPECT_EQ(s.result, std::uint32_t(HSE_STATUS_SUCCESS)) << c.method << " " << c.path;
    EXPECT_EQ(s.status_text, c.status) << c.method << " " << c.path;
    EXPECT_EQ(s.header_block, c.block) << c.method << " " << c.path;
    EXPECT_EQ(s.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(PublisherInModule, PortThatIsNoNumber) {
  // On a wsdl* path the publisher answers with its own error page.
  const std::string error_page = "<html><head></head>" + style_b() +
                                 "<body><h1>Error: '80a' is not a valid integer value/EConvertError</h1></body></html>";
  // The same bad port leads to two outcomes. Here the publisher catches the failure itself, so the
  // server sees success and status 200.
  const Served wsdl = Serve("GET", "/wsdl/IwsTarvel", "80a");
  EXPECT_EQ(wsdl.result, std::uint32_t(HSE_STATUS_SUCCESS));
  EXPECT_EQ(wsdl.status_text, "200 OK");
  EXPECT_EQ(wsdl.header_block, html_block(error_page.size()));
  EXPECT_EQ(wsdl.body, error_page);

  // ServiceInfo leaves it to the web module's failure page.
  const std::string failure_page =
      "<html><body><h1>Internal Application Error</h1>\r\n<p>'80a' is not a valid integer value\r\n"
      "<p><hr width=\"100%\"><i>/</i></body></html>";
  const Served info = Serve("GET", "/", "80a");
  // The extension reports an error, yet a complete page with status 500 and a matching length has
  // been sent.
  EXPECT_EQ(info.result, std::uint32_t(HSE_STATUS_ERROR));
  EXPECT_EQ(info.status_text, "500 Internal Server Error");
  EXPECT_EQ(info.header_block, html_block(failure_page.size()));
  EXPECT_EQ(info.body, failure_page);
}

}  // namespace
}  // namespace publishing
