#include "hosts/embedded/access_log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

namespace hosts::embedded {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::tm utc(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

void two(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void number(std::string& out, uint64_t v) {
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

void AccessLog::write(const AccessEntry& entry) {
  if (fd_ < 0) return;
  // Formatted outside the lock, which then only guards a copy.
  thread_local std::string line;
  line.clear();
  append_clf_line(line, entry);
  std::scoped_lock lock(mutex_);
  pending_.append(line);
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

void AccessLog::write_all(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed stdout must not stop the server
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace hosts::embedded
