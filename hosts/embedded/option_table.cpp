/*
 * Defines the command-line options as one table and the parsers that check their values. A caller
 * looks a row up with find_option() and runs its setter, which checks the text and stores the
 * result in Options, or throws UsageError with a message that names the option. options_help()
 * prints the same rows, so an option added to the table gets its parsing and its help together.
 * The setters keep no state of their own: repeated options either overwrite the member or append
 * to it, and the order of calls decides which value stays.
 */
#include "hosts/embedded/option_table.h"

#include <array>
#include <charconv>
#include <cmath>
#include <type_traits>

#include "hosts/ecb/certificate_text.h"

namespace hosts::embedded {
namespace {

// Accepts the text only if the whole of it is a number within min and max, both included.
// from_chars skips no blanks and takes no leading "+", so " 80" and "+80" fail, and "80x" fails
// because parsing stops before the x. A number too large for T is reported through ec, not
// wrapped, and empty text is an error too. The message prints the bounds, so they should be ones a
// user can make sense of.
template <class T>
T parse_number(std::string_view option, const std::string& text, T min, T max) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    throw UsageError(std::string(option) + ": " + quoted_excerpt(text) + " is not a number from " + std::to_string(min) + " to " +
                     std::to_string(max));
  }
  return value;
}

// Reads decimal seconds, fractions included, and returns whole milliseconds. The upper limit of
// 86400 is one day, which also keeps the conversion to an integer far from overflow.
std::chrono::milliseconds parse_seconds(std::string_view option, const std::string& text, bool zero_allowed) {
  double secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  // Written as a positive test so that "nan", which from_chars accepts, fails it: each comparison
  // with NaN is false. "inf" passes here and is stopped by the upper limit below.
  const bool in_range = secs > 0 || (zero_allowed && secs == 0);
  if (ec != std::errc{} || end != text.data() + text.size() || !in_range || secs > 86400) {
    throw UsageError(std::string(option) + ": " + quoted_excerpt(text) + " is not a number of seconds (" +
                     (zero_allowed ? "0 or more" : "above 0") + ", at most 86400)");
  }
  // Rounding up keeps a small positive time from becoming 0, which several options read as a
  // switch-off: 0.0001 gives 1 ms, not 0. 1.5 gives 1500 ms.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(secs * 1000)));
}

// The setters the rows are built from, each for one member of Options.
template <auto Member>
using MemberType = std::remove_cvref_t<decltype(std::declval<Options&>().*Member)>;

// The number type comes from the member itself, so changing a member's type in Options changes the
// parsing with it. Min and Max are cast to that type and have to fit it, or the range checked
// would differ from the one written in the row.
template <auto Member, auto Min, auto Max>
void set_number(Options& o, std::string_view name, const std::string& v) {
  using T = MemberType<Member>;
  o.*Member = parse_number<T>(name, v, static_cast<T>(Min), static_cast<T>(Max));
}

// Zero is refused unless the row asks for it, so a row whose help gives 0 a meaning must pass
// true.
template <auto Member, bool ZeroAllowed = false>
void set_seconds(Options& o, std::string_view name, const std::string& v) {
  o.*Member = parse_seconds(name, v, ZeroAllowed);
}

// Stores the text unchecked, an empty one included; whether a file exists or a path makes sense is
// not decided here. A repeated option replaces the earlier text.
template <auto Member>
void set_text(Options& o, std::string_view, const std::string& v) {
  o.*Member = v;
}

// The value to store is fixed by the row and the text is ignored, so one member can have a switch
// that turns it on and another that turns it off.
template <auto Member, bool Value>
void set_switch(Options& o, std::string_view, const std::string&) {
  o.*Member = Value;
}

// Appends instead of assigning, which is what makes the option repeatable. parse_listen runs
// first, so a bad address throws before the list is touched.
template <auto Member>
void add_listen(Options& o, std::string_view name, const std::string& v) {
  (o.*Member).push_back(parse_listen(name, v));
}

// Where --config's help names the file read without it.
constexpr std::string_view kDefaultConfigMark = "@DEFAULT_CONFIG@";

