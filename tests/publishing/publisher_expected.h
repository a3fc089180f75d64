/*
 * Builds complete expected answers as strings: HTML pages, an inspection document and WSDL
 * documents, with every line break spelled out so that a test can compare whole texts. Callers
 * pass in the parts that vary, such as a base URL or a port address, and these are inserted as
 * given, without escaping. The pages are single concatenations around a shared style block, while
 * the WSDL documents grow block by block from indented rows. One line helper ends each line with
 * CR LF and the other only separates lines, so whoever joins indented blocks must add the break
 * between them.
 */
#pragma once
// What clients must receive from the publisher, written out from the page
// and document descriptions (not from the code that builds them).
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace publishing::expected {

// The rules that follow the body rule, then the end of the HTML comment and of the style element.
// The text opens neither of them, so it only makes sense after the opening lines that style_a and
// style_b put in front. A change here alters every page that contains a style block.
inline constexpr std::string_view kStyleRules =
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

// The variant with zero margins on the left, top and right, used by the three page builders below.
// The body rule is written as two literals but is one line in the result, since only the second
// ends with CR LF.
inline std::string style_a() {
  return std::string("<style type=\"text/css\"><!--\r\n"
                     "body {font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 9pt; "
                     "margin-left: 0px; margin-top: 0px; margin-right: 0px;}\r\n") +
         std::string(kStyleRules);
}

// Differs from style_a only in the body rule, which sets no margins.
inline std::string style_b() {
  return std::string("<style type=\"text/css\"><!--\r\n"
                     "body {font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 9pt;}\r\n") +
         std::string(kStyleRules);
}

// Scheme, host and script path without a trailing slash, as the page builders expect. The port is
// left out, as is usual for port 80 with http.
inline constexpr std::string_view kBase = "http://example.org/prjTarvel";

// Joins lines, each followed by CR LF.
inline std::string lines(std::initializer_list<std::string_view> parts) {
  // Every part gets its break, including the last: {"a", "b"} gives "a\r\nb\r\n", and an empty
  // list gives an empty string.
  std::string out;
  for (std::string_view p : parts) out.append(p).append("\r\n");
  return out;
}

inline std::string overview_page(std::string_view base) {
  const std::string b(base);
  // Line breaks are part of the expected text and are not regular: the operation items and the row
  // ends after them have none, and the page stops right after </html>. Overloads are listed one by
  // one, so fncRetornaValor appears twice. An interface without documentation gets no tip table at
  // all, rather than an empty one.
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

// Takes the same kind of base as overview_page, but uses it bare for the link back to the service
// and with "/wsdl/IwsTarvel" for the document. The interface name itself is plain text here, not a
// link.
inline std::string detail_page_iwstarvel(std::string_view base) {
  const std::string b(base);
  // Makes the table row for one operation with a single parameter. The result type is passed with
  // its trailing blank ("int "), which ends up inside the cell, while the parameter type has none
  // because "&nbsp;" follows it. The empty MethName span before the parameter type is part of the
  // expected text and must stay.
  auto row = [](std::string_view r, std::string_view name, std::string_view type, std::string_view param) {
    return "<tr><td width=\"10%\" class=\"MethName\">&nbsp;</td><td class=\"ParmName\">" + std::string(r) +
           "</td><td><span class=\"MethName\">" + std::string(name) +
           "(</span><span class=\"MethName\"></span><span class=\"ParmName\">" + std::string(type) +
           "</span><span class=\"MethName\">&nbsp;" + std::string(param) +
           "</span><span class=\"MethName\">)</span></td></tr>\r\n";
  };
  // The rows follow the order of the operations in the WSDL document below. The third name is
  // spelled fncRetotnaValor in every text of this header, so changing it in one place would make
  // the expectations disagree.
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

// The argument is the URL of the listing itself, without a trailing slash, since "/IwsTarvel" is
// appended to it. That differs from the other page builders, which take the base and add "/wsdl"
// themselves.
inline std::string listing_page(std::string_view listing_url) {
  const std::string l(listing_url);
  // The two link cells carry their own CR LF because they are joined outside lines(). Missing
  // documentation shows as a cell with "&nbsp;", and unlike the other two pages this one has no
  // inspection META tag and ends with a line break.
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

// An interface without documentation gives the empty element <abstract/>, and one with
// documentation gives a filled element. Apart from the break after the XML declaration, the
// document is a single line ending in CR LF.
inline std::string inspection(std::string_view base) {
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
inline std::string indented(std::initializer_list<std::pair<int, std::string_view>> rows) {
  // Puts two blanks per level before each text and CR LF between rows, but none after the last:
  // {0, "a"}, {1, "b"} gives "a\r\n  b". Levels must not be negative, because the cast to
  // std::size_t would turn -1 into an enormous count.
  std::string out;
  bool first = true;
  for (auto [level, text] : rows) {
    // Writing the break before each row except the first is what leaves the last line open for the
    // caller to continue.
    if (!first) out.append("\r\n");
    first = false;
    out.append(std::size_t(level) * 2, ' ').append(text);
  }
  return out;
}

// The body of a WSDL answer: the document, each of its lines (the last,
// "</definitions>", too) ending with CR LF, followed by CR LF.
inline std::string wsdl_answer(const std::string& lines) { return lines + "\r\n" + "\r\n"; }

// Shared by the input and output of each IwsTarvel operation. It has no indentation or line break
// of its own, since indented() supplies both.
inline constexpr std::string_view kSoapBody =
    "<soap:body use=\"encoded\" encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "namespace=\"urn:wsTarvelIntf-IwsTarvel\"/>";

// The extra text goes directly before the closing ">", so it must be empty or begin with a blank,
// as in " xmlns:ns1=...". The name is that of the service, for example IwsTarvelservice, not the
// bare interface name.
inline std::string definitions_open(std::string_view name, std::string_view extra) {
  return "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
         "name=\"" + std::string(name) + "\" targetNamespace=\"http://tempuri.org/\" xmlns:tns=\"http://tempuri.org/\" "
         "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
         "xmlns:mime=\"http://schemas.xmlsoap.org/wsdl/mime/\"" + std::string(extra) + ">";
}

// The IwsTarvel document; `service_rows` are the lines inside <service>.
inline std::string iwstarvel_wsdl(std::vector<std::pair<int, std::string>> service_rows) {
  // IwsTarvel uses only simple xs types, so no further namespace is declared and there is no
  // <types> section.
  const std::string defs = definitions_open("IwsTarvelservice", "");
  // Message names carry the operation's position, which keeps the overloads apart: the two
  // fncRetornaValor operations use fncRetornaValor0Request and fncRetornaValor1Request. The
  // operation elements themselves repeat the plain name. This block stops inside the open
  // <binding> element, which the loop below fills.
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
  // The index is a char, so + appends the digit itself: '1' with fncRetornaValor gives
  // "tns:fncRetornaValor1Request". Order and digits must agree with the messages listed above.
  for (auto [index, op] : {std::pair<char, std::string_view>{'0', "fncRetornaValor"},
                           {'1', "fncRetornaValor"}, {'2', "fncRetotnaValor"}}) {
    const std::string o(op);
    const std::string in = "<input message=\"tns:" + o + index + "Request\">";
    const std::string out = "<output message=\"tns:" + o + index + "Response\">";
    // Starts with a break because the block before it ended without one. The rows hold views of
    // strings made in this expression; those live until the whole statement ends, after indented()
    // has copied them. The soapAction has no position digit, so both overloads share the same one.
    head += "\r\n" + indented({
        {2, "<operation name=\"" + o + "\">"},
        {3, "<soap:operation soapAction=\"urn:wsTarvelIntf-IwsTarvel#" + o + "\" style=\"rpc\"/>"},
        {3, in}, {4, kSoapBody}, {3, "</input>"},
        {3, out}, {4, kSoapBody}, {3, "</output>"},
        {2, "</operation>"},
    });
  }
  head += "\r\n" + indented({{1, "</binding>"}});
  // With no ports the service is a single self-closed element, not an opening and closing pair
  // around nothing.
  if (service_rows.empty()) {
    head += "\r\n" + indented({{1, "<service name=\"IwsTarvelservice\"/>"}});
  } else {
    head += "\r\n" + indented({{1, "<service name=\"IwsTarvelservice\">"}});
    // The number of rows is known only at run time, so each goes through its own indented() call
    // with its own break in front. The levels are absolute: a port directly inside <service> has
    // level 2.
    for (const auto& [level, text] : service_rows) head += "\r\n" + indented({{level, text}});
    head += "\r\n" + indented({{1, "</service>"}});
  }
  // The closing line is still open here, and wsdl_answer() supplies both its CR LF and the extra
  // one after it.
  head += "\r\n" + indented({{0, "</definitions>"}});
  return wsdl_answer(head);
}

// Makes rows to pass to iwstarvel_wsdl, with levels 2 and 3 to sit inside its level 1 <service>.
// The binding name is fixed, so the rows fit only that document. For several ports, the rows of
// several calls can be put into one vector.
inline std::vector<std::pair<int, std::string>> one_port(std::string_view name, std::string_view address) {
  return {{2, "<port name=\"" + std::string(name) + "\" binding=\"tns:IwsTarvelbinding\">"},
          {3, "<soap:address location=\"" + std::string(address) + "\"/>"},
          {2, "</port>"}};
}

// Unlike the IwsTarvel document, this one has a fixed port with a fixed name, and only the address
// varies.
inline std::string iwsdlpublish_wsdl(std::string_view address) {
  // The ns1 prefix is needed for the array type declared below, which the list operations return
  // as ns1:TWideStringDynArray. Its text begins with a blank because definitions_open adds none.
  const std::string defs = definitions_open("IWSDLPublishservice", " xmlns:ns1=\"urn:TarvelTypes\"");
  // Operations without parameters have a self-closed request message, as GetPortTypeList0Request
  // and GetTypeSystemsList2Request show, while each response has a "return" part. The block ends
  // inside the open <portType> element, which the first loop below fills.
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
  // Both loops read this one table, so the port type and the binding list the same operations in
  // the same order. Each digit must match the message names written out above: '2' with
  // GetTypeSystemsList gives GetTypeSystemsList2Request.
  constexpr std::pair<char, std::string_view> kOps[] = {
      {'0', "GetPortTypeList"}, {'1', "GetWSDLForPortType"}, {'2', "GetTypeSystemsList"},
      {'3', "GetXSDForTypeSystem"}};
  for (auto [index, op] : kOps) {
    const std::string o(op);
    // In the port type, input and output are self-closed references to messages; in the binding
    // further down they are open elements around a soap:body.
    doc += "\r\n" + indented({{2, "<operation name=\"" + o + "\">"},
                              {3, "<input message=\"tns:" + o + index + "Request\"/>"},
                              {3, "<output message=\"tns:" + o + index + "Response\"/>"},
                              {2, "</operation>"}});
  }
  // Closes the port type before opening the binding, whose type attribute refers back to it
  // through the tns prefix.
  doc += "\r\n" + indented({{1, "</portType>"},
                            {1, "<binding name=\"IWSDLPublishbinding\" type=\"tns:IWSDLPublish\">"},
                            {2, "<soap:binding style=\"rpc\" transport=\"http://schemas.xmlsoap.org/soap/http\"/>"}});
  // Same encoding as kSoapBody, but with the namespace urn:TarvelTypes, so the two cannot be
  // swapped.
  constexpr std::string_view body =
      "<soap:body use=\"encoded\" encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
      "namespace=\"urn:TarvelTypes\"/>";
  for (auto [index, op] : kOps) {
    const std::string o(op);
    // All four operations share one soapAction, with no "#" and operation name at its end as
    // IwsTarvel has.
    doc += "\r\n" + indented({{2, "<operation name=\"" + o + "\">"},
                              {3, "<soap:operation soapAction=\"urn:TarvelTypes-IWSDLPublish\" style=\"rpc\"/>"},
                              {3, "<input message=\"tns:" + o + index + "Request\">"}, {4, body}, {3, "</input>"},
                              {3, "<output message=\"tns:" + o + index + "Response\">"}, {4, body}, {3, "</output>"},
                              {2, "</operation>"}});
  }
  // Level 0 on the last row brings </definitions> back to the margin, in line with the opening
  // tag.
  doc += "\r\n" + indented({{1, "</binding>"},
                            {1, "<service name=\"IWSDLPublishservice\">"},
                            {2, "<port name=\"IWSDLPublishPort\" binding=\"tns:IWSDLPublishbinding\">"},
                            {3, "<soap:address location=\"" + std::string(address) + "\"/>"},
                            {2, "</port>"},
                            {1, "</service>"},
                            {0, "</definitions>"}});
  return wsdl_answer(doc);
}

// A std::string rather than a view, so that + can join it with the name. It ends with a blank,
// which separates the word "Interface" from what follows.
inline const std::string kNotFoundPrefix = "<html><head></head><body><h1>Error Encountered</h1><P>Interface ";
// The name must already be escaped for HTML, because it is inserted as it is: a requested "a<b"
// has to be passed as "a&lt;b". An empty name leaves two blanks before "not found".
inline std::string not_found_page(std::string_view escaped_name) {
  return kNotFoundPrefix + std::string(escaped_name) + " not found</P></body></html>\r\n";
}
// Has no variable part, so it can be a compile-time constant. Like the not-found page it ends with
// CR LF.
inline constexpr std::string_view kForbiddenPage =
    "<html><head></head><body><h1>Forbidden (403)</h1><P>Access Forbidden</P></body></html>\r\n";

// The document with one port at the soap path below kBase. It is built once during start-up, which
// works in whatever order globals are set up, because the functions it calls rely only on literals
// and compile-time constants.
inline const std::string kIwsTarvelDefault =
    iwstarvel_wsdl(one_port("IwsTarvelPort", "http://example.org/prjTarvel/soap/IwsTarvel"));

}  // namespace publishing::expected
