/*
 * Holds the host's version string as a compile-time constant.
 */
#pragma once
#include <string_view>

namespace hosts::embedded {

inline constexpr std::string_view kHostVersion = "1.0.0";

}  // namespace hosts::embedded
