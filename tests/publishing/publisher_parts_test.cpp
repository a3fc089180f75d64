// The publisher's building blocks: base URL, port configuration file, module
// name, HTML escaping and the registered types table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "publishing/base_url.h"
#include "platform/rtl/html_escape.h"
#include "publishing/module_name.h"
#include "publishing/port_config.h"
#include "publishing/service_info_page.h"

namespace publishing {
namespace {

// Checks the publisher's helpers directly, without a server or a request. Base URLs and module
// names run through tables of inputs with the exact text expected. The port configuration is
// tested on two levels: parsing from a string, then reading from a file, where a missing section
// must stay distinct from an empty one. The tests share no state, and only the file test writes to
// disk, in a temporary directory of its own.
struct BaseUrlCase {
  std::string_view host;
  // Signed, because an empty SERVER_PORT arrives as -1 and is then printed like any other port.
  long long port;
  bool secure;  // published as secure
  bool tls;     // the request came over TLS
  std::string_view expected;
};
// Published as secure wins over everything: https and no added port. Otherwise TLS gives https and
// leaves out only 443, so port 80 over TLS is written as :80. Without TLS, 443 alone switches to
// https and 80 is left out. A port already in the host text stays and none is added after it.
constexpr BaseUrlCase kBaseUrls[] = {
    {"example.org", 80, false, false, "http://example.org/cgi/prjTarvel.so"},
    {"example.org", 8080, false, false, "http://example.org:8080/cgi/prjTarvel.so"},
    {"example.org:8080", 8080, false, false, "http://example.org:8080/cgi/prjTarvel.so"},  // no second port
    {"example.org:9", 8080, false, false, "http://example.org:9/cgi/prjTarvel.so"},      // the host's port stands
    {"example.org", 443, false, false, "https://example.org/cgi/prjTarvel.so"},
    {"example.org:443", 443, false, false, "https://example.org:443/cgi/prjTarvel.so"},  // host text as is
    {"example.org", 8443, true, false, "https://example.org/cgi/prjTarvel.so"},          // secure: never a port
    {"example.org", -1, false, false, "http://example.org:-1/cgi/prjTarvel.so"},  // empty SERVER_PORT reads -1
    {"", 80, false, false, "http:///cgi/prjTarvel.so"},
    // Over TLS: https, with the port unless it is 443, and no second port.
    {"example.org", 8443, false, true, "https://example.org:8443/cgi/prjTarvel.so"},
    {"example.org:8443", 8443, false, true, "https://example.org:8443/cgi/prjTarvel.so"},
    {"example.org", 443, false, true, "https://example.org/cgi/prjTarvel.so"},
    {"example.org", 80, false, true, "https://example.org:80/cgi/prjTarvel.so"},
    {"example.org", 8443, true, true, "https://example.org/cgi/prjTarvel.so"},
};

TEST(BaseUrl, SchemeAndAuthorityFollowThePortRules) {
  for (const auto& c : kBaseUrls)
    EXPECT_EQ(base_url(c.host, c.port, "/cgi/prjTarvel.so", c.secure, c.tls), c.expected)
        << c.host << " " << c.port << " " << c.secure << " " << c.tls;
}

// The apostrophe passes unchanged. In && each character is replaced once, and the inserted text is
// not escaped again.
TEST(HtmlEscape, EscapesTheFourHtmlCharactersOnly) {
  EXPECT_EQ(platform::rtl::html_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(platform::rtl::html_escape("&&"), "&amp;&amp;");
  EXPECT_EQ(platform::rtl::html_escape(""), "");
  EXPECT_EQ(platform::rtl::html_escape("plain"), "plain");
}

struct ModuleCase {
  std::string_view path, name, config;
};
constexpr ModuleCase kModules[] = {
    {"/srv/www/prjTarvel.so", "prjTarvel", "/srv/www/prjTarvel_WSDLADMIN.INI"},
    {"/srv/www.d/prjTarvel", "prjTarvel", "/srv/www.d/prjTarvel_WSDLADMIN.INI"},  // dot in a directory
    {"/a/lib.x.so", "lib.x", "/a/lib.x_WSDLADMIN.INI"},                           // only the last extension
    {"prjTarvel.so", "prjTarvel", "prjTarvel_WSDLADMIN.INI"},
};

TEST(ModuleName, NameAndPortFileFollowTheLibraryPath) {
  for (const auto& c : kModules) {
    EXPECT_EQ(module_name_of(c.path), c.name) << c.path;
    EXPECT_EQ(port_config_path_of(c.path), c.config) << c.path;
  }
}

TEST(ModuleName, OwnPathIsTheFileHoldingThisCode) {
  // Linked statically into the test program, the code lives in the program.
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  // Fatal, because canonical() throws on an empty path and would hide the actual cause.
  ASSERT_FALSE(own_module_path().empty());
  // Both sides are resolved, so symbolic links or a relative spelling make no difference and the
  // files themselves are compared.
  EXPECT_EQ(std::filesystem::canonical(own_module_path()), self);
}

TEST(PortConfig, SectionLinesBecomePortsInFileOrder) {
  // Covers several rules at once. The section name matches in any case, so [iwstarvel] is found,
  // and the later [IwsTarvel] adds nothing. Blanks around name and value are dropped, a line
  // without = is skipped, and the value runs from the first = on, which keeps ?x=1. Lines may end
  // in CR LF or in LF alone.
  constexpr std::string_view ini =
      "; ports of the published services\r\n"
      "[IWSDLPublish]\r\n"
      "Other=http://elsewhere/soap/IWSDLPublish\r\n"
      "\r\n"
      "[iwstarvel]\r\n"
      "  Primary = http://a.example/soap/IwsTarvel \r\n"
      "not a port line\r\n"
      "Backup=http://b.example/soap/IwsTarvel?x=1\r\n"
      "[Empty]\n"
      "[IwsTarvel]\n"
      "Ignored=http://second-section/\n";
  const auto ports = parse_port_section(ini, "IwsTarvel");
  ASSERT_TRUE(ports.has_value());
  ASSERT_EQ(ports->size(), 2u);
  EXPECT_EQ((*ports)[0].name, "Primary");
  EXPECT_EQ((*ports)[0].address, "http://a.example/soap/IwsTarvel");
  EXPECT_EQ((*ports)[1].name, "Backup");
  EXPECT_EQ((*ports)[1].address, "http://b.example/soap/IwsTarvel?x=1");

  // A section that exists without lines gives an empty list, and an absent one gives no value. The
  // publisher depends on the difference: the first yields a service without ports, the second the
  // default port.
  const auto empty = parse_port_section(ini, "Empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(parse_port_section(ini, "NoSuchPort").has_value());
  EXPECT_FALSE(parse_port_section("", "IwsTarvel").has_value());
}

TEST(PortConfig, MissingOrUnreadableFileMeansNoSection) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("port_config_" + std::to_string(::getpid()));
  // A directory with the port file's name stands for a path that exists but cannot be read as a
  // file; it must count as no section, not as an error.
  std::filesystem::create_directories(dir / "prjTarvel_WSDLADMIN.INI");  // a directory, not a file
  EXPECT_FALSE(read_port_section((dir / "absent.INI").string(), "IwsTarvel").has_value());
  EXPECT_FALSE(read_port_section((dir / "prjTarvel_WSDLADMIN.INI").string(), "IwsTarvel").has_value());
  EXPECT_FALSE(read_port_section("", "IwsTarvel").has_value());
  {
    std::ofstream(dir / "ports.INI") << "[IwsTarvel]\nP=http://p/\n";
  }
  // Shows that the reader does find a section in a proper file, so the results above come from the
  // paths and not from a reader that finds nothing at all.
  const auto ports = read_port_section((dir / "ports.INI").string(), "IwsTarvel");
  ASSERT_TRUE(ports.has_value());
  ASSERT_EQ(ports->size(), 1u);
  EXPECT_EQ((*ports)[0].address, "http://p/");
  std::filesystem::remove_all(dir);
}

TEST(RegisteredTypesTable, RowsAlternateAndEveryCellIsEscaped) {
  // The numbers cover zero and 4294967295, the largest unsigned 32-bit value, which must not be
  // printed as -1. The TFault row puts special characters into the namespace and the last column.
  const RegisteredTypeRow rows[] = {
      {"Integer", "int", "http://www.w3.org/2001/XMLSchema", "", "(tkInteger)", 17, ""},
      {"TFault", "TFault", "urn:x&y", "TFault", "", 4294967295u, "Ext<1>"},
      {"Double", "double", "http://www.w3.org/2001/XMLSchema", "", "(tkFloat)", 0, ""},
  };
  // The Class cell joins class name, a blank and the kind, so the blank remains when either part
  // is empty: " (tkInteger)" and "TFault ". Row styles start with TblRow1 and alternate.
  EXPECT_EQ(registered_types_table(rows),
            "<a name=\"types\"></a><center><h3>Registered Types</h3>"
            "<table cellpadding=2 cellspacing=1 border=0><tr>"
            "<td class=\"TblHdr\">Type</td><td class=\"TblHdr\">XML Name</td>"
            "<td class=\"TblHdr\">Namespace</td><td class=\"TblHdr\">Class</td>"
            "<td class=\"TblHdr\">Address</td><td class=\"TblHdr\">ExtName</td></tr>"
            "<tr><td class=\"TblRow1\">Integer</td><td class=\"TblRow1\">int</td>"
            "<td class=\"TblRow1\">http://www.w3.org/2001/XMLSchema</td>"
            "<td class=\"TblRow1\"> (tkInteger)</td><td class=\"TblRow1\">17</td>"
            "<td class=\"TblRow1\"></td></tr>"
            "<tr><td class=\"TblRow0\">TFault</td><td class=\"TblRow0\">TFault</td>"
            "<td class=\"TblRow0\">urn:x&amp;y</td><td class=\"TblRow0\">TFault </td>"
            "<td class=\"TblRow0\">4294967295</td><td class=\"TblRow0\">Ext&lt;1&gt;</td></tr>"
            "<tr><td class=\"TblRow1\">Double</td><td class=\"TblRow1\">double</td>"
            "<td class=\"TblRow1\">http://www.w3.org/2001/XMLSchema</td>"
            "<td class=\"TblRow1\"> (tkFloat)</td><td class=\"TblRow1\">0</td>"
            "<td class=\"TblRow1\"></td></tr>"
            "</table></center>");
  // Without rows the result is empty text, with no heading and no header row.
  EXPECT_EQ(registered_types_table({}), "");
}

}  // namespace
}  // namespace publishing
