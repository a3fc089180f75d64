#include "hosts/embedded/access_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "hosts/embedded/thread_start.h"

#include "hosts/embedded/time_text.h"

namespace hosts::embedded {
namespace {

void number(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room and its error code can
  // be dropped.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// Per thread, the text of the last second formatted, since many requests
// share one second.
struct TimeCache {
  std::time_t secs = -1;
  std::string text;
};

// Escapes all bytes outside printable ASCII, so a quote becomes \x22 and the byte 0xe9 becomes
// \xe9. The backslash is escaped too, or a client could send the text \x22 and have it look like
// an escape made here.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// A JSON string of bytes from the client: valid UTF-8 is kept, quotes,
// backslashes and control characters are escaped, and a byte that is not
// part of valid UTF-8 becomes U+FFFD, so that every line parses.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c == 0x7f) {
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // Length and smallest second byte range of a well-formed sequence
    // (no overlong forms, no surrogates, nothing above U+10FFFF).
    std::size_t len = 0;
    // Only the second byte's range depends on the lead byte; later ones are always 80 to bf. So e0
    // 80 80 fails as overlong because e0 raises lo to a0, and ed a0 80 fails as a surrogate
    // because ed lowers hi to 9f.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    // The order of the tests matters: a len of 0 marks a bad lead byte, and the length check must
    // pass before p[i + 1] is read, since a sequence may be cut off by the end of the text.
    bool ok = len > 0 && i + len <= n && p[i + 1] >= lo && p[i + 1] <= hi;
    for (std::size_t k = 2; ok && k < len; ++k) ok = p[i + k] >= 0x80 && p[i + k] <= 0xbf;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // These are the UTF-8 bytes of U+FFFD. Only one input byte is skipped, so whatever follows
      // is judged afresh: c3 followed by 'A' gives U+FFFD and then a plain A.
      out.append("\xef\xbf\xbd");
      ++i;
    }
  }
  out.push_back('"');
}

void append_json_optional(std::string& out, std::optional<std::string_view> s) {
  if (s) {
    append_json_string(out, *s);
  } else {
    out.append("null");
  }
}

// 8 hex digits, new for each process, so request ids of several instances
// behind one proxy do not collide.
std::string random_prefix() {
  std::random_device rd;
  char buf[16];
  // Setting bit 32 forces nine hex digits, so small values keep their leading zeros: 0x2a is
  // written as 10000002a and returned as "0000002a".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, (uint64_t{rd()} & 0xffffffffu) | (uint64_t{1} << 32), 16);
  (void)ec;
  return std::string(buf + 1, end);  // the leading 1 keeps all 8 digits
}

}  // namespace

namespace {

// The CLF line without its end.
void append_clf_fields(std::string& out, const AccessEntry& e) {
  thread_local TimeCache cache;
  std::time_t secs = std::chrono::system_clock::to_time_t(e.time);
  if (secs != cache.secs) {
    cache.secs = secs;
    cache.text = clf_time(e.time);
  }
  append_escaped(out, e.remote_addr.empty() ? std::string_view{"-"} : e.remote_addr);
  out.append(" - ");
  // A blank would make the user two fields of the line.
  std::string_view user = e.user.empty() ? std::string_view{"-"} : e.user;
  for (std::size_t blank; (blank = user.find(' ')) != std::string_view::npos; user.remove_prefix(blank + 1)) {
    append_escaped(out, user.substr(0, blank));
    out.append("\\x20");
  }
  append_escaped(out, user);
  out.append(" [").append(cache.text).append("] \"");
  append_escaped(out, e.method);
  out.push_back(' ');
  append_escaped(out, e.target);
  out.push_back(' ');
  append_escaped(out, e.protocol);
  out.append("\" ");
  number(out, static_cast<uint64_t>(e.status));
  out.push_back(' ');
  if (e.body_bytes == 0) {
    out.push_back('-');
  } else {
    number(out, e.body_bytes);
  }
}

void append_quoted(std::string& out, std::optional<std::string_view> s) {
  out.append(" \"");
  append_escaped(out, s.value_or("-"));
  out.push_back('"');
}

}  // namespace

void append_clf_line(std::string& out, const AccessEntry& e) {
  append_clf_fields(out, e);
  out.push_back('\n');
}

void append_combined_line(std::string& out, const AccessEntry& e) {
  append_clf_fields(out, e);
  append_quoted(out, e.referer);
  append_quoted(out, e.user_agent);
  out.push_back('\n');
}

void append_own_request_id(std::string& out, std::string_view request_prefix, uint64_t request_number) {
  out.append(request_prefix).push_back('-');
  char hex[24];
  auto [end, ec] = std::to_chars(hex, hex + sizeof hex, request_number, 16);
  (void)ec;
  out.append(hex, end);
}

