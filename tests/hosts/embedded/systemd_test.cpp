// The service manager's protocol: the notification datagram reaches a
// socket by path and by abstract name, and socket activation takes only
// descriptors meant for this process.
#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hosts/embedded/systemd.h"

namespace he = hosts::embedded;

namespace {

// A datagram socket bound to a path or (leading '@') an abstract name.
class Receiver {
 public:
  // The name must not be empty and must fit sun_path, because its bytes are copied there without a
  // terminator. The zeroed address leaves a zero byte after any shorter name. A failed bind is
  // only recorded, so a test asks bound() before it relies on the socket.
  explicit Receiver(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    // On Linux a zero first byte puts the name in the abstract namespace, which has no file behind
    // it; '@' is only the written form of that byte.
    if (name[0] == '@') a.sun_path[0] = '\0';
    // A socket file left by an earlier run would make bind fail with "address in use".
    if (name[0] == '/') ::unlink(name.c_str());
    // The length counts just the bytes of the name. For an abstract name every counted byte
    // belongs to it, so passing sizeof a would bind a different, zero-padded name that the sender
    // never addresses.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    // A datagram that never comes ends receive() after two seconds with "(nothing)" instead of
    // hanging the test.
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Receiver() {
    ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }
  std::string receive() {
    char buf[512];
    // One recv takes one datagram, so a message split over two sends would show up here as its
    // first part only.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string("(nothing)") : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceManager, NotificationIsOneDatagramByPathOrAbstractName) {
  const std::string pid = std::to_string(::getpid());
  // The process id in both names keeps test runs at the same time from taking each other's socket.
  for (const std::string& name : {"/tmp/isapi-host-notify-" + pid, "@isapi-host-notify-" + pid}) {
    Receiver r(name);
    ASSERT_TRUE(r.bound()) << name;
    ASSERT_TRUE(he::notify_service_manager(name, "READY=1\nSTATUS=serving on 127.0.0.1:8080"));
    EXPECT_EQ(r.receive(), "READY=1\nSTATUS=serving on 127.0.0.1:8080") << name;
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    // Without a name argument the address comes from NOTIFY_SOCKET, set just above to the same
    // receiver.
    EXPECT_TRUE(he::notify_service_manager("STOPPING=1"));
    EXPECT_EQ(r.receive(), "STOPPING=1") << name;
  }
  // Nobody listening, a relative path, nothing set: false, no harm done.
  EXPECT_FALSE(he::notify_service_manager("/tmp/isapi-host-nobody-" + pid, "READY=1"));
  EXPECT_FALSE(he::notify_service_manager("relative/path", "READY=1"));
  // A lone '@' has the abstract mark but no name after it.
  EXPECT_FALSE(he::notify_service_manager("@", "READY=1"));
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(he::notify_service_manager("READY=1"));
}

TEST(ServiceManager, ActivationFdsOnlyForThisProcess) {
  struct Case {
    const char* pid;
    const char* fds;
    std::size_t count;
  };
  // The process id passed in is 100, so only the first two cases match it with a usable count. The
  // rest cover another process, missing or empty variables, zero, negative, trailing text and a
  // count that is too large.
  for (auto c : {Case{"100", "2", 2}, Case{"100", "1", 1}, Case{"101", "2", 0}, Case{nullptr, "2", 0},
                 Case{"100", nullptr, 0}, Case{"100", "0", 0}, Case{"100", "-1", 0}, Case{"100", "2x", 0},
                 Case{"", "2", 0}, Case{"100", "99999", 0}}) {
    auto fds = he::activation_fds(c.pid, c.fds, 100);
    ASSERT_EQ(fds.size(), c.count) << (c.pid ? c.pid : "null") << " " << (c.fds ? c.fds : "null");
    // Handed-over descriptors are consecutive from 3, so a count of 2 gives 3 and 4.
    for (std::size_t i = 0; i < fds.size(); ++i) EXPECT_EQ(fds[i], 3 + static_cast<int>(i));
  }
}

TEST(ServiceManager, HandedOverDescriptorsMustBeListeningSockets) {
  // Put a plain file where the first handed-over socket should be.
  const int saved = ::dup(3);
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  // Descriptor 3 may already be in use by the test process, which is why it was duplicated first;
  // the duplicate is -1 if 3 was closed.
  ASSERT_EQ(::dup2(file, 3), 3);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDS", "1", 1);
  EXPECT_THROW(he::take_activation_sockets(), std::runtime_error);
  // The variables are gone whatever happened, so a child never takes them.
  EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
  // With the variables gone, a second call finds nothing to take and returns an empty list rather
  // than throwing again.
  EXPECT_TRUE(he::take_activation_sockets().empty());
  // A listening socket there is taken.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one and the test cannot collide with a running
  // server.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::dup2(listener, 3), 3);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDS", "1", 1);
  EXPECT_EQ(he::take_activation_sockets(), std::vector<int>{3});
  // A taken socket is marked close-on-exec, so programs started later do not inherit it.
  EXPECT_EQ(::fcntl(3, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(listener);
  ::close(file);
  // Puts descriptor 3 back as it was found: the saved one again, or closed if there was none.
  if (saved >= 0) {
    ::dup2(saved, 3);
    ::close(saved);
  } else {
    ::close(3);
  }
}

}  // namespace
