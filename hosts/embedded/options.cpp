#include "hosts/embedded/options.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "hosts/embedded/option_table.h"
#include "hosts/embedded/settings_file.h"
#include "hosts/embedded/version.h"

namespace hosts::embedded {
namespace {

// Where each option's values came from ("at FILE:LINE", "on the command
// line"), for the messages of rules that involve two options: one entry per
// value, in order, so that a list's entries line up with its values.
using Origins = std::map<std::string_view, std::vector<std::string>>;

std::string origin_of(const Origins& origins, std::string_view name, std::size_t index = 0) {
  const auto it = origins.find(name);
  if (it == origins.end() || it->second.empty()) return "by default";
  return it->second[std::min(index, it->second.size() - 1)];
}

void record(Origins& origins, const OptionRow& row, std::string origin) {
  auto& list = origins[row.name];
  // A list option adds to its values; any other replaces its one value.
  const bool is_list = row.name == "--listen" || row.name == "--listen-tls" || row.name == "--trusted-proxy";
  if (!is_list) list.clear();
  list.push_back(std::move(origin));
}

// The edit distance of two names, for "did you mean".
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known option nearest to an unknown one ("--lisen": "--listen"), if one
// is near enough to be what was meant; in_file: only the settings file's.
const OptionRow* nearest_option(std::string_view name, bool in_file) {
  if (name.size() > kExcerptBytes) return nullptr;
  const std::size_t bound = std::clamp<std::size_t>(name.size() / 3, 1, 3);
  const OptionRow* best = nullptr;
  std::size_t best_distance = bound + 1;
  for (const auto& row : option_table()) {
    if (in_file && row.command_line_only) continue;
    const std::size_t d = distance(name, row.name);
    if (d < best_distance) {
      best = &row;
      best_distance = d;
    }
  }
  return best;
}

// Applies the options of args to o, in order; a later one overrides an
// earlier one, except the lists (--listen, --listen-tls, --trusted-proxy),
// which add to theirs.
void apply_options(Options& o, const std::vector<std::string>& args, Origins& origins) {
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
    if (!row) {
      const OptionRow* near = name.rfind("--", 0) == 0 ? nearest_option(name, false) : nullptr;
      throw UsageError("unknown option " + quoted_excerpt(args[i]) +
                       (near ? " (did you mean " + std::string(near->name) + "?)" : " (see --help)"));
    }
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
    record(origins, *row, "on the command line");
  }
}

// Applies one line of a settings file; the messages name the option as the
// file does ("workers", not "--workers").
void apply_setting(Options& o, const SettingsLine& line, const std::string& file, Origins& origins) {
  const std::string where = file + ":" + std::to_string(line.number);
  const auto eq = line.text.find('=');
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return std::string(t);
  };
  const std::string name = trim(std::string_view(line.text).substr(0, eq));
  if (eq == std::string::npos && name.find_first_of(" \t") != std::string::npos) {
    throw UsageError(where + ": expected name = value, not " + quoted_excerpt(line.text));
  }
  if (name.empty()) throw UsageError(where + ": expected name = value, not " + quoted_excerpt(line.text));
  if (name.rfind("--", 0) == 0 && find_option(name)) {
    throw UsageError(where + ": write the name without its leading --, as " + name.substr(2) + " = ...");
  }
  const OptionRow* row = find_option("--" + name);
  if (!row) {
    const OptionRow* near = nearest_option("--" + name, true);
    throw UsageError(where + ": unknown setting " + quoted_excerpt(name) +
                     (near ? " (did you mean " + std::string(near->name.substr(2)) + "?)" : " (see isapi-host --help)"));
  }
  if (row->command_line_only) throw UsageError(where + ": " + name + " is an option of the command line only");
  std::string value;
  if (row->value_name.empty()) {
    if (eq != std::string::npos) throw UsageError(where + ": " + name + " is a switch: write it alone, without = value");
  } else if (eq == std::string::npos) {
    throw UsageError(where + ": expected name = value: " + name + " = " + std::string(row->value_name));
  } else {
    value = trim(std::string_view(line.text).substr(eq + 1));
  }
  try {
    row->set(o, name, value);
  } catch (const UsageError& e) {
    throw UsageError(where + ": " + e.what());
  }
  record(origins, *row, "at " + where);
}

void apply_config_file(Options& o, const std::string& file, Origins& origins) {
  for (const SettingsLine& line : read_settings_file(file)) apply_setting(o, line, file, origins);
}

