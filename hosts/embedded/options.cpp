/*
 * Builds the host's settings from a configuration file and the command line, and holds the usage
 * and version texts. Both sources go through apply_options, a file line being rewritten as one
 * "--name=value" argument first, so they share names, ranges and messages. parse_options sets the
 * order: a trial pass over the command line, then the file, then the command line again over it,
 * and last the defaults and the checks that involve several options. A bad setting is reported by
 * throwing UsageError, which abandons the whole parse.
 */
#include "hosts/embedded/options.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>

namespace hosts::embedded {
namespace {

// Takes the whole text or nothing: "10x", an empty text and a leading space or plus sign are
// refused. Reading straight into T lets from_chars report a number too big for the type, such as
// 70000 for uint16_t, which ends in the same message as one outside min and max.
template <class T>
T parse_number(const std::string& option, const std::string& text, T min, T max) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    throw UsageError(option + ": '" + text + "' is not a number from " + std::to_string(min) +
                     " to " + std::to_string(max));
  }
  return value;
}

// Accepts fractions and turns them into whole milliseconds. The result is rounded up, so that a
// small value above zero, such as 0.0001, becomes 1 ms and not 0.
std::chrono::milliseconds parse_seconds(const std::string& option, const std::string& text,
                                        bool zero_allowed = false) {
  double secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  // Written as what is allowed, so that "nan", which from_chars can read, fails too: its
  // comparisons are false. "inf" passes here and is stopped by the upper limit.
  const bool in_range = secs > 0 || (zero_allowed && secs == 0);
  if (ec != std::errc{} || end != text.data() + text.size() || !in_range || secs > 86400) {
    throw UsageError(option + ": '" + text + "' is not a number of seconds (" +
                     (zero_allowed ? "0 or more" : "above 0") + ", at most 86400)");
  }
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(secs * 1000)));
}

}  // namespace

// Splits HOST:PORT or [IPv6]:PORT. It checks the form and the port, but not whether the host is an
// address: other names than the two replaced below are passed on as written.
ListenAddress parse_listen(const std::string& text) {
  ListenAddress a;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // Refuses a missing bracket, "[::1]" without a port and "[::1]8080" without the colon. The
    // size test must come before text[close + 1] is read.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw UsageError("--listen: '" + text + "' is not [IPv6]:PORT");
    }
    // In "[::1]:8080" the closing bracket is at 4, so the host is the 3 characters from 1 and the
    // port starts at 6.
    a.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits, so an unbracketed "::1:8080" leaves the host "::1", whose colons give
    // it away below. Splitting at the first colon would blame the port instead.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
      throw UsageError("--listen: '" + text + "' is not HOST:PORT");
    }
    a.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (a.host.find(':') != std::string::npos) {
      throw UsageError("--listen: write an IPv6 address in brackets, as [::1]:8080");
    }
  }
  // ":8080" and "*:8080" both mean every IPv4 address.
  if (a.host.empty() || a.host == "*") a.host = "0.0.0.0";
  if (a.host == "localhost") a.host = "127.0.0.1";
  a.port = parse_number<uint16_t>("--listen", port, 0, 65535);
  return a;
}

