#include "hosts/embedded/send_pace.h"

#include <gtest/gtest.h>

namespace he = hosts::embedded;
using namespace std::chrono_literals;

TEST(SendPace, BytesTakenAtOnceBuyNoTimeButBytesTakenWhileWaitedForDo) {
  he::SendPace pace(2s, 1000);
  pace.sent(5'000'000);  // the socket's buffers: no wait yet
  EXPECT_EQ(pace.left(), 2s);
  pace.waited(1500ms);
  EXPECT_EQ(pace.left(), 500ms);
  pace.sent(3000);  // read while waited for: three more seconds
  EXPECT_EQ(pace.left(), 3500ms);
  pace.waited(4s);
  EXPECT_LE(pace.left(), 0s);
}

TEST(SendPace, AClientBelowTheRateFallsBehindAndARenewedAccountStartsAfresh) {
  // 200 bytes every 10 s against a rate of 500: each wait costs more than it buys.
  he::SendPace pace(10s, 500);
  int waits = 0;
  while (pace.left() > 0s && waits < 100) {
    pace.waited(10s);
    pace.sent(200);
    ++waits;
  }
  EXPECT_EQ(waits, 2);
  pace.reset();
  EXPECT_EQ(pace.left(), 10s);
  pace.sent(1'000'000);  // after a reset, bytes at once buy nothing again
  EXPECT_EQ(pace.left(), 10s);
}

TEST(SendPace, WithoutARateTheTimeoutIsTheWholeAllowance) {
  he::SendPace pace(1s, 0);
  pace.waited(600ms);
  pace.sent(1'000'000);
  EXPECT_EQ(pace.left(), 400ms);
}
