#pragma once
// What both package libraries share: the export macro, the version
// information, and the unit table state behind Initialize and Finalize.
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/rtl/package_info.h"

// Everything a package library exports is marked with this; the rest of
// exports.cpp stays hidden.
#define TARVEL_PACKAGE_EXPORT __attribute__((visibility("default")))

namespace packages {

// File and product version 1.0.0.0, string table Portuguese (Brazil) /
// code page 1252 with its eight other values present and empty, no file
// flags, Win32, application.
inline constexpr std::pair<std::string_view, std::string_view> kVersionStrings[] = {
    {"CompanyName", ""},     {"FileDescription", ""}, {"FileVersion", "1.0.0.0"},
    {"InternalName", ""},    {"LegalCopyright", ""},  {"LegalTrademarks", ""},
    {"OriginalFilename", ""}, {"ProductName", ""},    {"ProductVersion", "1.0.0.0"},
    {"Comments", ""},
};

inline constexpr platform::rtl::TVersionInfoView kVersionInfo{
    {1, 0, 0, 0}, {1, 0, 0, 0}, 0, platform::rtl::kVersionOsWin32,
    platform::rtl::kVersionFileTypeApplication, 0x0416, 1252, kVersionStrings};

// Both packages: a package module for design and run time, never rebuilt
// implicitly.
inline constexpr std::uint32_t kPackageFlags = platform::rtl::pfNeverBuild;

}  // namespace packages