// Each row gives the name, the value's name for the help (empty for a switch), the help text, the
// default as shown, and the setter. Row order is the order of the help. The default is text for
// the reader only: changing it here does not change the value in Options, so the two must be
// edited together. A help text that ends in a newline puts the default on a line of its own,
// otherwise it follows after a blank.
const auto kOptions = std::to_array<OptionRow>({
    {"--config", "FILE",
     "read settings from FILE before the command line,\n"
     "which wins. One option a line, \"name = value\" or a\n"
     "bare \"name\" for a switch, named as below without the\n"
     "leading \"--\"; # begins a comment line. Without\n"
     "--config, @DEFAULT_CONFIG@ is\n"
     "read if it exists.",
     "", set_text<&Options::config>, true},
    {"--extension", "PATH",
     "the extension library to load (required); it must\n"
     "export GetExtensionVersion, HttpExtensionProc and\n"
     "TerminateExtension",
     "", set_text<&Options::extension>},
    {"--listen", "ADDR:PORT",
     "address to listen on; repeat for several. IPv6 in\n"
     "brackets: [::1]:8080. 0.0.0.0:PORT for every IPv4\n"
     "address (also written :PORT or *:PORT), [::]:PORT\n"
     "for every IPv6 address; port 0 picks a free port.\n",
     "Default 127.0.0.1:8080, unless --listen-tls is given", add_listen<&Options::listen>},
    {"--listen-tls", "ADDR:PORT",
     "address to serve HTTPS on, as --listen; repeat for\n"
     "several. Needs --tls-cert and --tls-key. TLS 1.2\n"
     "and 1.3 only, ALPN http/1.1; the extension sees\n"
     "HTTPS \"on\", SERVER_PORT_SECURE \"1\" and this port as\n"
     "SERVER_PORT. The handshake must be done within\n"
     "--header-timeout",
     "", add_listen<&Options::listen_tls>},
    {"--tls-cert", "FILE",
     "the server's certificate, then its chain (PEM);\n"
     "read again on SIGHUP, with the key, for new\n"
     "connections (when the new pair does not load, the\n"
     "old one stays and the reason goes to standard error)",
     "", set_text<&Options::tls_cert>},
    {"--tls-key", "FILE", "the private key of the certificate (PEM, no pass phrase)", "",
     set_text<&Options::tls_key>},
    {"--tls-ciphers", "LIST",
     "OpenSSL cipher list for TLS 1.2, to widen or narrow\n"
     "the default: ECDHE with AES-GCM or ChaCha20-Poly1305\n"
     "only. TLS 1.3 uses its own suites",
     "",
     [](Options& o, std::string_view name, const std::string& v) {
       // An empty list is refused here, at parsing, with the option's name in the message. Whether
       // the names in a non-empty list are known ciphers is not checked at this point.
       if (v.empty()) throw UsageError(std::string(name) + " needs a cipher list");
       o.tls_ciphers = v;
     }},
    {"--tls-verify-client", "MODE",
     "ask HTTPS clients for a certificate: none, optional\n"
     "(the request goes on, and CERT_FLAGS says whether one\n"
     "was presented and whether it verified) or required\n"
     "(a handshake without a certificate that verifies\n"
     "against --tls-client-ca fails). Needs\n"
     "--tls-client-ca unless none.",
     "Default none",
     [](Options& o, std::string_view name, const std::string& v) {
       // The match is exact and case-sensitive: "Required" throws instead of leaving the mode at
       // its previous value, so a misspelling cannot quietly turn client verification down.
       if (v == "none") {
         o.tls_verify_client = ClientVerify::none;
       } else if (v == "optional") {
         o.tls_verify_client = ClientVerify::optional;
       } else if (v == "required") {
         o.tls_verify_client = ClientVerify::required;
       } else {
         throw UsageError(std::string(name) + ": " + quoted_excerpt(v) + " is not none, optional or required");
       }
     }},
    {"--tls-client-ca", "FILE",
     "the CAs (PEM) client certificates must chain to,\n"
     "those of HTTPS clients and those a --trusted-proxy\n"
     "passes on in Client-Cert (RFC 9440); read again on\n"
     "SIGHUP",
     "", set_text<&Options::tls_client_ca>},
    {"--tls-crl", "FILE",
     "certificate revocation lists (PEM) of those CAs: a\n"
     "revoked client certificate does not verify; read\n"
     "again on SIGHUP",
     "", set_text<&Options::tls_crl>},
    {"--tls-user-attribute", "NAME",
     "the subject attribute of a verified client\n"
     "certificate that becomes REMOTE_USER (say CN or\n"
     "emailAddress); AUTH_TYPE is then SSL/PCT.",
     "Default: none, REMOTE_USER stays empty",
     [](Options& o, std::string_view name, const std::string& v) {
       // The name is checked while parsing, so a misspelt attribute stops with a message instead
       // of leaving REMOTE_USER empty later.
       if (!ecb::known_attribute(v)) throw UsageError(std::string(name) + ": " + quoted_excerpt(v) + " is no attribute name");
       o.tls_user_attribute = v;
     }},
    {"--basic-auth-file", "FILE",
     "requests under the mount need HTTP Basic credentials\n"
     "of a user of FILE (htpasswd format, hashes of bcrypt\n"
     "$2b$/$2y$, SHA-512 $6$ or yescrypt $y$); others get\n"
     "401 and never reach the extension. Read again on\n"
     "SIGHUP (a file that does not load leaves the old\n"
     "users in place)",
     "", set_text<&Options::basic_auth_file>},
    {"--auth-realm", "TEXT", "the realm of the 401 challenge.", "Default: the mount without its /",
     [](Options& o, std::string_view name, const std::string& v) {
       // The bytes are read as unsigned because a plain char may be signed: 0xC3, the start of
       // many UTF-8 letters, would be -61, less than 0x20, and be refused as a control character.
       // Line breaks must be kept out since the realm goes into a response header.
       for (unsigned char c : v) {
         if (c < 0x20 || c == 0x7F) throw UsageError(std::string(name) + ": a control character in the realm");
       }
       // The length is counted in bytes, not characters, so a realm of 200 two-byte letters is too
       // long. The member is assigned only after both checks, so a refused realm leaves the
       // earlier one in place.
       if (v.empty() || v.size() > 256) throw UsageError(std::string(name) + ": 1 to 256 bytes");
       o.auth_realm = v;
     }},
    {"--auth-open-get", "",
     "GET and HEAD requests (WSDL, pages, WS-Inspection) go\n"
     "without credentials; the rest (SOAP calls) need them",
     "", set_switch<&Options::auth_open_get, true>},
    {"--auth-max-failures", "N",
     "failed authentications of one client address (the\n"
     "forwarded client behind a --trusted-proxy) within\n"
     "--auth-failure-window; past them its requests get 429\n"
     "with Retry-After, unchecked, for --auth-cooling.",
     "Default 10", set_number<&Options::auth_max_failures, 1, 1000000>},
    {"--auth-failure-window", "SEC", "see --auth-max-failures.", "Default 60",
     set_seconds<&Options::auth_failure_window>},
    {"--auth-cooling", "SEC", "see --auth-max-failures.", "Default 60", set_seconds<&Options::auth_cooling>},
    {"--auth-cache", "SEC",
     "how long credentials that verified are remembered,\n"
     "as a keyed digest, never the password, so that a\n"
     "client's next requests cost no hash; SIGHUP forgets\n"
     "them. 0: every request is hashed.",
     "Default 300", set_seconds<&Options::auth_cache, true>},
    {"--mount", "PATH",
     "URL path of the extension (SCRIPT_NAME); what follows\n"
     "it is the path info.",
     "Default /prjTarvel",
     [](Options& o, std::string_view name, const std::string& v) {
       // The empty test must come first, because front() of an empty string is undefined.
       if (v.empty() || v.front() != '/') throw UsageError(std::string(name) + ": " + quoted_excerpt(v) + " must begin with /");
       // Trailing slashes are dropped so that one mount has one spelling: "/app//" becomes "/app".
       // The size test keeps the root mount "/" from being emptied.
       std::string m = v;
       while (m.size() > 1 && m.back() == '/') m.pop_back();
       o.mount = m;
     }},
    {"--server-port", "N",
     "SERVER_PORT to report to the extension instead of the\n"
     "local port (behind a reverse proxy: its public port);\n"
     "not for the --listen-tls addresses",
     "",
     [](Options& o, std::string_view name, const std::string& v) {
       // The lowest port is 1 here, unlike in parse_listen: this number is only reported, so 0
       // could not stand for a port to be picked.
       o.server_port = parse_number<uint16_t>(name, v, 1, 65535);
     }},
    {"--document-root", "DIR", "base of PATH_TRANSLATED.", "Default: working directory",
     set_text<&Options::document_root>},
    {"--workers", "N",
     "threads that run the extension; more than the\n"
     "extension's own limit of concurrent requests.\n",
     "Default 64", set_number<&Options::workers, 1, 4096>},
    {"--io-threads", "N", "threads for network I/O.", "Default: usable cores, at most 4",
     set_number<&Options::io_threads, 1, 256>},
    {"--max-header-bytes", "N",
     "request line, header fields, chunk extensions and\n"
     "trailer fields of one request together; more gets\n"
     "431 and the connection is closed. 1024 to 1048576,\n",
     "default 16384", set_number<&Options::max_header_bytes, 1024, 1024 * 1024>},
    {"--max-body-bytes", "N", "request body; larger gets 413.", "Default 16777216",
     set_number<&Options::max_body_bytes, 0, 0xFFFFFFFEull>},
    {"--body-memory-bytes", "N",
     "of a request body kept in memory until the call (at\n"
     "least the 48 KiB delivered with it); the rest waits\n"
     "in a file without a name in --body-spool-dir.\n"
     "49152 to 16777216,\n",
     "default 65536", set_number<&Options::body_memory_bytes, 49152, 16 * 1024 * 1024>},
    {"--body-spool-dir", "DIR",
     "where the rest of a longer body waits for the call.\n", "Default: $TMPDIR, else /tmp",
     set_text<&Options::body_spool_dir>},
    {"--max-connections", "N",
     "open connections. At the limit the longest-idle\n"
     "kept-alive connection is closed to admit a new one,\n"
     "or when none is idle the one whose request headers\n"
     "have been arriving longest; when there is neither,\n"
     "nothing is accepted: new connections wait in the\n"
     "listen backlog until one ends.",
     "Default 1024", set_number<&Options::max_connections, 1, 1'000'000>},
    {"--header-timeout", "SEC",
     "time to receive a request's headers once it has\n"
     "begun.",
     "Default 10", set_seconds<&Options::header_timeout>},
    {"--idle-timeout", "SEC",
     "time a kept-alive connection may wait for its next\n"
     "request.",
     "Default 30", set_seconds<&Options::idle_timeout>},
    {"--read-timeout", "SEC",
     "time a ReadClient waits for more body bytes, and\n"
     "one write for a client that does not read (within\n"
     "--send-timeout).",
     "Default 30", set_seconds<&Options::read_timeout>},
    {"--body-timeout", "SEC",
     "time a request body may take, extended by one second\n"
     "for every --min-body-rate bytes received; a body\n"
     "that falls behind gets 408.",
     "Default 20", set_seconds<&Options::body_timeout>},
    {"--min-body-rate", "N",
     "bytes a second a body must keep up; 0 makes\n"
     "--body-timeout the time for the whole body.\n",
     "Default 500", set_number<&Options::min_body_rate, 0, 1ull << 40>},
    {"--send-timeout", "SEC",
     "time the replies may wait for a client that does\n"
     "not read them, extended by one second for every\n"
     "--min-send-rate bytes it took meanwhile; then the\n"
     "write fails (WriteClient returns FALSE) and the\n"
     "connection is closed.",
     "Default 10", set_seconds<&Options::send_timeout>},
    {"--min-send-rate", "N",
     "bytes a second a client must read while a reply\n"
     "waits for it; 0 makes --send-timeout the time for\n"
     "all waits.",
     "Default 500", set_number<&Options::min_send_rate, 0, 1ull << 40>},
    {"--max-extension-calls", "N",
     "calls of the extension at once; a request past them\n"
     "waits, after its headers and the part of its body\n"
     "delivered with the call are read, for a call to end,\n"
     "holding no worker. An extension with a limit of its\n"
     "own (prjTarvel.so: 32) should get that limit here, so\n"
     "that a burst costs time instead of errors.\n",
     "0 (the default): no limit but --workers", set_number<&Options::max_extension_calls, 0, 4096>},
    {"--queue-length", "N",
     "requests that may wait for a call; one more is\n"
     "answered 503 Service Unavailable with Retry-After.\n",
     "Default 512", set_number<&Options::queue_length, 0, 1'000'000>},
    {"--queue-timeout", "SEC",
     "how long a request may wait for a call, counted\n"
     "from its first byte; then it is answered 503 with\n"
     "Retry-After.",
     "Default 10", set_seconds<&Options::queue_timeout>},
    {"--grace", "SEC",
     "on SIGINT/SIGTERM, how long requests in flight may\n"
     "take to finish.",
     "Default 10", set_seconds<&Options::grace>},
    {"--access-log", "FILE",
     "write the access log to FILE (appended to; reopened\n"
     "on SIGHUP, for logrotate); - for standard output.\n",
     "Default -",
     [](Options& o, std::string_view name, const std::string& v) {
       // An empty name would otherwise be taken as a file name; standard output has to be asked
       // for with "-".
       if (v.empty()) throw UsageError(std::string(name) + ": give a file, or - for standard output");
       o.access_log_file = v;
       // Naming a file also turns the log on. With --no-access-log in the same settings, the
       // setter that runs last decides: a file given after it brings the log back.
       o.access_log = true;
     }},
    {"--access-log-format", "F",
     "clf (Common Log Format), combined (CLF, referer and\n"
     "user agent) or json (one object a line: time,\n"
     "remote_addr, forwarded_for, method, path, protocol,\n"
     "status, bytes_sent, duration, soap_action,\n"
     "user_agent, request_id; the id is a trusted proxy's\n"
     "X-Request-ID or traceparent trace id, else the\n"
     "host's own).",
     "Default clf",
     [](Options& o, std::string_view name, const std::string& v) {
       // Only the format is chosen here; the log is neither turned on nor off, so the order
       // relative to --no-access-log does not matter.
       if (v == "clf") {
         o.access_log_format = AccessLogFormat::clf;
       } else if (v == "combined") {
         o.access_log_format = AccessLogFormat::combined;
       } else if (v == "json") {
         o.access_log_format = AccessLogFormat::json;
       } else {
         throw UsageError(std::string(name) + ": " + quoted_excerpt(v) + " is not clf, combined or json");
       }
     }},
    {"--echo-request-id", "",
     "each reply carries the request's id (the access log's)\n"
     "in an X-Request-ID field.",
     "", set_switch<&Options::echo_request_id, true>},
    {"--no-access-log", "", "do not write the access log", "", set_switch<&Options::access_log, false>},
    {"--trusted-proxy", "CIDR",
     "a reverse proxy whose Forwarded or X-Forwarded-*\n"
     "fields decide the host, port, scheme and client\n"
     "address the extension sees (HTTP_HOST, SERVER_PORT,\n"
     "HTTPS, REMOTE_ADDR); repeat for several. An address\n"
     "(10.0.0.7, ::1) or a range (10.0.0.0/8, fd00::/8).\n"
     "From other peers those fields change nothing",
     "",
     [](Options& o, std::string_view name, const std::string& v) {
       const auto range = parse_ip_range(v);
       if (!range) throw UsageError(std::string(name) + ": " + quoted_excerpt(v) + " is not an address or a CIDR range");
       // 10.0.0.1/8 is more likely a mistyped address than the range 10.0.0.0/8.
       const auto slash = v.find('/');
       if (slash != std::string::npos && parse_ip(std::string_view(v).substr(0, slash)) != range->base) {
         throw UsageError(std::string(name) + ": " + quoted_excerpt(v) + " has bits set past its prefix: write " +
                          range->base.text() + v.substr(slash) + " for the range, or the address alone");
       }
       // Adds to the set instead of replacing it, so repeated options build up a list of proxies.
       // It is reached only by text that has parsed as a range.
       o.trusted_proxies.add(v);
     }},
    {"--admin-listen", "ADDR:PORT",
     "a second listener, never a public one, serving\n"
     "GET /metrics (Prometheus text format), /healthz and\n"
     "/readyz.",
     "Default: none",
     [](Options& o, std::string_view name, const std::string& v) { o.admin_listen = parse_listen(name, v); }},
    {"--drain-delay", "SEC",
     "on SIGTERM, how long to go on serving, with\n"
     "\"Connection: close\" on every reply and /readyz\n"
     "answering 503, before the graceful shutdown.\n",
     "Default 0", set_seconds<&Options::drain_delay, true>},
    {"--reuse-port", "",
     "listen with SO_REUSEPORT, so that several processes\n"
     "share one port (each gets a share of the connections)",
     "", set_switch<&Options::reuse_port, true>},
    {"--health-check", "URL",
     "ask URL (http://ADDR:PORT/PATH, say the admin\n"
     "listener's /readyz) once and exit: status 0 when it\n"
     "answers 200, 1 when it answers otherwise or not within\n"
     "5 seconds. Nothing is served and no settings file is\n"
     "read; for health checks where no HTTP client is\n"
     "installed",
     "", set_text<&Options::health_check>, true},
    {"--processes", "N",
     "serve with N worker processes under a supervisor,\n"
     "which holds the listening sockets and the admin\n"
     "listener, replaces a worker that crashes or hangs,\n"
     "and on SIGHUP starts new workers with the settings\n"
     "and the extension read anew. Each worker loads the\n"
     "extension and has its own pool of it (with\n"
     "prjTarvel.so: 32 requests at once in each worker).\n"
     "Without it, everything runs in this one process.\n",
     "1 to 256; default: one process",
     set_number<&Options::processes, 1, 256>},
    {"--restart-limit", "N",
     "with --processes: after N workers ended unexpectedly\n"
     "within --restart-window, no more are started until\n"
     "a reload or a restart; /readyz answers 503 and every\n"
     "request gets 503 with Retry-After meanwhile.\n",
     "Default 10", set_number<&Options::restart_limit, 1, 1'000'000>},
    {"--restart-window", "SEC", "the window of --restart-limit.", "Default 60",
     set_seconds<&Options::restart_window>},
    {"--hung-timeout", "SEC",
     "with --processes: a worker that finishes no call for\n"
     "SEC while calls are in flight, or does not answer the\n"
     "supervisor for SEC, is replaced (drained, then killed\n"
     "after --grace); 0: never.",
     "Default 60", set_seconds<&Options::hung_timeout, true>},
    {"--recycle-requests", "N",
     "with --processes: a worker that has answered N\n"
     "requests is replaced, its successor serving first;\n"
     "0: no bound.",
     "Default 0", set_number<&Options::recycle_requests, 0, (1ull << 62)>},
    {"--recycle-memory", "MIB",
     "with --processes: a worker whose resident memory\n"
     "reaches MIB mebibytes is replaced likewise; 0: no\n"
     "bound.",
     "Default 0",
     [](Options& o, std::string_view name, const std::string& v) {
       // The bound applies to mebibytes, before scaling. The largest input, 2^30, becomes 2^50
       // bytes, so the product cannot overflow 64 bits. 512 is stored as 536870912 bytes, and 0
       // stays 0, which means no bound.
       o.recycle_memory = parse_number<uint64_t>(name, v, 0, 1ull << 30) * 1024 * 1024;
     }},
    {"--recycle-age", "SEC",
     "with --processes: a worker that has served for SEC is\n"
     "replaced likewise; 0: no bound.",
     "Default 0", set_seconds<&Options::recycle_age, true>},
    {"--check-config", "",
     "check the settings and the command line, load the\n"
     "extension in a child process, print what would be\n"
     "served and exit: 0 when all is well, 1 with the\n"
     "reason otherwise. Also -t",
     "", set_switch<&Options::check_config, true>, true},
    {"--help", "", "this text", "", set_switch<&Options::help, true>, true},
    {"--version", "", "the version", "", set_switch<&Options::version, true>, true},
});

