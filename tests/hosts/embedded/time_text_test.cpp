// The time stamps the host writes.
#include <gtest/gtest.h>

#include <chrono>

#include "hosts/embedded/time_text.h"

namespace he = hosts::embedded;

namespace {

TEST(TimeText, WritesTheHttpDate) {
  // 2026-12-22 18:49:41 UTC
  const auto t = std::chrono::system_clock::from_time_t(1797965381);
  EXPECT_EQ(he::http_date(t), "Tue, 22 Dec 2026 18:49:41 GMT");
}

}  // namespace
