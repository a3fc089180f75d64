// isapi-host's command line and settings file read into Options.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "hosts/embedded/options.h"

namespace he = hosts::embedded;

namespace {

// Values may follow as the next argument or after "=", and the two forms mix freely. A repeated
// --listen adds an address and keeps the order given.
TEST(Options, ReadsTheCommandLine) {
  auto o = he::parse_options({"--extension", "x.so", "--listen", "[::1]:0", "--listen=0.0.0.0:81", "--listen",
                              ":82", "--mount", "/svc/", "--workers", "70", "--idle-timeout", "0.5",
                              "--body-timeout", "2.5", "--min-body-rate=0", "--no-access-log"});
  EXPECT_EQ(o.extension, "x.so");
  ASSERT_EQ(o.listen.size(), 3u);
  // The brackets only separate the IPv6 address from its port and are not part of the stored host.
  EXPECT_EQ(o.listen[0].host, "::1");
  EXPECT_EQ(o.listen[0].port, 0);
  EXPECT_EQ(o.listen[1].host, "0.0.0.0");
  EXPECT_EQ(o.listen[1].port, 81);
  // The third address was ":82": an empty host becomes the IPv4 wildcard address.
  EXPECT_EQ(o.listen[2].host, "0.0.0.0");
  // Given as "/svc/", the mount is stored without its final slash.
  EXPECT_EQ(o.mount, "/svc");
  EXPECT_EQ(o.workers, 70u);
  // Times are written in seconds, with fractions allowed, and kept in milliseconds: 0.5 becomes
  // 500 and 2.5 becomes 2500.
  EXPECT_EQ(o.idle_timeout, std::chrono::milliseconds(500));
  EXPECT_EQ(o.body_timeout, std::chrono::milliseconds(2500));
  // Zero is a valid rate, while a --body-timeout of zero is refused further down.
  EXPECT_EQ(o.min_body_rate, 0u);
  EXPECT_FALSE(o.access_log);

  auto d = he::parse_options({"--extension", "x.so"});
  ASSERT_EQ(d.listen.size(), 1u);
  EXPECT_EQ(d.listen[0].host, "127.0.0.1");
  EXPECT_EQ(d.listen[0].port, 8080);
  EXPECT_EQ(d.mount, "/prjTarvel");
  EXPECT_EQ(d.body_timeout, std::chrono::seconds(20));
  EXPECT_EQ(d.min_body_rate, 500u);
  // Help is accepted without an extension, although an empty command line is an error.
  EXPECT_TRUE(he::parse_options({"--help"}).help);
}

TEST(Options, ReadsTheOperationsOptions) {
  auto o = he::parse_options({"--extension", "x", "--trusted-proxy", "10.0.0.0/8", "--trusted-proxy=::1",
                              "--admin-listen", "127.0.0.1:9100", "--drain-delay", "0", "--reuse-port",
                              "--access-log", "/var/log/a.log", "--access-log-format", "json"});
  EXPECT_TRUE(o.trusted_proxies.contains(std::string_view("10.9.8.7")));
  EXPECT_TRUE(o.trusted_proxies.contains(std::string_view("::1")));
  EXPECT_FALSE(o.trusted_proxies.contains(std::string_view("192.0.2.1")));
  // The admin address is optional and must be known to be present before it is dereferenced below.
  ASSERT_TRUE(o.admin_listen);
  EXPECT_EQ(o.admin_listen->port, 9100);
  // A delay of zero is allowed here, unlike for the timeouts, where zero is refused.
  EXPECT_EQ(o.drain_delay.count(), 0);
  EXPECT_TRUE(o.reuse_port);
  EXPECT_EQ(o.access_log_file, "/var/log/a.log");
  EXPECT_EQ(o.access_log_format, he::AccessLogFormat::json);
  auto d = he::parse_options({"--extension", "x"});
  EXPECT_TRUE(d.trusted_proxies.empty());
  EXPECT_FALSE(d.admin_listen);
  EXPECT_FALSE(d.reuse_port);
  EXPECT_EQ(d.access_log_file, "-");
  EXPECT_EQ(d.access_log_format, he::AccessLogFormat::clf);
  EXPECT_EQ(he::parse_options({"--extension", "x", "--drain-delay", "2.5"}).drain_delay.count(), 2500);
}

// Zero is accepted for the queue length, and it is also the default of --max-extension-calls. The
// range of the latter ends at 4096, since the table of refusals has 4097.
TEST(Options, ReadsTheLimitOfCalls) {
  auto o = he::parse_options({"--extension", "x", "--max-extension-calls", "32", "--queue-length=0",
                              "--queue-timeout", "0.25"});
  EXPECT_EQ(o.max_extension_calls, 32u);
  EXPECT_EQ(o.queue_length, 0u);
  EXPECT_EQ(o.queue_timeout, std::chrono::milliseconds(250));
  // By default no limit, and a queue that a limit would use.
  auto d = he::parse_options({"--extension", "x"});
  EXPECT_EQ(d.max_extension_calls, 0u);
  EXPECT_EQ(d.queue_length, 512u);
  EXPECT_EQ(d.queue_timeout, std::chrono::seconds(10));
}

// The bounds for sending follow the pattern of those for receiving a body: a fractional time in
// seconds, and a rate that may be zero but not negative.
TEST(Options, ReadsTheBoundOfReplies) {
  auto o = he::parse_options({"--extension", "x", "--send-timeout", "0.5", "--min-send-rate=0"});
  EXPECT_EQ(o.send_timeout, std::chrono::milliseconds(500));
  EXPECT_EQ(o.min_send_rate, 0u);
  auto d = he::parse_options({"--extension", "x"});
  EXPECT_EQ(d.send_timeout, std::chrono::seconds(10));
  EXPECT_EQ(d.min_send_rate, 500u);
  EXPECT_THROW(he::parse_options({"--extension", "x", "--min-send-rate", "-1"}), he::UsageError);
}

TEST(Options, ReadsTheTlsOptions) {
  auto o = he::parse_options({"--extension", "x", "--listen-tls", "[::1]:8443", "--listen-tls=127.0.0.1:0",
                              "--tls-cert", "c.pem", "--tls-key=k.pem", "--tls-ciphers", "HIGH"});
  // --listen-tls repeats as --listen does, and its addresses go to a list of their own.
  ASSERT_EQ(o.listen_tls.size(), 2u);
  EXPECT_EQ(o.listen_tls[0].host, "::1");
  EXPECT_EQ(o.listen_tls[0].port, 8443);
  EXPECT_EQ(o.listen_tls[1].port, 0);
  EXPECT_EQ(o.tls_cert, "c.pem");
  EXPECT_EQ(o.tls_key, "k.pem");
  EXPECT_EQ(o.tls_ciphers, "HIGH");
  // HTTPS alone opens no plain port; beside --listen both are served.
  EXPECT_TRUE(o.listen.empty());
  auto both = he::parse_options({"--extension", "x", "--listen", "127.0.0.1:80", "--listen-tls", "127.0.0.1:443",
                                 "--tls-cert", "c", "--tls-key", "k"});
  EXPECT_EQ(both.listen.size(), 1u);
  EXPECT_EQ(both.listen_tls.size(), 1u);
  EXPECT_TRUE(he::parse_options({"--extension", "x"}).listen_tls.empty());
}

TEST(Options, RefusesWhatItCannotUse) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--extension"},
      {"--extension", "x", "--listen", "::1:80"},
      {"--extension", "x", "--listen", "127.0.0.1"},
      {"--extension", "x", "--listen", "127.0.0.1:65536"},
      {"--extension", "x", "--mount", "prj"},
      {"--extension", "x", "--workers", "0"},
      {"--extension", "x", "--read-timeout", "-1"},
      {"--extension", "x", "--body-timeout", "0"},
      {"--extension", "x", "--min-body-rate", "-5"},
      {"--extension", "x", "--frobnicate"},
      {"--extension", "x", "--no-access-log=no"},
      {"--config", "/nonexistent/isapi-host.conf"},
      {"--extension", "x", "--trusted-proxy", "10.0.0.0/33"},
      {"--extension", "x", "--trusted-proxy", "proxy.example"},
      {"--extension", "x", "--admin-listen", "9100"},
      {"--extension", "x", "--listen", "127.0.0.1:9100", "--admin-listen", "127.0.0.1:9100"},
      {"--extension", "x", "--listen", "0.0.0.0:9100", "--admin-listen", "127.0.0.1:9100"},
      {"--extension", "x", "--drain-delay", "-1"},
      {"--extension", "x", "--max-extension-calls", "4097"},
      {"--extension", "x", "--max-extension-calls", "-1"},
      {"--extension", "x", "--queue-length", "many"},
      {"--extension", "x", "--queue-timeout", "0"},
      {"--extension", "x", "--access-log-format", "xml"},
      {"--extension", "x", "--access-log", ""},
      {"--extension", "x", "--reuse-port=yes"},
      {"--extension", "x", "--listen-tls", "127.0.0.1:443"},
      {"--extension", "x", "--listen-tls", "127.0.0.1:443", "--tls-cert", "c"},
      {"--extension", "x", "--listen-tls", "127.0.0.1:443", "--tls-key", "k"},
      {"--extension", "x", "--listen-tls", "443", "--tls-cert", "c", "--tls-key", "k"},
      {"--extension", "x", "--tls-ciphers", ""},
      {"--extension", "x", "--listen-tls", "127.0.0.1:9100", "--tls-cert", "c", "--tls-key", "k", "--admin-listen",
       "127.0.0.1:9100"},
  };
  // Only UsageError counts, so any other exception fails the row. The printed number is the row's
  // count of arguments, a hint for finding it in the table.
  for (const auto& args : bad) EXPECT_THROW(he::parse_options(args), he::UsageError) << args.size();
}

