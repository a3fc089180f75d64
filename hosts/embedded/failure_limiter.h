#pragma once
// Failed authentications counted per client address. Past max_failures
// within window, an address is cooled for cooling: its attempts are
// refused without being checked, so that guessing costs the guesser time
// and the server no hashing. An IPv6 address counts by its /64, which one
// client usually holds whole.
//
// Memory is fixed when the limiter is made, whatever the number of
// addresses: a table of `slots` entries in sets of 8, the set chosen by a
// keyed hash of the address. A new address takes the entry of its set seen
// least recently, preferring one that is not cooling; so an address in its
// cooling is only forgotten when 8 others of its set are cooling too.
//
// A success does not forget an address's failures: a caller with an account
// of its own would otherwise log in as itself before each bound and guess at
// another's password without end. Failures lapse with their window.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace hosts::embedded {

class FailureLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    unsigned max_failures = 10;
    std::chrono::seconds window{60};
    std::chrono::seconds cooling{60};
    std::size_t slots = 32768;
  };
  static constexpr std::size_t kWays = 8;

  explicit FailureLimiter(Settings settings);

  // How long the address still cools (zero: it may try).
  std::chrono::seconds cooling_left(std::string_view address, Clock::time_point now);
  // Counts a failure of the address; true when it begins the cooling.
  bool failed(std::string_view address, Clock::time_point now);

  std::size_t memory_bytes() const { return entries_.capacity() * sizeof(Entry); }
  const Settings& settings() const { return settings_; }

 private:
  struct Entry {
    uint64_t key_hi = 0, key_lo = 0;
    Clock::rep window_start = 0, cooling_until = 0, last_seen = 0;
    uint32_t failures = 0;
    bool used = false;
  };
  struct Key {
    uint64_t hi, lo;
  };
  Key key_of(std::string_view address) const;
  Entry* find(const Key& key, std::size_t set);
  std::size_t set_of(const Key& key) const;

  Settings settings_;
  uint64_t seed0_, seed1_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace hosts::embedded
