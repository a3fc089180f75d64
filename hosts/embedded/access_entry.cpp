/*
 * Builds the access-log entry for one reply; its text fields are views, so the strings behind the
 * address and request line must outlive the entry.
 */
#include "hosts/embedded/access_entry.h"

namespace hosts::embedded {

AccessEntry access_entry(std::string_view remote_addr, std::chrono::system_clock::time_point time,
                         const RequestLine& line, const ReplyWriter& reply) {
  AccessEntry e;
  e.remote_addr = remote_addr;
  e.time = time;
  e.method = line.method.empty() ? std::string_view("-") : line.method;
  e.target = line.target.empty() ? std::string_view("-") : line.target;
  e.protocol = line.protocol.empty() ? std::string_view("HTTP/1.1") : line.protocol;
  e.status = reply.status();
  e.body_bytes = reply.body_bytes();
  return e;
}

}  // namespace hosts::embedded