// A configuration file in a folder of its own, removed with the fixture.
class ConfigFile : public ::testing::Test {
 protected:
  // The process id and the test's name make the folder unique, so tests running at the same time
  // do not overwrite each other's files.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("isapi-host-conf-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "isapi-host.conf").string();
  }
  // GoogleTest also calls this after a failed assertion, so the folder goes away in that case too.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before a caller parses it. The reference returned is to the fixture's own path and stays valid
  // for the whole test. Binary mode keeps the "\r\n" line ends that some texts contain.
  const std::string& write(std::string_view text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    return path_;
  }
  std::filesystem::path dir_;
  std::string path_;
};

// The text mixes what the reader must tolerate: both kinds of line end, an empty line, blanks and
// a tab around settings, "=" without blanks, repeated names and a flag without a value.
constexpr std::string_view kServiceConf =
    "# the service\r\n"
    "extension = /usr/lib/prjtarvel/prjTarvel.so\n"
    "\n"
    "  listen=127.0.0.1:8080  \n"
    "listen = [::1]:8081\n"
    "mount = /svc/\n"
    "workers = 100\r\n"
    "trusted-proxy = 10.0.0.0/8\n"
    "trusted-proxy = ::1\n"
    "\tno-access-log\n";

TEST_F(ConfigFile, IsReadFirstAndTheCommandLineWins) {
  const std::string& file = write(kServiceConf);
  auto o = he::parse_options({"--config", file});
  EXPECT_EQ(o.config, file);
  EXPECT_EQ(o.extension, "/usr/lib/prjtarvel/prjTarvel.so");
  // Repeated lines add up within the file, just as repeated options do on the command line.
  ASSERT_EQ(o.listen.size(), 2u);
  EXPECT_EQ(o.listen[0].host, "127.0.0.1");
  EXPECT_EQ(o.listen[1].host, "::1");
  EXPECT_EQ(o.listen[1].port, 8081);
  EXPECT_EQ(o.mount, "/svc");
  // This line ends in "\r\n"; the carriage return must be dropped before the number is read.
  EXPECT_EQ(o.workers, 100u);
  EXPECT_FALSE(o.access_log);

  EXPECT_TRUE(o.trusted_proxies.contains("10.1.2.3"));
  EXPECT_TRUE(o.trusted_proxies.contains("::1"));

  // Options before and after --config alike override the file; one --listen
  // replaces both of its addresses, one --trusted-proxy both of its ranges.
  auto c = he::parse_options({"--workers", "7", "--config=" + file, "--extension", "x.so", "--listen", "[::1]:0",
                              "--trusted-proxy", "192.0.2.1"});
  EXPECT_EQ(c.extension, "x.so");
  EXPECT_EQ(c.workers, 7u);
  // One address, not three: the command line's list takes the place of the file's instead of
  // extending it.
  ASSERT_EQ(c.listen.size(), 1u);
  EXPECT_EQ(c.listen[0].port, 0);
  // A setting that the command line does not mention keeps the file's value.
  EXPECT_EQ(c.mount, "/svc");
  EXPECT_TRUE(c.trusted_proxies.contains("192.0.2.1"));
  EXPECT_FALSE(c.trusted_proxies.contains("10.1.2.3"));
  EXPECT_FALSE(c.trusted_proxies.contains("::1"));
}