namespace {

// Applies the options of args to o, in order; a later one overrides an
// earlier one, except --listen, which adds an address.
void apply_options(Options& o, const std::vector<std::string>& args) {
  // value() may move i forward, so one round can use up two arguments.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    // Splits at the first "=", so a value may hold more of them: "--tls-ciphers=a=b" gives "a=b".
    // An argument that does not begin with "--" is left whole.
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool took_value = false;
    // Fetches the option's value when a branch asks for it: the text after "=", else the next
    // argument, whatever it looks like ("--config --help" names a file "--help"). A branch must
    // call it at most once, since without "=" each call uses up another argument. Asking also sets
    // took_value, which the check at the end of the loop needs.
    auto value = [&]() -> std::string {
      took_value = true;
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
      return args[++i];
    };
    if (name == "--config") {
      // Just notes the name; parse_options decides when the file is read.
      o.config = value();
    } else if (name == "--help" || name == "-h") {
      o.help = true;
    } else if (name == "--version") {
      o.version = true;
    } else if (name == "--extension") {
      o.extension = value();
    } else if (name == "--listen") {
      o.listen.push_back(parse_listen(value()));
    } else if (name == "--listen-tls") {
      try {
        o.listen_tls.push_back(parse_listen(value()));
      } catch (const UsageError& e) {
        throw UsageError("--listen-tls" + std::string(e.what()).substr(std::string("--listen").size()));
      }
    } else if (name == "--tls-cert") {
      o.tls_cert = value();
    } else if (name == "--tls-key") {
      o.tls_key = value();
    } else if (name == "--tls-ciphers") {
      o.tls_ciphers = value();
      if (o.tls_ciphers.empty()) throw UsageError("--tls-ciphers needs a cipher list");
    } else if (name == "--mount") {
      std::string m = value();
      // After this check the loop below can strip trailing slashes and still keep a lone "/":
      // "/app//" becomes "/app". Code that joins paths to the mount can count on a trailing slash
      // for the root alone.
      if (m.empty() || m.front() != '/') throw UsageError("--mount: '" + m + "' must begin with /");
      while (m.size() > 1 && m.back() == '/') m.pop_back();
      o.mount = m;
    } else if (name == "--document-root") {
      o.document_root = value();
    } else if (name == "--server-port") {
      // Starts at 1, unlike a listening port: this is a number to report, so 0 for "any free port"
      // has no meaning here.
      o.server_port = parse_number<uint16_t>(name, value(), 1, 65535);
    } else if (name == "--workers") {
      o.workers = parse_number<unsigned>(name, value(), 1, 4096);
    } else if (name == "--io-threads") {
      o.io_threads = parse_number<unsigned>(name, value(), 1, 256);
    } else if (name == "--max-header-bytes") {
      o.max_header_bytes = parse_number<std::size_t>(name, value(), 1024, 1024 * 1024);
    } else if (name == "--max-body-bytes") {
      o.max_body_bytes = parse_number<uint64_t>(name, value(), 0, 0xFFFFFFFEull);
    } else if (name == "--max-connections") {
      o.max_connections = parse_number<std::size_t>(name, value(), 1, 1'000'000);
    } else if (name == "--header-timeout") {
      o.header_timeout = parse_seconds(name, value());
    } else if (name == "--idle-timeout") {
      o.idle_timeout = parse_seconds(name, value());
    } else if (name == "--read-timeout") {
      o.read_timeout = parse_seconds(name, value());
    } else if (name == "--body-timeout") {
      o.body_timeout = parse_seconds(name, value());
    } else if (name == "--min-body-rate") {
      o.min_body_rate = parse_number<uint64_t>(name, value(), 0, 1ull << 40);
    } else if (name == "--send-timeout") {
      o.send_timeout = parse_seconds(name, value());
    } else if (name == "--min-send-rate") {
      o.min_send_rate = parse_number<uint64_t>(name, value(), 0, 1ull << 40);
    } else if (name == "--max-extension-calls") {
      o.max_extension_calls = parse_number<std::size_t>(name, value(), 0, 4096);
    } else if (name == "--queue-length") {
      o.queue_length = parse_number<std::size_t>(name, value(), 0, 1'000'000);
    } else if (name == "--queue-timeout") {
      o.queue_timeout = parse_seconds(name, value());
    } else if (name == "--grace") {
      o.grace = parse_seconds(name, value());
    } else if (name == "--no-access-log") {
      // This and --access-log set the same flag, so the later of the two decides.
      o.access_log = false;
    } else if (name == "--access-log") {
      o.access_log_file = value();
      if (o.access_log_file.empty()) throw UsageError("--access-log: give a file, or - for standard output");
      // Turns the log on again, so that --access-log on the command line overrides no-access-log
      // in the file. --access-log-format leaves the flag alone.
      o.access_log = true;
    } else if (name == "--access-log-format") {
      const std::string f = value();
      if (f == "clf") {
        o.access_log_format = AccessLogFormat::clf;
      } else if (f == "json") {
        o.access_log_format = AccessLogFormat::json;
      } else {
        throw UsageError("--access-log-format: '" + f + "' is neither clf nor json");
      }
    } else if (name == "--trusted-proxy") {
      const std::string range = value();
      try {
        o.trusted_proxies.add(range);
      } catch (const std::invalid_argument& e) {
        // main catches UsageError around the parsing, so the range's own exception is turned into
        // one, with the option's name in front.
        throw UsageError("--trusted-proxy: " + std::string(e.what()));
      }
    } else if (name == "--admin-listen") {
      try {
        o.admin_listen = parse_listen(value());
      } catch (const UsageError& e) {
        throw UsageError("--admin-listen" + std::string(e.what()).substr(std::string("--listen").size()));
      }
    } else if (name == "--drain-delay") {
      // The one time setting that may be 0, which means no drain phase.
      o.drain_delay = parse_seconds(name, value(), true);
    } else if (name == "--reuse-port") {
      o.reuse_port = true;
    } else {
      // No branch has called value() here, so i still points at the argument as the user wrote it,
      // with any "=value" part.
      throw UsageError("unknown option '" + args[i] + "' (see --help)");
    }
    // Catches a value given to a switch, such as "--reuse-port=yes" or the file line "reuse-port =
    // yes": switches do not call value(). Without this the value would be dropped in silence, and
    // "= no" would switch the option on.
    if (inline_value && !took_value) throw UsageError(name + " takes no value");
  }
}

