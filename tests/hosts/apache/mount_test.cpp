// The httpd-free part of the module: an IsapiExtension line's settings, the
// prefixes it accepts, and which request paths fall under a prefix.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/apache/mount.h"

namespace ha = hosts::apache;

namespace {

// Each row is applied to a fresh Mount, so no setting carries over from the row before. The
// refusal text is compared whole, including the range and the quoted value.
TEST(Mount, SettingsAreReadOrRefusedWithTheirRange) {
  struct Case {
    std::vector<std::string_view> settings;
    std::optional<std::string> message;  // nullopt: accepted
    // This and the next number are compared only for accepted rows.
    uint64_t max_body_bytes;
    uint32_t delivered_bytes;
  };
  // Taken from a fresh Mount, so the rows still hold if the defaults change.
  const uint64_t max_default = ha::Mount{}.max_body_bytes;
  const uint32_t delivered_default = ha::Mount{}.delivered_bytes;
  // Both upper limits are tried on each side: 4294967294 passes and 4294967295 is refused,
  // 16777216 passes and 16777217 is refused. Names match in any case. A known name without "=" is
  // reported with an empty value, while an unknown name is quoted with its whole setting.
  const Case cases[] = {
      {{}, std::nullopt, max_default, delivered_default},
      {{"MaxBodyBytes=100", "DeliveredBytes=0"}, std::nullopt, 100, 0},
      {{"maxbodybytes=4294967294", "DELIVEREDBYTES=16777216"}, std::nullopt, 4294967294u, 16777216},
      {{"MaxBodyBytes=4294967295"},
       "MaxBodyBytes must be a number of bytes from 0 to 4294967294, not '4294967295'", max_default,
       delivered_default},
      {{"MaxBodyBytes=-1"}, "MaxBodyBytes must be a number of bytes from 0 to 4294967294, not '-1'", max_default,
       delivered_default},
      {{"MaxBodyBytes"}, "MaxBodyBytes must be a number of bytes from 0 to 4294967294, not ''", max_default,
       delivered_default},
      {{"MaxBodyBytes=1k"}, "MaxBodyBytes must be a number of bytes from 0 to 4294967294, not '1k'", max_default,
       delivered_default},
      {{"DeliveredBytes=16777217"}, "DeliveredBytes must be a number of bytes from 0 to 16777216, not '16777217'",
       max_default, delivered_default},
      {{"MaxBody=1"}, "unknown setting 'MaxBody=1' (MaxBodyBytes=N, DeliveredBytes=N)", max_default,
       delivered_default},
  };
  for (const auto& c : cases) {
    ha::Mount m;
    const auto message = ha::apply_settings(c.settings, m);
    // front() on an empty vector is undefined, hence the separate label for the row without
    // settings.
    EXPECT_EQ(message, c.message) << (c.settings.empty() ? "(none)" : c.settings.front());
    if (!message) {
      EXPECT_EQ(m.max_body_bytes, c.max_body_bytes);
      EXPECT_EQ(m.delivered_bytes, c.delivered_bytes);
    }
  }
}

TEST(Mount, APrefixIsAnAbsoluteNormalisedPath) {
  struct Case {
    std::string_view prefix;
    bool valid;
  };
  // "/" is the only prefix that may end in a slash. A dot is fine inside a segment, as in
  // "/a/b-c_d.e~", but not as a whole "." or ".." segment.
  const Case cases[] = {
      {"/", true},          {"/prjTarvel", true}, {"/a/b-c_d.e~", true}, {"", false},
      {"prjTarvel", false}, {"/a/", false},       {"/a//b", false},      {"/a/./b", false},
      {"/a/..", false},     {"/.", false},        {"/a?b", false},       {"/a#b", false},
      {"/a%2F", false},     {"/a b", false},      {"/a\tb", false},      {"/a\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ha::valid_prefix(c.prefix), c.valid) << c.prefix;
}

TEST(Mount, PathsMatchAtASegmentBoundaryWhateverTheCase) {
  struct Case {
    std::string_view path, prefix;
    // The length of the path info left after the prefix, not its offset: "/prjTarvel" has 10
    // characters, and "/soap/IwsTarvel" after it gives 15. 0 is a match with nothing left, unlike
    // nullopt.
    std::optional<std::size_t> path_info;
  };
  // "/prjTarvelX" starts with the prefix, but the next character is not a slash, so it is no
  // match. Under "/" the path info keeps its leading slash, so "/anything" counts all 9
  // characters.
  const Case cases[] = {
      {"/prjTarvel/soap/IwsTarvel", "/prjTarvel", 15},
      {"/PRJTARVEL", "/prjTarvel", 0},
      {"/prjTarvel/", "/prjTarvel", 1},
      {"/prjTarvelX", "/prjTarvel", std::nullopt},
      {"/prj", "/prjTarvel", std::nullopt},
      {"/other/prjTarvel", "/prjTarvel", std::nullopt},
      {"/anything", "/", 9},
      {"", "/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ha::match_prefix(c.path, c.prefix), c.path_info) << c.path;
  EXPECT_TRUE(ha::same_prefix("/PrjTarvel", "/prjtarvel"));
  EXPECT_FALSE(ha::same_prefix("/prjTarvel", "/prjTarvel2"));
}

}  // namespace
