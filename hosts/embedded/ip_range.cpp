/*
 * Turns address and CIDR text into fixed 16-byte values and tests peers against a list of ranges.
 * Text passes through parse_ip, which gives an IPv4-mapped address the same form as plain IPv4;
 * parse_ip_range then adds the prefix and clears the host bits. Matching compares masked bytes
 * with the stored base, so it depends on both steps having been done first.
 */
#include "hosts/embedded/ip_range.h"

#include <arpa/inet.h>

#include <charconv>
#include <stdexcept>

namespace hosts::embedded {
namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
  // inet_pton wants a NUL-terminated string; no address is longer than this.
  char buf[INET6_ADDRSTRLEN + 1];
  // The comparison is >= because the terminator written below needs one byte of the buffer.
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  IpAddress a;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  if (std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), a.bytes.begin())) {
    std::array<uint8_t, 16> v4{};
    std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.begin());
    a.bytes = v4;
    return a;
  }
  a.v6 = true;
  return a;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

bool IpRange::contains(const IpAddress& a) const {
  if (a.v6 != base.v6) return false;
  unsigned bits = prefix;
  // A prefix of 20 takes 8, 8 and then 4 bits, the last with mask 0xf0. A prefix of 0 runs no step
  // and matches every address of the same family.
  for (std::size_t i = 0; bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<uint8_t>(0xff00u >> take);
    if ((a.bytes[i] & mask) != base.bytes[i]) return false;
    bits -= take;
  }
  return true;
}

std::optional<IpRange> parse_ip_range(std::string_view text) {
  std::string_view addr = text;
  std::optional<unsigned> prefix;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    std::string_view digits = text.substr(slash + 1);
    unsigned p = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
    // The end check refuses trailing text such as "8x".
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    prefix = p;
  }
  // A mapped address given as a range would silently mean an IPv4 one with
  // the prefix counted from another start: refuse it rather than guess.
  if (prefix && addr.find('.') != std::string_view::npos && addr.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  auto ip = parse_ip(addr);
  if (!ip) return std::nullopt;
  const unsigned width = ip->v6 ? 128 : 32;
  IpRange r{*ip, prefix.value_or(width)};
  if (r.prefix > width) return std::nullopt;
  for (unsigned bit = r.prefix; bit < width; ++bit) {
    r.base.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  return r;
}

void TrustedProxies::add(std::string_view cidr) {
  auto r = parse_ip_range(cidr);
  if (!r) throw std::invalid_argument("'" + std::string(cidr) + "' is not an address or a CIDR range");
  ranges_.push_back(*r);
}

bool TrustedProxies::contains(const IpAddress& a) const {
  for (const auto& r : ranges_) {
    if (r.contains(a)) return true;
  }
  return false;
}

bool TrustedProxies::contains(std::string_view address_text) const {
  if (ranges_.empty()) return false;
  auto a = parse_ip(address_text);
  // Text that is not an address counts as outside every range.
  return a && contains(*a);
}

}  // namespace hosts::embedded
