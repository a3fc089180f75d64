// The server in this process, with the test extension, over loopback sockets:
// the paths where threads meet (workers, I/O threads, clients that vanish),
// so that the sanitizer builds watch them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hosts/ecb/extension_library.h"
#include "hosts/embedded/access_log.h"
#include "hosts/embedded/metrics.h"
#include "hosts/embedded/options.h"
#include "hosts/embedded/server.h"

namespace he = hosts::embedded;

namespace {

// A blocking loopback client with a receive timeout.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Whether the server has closed the connection (waits up to timeout_ms).
  bool closed_by_server(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char tmp[256];
    return ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT) <= 0;
  }

  // Every byte until the server closes the connection ("" after 10 s).
  std::string until_closed() {
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) return std::exchange(buf_, {});
      if (n < 0) return {};
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // One reply with a Content-Length; returns status line + body, "" on failure.
  std::string reply() {
    for (;;) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf_.substr(0, end);
        std::size_t length = 0;
        auto cl = head.find("Content-Length: ");
        if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
        if (buf_.size() >= end + 4 + length) {
          std::string out = head.substr(0, head.find("\r\n")) + "|" + buf_.substr(end + 4, length);
          buf_.erase(0, end + 4 + length);
          return out;
        }
      }
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return {};
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ServerTest : public ::testing::Test {
 protected:
  // The options of every case; a fixture changes them in its SetUp before
  // the server is made.
  ServerTest() {
    options_.extension = TEST_EXTENSION_PATH;
    options_.listen = {{"127.0.0.1", 0}};
    options_.mount = "/t";
    options_.workers = 48;
    options_.io_threads = 2;
    options_.read_timeout = std::chrono::milliseconds(2000);
    options_.grace = std::chrono::milliseconds(3000);
  }
  void SetUp() override {
    extension_ = std::make_unique<hosts::ecb::ExtensionLibrary>(options_.extension);
    server_ = std::make_unique<he::Server>(options_, *extension_, log_);
    server_->start();
    port_ = server_->bound_port();
  }
  void TearDown() override {
    EXPECT_TRUE(server_->shutdown());
    server_.reset();
    extension_.reset();
  }

  he::Options options_;
  he::AccessLog log_{-1};
  std::unique_ptr<hosts::ecb::ExtensionLibrary> extension_;
  std::unique_ptr<he::Server> server_;
  uint16_t port_ = 0;
};

TEST_F(ServerTest, ManyClientsAtOnceKeepAliveAndVanishing) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Client c(port_);
      if (!c.connected()) return;
      for (int i = 0; i < 25; ++i) {
        std::string body(static_cast<std::size_t>(100 + 7000 * (i % 10)), static_cast<char>('a' + t));
        c.send(post("/t/body?piece=3000", body));
        if (c.reply() == "HTTP/1.1 200 OK|" + body) ++good;
        // Every few requests a client gives up in the middle of a body.
        if (i % 5 == 0) {
          Client gone(port_);
          gone.send("POST /t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 90000\r\n\r\n" + std::string(20000, 'z'));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 8 * 25);
  Client after(port_);
  after.send(post("/t/body", "still serving"));
  EXPECT_EQ(after.reply(), "HTTP/1.1 200 OK|still serving");
}

