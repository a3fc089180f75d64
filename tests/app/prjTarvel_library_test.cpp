// The built prjTarvel.so as a host sees it: loaded with dlopen, three
// exports and nothing else, one SOAP request through HttpExtensionProc.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "platform/isapi/isapi.h"
#include "tests/support/fake_server.h"
#include "tests/support/soap_envelopes.h"

#ifndef PRJTARVEL_LIBRARY
#error "PRJTARVEL_LIBRARY must name the built library"
#endif

namespace {

// Keeps the library loaded for the object's lifetime. Pointers obtained from Symbol are valid only
// until the destructor unloads it, and Symbol must not be relied on before handle has been checked
// for null.
struct Library {
  Library() : handle(dlopen(PRJTARVEL_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle) dlclose(handle);
  }
  template <class F>
  F Symbol(const char* name) const {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
  void* handle;
};

TEST(PrjTarvelLibrary, ExportsExactlyTheThreeEntryPoints) {
  const std::string command = std::string("nm -D --defined-only '") + PRJTARVEL_LIBRARY + "'";
  // The deleter is pclose because a stream from popen must not be closed with fclose; it also
  // waits for the command to end.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::set<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    // With only two columns the name lands in the second variable, so it is moved over before
    // being stored.
    if (name.empty()) name = type;  // no address column
    names.insert(name);
  }
  // Comparing whole sets makes an additional export fail the test just as a missing one does.
  EXPECT_EQ(names, (std::set<std::string>{"GetExtensionVersion", "HttpExtensionProc", "TerminateExtension"}));
}

TEST(PrjTarvelLibrary, ServesASoapRequestThroughItsExports) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto version = lib.Symbol<PFN_GETEXTENSIONVERSION>("GetExtensionVersion");
  auto proc = lib.Symbol<PFN_HTTPEXTENSIONPROC>("HttpExtensionProc");
  auto terminate = lib.Symbol<PFN_TERMINATEEXTENSION>("TerminateExtension");
  ASSERT_TRUE(version && proc && terminate);

  HSE_VERSION_INFO info;
  // Filling the structure with "x" first proves that the library itself writes the version and
  // terminates the empty description.
  std::memset(&info, 'x', sizeof info);
  EXPECT_EQ(version(&info), 1);
  EXPECT_EQ(info.dwExtensionVersion, HSE_MAKE_VERSION(2, 0));
  EXPECT_STREQ(info.lpszExtensionDesc, "");

  support::FakeRequest r{.method = "POST", .path_info = "/soap/IwsTarvel"};
  r.body = test_support::double_request("1.5");
  r.variables["CONTENT_TYPE"] = "text/xml; charset=utf-8";
  support::FakeServer server(r);
  EXPECT_EQ(proc(&server.ecb()), static_cast<std::uint32_t>(HSE_STATUS_SUCCESS));
  const std::string reply = test_support::double_response("1.5");
  EXPECT_EQ(server.status_text(), "200 OK");
  EXPECT_EQ(server.header_block(), "Content-Type: text/xml\r\nContent-Length: " + std::to_string(reply.size()) + "\r\n\r\n");
  EXPECT_EQ(server.body(), reply);
  // Termination is called while lib is still in scope, so the code behind the pointer is still
  // loaded.
  EXPECT_EQ(terminate(HSE_TERM_MUST_UNLOAD), 1);
}

}  // namespace
