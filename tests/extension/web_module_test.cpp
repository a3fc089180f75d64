// Routing of the web module: masks, method tests, the three passes and the
// failure page.
#include "extension/web_module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_server.h"

namespace {

using web::TMethodType;
using extension::TWebActionItem;
using extension::TWebModule;
using web::TWebRequest;
using web::TWebResponse;
using support::FakeRequest;
using support::FakeServer;

// Backslashes become slashes and a leading slash is added where none is present, so "a\\b" gives
// "/a/b". An empty path stays empty and does not turn into "/", which keeps the two
// distinguishable for the masks.
TEST(PathMask, NormalisationOfPathInfo) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto [in, out] : {Case{"/", "/"}, Case{"soap*", "/soap*"}, Case{"\\wsdl\\*", "/wsdl/*"},
                         Case{"", ""}, Case{"a\\b", "/a/b"}}) {
    EXPECT_EQ(extension::NormalizePathInfo(in), out) << in;
  }
}

// A star stands for any run of characters, including none, and the mask has to cover the text from
// first to last character. The last row needs backtracking: in "/abcbc" the first c after the star
// leaves "bc" over, so the match must go on to the final c.
TEST(PathMask, MatchesWholeTextIgnoringCase) {
  struct Case {
    const char* mask;
    const char* text;
    bool match;
  };
  for (auto [mask, text, match] : {
           Case{"/soap*", "/soap", true},          Case{"/soap*", "/SOAP/IwsTarvel", true},
           Case{"/soap*", "/soapx", true},         Case{"/soap*", "/soa", false},
           Case{"/soap*", "/x/soap", false},       Case{"/soap*", "", false},
           Case{"/", "/", true},                   Case{"/", "", false},
           Case{"/", "/x", false},                 Case{"/wsdl*", "/Wsdl/IwsTarvel", true},
           Case{"*", "", true},                    Case{"/a*b*c", "/aXbYc", true},
           Case{"/a*b*c", "/aXbY", false},         Case{"/a*c", "/abcbc", true},
       }) {
    EXPECT_EQ(extension::MatchesMask(mask, text), match) << mask << " " << text;
  }
}

// A dispatching component that records that it was reached.
class Component final : public web::IWebDispatch {
 public:
  // The log is kept by reference, so it must outlive the component; several components share one
  // log, which preserves the order in which they were reached.
  Component(std::string name, std::string path, TMethodType method, std::vector<std::string>& log)
      : name_(std::move(name)), path_(std::move(path)), method_(method), log_(log) {}
  bool Enabled() const override { return enabled; }
  TMethodType MethodType() const override { return method_; }
  std::string_view PathInfo() const override { return path_; }
  // The name is logged before the result is returned, so a component that declines a request still
  // leaves a trace.
  bool DispatchRequest(web::TWebSender&, TWebRequest&, TWebResponse&) override {
    log_.push_back(name_);
    return handles;
  }
  // Public and mutable so that a test can flip them after the component has been added to a
  // module.
  bool enabled = true;
  bool handles = true;

 private:
  std::string name_, path_;
  TMethodType method_;
  std::vector<std::string>& log_;
};

// A module laid out like the extension's: a default action on "/" and two
// components, "soap*" for POST and "wsdl*" for any method.
struct Routing : ::testing::Test {
  Routing() {
    // The two flags are "default" and "enabled". The handler leaves its last argument untouched,
    // and that counts as handled; a handler has to set it to false to decline.
    module.AddAction(TWebActionItem("DefaultHandler", true, true, TMethodType::mtAny, "/",
                                    [this](TWebActionItem& sender, TWebRequest&, TWebResponse&, bool&) {
                                      log.push_back("default:" + sender.Name());
                                    }));
    // The module works with the component itself and not a copy: changes made to soap later in the
    // tests affect the next dispatch.
    module.AddDispatcher(soap);
    module.AddDispatcher(wsdl);
  }
  // The handlers that were reached, and the result.
  std::pair<std::vector<std::string>, bool> Dispatch(const char* method, const char* path) {
    // Cleared first, so the returned log describes this one dispatch even when a test calls it
    // repeatedly.
    log.clear();
    FakeServer server(FakeRequest{.method = method, .path_info = path});
    TWebRequest request(server.ecb());
    TWebResponse response(request);
    const bool handled = module.DispatchRequest(request, response);
    // The log is copied into the pair, so the result stays valid after the next call clears the
    // member.
    return {log, handled};
  }
  // Declaration order matters. The log comes first because the components bind to it, and the
  // module comes last so that it is destroyed before the components it refers to.
  std::vector<std::string> log;
  Component soap{"soap", "soap*", TMethodType::mtPost, log};
  Component wsdl{"wsdl", "wsdl*", TMethodType::mtAny, log};
  TWebModule module;
};

// The rows vary method and path independently. "/soapx" reaches soap because its mask ends in a
// star, while GET on "/soap/IwsTarvel" matches the mask but not the method and ends at the default
// action. The default takes whatever is left, which is why each row expects the request to be
// handled.
TEST_F(Routing, EveryRouteOfTheModule) {
  using Log = std::vector<std::string>;
  const Log info{"default:DefaultHandler"};
  struct Case {
    const char* method;
    const char* path;
    Log reached;
  };
  const Case cases[] = {
      {"GET", "/", info},           {"POST", "/", info},           {"HEAD", "/", info},
      {"OPTIONS", "/", info},       {"POST", "/soap/IwsTarvel", {"soap"}},
      {"post", "/SOAP/IwsTarvel", {"soap"}}, {"POST", "/soapx", {"soap"}},
      {"POST", "/soap", {"soap"}},  {"GET", "/soap/IwsTarvel", info},
      {"PUT", "/soap", info},       {"OPTIONS", "/soap", info},    {"POST", "", info},
      {"GET", "/wsdl", {"wsdl"}},   {"POST", "/WSDL", {"wsdl"}},   {"HEAD", "/wsdlx", {"wsdl"}},
      {"DELETE", "/wsdl/IwsTarvel", {"wsdl"}}, {"GET", "/inspection.wsil", info},
      {"GET", "/anything", info},   {"POST", "/x/soap", info},     {"GET", "", info},
  };
  for (const Case& c : cases) {
    const auto [reached, handled] = Dispatch(c.method, c.path);
    EXPECT_EQ(reached, c.reached) << c.method << " " << c.path;
    EXPECT_TRUE(handled);
  }
}

