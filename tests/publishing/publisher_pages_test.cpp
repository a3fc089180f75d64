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

#include "publishing/WSDLHTMLPublish.h"
#include "publishing/startup.h"
#include "service/remotable_types.h"
#include "tests/publishing/publisher_client.h"

namespace publishing {
namespace {

// ---- the expected texts, written out from the page descriptions

constexpr std::string_view kStyleRules =
    "h1 {color: #333333; font-size: 18pt; font-style: normal; font-weight: bold;}\r\n"
    "h2 {color: #333333; font-size: 14pt; font-style: normal; font-weight: bold;}\r\n"
    "h3 {color: #333333; font-size: 12pt; font-style: normal; font-weight: bold;}\r\n"
    ".h1Style {color: #333333; font-size: 18pt; font-style: normal; font-weight: bold;}\r\n"
    ".TblRow {color: #333333; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 10pt; font-weight: normal;}\r\n"
    ".TblRow1 {color: #333333; background-color: #f5f5dc; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 9pt; font-weight: normal;}\r\n"
    ".TblRow0 {color: #333333; background-color: #d9d4aa; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 9pt; font-weight: normal;}\r\n"
    ".TblHdr {color: #CCCC99; background-color: #333333; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 10pt; font-weight: bold; text-align: center;}\r\n"
    ".IntfName {color: #660000; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 10pt; font-weight: bold;}\r\n"
    ".MethName {color: #333333; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 8pt; font-weight: bold; text-decoration: none;}\r\n"
    ".ParmName {color: #333333; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 8pt; text-decoration: none;}\r\n"
    ".Namespace {color: #333333; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 9pt; font-style: italic;}\r\n"
    ".WSDL {color: #990000; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 8pt; font-weight: bold;}\r\n"
    ".MainBkgnd {background-color : #d9d4aa;}\r\n"
    ".Info {font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 12pt; font-weight: bold;}\r\n"
    ".NavBar {color: #660000; background-color: #f5f5dc; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 8pt; font-weight: bold; text-decoration: none;}\r\n"
    ".Off {color: #A0A0A0;}\r\n"
    ".Tip {color: #666666; font-family : Verdana, Arial, Helvetica, sans-serif; font-weight : normal; font-size : 9pt;}\r\n"
    "--></style>\r\n";

std::string style_a() {
  return std::string("<style type=\"text/css\"><!--\r\n"
                     "body {font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 9pt; "
                     "margin-left: 0px; margin-top: 0px; margin-right: 0px;}\r\n") +
         std::string(kStyleRules);
}

std::string style_b() {
  return std::string("<style type=\"text/css\"><!--\r\n"
                     "body {font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 9pt;}\r\n") +
         std::string(kStyleRules);
}

constexpr std::string_view kBase = "http://example.org/prjTarvel";

// Joins lines, each followed by CR LF.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p).append("\r\n");
  return out;
}

std::string overview_page(std::string_view base) {
  const std::string b(base);
  return "<html><head><META name=\"serviceInspection\" content=\"inspection.wsil\"><title>prjTarvel</title></head>" +
         style_a() +
         "<body><table class=\"MainBkgnd\" border=0 cellpadding=0 cellspacing=0 width=\"100%\"><tr><td>&nbsp;</td></tr>"
         "<tr><td class=\"h1Style\" align=\"center\">prjTarvel - Service Info Page</td></tr></table>"
         "<br><table width=\"100%\" border=0 cellpadding=1 cellspacing=0>\r\n"
         "<tr><td width=\"1%\" class=\"Info\">&nbsp;</td><td width=\"99%\" class=\"Info\">\r\n"
         "prjTarvel - PortTypes:</td></tr>\r\n"
         "<tr><td>&nbsp;</td><td>&nbsp;</td></tr>\r\n"
         // IwsTarvel: no documentation, three operations
         "<tr><td width=\"1%\">&nbsp;</td><td width=\"99%\"><ul><li>\r\n"
         "<a class=\"IntfName\" href=\"" + b + "?intf=IwsTarvel\">IwsTarvel</a>\r\n"
         "<span class=\"WSDL\">[</span><a class=\"WSDL\" href=\"" + b + "/wsdl/IwsTarvel\">WSDL</a><span class=\"WSDL\">]</span>\r\n"
         "<ul><li><span class=\"MethName\">fncRetornaValor</span></li></ul>"
         "<ul><li><span class=\"MethName\">fncRetornaValor</span></li></ul>"
         "<ul><li><span class=\"MethName\">fncRetotnaValor</span></li></ul>"
         "</li></ul></td></tr>"
         // IWSDLPublish: documentation in the tip table, four operations
         "<tr><td width=\"1%\">&nbsp;</td><td width=\"99%\"><ul><li>\r\n"
         "<a class=\"IntfName\" href=\"" + b + "?intf=IWSDLPublish\">IWSDLPublish</a>\r\n"
         "<span class=\"WSDL\">[</span><a class=\"WSDL\" href=\"" + b + "/wsdl/IWSDLPublish\">WSDL</a><span class=\"WSDL\">]</span>\r\n"
         "<table><tr><td width=\"2%\">&nbsp;</td><td>\r\n"
         "<span class=\"Tip\">Lists all the PortTypes published by this Service</span></td></tr></table>\r\n"
         "<ul><li><span class=\"MethName\">GetPortTypeList</span></li></ul>"
         "<ul><li><span class=\"MethName\">GetWSDLForPortType</span></li></ul>"
         "<ul><li><span class=\"MethName\">GetTypeSystemsList</span></li></ul>"
         "<ul><li><span class=\"MethName\">GetXSDForTypeSystem</span></li></ul>"
         "</li></ul></td></tr>"
         "<tr><td width=\"1%\" class=\"Info\">&nbsp;</td><td width=\"99%\" class=\"Info\">\r\n"
         "WSIL:&nbsp;&nbsp;<span class=\"Tip\">Link to WS-Inspection document of Services <a href=\"" + b +
         "/inspection.wsil\">here</a></span></td></tr>\r\n"
         "<tr><td>&nbsp;</td><td>&nbsp;</td></tr>\r\n"
         "</table></body></html>";
}

std::string detail_page_iwstarvel(std::string_view base) {
  const std::string b(base);
  auto row = [](std::string_view r, std::string_view name, std::string_view type, std::string_view param) {
    return "<tr><td width=\"10%\" class=\"MethName\">&nbsp;</td><td class=\"ParmName\">" + std::string(r) +
           "</td><td><span class=\"MethName\">" + std::string(name) +
           "(</span><span class=\"MethName\"></span><span class=\"ParmName\">" + std::string(type) +
           "</span><span class=\"MethName\">&nbsp;" + std::string(param) +
           "</span><span class=\"MethName\">)</span></td></tr>\r\n";
  };
  return "<html><head><META name=\"serviceInspection\" content=\"inspection.wsil\"><title>prjTarvel</title></head>" +
         style_a() +
         "<body><table class=\"MainBkgnd\" border=0 cellpadding=0 cellspacing=0 width=\"100%\"><tr><td>&nbsp;</td></tr>"
         "<tr><td class=\"h1Style\" align=\"center\">prjTarvel - Service Info Page</td></tr></table>"
         "<br><table width=\"100%\" border=0 cellpadding=1 cellspacing=0>\r\n"
         "<tr><td width=\"1%\" class=\"Info\">&nbsp;</td><td width=\"99%\" class=\"Info\">\r\n"
         "<a href=\"" + b + "\">prjTarvel</a>&nbsp;&gt;&nbsp;<span class=\"Off\">IwsTarvel</span></td></tr>\r\n"
         "<tr><td>&nbsp;</td><td>&nbsp;</td></tr>\r\n"
         "<tr><td width=\"1%\">&nbsp;</td><td width=\"99%\"><ul><li>\r\n"
         "<span class=\"IntfName\">IwsTarvel</span>\r\n"
         "<span class=\"WSDL\">[</span><a class=\"WSDL\" href=\"" + b + "/wsdl/IwsTarvel\">WSDL</a><span class=\"WSDL\">]</span>\r\n"
         "&nbsp;<span class=\"Namespace\">(urn:wsTarvelIntf-IwsTarvel)</span>\r\n"
         "<table>\r\n" +
         row("int ", "fncRetornaValor", "int", "pIntegerValue") +
         row("string ", "fncRetornaValor", "string", "pStringValue") +
         row("double ", "fncRetotnaValor", "double", "pDoubleValue") +
         "</table>\r\n"
         "</li></ul></td></tr>"
         "</table></body></html>";
}

std::string listing_page(std::string_view listing_url) {
  const std::string l(listing_url);
  return "<html><head><title>prjTarvel</title></head>" + style_a() +
         "<body><table class=\"MainBkgnd\" border=0 cellpadding=0 cellspacing=0 width=\"100%\"><tr><td>&nbsp;</td></tr>"
         "<tr><td class=\"h1Style\" align=\"center\">prjTarvel - WebService Listing</td></tr></table>\r\n" +
         lines({"<center><br>", "<table border=1 cellspacing=1 cellpadding=2 >", "<tr>",
                "<td class=\"TblHdr\">Port Type</td>", "<td class=\"TblHdr\">Namespace URI</td>",
                "<td class=\"TblHdr\">Documentation</td>", "<td class=\"TblHdr\">WSDL</td>", "</tr>",
                "<tr>", "<td class=\"TblRow\">IwsTarvel</td>",
                "<td class=\"TblRow\">urn:wsTarvelIntf-IwsTarvel</td>", "<td class=\"TblRow\">&nbsp;</td>"}) +
         "<td class=\"TblRow\"><a href=\"" + l + "/IwsTarvel\">IwsTarvel</a></td>\r\n" +
         lines({"</tr>", "<tr>", "<td class=\"TblRow\">IWSDLPublish</td>",
                "<td class=\"TblRow\">urn:TarvelTypes</td>",
                "<td class=\"TblRow\">Lists all the PortTypes published by this Service</td>"}) +
         "<td class=\"TblRow\"><a href=\"" + l + "/IWSDLPublish\">IWSDLPublish</a></td>\r\n" +
         lines({"</tr>", "</table>", "</center>", "</body></html>"});
}

std::string inspection(std::string_view base) {
  const std::string b(base);
  return "<?xml version=\"1.0\"?>\r\n"
         "<inspection xmlns=\"http://schemas.xmlsoap.org/ws/2001/10/inspection/\">"
         "<service><abstract/><name>IwsTarvel</name>"
         "<description referencedNamespace=\"http://schemas.xmlsoap.org/wsdl/\" location=\"" + b +
         "/wsdl/IwsTarvel\"/></service>"
         "<service><abstract>Lists all the PortTypes published by this Service</abstract><name>IWSDLPublish</name>"
         "<description referencedNamespace=\"http://schemas.xmlsoap.org/wsdl/\" location=\"" + b +
         "/wsdl/IWSDLPublish\"/></service>"
         "</inspection>\r\n";
}

// An indented document: each entry is (nesting level, line).
std::string indented(std::initializer_list<std::pair<int, std::string_view>> rows) {
  std::string out;
  bool first = true;
  for (auto [level, text] : rows) {
    if (!first) out.append("\r\n");
    first = false;
    out.append(std::size_t(level) * 2, ' ').append(text);
  }
  return out;
}

constexpr std::string_view kSoapBody =
    "<soap:body use=\"encoded\" encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "namespace=\"urn:wsTarvelIntf-IwsTarvel\"/>";

std::string definitions_open(std::string_view name, std::string_view extra) {
  return "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
         "name=\"" + std::string(name) + "\" targetNamespace=\"http://tempuri.org/\" xmlns:tns=\"http://tempuri.org/\" "
         "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
         "xmlns:mime=\"http://schemas.xmlsoap.org/wsdl/mime/\"" + std::string(extra) + ">";
}

// The IwsTarvel document; `service_rows` are the lines inside <service>.
std::string iwstarvel_wsdl(std::vector<std::pair<int, std::string>> service_rows) {
  const std::string defs = definitions_open("IwsTarvelservice", "");
  std::string head = indented({
      {0, "<?xml version=\"1.0\" encoding=\"utf-8\"?>"},
      {0, defs},
      {1, "<message name=\"fncRetornaValor0Request\">"},
      {2, "<part name=\"pIntegerValue\" type=\"xs:int\"/>"},
      {1, "</message>"},
      {1, "<message name=\"fncRetornaValor0Response\">"},
      {2, "<part name=\"return\" type=\"xs:int\"/>"},
      {1, "</message>"},
      {1, "<message name=\"fncRetornaValor1Request\">"},
      {2, "<part name=\"pStringValue\" type=\"xs:string\"/>"},
      {1, "</message>"},
      {1, "<message name=\"fncRetornaValor1Response\">"},
      {2, "<part name=\"return\" type=\"xs:string\"/>"},
      {1, "</message>"},
      {1, "<message name=\"fncRetotnaValor2Request\">"},
      {2, "<part name=\"pDoubleValue\" type=\"xs:double\"/>"},
      {1, "</message>"},
      {1, "<message name=\"fncRetotnaValor2Response\">"},
      {2, "<part name=\"return\" type=\"xs:double\"/>"},
      {1, "</message>"},
      {1, "<portType name=\"IwsTarvel\">"},
      {2, "<operation name=\"fncRetornaValor\">"},
      {3, "<input message=\"tns:fncRetornaValor0Request\"/>"},
      {3, "<output message=\"tns:fncRetornaValor0Response\"/>"},
      {2, "</operation>"},
      {2, "<operation name=\"fncRetornaValor\">"},
      {3, "<input message=\"tns:fncRetornaValor1Request\"/>"},
      {3, "<output message=\"tns:fncRetornaValor1Response\"/>"},
      {2, "</operation>"},
      {2, "<operation name=\"fncRetotnaValor\">"},
      {3, "<input message=\"tns:fncRetotnaValor2Request\"/>"},
      {3, "<output message=\"tns:fncRetotnaValor2Response\"/>"},
      {2, "</operation>"},
      {1, "</portType>"},
      {1, "<binding name=\"IwsTarvelbinding\" type=\"tns:IwsTarvel\">"},
      {2, "<soap:binding style=\"rpc\" transport=\"http://schemas.xmlsoap.org/soap/http\"/>"},
  });
  for (auto [index, op] : {std::pair<char, std::string_view>{'0', "fncRetornaValor"},
                           {'1', "fncRetornaValor"}, {'2', "fncRetotnaValor"}}) {
    const std::string o(op);
    const std::string in = "<input message=\"tns:" + o + index + "Request\">";
    const std::string out = "<output message=\"tns:" + o + index + "Response\">";
    head += "\r\n" + indented({
        {2, "<operation name=\"" + o + "\">"},
        {3, "<soap:operation soapAction=\"urn:wsTarvelIntf-IwsTarvel#" + o + "\" style=\"rpc\"/>"},
        {3, in}, {4, kSoapBody}, {3, "</input>"},
        {3, out}, {4, kSoapBody}, {3, "</output>"},
        {2, "</operation>"},
    });
  }
  head += "\r\n" + indented({{1, "</binding>"}});
  if (service_rows.empty()) {
    head += "\r\n" + indented({{1, "<service name=\"IwsTarvelservice\"/>"}});
  } else {
    head += "\r\n" + indented({{1, "<service name=\"IwsTarvelservice\">"}});
    for (const auto& [level, text] : service_rows) head += "\r\n" + indented({{level, text}});
    head += "\r\n" + indented({{1, "</service>"}});
  }
  head += "\r\n" + indented({{0, "</definitions>"}});
  return head + "\r\n";
}

std::vector<std::pair<int, std::string>> one_port(std::string_view name, std::string_view address) {
  return {{2, "<port name=\"" + std::string(name) + "\" binding=\"tns:IwsTarvelbinding\">"},
          {3, "<soap:address location=\"" + std::string(address) + "\"/>"},
          {2, "</port>"}};
}

std::string iwsdlpublish_wsdl(std::string_view address) {
  const std::string defs = definitions_open("IWSDLPublishservice", " xmlns:ns1=\"urn:TarvelTypes\"");
  std::string doc = indented({
      {0, "<?xml version=\"1.0\" encoding=\"utf-8\"?>"},
      {0, defs},
      {1, "<types>"},
      {2, "<xs:schema targetNamespace=\"urn:TarvelTypes\">"},
      {3, "<xs:complexType name=\"TWideStringDynArray\">"},
      {4, "<xs:complexContent>"},
      {5, "<xs:restriction base=\"soapenc:Array\">"},
      {6, "<xs:sequence/>"},
      {6, "<xs:attribute ref=\"soapenc:arrayType\" n1:arrayType=\"xs:string[]\" "
          "xmlns:n1=\"http://schemas.xmlsoap.org/wsdl/\"/>"},
      {5, "</xs:restriction>"},
      {4, "</xs:complexContent>"},
      {3, "</xs:complexType>"},
      {2, "</xs:schema>"},
      {1, "</types>"},
      {1, "<message name=\"GetPortTypeList0Request\"/>"},
      {1, "<message name=\"GetPortTypeList0Response\">"},
      {2, "<part name=\"return\" type=\"ns1:TWideStringDynArray\"/>"},
      {1, "</message>"},
      {1, "<message name=\"GetWSDLForPortType1Request\">"},
      {2, "<part name=\"PortType\" type=\"xs:string\"/>"},
      {1, "</message>"},
      {1, "<message name=\"GetWSDLForPortType1Response\">"},
      {2, "<part name=\"return\" type=\"xs:string\"/>"},
      {1, "</message>"},
      {1, "<message name=\"GetTypeSystemsList2Request\"/>"},
      {1, "<message name=\"GetTypeSystemsList2Response\">"},
      {2, "<part name=\"return\" type=\"ns1:TWideStringDynArray\"/>"},
      {1, "</message>"},
      {1, "<message name=\"GetXSDForTypeSystem3Request\">"},
      {2, "<part name=\"TypeSystem\" type=\"xs:string\"/>"},
      {1, "</message>"},
      {1, "<message name=\"GetXSDForTypeSystem3Response\">"},
      {2, "<part name=\"return\" type=\"xs:string\"/>"},
      {1, "</message>"},
      {1, "<portType name=\"IWSDLPublish\">"},
  });
  constexpr std::pair<char, std::string_view> kOps[] = {
      {'0', "GetPortTypeList"}, {'1', "GetWSDLForPortType"}, {'2', "GetTypeSystemsList"},
      {'3', "GetXSDForTypeSystem"}};
  for (auto [index, op] : kOps) {
    const std::string o(op);
    doc += "\r\n" + indented({{2, "<operation name=\"" + o + "\">"},
                              {3, "<input message=\"tns:" + o + index + "Request\"/>"},
                              {3, "<output message=\"tns:" + o + index + "Response\"/>"},
                              {2, "</operation>"}});
  }
  doc += "\r\n" + indented({{1, "</portType>"},
                            {1, "<binding name=\"IWSDLPublishbinding\" type=\"tns:IWSDLPublish\">"},
                            {2, "<soap:binding style=\"rpc\" transport=\"http://schemas.xmlsoap.org/soap/http\"/>"}});
  constexpr std::string_view body =
      "<soap:body use=\"encoded\" encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
      "namespace=\"urn:TarvelTypes\"/>";
  for (auto [index, op] : kOps) {
    const std::string o(op);
    doc += "\r\n" + indented({{2, "<operation name=\"" + o + "\">"},
                              {3, "<soap:operation soapAction=\"urn:TarvelTypes-IWSDLPublish\" style=\"rpc\"/>"},
                              {3, "<input message=\"tns:" + o + index + "Request\">"}, {4, body}, {3, "</input>"},
                              {3, "<output message=\"tns:" + o + index + "Response\">"}, {4, body}, {3, "</output>"},
                              {2, "</operation>"}});
  }
  doc += "\r\n" + indented({{1, "</binding>"},
                            {1, "<service name=\"IWSDLPublishservice\">"},
                            {2, "<port name=\"IWSDLPublishPort\" binding=\"tns:IWSDLPublishbinding\">"},
                            {3, "<soap:address location=\"" + std::string(address) + "\"/>"},
                            {2, "</port>"},
                            {1, "</service>"},
                            {0, "</definitions>"}});
  return doc + "\r\n";
}

const std::string kNotFoundPrefix = "<html><head></head><body><h1>Error Encountered</h1><P>Interface ";
std::string not_found_page(std::string_view escaped_name) {
  return kNotFoundPrefix + std::string(escaped_name) + " not found</P></body></html>\r\n";
}
constexpr std::string_view kForbiddenPage =
    "<html><head></head><body><h1>Forbidden (403)</h1><P>Access Forbidden</P></body></html>\r\n";

const std::string kIwsTarvelDefault =
    iwstarvel_wsdl(one_port("IwsTarvelPort", "http://example.org/prjTarvel/soap/IwsTarvel"));

using testing::Call;
using testing::Reply;

class Publisher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterInvokables(); }

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("publisher_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    publisher_.SetModulePath((dir_ / "prjTarvel.so").string());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WritePortFile(std::string_view text) {
    std::ofstream(dir_ / "prjTarvel_WSDLADMIN.INI", std::ios::binary) << text;
  }
  Reply Get(std::string path, std::string query = {}) {
    Call call;
    call.path_info = std::move(path);
    call.query = std::move(query);
    return testing::Dispatch(publisher_, call);
  }
  Reply Info(std::string path, std::string query = {}, std::string method = "GET") {
    Call call;
    call.path_info = std::move(path);
    call.query = std::move(query);
    call.method = std::move(method);
    return testing::ServiceInfo(publisher_, call);
  }

  std::filesystem::path dir_;
  TWSDLHTMLPublish publisher_;
};

