// Request envelopes in, reply envelopes out, compared byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <string>

#include "service/soap_exceptions.h"
#include "tests/service/service_fixture.h"

namespace service {
namespace {

using testing::DoubleRequest;
using testing::double_response;
using testing::kEnvelopeOpen;
using testing::Request;
using testing::server_fault;

// Sends envelopes through the converter and compares the replies as text. The SoapConverter tests
// use the fixture's Call, which reads the request, runs the IwsTarvel operation and writes a reply
// or a fault. The ConverterKinds tests further down use a port type whose operations have no
// function to call, so they read requests and write responses as separate steps. Because whole
// replies are compared, a change in attribute order, escaping or number format breaks many tests
// at once.
class SoapConverter : public ::testing::Test, public testing::ServiceFixture {};

// Each row: the text of pDoubleValue in the request, the text of return.
struct DoubleCase {
  std::string_view in, out;
};
// Output keeps at most fifteen significant digits: 0.1234567890123456789 is cut after ...012345,
// and the following 6 rounds that up to ...012346. Blanks around a number are dropped, a lone
// point reads as zero, and a negative zero is written without its sign. The reference &#49; is the
// digit 1, resolved by the parser before the number is read.
constexpr DoubleCase kDoubles[] = {
    {"1.5", "1.5"},      {"  2.50  ", "2.5"}, {"nan", "NaN"},   {"-Inf", "-INF"}, {"inf", "INF"},
    {"1e3", "1000"},     {"-0", "0"},        {".5", "0.5"},    {"5.", "5"},
    {".", "0"},          {"+7", "7"},         {"1E300", "1E300"}, {"1E0300", "1E300"},
    {"0.1234567890123456789", "0.123456789012346"}, {"&#49;.25", "1.25"}, {"\t\r\n 3 \n", "3"},
};

TEST_F(SoapConverter, EchoesDoublesWithFifteenDigits) {
  for (auto [in, out] : kDoubles) EXPECT_EQ(Call(DoubleRequest(in)), double_response(out)) << in;
}

TEST_F(SoapConverter, NumbersIgnoreACommaDecimalLocale) {
  // The C library's own number functions follow this locale and would expect a decimal comma.
  // Skipping happens before anything has changed, so there is nothing to undo on that path.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
  EXPECT_EQ(Call(DoubleRequest("1.5")), double_response("1.5"));
  EXPECT_EQ(Call(DoubleRequest("-2.5E-10")), double_response("-2.5E-10"));
  EXPECT_EQ(Call(DoubleRequest("1,5")), server_fault("'1,5' is not a valid floating point value"));
  // The locale belongs to the whole process, so it is put back for the tests that follow. The
  // checks above are EXPECTs, which carry on after a failure, so this line is still reached.
  std::setlocale(LC_ALL, "C");
}

// Each row: a request envelope and the fault string it is answered with.
struct FaultCase {
  std::string_view what;
  std::string request;
  // Given as it stands in the reply, with markup already escaped.
  std::string faultstring;
};

TEST_F(SoapConverter, AnswersBadRequestsWithServerFaults) {
  const std::string kEnc = "http://schemas.xmlsoap.org/soap/encoding/";
  // IwsTarvel has two fncRetornaValor operations with one parameter each, so the number of
  // children cannot choose between them and the name is reported as unknown. An encodingStyle is
  // compared as one whole text, with its case, so a list that merely begins with the accepted URI
  // is refused. The two-body row works by closing the Body that Request opened and starting
  // another.
  const FaultCase cases[] = {
      {"comma decimal", DoubleRequest("1,5"), "'1,5' is not a valid floating point value"},
      {"empty parameter", DoubleRequest(""), "'' is not a valid floating point value"},
      {"href that finds nothing: the element itself",
       Request("<fncRetotnaValor><pDoubleValue href=\"#none\"/></fncRetotnaValor>"), "'' is not a valid floating point value"},
      {"href without #", Request("<fncRetotnaValor><pDoubleValue href=\"v1\"/></fncRetotnaValor><m id=\"v1\">2</m>"),
       "'' is not a valid floating point value"},
      {"only a sign", DoubleRequest("-"), "'-' is not a valid floating point value"},
      {"exponent alone", DoubleRequest("E5"), "'E5' is not a valid floating point value"},
      {"exponent beyond 500", DoubleRequest("1E5000"), "'1E5000' is not a valid floating point value"},
      {"overflow", DoubleRequest("1E400"), "'1E400' is not a valid floating point value"},
      {"cdata is markup", DoubleRequest("<![CDATA[1.5]]>"),
       "'&lt;![CDATA[1.5]]&gt;' is not a valid floating point value"},
      {"child elements are markup", DoubleRequest("<v>1</v>"), "'&lt;v&gt;1&lt;/v&gt;' is not a valid floating point value"},
      {"overloaded name", Request("<fncRetornaValor><pIntegerValue>5</pIntegerValue></fncRetornaValor>"),
       "No method named 'fncRetornaValor' is supported by interface 'IwsTarvel'"},
      {"overloaded name, any case, no children", Request("<FNCRETORNAVALOR/>"),
       "No method named 'FNCRETORNAVALOR' is supported by interface 'IwsTarvel'"},
      {"unknown name", Request("<nope/>"), "No method named 'nope' is supported by interface 'IwsTarvel'"},
      {"SOAP 1.2 envelope",
       "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><fncRetotnaValor/></e:Body></e:Envelope>",
       "Invalid SOAP request"},
      {"envelope without children", "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"/>",
       "Invalid SOAP request"},
      {"envelope with only blanks", "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\">  \n </e:Envelope>",
       "Invalid SOAP request"},
      {"document element not an envelope", "<Envelope><Body/></Envelope>", "Invalid SOAP request"},
      {"two bodies", Request("<fncRetotnaValor/></soap:Body><soap:Body><fncRetotnaValor/>"),
       "Multiple body elements not supported"},
      {"method encodingStyle",
       Request("<fncRetotnaValor soap:encodingStyle=\"urn:other\"><pDoubleValue>1</pDoubleValue></fncRetotnaValor>"),
       "Unsupported SOAP encodingStyle urn:other"},
      {"parameter encodingStyle",
       Request("<fncRetotnaValor><pDoubleValue soap:encodingStyle=\"urn:p\">1</pDoubleValue></fncRetotnaValor>"),
       "Unsupported SOAP encodingStyle urn:p"},
      {"list of styles",
       Request("<fncRetotnaValor soap:encodingStyle=\"" + kEnc + " urn:x\"/>"),
       "Unsupported SOAP encodingStyle " + kEnc + " urn:x"},
      {"style differs in case",
       Request("<fncRetotnaValor soap:encodingStyle=\"HTTP://schemas.xmlsoap.org/soap/encoding/\"/>"),
       "Unsupported SOAP encodingStyle HTTP://schemas.xmlsoap.org/soap/encoding/"},
      {"envelope encodingStyle",
       "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" soap:encodingStyle=\"urn:e\">"
       "<soap:Body><fncRetotnaValor/></soap:Body></soap:Envelope>",
       "Unsupported SOAP encodingStyle urn:e"},
      {"no body", "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header/></soap:Envelope>",
       "The SOAP request names no operation"},
      {"empty body", Request(""), "The SOAP request names no operation"},
      {"body holding only text", Request("just text"), "The SOAP request names no operation"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.request), server_fault(c.faultstring)) << c.what;
}

// Requests that reach fncRetotnaValor although they differ from the plain
// form; each row gives the reply's return text.
TEST_F(SoapConverter, FindsTheOperationAndItsParameterLeniently) {
  // An absent parameter reads as 0, whereas one that is present but empty is a fault in the table
  // above. Names match without regard to case or namespace, the first of two equal parameters is
  // taken, and xsi:type and xsi:nil do not affect how the text is read.
  const std::pair<std::string_view, std::string> cases[] = {
      {"0", Request("<fncRetotnaValor/>")},
      {"0", Request("<fncRetotnaValor><other>4</other></fncRetotnaValor>")},
      {"1.5", Request("<FNCRETOTNAVALOR><PDOUBLEVALUE>1.5</PDOUBLEVALUE></FNCRETOTNAVALOR>")},
      {"1.5", Request("<fncRetotnaValor><x>9</x><pDoubleValue>1.5</pDoubleValue><y/></fncRetotnaValor>")},
      {"1.5", Request("<fncRetotnaValor><pDoubleValue>1.5</pDoubleValue><pDoubleValue>9</pDoubleValue></fncRetotnaValor>")},
      {"1.5", Request("<m:fncRetotnaValor xmlns:m=\"urn:anything\"><pDoubleValue>1.5</pDoubleValue></m:fncRetotnaValor>")},
      {"1.5", Request("<fncRetotnaValor xmlns=\"urn:default\"><pDoubleValue>1.5</pDoubleValue></fncRetotnaValor>")},
      {"1.5", Request("<fncRetotnaValor><pDoubleValue xsi:type=\"xsd:string\" xsi:nil=\"true\">1.5</pDoubleValue>"
                      "</fncRetotnaValor>")},
      {"1.5", Request("<fncRetotnaValor soap:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                      "<pDoubleValue>1.5</pDoubleValue></fncRetotnaValor>")},
      // href to an element with that id among the Body's children.
      {"2.5", Request("<fncRetotnaValor><pDoubleValue href=\"#v1\"/></fncRetotnaValor><multiRef id=\"v1\">2.5</multiRef>")},
      // ... or among the method element's own children.
      {"3.5", Request("<fncRetotnaValor><pDoubleValue href=\"#v\"/><r id=\"v\">3.5</r></fncRetotnaValor>")},
      // The search climbs to the Envelope's children.
      {"4.5", Request("<fncRetotnaValor><pDoubleValue href=\"#e\"/></fncRetotnaValor>", "<v id=\"e\">4.5</v>")},
      // Other children of the Envelope are ignored.
      {"1.5", Request("<fncRetotnaValor><pDoubleValue>1.5</pDoubleValue></fncRetotnaValor>", "<soap:Other/>")},
  };
  for (const auto& [out, request] : cases) EXPECT_EQ(Call(request), double_response(out)) << request;
}

TEST_F(SoapConverter, BodyEncodingStyleIsNotChecked) {
  const std::string request =
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body soap:encodingStyle=\"urn:x\">"
      "<fncRetotnaValor><pDoubleValue>1.5</pDoubleValue></fncRetotnaValor></soap:Body></soap:Envelope>";
  // The same kind of foreign style is refused on the Envelope, the method element and the
  // parameter; on the Body it passes.
  EXPECT_EQ(Call(request), double_response("1.5"));
}

// The entry name Auth is part of this text, so a header that is expected to fail has to fail on an
// entry of that name.
const std::string kMustUnderstandFault =
    std::string(kEnvelopeOpen) +
    "<SOAP-ENV:Body><SOAP-ENV:Fault><faultactor/><faultcode>SOAP-ENV:MustUnderstand</faultcode>"
    "<faultstring>Soap header Auth with attribute 'mustUnderstand' set to true was not handled</faultstring>"
    "<detail><NS1:ERemotableException xmlns:NS1=\"urn:InvokeRegistry\" xsi:type=\"NS1:ERemotableException\"/>"
    "</detail></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";

TEST_F(SoapConverter, HeaderEntriesWithUnprefixedMustUnderstandFail) {
  const std::string body = "<fncRetotnaValor><pDoubleValue>1.5</pDoubleValue></fncRetotnaValor>";
  // The flag says whether the request must fail. The values 1, true and TRUE count as set; 0,
  // false and yes do not, and such a request is answered normally.
  const std::pair<std::string, bool> headers[] = {
      {"<soap:Header><Auth mustUnderstand=\"1\"/></soap:Header>", true},
      {"<soap:Header><Auth mustUnderstand=\"true\">x</Auth></soap:Header>", true},
      {"<soap:Header><Other/><Auth mustUnderstand=\"TRUE\"/></soap:Header>", true},
      {"<soap:Header><Auth href=\"#h\"/><Auth id=\"h\" mustUnderstand=\"1\"/></soap:Header>", true},
      {"<soap:Header><Auth soap:mustUnderstand=\"1\"/></soap:Header>", false},
      {"<soap:Header><Auth mustUnderstand=\"0\"/><Auth mustUnderstand=\"false\"/></soap:Header>", false},
      {"<soap:Header><Auth mustUnderstand=\"yes\"/></soap:Header>", false},
  };
  for (const auto& [header, fails] : headers) {
    EXPECT_EQ(Call(Request(body, header)), fails ? kMustUnderstandFault : double_response("1.5")) << header;
  }
  // A header after the Body is handled too.
  const std::string after = "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
                            body + "</soap:Body><soap:Header><Auth mustUnderstand=\"1\"/></soap:Header></soap:Envelope>";
  EXPECT_EQ(Call(after), kMustUnderstandFault);
}

TEST_F(SoapConverter, MalformedXmlNamesReasonLineAndSourceText) {
  std::string reply = Call("<?xml version=\"1.0\"?>\n<e:Envelope xmlns:e=\"urn:e\">\n  <a><b></a>\n</e:Envelope>");
  // reason, CR LF, "Line: 3", CR LF, the source line (CR written as a
  // character reference so that it survives parsing).
  EXPECT_NE(reply.find("&#13;\nLine: 3&#13;\n  &lt;a&gt;&lt;b&gt;&lt;/a&gt;</faultstring>"), std::string::npos) << reply;
  // With a start position of 0, rfind can only match at the very beginning, so this checks how the
  // reply starts.
  EXPECT_EQ(reply.rfind(std::string(kEnvelopeOpen) + "<SOAP-ENV:Body><SOAP-ENV:Fault><faultactor/>", 0), 0u);

  // Only the first 40 characters of the line are quoted, counted as characters.
  const std::string line = "<x>" + std::string(30, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 &bad";
  // ReadRequest is called directly because it lets the exception out; through Call only the
  // finished fault text would be seen.
  try {
    (void)converter.ReadRequest(Tarvel(), line);
    FAIL() << "no parse failure";
  } catch (const EDOMParseError& e) {
    const std::string m = e.Message();
    auto at = m.find("\r\nLine: 1\r\n");
    ASSERT_NE(at, std::string::npos) << m;
    // The marker is 11 bytes long: two line breaks of 2 and the 7 of "Line: 1". What follows is 3
    // + 30 + 7 = 40 characters but 47 bytes, since each of the seven accented letters takes two. A
    // cut by bytes would lose some of them.
    EXPECT_EQ(m.substr(at + 11), "<x>" + std::string(30, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
    EXPECT_EQ(e.ClassName(), "EDOMParseError");
  }

  // The line is quoted as it stands, tabs and trailing blanks included; only
  // its line break is left out.
  try {
    (void)converter.ReadRequest(Tarvel(), "<e:Envelope xmlns:e=\"urn:e\">\r\n\t<a>  <b>  </a>  \r\n</e:Envelope>");
    FAIL() << "no parse failure";
  } catch (const EDOMParseError& e) {
    const std::string m = e.Message();
    auto at = m.find("\r\nLine: 2\r\n");
    ASSERT_NE(at, std::string::npos) << m;
    EXPECT_EQ(m.substr(at + 11), "\t<a>  <b>  </a>  ");
  }
}

// Hostile or broken bodies: each gets a fault envelope, quickly, and reads
// nothing outside the request.
TEST_F(SoapConverter, HostileBodiesGetFaults) {
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY l0 \"lollollollollollollollollollol\">";
  // Each entity holds ten references to the one before it, so l11 stands for 10 to the 11th copies
  // of l0 although the request itself stays small.
  for (int i = 1; i < 12; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  // The first 38 characters of a Request are its XML declaration. It is dropped because a
  // declaration may stand only at the very start and this text already has its own, ahead of the
  // DOCTYPE. The texts below do the same, so a change to the declaration in Request means changing
  // this number too.
  laughs += "]>" + Request("<fncRetotnaValor><pDoubleValue>&l11;</pDoubleValue></fncRetotnaValor>").substr(38);

  // If the file were read, its content would appear in the fault, which quotes the value it could
  // not convert.
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>" +
      Request("<fncRetotnaValor><pDoubleValue>&x;</pDoubleValue></fncRetotnaValor>").substr(38);
  // A parameter entity is used inside the DTD itself, so it would be fetched while the
  // declarations are parsed, whether or not the body refers to anything. The request is expected
  // to be answered as if the entity were not there.
  const std::string external_pe =
      "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY % p SYSTEM \"file:///etc/hostname\"> %p;]>" +
      Request("<fncRetotnaValor><pDoubleValue>1</pDoubleValue></fncRetotnaValor>").substr(38);
  const std::string internal = "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY v \"2.5\">]>" +
                               Request("<fncRetotnaValor><pDoubleValue>&v;</pDoubleValue></fncRetotnaValor>").substr(38);
  std::string refs;
  // Expanded, these would be 100000 times 10000 characters, about a gigabyte, from a request of a
  // few hundred kilobytes.
  for (int i = 0; i < 100000; ++i) refs += "&e;";
  const std::string quadratic = "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY e \"" + std::string(10000, 'x') + "\">]>" +
                                Request("<fncRetotnaValor><pDoubleValue>" + refs + "</pDoubleValue></fncRetotnaValor>").substr(38);
  // Many references to a small entity: libxml2's own substitution takes
  // quadratic time on these.
  std::string small_refs;
  for (int i = 0; i < 200000; ++i) small_refs += "&s;";
  const std::string many_small =
      "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY s \"xxxxxxxxxx\">]>" +
      Request("<fncRetotnaValor><pDoubleValue>" + small_refs + "</pDoubleValue></fncRetotnaValor>").substr(38);
  // Inside an attribute the references do not become nodes of the tree, so the node bound does not
  // stop them. They expand to 200000 times 10 bytes, 2 MB, while the body's 600000 bytes of
  // references alone allow for 2.4 MB.
  const std::string many_small_in_attribute =
      "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY s \"xxxxxxxxxx\">]>" +
      Request("<fncRetotnaValor><pDoubleValue a=\"" + small_refs + "\">1</pDoubleValue></fncRetotnaValor>").substr(38);
  const std::string external_dtd =
      "<?xml version=\"1.0\"?><!DOCTYPE e SYSTEM \"file:///etc/hostname\">" +
      Request("<fncRetotnaValor><pDoubleValue>1</pDoubleValue></fncRetotnaValor>").substr(38);
  // 5000 elements stay below the bound of 10000 nodes, so that bound is not what refuses this
  // request.
  std::string nest;
  for (int i = 0; i < 5000; ++i) nest += "<a>";
  for (int i = 0; i < 5000; ++i) nest += "</a>";
  const std::string deep = Request("<fncRetotnaValor><pDoubleValue>" + nest + "</pDoubleValue></fncRetotnaValor>");
  // 120 bytes end inside the envelope's start tag, in the value of its second namespace
  // declaration.
  const std::string truncated = DoubleRequest("1.5").substr(0, 120);
  // The zeros do not change the value, so this is still 1: length alone is no reason to refuse a
  // number. The next text is as long, but its value is far beyond the largest double.
  const std::string long_numeral = DoubleRequest("1." + std::string(200000, '0'));
  const std::string huge_numeral = DoubleRequest(std::string(200000, '9'));
  // The byte E9 alone is a letter in ISO-8859-1 but malformed in UTF-8, so the request is readable
  // only if the declared encoding is honoured. As loose text beside the parameter it does not
  // affect the result.
  const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" +
                             Request("<fncRetotnaValor><pDoubleValue>1.5</pDoubleValue>\xE9</fncRetotnaValor>").substr(38);
  std::string utf16 = "\xFF\xFE";  // UTF-16LE with its byte-order mark
  std::string utf16_source = DoubleRequest("2.5");
  // Offset 30 is where "utf-8" begins in the declaration, which thereby names the encoding that
  // the loop below puts the text into. That loop adds a zero byte after each character, which is
  // correct for ASCII text only.
  utf16_source.replace(30, 5, "utf-16");
  for (char c : utf16_source) {
    utf16 += c;
    utf16 += '\0';
  }
  // Every header entry refers to an element that is not there (as many as
  // the node bound lets in, two nodes each).
  std::string refs_header = "<soap:Header>";
  // 4990 entries of two nodes each make 9980, which leaves 20 of the 10000 for the envelope, the
  // body and the operation.
  for (int i = 0; i < 4990; ++i) refs_header += "<h href=\"#x\"/>";
  refs_header += "</soap:Header>";
  const std::string many_references =
      Request("<fncRetotnaValor><pDoubleValue>1</pDoubleValue></fncRetotnaValor>", refs_header);
  // One start tag with very many attributes, in UTF-8 and in UTF-16, and
  // the same tag inside an entity's value.
  std::string crowded_tag = "<pDoubleValue";
  // The names are all different because XML forbids repeating an attribute, and that error would
  // hide the one meant here. Single quotes let the same tag stand inside the entity value below,
  // which is delimited by double quotes.
  for (int i = 0; i < 150000; ++i) crowded_tag += " a" + std::to_string(i) + "=''";
  crowded_tag += ">1</pDoubleValue>";
  const std::string crowded = Request("<fncRetotnaValor>" + crowded_tag + "</fncRetotnaValor>");
  std::string crowded_utf16 = "\xFF\xFE";
  for (char c : crowded) {
    crowded_utf16 += c;
    crowded_utf16 += '\0';
  }
  const std::string crowded_entity = "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY t \"" + crowded_tag + "\">]>" +
                                     Request("<fncRetotnaValor>&t;</fncRetotnaValor>").substr(38);
  const std::string undeclared = "<soap:Envelope><soap:Body><fncRetotnaValor/></soap:Body></soap:Envelope>";
  const std::string unknown_encoding = "<?xml version=\"1.0\" encoding=\"x-no-such\"?><a/>";

  struct Case {
    std::string_view what;
    // A reference, so that the large bodies are not copied; they are locals that outlive the
    // table. The row with empty braces binds to a temporary, which lives as long as the table
    // because the aggregate is initialised with braces.
    const std::string& body;
    std::string_view expect;  // part of the reply
  };
  const Case cases[] = {
      {"entity bomb", laughs, "<faultcode>SOAP-ENV:Server</faultcode>"},
      {"external entity: never loaded, so empty", external, "<faultstring>'' is not a valid floating point value"},
      {"external parameter entity", external_pe, "<return xsi:type=\"xsd:double\">1</return>"},
      {"internal entity, expanded", internal, "<return xsi:type=\"xsd:double\">2.5</return>"},
      // A reference is a node of its own until it is expanded: a hundred
      // thousand of them are more nodes than a request may hold.
      {"quadratic blow-up", quadratic, "<faultstring>The document holds more than 10000 XML nodes&#13;\nLine: 1&#13;\n"},
      {"many small references", many_small, "<faultstring>The document holds more than 10000 XML nodes"},
      // 2 MB of expansion: within the budget (four times the body), and quick.
      {"many small references in an attribute", many_small_in_attribute, "<return xsi:type=\"xsd:double\">1</return>"},
      {"external DTD", external_dtd, "<return xsi:type=\"xsd:double\">1</return>"},
      {"deep nesting", deep, "<faultcode>SOAP-ENV:Server</faultcode>"},
      {"truncated", truncated, "<faultcode>SOAP-ENV:Server</faultcode>"},
      {"long numeral", long_numeral, "<return xsi:type=\"xsd:double\">1</return>"},
      {"numeral beyond any double", huge_numeral, "9999...' is not a valid floating point value</faultstring>"},
      {"UTF-16 document", utf16, "<return xsi:type=\"xsd:double\">2.5</return>"},
      {"latin-1 document", latin1, "<return xsi:type=\"xsd:double\">1.5</return>"},
      {"unknown encoding", unknown_encoding, "<faultcode>SOAP-ENV:Server</faultcode>"},
      {"empty body", {}, "<faultcode>SOAP-ENV:Server</faultcode>"},
      {"many references", many_references, "<return xsi:type=\"xsd:double\">1</return>"},
      {"a crowded start tag", crowded, "<faultstring>Too many attributes in one element&#13;\nLine: 1&#13;\n"},
      {"a crowded start tag in UTF-16", crowded_utf16, "<faultstring>Too many attributes in one element"},
      {"a crowded start tag in an entity", crowded_entity, "<faultstring>Too many attributes in one element"},
      {"undeclared prefix", undeclared, "Namespace prefix soap on Envelope is not defined"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = Call(c.body);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(reply.find(c.expect), std::string::npos) << c.what << ": " << reply.substr(0, 600);
    // The time limit is part of what is tested: the right answer reached by a slow route fails as
    // well. The clock covers the whole call, from reading the request to writing the reply.
    EXPECT_LT(took, std::chrono::seconds(2)) << c.what;
  }
}

// A million levels of nesting wherever a request can hold them: each is
// answered with its fault or its result, and nothing walks them on the
// call stack (which a million levels would overflow).
TEST_F(SoapConverter, AMillionLevelsOfNestingAreAnsweredWithoutExhaustingTheStack) {
  constexpr std::size_t kLevels = 1000000;
  // `s` n times, by doubling: the test's own texts cost next to nothing.
  auto repeat = [](std::string_view s, std::size_t n) {
    // Doubles while the result still fits, then fills up from the front. For "<a>" five times the
    // length goes 3, 6, 12, and the last 3 bytes are copied from the start to reach 15. The text
    // must not be empty, or the doubling would go on for ever, and the count must be at least 1.
    std::string out(s);
    out.reserve(s.size() * n);
    while (out.size() * 2 <= s.size() * n) out += out;
    out.append(out, 0, s.size() * n - out.size());
    return out;
  };
  const std::string nest = repeat("<a>", kLevels) + repeat("</a>", kLevels);
  // A million elements are more nodes than a request may hold: refused as
  // soon as the bound is passed, whatever walks would follow.
  const std::string too_many = "<faultstring>The document holds more than 10000 XML nodes&#13;\nLine: 1&#13;\n";

  // Entities that each wrap the one before in 250 elements: elements inside
  // entities inside elements, 4750 deep in all (libxml2 takes no more than
  // 19 entities inside each other here).
  std::string entities = "<!ENTITY e0 \"1\">";
  // The last entity, e19, expands to 19 times 250 nested elements. That is deep, but under the
  // bound of 10000 nodes, so this request gets past it and fails only when the parameter is read
  // as a number.
  for (int k = 1; k <= 19; ++k) {
    entities += "<!ENTITY e" + std::to_string(k) + " \"" + repeat("<a>", 250) + "&e" + std::to_string(k - 1) + ";" +
                repeat("</a>", 250) + "\">";
  }

  struct Case {
    std::string_view what;
    std::string request;
    std::string expect;  // the whole reply, or a part of it
  };
  // Plain requests are refused by the node bound. With a document type declaration the answer is a
  // depth error instead, so the two kinds expect different texts even though the nesting is the
  // same.
  const Case cases[] = {
      {"in the parameter", Request("<fncRetotnaValor><pDoubleValue>" + nest + "</pDoubleValue></fncRetotnaValor>"),
       too_many},
      // The id index walks the whole tree; the reference finds its element.
      {"in a header entry and beside the element a parameter refers to",
       Request("<fncRetotnaValor><pDoubleValue href=\"#v\"/></fncRetotnaValor><w>" + nest + "</w><v id=\"v\">2.5</v>",
               "<soap:Header><h>" + nest + "</h></soap:Header>"),
       too_many},
      {"as the method element", Request(nest), too_many},
      {"in a document with a type declaration",
       "<!DOCTYPE e>" + Request("<fncRetotnaValor><pDoubleValue>" + nest + "</pDoubleValue></fncRetotnaValor>").substr(38),
       "<faultcode>SOAP-ENV:Server</faultcode><faultstring>Excessive depth in document"},
      {"in nested entities",
       "<?xml version=\"1.0\"?><!DOCTYPE e [" + entities + "]>" +
           Request("<fncRetotnaValor><pDoubleValue>&e19;</pDoubleValue></fncRetotnaValor>").substr(38),
       "' is not a valid floating point value</faultstring>"},
  };
  for (const auto& c : cases) {
    const std::string reply = Call(c.request);
    // A long expectation is compared as the whole reply, a short one is searched for within it.
    // EXPECT_TRUE keeps a mismatch from printing both texts in full; the size and the first 600
    // bytes are shown instead.
    if (c.expect.size() > 1000) {
      EXPECT_TRUE(reply == c.expect) << c.what << ": " << reply.size() << " bytes: " << reply.substr(0, 600);
    } else {
      EXPECT_NE(reply.find(c.expect), std::string::npos) << c.what << ": " << reply.substr(0, 600);
    }
  }
}

// A 15 MB body of empty elements in the parameter is refused by the node
// bound, and its fault is short; a value the fault quotes is quoted up to
// 1024 bytes (cut between characters) and "...", and of a number's markup no
// more is written than that.
TEST_F(SoapConverter, FaultsQuoteAtMostAKilobyteOfTheRequest) {
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string kEnc = "http://schemas.xmlsoap.org/soap/encoding/";
  struct Case {
    std::string_view what;
    std::string request;
    std::string faultstring;  // escaped, as in the reply
  };
  // The kilobyte is counted before the reply is escaped: 256 times the 4 bytes of <a/> is 1024,
  // though each takes 10 in the reply. In the escaped row 204 times 5 bytes is 1020, and 4 more
  // end inside an &amp;. In the two-byte row 1 + 511 times 2 is 1023, and another letter would
  // pass the limit, so the cut falls one byte short. The first row quotes the source line instead,
  // cut at 40 characters: the 38 of the declaration and two more.
  const Case cases[] = {
      {"15 MB of empty elements", DoubleRequest(repeat("<a/>", (15u << 20) / 4)),
       "The document holds more than 10000 XML nodes&#13;\nLine: 1&#13;\n"
       "&lt;?xml version=\"1.0\" encoding=\"utf-8\"?&gt;&lt;s"},
      {"markup of 2000 elements", DoubleRequest(repeat("<a/>", 2000)),
       "'" + repeat("&lt;a/&gt;", 256) + "...' is not a valid floating point value"},
      // The first kilobyte would be a numeral; the whole is not.
      {"a long numeral before a comment", DoubleRequest("1" + std::string(5000, '0') + "<!---->"),
       "'1" + std::string(1023, '0') + "...' is not a valid floating point value"},
      {"escaped text in markup", DoubleRequest(repeat("&amp;", 3000) + "<a/>"),
       "'" + repeat("&amp;amp;", 204) + "&amp;amp...' is not a valid floating point value"},
      {"cut before a two-byte character", DoubleRequest("a" + repeat("\xC3\xA9", 1000)),
       "'a" + repeat("\xC3\xA9", 511) + "...' is not a valid floating point value"},
      {"a long encodingStyle",
       Request("<fncRetotnaValor soap:encodingStyle=\"" + std::string(5000, 'u') + "\"/>"),
       "Unsupported SOAP encodingStyle " + std::string(1024, 'u') + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.request), server_fault(c.faultstring)) << c.what;
  }
}

// libxml2 looks at most 10 MB into one piece of input; a larger body is
// still read whole.
TEST_F(SoapConverter, ReadsABodyOfMoreThanTenMegabytes) {
  std::string filler;
  const std::string item = "<x>" + std::string(10000, 'f') + "</x>";
  // 1100 items of 10007 bytes are just over 11 MB, yet only about 2200 nodes, so the node bound is
  // not reached. The parameter stands after them: a reader that stopped early without an error
  // would miss it and answer 0 instead of 2.5.
  for (int i = 0; i < 1100; ++i) filler += item;
  EXPECT_EQ(Call(Request("<fncRetotnaValor>" + filler + "<pDoubleValue>2.5</pDoubleValue></fncRetotnaValor>")),
            double_response("2.5"));
}

// A port type of the test's own whose operations read and write every kind
// our operation tables use.
const TInterfaceInfo kEchoInfo{
    "IEcho", "EchoIntf", TGUID::Parse("{00000000-0000-0000-0000-0000000000E1}"),
    {
        {"Int", {{"p", TTypeKind::Integer}}, TTypeKind::Integer, nullptr},
        {"Ansi", {{"p", TTypeKind::AnsiString}}, TTypeKind::AnsiString, nullptr},
        {"Wide", {{"p", TTypeKind::WideString}}, TTypeKind::WideString, nullptr},
        {"Pair", {{"a", TTypeKind::Integer}, {"b", TTypeKind::Integer}}, TTypeKind::Integer, nullptr},
        {"Pair", {{"a", TTypeKind::Integer}}, TTypeKind::Integer, nullptr},
        {"List", {}, TTypeKind::WideStringDynArray, nullptr},
        {"Nothing", {}, std::nullopt, nullptr},
    }};

// Tests refer to operations by their place in kEchoInfo: 0 Int, 1 Ansi, 2 Wide, 3 and 4 the two
// Pairs, 5 List, 6 Nothing. Inserting one in the middle shifts the numbers used below.
class ConverterKinds : public ::testing::Test {
 protected:
  ConverterKinds() {
    registry.RegisterInterface(kEchoInfo);
    entry = registry.FindByName("IEcho");
  }
  TSOAPRequest Read(std::string_view body) { return converter.ReadRequest(*entry, Request(body)); }
  // Skips the invocation: the caller supplies the result value, whose type has to suit the
  // operation's result kind.
  std::string Write(std::size_t op, const TValue& v) {
    std::string out;
    converter.WriteResponse(*entry, entry->Info->operations[op], v, out);
    return out;
  }
  // Here the Body carries an encodingStyle attribute, which the Body of a fault reply does not.
  static std::string Response(std::string_view inner) {
    return std::string(kEnvelopeOpen) +
           "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">" + std::string(inner) +
           "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  }

  TInvokableClassRegistry registry;
  TRemotableTypeRegistry types;
  // Declared after the registry and the type registry because it is built from both, and members
  // are initialised in the order of their declaration.
  TOPToSoapDomConvert converter{registry, types};
  const InvRegIntfEntry* entry = nullptr;
};

TEST_F(ConverterKinds, ReadsIntegersInEveryNotation) {
  // A $, x or 0x prefix marks hexadecimal, with a sign in front of it: $1F is 16 + 15 = 31 and
  // -$10 is -16. Eight hexadecimal digits are taken as a 32-bit pattern, so 0XFFFFFFFF is -1,
  // while decimal texts have to lie within the signed range.
  const std::pair<std::string_view, std::int32_t> cases[] = {
      {"42", 42}, {" -2147483648 ", INT32_MIN}, {"2147483647", INT32_MAX}, {"$1F", 31}, {"x10", 16},
      {"0x7fffffff", INT32_MAX}, {"0XFFFFFFFF", -1}, {"-$10", -16}, {"+5", 5},
  };
  for (auto [text, value] : cases) {
    auto r = Read("<Int><p>" + std::string(text) + "</p></Int>");
    EXPECT_EQ(std::get<std::int32_t>(r.params[0]), value) << text;
  }
  // 0x100000000 needs 33 bits and is refused, as are a prefix without digits and a number with
  // text behind it.
  for (std::string_view bad : {"2147483648", "-2147483649", "1.0", "0x", "$", "12a", "", "0x100000000"}) {
    try {
      (void)Read("<Int><p>" + std::string(bad) + "</p></Int>");
      // ADD_FAILURE records the failure and goes on, so the remaining texts are still tried; FAIL
      // would leave the test at the first one.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + std::string(bad) + "' is not a valid integer value");
    }
  }
}

TEST_F(ConverterKinds, EightBitStringsTravelThroughCodePage1252) {
  // "é€☃" arrives as UTF-8; the snowman has no cp1252 byte.
  auto r = Read("<Ansi><p> \xC3\xA9\xE2\x82\xAC\xE2\x98\x83 </p></Ansi>");
  // One byte per character: E9 for the accented letter, 80 for the euro sign and a question mark
  // for the snowman, which is therefore lost. The blanks at both ends belong to the value and
  // stay, unlike those around a number.
  EXPECT_EQ(std::get<std::string>(r.params[0]), " \xE9\x80? ");
  // The way back turns the two bytes into UTF-8 again and then escapes the markup characters.
  EXPECT_EQ(Write(1, std::string("\xE9\x80<&")),
            Response("<NS1:AnsiResponse xmlns:NS1=\"urn:EchoIntf-IEcho\"><return xsi:type=\"xsd:string\">"
                     "\xC3\xA9\xE2\x82\xAC&lt;&amp;</return></NS1:AnsiResponse>"));
  // Both string kinds arrive as std::string, so the operation's declared kind decides which
  // encoding the bytes are in. This one stays in UTF-8 and keeps the snowman.
  auto w = Read("<Wide><p>  \xE2\x98\x83  </p></Wide>");
  EXPECT_EQ(std::get<std::string>(w.params[0]), "  \xE2\x98\x83  ");
}

TEST_F(ConverterKinds, CountOfChildrenPicksAmongOverloadsButNeverBreaksATie) {
  // The two Pair operations take two parameters and one, so the number of children decides: two
  // give index 3, one gives index 4.
  auto two = Read("<Pair><a>1</a><b>2</b></Pair>");
  EXPECT_EQ(two.operation_index, 3u);
  auto one = Read("<pair><A>7</A></pair>");
  EXPECT_EQ(one.operation_index, 4u);
  EXPECT_EQ(std::get<std::int32_t>(one.params[0]), 7);
  // Neither overload takes no parameters or three, so there is no nearest match to fall back on
  // and the request is refused.
  EXPECT_THROW((void)Read("<Pair/>"), ESOAPDomConvertError);
  EXPECT_THROW((void)Read("<Pair><a/><b/><c/></Pair>"), ESOAPDomConvertError);
  // Only one "List": found by name whatever the children.
  EXPECT_EQ(Read("<List><x/></List>").operation_index, 5u);
}

TEST_F(ConverterKinds, WritesArraysAndResultlessOperations) {
  // The element count is written into arrayType, and an empty string still takes its place as an
  // empty item, so the count and the items agree. An empty list gives a count of 0 and a return
  // element without children.
  EXPECT_EQ(Write(5, std::vector<std::string>{"a<b", ""}),
            Response("<NS1:ListResponse xmlns:NS1=\"urn:EchoIntf-IEcho\"><return xsi:type=\"SOAP-ENC:Array\" "
                     "SOAP-ENC:arrayType=\"xsd:string[2]\"><item>a&lt;b</item><item/></return></NS1:ListResponse>"));
  EXPECT_EQ(Write(5, std::vector<std::string>{}),
            Response("<NS1:ListResponse xmlns:NS1=\"urn:EchoIntf-IEcho\"><return xsi:type=\"SOAP-ENC:Array\" "
                     "SOAP-ENC:arrayType=\"xsd:string[0]\"/></NS1:ListResponse>"));
  // The operation declares no result, so the value passed in is ignored and no return element is
  // written.
  EXPECT_EQ(Write(6, std::int32_t{0}), Response("<NS1:NothingResponse xmlns:NS1=\"urn:EchoIntf-IEcho\"/>"));
}

// The reply names the namespace of the first port type registered with the
// GUID: a second table for the same interface, and an entry the converter's
// registry does not hold, do not bring their own.
TEST_F(ConverterKinds, TheReplyNamespaceIsTheFirstOneRegisteredForTheGuid) {
  // Same GUID and operations under another name. The registry keeps this as an entry with its own
  // namespace, yet the reply below names the one that was registered first.
  const TInterfaceInfo again{"IEchoAgain", "EchoAgainIntf", kEchoInfo.guid, kEchoInfo.operations};
  registry.RegisterInterface(again, "urn:again");
  const InvRegIntfEntry* second = registry.FindByName("IEchoAgain");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Namespace, "urn:again");
  std::string out;
  converter.WriteResponse(*second, second->Info->operations[6], std::int32_t{0}, out);
  EXPECT_EQ(out, Response("<NS1:NothingResponse xmlns:NS1=\"urn:EchoIntf-IEcho\"/>"));

  // The converter looks in the registry it was built with, which does not know this GUID. The
  // reply is still written, with an empty namespace, rather than refused.
  TInvokableClassRegistry elsewhere;
  const TInterfaceInfo other{"IOther", "OtherIntf", TGUID::Parse("{00000000-0000-0000-0000-0000000000E2}"),
                             kEchoInfo.operations};
  elsewhere.RegisterInterface(other);
  out.clear();
  converter.WriteResponse(*elsewhere.FindByName("IOther"), other.operations[6], std::int32_t{0}, out);
  EXPECT_EQ(out, Response("<NS1:NothingResponse xmlns:NS1=\"\"/>"));
}

TEST_F(ConverterKinds, FaultsOfOtherFailuresUseTheirMessageEscaped) {
  std::string out;
  converter.WriteFault(std::runtime_error("a < b & \"c\"\r\nnext"), out);
  // The CR is written as a character reference because a parser would otherwise turn CR LF into a
  // plain LF. Quotation marks need no escaping in element text.
  EXPECT_EQ(out, server_fault("a &lt; b &amp; \"c\"&#13;\nnext"));
  out.clear();
  // The code is given without a prefix and gets SOAP-ENV: in front when written, while the actor
  // is written as given.
  converter.WriteFault(ERemotableException("boom", "Client", "urn:actor"), out);
  EXPECT_EQ(out, std::string(kEnvelopeOpen) +
                     "<SOAP-ENV:Body><SOAP-ENV:Fault><faultactor>urn:actor</faultactor>"
                     "<faultcode>SOAP-ENV:Client</faultcode><faultstring>boom</faultstring>"
                     "<detail><NS1:ERemotableException xmlns:NS1=\"urn:InvokeRegistry\" "
                     "xsi:type=\"NS1:ERemotableException\"/></detail></SOAP-ENV:Fault></SOAP-ENV:Body>"
                     "</SOAP-ENV:Envelope>");
  // The exception class was entered in the type registry on first use, once.
  int entered = 0;
  for (const auto& e : types.GetEntries()) entered += e.ClassName == "ERemotableException";
  // Several entries could carry the name if each fault added one; two faults have been written by
  // now.
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(types.GetNamespaces().back(), "urn:InvokeRegistry");
}

TEST_F(ConverterKinds, DocumentStyleFollowsTheSettingAndOptionsStay) {
  EXPECT_EQ(converter.Options, TOPToSoapDomConvert::kDefaultOptions);
  EXPECT_TRUE(converter.Options.Contains(TSOAPConvertOption::soSendMultiRefObj));
  EXPECT_TRUE(converter.Options.Contains(TSOAPConvertOption::soTryAllSchema));
  EXPECT_FALSE(converter.Options.Contains(TSOAPConvertOption::soSendUntyped));
  // Switching the style on and off again must leave the options at their defaults, so that a
  // converter used for one port type can serve another.
  converter.SetDocumentStyle(true);
  EXPECT_TRUE(converter.DocumentStyle());
  converter.SetDocumentStyle(false);
  EXPECT_EQ(converter.Options, TOPToSoapDomConvert::kDefaultOptions);
}

}  // namespace
}  // namespace service