// Strips "\r" as well, so files with Windows line ends read the same.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  // A text of blanks alone must leave here: substr would throw for a start of npos.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Applies the file's lines to o from top to bottom, so a later line overrides an earlier one, and
// list options such as listen add up.
void apply_config_file(Options& o, const std::string& file) {
  std::ifstream in(file);
  std::error_code ec;
  // Opening a directory for reading can succeed on Linux, and it would then look like an empty
  // file. The error-code overload keeps a failed lookup from throwing a different exception type.
  if (!in || std::filesystem::is_directory(file, ec)) throw UsageError("cannot read the configuration file " + file);
  std::string line;
  // Blank and comment lines are counted too, so that the number in a message matches what an
  // editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    line = trimmed(line);
    // "#" counts at the start of a line alone; after a value it is part of the value.
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    // Without "=", eq is npos and substr takes the whole line: a bare switch name.
    const std::string name = trimmed(line.substr(0, eq));
    const std::string where = file + ":" + std::to_string(number) + ": ";
    // Names are written without dashes, and config, help and version belong to the command line.
    // Refusing config also means one file cannot pull in another.
    if (name.empty() || name.front() == '-' || name == "config" || name == "help" || name == "version") {
      throw UsageError(where + "'" + line + "' is not an option of a configuration file");
    }
    std::string arg = "--" + name;
    // "workers = 8" becomes "--workers=8". "mount =" becomes "--mount=", an empty value that the
    // option's own check then judges, not a missing one.
    if (eq != std::string::npos) arg += "=" + trimmed(line.substr(eq + 1));
    try {
      // Each line is applied by itself, so an option without its value gets "needs a value" and
      // cannot swallow the next line.
      apply_options(o, {arg});
    } catch (const UsageError& e) {
      // Puts the place in front, so a bad third line of host.conf starts with "host.conf:3: ".
      throw UsageError(where + e.what());
    }
  }
  // getline stops the loop at the end of the file and on a read error alike; bad() tells them
  // apart, so a file read halfway is not taken as complete.
  if (in.bad()) throw UsageError("cannot read the configuration file " + file);
}

}  // namespace