void append_json_line(std::string& out, const AccessEntry& e, std::string_view request_prefix) {
  out.append("{\"time\":\"").append(rfc3339_time(e.time)).append("\",\"remote_addr\":");
  append_json_string(out, e.remote_addr);
  out.append(",\"forwarded_for\":");
  append_json_optional(out, e.forwarded_for);
  out.append(",\"method\":");
  append_json_string(out, e.method);
  out.append(",\"path\":");
  append_json_string(out, e.target);
  out.append(",\"protocol\":");
  append_json_string(out, e.protocol);
  out.append(",\"status\":");
  number(out, static_cast<uint64_t>(e.status));
  out.append(",\"bytes_sent\":");
  number(out, e.body_bytes);
  out.append(",\"duration\":");
  // Seconds with microseconds, written without the locale.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(e.duration).count();
  number(out, static_cast<uint64_t>(us < 0 ? 0 : us) / 1'000'000);
  out.push_back('.');
  char frac[7];
  auto rest = static_cast<uint64_t>(us < 0 ? 0 : us) % 1'000'000;
  for (int i = 5; i >= 0; --i, rest /= 10) frac[i] = static_cast<char>('0' + rest % 10);
  out.append(frac, 6);
  out.append(",\"soap_action\":");
  append_json_optional(out, e.soap_action);
  out.append(",\"user_agent\":");
  append_json_optional(out, e.user_agent);
  out.append(",\"user\":");
  append_json_optional(out, e.user.empty() ? std::nullopt : std::optional<std::string_view>(e.user));
  out.append(",\"request_id\":");
  if (!e.request_id.empty()) {
    append_json_string(out, e.request_id);
    out.append("}\n");
    return;
  }
  out.push_back('"');
  append_own_request_id(out, request_prefix, e.request_number);
  out.append("\"}\n");
}

struct AccessLog::Writer {
  // Lines queued for one descriptor; a reopen starts a segment that switches
  // to the new file before its lines are written.
  struct Segment {
    int switch_to = -1;
    std::string text;
  };

  std::mutex mutex;  // guards everything up to `finished`
  std::condition_variable wake;     // for the writer thread
  std::condition_variable written;  // for flush() and the destructor
  std::vector<Segment> queue;
  std::size_t queued_bytes = 0;
  uint64_t queued = 0;  // lines and reopens queued so far
  uint64_t done = 0;    // of those, the ones written or dropped
  bool urgent = false;
  bool stop = false;
  bool finished = false;

  // The writer thread's own.
  int fd;
  bool owns_fd;
  bool torn = false;  // the last write left part of a line that could not be taken back

  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> dropped{0};

  Writer(int f, bool owns) : fd(f), owns_fd(owns) {}
  ~Writer() {
    if (owns_fd && fd >= 0) ::close(fd);
    for (auto& s : queue) {
      if (s.switch_to >= 0) ::close(s.switch_to);
    }
  }

  void run();
  void write_lines(const std::string& text);
  bool wait_writable();
  bool take_back(std::size_t bytes);
};

namespace {

// A batch this large is written at once; smaller ones wait for the next tick.
constexpr std::size_t kBatchBytes = 16 * 1024;
constexpr auto kBatchEvery = std::chrono::milliseconds(200);

uint64_t count_lines(std::string_view text) {
  return static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// Opening a FIFO for writing waits for a reader; O_NONBLOCK refuses one that
// has none instead (ENXIO). Writes then block again, in the writer thread.
int open_log(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    error = errno == ENXIO ? "no process reads it" : std::strerror(errno);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

void AccessLog::Writer::run() {
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait_for(lock, kBatchEvery, [this] { return stop || urgent || queued_bytes >= kBatchBytes; });
    urgent = false;
    if (!queue.empty()) {
      std::vector<Segment> batch;
      batch.swap(queue);
      queued_bytes = 0;
      const uint64_t upto = queued;
      lock.unlock();
      for (auto& segment : batch) {
        if (segment.switch_to >= 0) {
          if (owns_fd && fd >= 0) ::close(fd);
          fd = std::exchange(segment.switch_to, -1);
          owns_fd = true;
          torn = false;
        }
        if (!segment.text.empty()) write_lines(segment.text);
      }
      lock.lock();
      done = upto;
      written.notify_all();
    }
    if (stop && queue.empty()) break;
  }
  finished = true;
  written.notify_all();
}

bool AccessLog::Writer::wait_writable() {
  pollfd p{fd, POLLOUT, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(kFlushWait.count()));
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & POLLOUT) != 0;
}

// A regular file is cut back to where the last whole line ended.
bool AccessLog::Writer::take_back(std::size_t bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < static_cast<off_t>(bytes)) return false;
  return ::ftruncate(fd, end - static_cast<off_t>(bytes)) == 0;
}

