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
#include <memory>
#include <thread>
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
  std::string_view user{};  // the authenticated user; "" (CLF "-", JSON null) for none
  // In the JSON and the combined form:
  std::optional<std::string_view> user_agent{};
  // Only in the combined form:
  std::optional<std::string_view> referer{};
  // Only in the JSON form:
  std::optional<std::string_view> forwarded_for{};  // the client a trusted proxy named
  std::chrono::nanoseconds duration{};
  std::optional<std::string_view> soap_action{};
  // The request id: this when given (a trusted proxy's), else the log's
  // prefix and request_number.
  std::string_view request_id{};
  uint64_t request_number = 0;
};

// clf: Common Log Format; combined: CLF and the Referer and User-Agent
// fields, quoted; json: one object a line.
enum class AccessLogFormat { clf, combined, json };

// Appends the line, with its final '\n', to out.
void append_clf_line(std::string& out, const AccessEntry& entry);
void append_combined_line(std::string& out, const AccessEntry& entry);
// The host's own request id: "5dd755fc-3", the prefix and the number in hex.
void append_own_request_id(std::string& out, std::string_view request_prefix, uint64_t request_number);
// request_prefix: what makes request ids unique across processes.
void append_json_line(std::string& out, const AccessEntry& entry, std::string_view request_prefix);

// Collects lines from every thread and hands them to a writer thread of its
// own, so that a request never waits for the log's file or pipe: a reader
// that stops reading, a full disk or a slow file system only cost lines.
// Lines wait in a bounded queue; a line that finds it full is dropped and
// counted. The writer writes batches (at once when one is large, otherwise
// a few times a second) and writes each line whole or not at all: what a
// failed write cut short is taken back, so two lines are never glued.
class AccessLog {
 public:
  // What the queue holds at most before lines are dropped.
  static constexpr std::size_t kQueueBytes = 1 << 20;
  // How long flush() and the destructor wait for the writer.
  static constexpr std::chrono::milliseconds kFlushWait{1000};

  // A descriptor the caller keeps open (standard output), or -1 for no log.
  explicit AccessLog(int fd, AccessLogFormat format = AccessLogFormat::clf);
  // A file, opened for appending and created if need be; throws
  // std::runtime_error naming it when it cannot be opened. A FIFO that no
  // process reads is refused rather than waited for.
  AccessLog(const std::string& path, AccessLogFormat format);
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;
  // Waits up to kFlushWait for the lines queued; a writer still blocked
  // then (a pipe nobody reads) is left to the process's end.
  ~AccessLog();

  bool enabled() const;
  // Never blocks on the output.
  void write(const AccessEntry& entry);
  // Waits, up to kFlushWait, until what was queued before is written (or
  // dropped); true when it was.
  bool flush();

  // Opens the file anew (after logrotate moved it away), without waiting on
  // the file: lines queued before go to the old file, later ones to the new.
  // On failure the old file stays in use and the error text is returned; a
  // log on a descriptor has nothing to reopen.
  std::optional<std::string> reopen();

  // Writes and reopens that failed.
  uint64_t write_errors() const;
  // Lines that were not written: the queue was full, or their write failed.
  uint64_t dropped_lines() const;
  const std::string& request_prefix() const { return request_prefix_; }

 private:
  struct Writer;
  std::shared_ptr<Writer> writer_;  // shared with its thread, which may outlive the log
  std::thread thread_;
  AccessLogFormat format_;
  std::string path_;
  std::string request_prefix_;
};

}  // namespace hosts::embedded
