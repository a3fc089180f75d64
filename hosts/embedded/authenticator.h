#pragma once
// HTTP Basic authentication of the requests under the mount: the password
// file (read again on SIGHUP), the realm's challenge, and the failure
// limiter per client address. A request either names a user of the file
// with the right password, or is answered 401 (429 while its address
// cools) and never reaches the extension.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/embedded/credential_cache.h"
#include "hosts/embedded/failure_limiter.h"
#include "hosts/embedded/metric_list.h"
#include "hosts/embedded/password_file.h"

namespace hosts::embedded {


class Authenticator {
 public:
  using Clock = FailureLimiter::Clock;
  struct Settings {
    std::string file;
    std::string realm;
    FailureLimiter::Settings limits;
    std::chrono::seconds cache_ttl{0};  // how long verified credentials are remembered
  };
  static constexpr std::size_t kCacheSlots = 4096;
  // Reads the file; throws PasswordFileError when it cannot be used.
  // warnings gets what is worth saying of a file used all the same.
  Authenticator(Settings settings, std::vector<std::string>& warnings);

  // Reads the file again, forgetting the credentials verified lately; the
  // reason when it cannot (the old users stay).
  std::optional<std::string> reload(std::vector<std::string>& warnings);

  struct Verdict {
    bool allowed = false;
    std::string user;                      // when allowed
    AuthRefusal refusal{};                 // when not
    std::chrono::seconds retry_after{0};  // for cooling
  };
  // authorization: the request's Authorization field, if it has one;
  // client: the address failures are counted for.
  Verdict check(std::optional<std::string_view> authorization, std::string_view client, Clock::time_point now);

  // Whether check may hash a password: Basic credentials not verified
  // lately (whatever the address, which may cool by then). Cheap, and
  // changes nothing.
  bool would_hash(std::optional<std::string_view> authorization, Clock::time_point now);

  // The WWW-Authenticate line of a 401, CR LF included.
  const std::string& challenge() const { return challenge_; }

 private:
  std::shared_ptr<const PasswordFile> users() const;

  Settings settings_;
  std::string challenge_;
  FailureLimiter limiter_;
  CredentialCache cache_;
  mutable std::mutex mutex_;  // guards users_
  std::shared_ptr<const PasswordFile> users_;
};

}  // namespace hosts::embedded
