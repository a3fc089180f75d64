#pragma once
// The command line of isapi-host, and the configuration file it may read
// first.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hosts/embedded/access_log.h"
#include "hosts/embedded/client_certificate.h"
#include "hosts/embedded/ip_range.h"

namespace hosts::embedded {

struct ListenAddress {
  std::string host;  // "127.0.0.1", "::1", "0.0.0.0", "::"
  uint16_t port = 0;
};

struct Options {
  std::string extension;
  std::vector<ListenAddress> listen;  // default 127.0.0.1:8080 when listen_tls is empty too
  std::vector<ListenAddress> listen_tls;  // HTTPS
  std::string tls_cert, tls_key;
  std::string tls_ciphers;  // empty: the default list
  // Client certificates of the TLS listeners, and of a trusted proxy's
  // Client-Cert field: the CAs and CRL they are verified against, and the
  // subject attribute that names the user (empty: none does).
  ClientVerify tls_verify_client = ClientVerify::none;
  std::string tls_client_ca, tls_crl, tls_user_attribute;
  // HTTP Basic authentication of the mount against a password file.
  std::string basic_auth_file;
  std::string auth_realm;  // empty: the mount without its leading '/'
  bool auth_open_get = false;  // GET and HEAD go without credentials
  // Failed authentications of a client address: past auth_max_failures
  // within auth_failure_window it waits auth_cooling.
  unsigned auth_max_failures = 10;
  std::chrono::milliseconds auth_failure_window{60'000};
  std::chrono::milliseconds auth_cooling{60'000};
  // How long verified credentials are remembered (0: every request hashes).
  std::chrono::milliseconds auth_cache{300'000};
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
  // A request body has body_timeout, and one more second for every
  // min_body_rate bytes received (0: body_timeout for the whole body).
  std::chrono::milliseconds body_timeout{20'000};
  uint64_t min_body_rate = 500;
  // A body is kept in memory up to body_memory_bytes (at least the 48 KiB
  // delivered with the call), beyond it in an unnamed file in
  // body_spool_dir (empty: $TMPDIR, else /tmp).
  std::size_t body_memory_bytes = 64 * 1024;
  std::string body_spool_dir;
  // The replies' waits for a client that does not take them may add up to
  // send_timeout, and one more second for every min_send_rate bytes it took
  // while waited for (0: send_timeout in all).
  std::chrono::milliseconds send_timeout{10'000};
  uint64_t min_send_rate = 500;
  std::chrono::milliseconds grace{10'000};
  // Calls of HttpExtensionProc at once (0: as many as there are workers);
  // past them requests wait, at most queue_length of them, each at most
  // queue_timeout, and are then answered 503.
  std::size_t max_extension_calls = 0;
  std::size_t queue_length = 512;
  std::chrono::milliseconds queue_timeout{10'000};
  bool access_log = true;
  std::string access_log_file = "-";  // "-": standard output
  AccessLogFormat access_log_format = AccessLogFormat::clf;
  // Whether each reply carries the request's id in X-Request-ID.
  bool echo_request_id = false;
  TrustedProxies trusted_proxies;
  std::optional<ListenAddress> admin_listen;
  std::chrono::milliseconds drain_delay{0};
  bool reuse_port = false;
  // Worker processes under a supervisor (0: serve in this process).
  unsigned processes = 0;
  // restart_limit crashes within restart_window stop the restarts.
  unsigned restart_limit = 10;
  std::chrono::milliseconds restart_window{60'000};
  // A worker none of whose calls ends for this long, or that does not answer
  // the supervisor for this long, is replaced (0: never).
  std::chrono::milliseconds hung_timeout{60'000};
  // A worker past one of these is replaced (0: no bound).
  uint64_t recycle_requests = 0;
  uint64_t recycle_memory = 0;  // resident bytes
  std::chrono::milliseconds recycle_age{0};
  bool check_config = false;
  // Listening sockets handed over by the service manager, used instead of
  // listen (not an option: main fills it from the environment).
  std::vector<int> inherited_sockets;
  // In a worker process: the TLS listening sockets of the supervisor, used
  // instead of listen_tls, and whether the listeners are shared with other
  // workers (so that stopping leaves their queues to the others).
  std::vector<int> inherited_tls_sockets;
  bool shared_listeners = false;
  std::string config;  // the configuration file given with --config
  std::string health_check;  // --health-check URL: ask it and exit
  bool help = false;
  bool version = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The configuration file of the installed service.
inline constexpr const char* default_config_file = "/etc/prjtarvel/isapi-host.conf";

// Reads the configuration file named by --config, or else default_config when
// that file exists (empty: none), then the command line, which wins: a
// --listen, --listen-tls or --trusted-proxy there replaces every one of the file. A configuration file
// holds one option a line, "name = value" or a bare "name" for a switch, the
// names as on the command line without the leading "--"; blank lines and
// lines beginning with # are skipped.
// Throws UsageError with a message naming the bad option (and the file and
// line it came from).
Options parse_options(const std::vector<std::string>& args, const std::string& default_config = {});
std::string usage_text();
std::string version_text();

}  // namespace hosts::embedded
