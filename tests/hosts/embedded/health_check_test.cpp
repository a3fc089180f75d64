// isapi-host --health-check: the URLs it takes, and its exit status against
// a real admin listener that is ready, one that is not, a closed port and a
// listener that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>

#include "hosts/embedded/admin_server.h"
#include "hosts/embedded/health_check.h"

namespace he = hosts::embedded;

namespace {

// A URL is accepted only with http, a host and a port from 1 to 65535. A missing path becomes "/",
// a query stays part of the path, and an IPv6 host loses its brackets.
TEST(HealthCheckUrl, TakesPlainHttpWithAPortOnly) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9090/readyz", true, "127.0.0.1", "9090", "/readyz"},
      {"http://[::1]:9090/readyz", true, "::1", "9090", "/readyz"},
      {"http://localhost:80", true, "localhost", "80", "/"},
      {"http://127.0.0.1:9090/readyz?x=1", true, "127.0.0.1", "9090", "/readyz?x=1"},
      {"https://127.0.0.1:9090/readyz", false, "", "", ""},  // the admin listener speaks plain HTTP
      {"http://127.0.0.1/readyz", false, "", "", ""},        // no port
      {"http://127.0.0.1:0/readyz", false, "", "", ""},
      {"http://127.0.0.1:65536/", false, "", "", ""},
      {"http://127.0.0.1:90x/", false, "", "", ""},
      {"http://user@127.0.0.1:9090/", false, "", "", ""},
      {"http://[::1]/readyz", false, "", "", ""},
      {"http://:9090/readyz", false, "", "", ""},
      {"http://127.0.0.1:9090/ready z", false, "", "", ""},  // would split the request line
      {"http://127.0.0.1:9090/a\r\nX: y", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = he::parse_health_check_url(c.url);
    // ASSERT rather than EXPECT, because the fields below are read through url, which has to hold
    // a value by then.
    ASSERT_EQ(url.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
  }
}

// Runs a real admin listener whose readiness and overload answers come from two flags that a test
// flips between checks.
class HealthCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free one, so tests can run side by side; check() asks
    // bound_port() for it after start().
    admin_ = std::make_unique<he::AdminServer>(
        he::ListenAddress{"127.0.0.1", 0},
        he::AdminHandlers{[] { return std::string("m 1\n"); }, [this] { return ready_.load(); },
                          [this] { return overloaded_.load(); }});
    admin_->start();
  }
  void TearDown() override { admin_->stop(); }

  int check(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return he::run_health_check("http://127.0.0.1:" + std::to_string(admin_->bound_port()) + path, timeout,
                                err_);
  }

  // The handlers read these through this, so they are declared before admin_ and thus destroyed
  // after it. Being atomic, they can be changed while the listener runs.
  std::atomic<bool> ready_{true}, overloaded_{false};
  std::unique_ptr<he::AdminServer> admin_;
  std::ostringstream err_;
};

// Overload alone keeps the status at 0; not being ready turns it into 1 and puts the HTTP code in
// the error text. err_ collects over the calls, so it is compared with "" only after the first.
TEST_F(HealthCheckTest, ZeroOnlyWhileReadyzAnswers200) {
  EXPECT_EQ(check("/readyz"), 0);
  EXPECT_EQ(err_.str(), "");
  overloaded_ = true;  // still in rotation: "200 overloaded"
  EXPECT_EQ(check("/readyz"), 0);
  ready_ = false;
  EXPECT_EQ(check("/readyz"), 1);
  EXPECT_NE(err_.str().find(": 503"), std::string::npos) << err_.str();
  EXPECT_EQ(check("/nothing-here"), 1);
}

TEST(HealthCheck, OneWhenNothingListensOrNothingAnswers) {
  // A port just closed: refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel chooses the port and getsockname reads it back. Bound but
  // not listening, the socket makes connections to it be refused while keeping the port from other
  // processes.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/readyz";
  std::ostringstream err;
  EXPECT_EQ(he::run_health_check(url, std::chrono::seconds(5), err), 1);
  EXPECT_NE(err.str().find("refused"), std::string::npos) << err.str();

  // Listening, connections queued but never answered: the time-out ends it.
  ASSERT_EQ(::listen(fd, 4), 0);
  // Drops the "refused" text, so that the search below sees only the second message.
  err.str("");
  const auto start = std::chrono::steady_clock::now();
  // The kernel completes the connection from the backlog though accept is never called, so it is
  // the wait for an answer that has to run out: after no less than 300 ms, and far below the 5 s
  // bound.
  EXPECT_EQ(he::run_health_check(url, std::chrono::milliseconds(300), err), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_NE(err.str().find("no answer within the time-out"), std::string::npos) << err.str();
  ::close(fd);

  err.str("");
  // Status 2 sets a URL that cannot be used apart from a failed check, which is 1.
  EXPECT_EQ(he::run_health_check("https://127.0.0.1:1/", std::chrono::seconds(1), err), 2);
}

}  // namespace
