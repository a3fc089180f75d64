// Trusted proxies: address ranges, and what Forwarded / X-Forwarded-* from a
// proxy make of the host, port, scheme and client the extension sees.
#include <gtest/gtest.h>

#include <string>

#include "hosts/embedded/forwarded.h"
#include "hosts/embedded/ip_range.h"

namespace he = hosts::embedded;

namespace {

// One range, one address to look up in it, and whether the range must contain it.
struct RangeCase {
  const char* range;
  const char* address;
  bool inside;
};

const RangeCase kRanges[] = {
    {"10.0.0.0/8", "10.255.1.2", true},
    {"10.0.0.0/8", "11.0.0.1", false},
    {"192.168.1.77/24", "192.168.1.3", true},  // host bits of the range are ignored
    {"192.168.1.0/23", "192.168.0.200", true},
    {"192.168.1.0/23", "192.168.2.1", false},
    {"172.16.0.0/12", "172.31.255.255", true},
    {"172.16.0.0/12", "172.32.0.0", false},
    {"127.0.0.1", "127.0.0.1", true},  // one address
    {"127.0.0.1", "127.0.0.2", false},
    {"0.0.0.0/0", "203.0.113.9", true},
    {"0.0.0.0/0", "::1", false},  // families never mix
    {"::/0", "127.0.0.1", false},
    {"::1", "::1", true},
    {"::1/128", "0:0:0:0:0:0:0:1", true},
    {"2001:db8::/32", "2001:db8:ffff::1", true},
    {"2001:db8::/32", "2001:db9::1", false},
    {"fe80::/10", "febf::1", true},
    {"fe80::/10", "fec0::1", false},
    // A dual-stack socket reports IPv4 peers as mapped IPv6 addresses.
    {"127.0.0.0/8", "::ffff:127.0.0.1", true},
    {"::ffff:10.1.2.3", "10.1.2.3", true},
};

TEST(IpRange, MatchesAddressesOfItsFamilyUnderThePrefix) {
  for (const auto& c : kRanges) {
    // A fresh set for each row, so that a range from an earlier row cannot produce the match.
    he::TrustedProxies t;
    t.add(c.range);
    EXPECT_EQ(t.contains(std::string_view(c.address)), c.inside) << c.range << " " << c.address;
  }
}

TEST(IpRange, RefusesWhatIsNoRange) {
  // The prefix length must be a plain number within the family's width, 32 or 128, and the address
  // must be complete, without brackets, zone or surrounding blanks. A mapped IPv4 address with a
  // length such as /104 is refused too, while without one it is accepted as the IPv4 address.
  for (const char* bad : {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/8x",
                          "10.0.0", "256.0.0.1", "localhost", "[::1]", "::1%lo", "10.0.0.0/8/8", " 10.0.0.1",
                          "::ffff:10.0.0.0/104"}) {
    he::TrustedProxies t;
    EXPECT_THROW(t.add(bad), std::invalid_argument) << bad;
  }
}

TEST(IpRange, NoRangesTrustNobodyAndJunkPeersAreNotTrusted) {
  he::TrustedProxies t;
  // An empty set contains nothing, not even loopback, so forwarding fields have no effect until a
  // range is added.
  EXPECT_FALSE(t.contains(std::string_view("127.0.0.1")));
  // Even a range over all of IPv4 does not contain text that is no address.
  t.add("0.0.0.0/0");
  EXPECT_FALSE(t.contains(std::string_view("")));
  EXPECT_FALSE(t.contains(std::string_view("not an address")));
}

// One address must have one spelling, whatever form it came in: zeros are shortened, and a mapped
// IPv4 address is written as plain IPv4.
TEST(IpAddress, TextIsCanonical) {
  EXPECT_EQ(he::parse_ip("2001:0db8:0000:0000:0000:0000:0000:0001")->text(), "2001:db8::1");
  EXPECT_EQ(he::parse_ip("::ffff:192.0.2.7")->text(), "192.0.2.7");
  EXPECT_EQ(he::parse_ip("192.0.2.7")->text(), "192.0.2.7");
}

// Each row: peer, header fields, and the expected host, port, https, client
// ("" for "left as the host has it", https -1 for unset).
struct OriginCase {
  const char* what;
  const char* peer;
  // The values are in the order Forwarded, X-Forwarded-Proto, -Host, -Port, -For. Rows leave out
  // trailing ones, which are then empty.
  he::ForwardingFields fields;
  const char* host;
  // 0 stands for a port that is not set.
  int port;
  int https;
  const char* client;
};

const OriginCase kOrigins[] = {
    {"Forwarded from a trusted proxy", "10.0.0.5",
     {"for=203.0.113.9;proto=https;host=soap.example.com"}, "soap.example.com", 443, 1, "203.0.113.9"},
    {"the same with X-Forwarded-*", "10.0.0.5",
     {"", "https", "soap.example.com", "", "203.0.113.9"}, "soap.example.com", 443, 1, "203.0.113.9"},
    {"untrusted peer: nothing changes", "198.51.100.1",
     {"for=203.0.113.9;proto=https;host=evil.example", "https", "evil.example", "444", "1.2.3.4"}, "", 0, -1,
     ""},
    {"http defaults to port 80", "10.0.0.5", {"proto=http;host=soap.example.com"}, "soap.example.com", 80, 0, ""},
    {"a port in the host is the server port", "10.0.0.5", {"proto=https;host=\"soap.example.com:8443\""},
     "soap.example.com:8443", 8443, 1, ""},
    {"X-Forwarded-Port wins over the default", "10.0.0.5", {"", "http", "soap.example.com", "8080", ""},
     "soap.example.com", 8080, 0, ""},
    {"scheme alone: host header kept", "10.0.0.5", {"", "HTTPS"}, "", 443, 1, ""},
    {"parameter names and proto without regard to case", "10.0.0.5", {"For=192.0.2.1;PROTO=HTTPS"}, "", 443, 1,
     "192.0.2.1"},
    // Chains: the rightmost address that is not a trusted proxy is the client.
    {"several proxies in a row", "10.0.0.5",
     {"for=203.0.113.9;proto=https;host=a.example, for=10.0.0.7;proto=http;host=inner"}, "a.example", 443, 1,
     "203.0.113.9"},
    {"a forged element left of an untrusted client is not reached", "10.0.0.5",
     {"for=10.0.0.1;host=forged.example, for=198.51.100.2;proto=https;host=real.example"}, "real.example", 443, 1,
     "198.51.100.2"},
    {"X-Forwarded-For chain", "10.0.0.5", {"", "", "", "", "1.1.1.1, 203.0.113.9, 10.0.0.8"}, "", 0, -1,
     "203.0.113.9"},
    {"X-Forwarded-For all trusted: the farthest", "10.0.0.5", {"", "", "", "", "10.0.0.9 ,10.0.0.8"}, "", 0, -1,
     "10.0.0.9"},
    {"several X-Forwarded-For fields joined", "10.0.0.5", {"", "", "", "", "203.0.113.1, 203.0.113.2"}, "", 0, -1,
     "203.0.113.2"},
    {"list in X-Forwarded-Proto/Host: the nearest proxy's", "10.0.0.5",
     {"", "http, https", "forged.example, soap.example.com"}, "soap.example.com", 443, 1, ""},
    // Node forms.
    {"IPv6 in brackets with a port", "10.0.0.5", {"for=\"[2001:db8:cafe::17]:4711\""}, "", 0, -1,
     "2001:db8:cafe::17"},
    {"IPv4 with a port", "10.0.0.5", {"for=\"192.0.2.43:47011\""}, "", 0, -1, "192.0.2.43"},
    {"bare IPv6 in X-Forwarded-For", "10.0.0.5", {"", "", "", "", "2001:db8::9"}, "", 0, -1, "2001:db8::9"},
    {"IPv6 peer and IPv6 range", "::1", {"for=\"[2001:db8::2]\";proto=https"}, "", 443, 1, "2001:db8::2"},
    {"mapped IPv4 peer", "::ffff:10.0.0.5", {"for=192.0.2.60"}, "", 0, -1, "192.0.2.60"},
    {"unknown client stops the walk", "10.0.0.5", {"for=198.51.100.1, for=unknown;proto=https"}, "", 443, 1, ""},
    {"obfuscated client stops the walk", "10.0.0.5", {"for=198.51.100.1, for=_hidden, for=10.0.0.6"}, "", 0, -1,
     "10.0.0.6"},
    {"obfuscated port is fine", "10.0.0.5", {"for=\"192.0.2.43:_p1\""}, "", 0, -1, "192.0.2.43"},
    {"quoted-pair in a value", "10.0.0.5", {"host=\"soap\\.example.com\""}, "soap.example.com", 80, -1, ""},
    {"blanks around pairs and empty pairs", "10.0.0.5", {" for=192.0.2.5 ; ;proto=https ,"}, "", 443, 1,
     "192.0.2.5"},
    // Whatever cannot be read is ignored; the rest still counts.
    {"unreadable proto and host ignored", "10.0.0.5", {"for=192.0.2.5;proto=gopher;host=\"a b/c\""}, "", 0, -1,
     "192.0.2.5"},
    {"host with a bad port ignored", "10.0.0.5", {"proto=https;host=\"x.example:99999\""}, "", 443, 1, ""},
    {"host with user info ignored", "10.0.0.5", {"", "", "user@x.example"}, "", 0, -1, ""},
    {"pair without a value skipped", "10.0.0.5", {"for;proto=https;host="}, "", 443, 1, ""},
    {"a parameter twice is ambiguous", "10.0.0.5", {"proto=http;proto=https;for=192.0.2.5"}, "", 0, -1,
     "192.0.2.5"},
    {"unterminated quote: that pair is lost", "10.0.0.5", {"for=192.0.2.5;host=\"x.example"}, "", 0, -1,
     "192.0.2.5"},
    {"a bad address in the chain stops it", "10.0.0.5", {"", "", "", "", "203.0.113.9, 999.1.1.1, 10.0.0.8"}, "", 0,
     -1, "10.0.0.8"},
    {"nothing readable in Forwarded: X-Forwarded-* count", "10.0.0.5",
     {"garbage", "https", "x.example", "", "192.0.2.8"}, "x.example", 443, 1, "192.0.2.8"},
    {"Forwarded readable: X-Forwarded-* ignored", "10.0.0.5", {"proto=http", "https", "x.example", "8443"}, "", 80,
     0, ""},
    {"IPv6 host literal", "10.0.0.5", {"host=\"[2001:db8::1]:8080\""}, "[2001:db8::1]:8080", 8080, -1, ""},
    {"X-Forwarded-Port bad: default of the scheme", "10.0.0.5", {"", "https", "", "http"}, "", 443, 1, ""},
};

TEST(ForwardedOrigin, FollowsTrustedProxiesAndIgnoresWhatCannotBeRead) {
  he::TrustedProxies trusted;
  trusted.add("10.0.0.0/8");
  trusted.add("::1/128");
  for (const auto& c : kOrigins) {
    const he::ForwardedOrigin o = he::resolve_forwarded(c.peer, c.fields, trusted);
    // value_or turns an unset result into the table's marker, so one comparison covers both "set
    // to this" and "not set".
    EXPECT_EQ(o.host.value_or(""), c.host) << c.what;
    EXPECT_EQ(o.port.value_or(0), c.port) << c.what;
    // Three outcomes have to stay apart: -1 for no known scheme, 0 for http, 1 for https. Falling
    // back to false would hide the difference between unset and http.
    EXPECT_EQ(o.https ? int(*o.https) : -1, c.https) << c.what;
    EXPECT_EQ(o.client.value_or(""), c.client) << c.what;
  }
}

TEST(ForwardedOrigin, LongHostileFieldsAreReadInOnePass) {
  he::TrustedProxies trusted;
  trusted.add("10.0.0.0/8");
  // Many elements, deep quoting: no recursion, nothing quadratic to speak of.
  std::string field;
  for (int i = 0; i < 4000; ++i) field += "for=10.0.0.1;x=\"\\\"\\\"\",";
  // The last element is the nearest and its address is not trusted, so it is the client, whatever
  // the 4000 before it say.
  field += "for=203.0.113.1";
  he::ForwardingFields f{field};
  EXPECT_EQ(he::resolve_forwarded("10.0.0.5", f, trusted).client.value_or(""), "203.0.113.1");
  // The quote is never closed, so the 16000 commas lie inside it and separate nothing. The one
  // pair is lost, and with no other field given the result has nothing set.
  std::string open_quote = "for=\"" + std::string(16000, ',');
  EXPECT_FALSE(he::resolve_forwarded("10.0.0.5", he::ForwardingFields{open_quote}, trusted).any());
}

}  // namespace
