/*
 * Turns the words of a command line into an Options value and holds the help text. parse_options
 * walks the words once from left to right, and an option with a value takes the following word
 * through a local helper that shares the loop's index. Misuse ends in std::invalid_argument, so an
 * Options that is returned has passed the checks made here; whether files or classes exist is not
 * looked at.
 */
#include "packages/host/options.h"

#include <charconv>
#include <stdexcept>

namespace packages::host {

const char* const kUsage =
    "Usage: package-host [options] PACKAGE\n"
    "\n"
    "Loads a component package library (for example CdsZarn.so), runs its\n"
    "initialization and registration, shows the component palette, the\n"
    "package information and the version information, and unloads it again.\n"
    "\n"
    "Options:\n"
    "  --new CLASS     write the form stream of a new component of the\n"
    "                  registered class CLASS\n"
    "  --name NAME     the new component's name (default: the class name\n"
    "                  without its leading T, followed by 1)\n"
    "  --out FILE      write that stream to FILE instead of standard output\n"
    "  --read FILE     read the form stream in FILE (a regular file of at\n"
    "                  most 16 MiB) into a new component and print every\n"
    "                  published property it then has\n"
    "  --run-time      load the package as an application does: Register is\n"
    "                  not called, so nothing goes on the palette\n"
    "  --cycles N      load and unload the package N times (default 1), then\n"
    "                  show how many modules remain listed\n"
    "  --help          show this text\n"
    "\n"
    "PACKAGE is a file name; one without a slash is taken from the current\n"
    "folder. The file is checked before it is mapped: one that is truncated,\n"
    "is no ELF shared library for this machine, or is larger than 256 MiB is\n"
    "refused with the reason; one damaged beyond what these checks see, so\n"
    "that loading it faults, is refused too. A package whose runtime\n"
    "libraries (librtl.so, libdbrtl.so) cannot be found beside it is refused,\n"
    "naming the missing library. Exit status: 0 on success, 1 when loading,\n"
    "reading or writing fails, 2 for a usage error.\n";

// The program name must not be in args: index 0 is parsed like the other words and would become
// the package. When an option is repeated, the last one wins.
Options parse_options(const std::vector<std::string>& args) {
  Options o;
  // Leaves i on the value, so the loop's ++i steps past it. The word is taken as it stands: in
  // "--out --help" the file name is "--help".
  auto value = [&](std::size_t& i) -> const std::string& {
    if (i + 1 >= args.size()) throw std::invalid_argument(args[i] + " needs a value");
    return args[++i];
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--new") {
      o.new_class = value(i);
    } else if (a == "--name") {
      o.new_name = value(i);
    } else if (a == "--out") {
      o.out_file = value(i);
    } else if (a == "--read") {
      o.read_file = value(i);
    } else if (a == "--run-time") {
      o.run_time = true;
    } else if (a == "--cycles") {
      const std::string& v = value(i);
      // from_chars stops at the first character that is no digit, hence the check that it reached
      // the end: "12x" is refused, and so is "+5". A number too large for an int is reported
      // through ec.
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.cycles);
      if (ec != std::errc() || end != v.data() + v.size() || o.cycles < 1 || o.cycles > 100000)
        throw std::invalid_argument("--cycles needs a number from 1 to 100000");
    } else if (!a.empty() && a[0] == '-') {
      throw std::invalid_argument("unknown option " + a);
    } else if (o.package.empty()) {
      o.package = a;
    } else {
      throw std::invalid_argument("only one package can be loaded at a time");
    }
  }
  // --help lifts only the need for a package; the errors thrown inside the loop come even when
  // --help was given.
  if (!o.help && o.package.empty()) throw std::invalid_argument("no package given");
  return o;
}

}  // namespace packages::host
