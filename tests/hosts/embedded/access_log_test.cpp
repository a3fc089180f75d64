// The access log as JSON lines, to a file that logrotate can move away, and
// a log that cannot be written.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hosts/embedded/access_log.h"

namespace he = hosts::embedded;
using namespace std::chrono_literals;

namespace {

// Reads the file in binary mode, so the tests compare the bytes exactly as written. A file that
// cannot be opened gives an empty string and no error, so a check that some text is absent also
// passes on a missing file.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// 2026-12-22 18:49:41.512 UTC
const auto kTime = std::chrono::system_clock::from_time_t(1797965381) + 512ms;

TEST(AccessLog, WritesCommonLogFormat) {
  using namespace std::chrono;
  // 2026-12-22 18:49:41 UTC
  const system_clock::time_point t = system_clock::from_time_t(1797965381);
  std::string out;
  he::append_clf_line(out, {"127.0.0.1", t, "POST", "/prjTarvel/soap/IwsTarvel", "HTTP/1.1", 200, 412});
  he::append_clf_line(out, {"::1", t, "HEAD", "/prjTarvel/", "HTTP/1.0", 200, 0});
  // Client text cannot break the line or the quoting.
  he::append_clf_line(out, {"10.0.0.1", t, "GET", "/a\"b\\c\x01\xff", "HTTP/1.1", 404, 14});
  // The user's field, whatever its name holds, stays one field.
  he::append_clf_line(out, {"10.0.0.2", t, "POST", "/s", "HTTP/1.1", 200, 1, "jane"});
  he::append_clf_line(out, {"10.0.0.2", t, "POST", "/s", "HTTP/1.1", 200, 1, "Jane Q. Doe\n\""});
  EXPECT_EQ(out,
            "127.0.0.1 - - [22/Dec/2026:18:49:41 +0000] \"POST /prjTarvel/soap/IwsTarvel HTTP/1.1\" 200 412\n"
            "::1 - - [22/Dec/2026:18:49:41 +0000] \"HEAD /prjTarvel/ HTTP/1.0\" 200 -\n"
            "10.0.0.1 - - [22/Dec/2026:18:49:41 +0000] \"GET /a\\x22b\\x5cc\\x01\\xff HTTP/1.1\" 404 14\n"
            "10.0.0.2 - jane [22/Dec/2026:18:49:41 +0000] \"POST /s HTTP/1.1\" 200 1\n"
            "10.0.0.2 - Jane\\x20Q.\\x20Doe\\x0a\\x22 [22/Dec/2026:18:49:41 +0000] \"POST /s HTTP/1.1\" 200 1\n");
}

// CLF and the referer and user agent, quoted like the request line.
TEST(AccessLog, WritesTheCombinedFormat) {
  he::AccessEntry e{"127.0.0.1", kTime, "GET", "/prjTarvel/wsdl", "HTTP/1.1", 200, 4211};
  std::string out;
  he::append_combined_line(out, e);
  e.referer = "http://example.com/a?b=\"c\"";
  e.user_agent = "curl/7.88.1\r\nX: y";
  e.user = "jane";
  he::append_combined_line(out, e);
  EXPECT_EQ(out,
            "127.0.0.1 - - [22/Dec/2026:18:49:41 +0000] \"GET /prjTarvel/wsdl HTTP/1.1\" 200 4211 \"-\" \"-\"\n"
            "127.0.0.1 - jane [22/Dec/2026:18:49:41 +0000] \"GET /prjTarvel/wsdl HTTP/1.1\" 200 4211 "
            "\"http://example.com/a?b=\\x22c\\x22\" \"curl/7.88.1\\x0d\\x0aX: y\"\n");
}

TEST(AccessLogJson, OneObjectPerLineWithEveryField) {
  he::AccessEntry e{"10.0.0.5", kTime, "POST", "/prjTarvel/soap/IwsTarvel?x=1", "HTTP/1.1", 200, 412};
  e.forwarded_for = "203.0.113.9";
  e.duration = 1234567ns;
  e.soap_action = "\"urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor\"";
  e.user_agent = "Zeep/4.2.1";
  e.user = "jan\"e";
  e.request_number = 0x2a;
  std::string out;
  he::append_json_line(out, e, "0badcafe");
  EXPECT_EQ(out,
            "{\"time\":\"2026-12-22T18:49:41.512Z\",\"remote_addr\":\"10.0.0.5\",\"forwarded_for\":\"203.0.113.9\","
            "\"method\":\"POST\",\"path\":\"/prjTarvel/soap/IwsTarvel?x=1\",\"protocol\":\"HTTP/1.1\","
            "\"status\":200,\"bytes_sent\":412,\"duration\":0.001234,"
            "\"soap_action\":\"\\\"urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor\\\"\",\"user_agent\":\"Zeep/4.2.1\","
            "\"user\":\"jan\\\"e\",\"request_id\":\"0badcafe-2a\"}\n");
  // A trusted proxy's id stands in for the host's own, escaped as any text.
  e.request_id = "f81d4fae-7dec";
  out.clear();
  he::append_json_line(out, e, "0badcafe");
  EXPECT_EQ(out.substr(out.find(",\"request_id\"")), ",\"request_id\":\"f81d4fae-7dec\"}\n");
  he::AccessEntry bare{"::1", kTime - 512ms + 7ms, "GET", "/", "HTTP/1.0", 404, 0};
  bare.duration = 12s + 5us;
  out.clear();
  he::append_json_line(out, bare, "0badcafe");
  EXPECT_EQ(out,
            "{\"time\":\"2026-12-22T18:49:41.007Z\",\"remote_addr\":\"::1\",\"forwarded_for\":null,"
            "\"method\":\"GET\",\"path\":\"/\",\"protocol\":\"HTTP/1.0\",\"status\":404,\"bytes_sent\":0,"
            "\"duration\":12.000005,\"soap_action\":null,\"user_agent\":null,\"user\":null,\"request_id\":\"0badcafe-0\"}\n");
}

TEST(AccessLogJson, ClientBytesCannotBreakTheLine) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\r\n\t\x01\x7f", 5), "\"\\u000d\\u000a\\u0009\\u0001\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},  // valid UTF-8 kept
      {"\xff", "\"\xef\xbf\xbd\""},                       // not UTF-8
      {"\xc3", "\"\xef\xbf\xbd\""},                       // cut short
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},       // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    he::AccessEntry e{"1.2.3.4", kTime, "GET", c.in, "HTTP/1.1", 200, 1};
    std::string out;
    he::append_json_line(out, e, "p");
    // The key in front and the comma behind pin the whole value, so extra or lost bytes at either
    // end fail the search.
    const std::string expected = std::string(",\"path\":") + c.out + ",";
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    // The first newline must be the last byte, so a CR LF in the path cannot start a second log
    // line.
    EXPECT_EQ(out.find('\n'), out.size() - 1);
  }
}

class AccessLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory. It
    // is emptied first because an aborted run may have left one under the same id.
    dir_ = std::filesystem::temp_directory_path() / ("isapi-host-log-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(AccessLogFile, ReopenFollowsARotatedFile) {
  const auto path = dir_ / "access.log";
  he::AccessLog log(path.string(), he::AccessLogFormat::clf);
  he::AccessEntry e{"127.0.0.1", kTime, "GET", "/one", "HTTP/1.1", 200, 5};
  log.write(e);
  // logrotate moves the file away, then the host is told to reopen.
  std::filesystem::rename(path, dir_ / "access.log.1");
  e.target = "/two";
  // The log still holds the renamed file open, so this line belongs in access.log.1 although the
  // path no longer exists.
  log.write(e);
  EXPECT_EQ(log.reopen(), std::nullopt);
  e.target = "/three";
  log.write(e);
  log.flush();
  const std::string old_file = read_all(dir_ / "access.log.1"), new_file = read_all(path);
  // The blank after the target is the one before the protocol in the request line, so the search
  // matches the complete target.
  EXPECT_NE(old_file.find("/one "), std::string::npos);
  EXPECT_NE(old_file.find("/two "), std::string::npos);  // written before the reopen
  EXPECT_EQ(new_file.find("/two "), std::string::npos);
  EXPECT_NE(new_file.find("/three "), std::string::npos);
  EXPECT_EQ(log.write_errors(), 0u);

  // A reopen that fails keeps the old file and counts.
  std::filesystem::rename(path, dir_ / "access.log.2");
  std::filesystem::create_directory(path);  // a directory where the file should be
  // A directory cannot be opened for writing, so reopen returns an error instead of nullopt.
  EXPECT_NE(log.reopen(), std::nullopt);
  e.target = "/four";
  log.write(e);
  log.flush();
  EXPECT_NE(read_all(dir_ / "access.log.2").find("/four "), std::string::npos);
  // The one error is the failed reopen; writing "/four" to the old file adds none.
  EXPECT_EQ(log.write_errors(), 1u);
}

TEST_F(AccessLogFile, AnUnopenablePathIsRefusedAtStart) {
  std::filesystem::create_directory(dir_ / "d");
  EXPECT_THROW(he::AccessLog((dir_ / "d").string(), he::AccessLogFormat::json), std::runtime_error);
  // The log does not create a missing parent directory; the constructor throws instead.
  EXPECT_THROW(he::AccessLog((dir_ / "missing" / "a.log").string(), he::AccessLogFormat::json), std::runtime_error);
}

