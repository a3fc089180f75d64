/*
 * Turns access entries into text lines and writes them to a descriptor in batches. An entry passed
 * to AccessLog::write is formatted into a per-thread line, as CLF or JSON, and appended under the
 * mutex to a shared pending buffer. That buffer goes to write_all once it reaches 16 KiB, or
 * earlier through flush(), reopen() or the destructor. The time formatters all break the time down
 * in UTC, and text fields pass through an escaper suited to the format.
 */
#include "hosts/embedded/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>

namespace hosts::embedded {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// gmtime_r fills the caller's struct, where gmtime would share one static buffer between threads.
std::tm utc(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

// Right for 0 to 99 only: 7 gives "07", while 100 would give a character past '9'.
void two(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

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

// hh:mm:ss
void append_clock(std::string& out, const std::tm& tm) {
  two(out, tm.tm_hour);
  out.push_back(':');
  two(out, tm.tm_min);
  out.push_back(':');
  two(out, tm.tm_sec);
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

int open_log(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, even if another process writes to it
  // or truncates it. O_CLOEXEC keeps the descriptor out of programs the process executes.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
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

std::string clf_time(std::chrono::system_clock::time_point t) {
  std::tm tm = utc(t);
  std::string out;
  two(out, tm.tm_mday);
  out.push_back('/');
  out.append(kMonths[tm.tm_mon]);
  out.push_back('/');
  number(out, static_cast<uint64_t>(tm.tm_year + 1900));
  out.push_back(':');
  append_clock(out, tm);
  out.append(" +0000");
  return out;
}

std::string http_date(std::chrono::system_clock::time_point t) {
  std::tm tm = utc(t);
  std::string out;
  out.append(kDays[tm.tm_wday]).append(", ");
  two(out, tm.tm_mday);
  out.push_back(' ');
  out.append(kMonths[tm.tm_mon]).push_back(' ');
  number(out, static_cast<uint64_t>(tm.tm_year + 1900));
  out.push_back(' ');
  append_clock(out, tm);
  out.append(" GMT");
  return out;
}

void append_clf_line(std::string& out, const AccessEntry& e) {
  // Being per thread, the cache needs no lock; entries that fall in the same second reuse its
  // text.
  thread_local TimeCache cache;
  std::time_t secs = std::chrono::system_clock::to_time_t(e.time);
  if (secs != cache.secs) {
    cache.secs = secs;
    cache.text = clf_time(e.time);
  }
  append_escaped(out, e.remote_addr.empty() ? std::string_view{"-"} : e.remote_addr);
  out.append(" - - [").append(cache.text).append("] \"");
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
  out.push_back('\n');
}

std::string rfc3339_time(std::chrono::system_clock::time_point t) {
  std::tm tm = utc(t);
  std::string out;
  number(out, static_cast<uint64_t>(tm.tm_year + 1900));
  out.push_back('-');
  two(out, tm.tm_mon + 1);
  out.push_back('-');
  two(out, tm.tm_mday);
  out.push_back('T');
  append_clock(out, tm);
  // The fraction is padded to three digits by hand: 512 gives '5' and "12", and 7 gives '0' and
  // "07".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  out.push_back('.');
  out.push_back(static_cast<char>('0' + ms / 100));
  two(out, static_cast<int>(ms % 100));
  out.push_back('Z');
  return out;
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
  // A negative duration is written as zero; cast to unsigned as it is, it would become a huge
  // number.
  number(out, static_cast<uint64_t>(us < 0 ? 0 : us) / 1'000'000);
  out.push_back('.');
  char frac[7];
  auto rest = static_cast<uint64_t>(us < 0 ? 0 : us) % 1'000'000;
  // Filled from the right so that leading zeros stay: 1,005,000 microseconds leaves a rest of
  // 5000, which becomes "005000" and reads 1.005000 with the seconds.
  for (int i = 5; i >= 0; --i, rest /= 10) frac[i] = static_cast<char>('0' + rest % 10);
  out.append(frac, 6);
  out.append(",\"soap_action\":");
  append_json_optional(out, e.soap_action);
  out.append(",\"user_agent\":");
  append_json_optional(out, e.user_agent);
  out.append(",\"request_id\":\"").append(request_prefix).push_back('-');
  char hex[24];
  auto [end, ec] = std::to_chars(hex, hex + sizeof hex, e.request_number, 16);
  (void)ec;
  out.append(hex, end).append("\"}\n");
}

// owns_fd_ stays false, so neither the destructor nor reopen() closes or replaces the caller's
// descriptor.
AccessLog::AccessLog(int fd, AccessLogFormat format) : fd_(fd), format_(format), request_prefix_(random_prefix()) {}

AccessLog::AccessLog(const std::string& path, AccessLogFormat format)
    : fd_(open_log(path)), owns_fd_(true), format_(format), path_(path), request_prefix_(random_prefix()) {
  if (fd_ < 0) throw std::runtime_error("--access-log: cannot open '" + path + "': " + std::strerror(errno));
}

AccessLog::~AccessLog() {
  // Lines still pending are written before the descriptor is closed.
  flush();
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

std::optional<std::string> AccessLog::reopen() {
  if (!owns_fd_) return std::nullopt;
  std::scoped_lock lock(mutex_);
  if (!pending_.empty()) {
    // Done under the same lock as the swap of descriptors, so no line can slip in between and
    // lines stay in order across the two files.
    write_all(pending_);
    pending_.clear();
  }
  // The new file is opened before the old one is closed, which is what lets a failure leave fd_
  // usable.
  const int fd = open_log(path_);
  if (fd < 0) {
    write_errors_.fetch_add(1, std::memory_order_relaxed);
    return "cannot reopen '" + path_ + "': " + std::strerror(errno);
  }
  ::close(fd_);
  fd_ = fd;
  return std::nullopt;
}

void AccessLog::write(const AccessEntry& entry) {
  if (fd_ < 0) return;
  // Formatted outside the lock, which then only guards a copy.
  thread_local std::string line;
  // clear() keeps the capacity, so a thread soon stops allocating for its lines.
  line.clear();
  if (format_ == AccessLogFormat::json) {
    append_json_line(line, entry, request_prefix_);
  } else {
    append_clf_line(line, entry);
  }
  std::scoped_lock lock(mutex_);
  pending_.append(line);
  // The thread that fills the batch writes it while holding the lock, so other writers wait for
  // that one write.
  if (pending_.size() >= 16 * 1024) {
    write_all(pending_);
    pending_.clear();
  }
}

void AccessLog::flush() {
  if (fd_ < 0) return;
  std::scoped_lock lock(mutex_);
  if (pending_.empty()) return;
  write_all(pending_);
  pending_.clear();
}

// The caller holds mutex_. write() may take only part of the data, so the loop goes on from done;
// an interrupted call is simply repeated. On failure the rest of the batch is lost, because
// callers clear pending_ whatever happened here.
void AccessLog::write_all(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A full disk or a closed stdout must not stop the server.
      write_errors_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace hosts::embedded