void AccessLog::Writer::write_lines(const std::string& text) {
  if (torn) {
    // A fragment that could not be taken back is ended first, so that it
    // stays a broken line of its own instead of taking the next line in.
    if (::write(fd, "\n", 1) != 1) {
      errors.fetch_add(1, std::memory_order_relaxed);
      dropped.fetch_add(count_lines(text), std::memory_order_relaxed);
      return;
    }
    torn = false;
  }
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable()) {
      continue;  // a descriptor that someone else made non-blocking
    } else {
      break;  // a full disk, a closed pipe: the rest is dropped
    }
  }
  if (sent == text.size()) return;
  errors.fetch_add(1, std::memory_order_relaxed);
  const std::size_t last_end = sent == 0 ? std::string::npos : text.rfind('\n', sent - 1);
  const std::size_t whole = last_end == std::string::npos ? 0 : last_end + 1;
  if (whole < sent && !take_back(sent - whole)) torn = true;
  dropped.fetch_add(count_lines(std::string_view(text).substr(whole)), std::memory_order_relaxed);
}

AccessLog::AccessLog(int fd, AccessLogFormat format)
    : writer_(std::make_shared<Writer>(fd, false)), format_(format), request_prefix_(random_prefix()) {
  if (fd >= 0) thread_ = start_thread("the access log's writer thread", [w = writer_] { w->run(); });
}

AccessLog::AccessLog(const std::string& path, AccessLogFormat format)
    : format_(format), path_(path), request_prefix_(random_prefix()) {
  std::string error;
  const int fd = open_log(path, error);
  if (fd < 0) throw std::runtime_error("--access-log: cannot open '" + path + "': " + error);
  writer_ = std::make_shared<Writer>(fd, true);
  thread_ = start_thread("the access log's writer thread", [w = writer_] { w->run(); });
}

AccessLog::~AccessLog() {
  if (!thread_.joinable()) return;
  bool finished;
  {
    std::unique_lock lock(writer_->mutex);
    writer_->stop = true;
    writer_->wake.notify_one();
    finished = writer_->written.wait_for(lock, kFlushWait, [this] { return writer_->finished; });
  }
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();  // blocked in a write; it holds the writer's state
  }
}

bool AccessLog::enabled() const { return thread_.joinable(); }

uint64_t AccessLog::write_errors() const { return writer_->errors.load(std::memory_order_relaxed); }

uint64_t AccessLog::dropped_lines() const { return writer_->dropped.load(std::memory_order_relaxed); }

std::optional<std::string> AccessLog::reopen() {
  if (path_.empty()) return std::nullopt;
  std::string error;
  const int fd = open_log(path_, error);
  if (fd < 0) {
    writer_->errors.fetch_add(1, std::memory_order_relaxed);
    return "cannot reopen '" + path_ + "': " + error;
  }
  std::scoped_lock lock(writer_->mutex);
  auto& queue = writer_->queue;
  // Reopens that come faster than the writer takes them replace each other.
  if (!queue.empty() && queue.back().switch_to >= 0 && queue.back().text.empty()) {
    ::close(std::exchange(queue.back().switch_to, fd));
  } else {
    queue.push_back({fd, {}});
  }
  ++writer_->queued;
  return std::nullopt;
}

void AccessLog::write(const AccessEntry& entry) {
  if (!enabled()) return;
  // Formatted outside the lock, which then only guards a copy.
  thread_local std::string line;
  line.clear();
  if (format_ == AccessLogFormat::json) {
    append_json_line(line, entry, request_prefix_);
  } else if (format_ == AccessLogFormat::combined) {
    append_combined_line(line, entry);
  } else {
    append_clf_line(line, entry);
  }
  Writer& w = *writer_;
  bool wake = false;
  {
    std::scoped_lock lock(w.mutex);
    if (w.queued_bytes + line.size() > kQueueBytes) {
      w.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (w.queue.empty()) w.queue.emplace_back();
    w.queue.back().text.append(line);
    wake = w.queued_bytes < kBatchBytes && w.queued_bytes + line.size() >= kBatchBytes;
    w.queued_bytes += line.size();
    ++w.queued;
  }
  if (wake) w.wake.notify_one();
}

bool AccessLog::flush() {
  if (!enabled()) return true;
  Writer& w = *writer_;
  std::unique_lock lock(w.mutex);
  const uint64_t target = w.queued;
  if (w.done >= target) return true;
  w.urgent = true;
  w.wake.notify_one();
  return w.written.wait_for(lock, kFlushWait, [&] { return w.done >= target; });
}

}  // namespace hosts::embedded