void ExpectReply(const Reply& reply, int status, std::optional<std::string> content_type,
                 const std::string& body, std::string_view what) {
  EXPECT_EQ(reply.status, status) << what;
  EXPECT_EQ(reply.content_type, content_type) << what;
  EXPECT_EQ(reply.body, body) << what;
}

TEST_F(Publisher, StoredSettingsAreTheDefaults) {
  const TWSDLHTMLPublish fresh;
  EXPECT_TRUE(fresh.Enabled());
  EXPECT_EQ(fresh.MethodType(), extension::TMethodType::mtAny);
  EXPECT_EQ(fresh.PathInfo(), "wsdl*");
  EXPECT_FALSE(fresh.AdminEnabled());
  EXPECT_EQ(fresh.TargetNamespace(), "http://tempuri.org/");
  EXPECT_TRUE(fresh.PublishOptions().Empty());
  EXPECT_EQ(publisher_.ModuleName(), "prjTarvel");
  EXPECT_EQ(publisher_.PortConfigPath(), (dir_ / "prjTarvel_WSDLADMIN.INI").string());
}

TEST_F(Publisher, StatusLinesAndHeaderBlocks) {
  struct Case { std::string_view path, status_text, header_block; };
  const std::string wsdl_length = std::to_string(kIwsTarvelDefault.size());
  const std::string forbidden_length = std::to_string(kForbiddenPage.size());
  const std::string wsdl_block = "Content-Type: text/xml\r\nContent-Length: " + wsdl_length + "\r\n\r\n";
  const std::string forbidden_block = "Content-Type: text/html\r\nContent-Length: " + forbidden_length + "\r\n\r\n";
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
  for (std::string_view query : {"intf=iwstarvel", "intf=InquireSoap", "intf=", "intf=IwsTarvel%20"})
    ExpectReply(Info("/", std::string(query)), 200, "text/html", overview, query);
}

