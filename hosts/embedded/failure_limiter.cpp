/*
 * Counts failed attempts per client address in a fixed hash table and turns too many within a
 * window into a cooling period. Both public calls reduce the address to a 128-bit key before
 * taking the lock, then search only the one set of entries its hash selects. Asking through
 * cooling_left changes nothing; failed alone writes entries, and it also evicts. Times are
 * compared as raw ticks of the now the caller passes in.
 */
#include "hosts/embedded/failure_limiter.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/ip/address.hpp>

namespace hosts::embedded {
namespace {

// Each step can be undone, so different inputs never give equal results, while neighbouring
// addresses scatter over the whole range.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

FailureLimiter::FailureLimiter(Settings settings) : settings_(settings) {
  // Rounds down to whole sets but keeps at least one: 100 slots become 96, 5 become 8. set_of
  // divides by the number of sets, which must not be zero.
  settings_.slots = std::max<std::size_t>(kWays, settings_.slots / kWays * kWays);
  entries_.resize(settings_.slots);
  // The sets are chosen by a hash an outsider cannot compute, so that no
  // chosen set of addresses crowds out one cooling address.
  unsigned char seed[16];
  if (RAND_bytes(seed, sizeof seed) != 1) {
    const auto t = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    std::memcpy(seed, &t, 8);
    std::memcpy(seed + 8, &t, 8);
  }
  seed0_ = load64(seed);
  seed1_ = load64(seed + 8);
}

FailureLimiter::Key FailureLimiter::key_of(std::string_view address) const {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) {
    // Not an address (no peer address at all): one key for all of those.
    return {0, 0};
  }
  boost::asio::ip::address_v6::bytes_type b{};
  if (a.is_v4()) {
    b = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes();
  } else {
    b = a.to_v6().to_bytes();
    const bool mapped = a.to_v6().is_v4_mapped();
    // A mapped address has its IPv4 part in the low half; clearing that would put all IPv4 clients
    // under one key.
    if (!mapped) std::fill(b.begin() + 8, b.end(), 0);  // the /64
  }
  return {load64(b.data()), load64(b.data() + 8)};
}

std::size_t FailureLimiter::set_of(const Key& key) const {
  const uint64_t h = mix(mix(key.hi ^ seed0_) ^ key.lo ^ seed1_);
  return static_cast<std::size_t>(h % (entries_.size() / kWays));
}

FailureLimiter::Entry* FailureLimiter::find(const Key& key, std::size_t set) {
  Entry* first = &entries_[set * kWays];
  for (std::size_t i = 0; i < kWays; ++i) {
    // A free entry holds key 0, 0, which is also the key of a non-address, hence the test of used.
    if (first[i].used && first[i].key_hi == key.hi && first[i].key_lo == key.lo) return &first[i];
  }
  return nullptr;
}

std::chrono::seconds FailureLimiter::cooling_left(std::string_view address, Clock::time_point now) {
  const Key key = key_of(address);
  std::scoped_lock lock(mutex_);
  const Entry* e = find(key, set_of(key));
  const Clock::rep t = now.time_since_epoch().count();
  if (e == nullptr || e->cooling_until <= t) return std::chrono::seconds(0);
  // Rounded up, so 200 ms left reads as 1 s and not as zero, which means free to try.
  return std::chrono::ceil<std::chrono::seconds>(Clock::duration(e->cooling_until - t));
}

bool FailureLimiter::failed(std::string_view address, Clock::time_point now) {
  const Key key = key_of(address);
  const Clock::rep t = now.time_since_epoch().count();
  const Clock::rep window = std::chrono::duration_cast<Clock::duration>(settings_.window).count();
  std::scoped_lock lock(mutex_);
  const std::size_t set = set_of(key);
  Entry* e = find(key, set);
  if (e == nullptr) {
    Entry* first = &entries_[set * kWays];
    e = first;
    for (std::size_t i = 0; i < kWays; ++i) {
      Entry& c = first[i];
      if (!c.used) {
        e = &c;
        break;
      }
      // A candidate yields to one that is not cooling, or, when both are in the same state, to the
      // one seen longer ago.
      const bool c_cooling = c.cooling_until > t, e_cooling = e->cooling_until > t;
      if ((e_cooling && !c_cooling) || (e_cooling == c_cooling && c.last_seen < e->last_seen)) e = &c;
    }
    *e = Entry{key.hi, key.lo, t, 0, t, 0, true};
  }
  e->last_seen = t;
  // Failures during the cooling are neither counted nor extend it.
  if (e->cooling_until > t) return false;
  if (t - e->window_start >= window) {
    e->window_start = t;
    e->failures = 0;
  }
  if (++e->failures < settings_.max_failures) return false;
  e->cooling_until = t + std::chrono::duration_cast<Clock::duration>(settings_.cooling).count();
  e->failures = 0;
  // The next window starts where the cooling ends: with 60 s for both, a failure 10 s after the
  // cooling counts as the first of a window with 50 s left.
  e->window_start = e->cooling_until;
  return true;
}

}  // namespace hosts::embedded
