/*
 * Tests a configuration without serving it, and prints what would be served. check_config goes
 * through addresses, TLS settings, access log and authentication files in turn, and the first
 * failure prints its reason to stderr and returns 1. The extension is tried last, in a child
 * process running this same program, so a crash while it loads ends the child and can still be
 * reported. check_extension does that loading and answers through its exit code.
 */
#include "hosts/embedded/config_check.h"

#include <arpa/inet.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "hosts/ecb/extension_library.h"
#include "hosts/embedded/client_certificate.h"
#include "hosts/embedded/password_file.h"
#include "hosts/embedded/tls_context.h"

extern char** environ;

namespace hosts::embedded {
namespace {

// A host with a colon is IPv6 and gets brackets, to keep its colons apart from the port's: "::1"
// with port 8080 gives "[::1]:8080".
std::string address_text(const ListenAddress& l) {
  return (l.host.find(':') != std::string::npos ? "[" + l.host + "]" : l.host) + ":" + std::to_string(l.port);
}

// The reason when the access log's file could not be written; empty when it can.
std::string access_log_problem(const Options& o) {
  if (!o.access_log || o.access_log_file == "-") return {};
  namespace fs = std::filesystem;
  // With an error_code the filesystem calls return false instead of throwing, so a path that
  // cannot be examined ends in one of the reasons below.
  std::error_code ec;
  const fs::path file(o.access_log_file);
  if (fs::is_directory(file, ec)) return o.access_log_file + " is a folder";
  if (fs::exists(file, ec)) return ::access(file.c_str(), W_OK) == 0 ? "" : o.access_log_file + " cannot be written";
  // A file that does not exist yet has to be created, so its folder must be writable. A bare name
  // such as "access.log" has no parent path and means the current folder.
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, ec)) return "the folder of " + o.access_log_file + " does not exist";
  return ::access(folder.c_str(), W_OK) == 0 ? "" : "the folder of " + o.access_log_file + " cannot be written";
}

// Gives text only for a death by signal, such as "the check ended by signal 11 (SIGSEGV)". A plain
// exit gives an empty string, and the caller then names no cause.
std::string status_text(int status) {
  if (WIFSIGNALED(status)) {
    const char* abbrev = ::sigabbrev_np(WTERMSIG(status));
    return "the check ended by signal " + std::to_string(WTERMSIG(status)) + (abbrev ? " (SIG" + std::string(abbrev) + ")" : "");
  }
  return "";
}

}  // namespace

int check_extension(const Options& options) {
  try {
    hosts::ecb::ExtensionLibrary extension(options.extension);
    const uint32_t v = extension.version();
    std::cout << "extension " << options.extension;
    if (!extension.description().empty()) std::cout << ": \"" << extension.description() << "\"";
    // The major version is in the high 16 bits and the minor in the low 16: 0x00060001 prints as
    // 6.1.
    std::cout << ", version " << (v >> 16) << "." << (v & 0xFFFF) << "\n";
    // terminate() runs the extension's own code; the description is already out should the process
    // die there.
    std::cout.flush();
    extension.terminate();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "isapi-host: " << e.what() << "\n";
    return 1;
  }
}

int check_config(const Options& o, const std::vector<std::string>& args) {
  auto fail = [](const std::string& reason) {
    std::cerr << "isapi-host: " << reason << "\n";
    return 1;
  };
  if (!o.config.empty()) std::cout << "settings read from " << o.config << "\n";
  // The addresses themselves are bound only when serving: an instance that
  // runs may hold them.
  std::vector<std::pair<const char*, ListenAddress>> addresses;
  for (const auto& l : o.listen) addresses.emplace_back("--listen", l);
  for (const auto& l : o.listen_tls) addresses.emplace_back("--listen-tls", l);
  if (o.admin_listen) addresses.emplace_back("--admin-listen", *o.admin_listen);
  for (const auto& [option, l] : addresses) {
    in6_addr any;
    // Both families are parsed into one in6_addr, which is large enough for either; the result is
    // thrown away. Only numeric addresses pass, so "localhost" is refused.
    if (::inet_pton(AF_INET, l.host.c_str(), &any) != 1 && ::inet_pton(AF_INET6, l.host.c_str(), &any) != 1) {
      return fail(std::string(option) + ": '" + l.host + "' is not an IP address");
    }
  }
  if (!o.listen_tls.empty()) {
    try {
      // Built only to see whether its constructor throws; it is dropped at the end of the block.
      TlsContext tls(TlsSettings{o.tls_cert, o.tls_key, o.tls_ciphers, o.tls_verify_client, o.tls_client_ca, o.tls_crl});
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }
  if (auto problem = access_log_problem(o); !problem.empty()) return fail("--access-log: " + problem);
  // The files of authentication, as the server reads them at start.
  try {
    if (!o.tls_client_ca.empty()) load_client_ca(o.tls_client_ca, o.tls_crl);
    if (!o.basic_auth_file.empty()) {
      std::vector<std::string> warnings;
      PasswordFile::load(o.basic_auth_file, warnings);
      // Warnings are printed but do not fail the check.
      for (const auto& w : warnings) std::cerr << "isapi-host: warning: " << w << "\n";
    }
  } catch (const std::runtime_error& e) {
    return fail(e.what());
  }

  // The extension in a child: the same program, told to load and describe it.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kCheckExtensionEnvironment) + "=1");
  std::vector<char*> envp;
  // The pointers are taken only when env_text is complete, since a later push_back could move the
  // strings and leave them dangling. argv below is built in the same order for the same reason.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // It reads the same command line and settings.
  std::vector<std::string> argv_text{"isapi-host"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child writes to the same stdout, so text still buffered here would appear after the
  // child's.
  std::cout.flush();
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the message is made from that and not from
  // errno.
  if (const int error = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data())) {
    return fail(std::string("cannot start the extension's check: ") + std::strerror(error));
  }
  int status = 0;
  // A signal handled by this process can interrupt the wait; the child is still running then, so
  // the wait is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string how = status_text(status);
    return fail("the extension cannot be served" + (how.empty() ? "" : ": " + how + " while loading " + o.extension));
  }

  // The printed address ends in one slash: "/" stays as it is, "/app" becomes "/app/".
  const std::string mount = o.mount == "/" ? "/" : o.mount + "/";
  // Inherited sockets take the place of the --listen addresses in this report; the TLS and admin
  // addresses are printed either way.
  if (!o.inherited_sockets.empty()) {
    std::cout << "listening on the " << o.inherited_sockets.size() << " sockets the service manager hands over\n";
  } else {
    for (const auto& l : o.listen) std::cout << "listening on http://" << address_text(l) << mount << "\n";
  }
  for (const auto& l : o.listen_tls) std::cout << "listening on https://" << address_text(l) << mount << "\n";
  if (o.admin_listen) std::cout << "admin listening on http://" << address_text(*o.admin_listen) << "/metrics\n";
  if (o.processes > 0) {
    std::cout << o.processes << " worker processes under a supervisor, each with its own pool of the extension\n";
  } else {
    std::cout << "one process\n";
  }
  std::cout << "the configuration is good\n";
  return 0;
}

}  // namespace hosts::embedded
