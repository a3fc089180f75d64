#pragma once
// isapi-host --health-check URL: one GET of a plain-HTTP URL (the admin
// listener's /readyz), for a container's or a supervisor's health check that
// has no HTTP client of its own.
#include <chrono>
#include <optional>
#include <ostream>
#include <string>

namespace hosts::embedded {

struct HealthCheckUrl {
  std::string host;  // a literal address or a name; IPv6 without its brackets
  std::string port;
  std::string path;  // "/readyz"; "/" when the URL has none
};

// "http://HOST:PORT/PATH", "http://[::1]:9090/readyz"; nullopt for anything
// else (no https, no user info, a port from 1 to 65535 required).
std::optional<HealthCheckUrl> parse_health_check_url(const std::string& url);

// Asks url once within timeout: 0 when it answers 200, 1 when it answers
// another status, cannot be reached or does not answer in time (the reason
// goes to err), 2 when url is no URL of the form above.
int run_health_check(const std::string& url, std::chrono::milliseconds timeout, std::ostream& err);

}  // namespace hosts::embedded
