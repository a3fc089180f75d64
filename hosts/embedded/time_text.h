#pragma once
// The times the host writes, in UTC: in the Date header and in the access
// log's lines.
#include <chrono>
#include <string>

namespace hosts::embedded {

// "2026-12-22T18:49:41.512Z"
std::string rfc3339_time(std::chrono::system_clock::time_point t);

// "[22/Dec/2026:18:49:41 +0000]" without brackets; "Tue, 22 Dec 2026 18:49:41 GMT".
std::string clf_time(std::chrono::system_clock::time_point t);
std::string http_date(std::chrono::system_clock::time_point t);

}  // namespace hosts::embedded
