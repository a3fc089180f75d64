// The option table against the documentation and the packaged settings, the
// messages of its setters, and the version they print.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "hosts/embedded/option_table.h"
#include "hosts/embedded/options.h"
#include "hosts/embedded/version.h"

namespace he = hosts::embedded;

namespace {

// The path is resolved against TARVEL_SOURCE_DIR, and binary mode keeps the line ends as they are
// stored. A file that cannot be opened records a failure but does not stop the test: the result is
// then an empty string, and callers must cope with it.
std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(TARVEL_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names keep their leading dashes. With file_only, rows marked command_line_only are left out,
// which leaves the names a settings file may use.
std::set<std::string> table_names(bool file_only) {
  std::set<std::string> names;
  for (const auto& row : he::option_table()) {
    if (!file_only || !row.command_line_only) names.emplace(row.name);
  }
  return names;
}

// The names of the rows "| `--name VALUE` | ..." of the "## Options" section.
std::set<std::string> documented_names(const std::string& markdown) {
  std::set<std::string> names;
  std::istringstream in(markdown);
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    // Every second-level heading opens or closes the section. A "### " heading does not match, so
    // subsections of the options still count.
    if (line.rfind("## ", 0) == 0) in_section = line == "## Options";
    if (!in_section || line.rfind("| `--", 0) != 0) continue;
    // Three characters, "| `", come before the dashes. The name ends at the first blank or
    // backtick, so "| `--listen HOST:PORT`" and "| `--help`" give "--listen" and "--help".
    const std::size_t begin = 3;
    names.insert(line.substr(begin, line.find_first_of(" `", begin) - begin));
  }
  return names;
}

TEST(OptionTable, TheHostDocumentationListsExactlyItsOptions) {
  const auto documented = documented_names(read_source_file("docs/host.md"));
  const auto table = table_names(false);
  // Each direction is checked by itself, so a failure tells which side lacks the name.
  for (const auto& name : table) EXPECT_TRUE(documented.count(name)) << name << " is missing from docs/host.md";
  for (const auto& name : documented) EXPECT_TRUE(table.count(name)) << "docs/host.md lists " << name << ", no option";
}

TEST(OptionTable, ThePackagedSettingsNameOnlyItsOptions) {
  // Settings and commented-out settings: "name = value", "# name = value",
  // "# name"; the prose of the comments has blanks without " = ".
  std::istringstream in(read_source_file("packaging/isapi-host.conf.in"));
  const auto allowed = table_names(true);
  int settings = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# ", 0) == 0) line.erase(0, 2);
    // Without " = " the find gives npos and the whole line becomes the name, which is how a bare
    // flag is caught. Prose then fails the next check because of its blanks or capitals.
    const auto name = line.substr(0, line.find(" = "));
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != std::string::npos) continue;
    ++settings;
    EXPECT_TRUE(allowed.count("--" + name)) << "packaging/isapi-host.conf.in: " << line;
  }
  // Keeps the test from passing on nothing: an unreadable file or another layout would yield no
  // names to check.
  EXPECT_GT(settings, 10);
}

TEST(OptionTable, AnAddressOptionsMessageNamesThatOption) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--listen", "8080"}, "--listen: '8080' is not HOST:PORT"},
      {{"--listen-tls", "[::1]8443"}, "--listen-tls: '[::1]8443' is not [IPv6]:PORT"},
      {{"--listen-tls=::1:8443"}, "--listen-tls: write an IPv6 address in brackets, as [::1]:8080"},
      {{"--admin-listen", "127.0.0.1:65536"}, "--admin-listen: '65536' is not a number from 0 to 65535"},
      {{"--workers", "0"}, "--workers: '0' is not a number from 1 to 4096"},
      {{"--grace", "0"}, "--grace: '0' is not a number of seconds (above 0, at most 86400)"},
      {{"--drain-delay", "-1"}, "--drain-delay: '-1' is not a number of seconds (0 or more, at most 86400)"},
      {{"--reuse-port=1"}, "--reuse-port takes no value"},
      {{"--mount"}, "--mount needs a value"},
      {{"--lisen=127.0.0.1:1"}, "unknown option '--lisen=127.0.0.1:1' (did you mean --listen?)"},
      {{"--frobnicate"}, "unknown option '--frobnicate' (see --help)"},
      {{"--trusted-proxy", "192.0.2.1/24"},
       "--trusted-proxy: '192.0.2.1/24' has bits set past its prefix: write 192.0.2.0/24 for the range, or the "
       "address alone"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    // A valid extension goes in front, so that its absence cannot be the error reported instead of
    // the one under test.
    args.insert(args.begin(), {"--extension", "x.so"});
    try {
      he::parse_options(args);
      // Reached only when the arguments were accepted, which is a failure for every row here.
      ADD_FAILURE() << c.message;
    } catch (const he::UsageError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(OptionTable, HelpShowsEveryRowOnceWithItsDefault) {
  const std::string help = he::usage_text();
  for (const auto& row : he::option_table()) {
    // The newline and indent tie the match to the start of a row, so a mention inside another
    // row's description does not count. The blank added in the searches stops a name from matching
    // a longer one that begins with it.
    std::string head = "\n  " + std::string(row.name) + (row.value_name.empty() ? "" : " ") + std::string(row.value_name);
    const auto at = help.find(head + " ");
    ASSERT_NE(at, std::string::npos) << row.name;
    EXPECT_EQ(help.find(head + " ", at + 1), std::string::npos) << row.name;
    if (!row.shown_default.empty()) {
      EXPECT_NE(help.find(row.shown_default, at), std::string::npos) << row.name;
    }
  }
  // The settings file read without --config is named where --config is.
  EXPECT_NE(help.find(he::default_config_file), std::string::npos);
  EXPECT_EQ(help.find('@'), std::string::npos);
}

TEST(Version, IsTheProjectsVersion) {
  const std::string cmake = read_source_file("CMakeLists.txt");
  const std::string mark = " VERSION ";
  // The search starts at "project(" so that a VERSION further up cannot be taken. If either text
  // is absent, the result is npos and the assertion below stops the test.
  const auto at = cmake.find(mark, cmake.find("project("));
  ASSERT_NE(at, std::string::npos);
  // The version runs to the next blank: " VERSION 1.2.3 LANGUAGES" gives "1.2.3".
  const std::string version = cmake.substr(at + mark.size(), cmake.find(' ', at + mark.size()) - at - mark.size());
  EXPECT_EQ(he::version_text(), "isapi-host " + version + "\n");
  EXPECT_EQ(he::kServerSoftware, "isapi-host/" + version);
}

}  // namespace
