// The admin listener over loopback: its three paths, readiness that follows
// the host's state, and what it does with requests it does not serve.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "hosts/embedded/admin_server.h"

namespace he = hosts::embedded;

namespace {

// Sends raw bytes on one connection and returns everything until the server
// closes it (or 5 s pass).
std::string round_trip(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit holds for each recv separately. When it runs out, recv returns -1 and the loop ends
  // with whatever has arrived.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  // A failed connect leaves the result empty, which looks the same as a connection closed without
  // a reply.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// "Connection: close" makes the server end the connection after its reply. Without it round_trip
// would sit in recv until its timeout or the server's own close.
std::string get(uint16_t port, const std::string& path, const std::string& method = "GET") {
  return round_trip(port, method + " " + path + " HTTP/1.1\r\nHost: admin\r\nConnection: close\r\n\r\n");
}

// With no line end in the reply, find gives npos and substr returns the whole reply; an empty
// reply stays empty.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
std::string body(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  // Skips the four bytes of the blank line that ends the headers. A reply without that line and
  // one without a body both give "".
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

class AdminServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which bound_port reports afterwards, so parallel
    // runs do not collide. The handlers read the fixture's own members, which lets a test change
    // readiness and count scrapes while the server runs.
    admin_ = std::make_unique<he::AdminServer>(
        he::ListenAddress{"127.0.0.1", 0},
        he::AdminHandlers{[this] { return "metric_a " + std::to_string(++scrapes_) + "\n"; },
                          [this] { return ready_.load(); }});
    admin_->start();
    port_ = admin_->bound_port();
  }
  // Atomic because the test changes and reads these while the server may be calling the handlers.
  // They are declared before admin_ and so destroyed after it, which keeps them alive for as long
  // as the server can use them.
  std::atomic<bool> ready_{true};
  std::atomic<int> scrapes_{0};
  std::unique_ptr<he::AdminServer> admin_;
  uint16_t port_ = 0;
};

TEST_F(AdminServerTest, ServesMetricsHealthAndReadiness) {
  std::string m = get(port_, "/metrics");
  EXPECT_EQ(status_line(m), "HTTP/1.1 200 OK");
  EXPECT_NE(m.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << m;
  EXPECT_EQ(body(m), "metric_a 1\n");
  // The query string does not take part in choosing the path. The handler counts up on each call,
  // so 2 also shows that the reply was produced afresh.
  EXPECT_EQ(body(get(port_, "/metrics?x=1")), "metric_a 2\n");
  EXPECT_EQ(status_line(get(port_, "/healthz")), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(get(port_, "/readyz")), "HTTP/1.1 200 OK");
  // Only readiness follows this flag: /readyz turns to 503 while /healthz stays at 200.
  ready_ = false;
  EXPECT_EQ(status_line(get(port_, "/readyz")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(status_line(get(port_, "/healthz")), "HTTP/1.1 200 OK");
  std::string head = get(port_, "/healthz", "HEAD");
  EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
  // HEAD announces the length that GET would send, 3 bytes for "ok\n", but carries no body.
  EXPECT_NE(head.find("Content-Length: 3\r\n"), std::string::npos) << head;
  EXPECT_EQ(body(head), "");
}

TEST_F(AdminServerTest, KeepsAliveForScrapers) {
  // This request does not ask for a close, so the connection has to survive its reply. Both
  // requests go out in one send, and the second one's "Connection: close" lets round_trip return.
  const std::string one = "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string both = round_trip(port_, one + "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(both.find("metric_a 1\n"), std::string::npos) << both;
  EXPECT_NE(both.find("\r\n\r\nok\n"), std::string::npos) << both;
}

TEST_F(AdminServerTest, RefusesWhatItDoesNotServe) {
  EXPECT_EQ(status_line(get(port_, "/prjTarvel/")), "HTTP/1.1 404 Not Found");
  std::string post = get(port_, "/metrics", "POST");
  EXPECT_EQ(status_line(post), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(post.find("Allow: GET, HEAD\r\n"), std::string::npos);
  // A body, oversized headers and garbage end the connection without a reply.
  EXPECT_EQ(round_trip(port_, "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"), "");
  // The single 20000-byte header value is what exceeds the server's limit here; the path itself is
  // one it serves.
  EXPECT_EQ(round_trip(port_, "GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n"), "");
  EXPECT_EQ(round_trip(port_, "\x01\x02 nonsense\r\n\r\n"), "");
  // None of the refused requests, not even the POSTs to /metrics, may reach the metrics handler.
  EXPECT_EQ(scrapes_.load(), 0);
}

// A connection that has had its reply and stays open, and whether the server
// has closed it since.
class KeptConnection {
 public:
  explicit KeptConnection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A failed connect leaves answered_ false, which the test checks before it relies on the
    // connection.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[512];
    // Waiting for the reply puts the connection in the idle state before the next one is opened.
    answered_ = ::recv(fd_, buf, sizeof buf, 0) > 0;
  }
  ~KeptConnection() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  bool answered() const { return answered_; }
  bool closed_by_server(int wait_ms) const {
    pollfd p{fd_, POLLIN, 0};
    // poll reports a socket as readable both for data and for the end of the stream; recv tells
    // them apart by returning 0 for the end. No event within wait_ms means the connection is still
    // open.
    if (::poll(&p, 1, wait_ms) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) == 0;
  }

 private:
  int fd_;
  bool answered_ = false;
};

TEST_F(AdminServerTest, IdleConnectionsMakeRoomForANewOne) {
  // As many kept-alive connections as the listener holds, then more: each
  // newcomer is served, and the longest idle connections are the ones closed.
  constexpr int kHeld = 16;
  // Held by pointer because a KeptConnection can be neither copied nor moved.
  std::vector<std::unique_ptr<KeptConnection>> kept;
  // Opened one after another, each answered before the next, so the front has been idle longest
  // and the back shortest.
  for (int i = 0; i < kHeld; ++i) {
    kept.push_back(std::make_unique<KeptConnection>(port_));
    ASSERT_TRUE(kept.back()->answered()) << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status_line(get(port_, "/readyz")), "HTTP/1.1 200 OK") << i;
  // Closing may take the server a moment, hence up to 2 s. The check on the newest connection
  // waits out its full 200 ms when it passes.
  EXPECT_TRUE(kept.front()->closed_by_server(2000));
  EXPECT_FALSE(kept.back()->closed_by_server(200));
}

// Connections that pipeline scrapes and never read their replies, as many as
// the listener holds and more: each one's reply waits in a write, and still
// every health check is answered at once, the longest-blocked writers making
// room.
TEST(AdminServer, ClientsThatNeverReadDoNotShutOutHealthChecks) {
  const std::string big(1 << 20, 'm');  // 8 of them are more than the socket buffers take
  he::AdminServer admin({"127.0.0.1", 0}, {[&big] { return big; }, [] { return true; }});
  admin.start();
  std::vector<int> stalled;
  std::string pipelined;
  for (int i = 0; i < 8; ++i) pipelined += "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";
  for (int i = 0; i < 24; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(admin.bound_port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  ::usleep(200 * 1000);  // every reply now waits for its reader
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string r = get(admin.bound_port(), "/readyz");
    EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK") << i;
    EXPECT_EQ(body(r), "ready\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << i;
  }
  for (int fd : stalled) ::close(fd);
}

// An overloaded host says so and stays in rotation; a host that is not
// ready says that, overloaded or not.
TEST(AdminServer, ReadinessSaysOverloadedWithoutTakingTheHostOut) {
  std::atomic<bool> ready{true}, overloaded{true};
  he::AdminServer admin({"127.0.0.1", 0},
                        {[] { return std::string(); }, [&] { return ready.load(); }, [&] { return overloaded.load(); }});
  admin.start();
  struct Case {
    bool ready, overloaded;
    const char* status;
    const char* body;
  };
  for (const Case& c : {Case{true, true, "HTTP/1.1 200 OK", "overloaded\n"}, Case{true, false, "HTTP/1.1 200 OK", "ready\n"},
                        Case{false, true, "HTTP/1.1 503 Service Unavailable", "not ready\n"}}) {
    ready = c.ready;
    overloaded = c.overloaded;
    const std::string r = get(admin.bound_port(), "/readyz");
    EXPECT_EQ(status_line(r), c.status);
    EXPECT_EQ(body(r), c.body);
  }
}

TEST(AdminServer, AnAddressInUseIsRefused) {
  // The first server is not started, yet its port is known and already taken: binding happens in
  // the constructor, and so do the refusals below.
  he::AdminServer first({"127.0.0.1", 0}, {[] { return std::string(); }, [] { return true; }});
  EXPECT_THROW(he::AdminServer({"127.0.0.1", first.bound_port()}, {[] { return std::string(); }, [] { return true; }}),
               std::runtime_error);
  EXPECT_THROW(he::AdminServer({"not-an-ip", 0}, {[] { return std::string(); }, [] { return true; }}),
               std::runtime_error);
}

}  // namespace