Options parse_options(const std::vector<std::string>& args, const std::string& default_config) {
  // The command line is read twice: first for --config and for whether it
  // names addresses or proxies of its own, then over the file's settings, so
  // it wins.
  Options command_line;
  // This pass also checks every argument, so a mistake on the command line is reported before any
  // file is opened.
  apply_options(command_line, args);
  // Leaves before the file is read, so --help and --version work even when the configuration file
  // is broken.
  if (command_line.help || command_line.version) return command_line;

  Options o;
  std::error_code ec;
  if (!command_line.config.empty()) {
    // A file named by the user must be readable; the default one below may be absent.
    apply_config_file(o, command_line.config);
  } else if (!default_config.empty() && std::filesystem::exists(default_config, ec)) {
    apply_config_file(o, default_config);
    // Records that the default file was used, which main reports at start. For a file named on the
    // command line, the second pass fills this in.
    o.config = default_config;
  }
  // A list given on the command line replaces the file's, as one value does.
  if (!command_line.listen.empty()) o.listen.clear();
  // The lists must be emptied before the second pass, which appends to them. Each is judged by
  // itself: --listen on the command line drops the file's listen lines but keeps its listen-tls
  // ones.
  if (!command_line.listen_tls.empty()) o.listen_tls.clear();
  if (!command_line.trusted_proxies.empty()) o.trusted_proxies = TrustedProxies{};
  apply_options(o, args);
  if (o.help || o.version) return o;
  // Checked after both sources are merged, so the file may supply the extension, and likewise the
  // certificate and key below.
  if (o.extension.empty()) throw UsageError("--extension is required (see --help)");
  if (!o.listen_tls.empty() && (o.tls_cert.empty() || o.tls_key.empty())) {
    throw UsageError("--listen-tls needs --tls-cert and --tls-key");
  }
  if (o.listen.empty() && o.listen_tls.empty()) o.listen.push_back({"127.0.0.1", 8080});
  // With port 0 the system picks a free port, so there is nothing to compare.
  if (o.admin_listen && o.admin_listen->port != 0) {
    std::vector<ListenAddress> public_addresses = o.listen;
    public_addresses.insert(public_addresses.end(), o.listen_tls.begin(), o.listen_tls.end());
    for (const auto& l : public_addresses) {
      if (l.port == o.admin_listen->port && (l.host == o.admin_listen->host || l.host == "0.0.0.0" || l.host == "::")) {
        throw UsageError("--admin-listen: the admin listener cannot share a public address");
      }
    }
  }
  return o;
}

std::string version_text() { return "isapi-host 1.0.0\n"; }

