#pragma once
// One IsapiExtension line: which requests go to which library, and the
// settings that apply to them. Free of httpd, so it is tested without it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hosts/ecb/control_block.h"

namespace hosts::apache {

struct Mount {
  std::string prefix;   // "/prjTarvel"; "/" takes every path
  std::string library;  // absolute path of the library
  uint64_t max_body_bytes = 16 * 1024 * 1024;
  uint32_t delivered_bytes = ecb::kDeliveredBytes;  // body bytes at most handed over with the call
};

// Reads "Name=value" settings after the prefix and library. Returns the
// message for the administrator when one is unknown or out of range.
std::optional<std::string> apply_settings(std::span<const std::string_view> settings, Mount& mount);

// Whether the prefix is one an IsapiExtension line may give: absolute, no
// query, no dot segments, no trailing slash (except "/" itself).
bool valid_prefix(std::string_view prefix);

// Whether two prefixes name the same requests (ASCII case aside).
bool same_prefix(std::string_view a, std::string_view b);

// The length of the path info when the (decoded) path lies under the
// prefix at a segment boundary, compared without regard to ASCII case as
// isapi-host compares its mount; nullopt otherwise.
std::optional<std::size_t> match_prefix(std::string_view path, std::string_view prefix);

}  // namespace hosts::apache