TEST(AccessLogErrors, AFullDiskIsCountedAndServingGoesOn) {
  he::AccessLog log("/dev/full", he::AccessLogFormat::json);
  he::AccessEntry e{"127.0.0.1", kTime, "GET", "/", "HTTP/1.1", 200, 5};
  log.write(e);
  EXPECT_TRUE(log.flush());
  log.write(e);
  EXPECT_TRUE(log.flush());
  EXPECT_EQ(log.write_errors(), 2u);
  EXPECT_EQ(log.dropped_lines(), 2u);
  // A descriptor log has nothing to reopen.
  he::AccessLog on_fd(-1);
  EXPECT_EQ(on_fd.reopen(), std::nullopt);
}

// A file system that fills up in the middle of a batch: the file size limit
// makes a write stop short exactly as a full disk does. Whatever the limit,
// the file holds whole lines only, and once there is room again the next
// line starts a line of its own.
TEST_F(AccessLogFile, AFileSystemThatFillsUpKeepsOnlyWholeLines) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto path = dir_ / "access.log";
  for (const rlim_t room : {rlim_t{1}, rlim_t{57}, rlim_t{1000}, rlim_t{4097}}) {
    std::filesystem::remove(path);
    he::AccessLog log(path.string(), he::AccessLogFormat::json);
    he::AccessEntry e{"127.0.0.1", kTime, "GET", "/a-target-of-some-length", "HTTP/1.1", 200, 5};
    rlimit small = saved;
    small.rlim_cur = room;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 100; ++i) log.write(e);
    EXPECT_TRUE(log.flush());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_GE(log.write_errors(), 1u) << room;
    e.target = "/after";
    log.write(e);
    EXPECT_TRUE(log.flush());
    const std::string text = read_all(path);
    std::istringstream lines(text);
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
      ++count;
      EXPECT_EQ(line.front(), '{') << room << ": " << line;
      EXPECT_EQ(line.back(), '}') << room << ": " << line;
      EXPECT_EQ(line.find("}{"), std::string::npos) << room;
    }
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("/after"), std::string::npos) << room;
    // Every line is written or counted as dropped.
    EXPECT_EQ(count + log.dropped_lines(), 101u) << room;
  }
}

// A FIFO with no reader is refused at once (opening it would wait for one);
// with a reader it is a log like a file.
TEST_F(AccessLogFile, AFifoWithoutAReaderIsRefusedNotWaitedFor) {
  const auto fifo = dir_ / "log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  try {
    he::AccessLog log(fifo.string(), he::AccessLogFormat::clf);
    ADD_FAILURE() << "opened a FIFO nobody reads";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), ("--access-log: cannot open '" + fifo.string() + "': no process reads it").c_str());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    he::AccessLog log(fifo.string(), he::AccessLogFormat::clf);
    log.write({"127.0.0.1", kTime, "GET", "/fifo", "HTTP/1.1", 200, 5});
    EXPECT_TRUE(log.flush());
    char buf[512];
    const ssize_t n = ::read(reader, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, static_cast<std::size_t>(n)).find("\"GET /fifo HTTP/1.1\" 200 5\n"), std::string::npos);
    ::close(reader);
    // The reader went away: a reopen finds none and keeps the old descriptor.
    const auto error = log.reopen();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "cannot reopen '" + fifo.string() + "': no process reads it");
  }
}

// A pipe whose reader never reads: lines past the queue are dropped and
// counted, and no write waits; flush and the end of the log give up after
// their bound.
TEST(AccessLogErrors, APipeNobodyReadsNeverHoldsAWrite) {
  std::signal(SIGPIPE, SIG_IGN);  // as the host does
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::chrono::steady_clock::duration slowest{};
  {
    he::AccessLog log(fds[1], he::AccessLogFormat::clf);
    const std::string target(200, 'x');  // the entry only views it
    he::AccessEntry e{"127.0.0.1", kTime, "GET", target, "HTTP/1.1", 200, 5};
    constexpr int kLines = 20000;  // 4 MB: more than the pipe and the queue hold
    for (int i = 0; i < kLines; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      log.write(e);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    }
    EXPECT_LT(slowest, 100ms);
    EXPECT_GT(log.dropped_lines(), kLines / 2);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(log.flush());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, he::AccessLog::kFlushWait + 500ms);
  }  // the writer is still blocked here: the log goes without it
  // Its write fails now and it ends; the write end stays open for it, as
  // standard output would.
  ::close(fds[0]);
}

}  // namespace