TEST_F(ServerTest, MoreThan32RequestsInsideTheExtension) {
  std::atomic<int> reached{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 40; ++t) {
    threads.emplace_back([&] {
      Client c(port_);
      c.send("GET /t/hold?n=40 HTTP/1.1\r\nHost: x\r\n\r\n");
      if (c.reply() == "HTTP/1.1 200 OK|reached\n") ++reached;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(reached.load(), 40);
}

TEST_F(ServerTest, ReadFailureReachesTheExtensionAndTheReplyStillGoesOut) {
  Client c(port_);
  c.send("POST /t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort");
  c.shutdown_write();
  EXPECT_EQ(c.reply(), "HTTP/1.1 500 Read failed|read failed");
}

TEST_F(ServerTest, ShutdownLetsTheRequestInFlightFinish) {
  Client c(port_);
  // More than the part delivered with the call, its last bytes still to
  // come: the request is in flight once the host has read its head (and
  // said 100 Continue), and its body is waited for.
  const std::string first(48 * 1024, 'a');
  c.send("POST /t/body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
         std::to_string(first.size() + 10) + "\r\n\r\n" + first + "12345");
  ASSERT_EQ(c.reply(), "HTTP/1.1 100 Continue|");
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.send("67890");
  });
  EXPECT_TRUE(server_->shutdown());
  finisher.join();
  EXPECT_EQ(c.reply(), "HTTP/1.1 200 OK|" + first + "1234567890");
  Client late(port_);
  EXPECT_FALSE(late.connected());
}

// What a drain does to replies, and what the metrics count of known traffic.
TEST_F(ServerTest, DrainingRepliesCloseTheirConnectionsAndMetricsCountEveryRequest) {
  for (int i = 0; i < 5; ++i) {
    Client c(port_);
    c.send("GET /t/echo HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.reply().substr(0, 15), "HTTP/1.1 200 OK");
  }
  {
    Client c(port_);
    c.send(post("/t/body", "abc") + "BREW /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.reply(), "HTTP/1.1 200 OK|abc");
    EXPECT_EQ(c.reply().substr(0, 22), "HTTP/1.1 404 Not Found");
  }
  server_->begin_drain();
  EXPECT_TRUE(server_->draining());
  Client c(port_);
  c.send("GET /t/echo HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string raw = c.until_closed();
  EXPECT_EQ(raw.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;

  // A request is counted once its reply is out, so the client may see the
  // last reply a moment before it is counted.
  const std::vector<std::string> expected{"isapi_host_http_requests_total{method=\"GET\",code=\"200\"} 6\n",
                                          "isapi_host_http_requests_total{method=\"POST\",code=\"200\"} 1\n",
                                          "isapi_host_http_requests_total{method=\"other\",code=\"404\"} 1\n",
                                          "isapi_host_http_request_duration_seconds_count 8\n",
                                          "isapi_host_extension_calls_in_flight 0\n"};
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    text.clear();
    server_->metrics().write(text, {});
    const bool all = std::all_of(expected.begin(), expected.end(),
                                 [&](const std::string& s) { return text.find(s) != std::string::npos; });
    if (all || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const auto& sample : expected) EXPECT_NE(text.find(sample), std::string::npos) << sample << text;
}

// Connections still queued on the listener when the server stops have sent
// their requests: each must be answered, none reset.
TEST(ServerStop, ConnectionsQueuedOnTheListenerAreServed) {
  he::Options o;
  o.extension = TEST_EXTENSION_PATH;
  o.listen = {{"127.0.0.1", 0}};
  o.mount = "/t";
  o.workers = 8;
  o.io_threads = 1;
  hosts::ecb::ExtensionLibrary extension(o.extension);
  he::AccessLog log(-1);
  he::Server server(o, extension, log);
  // Bound but not started: the connections wait in the listen queue.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 24; ++i) {
    clients.push_back(std::make_unique<Client>(server.bound_port()));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->send("GET /t/echo HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  server.start();
  EXPECT_TRUE(server.shutdown());
  int answered = 0;
  for (auto& c : clients) answered += c->reply().rfind("HTTP/1.1 200 OK|", 0) == 0;
  EXPECT_EQ(answered, 24);
}

// With one I/O thread every connection shares its loop, and requests whose
// bytes are all there are served on that thread: what must not change there.
class OneLoopServerTest : public ServerTest {
 protected:
  void SetUp() override {
    options_.io_threads = 1;
    ServerTest::SetUp();
  }
  // Milliseconds that n echo requests take on a connection of their own.
  long echo_round_trips(int n) {
    Client c(port_);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      c.send("GET /t/echo HTTP/1.1\r\nHost: x\r\n\r\n");
      if (c.reply().substr(0, 15) != "HTTP/1.1 200 OK") return -1;
    }
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
  }
};

// An extension that sleeps, and one whose reply the client does not read,
// keep the thread that called them: the loop's other connections are still
// served at once (not after the slow call).
TEST_F(OneLoopServerTest, ASlowCallDoesNotHoldUpTheOtherConnectionsOfItsThread) {
  struct Case {
    const char* name;
    const char* request;
  };
  for (const Case& k : {Case{"sleeps", "GET /t/sleep?ms=1500 HTTP/1.1\r\nHost: x\r\n\r\n"},
                        Case{"unread reply", "GET /t/big?size=67108864 HTTP/1.1\r\nHost: x\r\n\r\n"}}) {
    SCOPED_TRACE(k.name);
    Client slow(port_);
    slow.send(k.request);
    // Until the slow call is inside the extension (the asking one counts too).
    bool inside = false;
    for (int i = 0; i < 200 && !inside; ++i) {
      Client stats(port_);
      stats.send("GET /t/stats HTTP/1.1\r\nHost: x\r\n\r\n");
      const std::string r = stats.reply();
      inside = r.find("|inside=2\n") != std::string::npos;
      if (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(inside);
    const long ms = echo_round_trips(20);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 700);
    // The sleeper ends its call; the reply nobody reads fails after the
    // read timeout. Either way the thread is free again.
    for (int i = 0; i < 400; ++i) {
      Client stats(port_);
      stats.send("GET /t/stats HTTP/1.1\r\nHost: x\r\n\r\n");
      if (stats.reply().find("|inside=1\n") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_GE(echo_round_trips(5), 0);
}

// A body longer than the part delivered with the call: ReadClient waits for
// the rest, which comes later, on a thread of its own.
TEST_F(OneLoopServerTest, ReadClientStillWaitsForTheRestOfALongBody) {
  std::string body(100 * 1024, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  Client c(port_);
  const std::string request = post("/t/body?piece=5000", body);
  const std::size_t first = request.size() - 40 * 1024;
  c.send(request.substr(0, first));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The extension is inside ReadClient now; the loop serves the others.
  const long ms = echo_round_trips(10);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 300);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  c.send(request.substr(first));
  EXPECT_EQ(c.reply(), "HTTP/1.1 200 OK|" + body);
}

// The server variables behind a proxy, from a trusted peer and from another.
class ProxiedServerTest : public ServerTest {
 protected:
  void start_trusting(const char* range) {
    options_.trusted_proxies.add(range);
    ServerTest::SetUp();
  }
  void SetUp() override {}
  std::string variables(const std::string& fields) {
    Client c(port_);
    c.send("GET /t/echo?vars=HTTP_HOST,SERVER_NAME,SERVER_PORT,HTTPS,SERVER_PORT_SECURE,REMOTE_ADDR,REMOTE_HOST,"
           "HTTP_FORWARDED HTTP/1.1\r\nHost: inner:8080\r\n" + fields + "\r\n");
    std::string r = c.reply();
    auto from = r.find("HTTP_HOST=");
    return from == std::string::npos ? r : r.substr(from);
  }
};

TEST_F(ProxiedServerTest, ATrustedProxyDecidesHostPortSchemeAndClient) {
  start_trusting("127.0.0.0/8");
  const std::string forwarded = "for=203.0.113.9;proto=https;host=soap.example.com";
  const std::string expected =
      "HTTP_HOST=soap.example.com\nSERVER_NAME=soap.example.com\nSERVER_PORT=443\nHTTPS=on\n"
      "SERVER_PORT_SECURE=1\nREMOTE_ADDR=203.0.113.9\nREMOTE_HOST=203.0.113.9\nHTTP_FORWARDED=" + forwarded + "\n";
  EXPECT_EQ(variables("Forwarded: " + forwarded + "\r\n"), expected);
  // Two fields of one name read as one list: the second one's element is
  // the nearest proxy's.
  EXPECT_EQ(variables("X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 203.0.113.7\r\n"
                      "X-Forwarded-Proto: http\r\nX-Forwarded-Host: soap.example.com\r\nX-Forwarded-Port: 8081\r\n"),
            "HTTP_HOST=soap.example.com\nSERVER_NAME=soap.example.com\nSERVER_PORT=8081\nHTTPS=off\n"
            "SERVER_PORT_SECURE=0\nREMOTE_ADDR=203.0.113.7\nREMOTE_HOST=203.0.113.7\nHTTP_FORWARDED=<none>\n");
}

TEST_F(ProxiedServerTest, FieldsFromAnyOtherPeerChangeNothing) {
  start_trusting("10.0.0.0/8");
  const std::string own = "HTTP_HOST=inner:8080\nSERVER_NAME=inner\nSERVER_PORT=" + std::to_string(port_) +
                          "\nHTTPS=off\nSERVER_PORT_SECURE=0\nREMOTE_ADDR=127.0.0.1\nREMOTE_HOST=127.0.0.1\n";
  EXPECT_EQ(variables("Forwarded: for=10.0.0.1;proto=https;host=evil.example\r\n"),
            own + "HTTP_FORWARDED=for=10.0.0.1;proto=https;host=evil.example\n");
  EXPECT_EQ(variables("X-Forwarded-Proto: https\r\nX-Forwarded-Host: evil.example\r\nX-Forwarded-For: 10.0.0.1\r\n"),
            own + "HTTP_FORWARDED=<none>\n");
}

// Bodies that come in pieces after their headers are awaited on the I/O
// threads, while newcomers at the connection limit close the longest-idle
// connections from the accepting thread.
class SmallServerTest : public ServerTest {
 protected:
  void SetUp() override {
    options_.max_connections = 8;
    ServerTest::SetUp();
  }
};

TEST_F(SmallServerTest, SlowBodiesAndEvictionsAcrossThreads) {
  // Six idle connections and two busy ones fill the eight allowed.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    idle.back()->send("GET /t/echo HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_FALSE(idle.back()->reply().empty());
    // Apart by more than the moment a worker waits for a next request.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      Client c(port_);
      for (int i = 0; i < 10; ++i) {
        const std::string body(static_cast<std::size_t>(500 + 3000 * i), static_cast<char>('a' + t));
        const bool chunked = i % 2 == 1;
        if (chunked) {
          c.send("POST /t/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
        } else {
          c.send("POST /t/body HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        }
        for (std::size_t at = 0; at < body.size(); at += body.size() / 3 + 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
          const std::string piece = body.substr(at, body.size() / 3 + 1);
          if (chunked) {
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            c.send(size + piece + "\r\n");
          } else {
            c.send(piece);
          }
        }
        if (chunked) c.send("0\r\n\r\n");
        if (c.reply() == "HTTP/1.1 200 OK|" + body) ++good;
      }
    });
  }
  // Meanwhile three newcomers, which stay, each take the place of the
  // longest-idle connection.
  std::vector<std::unique_ptr<Client>> newcomers;
  int admitted = 0;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    newcomers.push_back(std::make_unique<Client>(port_));
    newcomers.back()->send("GET /t/echo HTTP/1.1\r\nHost: x\r\n\r\n");
    admitted += newcomers.back()->reply().empty() ? 0 : 1;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 20);
  EXPECT_EQ(admitted, 3);
  std::vector<bool> closed;
  // The three evicted may be closed a moment after their newcomers were
  // answered on a loaded machine; the three kept are only looked at briefly.
  for (std::size_t i = 0; i < idle.size(); ++i) closed.push_back(idle[i]->closed_by_server(i < 3 ? 5000 : 50));
  EXPECT_EQ(closed, (std::vector<bool>{true, true, true, false, false, false}));
}

// At most three calls at once, a queue of four, a short wait: workers hand
// requests to the gate and take them back from it, its timer ends waits
// from an I/O thread, and every request is answered once, by the extension
// or with the host's 503.
class GatedServerTest : public ServerTest {
 protected:
  void SetUp() override {
    options_.max_extension_calls = 3;
    options_.queue_length = 4;
    options_.queue_timeout = std::chrono::milliseconds(150);
    ServerTest::SetUp();
  }
};

TEST_F(GatedServerTest, CallsWaitForASlotOrAre503) {
  const std::string refused = "HTTP/1.1 503 Service Unavailable|503 Service Unavailable\n";
  std::atomic<int> called{0}, refusals{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      auto c = std::make_unique<Client>(port_);
      for (int i = 0; i < 10; ++i) {
        // Bodies of every size: some come with their headers, some after.
        const std::string body(static_cast<std::size_t>(10 + 9000 * ((i + t) % 4)), 'q');
        c->send(post("/t/sleep?ms=" + std::to_string(2 + (i + t) % 7 * 6), body));
        const std::string r = c->reply();
        if (r == "HTTP/1.1 200 OK|slept\n") {
          ++called;
        } else if (r == refused) {
          ++refusals;
          c = std::make_unique<Client>(port_);  // the host closed it
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(called + refusals, 12 * 10);
  EXPECT_GT(called.load(), 0);
  EXPECT_EQ(server_->queue_length(), 0u);
  Client stats(port_);
  stats.send("GET /t/stats HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string r = stats.reply();
  EXPECT_NE(r.find("most_sleeping="), std::string::npos) << r;
  const int most = std::atoi(r.c_str() + r.find("most_sleeping=") + 14);
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 3) << r;
}

// A shutdown whose grace period runs out while requests wait for a call
// answers them 503 instead of leaving them to the closing sockets, and the
// call in flight still finishes.
class GatedShutdownTest : public ServerTest {
 protected:
  void SetUp() override {
    options_.max_extension_calls = 1;
    options_.queue_timeout = std::chrono::seconds(30);
    options_.grace = std::chrono::milliseconds(300);
    ServerTest::SetUp();
  }
};

TEST_F(GatedShutdownTest, WaitersAreAnsweredWhenTheGraceRunsOut) {
  Client busy(port_);
  // It must end past the grace period (300 ms) and within the second after
  // it, both counted from the shutdown: the 200 ms and the queueing below
  // leave the shutdown about 600 ms of room to start on a loaded machine.
  busy.send("GET /t/sleep?ms=1100 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // inside first
  std::vector<std::unique_ptr<Client>> waiting;
  for (std::size_t i = 1; i <= 3; ++i) {
    // One at a time, each surely queued before the next.
    waiting.push_back(std::make_unique<Client>(port_));
    waiting.back()->send("GET /t/sleep?ms=0 HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int t = 0; t < 500 && server_->queue_length() < i; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server_->queue_length(), 3u);
  std::thread stopper([this] { EXPECT_TRUE(server_->shutdown()); });
  for (auto& w : waiting) EXPECT_EQ(w->reply(), "HTTP/1.1 503 Service Unavailable|503 Service Unavailable\n");
  EXPECT_EQ(busy.reply(), "HTTP/1.1 200 OK|slept\n");
  stopper.join();
}

// Requests waiting for a call hold no worker: with two workers, one inside a
// slow call and four requests queued behind it, a request that needs no call
// is still answered at once, and the four are called in turn.
class GatedFewWorkersTest : public ServerTest {
 protected:
  void SetUp() override {
    options_.workers = 2;
    options_.max_extension_calls = 1;
    options_.queue_timeout = std::chrono::seconds(20);
    ServerTest::SetUp();
  }
};

TEST_F(GatedFewWorkersTest, WaitingRequestsHoldNoWorker) {
  Client busy(port_);
  // Long enough that the request that needs no call is answered while it
  // lasts even on a loaded machine: a waiter holding the other worker would
  // keep that answer until the slow call ends.
  busy.send("GET /t/sleep?ms=4000 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<Client>(port_));
    waiting.back()->send("GET /t/sleep?ms=0 HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int i = 0; i < 400 && server_->queue_length() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server_->queue_length(), 4u);
  const auto start = std::chrono::steady_clock::now();
  Client other(port_);
  other.send("GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(other.reply(), "HTTP/1.1 404 Not Found|404 Not Found\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(server_->queue_length(), 4u);  // the slow call is still inside
  EXPECT_EQ(busy.reply(), "HTTP/1.1 200 OK|slept\n");
  for (auto& w : waiting) EXPECT_EQ(w->reply(), "HTTP/1.1 200 OK|slept\n");
}

}  // namespace