// The column where the help text begins, and the indent of its further lines.
constexpr std::size_t kHelpColumn = 26;

}  // namespace

// The span points into the static table, so it stays valid for the rest of the program and nothing
// is copied.
std::span<const OptionRow> option_table() { return kOptions; }

// Compares the full name including the leading "--", so a caller holding a bare name from a
// settings file has to add the dashes first. Abbreviations do not match. The result points into
// the static table and must not be freed; it is null for an unknown name, which the caller has to
// test.
const OptionRow* find_option(std::string_view name) {
  for (const auto& row : kOptions) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Builds each row in two steps: the left part with the name and value name, then the help text,
// split at its newlines and set in the right-hand column. For "--grace SEC" the left part is 13
// characters long, so 13 blanks bring the text to column 26. "--tls-user-attribute NAME" takes 27
// and gets two blanks, so its first line starts further right while its later lines still start at
// column 26.
std::string options_help() {
  std::string out;
  for (const auto& row : kOptions) {
    std::string line = "  ";
    line.append(row.name);
    if (!row.value_name.empty()) line.append(" ").append(row.value_name);
    // A name too long for its column keeps two blanks before the text.
    line.append(line.size() < kHelpColumn ? kHelpColumn - line.size() : 2, ' ');
    // A copy is needed because the row holds constant text, while the placeholder and the default
    // are worked in below.
    std::string help(row.help);
    // Only the first mark in a text is replaced, so a row should not use it twice.
    if (auto mark = help.find(kDefaultConfigMark); mark != std::string::npos) {
      help.replace(mark, kDefaultConfigMark.size(), default_config_file);
    }
    // A blank is put in only where the default would otherwise touch the preceding word; after a
    // newline or with an empty text it would just shift the line.
    if (!row.shown_default.empty()) help.append(help.empty() || help.back() == '\n' ? "" : " ").append(row.shown_default);
    // Runs at least once, so a row with empty help still prints its name. A text that ended in a
    // newline with no default after it would print a last line of blanks only.
    for (std::size_t begin = 0;;) {
      const auto end = help.find('\n', begin);
      // begin is 0 only for the first piece, which continues the line that already holds the name.
      // For later pieces the old content is replaced by the indent, since line is reused.
      if (begin != 0) line.assign(kHelpColumn, ' ');
      line.append(help, begin, end == std::string::npos ? std::string::npos : end - begin);
      out.append(line).append("\n");
      if (end == std::string::npos) break;
      begin = end + 1;
    }
  }
  return out;
}

ListenAddress parse_listen(std::string_view option, const std::string& text) {
  const std::string name(option);
  ListenAddress a;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The tests run in this order so that the character after the bracket is read only when there
    // is one; "[::1]" alone stops at the size test.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw UsageError(name + ": " + quoted_excerpt(text) + " is not [IPv6]:PORT");
    }
    a.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Searching from the end makes the last colon the separator, so an IPv6 address without
    // brackets leaves colons in the host. "::1:8080" splits into "::1" and "8080" and is then
    // refused below, as it could equally be read as an address without a port.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
      throw UsageError(name + ": " + quoted_excerpt(text) + " is not HOST:PORT");
    }
    a.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (a.host.find(':') != std::string::npos) {
      throw UsageError(name + ": write an IPv6 address in brackets, as [::1]:8080");
    }
  }
  // Both spellings of "any address" mean IPv4 only; every IPv6 address has to be asked for as
  // [::]. The value is stored as a numeric address, so later code need not know the short forms.
  if (a.host.empty() || a.host == "*") a.host = "0.0.0.0";
  // Mapped to the IPv4 loopback without a name lookup, so the result does not depend on the
  // machine's resolver. Only this exact lower-case spelling is replaced.
  if (a.host == "localhost") a.host = "127.0.0.1";
  a.port = parse_number<uint16_t>(name, port, 0, 65535);
  return a;
}

// Makes user text fit for an error message: printable ASCII stays, other bytes become \x and two
// hex digits, so a newline shows as \x0a and cannot break the message or steer a terminal. Quotes
// and backslashes pass unchanged, so the result is for reading and cannot be turned back into the
// input reliably.
std::string quoted_excerpt(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  // The cut is made on input bytes, so the output can be up to four times as long, plus the quotes
  // and dots. It may fall inside a UTF-8 character, which does no harm since those bytes are
  // escaped singly. Reading them as unsigned keeps c >> 4 within 0 to 15, a valid index into kHex.
  for (unsigned char c : text.substr(0, kExcerptBytes)) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // The dots stand inside the closing quote and appear only when something was cut; text of
  // exactly kExcerptBytes is shown whole without them.
  if (text.size() > kExcerptBytes) out.append("...");
  return out.append("'");
}

}  // namespace hosts::embedded
