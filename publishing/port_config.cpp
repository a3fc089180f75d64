/*
 * Finds one port type's section in the configuration text and turns its lines into ports. Reading
 * the file and parsing are separate steps, and both report a missing section as nullopt, which a
 * caller can tell from a section that is there but empty.
 */
#include "publishing/port_config.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/rtl/ascii.h"

namespace publishing {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

std::optional<std::vector<WsdlPort>> parse_port_section(std::string_view ini_text,
                                                         std::string_view section) {
  // Stays unset until the section header is met, so it also records whether the section was
  // already seen.
  std::optional<std::vector<WsdlPort>> ports;
  bool inside = false;
  while (!ini_text.empty()) {
    const std::size_t end = ini_text.find('\n');
    std::string_view line = ini_text.substr(0, end);
    ini_text = end == std::string_view::npos ? std::string_view{} : ini_text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      // For "[ Foo ]" the bracket is at 6, so five characters from 1 are taken and trimmed to
      // "Foo"; without a closing bracket the rest of the line is the name.
      const std::string_view name = trim(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
      // A repeated section adds nothing: the first one with the name counts.
      inside = !ports && platform::rtl::ascii_iequals(name, section);
      if (inside) ports.emplace();
      continue;
    }
    if (!inside) continue;
    // Only the first "=" divides the line, so "P = a?x=1" gives "P" and "a?x=1". An empty address
    // is kept, an empty name is not.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;  // not a port line
    const std::string_view name = trim(line.substr(0, eq));
    if (name.empty()) continue;
    ports->push_back({std::string(name), std::string(trim(line.substr(eq + 1)))});
  }
  return ports;
}

std::optional<std::vector<WsdlPort>> read_port_section(const std::string& file_path,
                                                        std::string_view section) {
  // Anything but a regular file (nothing, a directory) counts as no file.
  std::error_code ec;
  // The overload with an error code returns false on a failed lookup where the other would throw.
  if (file_path.empty() || !std::filesystem::is_regular_file(file_path, ec)) return std::nullopt;
  std::ifstream in(file_path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return parse_port_section(text, section);
}

}  // namespace publishing