// The raw string is interrupted once to insert default_config_file. The other defaults and limits
// are plain text and must be edited together with the code: "1024 to 1048576" repeats the bounds
// given to parse_number for --max-header-bytes.
std::string usage_text() {
  return R"(Usage: isapi-host --extension LIBRARY [options]
  or:  isapi-host --config FILE [options]

Serves an ISAPI-style extension library over HTTP/1.1.

  --config FILE           read settings from FILE before the command line,
                          which wins. One option a line, "name = value" or a
                          bare "name" for a switch, named as below without the
                          leading "--"; # begins a comment line. Without
                          --config, )" + std::string(default_config_file) + R"( is
                          read if it exists.
  --extension PATH        the extension library to load (required); it must
                          export GetExtensionVersion, HttpExtensionProc and
                          TerminateExtension
  --listen ADDR:PORT      address to listen on; repeat for several. IPv6 in
                          brackets: [::1]:8080. 0.0.0.0:PORT for every IPv4
                          address, [::]:PORT for every IPv6 address; port 0
                          picks a free port.
                          Default 127.0.0.1:8080, unless --listen-tls is given
  --listen-tls ADDR:PORT  address to serve HTTPS on, as --listen; repeat for
                          several. Needs --tls-cert and --tls-key. TLS 1.2
                          and 1.3 only, ALPN http/1.1; the extension sees
                          HTTPS "on", SERVER_PORT_SECURE "1" and this port as
                          SERVER_PORT. The handshake must be done within
                          --header-timeout
  --tls-cert FILE         the server's certificate, then its chain (PEM);
                          read again on SIGHUP, with the key, for new
                          connections (when the new pair does not load, the
                          old one stays and the reason goes to standard error)
  --tls-key FILE          the private key of the certificate (PEM, no pass phrase)
  --tls-ciphers LIST      OpenSSL cipher list for TLS 1.2, to widen or narrow
                          the default: ECDHE with AES-GCM or ChaCha20-Poly1305
                          only. TLS 1.3 uses its own suites
  --mount PATH            URL path of the extension (SCRIPT_NAME); what follows
                          it is the path info. Default /prjTarvel
  --server-port N         SERVER_PORT to report to the extension instead of the
                          local port (behind a reverse proxy: its public port);
                          not for the --listen-tls addresses
  --document-root DIR     base of PATH_TRANSLATED. Default: working directory
  --workers N             threads that run the extension; more than the
                          extension's own limit of concurrent requests.
                          Default 64
  --io-threads N          threads for network I/O. Default: usable cores, at most 4
  --max-header-bytes N    request line, header fields, chunk extensions and
                          trailer fields of one request together; more gets
                          431 and the connection is closed. 1024 to 1048576,
                          default 16384
  --max-body-bytes N      request body; larger gets 413. Default 16777216
  --max-connections N     open connections. At the limit the longest-idle
                          kept-alive connection is closed to admit a new one,
                          or when none is idle the one whose request headers
                          have been arriving longest; when there is neither,
                          the new one is closed at once. Default 1024
  --header-timeout SEC    time to receive a request's headers once it has
                          begun. Default 10
  --idle-timeout SEC      time a kept-alive connection may wait for its next
                          request. Default 30
  --read-timeout SEC      time to wait for more body bytes. Default 30
  --body-timeout SEC      time a request body may take, extended by one second
                          for every --min-body-rate bytes received; a body
                          that falls behind gets 408. Default 20
  --min-body-rate N       bytes a second a body must keep up; 0 makes
                          --body-timeout the time for the whole body.
                          Default 500
  --send-timeout SEC      time the replies may wait for a client that does
                          not read them, extended by one second for every
                          --min-send-rate bytes it took meanwhile; then the
                          write fails (WriteClient returns FALSE) and the
                          connection is closed. Default 10
  --min-send-rate N       bytes a second a client must read while a reply
                          waits for it; 0 makes --send-timeout the time for
                          all waits. Default 500
  --max-extension-calls N calls of the extension at once; a request past them
                          waits, after its headers and the part of its body
                          delivered with the call are read, for a call to end,
                          holding no worker. An extension with a limit of its
                          own (prjTarvel.so: 32) should get that limit here, so
                          that a burst costs time instead of errors.
                          0 (the default): no limit but --workers
  --queue-length N        requests that may wait for a call; one more is
                          answered 503 Service Unavailable with Retry-After.
                          Default 1024
  --queue-timeout SEC     how long a request may wait for a call; then it is
                          answered 503 with Retry-After. Default 10
  --grace SEC             on SIGINT/SIGTERM, how long requests in flight may
                          take to finish. Default 10
  --access-log FILE       write the access log to FILE (appended to; reopened
                          on SIGHUP, for logrotate); - for standard output.
                          Default -
  --access-log-format F   clf (Common Log Format) or json (one object a line:
                          time, remote_addr, forwarded_for, method, path,
                          protocol, status, bytes_sent, duration, soap_action,
                          user_agent, request_id). Default clf
  --trusted-proxy CIDR    a reverse proxy whose Forwarded or X-Forwarded-*
                          fields decide the host, port, scheme and client
                          address the extension sees (HTTP_HOST, SERVER_PORT,
                          HTTPS, REMOTE_ADDR); repeat for several. An address
                          (10.0.0.7, ::1) or a range (10.0.0.0/8, fd00::/8).
                          From other peers those fields change nothing
  --admin-listen ADDR:PORT  a second listener, never a public one, serving
                          GET /metrics (Prometheus text format), /healthz and
                          /readyz. Default: none
  --drain-delay SEC       on SIGTERM, how long to go on serving, with
                          "Connection: close" on every reply and /readyz
                          answering 503, before the graceful shutdown.
                          Default 0
  --reuse-port            listen with SO_REUSEPORT, so that several processes
                          share one port (each gets a share of the connections)
  --no-access-log         do not write the access log (Common Log Format,
                          one line per request, on standard output)
  --help                  this text
  --version               the version

The address actually listened on is printed on standard error at start, as
"isapi-host: listening on http://ADDR:PORT/MOUNT" (https:// for
--listen-tls).

On SIGHUP the access log file is reopened and the TLS certificate and key
are read again.
)";
}

}  // namespace hosts::embedded