TEST_F(Publisher, TypesTableOnlyForTypesEqualToOne) {
  const std::string overview = overview_page(kBase);
  for (std::string_view query : {"types=yes", "types=01", "types=", "types=1 "})
    ExpectReply(Info("/", std::string(query)), 200, "text/html", overview, query);

  const Reply with = Info("/", "types=1");
  const std::string head = overview.substr(0, overview.size() - std::string_view("</body></html>").size());
  ASSERT_EQ(with.body.substr(0, head.size()), head);
  // The Address column is a decimal identifier that stays the same between
  // requests and is not the process address of the type's description.
  std::string table = with.body.substr(head.size());
  EXPECT_EQ(Info("/", "types=1").body, with.body);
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
  for (const auto& e : real)
    EXPECT_EQ(table.find(">" + std::to_string(e.Address) + "<"), std::string::npos) << e.NativeName;
}

TEST_F(Publisher, InspectionDocumentInAnyCase) {
  for (std::string_view path : {"/inspection.wsil", "/INSPECTION.WSIL", "/Inspection.Wsil"})
    ExpectReply(Info(std::string(path)), 200, "text/xml", inspection(kBase), path);
  ExpectReply(Info("/inspection.wsilx"), 200, "text/html", overview_page(kBase), "other path");
}

