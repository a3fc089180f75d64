#pragma once
// One line per request, in Common Log Format:
//   127.0.0.1 - - [22/Dec/2026:18:49:41 +0000] "POST /prjTarvel/soap HTTP/1.1" 200 412
// or as one JSON object per line:
//   {"time":"2026-12-22T18:49:41.512Z","remote_addr":"127.0.0.1","forwarded_for":null,...}
// Times are UTC. Text that comes from the client is escaped so that a request
// line cannot forge or split log lines.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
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
  uint64_t body_bytes = 0;  // 0 is written as "-" in CLF
  // Only in the JSON form:
  std::optional<std::string_view> forwarded_for{};  // the client a trusted proxy named
  std::chrono::nanoseconds duration{};
  std::optional<std::string_view> soap_action{};
  std::optional<std::string_view> user_agent{};
  uint64_t request_number = 0;  // the request id is the log's prefix and this
};

enum class AccessLogFormat { clf, json };

// Appends the line, with its final '\n', to out.
void append_clf_line(std::string& out, const AccessEntry& entry);
// request_prefix: what makes request ids unique across processes.
void append_json_line(std::string& out, const AccessEntry& entry, std::string_view request_prefix);

// "2026-12-22T18:49:41.512Z"
std::string rfc3339_time(std::chrono::system_clock::time_point t);

// "[22/Dec/2026:18:49:41 +0000]" without brackets; "Tue, 22 Dec 2026 18:49:41 GMT".
std::string clf_time(std::chrono::system_clock::time_point t);
std::string http_date(std::chrono::system_clock::time_point t);

// Collects lines from every thread and writes them to a file descriptor in
// batches: at once when the batch is large, otherwise on flush(), which the
// server calls a few times a second and at shutdown. A batch that cannot be
// written is dropped and counted; serving goes on.
class AccessLog {
 public:
  // A descriptor the caller keeps open (standard output), or -1 for no log.
  explicit AccessLog(int fd, AccessLogFormat format = AccessLogFormat::clf);
  // A file, opened for appending and created if need be; throws
  // std::runtime_error naming it when it cannot be opened.
  AccessLog(const std::string& path, AccessLogFormat format);
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;
  ~AccessLog();

  bool enabled() const { return fd_ >= 0; }
  void write(const AccessEntry& entry);
  void flush();

  // Opens the file anew (after logrotate moved it away). Pending lines go to
  // the old file first. On failure the old file stays in use and the error
  // text is returned; a log on a descriptor has nothing to reopen.
  std::optional<std::string> reopen();

  uint64_t write_errors() const { return write_errors_.load(std::memory_order_relaxed); }
  const std::string& request_prefix() const { return request_prefix_; }

 private:
  void write_all(const std::string& data);
  int fd_;
  bool owns_fd_ = false;
  AccessLogFormat format_;
  std::string path_;
  std::string request_prefix_;
  std::atomic<uint64_t> write_errors_{0};
  std::mutex mutex_;
  std::string pending_;
};

}  // namespace hosts::embedded
