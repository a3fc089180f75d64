// The publisher's answers as clients see them: every wsdl* path, the service
// information page, the WSDL listing and the WS-Inspection document, compared
// byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "app/startup.h"
#include "publishing/WSDLHTMLPublish.h"
#include "service/remotable_types.h"
#include "tests/publishing/publisher_client.h"
#include "tests/publishing/publisher_expected.h"

namespace publishing {
namespace {

using namespace expected;
using testing::Call;
using testing::Reply;

// Drives a publisher through the in-process fake server and compares status, content type and body
// with the expected pages. The fixture gives each test a new publisher whose module path lies in a
// directory of its own, so a port file written there is the one that publisher reads. Get takes
// the Dispatch route for wsdl paths, while Info takes the ServiceInfo route of the default action.
// Tests that need another host, port or server variable build a Call themselves and reuse it,
// changing one field between requests. Settings made on the publisher last until the end of the
// test, so steps that change them come after those that rely on the defaults.
class Publisher : public ::testing::Test {
 protected:
  // Runs once, before the first SetUp of the suite, so the tests share one set of registrations,
  // while the publisher and its directory are new each time.
  static void SetUpTestSuite() { app::register_invokables(); }

  void SetUp() override {
    // The process id keeps parallel runs of the program apart and the test name keeps the tests of
    // one run apart, so a port file left by one cannot change the addresses another expects.
    dir_ = std::filesystem::temp_directory_path() /
           ("publisher_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The library file itself is not created; the path alone decides the module name, prjTarvel,
    // and the port file, prjTarvel_WSDLADMIN.INI in the same directory.
    publisher_.SetModulePath((dir_ / "prjTarvel.so").string());
  }
  // GoogleTest calls this even when a fatal assertion ended the test body, so the directory and
  // its port file go in that case too.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The name must stay equal to the file name in PortConfigPath(), or the publisher would find no
  // ports. Each call replaces the earlier content, binary mode keeps the line ends as given, and
  // the temporary stream closes at the end of the statement, so the next request reads the whole
  // text.
  void WritePortFile(std::string_view text) {
    std::ofstream(dir_ / "prjTarvel_WSDLADMIN.INI", std::ios::binary) << text;
  }
  Reply Get(std::string path, std::string query = {}) {
    Call call;
    call.path_info = std::move(path);
    call.query = std::move(query);
    return testing::Dispatch(publisher_, call);
  }
  // Takes the method as well, because this route has to answer alike for GET, POST and HEAD. An
  // exception raised while answering passes through to the test.
  Reply Info(std::string path, std::string query = {}, std::string method = "GET") {
    Call call;
    call.path_info = std::move(path);
    call.query = std::move(query);
    call.method = std::move(method);
    return testing::ServiceInfo(publisher_, call);
  }

  std::filesystem::path dir_;
  // GoogleTest builds a new fixture object for each test, so options set here, such as
  // SetAdminEnabled, do not reach the next test.
  TWSDLHTMLPublish publisher_;
};

// Uses EXPECT rather than ASSERT, so one bad reply shows all its differences and a loop goes on to
// its next case; the last argument names the case in the output. A content type of nullopt demands
// that the header is absent, which is not the same as an empty value.
void ExpectReply(const Reply& reply, int status, std::optional<std::string> content_type,
                 const std::string& body, std::string_view what) {
  EXPECT_EQ(reply.status, status) << what;
  EXPECT_EQ(reply.content_type, content_type) << what;
  EXPECT_EQ(reply.body, body) << what;
}

TEST_F(Publisher, StoredSettingsAreTheDefaults) {
  // A second publisher without a module path shows the built-in settings. The module name and port
  // file are checked on the fixture's publisher, since they derive from the path given in SetUp.
  const TWSDLHTMLPublish fresh;
  EXPECT_TRUE(fresh.Enabled());
  EXPECT_EQ(fresh.MethodType(), web::TMethodType::mtAny);
  EXPECT_EQ(fresh.PathInfo(), "wsdl*");
  EXPECT_FALSE(fresh.AdminEnabled());
  EXPECT_EQ(fresh.TargetNamespace(), "http://tempuri.org/");
  EXPECT_TRUE(fresh.PublishOptions().Empty());
  EXPECT_EQ(publisher_.ModuleName(), "prjTarvel");
  EXPECT_EQ(publisher_.PortConfigPath(), (dir_ / "prjTarvel_WSDLADMIN.INI").string());
}

// Covers the exact status text, header order and closing empty line, which ExpectReply does not
// look at. The lengths come from the expected bodies, so a changed page needs no change here.
TEST_F(Publisher, StatusLinesAndHeaderBlocks) {
  struct Case { std::string_view path, status_text, header_block; };
  const std::string wsdl_length = std::to_string(kIwsTarvelDefault.size());
  const std::string forbidden_length = std::to_string(kForbiddenPage.size());
  const std::string wsdl_block = "Content-Type: text/xml\r\nContent-Length: " + wsdl_length + "\r\n\r\n";
  const std::string forbidden_block = "Content-Type: text/html\r\nContent-Length: " + forbidden_length + "\r\n\r\n";
  // Case holds only views, so the two header blocks are named strings that outlive the loop. The
  // empty answer for /wsdlx has neither type nor length, which leaves just the closing empty line.
  for (auto [path, status, block] : {Case{"/wsdl/IwsTarvel", "200 OK", wsdl_block},
                                     Case{"/wsdl/admin", "403 Forbidden", forbidden_block},
                                     Case{"/wsdlx", "200 OK", "\r\n"}}) {
    const Reply reply = Get(std::string(path));
    EXPECT_EQ(reply.status_text, status) << path;
    EXPECT_EQ(reply.header_block, block) << path;
  }
  const std::string page = overview_page(kBase);
  const Reply info = Info("/");
  EXPECT_EQ(info.status_text, "200 OK");
  EXPECT_EQ(info.header_block, "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n");
}

// Neither path nor method selects the page here: even a /soap path gets the overview, and HEAD
// gets the same body and status as GET.
TEST_F(Publisher, EveryPathThatReachesServiceInfoGetsTheOverview) {
  const std::string page = overview_page(kBase);
  struct Case { std::string_view path, method; };
  for (auto [path, method] : {Case{"/", "GET"}, Case{"", "GET"}, Case{"/anything", "GET"},
                              Case{"/soap/IwsTarvel", "GET"}, Case{"/", "POST"}, Case{"/", "HEAD"}})
    ExpectReply(Info(std::string(path), {}, std::string(method)), 200, "text/html", page,
                std::string(method) + " " + std::string(path));
}

TEST_F(Publisher, IntfSelectsOneListedPortTypeWithExactCase) {
  const std::string detail = detail_page_iwstarvel(kBase);
  ExpectReply(Info("/", "intf=IwsTarvel"), 200, "text/html", detail, "intf=IwsTarvel");
  ExpectReply(Info("/", "INTF=IwsTarvel"), 200, "text/html", detail, "field name ignores case");
  const std::string overview = overview_page(kBase);
  // A name that does not match falls back to the overview with status 200 instead of an error. The
  // four cases are wrong case, a port type that is registered but not listed, an empty value, and
  // a name followed by an encoded space.
  for (std::string_view query : {"intf=iwstarvel", "intf=InquireSoap", "intf=", "intf=IwsTarvel%20"})
    ExpectReply(Info("/", std::string(query)), 200, "text/html", overview, query);
}

TEST_F(Publisher, TypesTableOnlyForTypesEqualToOne) {
  const std::string overview = overview_page(kBase);
  // The value is compared as text, not as a number: 01 would equal 1 as a number, yet it leaves
  // the table out, and so does a trailing space.
  for (std::string_view query : {"types=yes", "types=01", "types=", "types=1 "})
    ExpectReply(Info("/", std::string(query)), 200, "text/html", overview, query);

  const Reply with = Info("/", "types=1");
  // The table goes in front of the closing tags, so the overview minus those 14 characters must
  // open the longer page unchanged.
  const std::string head = overview.substr(0, overview.size() - std::string_view("</body></html>").size());
  // Fatal, because the next step cuts the body at head.size(), which is only meaningful once the
  // body is known to start with head.
  ASSERT_EQ(with.body.substr(0, head.size()), head);
  // The Address column is a decimal identifier that stays the same between
  // requests and is not the process address of the type's description.
  std::string table = with.body.substr(head.size());
  EXPECT_EQ(Info("/", "types=1").body, with.body);
  // Replaces cells that hold nothing but digits, so a cell ending in ">17</td> becomes ">N</td>.
  // Only the Address column has such cells, and the rest of the table can then be compared
  // exactly.
  const std::string masked = std::regex_replace(table, std::regex(R"(">\d+</td>)"), "\">N</td>");
  EXPECT_EQ(masked,
            "<a name=\"types\"></a><center><h3>Registered Types</h3><table cellpadding=2 cellspacing=1 border=0>"
            "<tr><td class=\"TblHdr\">Type</td><td class=\"TblHdr\">XML Name</td><td class=\"TblHdr\">Namespace</td>"
            "<td class=\"TblHdr\">Class</td><td class=\"TblHdr\">Address</td><td class=\"TblHdr\">ExtName</td></tr>"
            "<tr><td class=\"TblRow1\">Integer</td><td class=\"TblRow1\">int</td>"
            "<td class=\"TblRow1\">http://www.w3.org/2001/XMLSchema</td><td class=\"TblRow1\"> (tkInteger)</td>"
            "<td class=\"TblRow1\">N</td><td class=\"TblRow1\"></td></tr>"
            "<tr><td class=\"TblRow0\">Double</td><td class=\"TblRow0\">double</td>"
            "<td class=\"TblRow0\">http://www.w3.org/2001/XMLSchema</td><td class=\"TblRow0\"> (tkFloat)</td>"
            "<td class=\"TblRow0\">N</td><td class=\"TblRow0\"></td></tr>"
            "<tr><td class=\"TblRow1\">String</td><td class=\"TblRow1\">string</td>"
            "<td class=\"TblRow1\">http://www.w3.org/2001/XMLSchema</td><td class=\"TblRow1\"> (tkLString)</td>"
            "<td class=\"TblRow1\">N</td><td class=\"TblRow1\"></td></tr>"
            "<tr><td class=\"TblRow0\">WideString</td><td class=\"TblRow0\">string</td>"
            "<td class=\"TblRow0\">http://www.w3.org/2001/XMLSchema</td><td class=\"TblRow0\"> (tkWString)</td>"
            "<td class=\"TblRow0\">N</td><td class=\"TblRow0\"></td></tr>"
            "<tr><td class=\"TblRow1\">TWideStringDynArray</td><td class=\"TblRow1\">TWideStringDynArray</td>"
            "<td class=\"TblRow1\">urn:TarvelTypes</td><td class=\"TblRow1\"> (tkDynArray)</td>"
            "<td class=\"TblRow1\">N</td><td class=\"TblRow1\"></td></tr>"
            "</table></center></body></html>");
  const auto real = service::RemTypeRegistry().GetEntries();
  // Looks for each real address in decimal as a complete cell, with its angle brackets, so that a
  // longer identifier which merely contains the same digits is no match.
  for (const auto& e : real)
    EXPECT_EQ(table.find(">" + std::to_string(e.Address) + "<"), std::string::npos) << e.NativeName;
}

TEST_F(Publisher, InspectionDocumentInAnyCase) {
  for (std::string_view path : {"/inspection.wsil", "/INSPECTION.WSIL", "/Inspection.Wsil"})
    ExpectReply(Info(std::string(path)), 200, "text/xml", inspection(kBase), path);
  // The whole path has to match, not just its beginning: one extra letter leads back to the
  // overview.
  ExpectReply(Info("/inspection.wsilx"), 200, "text/html", overview_page(kBase), "other path");
}

TEST_F(Publisher, ListingLinksFollowThePathInfo) {
  struct Case { std::string_view path, listing_url; };
  // The listing appears when the last segment is wsdl, so /wsdl/wsdl is a listing and not a search
  // for a port type of that name. Its links repeat the path info without the trailing slash:
  // /wsdl/x/wsdl/ gives .../wsdl/x/wsdl.
  for (auto [path, url] : {Case{"/wsdl", "http://example.org/prjTarvel/wsdl"},
                           Case{"/wsdl/", "http://example.org/prjTarvel/wsdl"},
                           Case{"/wsdl/wsdl", "http://example.org/prjTarvel/wsdl/wsdl"},
                           Case{"/wsdl/x/wsdl/", "http://example.org/prjTarvel/wsdl/x/wsdl"}})
    ExpectReply(Get(std::string(path)), 200, "text/html", listing_page(url), path);
}

TEST_F(Publisher, RequestTextIsEscapedWhereverItIsInserted) {
  // The Host header and the path info come from the client.
  Call call;
  call.host = "a&b\"<c>";
  // Each special character is escaped exactly once: a&b turns into a&amp;b, and a second pass
  // would give a&amp;amp;b. The same escaped base must show up in the HTML pages and in the XML
  // document.
  const std::string escaped_base = "http://a&amp;b&quot;&lt;c&gt;/prjTarvel";
  call.path_info = "/";
  ExpectReply(testing::ServiceInfo(publisher_, call), 200, "text/html", overview_page(escaped_base), "overview");
  call.query = "intf=IwsTarvel";
  ExpectReply(testing::ServiceInfo(publisher_, call), 200, "text/html", detail_page_iwstarvel(escaped_base), "detail");
  call.query.clear();
  call.path_info = "/inspection.wsil";
  ExpectReply(testing::ServiceInfo(publisher_, call), 200, "text/xml", inspection(escaped_base), "inspection");
  // Here the path info carries markup too. The last segment is still wsdl, so the answer is a
  // listing whose links contain the escaped <i>.
  call.path_info = "/wsdl/<i>/wsdl";
  ExpectReply(testing::Dispatch(publisher_, call), 200, "text/html",
              listing_page(escaped_base + "/wsdl/&lt;i&gt;/wsdl"), "listing");
}

TEST_F(Publisher, XmlDocumentsStayUtf8WhateverBytesTheHostHeaderCarries) {
  // A Host header is any byte string; the documents declare UTF-8, so bytes
  // that are not UTF-8 become U+FFFD and valid sequences pass unchanged.
  Call call;
  // The literal is split before b and c because both are hex digits: written together, \x82b would
  // be read as a single escape.
  call.host = "a\xFF\xC3\xA9\xE2\x82" "b\xED\xA0\x80" "c\xEF\xBF\xBE";
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // One U+FFFD stands for each rejected byte. FF gives one, C3 A9 passes as a valid pair, the
  // cut-off E2 82 gives two, and the surrogate ED A0 80 gives three. EF BF BE also gives three: it
  // encodes U+FFFE, which XML does not allow.
  const std::string base = "http://a" + r + "\xC3\xA9" + r + r + "b" + r + r + r + "c" + r + r + r + "/prjTarvel";
  call.path_info = "/wsdl/IwsTarvel";
  const Reply wsdl = testing::Dispatch(publisher_, call);
  EXPECT_NE(wsdl.body.find("<soap:address location=\"" + base + "/soap/IwsTarvel\"/>"), std::string::npos)
      << wsdl.body;
  call.path_info = "/inspection.wsil";
  ExpectReply(testing::ServiceInfo(publisher_, call), 200, "text/xml", inspection(base), "inspection");
}

TEST_F(Publisher, WsdlDocumentsOfRegisteredPortTypes) {
  ExpectReply(Get("/wsdl/IwsTarvel"), 200, "text/xml", kIwsTarvelDefault, "/wsdl/IwsTarvel");
  ExpectReply(Get("/wsdl/IwsTarvel/"), 200, "text/xml", kIwsTarvelDefault, "trailing slash");
  // The lookup ignores case; the default port keeps the name as requested.
  ExpectReply(Get("/wsdl/iwstarvel"), 200, "text/xml",
              iwstarvel_wsdl(one_port("iwstarvelPort", "http://example.org/prjTarvel/soap/iwstarvel")),
              "/wsdl/iwstarvel");
  ExpectReply(Get("/wsdl/IWSDLPublish"), 200, "text/xml",
              iwsdlpublish_wsdl("http://example.org/prjTarvel/soap/IWSDLPublish"), "/wsdl/IWSDLPublish");

  // Not listed, yet registered: it has a document too.
  const Reply inquire = Get("/wsdl/InquireSoap");
  EXPECT_EQ(inquire.status, 200);
  EXPECT_EQ(inquire.content_type, "text/xml");
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // document begins with the declaration followed by the definitions element.
  EXPECT_EQ(inquire.body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<definitions ", 0), 0u);
  EXPECT_NE(inquire.body.find("<service name=\"InquireSoapservice\">"), std::string::npos);
  EXPECT_NE(inquire.body.find("location=\"http://example.org/prjTarvel/soap/InquireSoap\""), std::string::npos);
}

TEST_F(Publisher, AddressesFollowServerPortAndHost) {
  struct Case { std::string_view host, port, address; };
  // Port 80 is left out, another port is appended unless the host already carries one, and 443
  // switches to https without a port. The second row would otherwise read example.org:8080:8080.
  for (auto [host, port, address] : {
           Case{"example.org", "8080", "http://example.org:8080/prjTarvel/soap/IwsTarvel"},
           Case{"example.org:8080", "8080", "http://example.org:8080/prjTarvel/soap/IwsTarvel"},
           Case{"example.org", "443", "https://example.org/prjTarvel/soap/IwsTarvel"},
           Case{"example.org", "80", "http://example.org/prjTarvel/soap/IwsTarvel"}}) {
    Call call;
    call.path_info = "/wsdl/IwsTarvel";
    call.host = host;
    call.server_port = port;
    ExpectReply(testing::Dispatch(publisher_, call), 200, "text/xml",
                iwstarvel_wsdl(one_port("IwsTarvelPort", address)), std::string(host) + " " + std::string(port));
  }
  // Comes after the loop because the option stays set on this publisher. It forces https and drops
  // the port, so 8080 does not appear in the address although the request came in on it.
  publisher_.SetPublishOptions({TPublishOption::poPublishLocationAsSecure});
  Call call;
  call.path_info = "/wsdl/IwsTarvel";
  call.server_port = "8080";
  ExpectReply(testing::Dispatch(publisher_, call), 200, "text/xml",
              iwstarvel_wsdl(one_port("IwsTarvelPort", "https://example.org/prjTarvel/soap/IwsTarvel")),
              "published as secure");
}

// A request that came over TLS (HTTPS "on") publishes https in every
// document and page, with the port unless it is 443; a client's header of
// that name is not the server's word.
TEST_F(Publisher, AddressesOverTlsAreHttps) {
  struct Case { std::string_view host, port, https_variable, https_header, base; };
  // HTTPS counts in either case, on or ON, and off means plain http. The last two rows send a
  // client header named HTTPS, which servers hand over as HTTP_HTTPS; it must not change the
  // scheme.
  for (auto [host, port, https, header, base] : {
           Case{"example.org", "8443", "on", "", "https://example.org:8443/prjTarvel"},
           Case{"example.org:8443", "8443", "ON", "", "https://example.org:8443/prjTarvel"},
           Case{"example.org", "443", "on", "", "https://example.org/prjTarvel"},
           Case{"example.org", "8443", "off", "", "http://example.org:8443/prjTarvel"},
           Case{"example.org", "80", "off", "on", "http://example.org/prjTarvel"},
           Case{"example.org", "8080", "", "on", "http://example.org:8080/prjTarvel"}}) {
    Call call;
    call.host = host;
    call.server_port = port;
    // An empty column leaves the variable out altogether instead of setting it to an empty value.
    if (!https.empty()) call.variables.emplace_back("HTTPS", https);
    if (!header.empty()) call.variables.emplace_back("HTTP_HTTPS", header);
    const std::string what = std::string(host) + " " + std::string(port) + " " + std::string(https);
    call.path_info = "/wsdl/IwsTarvel";
    ExpectReply(testing::Dispatch(publisher_, call), 200, "text/xml",
                iwstarvel_wsdl(one_port("IwsTarvelPort", std::string(base) + "/soap/IwsTarvel")), what);
    // The same Call now asks for the listing, the overview and the inspection document in turn, so
    // host, port and TLS state are identical and all four answers must agree on the base.
    call.path_info = "/wsdl";
    ExpectReply(testing::Dispatch(publisher_, call), 200, "text/html", listing_page(std::string(base) + "/wsdl"),
                what + " listing");
    call.path_info = "/";
    ExpectReply(testing::ServiceInfo(publisher_, call), 200, "text/html", overview_page(base), what + " overview");
    call.path_info = "/inspection.wsil";
    ExpectReply(testing::ServiceInfo(publisher_, call), 200, "text/xml", inspection(base), what + " inspection");
  }
}

TEST_F(Publisher, PortConfigurationFileDeclaresThePorts) {
  // The section of the other port type stands first, so its Elsewhere line would show up in the
  // result if sections were not kept apart. The key becomes the port name and the value its
  // address.
  WritePortFile(
      "[IWSDLPublish]\r\n"
      "Elsewhere=http://other.example/soap/IWSDLPublish\r\n"
      "[IwsTarvel]\r\n"
      "Primary=http://a.example/prjTarvel/soap/IwsTarvel\r\n"
      "Backup=https://b.example/prjTarvel/soap/IwsTarvel?x=1&y=2\r\n"
      "[Empty]\r\n");
  // The expected rows follow the file order, Primary before Backup. The & in the second address is
  // plain in the file and has to be escaped in the XML document.
  std::vector<std::pair<int, std::string>> two = one_port("Primary", "http://a.example/prjTarvel/soap/IwsTarvel");
  for (auto& row : one_port("Backup", "https://b.example/prjTarvel/soap/IwsTarvel?x=1&amp;y=2")) two.push_back(row);
  ExpectReply(Get("/wsdl/IwsTarvel"), 200, "text/xml", iwstarvel_wsdl(two), "two ports");
  // Over TLS too, the file's addresses stand as written.
  Call tls;
  tls.path_info = "/wsdl/IwsTarvel";
  tls.server_port = "8443";
  tls.variables.emplace_back("HTTPS", "on");
  ExpectReply(testing::Dispatch(publisher_, tls), 200, "text/xml", iwstarvel_wsdl(two), "two ports over TLS");

  // Read on every request: a changed file shows at once; a section without
  // lines gives a service without port.
  WritePortFile("[IwsTarvel]\r\n[IWSDLPublish]\r\nX=http://x/\r\n");
  ExpectReply(Get("/wsdl/IwsTarvel"), 200, "text/xml", iwstarvel_wsdl({}), "empty section");

  // Without a section for the port type the default port stands.
  WritePortFile("[IWSDLPublish]\r\nX=http://x/\r\n");
  ExpectReply(Get("/wsdl/IwsTarvel"), 200, "text/xml", kIwsTarvelDefault, "no section");
}

TEST_F(Publisher, UnknownNamesGetTheNotFoundPage) {
  struct Case { std::string_view path, escaped; };
  // The answer has status 200, not 404. Directly below /wsdl/ even inspection.wsil and the
  // upper-case ADMIN are plain names to look up, the name is escaped in the page, and a doubled
  // slash gives an empty name.
  for (auto [path, escaped] : {Case{"/wsdl/NoSuchPort", "NoSuchPort"},
                               Case{"/wsdl/inspection.wsil", "inspection.wsil"},
                               Case{"/wsdl/ADMIN", "ADMIN"},
                               Case{"/wsdl/<b>&\"x\"", "&lt;b&gt;&amp;&quot;x&quot;"},
                               Case{"/wsdl//", ""}})
    ExpectReply(Get(std::string(path)), 200, "text/html", not_found_page(escaped), path);
}

TEST_F(Publisher, AdministrationPathsAreForbidden) {
  // A lower-case admin segment is refused wherever it stands after the first one, even with a
  // registered name behind it or below /wsdlx, which on its own gets an empty answer.
  for (std::string_view path : {"/wsdl/admin", "/wsdl/admin/", "/wsdl/admin/IwsTarvel", "/wsdlx/admin",
                                "/wsdl/x/admin/y"})
    ExpectReply(Get(std::string(path)), 403, "text/html", std::string(kForbiddenPage), path);
  publisher_.SetAdminEnabled(true);  // no administration pages are offered either way
  ExpectReply(Get("/wsdl/admin"), 403, "text/html", std::string(kForbiddenPage), "admin enabled");
}

TEST_F(Publisher, OtherWsdlPathsGetAnEmptyAnswerWithoutContentType) {
  // The wsdl segment is matched with exact case, unlike the port type name, and the name must
  // follow it directly: /wsdl/a/IwsTarvel finds nothing although IwsTarvel is registered.
  for (std::string_view path : {"/wsdlx", "/WSDL", "/WSDL/IwsTarvel", "/wsdl/a/IwsTarvel", "/Wsdl/"})
    ExpectReply(Get(std::string(path)), 200, std::nullopt, "", path);
}

TEST_F(Publisher, FailureWhileAnsweringBecomesTheErrorPage) {
  // The port text 8<0 is part of the message and is therefore escaped in the page. The reply keeps
  // status 200, so only the body tells the client about the failure.
  const std::string error_page = "<html><head></head>" + style_b() +
                                 "<body><h1>Error: '8&lt;0' is not a valid integer value/EConvertError</h1>"
                                 "</body></html>";
  // These answers all contain addresses, so they need the server port as a number and fail on 8<0.
  // The not-found page below contains none and comes out normally.
  for (std::string_view path : {"/wsdl/IwsTarvel", "/wsdl", "/wsdl/wsdl"}) {
    Call call;
    call.path_info = path;
    call.server_port = "8<0";
    ExpectReply(testing::Dispatch(publisher_, call), 200, "text/html", error_page, path);
  }
  // Answers that need no address are not affected.
  Call call;
  call.path_info = "/wsdl/NoSuchPort";
  call.server_port = "8<0";
  ExpectReply(testing::Dispatch(publisher_, call), 200, "text/html", not_found_page("NoSuchPort"), "not found");

  // ServiceInfo does not catch it: the web module answers with its failure page.
  call.path_info = "/";
  // Written out instead of using EXPECT_THROW because message and class name are checked too. The
  // ADD_FAILURE is needed, since without an exception the block would otherwise pass silently.
  try {
    testing::ServiceInfo(publisher_, call);
    ADD_FAILURE() << "ServiceInfo did not fail";
  } catch (const platform::rtl::Exception& e) {
    // The message still has the raw < here; escaping happens only when the error page is built.
    EXPECT_EQ(e.Message(), "'8<0' is not a valid integer value");
    EXPECT_EQ(e.ClassName(), "EConvertError");
  }
}

}  // namespace
}  // namespace publishing
