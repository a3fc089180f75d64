// The settings file's mistakes, each with the exact message that names it,
// and the files that are refused before they cost memory or block.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hosts/embedded/options.h"
#include "hosts/embedded/settings_file.h"
#include "tests/support/scratch_dir.h"

namespace he = hosts::embedded;

namespace {

class SettingsFile : public ::testing::Test {
 protected:
  const std::string& write(const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    return path_;
  }
  // The message of the UsageError that parse_options throws; "" when none.
  static std::string message_of(const std::vector<std::string>& args) {
    try {
      he::parse_options(args);
    } catch (const he::UsageError& e) {
      return e.what();
    }
    return "";
  }
  // text with every "FILE" replaced by the file's path.
  std::string with_path(std::string text) const {
    for (auto at = text.find("FILE"); at != std::string::npos; at = text.find("FILE", at + path_.size())) {
      text.replace(at, 4, path_);
    }
    return text;
  }
  tarvel_test::ScratchDir scratch_;
  const std::filesystem::path dir_ = scratch_.path();
  const std::string path_ = (dir_ / "isapi-host.conf").string();
};

TEST_F(SettingsFile, EachMistakeIsNamedWithItsLine) {
  struct Case {
    std::string text;  // after a good first line
    std::string message;
  };
  const Case cases[] = {
      {"frobnicate = 1\n", "FILE:2: unknown setting 'frobnicate' (see isapi-host --help)"},
      {"lisen = 127.0.0.1:8080\n", "FILE:2: unknown setting 'lisen' (did you mean listen?)"},
      {"max-conections = 10\n", "FILE:2: unknown setting 'max-conections' (did you mean max-connections?)"},
      {"trusted-proxies = ::1\n", "FILE:2: unknown setting 'trusted-proxies' (did you mean trusted-proxy?)"},
      {"listen = 127.0.0.1\n", "FILE:2: listen: '127.0.0.1' is not HOST:PORT"},
      {"# note\nworkers = many\n", "FILE:3: workers: 'many' is not a number from 1 to 4096"},
      // A # after a blank begins a comment; one inside a value does not.
      {"workers = 8   # two per core\nreuse-port # on\nworkers = 8#9\n",
       "FILE:4: workers: '8#9' is not a number from 1 to 4096"},
      {"no-access-log = yes\n", "FILE:2: no-access-log is a switch: write it alone, without = value"},
      {"mount\n", "FILE:2: expected name = value: mount = PATH"},
      {"listen 127.0.0.1:8080\n", "FILE:2: expected name = value, not 'listen 127.0.0.1:8080'"},
      {"= /a\n", "FILE:2: expected name = value, not '= /a'"},
      {"--mount = /a\n", "FILE:2: write the name without its leading --, as mount = ..."},
      {"config = /etc/other.conf\n", "FILE:2: config is an option of the command line only"},
      {"help\n", "FILE:2: help is an option of the command line only"},
      {"trusted-proxy = 10.0.0.1/8\n",
       "FILE:2: trusted-proxy: '10.0.0.1/8' has bits set past its prefix: write 10.0.0.0/8 for the range, or the "
       "address alone"},
      {"trusted-proxy = fd00::1/8\n",
       "FILE:2: trusted-proxy: 'fd00::1/8' has bits set past its prefix: write fd00::/8 for the range, or the "
       "address alone"},
      {"access-log-format = \x1b[31mred\n", "FILE:2: access-log-format: '\\x1b[31mred' is not clf, combined or json"},
      // A value is quoted in part only.
      {"mount = " + std::string(300, 'a') + "\n", "FILE:2: mount: '" + std::string(64, 'a') + "...' must begin with /"},
      // Rules of two options name where each was given.
      {"listen-tls = 127.0.0.1:8443\ntls-cert = c.pem\n",
       "--listen-tls (at FILE:2) needs --tls-cert and --tls-key; only --tls-cert is given (at FILE:3)"},
      {"listen = 0.0.0.0:9100\nadmin-listen = 127.0.0.1:9100\n",
       "--admin-listen 127.0.0.1:9100 (at FILE:3) cannot share a public address: --listen 0.0.0.0:9100 (at FILE:2)"},
      {"listen = [::1]:80\nlisten-tls = [::]:9100\ntls-cert = c\ntls-key = k\nadmin-listen = [::1]:9100\n",
       "--admin-listen [::1]:9100 (at FILE:6) cannot share a public address: --listen-tls [::]:9100 (at FILE:3)"},
  };
  for (const auto& c : cases) {
    write("extension = x.so\n" + c.text);
    EXPECT_EQ(message_of({"--config", path_}), with_path(c.message)) << c.text;
  }
}

TEST_F(SettingsFile, ARuleOfTwoOptionsNamesTheCommandLineToo) {
  write("extension = x.so\nlisten = 0.0.0.0:9100\nlisten = 127.0.0.1:8080\n");
  EXPECT_EQ(message_of({"--config", path_, "--admin-listen", "127.0.0.1:9100"}),
            with_path("--admin-listen 127.0.0.1:9100 (on the command line) cannot share a public address: --listen "
                      "0.0.0.0:9100 (at FILE:2)"));
  EXPECT_EQ(message_of({"--config", path_, "--listen-tls", "127.0.0.1:0"}),
            "--listen-tls (on the command line) needs --tls-cert and --tls-key");
}

TEST_F(SettingsFile, FilesThatCostMemoryOrBlockAreRefusedAtOnce) {
  const std::string missing = (dir_ / "missing.conf").string();
  const std::string fifo = (dir_ / "fifo.conf").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A 200 MB file costs nothing to make (sparse) and must cost nothing to refuse.
  const std::string huge = (dir_ / "huge.conf").string();
  {
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 200 * 1024 * 1024), 0);
    ::close(fd);
  }
  const std::string long_line = (dir_ / "long-line.conf").string();
  std::ofstream(long_line) << "extension = x.so\nmount = /" << std::string(5000, 'x') << "\n";
  struct Case {
    std::string file, message;
  };
  const Case cases[] = {
      {missing, "cannot read the configuration file " + missing + ": No such file or directory"},
      {dir_.string(), "cannot read the configuration file " + dir_.string() + ": a directory, not a regular file"},
      {"/dev/zero", "cannot read the configuration file /dev/zero: a character device, not a regular file"},
      {fifo, "cannot read the configuration file " + fifo + ": a FIFO, not a regular file"},
      {huge, "the configuration file " + huge + " is larger than 1048576 bytes"},
      {long_line, long_line + ":2: a line of more than 4096 bytes: 'mount = /" + std::string(55, 'x') + "...'"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(message_of({"--config", c.file}), c.message);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.file;
  }
  // The null device is an empty settings file.
  EXPECT_EQ(he::parse_options({"--config", "/dev/null", "--extension", "x.so"}).workers, 64u);
  if (geteuid() != 0) {  // root reads whatever the mode says
    const std::string& locked = write("extension = x.so\n");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(message_of({"--config", locked}), "cannot read the configuration file " + locked + ": Permission denied");
  }
}

TEST(SettingsText, KeepsTheLinesThatHoldASetting) {
  const auto lines = he::split_settings("# head\n\n  a = 1  # note\r\n\tb\n#c\nd=#e\n   # only a comment\n", "f");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].number, 3);
  EXPECT_EQ(lines[0].text, "a = 1");
  EXPECT_EQ(lines[1].number, 4);
  EXPECT_EQ(lines[1].text, "b");
  EXPECT_EQ(lines[2].number, 6);
  EXPECT_EQ(lines[2].text, "d=#e");
  // Exactly the longest line is allowed, with or without its line end.
  EXPECT_EQ(he::split_settings(std::string(he::kMaxSettingsLine, 'x'), "f").size(), 1u);
  EXPECT_THROW(he::split_settings(std::string(he::kMaxSettingsLine + 1, 'x'), "f"), he::UsageError);
}

}  // namespace