TEST_F(Routing, ComponentsAndItemsThatDoNotHandleFallThrough) {
  // The component is still asked and appears in the log, but since it declines, the search goes on
  // to the default action. Once disabled, it is not asked at all.
  soap.handles = false;
  EXPECT_EQ(Dispatch("POST", "/soap").first, (std::vector<std::string>{"soap", "default:DefaultHandler"}));
  soap.enabled = false;
  EXPECT_EQ(Dispatch("POST", "/soap").first, (std::vector<std::string>{"default:DefaultHandler"}));

  // A disabled default item is still the default action of pass 3, but it
  // does not take "/" in pass 1, so the components are asked first.
  module.Actions().front().SetEnabled(false);
  // The item now has the same mask as the wsdl component and competes for "/wsdl". Being disabled
  // it does not win there, yet "/" still ends with it because nothing else takes that path.
  module.Actions().front().SetPathInfo("wsdl*");
  EXPECT_EQ(Dispatch("GET", "/wsdl").first, (std::vector<std::string>{"wsdl"}));
  EXPECT_EQ(Dispatch("GET", "/").first, (std::vector<std::string>{"default:DefaultHandler"}));

  // An item whose handler reports not handled ends nowhere without a default.
  TWebModule bare;
  // Both items match "/x", but the first declines and the second has no handler to run. Neither is
  // marked as default, so the dispatch reports false.
  bare.AddAction(TWebActionItem("Plain", false, true, TMethodType::mtGet, "/x",
                                [](TWebActionItem&, TWebRequest&, TWebResponse&, bool& handled) { handled = false; }));
  bare.AddAction(TWebActionItem("NoHandler", false, true, TMethodType::mtAny, "/x"));
  FakeServer server(FakeRequest{.path_info = "/x"});
  TWebRequest request(server.ecb());
  TWebResponse response(request);
  EXPECT_FALSE(bare.DispatchRequest(request, response));
}

TEST_F(Routing, ChangedPathInfoRebuildsTheMask) {
  EXPECT_EQ(Dispatch("GET", "/").first, (std::vector<std::string>{"default:DefaultHandler"}));
  module.Actions().front().SetPathInfo("other");
  EXPECT_EQ(Dispatch("GET", "/other").first, (std::vector<std::string>{"default:DefaultHandler"}));
  EXPECT_EQ(Dispatch("GET", "/").first, (std::vector<std::string>{"default:DefaultHandler"}));  // pass 3
  module.Actions().front().SetPathInfo("/");
  EXPECT_EQ(Dispatch("GET", "/").first, (std::vector<std::string>{"default:DefaultHandler"}));
}

// The test plays the part of the module's caller: it catches what DispatchRequest lets escape and
// passes it to HandleException. That call receives no request or response, so the module answers
// through the pair from the last dispatch, and both objects must still be alive.
TEST(WebModuleFailure, PageEscapesMessageAndPathInfoAndIsSentWith500) {
  FakeServer server(FakeRequest{.path_info = "/a<b>&\"c\""});
  TWebRequest request(server.ecb());
  TWebResponse response(request);
  TWebModule module;
  module.AddAction(TWebActionItem("Fails", true, true, TMethodType::mtAny, "/",
                                  [](TWebActionItem&, TWebRequest&, TWebResponse& r, bool&) {
                                    // Content is set before the throw so that the expected body
                                    // proves the page replaces it and is not appended to it.
                                    r.SetContentStream(std::make_unique<web::TStringStream>("partial"));
                                    throw platform::rtl::Exception("bad <tag> & \"quote\" 100%");
                                  }));
  bool handled = false;
  try {
    module.DispatchRequest(request, response);
  } catch (...) {
    module.HandleException(std::current_exception(), handled);
  }
  EXPECT_TRUE(handled);
  // The markup characters and quotes of both the message and the path come out as entities. The
  // percent sign passes through unchanged, so the message must not be interpreted as a format
  // string.
  const std::string page =
      "<html><body><h1>Internal Application Error</h1>\r\n<p>bad &lt;tag&gt; &amp; &quot;quote&quot; 100%\r\n"
      "<p><hr width=\"100%\"><i>/a&lt;b&gt;&amp;&quot;c&quot;</i></body></html>";
  EXPECT_EQ(server.status_text(), "500 Internal Server Error");
  EXPECT_EQ(server.header_block(),
            "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n");
  EXPECT_EQ(server.body(), page);

  // Already sent: the page replaces the content text but nothing more is
  // written.
  const std::string before = server.reply();
  // Reset to false so that the true expected below can only come from this second call.
  handled = false;
  module.HandleException(std::make_exception_ptr(std::runtime_error("again")), handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(server.reply(), before);
  // A module that has seen no request cannot show a page.
  TWebModule idle;
  // Starts as true, so the false expected below shows that the call itself cleared it.
  handled = true;
  idle.HandleException(std::make_exception_ptr(std::runtime_error("x")), handled);
  EXPECT_FALSE(handled);
}

}  // namespace
