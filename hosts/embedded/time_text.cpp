#include "hosts/embedded/time_text.h"

#include <charconv>
#include <cstdint>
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
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  out.push_back('.');
  out.push_back(static_cast<char>('0' + ms / 100));
  two(out, static_cast<int>(ms % 100));
  out.push_back('Z');
  return out;
}

}  // namespace hosts::embedded
