#pragma once
// One line per request in Common Log Format:
//   127.0.0.1 - - [22/Dec/2026:18:49:41 +0000] "POST /prjTarvel/soap HTTP/1.1" 200 412
// Times are UTC. Text that comes from the client is escaped so that a request
// line cannot forge or split log lines.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace hosts::embedded {

struct AccessEntry {
  std::string_view remote_addr;
  std::chrono::system_clock::time_point time;
  std::string_view method;
  std::string_view target;
  std::string_view protocol;  // "HTTP/1.1"
  int status = 0;
  uint64_t body_bytes = 0;  // 0 is written as "-"
};

// Appends the line, with its final '\n', to out.
void append_clf_line(std::string& out, const AccessEntry& entry);

// "[22/Dec/2026:18:49:41 +0000]" without brackets; "Tue, 22 Dec 2026 18:49:41 GMT".
std::string clf_time(std::chrono::system_clock::time_point t);
std::string http_date(std::chrono::system_clock::time_point t);

// Collects lines from every thread and writes them to a file descriptor in
// batches: at once when the batch is large, otherwise on flush(), which the
// server calls a few times a second and at shutdown.
class AccessLog {
 public:
  explicit AccessLog(int fd) : fd_(fd) {}
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;
  ~AccessLog() { flush(); }

  bool enabled() const { return fd_ >= 0; }
  void write(const AccessEntry& entry);
  void flush();

 private:
  void write_all(const std::string& data);
  int fd_;
  std::mutex mutex_;
  std::string pending_;
};

}  // namespace hosts::embedded
