/*
 * Checks the parts of an IsapiExtension line while the configuration is read, then matches request
 * paths against the accepted prefixes. Matching relies on valid_prefix having passed: it strips no
 * trailing slash and resolves no dot segments. The functions keep no state; apply_settings writes
 * only to the Mount it is given.
 */
#include "hosts/apache/mount.h"

#include <charconv>

namespace hosts::apache {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// from_chars takes no sign or leading space, and the end check refuses trailing text such as
// "64k". Overflow arrives as an error in ec.
std::optional<uint64_t> parse_count(std::string_view text, uint64_t min, uint64_t max) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || n < min || n > max) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

// Settings apply in order, so a repeated one overrides the earlier. A refusal leaves earlier
// values in mount, so the caller must drop it.
std::optional<std::string> apply_settings(std::span<const std::string_view> settings, Mount& mount) {
  for (std::string_view setting : settings) {
    const std::size_t eq = setting.find('=');
    const std::string_view name = setting.substr(0, eq);
    // Without '=', eq + 1 would wrap to 0 and make the whole setting its own value.
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : setting.substr(eq + 1);
    if (iequals(name, "MaxBodyBytes")) {
      // The control block counts the body in 32 bits.
      auto n = parse_count(value, 0, 0xFFFFFFFEull);
      if (!n) return "MaxBodyBytes must be a number of bytes from 0 to 4294967294, not '" + std::string(value) + "'";
      mount.max_body_bytes = *n;
    } else if (iequals(name, "DeliveredBytes")) {
      auto n = parse_count(value, 0, 16 * 1024 * 1024);
      if (!n) return "DeliveredBytes must be a number of bytes from 0 to 16777216, not '" + std::string(value) + "'";
      mount.delivered_bytes = static_cast<uint32_t>(*n);
    } else {
      return "unknown setting '" + std::string(setting) + "' (MaxBodyBytes=N, DeliveredBytes=N)";
    }
  }
  return std::nullopt;
}

bool valid_prefix(std::string_view prefix) {
  if (prefix.empty() || prefix.front() != '/') return false;
  if (prefix == "/") return true;
  if (prefix.back() == '/') return false;
  for (char c : prefix) {
    // The cast keeps bytes from 0x80 up from counting as negative where char is signed.
    if (c == '?' || c == '#' || c == '%' || static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return false;
  }
  // Dot segments and empty segments never match a normalised path.
  for (std::size_t i = 0; i < prefix.size();) {
    std::size_t next = prefix.find('/', i + 1);
    if (next == std::string_view::npos) next = prefix.size();
    const std::string_view segment = prefix.substr(i + 1, next - i - 1);
    if (segment.empty() || segment == "." || segment == "..") return false;
    i = next;
  }
  return true;
}

bool same_prefix(std::string_view a, std::string_view b) { return iequals(a, b); }

std::optional<std::size_t> match_prefix(std::string_view path, std::string_view prefix) {
  // The boundary test below would refuse "/x" here, since path[1] is no slash.
  if (prefix == "/") {
    if (path.empty() || path.front() != '/') return std::nullopt;
    return path.size();
  }
  if (path.size() < prefix.size() || !iequals(path.substr(0, prefix.size()), prefix)) return std::nullopt;
  // Prefix "/app" refuses "/apple"; "/app/x" gives 2 and "/app" gives 0.
  if (path.size() > prefix.size() && path[prefix.size()] != '/') return std::nullopt;
  return path.size() - prefix.size();
}

}  // namespace hosts::apache
