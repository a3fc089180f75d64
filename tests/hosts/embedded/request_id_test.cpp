// A trusted proxy's request id: which X-Request-ID and traceparent values
// are taken, and which are ignored.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "hosts/embedded/request_id.h"

namespace he = hosts::embedded;

namespace {

// Runs a table of header pairs through forwarded_request_id and compares the optional it returns
// with the expected id. X-Request-ID is tried first; the 32-digit trace id inside traceparent is
// the fallback, also when the first field is present but refused. An empty optional means an
// absent field on input and no id on output.
TEST(RequestId, TakesAProxysIdOnlyInItsReadableForms) {
  using Field = std::optional<std::string_view>;
  // The two lengths sit on either side of the limit: kMaxRequestIdBytes is taken whole, one byte
  // more gives no id instead of a shortened one. Both strings must outlive the table, whose
  // string_views point into them.
  const std::string longest(he::kMaxRequestIdBytes, 'a'), too_long(he::kMaxRequestIdBytes + 1, 'a');
  const std::string_view trace = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  struct Case {
    const char* name;
    Field x_request_id, traceparent;
    Field id;
  };
  const Case cases[] = {
      {"an X-Request-ID", "f81d4fae-7dec-11d0-a765-00a0c91e6bf6", {}, "f81d4fae-7dec-11d0-a765-00a0c91e6bf6"},
      {"blanks around it", "  req:42/a+b=  ", {}, "req:42/a+b="},
      {"the longest", longest, {}, longest},
      {"one byte more", too_long, {}, {}},
      {"empty", "", {}, {}},
      {"a blank inside", "a b", {}, {}},
      {"a quote", "a\"b", {}, {}},
      {"a control byte", "a\rb", {}, {}},
      {"not ASCII", "caf\xc3\xa9", {}, {}},
      {"a traceparent", {}, trace, "4bf92f3577b34da6a3ce929d0e0e4736"},
      {"X-Request-ID first", "mine", trace, "mine"},
      {"an unreadable X-Request-ID leaves the trace", "a b", trace, "4bf92f3577b34da6a3ce929d0e0e4736"},
      {"a trace id of zeros", {}, "00-00000000000000000000000000000000-00f067aa0ba902b7-01", {}},
      {"upper case hex", {}, "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", {}},
      {"another version", {}, "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", {}},
      {"cut short", {}, "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7", {}},
      {"a trailing part", {}, "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-x", {}},
      {"neither", {}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(he::forwarded_request_id(c.x_request_id, c.traceparent), c.id) << c.name;
  }
}

}  // namespace
