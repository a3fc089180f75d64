#include "hosts/embedded/options.h"

#include <filesystem>
#include <fstream>

#include "hosts/embedded/option_table.h"
#include "hosts/embedded/version.h"

namespace hosts::embedded {
namespace {

// Applies the options of args to o, in order; a later one overrides an
// earlier one, except the lists (--listen, --listen-tls, --trusted-proxy),
// which add to theirs.
void apply_options(Options& o, const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "-h") name = "--help";
    if (name == "-t") name = "--check-config";
    const OptionRow* row = find_option(name);
    if (!row) throw UsageError("unknown option '" + args[i] + "' (see --help)");
    std::string value;
    if (row->value_name.empty()) {
      if (inline_value) throw UsageError(name + " takes no value");
    } else if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      throw UsageError(name + " needs a value");
    }
    row->set(o, row->name, value);
  }
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

void apply_config_file(Options& o, const std::string& file) {
  std::ifstream in(file);
  std::error_code ec;
  if (!in || std::filesystem::is_directory(file, ec)) throw UsageError("cannot read the configuration file " + file);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    const std::string name = trimmed(line.substr(0, eq));
    const std::string where = file + ":" + std::to_string(number) + ": ";
    const OptionRow* row = find_option("--" + name);
    if (name.empty() || name.front() == '-' || (row && row->command_line_only)) {
      throw UsageError(where + "'" + line + "' is not an option of a configuration file");
    }
    std::string arg = "--" + name;
    if (eq != std::string::npos) arg += "=" + trimmed(line.substr(eq + 1));
    try {
      apply_options(o, {arg});
    } catch (const UsageError& e) {
      throw UsageError(where + e.what());
    }
  }
  if (in.bad()) throw UsageError("cannot read the configuration file " + file);
}

}  // namespace

Options parse_options(const std::vector<std::string>& args, const std::string& default_config) {
  // The command line is read twice: first for --config and for whether it
  // names addresses or proxies of its own, then over the file's settings, so
  // it wins.
  Options command_line;
  apply_options(command_line, args);
  if (command_line.help || command_line.version || !command_line.health_check.empty()) return command_line;

  Options o;
  std::error_code ec;
  if (!command_line.config.empty()) {
    apply_config_file(o, command_line.config);
  } else if (!default_config.empty() && std::filesystem::exists(default_config, ec)) {
    apply_config_file(o, default_config);
    o.config = default_config;
  }
  // A list given on the command line replaces the file's, as one value does.
  if (!command_line.listen.empty()) o.listen.clear();
  if (!command_line.listen_tls.empty()) o.listen_tls.clear();
  if (!command_line.trusted_proxies.empty()) o.trusted_proxies = TrustedProxies{};
  apply_options(o, args);
  if (o.help || o.version) return o;
  if (o.extension.empty()) throw UsageError("--extension is required (see --help)");
  if (!o.listen_tls.empty() && (o.tls_cert.empty() || o.tls_key.empty())) {
    throw UsageError("--listen-tls needs --tls-cert and --tls-key");
  }
  if (o.tls_verify_client != ClientVerify::none && o.tls_client_ca.empty()) {
    throw UsageError("--tls-verify-client needs --tls-client-ca");
  }
  if (!o.tls_crl.empty() && o.tls_client_ca.empty()) throw UsageError("--tls-crl needs --tls-client-ca");
  if (o.listen.empty() && o.listen_tls.empty()) o.listen.push_back({"127.0.0.1", 8080});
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

std::string version_text() { return "isapi-host " + std::string(kHostVersion) + "\n"; }

std::string usage_text() {
  return R"(Usage: isapi-host --extension LIBRARY [options]
  or:  isapi-host --config FILE [options]

Serves an ISAPI-style extension library over HTTP/1.1.

)" + options_help() + R"(
The address actually listened on is printed on standard error at start, as
"isapi-host: listening on http://ADDR:PORT/MOUNT" (https:// for
--listen-tls).

On SIGHUP the access log file is reopened and the TLS certificate and key
are read again.
)";
}

}  // namespace hosts::embedded
