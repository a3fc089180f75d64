#pragma once
// A TCP proxy on 127.0.0.1 in front of a server, for tests that lose a
// connection at a chosen moment: once armed, the first chunk a client sends
// that holds a given byte string is forwarded (or not) and then both sides
// of that connection are closed, after a pause that lets the server act on
// it. Every other connection and byte passes unchanged.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvel_test {

class CuttingProxy {
 public:
  explicit CuttingProxy(int server_port);
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  int Port() const noexcept { return port_; }
  // The next client chunk holding `pattern` cuts its connection; `forward`:
  // the chunk reaches the server first.
  void Arm(std::string pattern, bool forward);
  // True once an armed cut happened.
  bool Cut() const noexcept { return cut_; }

 private:
  void accept_loop();
  void relay(int client);

  int server_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cut_{false};
  std::mutex mutex_;
  std::string pattern_;  // empty: not armed
  bool forward_ = false;
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};

}  // namespace tarvel_test