std::string address_text(const ListenAddress& a) {
  const bool v6 = a.host.find(':') != std::string::npos;
  return (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

// The rules that involve two options, each named with where it was given.
void check_together(const Options& o, const Origins& origins) {
  if (!o.listen_tls.empty() && (o.tls_cert.empty() || o.tls_key.empty())) {
    std::string message = "--listen-tls (" + origin_of(origins, "--listen-tls") + ") needs --tls-cert and --tls-key";
    if (!o.tls_cert.empty()) message += "; only --tls-cert is given (" + origin_of(origins, "--tls-cert") + ")";
    if (!o.tls_key.empty()) message += "; only --tls-key is given (" + origin_of(origins, "--tls-key") + ")";
    throw UsageError(message);
  }
  auto needs = [&](bool given, std::string_view name, bool other_given, std::string_view other) {
    if (given && !other_given) {
      throw UsageError(std::string(name) + " (" + origin_of(origins, name) + ") needs " + std::string(other));
    }
  };
  needs(o.tls_verify_client != ClientVerify::none, "--tls-verify-client", !o.tls_client_ca.empty(), "--tls-client-ca");
  needs(!o.tls_crl.empty(), "--tls-crl", !o.tls_client_ca.empty(), "--tls-client-ca");
  if (!o.admin_listen || o.admin_listen->port == 0) return;
  auto check = [&](const std::vector<ListenAddress>& list, std::string_view name) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const ListenAddress& l = list[i];
      if (l.port == o.admin_listen->port &&
          (l.host == o.admin_listen->host || l.host == "0.0.0.0" || l.host == "::")) {
        throw UsageError("--admin-listen " + address_text(*o.admin_listen) + " (" +
                         origin_of(origins, "--admin-listen") + ") cannot share a public address: " +
                         std::string(name) + " " + address_text(l) + " (" + origin_of(origins, name, i) + ")");
      }
    }
  };
  check(o.listen, "--listen");
  check(o.listen_tls, "--listen-tls");
}

}  // namespace

Options parse_options(const std::vector<std::string>& args, const std::string& default_config) {
  // The command line is read twice: first for --config and for whether it
  // names addresses or proxies of its own, then over the file's settings, so
  // it wins.
  Options command_line;
  Origins ignored;
  apply_options(command_line, args, ignored);
  if (command_line.help || command_line.version || !command_line.health_check.empty()) return command_line;

  Options o;
  Origins origins;
  std::error_code ec;
  if (!command_line.config.empty()) {
    apply_config_file(o, command_line.config, origins);
  } else if (!default_config.empty() && std::filesystem::exists(default_config, ec)) {
    apply_config_file(o, default_config, origins);
    o.config = default_config;
  }
  // A list given on the command line replaces the file's, as one value does.
  if (!command_line.listen.empty()) o.listen.clear(), origins.erase("--listen");
  if (!command_line.listen_tls.empty()) o.listen_tls.clear(), origins.erase("--listen-tls");
  if (!command_line.trusted_proxies.empty()) o.trusted_proxies = TrustedProxies{}, origins.erase("--trusted-proxy");
  apply_options(o, args, origins);
  if (o.help || o.version) return o;
  if (o.extension.empty()) throw UsageError("--extension is required (see --help)");
  if (o.listen.empty() && o.listen_tls.empty()) o.listen.push_back({"127.0.0.1", 8080});
  check_together(o, origins);
  return o;
}

std::string version_text() { return "isapi-host " + std::string(kHostVersion) + "\n"; }

// The raw string is interrupted once to insert default_config_file. The other defaults and limits
// are plain text and must be edited together with the code: "1024 to 1048576" repeats the bounds
// given to parse_number for --max-header-bytes.
std::string usage_text() {
  return R"(Usage: isapi-host --extension LIBRARY [options]
  or:  isapi-host --config FILE [options]

Serves an ISAPI-style extension library over HTTP/1.1.

)" + options_help() + R"(
The address actually listened on is printed on standard error at start, as
"isapi-host: listening on http://ADDR:PORT/MOUNT" (https:// for
--listen-tls).

On SIGHUP the access log file is reopened and the TLS certificate and key
are read again. With --processes, SIGHUP starts new workers with the
settings and the extension read anew (which reopen the log and read the
certificate), the old ones finishing what they hold, and SIGUSR2 starts
the program file anew with the listening sockets handed over.
)";
}

}  // namespace hosts::embedded
