#pragma once
// The access-log entry of one reply, from what the connection knows of the
// request and what the reply writer sent.
#include <chrono>
#include <string_view>

#include "hosts/embedded/access_log.h"
#include "hosts/embedded/reply_writer.h"

namespace hosts::embedded {

struct RequestLine {
  std::string_view method;    // "" when the request was refused before it was read
  std::string_view target;    // likewise
  std::string_view protocol;  // "" is taken as HTTP/1.1
};

// Method and target that are not known show as "-"; a reply without a body
// (HEAD, 204, 304) counts no body bytes.
AccessEntry access_entry(std::string_view remote_addr, std::chrono::system_clock::time_point time,
                         const RequestLine& line, const ReplyWriter& reply);

}  // namespace hosts::embedded
