#pragma once
// The Basic credentials verified lately, so that a client's next requests
// cost no hash: a slow hash is the point of the password file, and paying it
// on every call would make each call cost milliseconds of CPU.
//
// Only a keyed digest of "user NUL password" is kept (SHA-256 after a key
// drawn at start), never the password, in a table of fixed size; an
// entry is good for ttl, and the whole table is forgotten when the password
// file is read again. Only credentials that verified are put in: a wrong
// password is always hashed.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace hosts::embedded {

class CredentialCache {
 public:
  using Clock = std::chrono::steady_clock;
  // ttl 0: nothing is kept.
  CredentialCache(std::size_t slots, std::chrono::seconds ttl);

  bool contains(std::string_view user, std::string_view password, Clock::time_point now);
  void insert(std::string_view user, std::string_view password, Clock::time_point now);
  void clear();

  static constexpr std::size_t kProbe = 4;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Entry {
    Digest digest{};
    Clock::rep expires = 0;  // 0: free
  };
  Digest digest_of(std::string_view user, std::string_view password) const;
  std::size_t first_slot(const Digest& d) const;

  std::chrono::seconds ttl_;
  std::array<unsigned char, 32> key_{};
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace hosts::embedded
