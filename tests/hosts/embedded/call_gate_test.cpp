// The gate in front of HttpExtensionProc: who calls at once, who waits, in
// which order the waiting get their turn, when a wait ends without one; then
// the same with threads and the real timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "hosts/embedded/call_gate.h"

namespace he = hosts::embedded;
using namespace std::chrono_literals;
using Clock = he::CallGate::Clock;

namespace {

// One event of a case: at `at` ms, a request arrives ('a': its Turn is
// checked), a call ends ('l'), the timer fires ('e') or the server
// stops ('c'); an arrival may say when its first byte came (`arrived`, ms).
// `then`: the waiters
// resumed by the event, as "id+waited" (granted) or "id-waited" (not), ids
// numbering the arrivals from 1; then slots in flight and requests waiting.
struct Event {
  int at;
  char op;
  const char* then;
  std::size_t in_flight;
  std::size_t waiting;
  he::CallGate::Turn turn = he::CallGate::Turn::now;
  std::optional<int> arrived{};
};
struct Case {
  const char* name;
  he::CallGate::Limits limits;
  std::vector<Event> events;
};

constexpr auto kNow = he::CallGate::Turn::now;
constexpr auto kQueued = he::CallGate::Turn::queued;
constexpr auto kRefused = he::CallGate::Turn::refused;
constexpr auto kLate = he::CallGate::Turn::late;

const Case kCases[] = {
    {"slots, then the queue, then refusals; ends hand slots on in arrival order",
     {2, 2, 100ms},
     {{0, 'a', "", 1, 0, kNow},
      {0, 'a', "", 2, 0, kNow},
      {5, 'a', "", 2, 1, kQueued},
      {6, 'a', "", 2, 2, kQueued},
      {7, 'a', "", 2, 2, kRefused},
      {20, 'l', "3+15", 2, 1},
      {30, 'l', "4+24", 2, 0},
      {40, 'l', "", 1, 0},
      {41, 'a', "", 2, 0, kNow},
      {50, 'l', "", 1, 0},
      {50, 'l', "", 0, 0}}},
    {"a wait ends at its timeout, not before; the next waiter keeps its own",
     {1, 3, 100ms},
     {{0, 'a', "", 1, 0, kNow},
      {10, 'a', "", 1, 1, kQueued},
      {50, 'a', "", 1, 2, kQueued},
      {109, 'e', "", 1, 2},
      {110, 'e', "2-100", 1, 1},
      {120, 'l', "3+70", 1, 0},
      {300, 'e', "", 1, 0},
      {310, 'l', "", 0, 0}}},
    {"a timer late for several waiters ends all that are due, in order",
     {1, 4, 50ms},
     {{0, 'a', "", 1, 0, kNow},
      {0, 'a', "", 1, 1, kQueued},
      {10, 'a', "", 1, 2, kQueued},
      {40, 'a', "", 1, 3, kQueued},
      {75, 'e', "2-75 3-65", 1, 1},
      {80, 'l', "4+40", 1, 0}}},
    {"a newcomer never takes a slot past the queue",
     {1, 1, 1000ms},
     {{0, 'a', "", 1, 0, kNow},
      {1, 'a', "", 1, 1, kQueued},
      {2, 'a', "", 1, 1, kRefused},
      {3, 'l', "2+2", 1, 0},
      {4, 'a', "", 1, 1, kQueued},
      {5, 'l', "4+1", 1, 0},
      {6, 'l', "", 0, 0},
      {7, 'a', "", 1, 0, kNow}}},
    {"without a queue, a request past the slots is refused at once",
     {1, 0, 1000ms},
     {{0, 'a', "", 1, 0, kNow},
      {1, 'a', "", 1, 0, kRefused},
      {2, 'l', "", 0, 0},
      {3, 'a', "", 1, 0, kNow}}},
    {"a request's time counts from its first byte: an early arrival waits only what is left, a late one is late "
     "with a slot free",
     {1, 3, 100ms},
     {{0, 'a', "", 1, 0, kNow},
      {10, 'a', "", 1, 1, kQueued, 0},
      {20, 'a', "", 1, 2, kQueued},
      {30, 'a', "", 1, 3, kQueued, -50},
      {50, 'e', "4-20", 1, 2},
      {100, 'e', "2-90", 1, 1},
      {110, 'l', "3+90", 1, 0},
      {120, 'l', "", 0, 0},
      {300, 'a', "", 0, 0, kLate, 200},
      {301, 'a', "", 1, 0, kNow, 202}}},
    {"closing ends every wait and refuses newcomers; calls still end",
     {1, 5, 1000ms},
     {{0, 'a', "", 1, 0, kNow},
      {1, 'a', "", 1, 1, kQueued},
      {2, 'a', "", 1, 2, kQueued},
      {3, 'c', "2-2 3-1", 1, 0},
      {4, 'a', "", 1, 0, kRefused},
      {5, 'l', "", 0, 0},
      {6, 'a', "", 0, 0, kRefused}}},
};

TEST(CallGate, ArrivalsEndsAndTimeouts) {
  boost::asio::io_context io;  // never run: the events stand in for the timer
  for (const Case& c : kCases) {
    he::CallGate gate(io.get_executor(), c.limits);
    const Clock::time_point t0 = Clock::now();
    std::string resumed;
    int arrivals = 0;
    for (const Event& e : c.events) {
      resumed.clear();
      const Clock::time_point at = t0 + std::chrono::milliseconds(e.at);
      if (e.op == 'a') {
        const int id = ++arrivals;
        auto resume = [&resumed, id](bool granted, Clock::duration waited) {
          if (!resumed.empty()) resumed += ' ';
          resumed += std::to_string(id) + (granted ? "+" : "-") +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
        };
        const auto turn = e.arrived ? gate.enter(resume, at, t0 + std::chrono::milliseconds(*e.arrived))
                                    : gate.enter(resume, at);
        EXPECT_EQ(turn, e.turn) << c.name << " at " << e.at;
      } else if (e.op == 'l') {
        gate.leave(at);
      } else if (e.op == 'e') {
        gate.expire(at);
      } else {
        gate.close(at);
      }
      EXPECT_EQ(resumed, e.then) << c.name << " at " << e.at;
      EXPECT_EQ(gate.in_flight(), e.in_flight) << c.name << " at " << e.at;
      EXPECT_EQ(gate.waiting(), e.waiting) << c.name << " at " << e.at;
    }
  }
}

// A request whose client went away leaves the queue without its resume; the
// one behind it moves up; a request already resumed cannot be withdrawn.
TEST(CallGate, AWithdrawnWaiterIsNeverResumedAndTheNextMovesUp) {
  boost::asio::io_context io;
  he::CallGate gate(io.get_executor(), {1, 3, 1000ms});
  const Clock::time_point t0 = Clock::now();
  std::string resumed;
  auto resume = [&resumed](char id) {
    return [&resumed, id](bool granted, Clock::duration) { resumed += std::string(1, id) + (granted ? "+" : "-"); };
  };
  const int b = 0, c = 0, d = 0;
  EXPECT_EQ(gate.enter(resume('a'), t0), kNow);
  EXPECT_EQ(gate.enter(resume('b'), t0, {}, &b), kQueued);
  EXPECT_EQ(gate.enter(resume('c'), t0, {}, &c), kQueued);
  EXPECT_EQ(gate.enter(resume('d'), t0, {}, &d), kQueued);
  EXPECT_TRUE(gate.withdraw(&c));
  EXPECT_FALSE(gate.withdraw(&c));
  EXPECT_EQ(gate.waiting(), 2u);
  gate.leave(t0 + 1ms);
  EXPECT_EQ(resumed, "b+");
  EXPECT_FALSE(gate.withdraw(&b));
  gate.leave(t0 + 2ms);
  EXPECT_EQ(resumed, "b+d+");
  EXPECT_EQ(gate.waiting(), 0u);
}

// What readiness calls overloaded: the last refusal for want of room or
// wait that ran out, and nothing else.
TEST(CallGate, RemembersWhenItLastShed) {
  boost::asio::io_context io;
  he::CallGate gate(io.get_executor(), {1, 1, 100ms});
  const Clock::time_point t0 = Clock::now();
  auto ignore = [](bool, Clock::duration) {};
  EXPECT_EQ(gate.enter(ignore, t0), kNow);
  EXPECT_EQ(gate.enter(ignore, t0 + 1ms), kQueued);
  EXPECT_EQ(gate.last_shed(), Clock::time_point{});
  EXPECT_EQ(gate.enter(ignore, t0 + 2ms), kRefused);
  EXPECT_EQ(gate.last_shed(), t0 + 2ms);
  gate.expire(t0 + 50ms);
  EXPECT_EQ(gate.last_shed(), t0 + 2ms);
  gate.expire(t0 + 101ms);
  EXPECT_EQ(gate.last_shed(), t0 + 101ms);
  gate.leave(t0 + 102ms);
  EXPECT_EQ(gate.enter(ignore, t0 + 103ms), kNow);
  EXPECT_EQ(gate.last_shed(), t0 + 101ms);
}

// Many threads entering and leaving at once, the timer on two threads of its
// own: never more calls than slots, each request answered exactly once, the
// gate empty at the end; and a wait that the real timer ends.
TEST(CallGate, ThreadsAndTheTimer) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> io_threads;
  for (int i = 0; i < 2; ++i) io_threads.emplace_back([&io] { io.run(); });
  {
    constexpr std::size_t kSlots = 4;
    he::CallGate gate(io.get_executor(), {kSlots, 6, 30ms});
    std::atomic<int> inside{0}, most_inside{0};
    std::atomic<int> called{0}, refused{0}, timed_out{0};
    auto call = [&](std::chrono::microseconds length) {
      const int n = ++inside;
      for (int seen = most_inside; n > seen && !most_inside.compare_exchange_weak(seen, n);) {
      }
      std::this_thread::sleep_for(length);
      --inside;
      ++called;
      gate.leave();
    };
    constexpr int kThreads = 12, kRounds = 60;
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          // Now and then a long call, so that waits time out as well.
          const auto length = (r + t) % 15 == 0 ? 40ms : std::chrono::microseconds(200);
          auto turn_given = std::make_shared<std::promise<bool>>();
          const auto turn = gate.enter([turn_given](bool granted, Clock::duration) { turn_given->set_value(granted); });
          if (turn == he::CallGate::Turn::now) {
            call(length);
          } else if (turn == he::CallGate::Turn::refused) {
            ++refused;
          } else if (turn_given->get_future().get()) {
            call(length);
          } else {
            ++timed_out;
          }
        }
      });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(called + refused + timed_out, kThreads * kRounds);
    EXPECT_LE(most_inside.load(), static_cast<int>(kSlots));
    EXPECT_GT(called.load(), 0);
    EXPECT_EQ(gate.in_flight(), 0u);
    EXPECT_EQ(gate.waiting(), 0u);

    // Every slot held: a waiter is ended by the timer, no sooner than its
    // timeout and well before a second has passed.
    for (std::size_t i = 0; i < kSlots; ++i) ASSERT_EQ(gate.enter([](bool, Clock::duration) {}), he::CallGate::Turn::now);
    std::promise<std::pair<bool, Clock::duration>> ended;
    const auto start = Clock::now();
    ASSERT_EQ(gate.enter([&ended](bool granted, Clock::duration waited) { ended.set_value({granted, waited}); }),
              he::CallGate::Turn::queued);
    auto result = ended.get_future();
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    const auto [granted, waited] = result.get();
    EXPECT_FALSE(granted);
    EXPECT_GE(waited, 30ms);
    EXPECT_GE(Clock::now() - start, 30ms);
    for (std::size_t i = 0; i < kSlots; ++i) gate.leave();
    EXPECT_EQ(gate.in_flight(), 0u);
    work.reset();
    // The gate goes after its timer's threads stop.
    for (auto& t : io_threads) t.join();
  }
}

}  // namespace