TEST_F(Publisher, ListingLinksFollowThePathInfo) {
  struct Case { std::string_view path, listing_url; };
  for (auto [path, url] : {Case{"/wsdl", "http://example.org/prjTarvel/wsdl"},
                           Case{"/wsdl/", "http://example.org/prjTarvel/wsdl"},
                           Case{"/wsdl/wsdl", "http://example.org/prjTarvel/wsdl/wsdl"},
                           Case{"/wsdl/x/wsdl/", "http://example.org/prjTarvel/wsdl/x/wsdl"}})
    ExpectReply(Get(std::string(path)), 200, "text/html", listing_page(url), path);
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
  EXPECT_EQ(inquire.body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<definitions ", 0), 0u);
  EXPECT_NE(inquire.body.find("<service name=\"InquireSoapservice\">"), std::string::npos);
  EXPECT_NE(inquire.body.find("location=\"http://example.org/prjTarvel/soap/InquireSoap\""), std::string::npos);
}

TEST_F(Publisher, AddressesFollowServerPortAndHost) {
  struct Case { std::string_view host, port, address; };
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
  publisher_.SetPublishOptions({TPublishOption::poPublishLocationAsSecure});
  Call call;
  call.path_info = "/wsdl/IwsTarvel";
  call.server_port = "8080";
  ExpectReply(testing::Dispatch(publisher_, call), 200, "text/xml",
              iwstarvel_wsdl(one_port("IwsTarvelPort", "https://example.org/prjTarvel/soap/IwsTarvel")),
              "published as secure");
}

TEST_F(Publisher, PortConfigurationFileDeclaresThePorts) {
  WritePortFile(
      "[IWSDLPublish]\r\n"
      "Elsewhere=http://other.example/soap/IWSDLPublish\r\n"
      "[IwsTarvel]\r\n"
      "Primary=http://a.example/prjTarvel/soap/IwsTarvel\r\n"
      "Backup=https://b.example/prjTarvel/soap/IwsTarvel?x=1&y=2\r\n"
      "[Empty]\r\n");
  std::vector<std::pair<int, std::string>> two = one_port("Primary", "http://a.example/prjTarvel/soap/IwsTarvel");
  for (auto& row : one_port("Backup", "https://b.example/prjTarvel/soap/IwsTarvel?x=1&amp;y=2")) two.push_back(row);
  ExpectReply(Get("/wsdl/IwsTarvel"), 200, "text/xml", iwstarvel_wsdl(two), "two ports");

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
  for (auto [path, escaped] : {Case{"/wsdl/NoSuchPort", "NoSuchPort"},
                               Case{"/wsdl/inspection.wsil", "inspection.wsil"},
                               Case{"/wsdl/ADMIN", "ADMIN"},
                               Case{"/wsdl/<b>&\"x\"", "&lt;b&gt;&amp;&quot;x&quot;"},
                               Case{"/wsdl//", ""}})
    ExpectReply(Get(std::string(path)), 200, "text/html", not_found_page(escaped), path);
}

TEST_F(Publisher, AdministrationPathsAreForbidden) {
  for (std::string_view path : {"/wsdl/admin", "/wsdl/admin/", "/wsdl/admin/IwsTarvel", "/wsdlx/admin",
                                "/wsdl/x/admin/y"})
    ExpectReply(Get(std::string(path)), 403, "text/html", std::string(kForbiddenPage), path);
  publisher_.SetAdminEnabled(true);  // no administration pages are offered either way
  ExpectReply(Get("/wsdl/admin"), 403, "text/html", std::string(kForbiddenPage), "admin enabled");
}

TEST_F(Publisher, OtherWsdlPathsGetAnEmptyAnswerWithoutContentType) {
  for (std::string_view path : {"/wsdlx", "/WSDL", "/WSDL/IwsTarvel", "/wsdl/a/IwsTarvel", "/Wsdl/"})
    ExpectReply(Get(std::string(path)), 200, std::nullopt, "", path);
}

TEST_F(Publisher, FailureWhileAnsweringBecomesTheErrorPage) {
  const std::string error_page = "<html><head></head>" + style_b() +
                                 "<body><h1>Error: '8&lt;0' is not a valid integer value/EConvertError</h1>"
                                 "</body></html>";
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
  try {
    testing::ServiceInfo(publisher_, call);
    ADD_FAILURE() << "ServiceInfo did not fail";
  } catch (const platform::rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "'8<0' is not a valid integer value");
    EXPECT_EQ(e.ClassName(), "EConvertError");
  }
}

}  // namespace
}  // namespace publishing
