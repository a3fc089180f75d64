#pragma once
// The id that joins a request's lines in a proxy's log and the host's: from a
// trusted proxy, the X-Request-ID it sent, else the trace id of its W3C
// traceparent (https://www.w3.org/TR/trace-context/); the host's own
// otherwise.
#include <cstddef>
#include <optional>
#include <string_view>

namespace hosts::embedded {

// The longest X-Request-ID taken.
inline constexpr std::size_t kMaxRequestIdBytes = 128;

// x_request_id: 1 to kMaxRequestIdBytes of letters, digits and ._~:/+=-
// (what ids of proxies, UUIDs and base64 use; nothing that could change a
// log line or a header). traceparent: "00-" 32 lowercase hex digits (not all
// zeros) "-" 16 hex digits "-" 2 hex digits, of which the 32 are the id.
// None when neither is there and readable.
std::optional<std::string_view> forwarded_request_id(std::optional<std::string_view> x_request_id,
                                                     std::optional<std::string_view> traceparent);

}  // namespace hosts::embedded
