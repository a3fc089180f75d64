// The CGI-style variables both hosts fill from their request's description.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "hosts/ecb/cgi_variables.h"
#include "hosts/ecb/server_variables.h"

namespace ecb = hosts::ecb;

namespace {

// The shared HTTPS request; the tests below change single fields of it, and the first one's
// expected values repeat what is set here.
ecb::CgiRequest soap_call() {
  ecb::CgiRequest r;
  r.protocol = "HTTP/1.1";
  r.method = "POST";
  r.url = "/prjTarvel/soap/IwsTarvel";
  r.script_name = "/prjTarvel";
  r.path_info = "/soap/IwsTarvel";
  r.path_translated = "/srv/www/soap/IwsTarvel";
  r.query = "a=1&b";
  r.content_type = "text/xml; charset=utf-8";
  // The largest unsigned 64-bit value, which must come out with all its digits, neither negative
  // nor cut to 32 bits.
  r.content_length = 18446744073709551615ull;
  r.remote_addr = "192.0.2.7";
  r.remote_port = "50123";
  // Differs from the host name below, so SERVER_NAME shows which of the two it was taken from.
  r.local_addr = "::1";
  r.local_port = "8443";
  r.secure = true;
  r.software = "isapi-host/9.9";
  r.host = "service.example:8443";
  return r;
}

TEST(CgiVariables, EveryVariableComesFromTheDescription) {
  ecb::ServerVariables v;
  v.set("HTTP_LEFT_OVER", "from the last request");
  ecb::fill_cgi_variables(v, soap_call());
  // Some variables have no field of their own: REMOTE_HOST repeats the remote address,
  // SERVER_PORT_SECURE and HTTPS both follow `secure`, and GATEWAY_INTERFACE is constant.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"REQUEST_METHOD", "POST"},
      {"URL", "/prjTarvel/soap/IwsTarvel"},
      {"SCRIPT_NAME", "/prjTarvel"},
      {"PATH_INFO", "/soap/IwsTarvel"},
      {"PATH_TRANSLATED", "/srv/www/soap/IwsTarvel"},
      {"QUERY_STRING", "a=1&b"},
      {"CONTENT_TYPE", "text/xml; charset=utf-8"},
      {"CONTENT_LENGTH", "18446744073709551615"},
      {"REMOTE_ADDR", "192.0.2.7"},
      {"REMOTE_HOST", "192.0.2.7"},
      {"REMOTE_PORT", "50123"},
      {"LOCAL_ADDR", "::1"},
      {"SERVER_PORT", "8443"},
      {"SERVER_PORT_SECURE", "1"},
      {"HTTPS", "on"},
      {"SERVER_SOFTWARE", "isapi-host/9.9"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"SERVER_NAME", "service.example"},
  };
  for (const auto& [name, value] : expected) {
    const std::string* got = v.find(name);
    // ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(got, nullptr) << name;
    EXPECT_EQ(*got, value) << name;
  }
  // The table is cleared first: nothing of a former request is left.
  EXPECT_EQ(v.size(), expected.size());
  EXPECT_EQ(v.find("HTTP_LEFT_OVER"), nullptr);
}

TEST(CgiVariables, ServerNameIsTheHostWithoutItsPort) {
  struct Case {
    const char* host;
    const char* server_name;
  };
  // Colons inside the brackets of an IPv6 address do not start a port: "[2001:db8::1]:8080" loses
  // only ":8080", and "[2001:db8::1]" stays whole although it contains colons. The fallback to the
  // local address adds no brackets.
  const Case cases[] = {
      {"service.example:8443", "service.example"},
      {"service.example", "service.example"},
      {"[2001:db8::1]:8080", "[2001:db8::1]"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"10.0.0.1:80", "10.0.0.1"},
      {"", "::1"},  // no Host: the local address
  };
  for (const auto& c : cases) {
    ecb::CgiRequest r = soap_call();
    r.host = c.host;
    ecb::ServerVariables v;
    ecb::fill_cgi_variables(v, r);
    EXPECT_EQ(*v.find("SERVER_NAME"), c.server_name) << c.host;
  }
}

// Off and zero are written out as values; a variable left out would make find return null here.
TEST(CgiVariables, PlainHttpSaysSo) {
  ecb::CgiRequest r = soap_call();
  r.secure = false;
  r.content_length = 0;
  ecb::ServerVariables v;
  ecb::fill_cgi_variables(v, r);
  EXPECT_EQ(*v.find("HTTPS"), "off");
  EXPECT_EQ(*v.find("SERVER_PORT_SECURE"), "0");
  EXPECT_EQ(*v.find("CONTENT_LENGTH"), "0");
}

}  // namespace
