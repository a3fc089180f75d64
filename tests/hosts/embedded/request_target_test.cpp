// The request target split into URL, script name, path info and query, and
// the host an absolute form names.
#include <gtest/gtest.h>

#include <utility>

#include "hosts/embedded/request_target.h"

namespace he = hosts::embedded;

namespace {

// Checks split_request_target with a table of targets and mounts, then separately the authority it
// takes from an absolute form. Each row expects both the return value and the bad flag left in
// RequestTarget, which together tell a well-formed target outside the mount from a malformed one.
// The four parts are compared only after a successful split.
struct TargetCase {
  const char* target;
  const char* mount;
  bool ok;
  bool bad;
  // The path after percent-decoding and removal of dot segments, without scheme, authority or
  // query: /prjTarvel/x/../wsdl/./IwsTarvel gives /prjTarvel/wsdl/IwsTarvel.
  const char* url;
  // Spelled as the mount, not as the target: /PRJTARVEL/wsdl gives /prjTarvel here, while url
  // keeps the capitals. The mount "/" gives an empty string.
  const char* script;
  // The rest of url behind the mount: empty for the bare mount, "/" when a slash follows it.
  const char* path_info;
  const char* query;
};

const TargetCase kTargets[] = {
    {"/prjTarvel/soap/IwsTarvel", "/prjTarvel", true, false, "/prjTarvel/soap/IwsTarvel", "/prjTarvel",
     "/soap/IwsTarvel", ""},
    {"/prjTarvel", "/prjTarvel", true, false, "/prjTarvel", "/prjTarvel", "", ""},
    {"/prjTarvel/", "/prjTarvel", true, false, "/prjTarvel/", "/prjTarvel", "/", ""},
    {"/prjTarvel/?intf=IwsTarvel&types=1", "/prjTarvel", true, false, "/prjTarvel/", "/prjTarvel", "/",
     "intf=IwsTarvel&types=1"},
    {"/PRJTARVEL/wsdl", "/prjTarvel", true, false, "/PRJTARVEL/wsdl", "/prjTarvel", "/wsdl", ""},
    {"/prjTarvel/a%20b/%41", "/prjTarvel", true, false, "/prjTarvel/a b/A", "/prjTarvel", "/a b/A", ""},
    {"/prjTarvel/x/../wsdl/./IwsTarvel", "/prjTarvel", true, false, "/prjTarvel/wsdl/IwsTarvel", "/prjTarvel",
     "/wsdl/IwsTarvel", ""},
    {"http://example.com:8080/prjTarvel/wsdl?x", "/prjTarvel", true, false, "/prjTarvel/wsdl", "/prjTarvel",
     "/wsdl", "x"},
    {"HTTP://example.com?x", "/", true, false, "/", "", "/", "x"},
    {"/anything", "/", true, false, "/anything", "", "/anything", ""},
    // Outside the mount: not found, not malformed.
    {"/prjTarvelX/wsdl", "/prjTarvel", false, false, "", "", "", ""},
    {"/prjTarvel/../etc/passwd", "/prjTarvel", false, false, "", "", "", ""},
    {"/other", "/prjTarvel", false, false, "", "", "", ""},
    // Malformed.
    {"/prjTarvel/%4G", "/prjTarvel", false, true, "", "", "", ""},
    {"/prjTarvel/%4", "/prjTarvel", false, true, "", "", "", ""},
    {"/prjTarvel/%00x", "/prjTarvel", false, true, "", "", "", ""},
    {"prjTarvel", "/prjTarvel", false, true, "", "", "", ""},
    {"*", "/prjTarvel", false, true, "", "", "", ""},
    // An absolute form whose authority is no host.
    {"http:///prjTarvel/wsdl", "/prjTarvel", false, true, "", "", "", ""},
    {"http://user@example.com/prjTarvel/wsdl", "/prjTarvel", false, true, "", "", "", ""},
    {"http://example.com:8x/prjTarvel/wsdl", "/prjTarvel", false, true, "", "", "", ""},
};

TEST(RequestTarget, SplitsOffTheMount) {
  for (const auto& c : kTargets) {
    // A fresh object for each row, so that no flag or part of an earlier target can carry over.
    he::RequestTarget t;
    const bool ok = he::split_request_target(c.target, c.mount, t);
    EXPECT_EQ(ok, c.ok) << c.target;
    EXPECT_EQ(t.bad, c.bad) << c.target;
    if (!ok) continue;
    EXPECT_EQ(t.url, c.url) << c.target;
    EXPECT_EQ(t.script_name, c.script) << c.target;
    EXPECT_EQ(t.path_info, c.path_info) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
  }
}

TEST(RequestTarget, AnAbsoluteFormNamesTheHost) {
  // The authority keeps its port and the brackets of an IPv6 address; a target that starts with a
  // slash leaves it empty.
  const std::pair<const char*, const char*> cases[] = {
      {"http://example.com:8080/prjTarvel/wsdl?x", "example.com:8080"},
      {"https://[::1]/prjTarvel/", "[::1]"},
      {"http://example.com?x", "example.com"},
      {"/prjTarvel/wsdl", ""},
  };
  for (const auto& [target, authority] : cases) {
    he::RequestTarget t;
    // The mount "/" takes in each of these paths, so only the authority is under test.
    he::split_request_target(target, "/", t);
    EXPECT_EQ(t.authority, authority) << target;
  }
}

}  // namespace
