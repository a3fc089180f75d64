#pragma once
// Command line of package-host.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace packages::host {

struct Options {
  std::string package;                  // the library to load
  bool help = false;
  bool run_time = false;                // load as an application does: no Register
  std::optional<std::string> new_class;  // write the stream of a new component of this class
  std::string new_name;                 // its name; default: class name without T, then 1
  std::optional<std::string> read_file;  // read this form stream and print the component
  std::optional<std::string> out_file;  // where the new component's stream goes
  int cycles = 1;                       // load and unload this many times
};

// Options from argv; std::invalid_argument with a message for the user.
Options parse_options(const std::vector<std::string>& args);

extern const char* const kUsage;

// --read takes a regular file of at most this many bytes (a form stream of
// one component is a few hundred).
inline constexpr std::size_t kMaxFormStreamBytes = std::size_t{16} << 20;

}  // namespace packages::host
