#pragma once
// IP addresses and address ranges (CIDR) for deciding which peers are
// trusted proxies. IPv4 and IPv6; an IPv4-mapped IPv6 address (::ffff:a.b.c.d,
// what a dual-stack socket reports) is the IPv4 address it maps.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hosts::embedded {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4

  // Canonical text: dotted quad, or RFC 5952 IPv6 without brackets.
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// A bare address ("192.0.2.1", "2001:db8::1"); nullopt for anything else,
// brackets and zone ids included.
std::optional<IpAddress> parse_ip(std::string_view text);

struct IpRange {
  IpAddress base;  // host bits cleared
  unsigned prefix = 0;
  bool contains(const IpAddress& a) const;
};

// "10.0.0.0/8", "2001:db8::/32", or one address ("127.0.0.1", "::1"). Host
// bits below the prefix are ignored. nullopt when it cannot be read.
std::optional<IpRange> parse_ip_range(std::string_view text);

class TrustedProxies {
 public:
  // Throws std::invalid_argument naming the text when it is not a range.
  void add(std::string_view cidr);
  bool empty() const { return ranges_.empty(); }
  bool contains(const IpAddress& a) const;
  bool contains(std::string_view address_text) const;

 private:
  std::vector<IpRange> ranges_;
};

}  // namespace hosts::embedded
