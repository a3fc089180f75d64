#pragma once
// The command line of isapi-host.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hosts::embedded {

struct ListenAddress {
  std::string host;  // "127.0.0.1", "::1", "0.0.0.0", "::"
  uint16_t port = 0;
};

struct Options {
  std::string extension;
  std::vector<ListenAddress> listen;  // default 127.0.0.1:8080
  std::string mount = "/prjTarvel";
  std::string document_root;          // base of PATH_TRANSLATED; default: working directory
  std::optional<uint16_t> server_port;  // SERVER_PORT to report instead of the local port
  unsigned workers = 64;
  unsigned io_threads = 0;  // 0: chosen from the number of cores
  std::size_t max_header_bytes = 16 * 1024;
  uint64_t max_body_bytes = 16 * 1024 * 1024;
  std::size_t max_connections = 1024;
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds grace{10'000};
  bool access_log = true;
  bool help = false;
  bool version = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError with a message naming the bad option.
Options parse_options(const std::vector<std::string>& args);
ListenAddress parse_listen(const std::string& text);
std::string usage_text();
std::string version_text();

}  // namespace hosts::embedded
