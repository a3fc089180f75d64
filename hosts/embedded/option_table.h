#pragma once
// Every option of isapi-host, one row each: the name, what --help says of
// it, its default as --help shows it, and how its value lands in Options.
// The command line, the settings file and --help all read this table; a new
// option is a new row (and the code that uses its member of Options).
#include <span>
#include <string>
#include <string_view>

#include "hosts/embedded/options.h"

namespace hosts::embedded {

struct OptionRow {
  std::string_view name;        // as on the command line: "--listen"
  std::string_view value_name;  // "ADDR:PORT"; empty for a switch, which takes no value
  // --help's text, its lines broken by hand with '\n' (--help indents them).
  std::string_view help;
  // The default as --help shows it ("Default 64"), after the last line of
  // help, or on a line of its own when help ends with '\n'; empty: none.
  std::string_view shown_default;
  // Stores the value (empty for a switch); name is the option's, for the
  // message of a UsageError.
  void (*set)(Options& o, std::string_view name, const std::string& value);
  // --config, --help and --version: the command line's own.
  bool command_line_only = false;
};

std::span<const OptionRow> option_table();

// The row named name ("--listen"); nullptr for an unknown name.
const OptionRow* find_option(std::string_view name);

// The options' part of --help: a line "  --name VALUE  help" for each row,
// in the table's order.
std::string options_help();

// "HOST:PORT", "[IPv6]:PORT", ":PORT" or "*:PORT"; a UsageError names option.
ListenAddress parse_listen(std::string_view option, const std::string& text);

// The longest piece of a value a message quotes.
inline constexpr std::size_t kExcerptBytes = 64;

// 'text' for a message: at most kExcerptBytes of it ("..." after a cut),
// with bytes outside printable ASCII written as \xNN.
std::string quoted_excerpt(std::string_view text);

}  // namespace hosts::embedded