TEST_F(ConfigFile, TheDefaultFileIsReadOnlyWhenItExists) {
  const std::string absent = (dir_ / "absent.conf").string();
  // The second argument is the default file's path. Its absence is no error, unlike that of a file
  // named with --config; config stays empty and the built-in defaults apply.
  auto none = he::parse_options({"--extension", "x.so"}, absent);
  EXPECT_EQ(none.config, "");
  EXPECT_EQ(none.workers, 64u);

  const std::string& file = write(kServiceConf);
  // The file alone supplies the required extension, so an empty command line is valid here. The
  // path that was read is reported in config.
  auto d = he::parse_options({}, file);
  EXPECT_EQ(d.config, file);
  EXPECT_EQ(d.extension, "/usr/lib/prjtarvel/prjTarvel.so");
  // --config names another file, and the default one is left unread.
  const std::string other = (dir_ / "other.conf").string();
  std::ofstream(other) << "extension = other.so\n";
  auto e = he::parse_options({"--config", other}, file);
  EXPECT_EQ(e.extension, "other.so");
  // The default file says 100 workers, so the built-in 64 proves that nothing was taken from it.
  EXPECT_EQ(e.workers, 64u);
  // A path that exists but is a folder is refused as well.
  EXPECT_THROW(he::parse_options({"--config", dir_.string()}), he::UsageError);
}

}  // namespace
