// The application object: entry points, the module-set pool and the
// last-resort reply, with web modules of the tests' own.
#include "extension/isapi_application.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_server.h"

namespace {

using extension::TISAPIApplication;
using web::TMethodType;
using extension::TWebActionItem;
using extension::TWebModule;
using web::TWebRequest;
using web::TWebResponse;
using support::FakeRequest;
using support::FakeServer;

// The expected page, line breaks included. `message` goes in as given, so callers pass it already
// escaped for HTML.
std::string LastResortPage(const std::string& kind, const std::string& message) {
  return "<html><title>Internal Server Error 500</title>\r\n<h1>Internal Server Error 500</h1><hr>\r\nException: " +
         kind + "<br>\r\nMessage: " + message + "<br></html>\r\n";
}

// Content-Length counts the bytes of the whole page, and the empty line ends the header block.
std::string LastResortHeaders(const std::string& page) {
  return "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n";
}

// A module whose default action reads one body byte (so a gate can hold it),
// then answers with the number of the module instance.
class NumberedModule final : public TWebModule {
 public:
  // The number is captured by value, so each answer tells which instance served the request.
  explicit NumberedModule(int number) {
    AddAction(TWebActionItem("Answer", true, true, TMethodType::mtAny, "/",
                             [number](TWebActionItem&, TWebRequest& request, TWebResponse& response, bool&) {
                               char byte;
                               request.ReadClient(&byte, 1);
                               // Thrown after the read and left to the module's own failure
                               // handling, which this class does not override.
                               if (request.PathInfo() == "/fail") throw platform::rtl::EConvertError("bad <value>");
                               response.SetContent("module " + std::to_string(number));
                             }));
  }
};

// A module that does not take the failures of its handlers.
class UnhandledModule final : public TWebModule {
 public:
  UnhandledModule() {
    AddAction(TWebActionItem("Fails", true, true, TMethodType::mtAny, "/",
                             [](TWebActionItem&, TWebRequest&, TWebResponse&, bool&) {
                               throw platform::rtl::EConvertError("'x' is not a valid integer value");
                             }));
  }
  // Leaving `handled` false passes the failure on to the application, which then sends its
  // last-resort page.
  void HandleException(std::exception_ptr, bool& handled) override { handled = false; }
};

// Each test gets a fresh application whose factory numbers the modules from 1 in order of
// creation, so "module 2" in a body means the second one made.
struct Application : ::testing::Test {
  Application() {
    app.RegisterWebModuleClass([this] {
      ++creations;
      return std::make_unique<NumberedModule>(creations);
    });
  }
  std::uint32_t Serve(FakeServer& server) { return app.HttpExtensionProc(&server.ecb()); }
  // Serves one complete request on the calling thread and returns the body; the request must
  // succeed.
  std::string Get(const char* path = "/") {
    FakeRequest r{.path_info = path};
    r.body = "x";
    r.delivered = 0;
    FakeServer server(r);
    EXPECT_EQ(Serve(server), static_cast<std::uint32_t>(HSE_STATUS_SUCCESS));
    return server.body();
  }
  TISAPIApplication app;
  int creations = 0;
};

TEST_F(Application, VersionAndTerminate) {
  HSE_VERSION_INFO info;
  // Filled with 'x' first, so the checks below pass only if the call itself writes the version and
  // the empty description.
  std::memset(&info, 'x', sizeof info);
  EXPECT_EQ(app.GetExtensionVersion(&info), 1);
  EXPECT_EQ(info.dwExtensionVersion, 0x00020000u);
  // The high word holds the major version and the low word the minor one: 0x00020000 is 2.0.
  EXPECT_EQ(info.dwExtensionVersion >> 16, 2u);
  EXPECT_EQ(info.dwExtensionVersion & 0xFFFF, 0u);
  EXPECT_EQ(info.lpszExtensionDesc[0], '\0');
  EXPECT_EQ(app.GetExtensionVersion(nullptr), 0);

  for (std::uint32_t flags : {0u, 1u, 2u, 0xFFFFFFFFu}) EXPECT_EQ(app.TerminateExtension(flags), 1);
  EXPECT_EQ(Get(), "module 1");  // still served after terminate
}

TEST_F(Application, ModuleIsCreatedOnceAndReused) {
  EXPECT_EQ(creations, 0);  // nothing at registration
  EXPECT_EQ(Get(), "module 1");
  EXPECT_EQ(Get(), "module 1");
  EXPECT_EQ(creations, 1);
  // Between requests the set is idle, not active: it went back to the pool when the request ended.
  EXPECT_EQ(app.ActiveCount(), 0u);
  EXPECT_EQ(app.InactiveCount(), 1u);
}

// Tells apart the two orders a pool could use: one that took the newest idle set first would
// answer "module 1" to all three requests at the end.
TEST_F(Application, IdleSetsAreReusedOldestFirst) {
  // Two requests at once, the second finishing first.
  auto gate1 = std::make_shared<support::ReadGate>();
  auto gate2 = std::make_shared<support::ReadGate>();
  auto held = [&](std::shared_ptr<support::ReadGate> gate) {
    FakeRequest r{.path_info = "/"};
    r.body = "x";
    r.delivered = 0;
    r.gate = std::move(gate);
    return r;
  };
  FakeServer first(held(gate1)), second(held(gate2));
  std::thread t1([&] { Serve(first); });
  // Once the first request waits at its gate, module 1 exists and is busy. Starting the second
  // only now fixes the numbering and keeps the two factory calls, which share `creations`, from
  // overlapping.
  ASSERT_TRUE(gate1->WaitForWaiting(1));
  std::thread t2([&] { Serve(second); });
  ASSERT_TRUE(gate2->WaitForWaiting(1));
  EXPECT_EQ(app.ActiveCount(), 2u);
  // Joining t2 before gate1 opens makes sure that module 2's set is back in the pool first.
  gate2->Open();
  t2.join();
  gate1->Open();
  t1.join();
  EXPECT_EQ(first.body(), "module 1");
  EXPECT_EQ(second.body(), "module 2");
  // Idle: module 2's set, then module 1's; each one served goes to the end.
  EXPECT_EQ(Get(), "module 2");
  EXPECT_EQ(Get(), "module 1");
  EXPECT_EQ(Get(), "module 2");
  // The later requests found an idle set each time, so no third module was made.
  EXPECT_EQ(creations, 2);
}

TEST_F(Application, FailurePageReturnsErrorAndKeepsTheSet) {
  FakeRequest r{.path_info = "/fail"};
  r.body = "x";
  FakeServer server(r);
  // "/fail" is not "/": the default action answers it in pass 3.
  EXPECT_EQ(Serve(server), static_cast<std::uint32_t>(HSE_STATUS_ERROR));
  EXPECT_EQ(server.status_text(), "500 Internal Server Error");
  // The message is escaped for HTML, so "<value>" shows up as "&lt;value&gt;".
  EXPECT_EQ(server.body(),
            "<html><body><h1>Internal Application Error</h1>\r\n<p>bad &lt;value&gt;\r\n"
            "<p><hr width=\"100%\"><i>/fail</i></body></html>");
  EXPECT_EQ(app.InactiveCount(), 1u);
  // Still module 1: a failed handler does not cost the pool its module.
  EXPECT_EQ(Get(), "module 1");
}

// One way to fail and the reply expected for it. `status` holds the message unescaped, while
// `message` holds it escaped for the page.
struct LastResortCase {
  const char* what;
  extension::TWebModuleFactory factory;  // empty: none registered
  std::string status;
  std::string kind;
  std::string message;  // as it stands in the page
};

TEST(LastResort, FailuresOutsideDispatchGetTheFixedPage) {
  const LastResortCase cases[] = {
      {"no class registered", {}, "500 No data modules registered", "EWebBrokerException", "No data modules registered"},
      {"factory gives no module", [] { return std::unique_ptr<TWebModule>(); },
       "500 No automatically activated data modules", "EWebBrokerException", "No automatically activated data modules"},
      {"creation fails",
       []() -> std::unique_ptr<TWebModule> { throw platform::rtl::Exception("cannot read\r\n<form> & \"more\""); },
       "500 cannot read<form> & \"more\"", "Exception", "cannot read\r\n&lt;form&gt; &amp; &quot;more&quot;"},
      {"failure not taken by the module", [] { return std::make_unique<UnhandledModule>(); },
       "500 'x' is not a valid integer value", "EConvertError", "'x' is not a valid integer value"},
      {"not an exception object", []() -> std::unique_ptr<TWebModule> { throw 7; }, "500 ", "Exception", ""},
  };
  for (const LastResortCase& c : cases) {
    // A new application for each case, so the counts at the end of the loop concern this one
    // request.
    TISAPIApplication app;
    if (c.factory) app.RegisterWebModuleClass(c.factory);
    FakeServer server(FakeRequest{.path_info = "/"});
    EXPECT_EQ(app.HttpExtensionProc(&server.ecb()), static_cast<std::uint32_t>(HSE_STATUS_ERROR)) << c.what;
    const std::string page = LastResortPage(c.kind, c.message);
    EXPECT_EQ(server.status_code(), 500u) << c.what;
    // The status drops the line break of a message but keeps its markup characters: "cannot
    // read\r\n<form>" becomes "cannot read<form>". The page does the reverse, keeping the break
    // and escaping the characters. For the thrown int there is no message, and "500 " ends in a
    // space.
    EXPECT_EQ(server.status_text(), c.status) << c.what;
    EXPECT_EQ(server.header_block(), LastResortHeaders(page)) << c.what;
    EXPECT_EQ(server.body(), page) << c.what;
    // The whole page goes out in a single write.
    EXPECT_EQ(server.writes().size(), 1u) << c.what;
    // The set taken for the request is returned; one without a module is
    // released, not kept.
    EXPECT_EQ(app.ActiveCount(), 0u) << c.what;
    // Only that case got as far as having a module, so only its set stays in the pool, even though
    // the request failed.
    EXPECT_EQ(app.InactiveCount(), std::string(c.what) == "failure not taken by the module" ? 1u : 0u) << c.what;
  }
  TISAPIApplication app;
  // Without a control block there is nobody to send a page to, so the return value alone reports
  // the failure.
  EXPECT_EQ(app.HttpExtensionProc(nullptr), static_cast<std::uint32_t>(HSE_STATUS_ERROR));
}

}  // namespace
